// Media paths end to end inside the framework: BAXTI's callbacks delivered
// on the test's thread through the fake BAXTI, and a media controller that
// answers as the set side does, calling back into its proxy under the lock.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "framework/capset.h"
#include "framework/path.h"
#include "framework/results.h"
#include "framework/testing/fixture.h"
#include "framework/testing/set_side.h"
#include "outside/baxti_journal.h"

namespace EPF::testing {
namespace {

using kvt::baxti::GetJournal;
using kvt::baxti::Journal;

constexpr std::uint32_t kEp = 1;

// A registered endpoint with one media proxy, and a controller that answers for the set. Calls
// into the proxy go through Locked; BAXTI's callbacks are made outside it.
class PathTest : public FrameworkFixture {
 public:
  PathTest() {
    Start();
    Locked([&] {
      epf_->CreateEndpointMediaProxy(1, &owner_, &set_, &emp_, &side_);
      // The controller needs the proxy's interface before Init, so that it can call back from the
      // first event on.
      set_.SetEmpIface(side_);
      emp_->Init(1);
    });
    // BAXTI's answer to the registration; the tests create paths after it.
    baxti_.callbacks().EndpointAckRegister(kEp);
  }
  ~PathTest() override {
    // The proxy holds pointers to set_ and owner_, so it goes while those members still exist. The
    // null check covers a creation that gave no proxy.
    if (emp_ != nullptr) Locked([&] { epf_->DestroyEndpointMediaProxy(emp_); });
  }

  // A path BAXTI created: ids path, inbound stream, outbound stream.
  struct Ids {
    std::uint32_t path = 0;
    std::uint32_t inbound = 0;
    std::uint32_t outbound = 0;
  };
  // EXPECT and not ASSERT, because an ASSERT cannot be used in a function that returns a value.
  Ids NewPath() {
    Ids ids;
    EXPECT_EQ(baxti_.callbacks().EndpointCreatePath(kEp, &ids.path), kDone);
    EXPECT_EQ(baxti_.callbacks().PathCreateInboundStream(kEp, ids.path, &ids.inbound), kDone);
    ids.outbound = ids.inbound + 1;  // taken right after the inbound stream's
    return ids;
  }
  // Open with the far end's caps after this end's, connect both ways, answer
  // the outbound open and open the inbound stream.
  Ids Call(const CapSet& far) {
    const Ids ids = NewPath();
    baxti_.callbacks().PathOpen(kEp, ids.path, 0);
    baxti_.callbacks().PathSetCapabilities(kEp, ids.path, far);
    // The far caps are in already, so negotiation is finished when the path becomes active and the
    // offer goes out during this call.
    baxti_.callbacks().PathConnect(kEp, ids.path, 1);
    baxti_.callbacks().OutboundStreamAckOpen(kEp, ids.path, ids.outbound, far_address_);
    baxti_.callbacks().InboundStreamOpen(kEp, ids.path, ids.inbound, 0, 2, far_address_);
    return ids;
  }

  // Has to stay above set_, which is built from it: members are initialised in the order they are
  // declared.
  const StreamAddress own_address_ = Address(10, 0, 0, 10, 51000);
  const StreamAddress far_address_ = Address(10, 0, 0, 20, 52000);
  SetSideController set_{own_address_};
  EndpointMediaProxyIface* emp_ = nullptr;
  EmpIfaceForEndpointMediaController* side_ = nullptr;
};

// `wanted` appears in `trace` in this order, other lines between allowed.
::testing::AssertionResult InOrder(const std::vector<std::string>& trace, const std::vector<std::string>& wanted) {
  auto at = trace.begin();
  for (const std::string& line : wanted) {
    // The search resumes after the last hit, so a line wanted twice must occur twice: {A, A} is
    // not found in {A, B}. Lines are compared whole.
    at = std::find(at, trace.end(), line);
    if (at == trace.end()) {
      std::string all;
      // The whole trace is printed, since a missing line is often there but in another place.
      for (const auto& t : trace) all += "\n  " + t;
      return ::testing::AssertionFailure() << "missing, in order: " << line << "\ntrace:" << all;
    }
    ++at;
  }
  return ::testing::AssertionSuccess();
}

bool Has(const std::vector<std::string>& trace, const std::string& line) {
  return std::find(trace.begin(), trace.end(), line) != trace.end();
}

// The text of the first log entry that holds `text`, or "".
std::string LogEntryWith(const RecordingLogger& log, const std::string& text) {
  // Matches a part of the text, unlike Has. Callers compare the result with "", which here means
  // not found.
  for (const LoggedLine& line : log.all())
    if (line.text.find(text) != std::string::npos) return line.text;
  return {};
}

// With a mark taken just before a step, calls from earlier steps or paths do not count.
std::vector<Journal::Entry> Calls(const char* name, std::uint64_t mark) { return GetJournal().Find(name, mark); }

TEST_F(PathTest, ACallIsSetUpWithTheSetsCapsItsAddressAndBothStreams) {
  const CapSet far = SetOf({0, 2}, far_address_);
  // The far caps may come on either side of Connect. Both rounds must give the same ack, the same
  // offer and the same release.
  for (bool caps_first : {false, true}) {
    SCOPED_TRACE(caps_first ? "far caps before Connect" : "far caps after Connect");
    const std::uint64_t mark = Mark();
    const Ids ids = NewPath();
    baxti_.callbacks().PathOpen(kEp, ids.path, 0);
    if (caps_first) baxti_.callbacks().PathSetCapabilities(kEp, ids.path, far);
    baxti_.callbacks().PathConnect(kEp, ids.path, 1);
    if (!caps_first) baxti_.callbacks().PathSetCapabilities(kEp, ids.path, far);
    // Caps after Connect: the controller hears of the connect before the
    // negotiation, and offers once the stream is started again.
    if (!caps_first) Locked([&] { emp_->Start(); });
    baxti_.callbacks().OutboundStreamAckOpen(kEp, ids.path, ids.outbound, far_address_);
    baxti_.callbacks().InboundStreamOpen(kEp, ids.path, ids.inbound, 0, 2, far_address_);
    const auto trace = Trace(mark);

    const auto acks = Calls("BAXTI_AckOpenPath", mark);
    // ASSERT ends the test here when there is no ack, before acks[0] is read.
    ASSERT_EQ(acks.size(), 1u);
    ASSERT_EQ(acks[0].caps.size(), 1u);
    const CapSet& sent = acks[0].caps[0];
    ASSERT_EQ(sent.count, 7);
    // This end's full set in the order it is offered. Codec 0 fills the first two entries, so
    // seven entries hold six different codecs.
    const std::int32_t codecs[] = {0, 0, 1, 4, 2, 7, 6};
    for (int i = 0; i < 7; ++i) EXPECT_EQ(sent.entries[i].codec, codecs[i]) << i;

    // Negotiated before the path was active, the parameters are asked for.
    if (caps_first) {
      // Connect's second value is the negotiation status, here 3 for success.
      EXPECT_TRUE(InOrder(trace, {"Changing state to PathCaps_SUCCESSFUL", "controller Connect(1, 3)"}));
    } else {
      // Status 1 at Connect: nothing is negotiated yet. The result follows by itself as status 3
      // with codec 0.
      EXPECT_TRUE(InOrder(trace, {"controller Connect(1, 1)", "Changing state to PathCaps_SUCCESSFUL",
                                  "controller NegotiatedParameters(3, 0, 2, 2, 6)"}));
    }
    const auto opens = Calls("BAXTI_OpenOutboundStream", mark);
    ASSERT_EQ(opens.size(), 1u);
    // (endpoint, path, stream, codec, frames, the address as two words)
    EXPECT_EQ(opens[0].args, (std::vector<std::int64_t>{kEp, ids.path, ids.outbound, 0, 2, 0x0A00000A, 0xC738C739}));
    const auto inbound_acks = Calls("BAXTI_AckOpenInboundStream", mark);
    ASSERT_EQ(inbound_acks.size(), 1u);
    EXPECT_EQ(inbound_acks[0].args, (std::vector<std::int64_t>{kEp, ids.path, ids.inbound, 0x0A00000A, 0xC738C739}));
    // The outbound offer is made by the connect and the inbound start by BAXTI's later open, hence
    // this order.
    EXPECT_TRUE(InOrder(trace, {"Changing state to PathStreams_CONNECTED", "Changing state to OBSOffWith_STARTED",
                                "controller AckOfferOutboundStream", "controller StartInboundStream(0, 2, 2)",
                                "Changing state to IBSStartStop_STARTED"}));
    EXPECT_TRUE(Has(trace, "Changing state to IBSEnDis_ENABLED"));
    EXPECT_TRUE(Has(trace, "Changing state to PathCaps_SUCCESSFUL"));
    EXPECT_EQ(set_.far_.ipAddress, far_address_.ipAddress) << "the far end's address is handed on";

    // Released by BAXTI's normal close: the streams are withdrawn and closed
    // first, AckClosePath comes last, and the path is gone.
    const std::uint64_t release = Mark();
    // NormalClose stops the streams, so this call alone does not finish the release; the two
    // stream callbacks below do.
    baxti_.callbacks().PathClose(kEp, ids.path, kNormalClose);
    baxti_.callbacks().OutboundStreamAckClose(kEp, ids.path, ids.outbound);
    baxti_.callbacks().InboundStreamClose(kEp, ids.path, ids.inbound, kNormalClose);
    const auto down = Trace(release);
    EXPECT_TRUE(InOrder(down, {"BAXTI_CloseOutboundStream(1, " + std::to_string(ids.path) + ", " +
                                   std::to_string(ids.outbound) + ", 4)",
                               "BAXTI_AckCloseInboundStream(1, " + std::to_string(ids.path) + ", " +
                                   std::to_string(ids.inbound) + ")",
                               "controller Disconnected", "BAXTI_AckClosePath(1, " + std::to_string(ids.path) + ")"}));
    // The destruction that follows the ack leaves no line of its own.
    EXPECT_EQ(down.back(), "BAXTI_AckClosePath(1, " + std::to_string(ids.path) + ")");
    const std::uint64_t after = Mark();
    baxti_.callbacks().PathOpen(kEp, ids.path, 0);
    // Comparing the full trace shows that the old id reaches no state machine: a single nack with
    // 13 is all that happens.
    EXPECT_EQ(Trace(after), (std::vector<std::string>{"BAXTI_NackOpenPath(1, " + std::to_string(ids.path) + ", 13)"}));
    EXPECT_FALSE(side_->HasActivePath());
  }
}

// Compares the two roads through the main machine: Passive_Closing waits for BAXTI's stream
// callbacks, while Closing is entered at once and halts the streams.
TEST_F(PathTest, ANormalCloseWaitsForTheInboundCloseAndAnyOtherCloseHaltsTheStreams) {
  const CapSet far = SetOf({0, 2}, far_address_);
  const Ids first = Call(far);
  std::uint64_t mark = Mark();
  baxti_.callbacks().PathClose(kEp, first.path, kNormalClose);
  baxti_.callbacks().OutboundStreamAckClose(kEp, first.path, first.outbound);
  EXPECT_EQ(Calls("BAXTI_AckClosePath", mark).size(), 0u) << "the inbound stream is still open";
  // The last stream is down now, so the caps close and the ack follows within this callback.
  baxti_.callbacks().InboundStreamClose(kEp, first.path, first.inbound, kNormalClose);
  EXPECT_EQ(Calls("BAXTI_AckClosePath", mark).size(), 1u);

  const Ids second = Call(far);
  mark = Mark();
  // Any reason other than kNormalClose takes the second road; 0 stands for those here.
  baxti_.callbacks().PathClose(kEp, second.path, 0);
  const auto trace = Trace(mark);
  EXPECT_EQ(Calls("BAXTI_AckClosePath", mark).size(), 1u) << "no stream handshake with BAXTI";
  EXPECT_EQ(Calls("BAXTI_CloseOutboundStream", mark).size(), 0u) << "a halted offer sends no close";
  // Both streams are told 14, the same reason a halt gives to an open it refuses. No BAXTI
  // callback is needed to reach moribund.
  EXPECT_TRUE(InOrder(trace, {"Changing state to PathMain_Closing", "controller StopInboundStream(14)",
                              "controller DisableOutboundStream(14)", "Changing state to PathMain_moribund",
                              "BAXTI_AckClosePath(1, " + std::to_string(second.path) + ")"}));
}

// The far end has codec 3 alone, which this end's seven entries lack. The failure is logged, given
// to the controller and passed to BAXTI.
TEST_F(PathTest, NoCommonCodecIsReportedAndTheInboundOpenRefused) {
  const CapSet gateway = SetOf({3}, far_address_);
  const std::uint64_t mark = Mark();
  const Ids ids = NewPath();
  baxti_.callbacks().PathOpen(kEp, ids.path, 0);
  baxti_.callbacks().PathSetCapabilities(kEp, ids.path, gateway);
  // The text, then each set: a summary line and a line per entry.
  const auto& all = log_.all();
  const auto failure = std::find_if(all.begin(), all.end(), [](const LoggedLine& l) {
    return l.text == "Codec negotiation failure (caps1=this end, caps2=other end)";
  });
  // One title, a summary with 7 entries and a summary with 1 entry make 1 + 8 + 2 = 11 lines. If
  // the title is missing the distance is 0, and the test stops before indexing.
  ASSERT_GE(all.end() - failure, 11);
  EXPECT_EQ(failure[1].text.rfind(">  caps1: count = 7, priority = 1, complete", 0), 0u) << failure[1].text;
  // Index 9 is the second summary: the first one is at 1 and its seven entries take 2 to 8.
  EXPECT_EQ(failure[9].text.rfind(">  caps2: count = 1, priority = 1, complete", 0), 0u) << failure[9].text;
  baxti_.callbacks().PathConnect(kEp, ids.path, 1);
  baxti_.callbacks().InboundStreamOpen(kEp, ids.path, ids.inbound, 3, 2, far_address_);
  const auto trace = Trace(mark);
  // The path still becomes active and the controller sees status 4. Its disconnect carries reason
  // 9, and the inbound open is then refused with 13.
  EXPECT_TRUE(InOrder(trace, {"Changing state to PathCaps_FAILED",
                              "controller Connect(1, 4)",
                              "BAXTI_NotifyDisconnect(1, " + std::to_string(ids.path) + ", 9)",
                              "BAXTI_NackOpenInboundStream(1, " + std::to_string(ids.path) + ", " +
                                  std::to_string(ids.inbound) + ", 13)"}));
  EXPECT_NE(LogEntryWith(log_, "Unexpected event: received StartInboundStream before codec negotiation complete"), "");
}

// A refused inbound open must leave the stream able to take another one.
TEST_F(PathTest, AnInboundOpenOutsideTheNegotiatedEntryIsRefusedWith5ThenAFittingOneIsTaken) {
  const Ids ids = NewPath();
  baxti_.callbacks().PathOpen(kEp, ids.path, 0);
  baxti_.callbacks().PathSetCapabilities(kEp, ids.path, SetOf({0}, far_address_));
  baxti_.callbacks().PathConnect(kEp, ids.path, 1);
  const std::uint64_t mark = Mark();
  // Codec 0 fits, but the 9 after it does not; the second open differs from this one in having 2
  // there.
  baxti_.callbacks().InboundStreamOpen(kEp, ids.path, ids.inbound, 0, 9, far_address_);
  EXPECT_EQ(Trace(mark).back(), "BAXTI_NackOpenInboundStream(1, " + std::to_string(ids.path) + ", " +
                                    std::to_string(ids.inbound) + ", 5)");
  // The log names both sets, which sets this refusal apart from one for a missing negotiation.
  EXPECT_NE(LogEntryWith(log_, "InboundStream parameters (cap2) incompatible with negotiated parameters (cap1)"), "");
  const std::uint64_t again = Mark();
  baxti_.callbacks().InboundStreamOpen(kEp, ids.path, ids.inbound, 0, 2, far_address_);
  EXPECT_EQ(Calls("BAXTI_AckOpenInboundStream", again).size(), 1u);
}

// Follows DisconnectingConnectPending: the new connect must wait for the old streams and then go
// through a fresh grant.
TEST_F(PathTest, AConnectDuringADisconnectAsksForActivityAgainOnceTheStreamsStopped) {
  const Ids ids = Call(SetOf({0, 2}, far_address_));
  const std::uint64_t mark = Mark();
  baxti_.callbacks().PathDisconnect(kEp, ids.path);
  baxti_.callbacks().OutboundStreamAckClose(kEp, ids.path, ids.outbound);
  // The outbound stream is closed but the inbound one is not, so the machine is still in
  // Disconnecting when this arrives.
  baxti_.callbacks().PathConnect(kEp, ids.path, 1);
  // The last stop drives the rest in one go: activity is released, asked for again and granted,
  // and the stream is offered.
  baxti_.callbacks().InboundStreamClose(kEp, ids.path, ids.inbound, kNormalClose);
  const auto trace = Trace(mark);
  EXPECT_TRUE(InOrder(trace, {"Changing state to PathStreams_Disconnecting", "controller Disconnect",
                              "Changing state to PathStreams_DisconnectingConnectPending",
                              "Changing state to PathStreams_Connecting", "controller Disconnected",
                              "Changing state to PathStreams_CONNECTED", "controller Connect(1, 3)"}));
  const auto opens = Calls("BAXTI_OpenOutboundStream", mark);
  ASSERT_EQ(opens.size(), 1u) << "a second offer";
  // args[2] is the stream id, after the endpoint and the path.
  EXPECT_EQ(opens[0].args[2], ids.outbound) << "on the same stream";
}

// One path at a time is active. The second is complete except for the grant, and so should need no
// further BAXTI callback to start.
TEST_F(PathTest, ASecondPathWaitsForTheFirstsReleaseWithItsInboundOpenHeld) {
  const CapSet far = SetOf({0, 2}, far_address_);
  const Ids first = Call(far);
  const std::uint64_t mark = Mark();
  const Ids second = NewPath();
  baxti_.callbacks().PathOpen(kEp, second.path, 0);
  baxti_.callbacks().PathSetCapabilities(kEp, second.path, far);
  baxti_.callbacks().PathConnect(kEp, second.path, 1);
  // The path is still in Connecting, so its streams are not enabled and the open has to be kept.
  baxti_.callbacks().InboundStreamOpen(kEp, second.path, second.inbound, 0, 2, far_address_);
  EXPECT_TRUE(InOrder(Trace(mark), {"Changing state to IBSEnDis_CLOSED", "Changing state to IBSEnDis_Awaiting_Enable"}));
  EXPECT_EQ(Calls("BAXTI_AckOpenInboundStream", mark).size(), 0u);

  const std::uint64_t release = Mark();
  // Closing with 0 halts the first path within this call, and its release lets the second one
  // become active.
  baxti_.callbacks().PathClose(kEp, first.path, 0);
  const auto trace = Trace(release);
  // The held open is answered without being sent again. The last two numbers are the address words
  // 0x0A00000A and 0xC738C739 in decimal.
  EXPECT_TRUE(InOrder(trace, {"controller Disconnected", "Changing state to PathStreams_CONNECTED",
                              "controller Connect(1, 3)", "controller StartInboundStream(0, 2, 2)",
                              "BAXTI_AckOpenInboundStream(1, " + std::to_string(second.path) + ", " +
                                  std::to_string(second.inbound) + ", 167772170, 3342387001)"}));
}


// Codec requests from either end, one table row a course: what the set side
// and BAXTI do, then what must follow in order and what must not appear.
TEST_F(PathTest, CodecRequestsAreAdmittedNegotiatedAndAnswered) {
  // in_order holds whole lines, while absent holds beginnings of lines, so that a call is ruled
  // out whatever its arguments are.
  struct Row {
    const char* what;
    std::function<void(PathTest&, const Ids&)> act;
    std::vector<std::string> in_order;
    std::vector<std::string> absent;
  };
  const CapSet g729 = SetOf({2}, far_address_);
  const std::vector<Row> rows = {
      {"this end's request, answered by the far end",
       [&](PathTest& t, const Ids& ids) {
         CapSet wanted = SetOf({2}, t.own_address_);
         t.Locked([&] { t.side_->OutboundCodecRequest(&wanted); });
         // Codec 2 is in both sets, so the negotiation moves the call from codec 0 to codec 2.
         t.baxti_.callbacks().PathAckCodecRequest(kEp, ids.path, g729);
       },
       {"Changing state to PathCodecRequest_Outbound", "Changing state to PathCodecRequest_negotiating_outbound",
        "controller AckOutboundCodecRequest", "controller NegotiatedParameters(3, 2, 2, 2, 6)"},
       {"BAXTI_AckCodecRequest", "BAXTI_NackCodecRequest"}},
      {"the far end's request crossing this end's is taken as its answer",
       [&](PathTest& t, const Ids& ids) {
         CapSet wanted = SetOf({2}, t.own_address_);
         t.Locked([&] { t.side_->OutboundCodecRequest(&wanted); });
         // Arrives while this end's own request is open. It counts as the answer, so BAXTI gets
         // neither an ack nor a nack for it.
         t.baxti_.callbacks().PathCodecRequest(kEp, ids.path, g729);
       },
       {"Changing state to PathCodecRequest_negotiating_overlap", "controller AckOutboundCodecRequest",
        "controller NegotiatedParameters(3, 2, 2, 2, 6)"},
       {"BAXTI_AckCodecRequest", "BAXTI_NackCodecRequest"}},
      {"the far end's request, answered by the set side",
       [&](PathTest& t, const Ids& ids) {
         t.baxti_.callbacks().PathCodecRequest(kEp, ids.path, g729);
         // The set side also offers codec 0, but the far end asked for 2 alone, so 2 is the
         // result.
         CapSet answer = SetOf({2, 0}, t.own_address_);
         t.Locked([&] { t.side_->AckInboundCodecRequest(&answer); });
       },
       {"Changing state to PathCodecRequest_Inbound", "controller InboundCodecRequest",
        "Changing state to PathCodecRequest_negotiating_inbound", "BAXTI_AckCodecRequest(1, 2)",
        "controller NegotiatedParameters(3, 2, 2, 2, 6)"},
       {}},
      {"the far end's request while the outbound stream is suspended",
       [&](PathTest& t, const Ids& ids) {
         t.baxti_.callbacks().PathSuspendOutboundStream(kEp, ids.path);
         // Refused with 13 before it gets to the controller, as there is no running outbound
         // stream to change.
         t.baxti_.callbacks().PathCodecRequest(kEp, ids.path, g729);
       },
       {"Changing state to OBSEnDis_SUSPENDED", "BAXTI_NackCodecRequest(1, 2, 13)"},
       {"controller InboundCodecRequest"}},
      {"this end's request that BAXTI refuses at once",
       [&](PathTest& t, const Ids&) {
         // The call itself fails with 87. No answer from the far end will come, so the machine
         // must return to IDLE and hand the 87 on.
         t.baxti_.SetResult(kvt::baxti::Fn::kCodecRequest, 87);
         CapSet wanted = SetOf({2}, t.own_address_);
         t.Locked([&] { t.side_->OutboundCodecRequest(&wanted); });
       },
       {"BAXTI_CodecRequest(1, 2) = 87", "Changing state to PathCodecRequest_IDLE",
        "controller NackOutboundCodecRequest(87)"},
       {}},
      {"this end's request with no common codec",
       [&](PathTest& t, const Ids& ids) {
         // Codec 6 against codec 2: the far end did answer, but nothing is common, and the
         // controller gets a nack with 9.
         CapSet wanted = SetOf({6}, t.own_address_);
         t.Locked([&] { t.side_->OutboundCodecRequest(&wanted); });
         t.baxti_.callbacks().PathAckCodecRequest(kEp, ids.path, g729);
       },
       {"controller NackOutboundCodecRequest(9)"},
       {"controller AckOutboundCodecRequest"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    baxti_.ClearResults();
    // Each row gets a new path. It can become active at once because the row before closed its
    // own.
    const Ids ids = Call(SetOf({0, 2}, far_address_));
    const std::uint64_t mark = Mark();
    row.act(*this, ids);
    const auto trace = Trace(mark);
    // Path ids differ per row; the rows name path 2 and are rewritten.
    std::vector<std::string> wanted;
    for (std::string line : row.in_order) {
      const auto at = line.find("(1, 2");
      // Replaces the five characters "(1, 2" and keeps the rest: for path 5,
      // "BAXTI_CodecRequest(1, 2) = 87" becomes "BAXTI_CodecRequest(1, 5) = 87". Lines without
      // that text are unchanged.
      if (at != std::string::npos) line.replace(at, 5, "(1, " + std::to_string(ids.path));
      wanted.push_back(line);
    }
    EXPECT_TRUE(InOrder(trace, wanted));
    for (const std::string& line : row.absent) {
      // rfind from position 0 can match just at the start, so this asks whether the line begins
      // with the text.
      EXPECT_TRUE(std::none_of(trace.begin(), trace.end(), [&](const std::string& t) { return t.rfind(line, 0) == 0; }))
          << line;
    }
    baxti_.ClearResults();
    // Halts the streams and frees the activity for the next row.
    baxti_.callbacks().PathClose(kEp, ids.path, 0);
  }
}

TEST_F(PathTest, BeforeNegotiationRequestsAreRefusedAndQueriesNeedAnActivePath) {
  // A value that no status in these tests has, so a write to it would show.
  std::int32_t status = 7777;
  EXPECT_EQ(Locked([&] { return side_->GetNegotiationStatus(&status); }), kNotAllowed);
  EXPECT_EQ(status, 7777) << "no active path: the output is untouched";

  // Connected before the far end's set, which has no codec in common:
  // the controller hears the failure with zeroes.
  const Ids ids = NewPath();
  // The controller answers for its caps at once, so the open completes and the far end's set is
  // all that is missing.
  set_.hold_caps = false;
  baxti_.callbacks().PathOpen(kEp, ids.path, 0);
  baxti_.callbacks().PathConnect(kEp, ids.path, 2);
  std::uint64_t mark = Mark();
  CapSet wanted = SetOf({0}, own_address_);
  Locked([&] { side_->OutboundCodecRequest(&wanted); });
  // Refused inside the framework with 13; the next check makes sure that BAXTI was not asked.
  EXPECT_TRUE(InOrder(Trace(mark), {"controller NackOutboundCodecRequest(13)"}));
  EXPECT_EQ(Calls("BAXTI_CodecRequest", mark).size(), 0u);
  mark = Mark();
  baxti_.callbacks().PathSetCapabilities(kEp, ids.path, SetOf({3}, far_address_));
  // The path is active already, so the controller hears the outcome without asking. Status 4 comes
  // with four zeroes, as there is no codec to describe.
  EXPECT_TRUE(InOrder(Trace(mark), {"Changing state to PathCaps_FAILED", "controller ReceivedCapabilities(4)",
                                    "controller NegotiatedParameters(4, 0, 0, 0, 0)"}));
  // With an active path the same query now succeeds and gives the 4 that the controller was told.
  EXPECT_EQ(Locked([&] { return side_->GetNegotiationStatus(&status); }), kDone);
  EXPECT_EQ(status, 4);
}

// The first path is in a call and the second is still opening, so the halt meets two different
// main states. The owner is answered after both are done.
TEST_F(PathTest, HaltingTheProxyHaltsEveryPathOldestFirstAndThenAnswersTheOwner) {
  const CapSet far = SetOf({0, 2}, far_address_);
  const Ids first = Call(far);
  // The second still waits for this end's capabilities: its halt refuses
  // the open and then waits for the answer before it is done.
  set_.hold_caps = true;
  const Ids second = NewPath();
  baxti_.callbacks().PathOpen(kEp, second.path, 0);
  const std::uint64_t mark = Mark();
  // The first path finishes within this call. The second refuses its open and halts its streams,
  // but its caps cannot close yet.
  Locked([&] { emp_->Halt(); });
  EXPECT_EQ(Calls("BAXTI_Unregister", mark).size(), 0u) << "the second path is not done yet";
  CapSet own = OwnSet(own_address_);
  // The late answer is not used for the open, which is refused by now; it just lets the caps
  // close, and the proxy's halt completes.
  Locked([&] { side_->AckCapabilities(&own); });
  const auto trace = Trace(mark);
  EXPECT_TRUE(InOrder(trace, {"Changing state to EMP_Halting", "controller StopInboundStream(14)",
                              "controller DisableOutboundStream(14)", "controller Disconnected",
                              "BAXTI_NackOpenPath(1, " + std::to_string(second.path) + ", 14)",
                              "Changing state to PathCaps_Close_Pending_Initial_Caps",
                              "Changing state to PathCaps_closed", "Changing state to EMP_HALTED",
                              "owner AckMpHalt"}));
  EXPECT_EQ(Calls("BAXTI_AckClosePath", mark).size(), 0u) << "a halt closes nothing toward BAXTI";
  const std::uint64_t after = Mark();
  // The first path is gone as well, so its id is refused with 13.
  baxti_.callbacks().PathOpen(kEp, first.path, 0);
  EXPECT_EQ(Trace(after), (std::vector<std::string>{"BAXTI_NackOpenPath(1, " + std::to_string(first.path) + ", 13)"}));
}

// The path stays connected while its outbound stream is suspended, so resuming needs no new
// Connect.
TEST_F(PathTest, ASuspendedOutboundStreamIsOfferedAgainOnResume) {
  const Ids ids = Call(SetOf({0, 2}, far_address_));
  std::uint64_t mark = Mark();
  baxti_.callbacks().PathSuspendOutboundStream(kEp, ids.path);
  // BAXTI confirms the close of the stream, which completes the controller's withdrawal.
  baxti_.callbacks().OutboundStreamAckClose(kEp, ids.path, ids.outbound);
  EXPECT_TRUE(InOrder(Trace(mark), {"Changing state to OBSEnDis_Suspending", "controller DisableOutboundStream(4)",
                                    "Changing state to OBSEnDis_SUSPENDED", "controller AckWithdrawOutboundStream"}));
  mark = Mark();
  baxti_.callbacks().PathResumeOutboundStream(kEp, ids.path);
  // The controller is told the status 3 again and makes a new offer from it.
  EXPECT_TRUE(InOrder(Trace(mark), {"Changing state to OBSEnDis_ENABLED", "controller EnableOutboundStream(3)",
                                    "Changing state to OBSOffWith_Offering"}));
  EXPECT_EQ(Calls("BAXTI_OpenOutboundStream", mark).size(), 1u);
  // The set side's own disconnect goes to BAXTI with its reason.
  mark = Mark();
  // In CONNECTED the reason is passed on unchanged, and the machine then waits for BAXTI's
  // Disconnect.
  Locked([&] { side_->NotifyDisconnect(4); });
  EXPECT_TRUE(InOrder(Trace(mark), {"Changing state to PathStreams_Waiting_For_Disconnect",
                                    "BAXTI_NotifyDisconnect(1, " + std::to_string(ids.path) + ", 4)"}));
}

// The streams' answers when BAXTI refuses a call, and when an open waits.
TEST_F(PathTest, RefusedStreamCallsTakeTheRoadOfBaxtisOwnAnswers) {
  const CapSet far = SetOf({0, 2}, far_address_);
  {
    SCOPED_TRACE("a refused open is a refused offer; a withdrawal then needs no BAXTI call");
    // Set before Call, since the offer goes out during its connect.
    baxti_.SetResult(kvt::baxti::Fn::kOpenOutboundStream, 87);
    const Ids ids = Call(far);
    baxti_.ClearResults();
    std::uint64_t mark = Mark();
    Locked([&] { side_->WithdrawOutboundStream(4); });
    // The stream was not opened at BAXTI, so the withdrawal is answered at once and the trace has
    // this single line.
    EXPECT_EQ(Trace(mark), (std::vector<std::string>{"controller AckWithdrawOutboundStream"}));
    mark = Mark();
    baxti_.callbacks().PathClose(kEp, ids.path, 0);
    EXPECT_EQ(Calls("BAXTI_CloseOutboundStream", mark).size(), 0u);
  }
  {
    SCOPED_TRACE("a refused close completes the withdrawal");
    const std::uint64_t before = Mark();
    const Ids ids = Call(far);
    EXPECT_TRUE(InOrder(Trace(before), {"BAXTI_OpenOutboundStream(1, " + std::to_string(ids.path) + ", " +
                                            std::to_string(ids.outbound) + ", 0, 2, 167772170, 3342387001)",
                                        "controller AckOfferOutboundStream"}));
    // The open above went through; the refusal concerns the close alone.
    baxti_.SetResult(kvt::baxti::Fn::kCloseOutboundStream, 87);
    const std::uint64_t mark = Mark();
    baxti_.callbacks().PathDisconnect(kEp, ids.path);
    // With the close refused, no OutboundStreamAckClose will come. The failed call has to complete
    // the withdrawal itself, or the disconnect would hang.
    EXPECT_TRUE(InOrder(Trace(mark), {"controller DisableOutboundStream(4)",
                                      "BAXTI_CloseOutboundStream(1, " + std::to_string(ids.path) + ", " +
                                          std::to_string(ids.outbound) + ", 4) = 87",
                                      "Changing state to OBSOffWith_STOPPED", "controller AckWithdrawOutboundStream"}));
    // Cleared before the close, so that the 87 does not carry over into later steps.
    baxti_.ClearResults();
    baxti_.callbacks().PathClose(kEp, ids.path, 0);
  }
  {
    SCOPED_TRACE("a close of an open that waits for the enable is acknowledged at once");
    // The first path keeps the activity, which leaves the second one's inbound open waiting.
    const Ids first = Call(far);
    const Ids second = NewPath();
    baxti_.callbacks().PathOpen(kEp, second.path, 0);
    baxti_.callbacks().PathSetCapabilities(kEp, second.path, far);
    baxti_.callbacks().PathConnect(kEp, second.path, 1);
    baxti_.callbacks().InboundStreamOpen(kEp, second.path, second.inbound, 0, 2, far_address_);
    const std::uint64_t mark = Mark();
    baxti_.callbacks().InboundStreamClose(kEp, second.path, second.inbound, 4);
    // Exactly two lines: the controller is not told, because it had not heard of this open.
    EXPECT_EQ(Trace(mark), (std::vector<std::string>{"Changing state to IBSEnDis_CLOSED",
                                                     "BAXTI_AckCloseInboundStream(1, " + std::to_string(second.path) +
                                                         ", " + std::to_string(second.inbound) + ")"}));
    // This release makes the second path active for a moment; it has no held open left to start
    // and is then closed too.
    baxti_.callbacks().PathClose(kEp, first.path, 0);
    baxti_.callbacks().PathClose(kEp, second.path, 0);
  }
}

}  // namespace
}  // namespace EPF::testing

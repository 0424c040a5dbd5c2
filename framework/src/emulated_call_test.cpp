// Calls between two endpoint media proxies through our BAXTI, not the fake:
// its own thread delivers the callbacks, and set-side controllers answer
// from inside them under the framework's lock.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "framework/dispatcher.h"
#include "framework/framework.h"
#include "framework/results.h"
#include "framework/testing/doubles.h"
#include "framework/testing/in_order.h"
#include "framework/testing/set_side.h"
#include "objectlayer/lock.h"
#include "objectlayer/testing/private_root.h"
#include "outside/baxti_emulator.h"
#include "outside/baxti_journal.h"

namespace EPF::testing {
namespace {

using namespace std::chrono_literals;
using kvt::baxti::CallOptions;
using kvt::baxti::CallResult;
using kvt::baxti::Emulator;
using kvt::baxti::GetJournal;
using kvt::baxti::Journal;

// One end of a call. `emp` and `iface` stay null until Add() has the framework fill them in. The
// framework is handed a pointer to `set`, so a Side has to stay in place until its proxy is
// destroyed.
struct Side {
  explicit Side(const StreamAddress& own) : set(own) {}
  SetSideController set;
  EndpointMediaProxyIface* emp = nullptr;
  EmpIfaceForEndpointMediaController* iface = nullptr;
  std::uint32_t endpoint = 0;  // BAXTI's id
};

class EmulatedCallTest : public ::testing::Test {
 public:
  // Runs `fn` under the framework's lock and passes on its result. Callbacks on BAXTI's thread run
  // under the same lock, so calling Settle() from inside `fn` would hold up the very callbacks it
  // waits for.
  template <typename Fn>
  auto Locked(Fn&& fn) {
    QOL::ScopedCriticalSectionLock hold(&lock_);
    return fn();
  }
  EmulatedCallTest() {
    // The emulator is a single shared instance, so ids, answers and results left by an earlier
    // test are reset before the framework is created.
    BaxtiDispatcherBase::SetNextIdForTesting(1);
    start_ = Mark();
    emu_.SetAnswers({});
    emu_.ClearResults();
    epf_ = std::make_unique<EndpointProxyFramework>("VORX", &server_, &lock_, nullptr, &log_);
    Locked([&] { epf_->Init(); });
    Settle();
    Add(a_, 1);
    Add(b_, 2);
  }
  // Pending callbacks are drained first, then the proxies are destroyed under the lock while the
  // framework still exists. `emp` is still null if setup failed before that side's proxy was
  // created.
  ~EmulatedCallTest() override {
    Settle();
    Locked([&] {
      for (Side* side : {&a_, &b_})
        if (side->emp != nullptr) epf_->DestroyEndpointMediaProxy(side->emp);
    });
    epf_.reset();  // without the lock: BAXTI stops first
  }

  // Call it without the lock. ASSERT_TRUE returns from this helper only: after a timeout the
  // failure is recorded, but the caller carries on.
  void Settle() { ASSERT_TRUE(emu_.WaitIdle(5s)); }

  void Add(Side& side, std::uint16_t stnx) {
    const std::uint64_t mark = Mark();
    Locked([&] {
      epf_->CreateEndpointMediaProxy(1, &owner_, &side.set, &side.emp, &side.iface);
      // The controller gets its interface before Init starts the registration, so it is in place
      // when the answer comes back through BAXTI.
      side.set.SetEmpIface(side.iface);
      side.emp->Init(stnx);
    });
    Settle();
    // The id is chosen inside the framework and differs in meaning from the number given to Init,
    // so it is read back from the journal. The mark predates Init and keeps the other side's
    // registration out of the search.
    const auto registered = GetJournal().Find("BAXTI_Register", mark);
    ASSERT_EQ(registered.size(), 1u);
    side.endpoint = static_cast<std::uint32_t>(registered[0].args.at(2));  // (type, number, id)
  }

  // get() waits for the emulator's result, and Settle() then lets the remaining callbacks finish.
  // The check is an EXPECT because gtest's fatal assertions need a function returning void, so a
  // test goes on even if the connect failed.
  CallResult Connect(const CallOptions& options = {}) {
    CallResult call = emu_.ConnectEndpoints(a_.endpoint, b_.endpoint, options).get();
    EXPECT_EQ(call.result, 0);
    Settle();
    return call;
  }

  // The BAXTI calls since `mark` named `name` whose first two arguments are
  // this side's endpoint and path.
  static std::vector<Journal::Entry> Calls(const char* name, std::uint64_t mark,
                                           const kvt::baxti::CallSide& side) {
    std::vector<Journal::Entry> found;
    // One journal holds the calls of both sides, hence the filter. The size test comes first so
    // that an entry with fewer than two arguments is skipped and not indexed.
    for (const Journal::Entry& e : GetJournal().Find(name, mark))
      if (e.args.size() >= 2 && e.args[0] == side.endpoint && e.args[1] == side.path) found.push_back(e);
    return found;
  }
  // Builds the text a BAXTI call has in the trace: Line("BAXTI_NackOpenPath", {1, 2, 13}) gives
  // "BAXTI_NackOpenPath(1, 2, 13)".
  static std::string Line(const char* name, std::vector<std::int64_t> args) {
    std::string line = std::string(name) + "(";
    for (std::size_t i = 0; i < args.size(); ++i) line += (i ? ", " : "") + std::to_string(args[i]);
    return line + ")";
  }
  // Matches the whole text of a line, not a part of it. It takes no mark, so a line logged at any
  // earlier point of the same test also counts.
  bool Logged(const std::string& text) {
    return Locked([&] {
      const auto& all = log_.all();
      return std::any_of(all.begin(), all.end(), [&](const LoggedLine& l) { return l.text == text; });
    });
  }

  std::uint64_t start_ = 0;  // the journal before the test
  QOL::WindowsCriticalSection lock_;
  QOL::testing::PrivateRoot root_;
  Emulator& emu_ = Emulator::Instance();
  RecordingLogger log_{kMaskStateChanges};
  RecordingServer server_;
  RecordingOwner owner_;
  // Holds pointers to the server, lock and log above, which therefore outlive it. The sides below
  // would be destroyed before it by member order, which is why the destructor body removes the
  // proxies and resets it explicitly.
  std::unique_ptr<EndpointProxyFramework> epf_;
  const StreamAddress a_address_ = Address(10, 0, 0, 10, 51000);
  const StreamAddress b_address_ = Address(10, 0, 0, 20, 52000);
  const StreamAddress gateway_address_ = Address(10, 0, 0, 30, 53000);
  // Members are initialised in declaration order, so the addresses have to stay above the sides
  // that are built from them.
  Side a_{a_address_};
  Side b_{b_address_};
};

constexpr std::int64_t kAWord1 = 0x0A00000A;  // 0A 00 00 0A
// Port 51000 is 0xC738 and fills the high half; 51001 is 0xC739 and fills the low half.
constexpr std::int64_t kAWord2 = 0xC738C739;  // 39 C7 38 C7: control 51001, data 51000

TEST_F(EmulatedCallTest, TwoSetsAreConnectedWithCapsBeforeOrAfterConnectAndReleased) {
  // Both orders run on one fixture. The second pass relies on the first having released its call,
  // and the fresh mark keeps the first pass's journal entries out of its counts.
  for (bool caps_after_connect : {false, true}) {
    SCOPED_TRACE(caps_after_connect ? "caps after Connect" : "caps before Connect");
    const std::uint64_t mark = Mark();
    CallOptions options;
    options.caps_after_connect = caps_after_connect;
    const CallResult call = Connect(options);
    if (caps_after_connect) {
      // The set side hears of the connect before the negotiation, and offers
      // once it starts the streams again.
      Locked([&] {
        a_.emp->Start();
        b_.emp->Start();
      });
      Settle();
    }
    const auto a = call.sides[0];
    const auto acks = Calls("BAXTI_AckOpenPath", mark, a);
    ASSERT_EQ(acks.size(), 1u);
    ASSERT_EQ(acks[0].caps.size(), 1u);
    // The count is asserted before the loop indexes the entries. The order is part of the check,
    // and codec 0 is expected twice.
    ASSERT_EQ(acks[0].caps[0].count, 7);
    const std::int32_t codecs[] = {0, 0, 1, 4, 2, 7, 6};
    for (int i = 0; i < 7; ++i) EXPECT_EQ(acks[0].caps[0].entries[i].codec, codecs[i]) << i;
    const auto selects = GetJournal().Find("BAXTI_SelectCodec", mark);
    // Without this the loop below would pass with no SelectCodec call at all.
    ASSERT_FALSE(selects.empty());
    for (const auto& select : selects) EXPECT_EQ(select.result, 0);

    const auto opens = Calls("BAXTI_OpenOutboundStream", mark, a);
    ASSERT_EQ(opens.size(), 1u);
    // The framework picks the stream id, so it is taken from the call and compared with itself;
    // the equality below really pins the other arguments, among them A's address words.
    const std::int64_t outbound = opens[0].args[2];
    EXPECT_EQ(opens[0].args, (std::vector<std::int64_t>{a.endpoint, a.path, outbound, 0, 2, kAWord1, kAWord2}));
    const auto inbound_acks = Calls("BAXTI_AckOpenInboundStream", mark, a);
    ASSERT_EQ(inbound_acks.size(), 1u);
    EXPECT_EQ(inbound_acks[0].args, (std::vector<std::int64_t>{a.endpoint, a.path, a.inbound, kAWord1, kAWord2}));
    EXPECT_EQ(Calls("BAXTI_AckOpenInboundStream", mark, call.sides[1]).size(), 1u) << "B's inbound stream too";
    // The far end's capability address reached each set.
    EXPECT_EQ(a_.set.far_.ipAddress, b_address_.ipAddress);
    EXPECT_EQ(b_.set.far_.ipAddress, a_address_.ipAddress);

    const auto trace = Trace(mark);
    for (const char* state : {"PathCaps_SUCCESSFUL", "PathStreams_CONNECTED", "OBSOffWith_STARTED",
                              "IBSStartStop_STARTED", "IBSEnDis_ENABLED"}) {
      // Two is the sum over both sides. The text does not say which side changed state, so the
      // count alone cannot tell them apart.
      EXPECT_EQ(std::count(trace.begin(), trace.end(), std::string("Changing state to ") + state), 2) << state;
    }
    EXPECT_EQ(emu_.OpenPathCount(), 2);

    // Released: each side's outbound stream closed, its inbound close
    // acknowledged, and its path's close acknowledged last.
    const std::uint64_t release = Mark();
    ASSERT_EQ(emu_.Release(call.call, kNormalClose), 0);
    Settle();
    std::vector<std::string> calls;
    for (const std::string& line : Trace(release))
      if (line.rfind("BAXTI_", 0) == 0) calls.push_back(line);
    for (const auto& side : call.sides) {
      const auto closes = Calls("BAXTI_CloseOutboundStream", release, side);
      ASSERT_EQ(closes.size(), 1u);
      EXPECT_TRUE(InOrder(calls, {Line("BAXTI_CloseOutboundStream", {side.endpoint, side.path, closes[0].args[2], 4}),
                                  Line("BAXTI_AckCloseInboundStream", {side.endpoint, side.path, side.inbound}),
                                  Line("BAXTI_AckClosePath", {side.endpoint, side.path})}));
    }
    // Guards the index below, since size() - 2 would wrap round for a shorter list. The two path
    // acknowledgements have to be the last BAXTI calls of the whole release, A's before B's, so
    // neither path is acknowledged while a stream of the other is still being closed.
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[calls.size() - 2], Line("BAXTI_AckClosePath", {a.endpoint, a.path}));
    EXPECT_EQ(calls.back(), Line("BAXTI_AckClosePath", {call.sides[1].endpoint, call.sides[1].path}));
    EXPECT_EQ(emu_.OpenPathCount(), 0);
    EXPECT_EQ(emu_.Release(call.call, kNormalClose), BAXTI_E_UNKNOWN_ID) << "released once";

    // The old id is no path any more.
    const std::uint64_t again = Mark();
    ASSERT_EQ(emu_.OpenPath(a.endpoint, a.path, {}), 0);
    Settle();
    // The whole trace is compared, so a state change or a further BAXTI call caused by the stale
    // id would fail here too.
    EXPECT_EQ(Trace(again), (std::vector<std::string>{Line("BAXTI_NackOpenPath", {a.endpoint, a.path, 13})}));
  }
}

TEST_F(EmulatedCallTest, ANormalCloseWaitsForTheInboundCloseAndAnImmediateOneDoesNot) {
  const CallResult call = Connect();
  const auto a = call.sides[0], b = call.sides[1];
  std::uint64_t mark = Mark();
  ASSERT_EQ(emu_.ClosePath(a.endpoint, a.path, kNormalClose), 0);
  // Absence can only be shown by waiting, so this line takes the full two seconds when the test
  // passes. It also leaves time for the outbound close checked next.
  EXPECT_FALSE(GetJournal().WaitFor("BAXTI_AckClosePath", 2s, mark).has_value()) << "the inbound stream is still open";
  EXPECT_EQ(Calls("BAXTI_CloseOutboundStream", mark, a).size(), 1u);
  ASSERT_EQ(emu_.CloseInboundStream(a.endpoint, a.path, a.inbound, kNormalClose), 0);
  Settle();
  EXPECT_EQ(Calls("BAXTI_AckClosePath", mark, a).size(), 1u);

  mark = Mark();
  // Reason 0 asks for the immediate close. B's streams are still open at this point, yet the path
  // is acknowledged without closing them one by one.
  ASSERT_EQ(emu_.ClosePath(b.endpoint, b.path, 0), 0);
  Settle();
  EXPECT_EQ(Calls("BAXTI_AckClosePath", mark, b).size(), 1u);
  EXPECT_EQ(Calls("BAXTI_CloseOutboundStream", mark, b).size(), 0u) << "no stream handshake";
  EXPECT_EQ(Calls("BAXTI_AckCloseInboundStream", mark, b).size(), 0u);
  EXPECT_EQ(emu_.OpenPathCount(), 0);
}

TEST_F(EmulatedCallTest, AGatewayWithNoCommonCodecIsDisconnectedAndItsInboundOpenRefused) {
  kvt::baxti::Answers answers;
  // Holding the answer to NotifyDisconnect keeps the path open, so the test can still send it an
  // inbound open and release the call itself.
  answers.notify_disconnect = kvt::baxti::Answer::Hold();
  emu_.SetAnswers(answers);
  // The first test shows a set offering codecs 0, 1, 4, 2, 7 and 6, so a gateway with only codec 3
  // has none in common with it.
  const CapSet gateway = SetOf({3}, gateway_address_);
  std::uint64_t mark = Mark();
  const CallResult call = emu_.ConnectGateway(a_.endpoint, gateway, gateway_address_).get();
  ASSERT_EQ(call.result, 0);
  Settle();
  const auto a = call.sides[0];
  EXPECT_TRUE(Logged("Codec negotiation failure (caps1=this end, caps2=other end)"));
  EXPECT_EQ(Calls("BAXTI_NotifyDisconnect", mark, a).size(), 1u);
  EXPECT_TRUE(InOrder(Trace(mark), {"controller Connect(1, 4)", Line("BAXTI_NotifyDisconnect", {a.endpoint, a.path, 9})}));
  EXPECT_TRUE(Calls("BAXTI_AckOpenInboundStream", mark, a).empty()) << "no inbound open without a codec";

  mark = Mark();
  // The test opens the stream itself, as a gateway might despite the failed negotiation. The
  // framework has to answer with a refusal, here 13, and not just log the event.
  ASSERT_EQ(emu_.OpenInboundStream(a.endpoint, a.path, a.inbound, 3, 2, gateway_address_), 0);
  Settle();
  EXPECT_EQ(Calls("BAXTI_NackOpenInboundStream", mark, a).size(), 1u);
  EXPECT_TRUE(InOrder(Trace(mark), {Line("BAXTI_NackOpenInboundStream", {a.endpoint, a.path, a.inbound, 13})}));
  EXPECT_TRUE(Logged("Unexpected event: received StartInboundStream before codec negotiation complete"));
  ASSERT_EQ(emu_.Release(call.call, kNormalClose), 0);
  Settle();
  EXPECT_EQ(emu_.OpenPathCount(), 0);

  // Answered, the framework's NotifyDisconnect releases the call.
  emu_.SetAnswers({});
  mark = Mark();
  const CallResult second = emu_.ConnectGateway(a_.endpoint, gateway, gateway_address_).get();
  ASSERT_EQ(second.result, 0);
  Settle();
  EXPECT_TRUE(InOrder(Trace(mark), {Line("BAXTI_NotifyDisconnect", {a.endpoint, second.sides[0].path, 9}),
                                    Line("BAXTI_AckClosePath", {a.endpoint, second.sides[0].path})}));
  EXPECT_EQ(emu_.OpenPathCount(), 0);
  EXPECT_EQ(emu_.Release(second.call, kNormalClose), BAXTI_E_UNKNOWN_ID) << "already released";
}

TEST_F(EmulatedCallTest, AnInboundOpenBeyondTheNegotiatedFramesIsRefusedAndAFittingOneTaken) {
  CallOptions options;
  // Stops the emulator from opening the inbound stream on its own, so that the test can choose the
  // frame count of the opens below.
  options.open_inbound = false;
  const CallResult call =
      emu_.ConnectGateway(a_.endpoint, SetOf({0}, gateway_address_), gateway_address_, options).get();
  ASSERT_EQ(call.result, 0);
  Settle();
  const auto a = call.sides[0];
  std::uint64_t mark = Mark();
  // Codec 0 is the negotiated one, so it is the 9 frames that do not fit. This refusal carries 5,
  // unlike the 13 given when no negotiation has completed.
  ASSERT_EQ(emu_.OpenInboundStream(a.endpoint, a.path, a.inbound, 0, 9, gateway_address_), 0);
  Settle();
  const auto nacks = Calls("BAXTI_NackOpenInboundStream", mark, a);
  ASSERT_EQ(nacks.size(), 1u);
  EXPECT_EQ(nacks[0].args, (std::vector<std::int64_t>{a.endpoint, a.path, a.inbound, 5}));
  EXPECT_TRUE(Logged("InboundStream parameters (cap2) incompatible with negotiated parameters (cap1)"));

  mark = Mark();
  // The same stream id is offered again with 2 frames: the refusal must not have used it up.
  ASSERT_EQ(emu_.OpenInboundStream(a.endpoint, a.path, a.inbound, 0, 2, gateway_address_), 0);
  Settle();
  const auto acks = Calls("BAXTI_AckOpenInboundStream", mark, a);
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].args, (std::vector<std::int64_t>{a.endpoint, a.path, a.inbound, kAWord1, kAWord2}));
  EXPECT_EQ(emu_.Path(a.endpoint, a.path)->inbound.at(a.inbound), true);
  ASSERT_EQ(emu_.Release(call.call, kNormalClose), 0);
  Settle();
  EXPECT_EQ(emu_.OpenPathCount(), 0);
}

TEST_F(EmulatedCallTest, AConnectDuringADisconnectConnectsAgainOnTheSameOutboundStream) {
  const CallResult call = Connect();
  const auto a = call.sides[0];
  // Connect() ran before this test took a mark, so the search starts at the fixture's own.
  const auto first = Calls("BAXTI_OpenOutboundStream", start_, a);
  ASSERT_EQ(first.size(), 1u);
  const std::uint64_t mark = Mark();
  ASSERT_EQ(emu_.Disconnect(a.endpoint, a.path), 0);
  Settle();  // the outbound stream's close is confirmed; the inbound one stays open
  // The Connect has to arrive while the inbound stream still holds the disconnect open; that is
  // what leads to the pending state. The inbound close on the next line then completes the
  // disconnect and lets the waiting connect proceed.
  ASSERT_EQ(emu_.Connect(a.endpoint, a.path, 1), 0);
  ASSERT_EQ(emu_.CloseInboundStream(a.endpoint, a.path, a.inbound, kNormalClose), 0);
  Settle();
  EXPECT_TRUE(InOrder(Trace(mark), {"Changing state to PathStreams_DisconnectingConnectPending",
                                    "Changing state to PathStreams_Connecting",
                                    "Changing state to PathStreams_CONNECTED"}));
  const auto opens = Calls("BAXTI_OpenOutboundStream", mark, a);
  ASSERT_EQ(opens.size(), 1u) << "a second offer";
  EXPECT_EQ(opens[0].args[2], first[0].args[2]) << "on the same stream";
  ASSERT_EQ(emu_.Release(call.call, kNormalClose), 0);
  Settle();
  EXPECT_EQ(emu_.OpenPathCount(), 0);
}

TEST_F(EmulatedCallTest, ASecondPathToABusySetWaitsForTheFirstsRelease) {
  const CallResult first = Connect();
  std::uint64_t mark = Mark();
  // A's first path already has the set's streams, so this call connects but its inbound open stays
  // unanswered: neither refused nor acknowledged until the set is free.
  const CallResult second =
      emu_.ConnectGateway(a_.endpoint, SetOf({0}, gateway_address_), gateway_address_).get();
  ASSERT_EQ(second.result, 0);
  Settle();
  const auto waiting = second.sides[0];
  EXPECT_TRUE(InOrder(Trace(mark), {"Changing state to IBSEnDis_Awaiting_Enable"}));
  EXPECT_TRUE(Calls("BAXTI_AckOpenInboundStream", mark, waiting).empty());

  mark = Mark();
  ASSERT_EQ(emu_.Release(first.call, kNormalClose), 0);
  Settle();
  // Promoted once the first path's streams stopped at its disconnect.
  EXPECT_TRUE(InOrder(Trace(mark), {Line("BAXTI_AckCloseInboundStream",
                                         {first.sides[0].endpoint, first.sides[0].path, first.sides[0].inbound}),
                                    "Changing state to IBSEnDis_ENABLED",
                                    Line("BAXTI_AckOpenInboundStream",
                                         {waiting.endpoint, waiting.path, waiting.inbound, kAWord1, kAWord2})}));
  // The first call's two paths are gone, one at A and one at B, and only the gateway's path is
  // left.
  EXPECT_EQ(emu_.OpenPathCount(), 1);
  ASSERT_EQ(emu_.Release(second.call, kNormalClose), 0);
  Settle();
  EXPECT_EQ(emu_.OpenPathCount(), 0);
}

}  // namespace
}  // namespace EPF::testing

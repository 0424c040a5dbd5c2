// The set side's machines (media controller, streams, arbitrator,
// reporter) driven by event scripts: each step's calls on the media proxy,
// the datagrams each set got, the state traces and the machines' states.
// The sets get their datagrams through VORX's transport on loopback.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/bytes.h"
#include "termproxy/diag/log.h"
#include "termproxy/diag/trace.h"
#include "termproxy/pelivox/pelivox.h"
#include "termproxy/setmedia/arbitrator.h"
#include "termproxy/setmedia/streams.h"
#include "termproxy/setmedia/testing/scene.h"
#include "termproxy/testing/core_test.h"
#include "termproxy/testing/set_sockets.h"
#include "termproxy/zbmlink/zbm_link.h"

namespace kvt::vorx {
namespace {

using testing::Ip;
using testing::Media;
using testing::SetSideScene;
using testing::SetSockets;
using Lines = std::vector<std::string>;

// The datagrams of a set as upper-case hex, one string each.
Lines HexOf(const std::vector<SetSockets::Bytes>& datagrams) {
  // Two upper-case digits a byte make the text comparable with the literals in the tests: 0x0A
  // becomes "0A", and the third char of pair holds the terminating null. Datagrams stay separate
  // strings, so a comparison also checks how messages were grouped.
  Lines out;
  for (const SetSockets::Bytes& d : datagrams) {
    std::string hex;
    for (std::uint8_t b : d) {
      char pair[3];
      std::snprintf(pair, sizeof pair, "%02X", b);
      hex += pair;
    }
    out.push_back(hex);
  }
  return out;
}

// What a step must leave behind. Sets without an entry in `datagrams` must
// get nothing.
struct Step {
  // Run adds it to the script name in its failure messages, so it should tell the steps of one
  // script apart.
  const char* what;
  // Runs later than it is built, so it has to own whatever may be gone by then; ReadySteps and OnA
  // therefore capture by value.
  std::function<void(SetSideScene&)> act;
  // Compared whole and in order with the journal, which Run clears before the act. The leading A
  // or B tells whose proxy was called.
  Lines emp;                     // calls on the media proxies
  // Strings parted by a comma are separate datagrams, while adjacent literals join into one: three
  // literals without commas between them expect a single datagram.
  std::vector<Lines> datagrams;  // by set
  // Compared after the filter in Traces, so a log line which that filter drops need not be listed
  // here and can't fail the step.
  Lines traces;                  // state traces, unexpected events, closes
  // Unlike the lists above, an empty one means no check: Run compares just the sets that have an
  // entry.
  Lines states;                  // by set, SetSideScene::States
};

// Fixture for two sets on loopback sockets. A test builds a scene with TwoSets, may bring a set to
// readiness with Ready, and then either hands Run a script or drives a controller directly and
// drains the sockets itself. The trace level, the published address and SetTable are global, so
// they carry over between scenes within a test.
class SetSideScriptTest : public testing::SetOutputTest {
 protected:
  // The hex digits are what the close traces show: 0x2201 appears as "-2201 Inbound Stream
  // closed".
  static constexpr std::int32_t kDnA = 0x2201;
  static constexpr std::int32_t kDnB = 0x2202;

  void SetUp() override {
    SetOutputTest::SetUp();
    // TraceSetSideEvent returns early below this level, and the trace lists of the steps would
    // then find no state traces.
    LoggingLevel = kStateTraceLevel;
    // The gateway test depends on this value: its far end has the same address, while the sets
    // have others.
    PublishedAddress = Ip("10.0.0.1");
    ASSERT_TRUE(sockets_.ok());
  }
  void TearDown() override {
    // The scene goes while the base fixture is still set up. The logging level is global and has
    // to be put back for tests that run later in the same process.
    scene_.reset();
    LoggingLevel = kDefaultLoggingLevel;
    SetOutputTest::TearDown();
  }

  // A at 10.0.0.10 (index 0) and B at 10.0.0.11 (index 1), codec setting 0.
  SetSideScene& TwoSets(const char* b_address = "10.0.0.11", const char* b_pre_nat = "0a00000b",
                        std::uint16_t b_media_port = 0) {
    // The new scene is built before the assignment destroys an old one. Tests that need several
    // scenes therefore reset scene_ first, so that two never exist at once.
    scene_ = std::make_unique<SetSideScene>(std::vector<SetSideScene::SetSpec>{
        {"10.0.0.10", "0a00000a", kDnA, sockets_.address(0)},
        {b_address, b_pre_nat, kDnB, sockets_.address(1), b_media_port},
    });
    // Taken after the scene is built, so that lines logged during its construction don't count
    // towards the first step.
    trace_mark_ = AppendedTraceEnd();
    return *scene_;
  }

  // The traces of the set side's machines since the last call.
  Lines Traces() {
    std::string text;
    // The mark moves on with each read, so a line is seen by one call only, and calling this just
    // to discard the result is a way to skip lines.
    trace_mark_ = ReadTraceText(trace_mark_, &text);
    Lines out;
    // Splits at CRLF and steps over both characters. Text after the last CRLF is not returned:
    // "a\r\nb" yields only "a".
    for (std::size_t at = 0, end; (end = text.find("\r\n", at)) != std::string::npos; at = end + 2) {
      const std::string line = text.substr(at, end - at);
      // Prefixes, not whole class names: "[tObs" takes in both the outbound stream's states and
      // the arbitrator's "[tObsa" ones. "***" catches the lines of LogUnexpectedEvent as well as
      // the unknown codec message.
      static constexpr const char* kKept[] = {"[tPmc",
                                              "[tObs",
                                              "[tIbs",
                                              "[tAsr",
                                              "[tOutboundStreamState",
                                              "[tInboundStreamState",
                                              "[tOutboundStreamArbitratorState",
                                              "[tPelivoxSetMediaControllerState",
                                              "***"};
      // Close lines begin with the set's number, as in "-2201 Outbound Stream closed", so they are
      // searched for anywhere in the line instead of by prefix.
      bool kept = line.find(" Stream closed") != std::string::npos;
      for (const char* prefix : kKept) kept = kept || line.rfind(prefix, 0) == 0;
      if (kept) out.push_back(line);
    }
    return out;
  }

  // Brings set `s` to the endpoint-ready state with the far end `far`
  // (the negotiated codec and jitter given) and forgets what that left.
  void Ready(int s, const StreamAddress& far, std::int32_t codec = 0, std::int32_t jitter = 2) {
    // The order matters: status 1 leaves the controller waiting for parameters (pmc 2), the
    // parameters take it to pmc 1, and the handset code 'M' makes it ready (pmc 5), which also
    // readies the arbitrator and the inbound stream.
    scene_->On(s, [&](tPelivoxSetMediaController& c) {
      // The controller takes a pointer to a non-const address, so it gets a local copy and the
      // caller's constant stays untouched.
      StreamAddress f = far;
      c.Connect(1, 1);
      c.NegotiatedParameters(3, codec, 2, jitter, 6, &f);
      c.TransducerChange('M');
    });
    Forget();
  }
  // Clears all three things Run compares: proxy calls, datagrams and traces. Without it, what the
  // preparation left behind would be charged to the first step of the script.
  void Forget() {
    scene_->journal.clear();
    // Both sets are drained, not just the one being prepared, since Run expects silence from a set
    // without an entry.
    for (std::size_t set = 0; set < scene_->size(); ++set) sockets_.Drain(static_cast<int>(set), 80);
    Traces();
  }

  // Plays the steps in order on one scene, so each step starts from the state its predecessor
  // left. The checks are EXPECTs: a mismatch is reported with script, step and set, and the script
  // goes on, so one early deviation can cause later failures too.
  void Run(const char* script, const std::vector<Step>& steps) {
    for (const Step& step : steps) {
      // Limits the comparison to the calls of this step. Datagrams and traces need no such line,
      // because draining and Traces consume what they return.
      scene_->journal.clear();
      step.act(*scene_);
      const std::string where = std::string(script) + ": " + step.what;
      EXPECT_EQ(scene_->journal, step.emp) << where;
      for (std::size_t set = 0; set < scene_->size(); ++set) {
        // A script that lists fewer sets than the scene has still checks the others, against an
        // empty list.
        const Lines expected = set < step.datagrams.size() ? step.datagrams[set] : Lines{};
        EXPECT_EQ(HexOf(sockets_.Drain(static_cast<int>(set), 80)), expected) << where << ", set " << set;
      }
      EXPECT_EQ(Traces(), step.traces) << where;
      for (std::size_t set = 0; set < step.states.size(); ++set)
        EXPECT_EQ(scene_->States(static_cast<int>(set)), step.states[set]) << where << ", set " << set;
    }
  }

  // Declared before scene_, so it is destroyed after it; the scene is built with the addresses of
  // these sockets. Index 0 serves set A and index 1 set B.
  SetSockets sockets_{2};
  std::unique_ptr<SetSideScene> scene_;
  // Where the next Traces call starts reading. TwoSets sets it and Traces advances it.
  std::uint64_t trace_mark_ = 0;
};

// Steps that bring set `s` to the endpoint-ready state with the far end `far`.
std::vector<Step> ReadySteps(int s, const StreamAddress& far, const std::string& n) {
  // Covers the connect (pmc 2) and the negotiation (pmc 1). The handset step that leads on to pmc
  // 5 is the first entry of the caller's own list. The state lists stay empty here and are filled
  // in by the caller. The outer lambdas capture by value because the steps outlive this call and
  // its reference parameters; a captured reference would dangle when Run acts on it.
  return {
      {"connect while negotiating",
       [=](SetSideScene& sc) { sc.On(s, [](auto& c) { c.Connect(1, 1); }); },
       {},
       {},
       {"[tPmcWaitingForConnectCapsTransducer::Connect:" + n + "] Direction: 1 Status: 1"},
       {}},
      {"negotiated",
       [=](SetSideScene& sc) {
         sc.On(s, [&](auto& c) {
           // The captured address is const inside the lambda, while the controller wants a pointer
           // to a mutable one.
           StreamAddress f = far;
           c.NegotiatedParameters(3, 0, 2, 2, 6, &f);
         });
       },
       {},
       {},
       {"[tPmcConnected::NegotiatedParameters:" + n + "]"},
       {}},
  };
}

// One complete call for each set, A first and B on the same scene afterwards: connect, negotiate,
// go off hook, open outbound and inbound, close inbound, close outbound, disconnect. Inbound
// closes while outbound is still running, so the test also shows that one direction can stop
// alone. Both closes go through the reporter: the stream machine finishes once it is told that no
// reports are pending.
TEST_F(SetSideScriptTest, ACallOpensBothStreamsOfBothSetsAndTheReleaseClosesThem) {
  TwoSets();
  // In the expected messages the ports appear as hex pairs: 51000/51001 is C738C739 and
  // 51002/51003 is C73AC73B. The far address follows them, 0A00000B for B and 0A00000A for A.
  const StreamAddress a = Media("10.0.0.10", 51000), b = Media("10.0.0.11", 51002);
  // Each set in turn, the other as its far end.
  struct Side {
    // The two passes mirror each other. Each open message names the set's own ports first and the
    // far end's after them, so A expects C738C739C73AC73B and B expects C73AC73BC738C739.
    int set;
    StreamAddress far;
    const char* open_tx;
    const char* open_rx;
    std::int32_t dn;
  } sides[] = {
      {0, b, "161A30FF00FF000200B8B8000000C738C739C73AC73B0A00000B",
       "161A3000FF0000020 0B8B8000000C738C739C73AC73B0A00000B", kDnA},
      {1, a, "161A30FF00FF000200B8B8000000C73AC73BC738C7390A00000A",
       "161A3000FF0000020 0B8B8000000C73AC73BC738C7390A00000A", kDnB},
  };
  // Has to be connected before the first step, since the endpoint reports checked after Run are
  // read from its recorder.
  testing::ZbmPeer zbm;
  ASSERT_TRUE(zbm.connected());
  for (const Side& side : sides) {
    const int s = side.set;
    const std::string n = std::to_string(s);
    const std::string own = side.set == 0 ? "10.0.0.10:51000/51001" : "10.0.0.11:51002/51003";
    const std::string e = side.set == 0 ? "A " : "B ";
    const std::string dn = side.set == 0 ? "-2201" : "-2202";
    // Puts the datagrams at index s of a list of two. The other entry stays empty, so a message
    // that goes to the wrong set fails the step.
    auto on_set = [s](Lines l) {
      std::vector<Lines> d(2);
      d[static_cast<std::size_t>(s)] = std::move(l);
      return d;
    };
    // The open_rx literals contain a blank, but HexOf writes none, so they have to pass through
    // this before they are compared.
    auto hex = [](std::string t) {
      t.erase(std::remove(t.begin(), t.end(), ' '), t.end());
      return t;
    };
    // ReadySteps supplies the first two steps and the list below the other nine. Their order must
    // match the states table further down, which is indexed by position.
    std::vector<Step> steps = ReadySteps(s, side.far, n);
    const std::vector<Step> rest = {
        {"handset",
         [=](SetSideScene& sc) { sc.On(s, [](auto& c) { c.TransducerChange('M'); }); },
         {},
         on_set({"160632C20300"}),
         {"[tPmcConnectedCapsIn::TransducerChange:" + n + "]", "[tObsaNotReady::EndpointReady:" + n + "]",
          "[tIbsNotReady::EndpointReady:" + n + "]"},
         {}},
        {"outbound enabled",
         [=](SetSideScene& sc) { sc.On(s, [](auto& c) { c.EnableOutboundStream(3); }); },
         {e + "OfferOutboundStream(0, 2, " + own + ")"},
         {},
         {"[tPelivoxSetMediaControllerState::EnableOutboundStream:" + n + "]",
          "[tObsaReadyNotEnabled::OutboundStreamEnable:" + n + "]",
          "[tObsStopped::OutboundStreamStart:" + n + "]",
          "[tPelivoxSetMediaControllerState::OutboundStreamOffer:" + n + "]"},
         {}},
        {"offer acknowledged: transmit",
         [=](SetSideScene& sc) {
           // The acknowledgement carries the far end and sets off the transmit open. The three
           // literals without commas below expect one datagram, followed by the open message and
           // one more datagram of their own.
           sc.On(s, [&](auto& c) {
             StreamAddress f = side.far;
             c.AckOfferOutboundStream(&f);
           });
         },
         {},
         on_set({"160A380000CB00E00050"
                 "1605040100"
                 "1E05120000",
                 side.open_tx, "1605040000"}),
         {"[tPelivoxSetMediaControllerState::AckOfferOutboundStream:" + n + "]",
          "[tObsStarting::OutboundStreamOfferAck:" + n + "]", "[tAsrIdle::ReportPending:" + n + "]"},
         {}},
        {"inbound started: receive",
         [=](SetSideScene& sc) {
           // The receive open expects four datagrams, the third of them the open message; the test
           // with two sets behind one address relies on that position as well.
           sc.On(s, [&](auto& c) {
             StreamAddress f = side.far;
             c.StartInboundStream(0, 2, 2, &f);
           });
         },
         {e + "AckStartInboundStream(" + own + ")"},
         on_set({"160A380000CB00E00050"
                 "1605040300"
                 "160E3A00060B00001F4000001F40",
                 "1E05120000", hex(side.open_rx), "1605040200"}),
         {"[tPelivoxSetMediaControllerState::StartInboundStream:" + n + "]",
          "[tIbsReady::InboundStreamStart:" + n + "]", "[tAsrIdle::ReportPending:" + n + "]",
          "[tPelivoxSetMediaControllerState::InboundStreamStartAck:" + n + "]"},
         {}},
        {"inbound stopped",
         [=](SetSideScene& sc) { sc.On(s, [](auto& c) { c.StopInboundStream(4); }); },
         {e + "AckStopInboundStream"},
         on_set({"16053100FF"}),
         {"[tPelivoxSetMediaControllerState::StopInboundStream:" + n + "]",
          "[tIbsStarted::InboundStreamStop:" + n + "]", dn + " Inbound Stream closed",
          "[tAsrIdle::ReportWhenNoPending:" + n + "]", "[tOutboundStreamState::NoPendingReports:" + n + "]",
          "[tIbsStoppingFlushingPendingReports::NoPendingReports:" + n + "]",
          "[tPelivoxSetMediaControllerState::InboundStreamStopped:" + n + "]"},
         {}},
        {"outbound disabled",
         [=](SetSideScene& sc) { sc.On(s, [](auto& c) { c.DisableOutboundStream(4); }); },
         {e + "WithdrawOutboundStream(4)"},
         on_set({"160531FF00"}),
         {"[tPelivoxSetMediaControllerState::DisableOutboundStream:" + n + "]",
          "[tObsaEnabled::OutboundStreamDisable:" + n + "]", "[tObsStarted::OutboundStreamStop:" + n + "]",
          "[tAsrIdle::ReportWhenNoPending:" + n + "]",
          "[tObsFlushingPendingReports::NoPendingReports:" + n + "]", dn + " Outbound Stream closed",
          "[tPelivoxSetMediaControllerState::OutboundStreamWithdraw:" + n + "]",
          "[tInboundStreamState::NoPendingReports:" + n + "]"},
         {}},
        {"withdrawal acknowledged",
         [=](SetSideScene& sc) { sc.On(s, [](auto& c) { c.AckWithdrawOutboundStream(); }); },
         {e + "AckDisableOutboundStream"},
         {},
         {"[tPelivoxSetMediaControllerState::AckWithdrawOutboundStream:" + n + "]",
          "[tObsStopping::OutboundStreamWithdrawAck:" + n + "]",
          "[tObsaDisabling::OutboundStreamStopped:" + n + "]",
          "[tPelivoxSetMediaControllerState::OutboundStreamDisableAck:" + n + "]"},
         {}},
        {"disconnect",
         [=](SetSideScene& sc) { sc.On(s, [](auto& c) { c.Disconnect(); }); },
         {},
         {},
         {"[tPmcEndpointReady::Disconnect:" + n + "]", "[tObsaReadyNotEnabled::PathDisconnecting:" + n + "]",
          "[tIbsReady::PathDisconnecting:" + n + "]"},
         {}},
        {"disconnected",
         [=](SetSideScene& sc) { sc.On(s, [](auto& c) { c.Disconnected(); }); },
         {},
         {},
         {"[tPmcWaitingToBeDisconnected::Disconnected:" + n + "]"},
         {}},
    };
    // The script and the states table now both have eleven entries. A step added to one needs its
    // row in the other, or the loop below reads the wrong state or runs past the table.
    steps.insert(steps.end(), rest.begin(), rest.end());
    // The machines' states after each step.
    const char* states[] = {
        "pmc 2 obsa 0 obs 0 ibs 0", "pmc 1 obsa 0 obs 0 ibs 0", "pmc 5 obsa 1 obs 0 ibs 1",
        "pmc 5 obsa 3 obs 1 ibs 1", "pmc 5 obsa 3 obs 2 ibs 1", "pmc 5 obsa 3 obs 2 ibs 3",
        "pmc 5 obsa 3 obs 2 ibs 1", "pmc 5 obsa 4 obs 4 ibs 1", "pmc 5 obsa 1 obs 0 ibs 1",
        "pmc 6 obsa 0 obs 0 ibs 0", "pmc 3 obsa 0 obs 0 ibs 0"};
    for (std::size_t i = 0; i < steps.size(); ++i) {
      // Sized to s + 1, so the pass for A checks A alone, while the pass for B has entries for
      // both sets.
      steps[i].states.assign(static_cast<std::size_t>(s) + 1, "");
      steps[i].states[static_cast<std::size_t>(s)] = states[i];
      // A finished its call in the first pass, so it has to stay in that pass's last state
      // throughout B's call. This overwrites the empty placeholder, which would otherwise be
      // compared and fail.
      if (s == 1) steps[i].states[0] = "pmc 3 obsa 0 obs 0 ibs 0";
    }
    Run(s == 0 ? "set A" : "set B", steps);
    // Each open tells ZebManager the media endpoint, each close clears it.
    std::vector<zebapi::testing::Call> reports;
    // The recorder holds other kinds of calls too, so only the media endpoint updates are picked
    // out, in the order they came.
    for (const zebapi::testing::Call& c : zbm.recorder().Calls()) {
      if (c.kind == zebapi::testing::Call::Kind::kUpdateMediaEndpoint) reports.push_back(c);
    }
    // Without this the second pass would find A's four reports in front of its own and fail the
    // count.
    zbm.recorder().Clear();
    // Two opens and then two closes. It is an ASSERT because the loops below index the list up to
    // 3.
    ASSERT_EQ(reports.size(), 4u);
    // Ports come low byte first in these reports: 51000 is C738 in the set's message but 38C7
    // here. The address keeps its order, so B as the far end reads 0A00000B and then 3AC7.
    const std::string own_port = s == 0 ? "38C7" : "3AC7";
    const std::string far = s == 0 ? "0A00000B3AC7" : "0A00000A38C7";
    for (int i : {0, 1}) {
      EXPECT_EQ(reports[static_cast<std::size_t>(i)].text, "G711_ULAW 2 fpp, MEDIUM jb");
      // The part from byte 22 on is ten bytes: own port, far address, far port and two more. A
      // close is expected to leave the same ten bytes all zero.
      EXPECT_EQ(HexOf({SetSockets::Bytes(reports[static_cast<std::size_t>(i)].data.begin() + 22,
                                         reports[static_cast<std::size_t>(i)].data.end())}),
                Lines{own_port + far + "0300"});
    }
    for (int i : {2, 3})
      EXPECT_EQ(HexOf({SetSockets::Bytes(reports[static_cast<std::size_t>(i)].data.begin() + 22,
                                         reports[static_cast<std::size_t>(i)].data.end())}),
                Lines{"00000000000000000000"});
    // The set was in a call from the connect and is on line again; no stream
    // is marked active.
    EXPECT_EQ(SetTable[static_cast<std::size_t>(s)].state.load(), set_state::kOnLine);
    // Both closes must have undone what the opens marked; a leftover here would outlive the call,
    // as the table is global.
    EXPECT_EQ(SetTable[static_cast<std::size_t>(s)].activeStreams, 0);
  }
}

// Acts on set A's controller.
std::function<void(SetSideScene&)> OnA(std::function<void(tPelivoxSetMediaController&)> fn) {
  // Copies fn into the returned function, since a Step keeps it until Run gets there. Lambdas with
  // an auto& parameter work too, because std::function fixes the type to the controller.
  return [fn](SetSideScene& sc) { sc.On(0, fn); };
}

// Follows one controller from connect to failure and checks what each event passes on. Readiness
// is reported to the arbitrator before the inbound stream. Changing from handset to speaker sends
// the old one's release and the new one's selection as two datagrams, without leaving pmc 5.
TEST_F(SetSideScriptTest, TheFirstConnectTransducerAndReadinessFollowNegotiationAndTheHandset) {
  TwoSets();
  Run("Pmc", {
                 {"connect while negotiating",
                  OnA([](auto& c) { c.Connect(1, 1); }),
                  {},
                  {},
                  {"[tPmcWaitingForConnectCapsTransducer::Connect:0] Direction: 1 Status: 1"},
                  {"pmc 2 obsa 0 obs 0 ibs 0"}},
                 {"negotiated",
                  OnA([](auto& c) {
                    StreamAddress f = Media("10.0.0.11", 51002);
                    c.NegotiatedParameters(3, 0, 2, 2, 6, &f);
                  }),
                  {},
                  {},
                  {"[tPmcConnected::NegotiatedParameters:0]"},
                  {"pmc 1 obsa 0 obs 0 ibs 0"}},
                 {"handset: ready to the arbitrator, then to the inbound stream",
                  OnA([](auto& c) { c.TransducerChange('M'); }),
                  {},
                  {{"160632C20300"}},
                  {"[tPmcConnectedCapsIn::TransducerChange:0]", "[tObsaNotReady::EndpointReady:0]",
                   "[tIbsNotReady::EndpointReady:0]"},
                  {"pmc 5 obsa 1 obs 0 ibs 1"}},
                 {"the same transducer again sends nothing",
                  OnA([](auto& c) { c.ConnectTransducer(); }),
                  {},
                  {},
                  {},
                  {"pmc 5 obsa 1 obs 0 ibs 1"}},
                 {"the speaker replaces the handset",
                  OnA([](auto& c) { c.TransducerChange('S'); }),
                  {},
                  {{"160632FF10FF",
                    "16042003"
                    "160632420300"}},
                  {"[tPmcEndpointReady::TransducerChange:0]"},
                  {"pmc 5 obsa 1 obs 0 ibs 1"}},
                 {"capabilities and codec requests",
                  OnA([](auto& c) {
                    // Three requests, two answers: the capabilities are acknowledged and the
                    // inbound codec request is refused. The acknowledged outbound request causes
                    // no proxy call, and only GetCapabilities leaves a state trace.
                    CapSet caps{};
                    c.GetCapabilities();
                    c.InboundCodecRequest(&caps);
                    c.AckOutboundCodecRequest(&caps);
                  }),
                  {"A AckCapabilities(7)", "A NackInboundCodecRequest(6)"},
                  {},
                  {"[tPelivoxSetMediaControllerState::GetCapabilities:0]"},
                  {"pmc 5 obsa 1 obs 0 ibs 1"}},
                 {"an event out of place is logged and changes nothing",
                  OnA([](auto& c) { c.AckAttach(); }),
                  {},
                  {},
                  {"[tPelivoxSetMediaControllerState::AckAttach:0]",
                   "***> Unexpected event in class tPmcEndpointReady"},
                  {"pmc 5 obsa 1 obs 0 ibs 1"}},
                 {"a failure gives up the path",
                  OnA([](auto& c) { c.Failure(12); }),
                  {"A NotifyDisconnect(9)"},
                  {},
                  {"[tPmcEndpointReady::Failure:0]", "[tObsaReadyNotEnabled::PathDisconnecting:0]",
                   "[tIbsReady::PathDisconnecting:0]"},
                  {"pmc 6 obsa 0 obs 0 ibs 0"}},
             });
}

// Connect statuses other than 1 make the controller ask the proxy for the parameters, and the
// answer decides. The third case shows it: connecting with 3 is not enough when the query answers
// 1.
TEST_F(SetSideScriptTest, NegotiationThatEndsInAnythingButSuccessGivesUpThePath) {
  struct Case {
    const char* what;
    std::int32_t connect_status;
    std::int32_t query_status;
  } cases[] = {{"status 2 at connect", 2, 2}, {"failed at connect", 4, 4}, {"the query disagrees", 3, 1}};
  for (const Case& k : cases) {
    TwoSets();
    // Set before Run, because the controller makes the query while it is still handling Connect.
    scene_->emp(0).answer.status = k.query_status;
    // The path ends before readiness, so the inbound stream logs the disconnect as unexpected and
    // stays in ibs 0. After Disconnected the controller is in pmc 0, not in pmc 3 as in the
    // complete call, where a handset had been chosen.
    Run(k.what, {{"connect",
                  OnA([&](auto& c) { c.Connect(1, k.connect_status); }),
                  {"A GetNegotiatedParameters", "A NotifyDisconnect(9)"},
                  {},
                  {"[tPmcWaitingForConnectCapsTransducer::Connect:0] Direction: 1 Status: " +
                       std::to_string(k.connect_status),
                   "[tObsaNotReady::PathDisconnecting:0]", "[tInboundStreamState::PathDisconnecting:0]",
                   "***> Unexpected event in class tIbsNotReady"},
                  {"pmc 6 obsa 0 obs 0 ibs 0"}},
                 {"disconnected",
                  OnA([](auto& c) { c.Disconnected(); }),
                  {},
                  {},
                  {"[tPmcWaitingToBeDisconnected::Disconnected:0]"},
                  {"pmc 0 obsa 0 obs 0 ibs 0"}}});
    // Frees the scene before the next round builds another; the controllers have to start afresh
    // for each case.
    scene_.reset();
  }
  // A connect with the parameters already negotiated stores them at once.
  TwoSets();
  // Connect has no far-end argument, so the address read back at the end can only have come from
  // this answer.
  scene_->emp(0).answer.far_end = Media("10.0.0.11", 51002);
  Run("negotiated at connect", {{"connect",
                                 OnA([](auto& c) { c.Connect(1, 3); }),
                                 {"A GetNegotiatedParameters"},
                                 {},
                                 {"[tPmcWaitingForConnectCapsTransducer::Connect:0] Direction: 1 Status: 3"},
                                 {"pmc 1 obsa 0 obs 0 ibs 0"}}});
  EXPECT_EQ(testing::Show(scene_->controller(0).GetNegotiatedMediaParameters().firstAddress),
            "10.0.0.11:51002/51003");
}

// A whole connect and disconnect must not overwrite either of these two row states; otherwise such
// a set would show as in a call and later as on line.
TEST_F(SetSideScriptTest, AConnectLeavesAnOfflineSetAndOneWaitingForItsFirmwareInTheirState) {
  for (std::int16_t state : {set_state::kOffline, set_state::kDownloadPending}) {
    TwoSets();
    // Set once the scene exists and before Connect, so that the controller finds the state when
    // the call begins.
    SetRowState(SetTable[0], state);
    scene_->On(0, [](auto& c) {
      c.Connect(1, 1);
      c.Disconnect();
      c.Disconnected();
    });
    EXPECT_EQ(SetTable[0].state.load(), state);
    scene_.reset();
  }
  // The counterpart: with the row as the scene sets it up, the same Connect does change the state.
  // This shows that the checks in the loop are not passing merely because Connect never touches
  // the row.
  TwoSets();
  scene_->On(0, [](auto& c) { c.Connect(1, 1); });
  EXPECT_EQ(SetTable[0].state.load(), set_state::kInCall);
  EXPECT_EQ(scene_->controller(0).IsConnected(), 1);
}

// The receive open matches the one between two sets except that the separate 1E05120000 datagram
// is absent, so three datagrams are expected instead of four. Port 6000 appears in the open as
// 1770, with 1771 after it.
TEST_F(SetSideScriptTest, AFarEndAtThePublishedAddressIsAGatewayAndGetsNoWatchdogMessage) {
  TwoSets();
  const StreamAddress gateway = Media("10.0.0.1", 6000);
  Ready(0, gateway);
  // Switched on after Ready, so the preparation adds no lines of this kind. Traces filters the
  // line out, which is why the step doesn't list it and the test searches the buffer at the end.
  ToggleTraceSelection(kMenuMediaChannel);
  Run("gateway",
      {
          {"inbound started",
           OnA([&](auto& c) {
             StreamAddress f = gateway;
             c.StartInboundStream(0, 2, 2, &f);
           }),
           {"A AckStartInboundStream(10.0.0.10:51000/51001)"},
           {{"160A380000CB00E00050"
             "1605040300"
             "160E3A00060B00001F4000001F40",
             "161A3000FF00000200B8B8000000C738C739177017710A000001", "1605040200"}},
           {"[tPelivoxSetMediaControllerState::StartInboundStream:0]", "[tIbsReady::InboundStreamStart:0]",
            "[tAsrIdle::ReportPending:0]", "[tPelivoxSetMediaControllerState::InboundStreamStartAck:0]"},
           {"pmc 5 obsa 1 obs 0 ibs 3"}},
      });
  // The media-channel trace names the far address as the set was told it.
  EXPECT_NE(
      TraceBufferText().find(" Endpoint 0 using 0A000001, 2 FPP, 6 frame Jitter, 11 frame Watermark.\r\n"),
      std::string::npos);
}

// Three ways for an open to fail. A refused offer and a failed transmit open both give up the path
// with NotifyDisconnect(9), but a failed receive open is only refused to the proxy and leaves the
// controller ready.
TEST_F(SetSideScriptTest, ARefusedOfferOrAFailedOpenEndsThePathWithoutATransmitOpen) {
  const StreamAddress b = Media("10.0.0.11", 51002);
  // The framework could not open the stream (BAXTI's 7): the offer comes back refused.
  TwoSets();
  Ready(0, b);
  // Brings the outbound stream to obs 1, where an offer is outstanding; the refusal in the script
  // has nothing to answer otherwise. Forget then drops the offer from the journal.
  scene_->On(0, [](auto& c) { c.EnableOutboundStream(3); });
  Forget();
  Run("refused offer", {
                           {"offer refused",
                            OnA([](auto& c) { c.NackOfferOutboundStream(5); }),
                            {"A NotifyDisconnect(9)"},
                            {},
                            {"[tPelivoxSetMediaControllerState::NackOfferOutboundStream:0]",
                             "[tObsStarting::OutboundStreamOfferNack:0]",
                             "[tObsaEnabled::OutboundStreamStartFailed:0]", "[tPmcEndpointReady::Failure:0]",
                             "[tObsaNotReady::PathDisconnecting:0]", "[tIbsReady::PathDisconnecting:0]"},
                            {"pmc 6 obsa 0 obs 0 ibs 0"}},
                       });
  scene_.reset();

  // A codec without a message: the offer is withdrawn, the path given up,
  // and nothing reaches the set. (A far end that is no set of this server:
  // two sets would agree on a codec of their own.)
  const StreamAddress elsewhere = Media("10.0.0.99", 7000);
  TwoSets();
  // Codec 3 is accepted during negotiation and in the offer. The failure shows up only when the
  // acknowledged stream is to be opened, which is what this part needs.
  Ready(0, elsewhere, 3);
  scene_->On(0, [](auto& c) { c.EnableOutboundStream(3); });
  Forget();
  Run("failed transmit open",
      {
          {"offer acknowledged",
           OnA([&](auto& c) {
             // This offer had been accepted, so it must be withdrawn before the path is given up.
             // The stream stays in obs 4 waiting for the withdrawal to be acknowledged, while the
             // refused offer above ended in obs 0.
             StreamAddress f = elsewhere;
             c.AckOfferOutboundStream(&f);
           }),
           {"A WithdrawOutboundStream(5)", "A NotifyDisconnect(9)"},
           {},
           {"[tPelivoxSetMediaControllerState::AckOfferOutboundStream:0]",
            "[tObsStarting::OutboundStreamOfferAck:0]", "*** Attempting to use unknown CODEC (3)",
            "[tPelivoxSetMediaControllerState::OutboundStreamWithdraw:0]",
            "[tObsaEnabled::OutboundStreamStartFailed:0]", "[tPmcEndpointReady::Failure:0]",
            "[tObsaNotReady::PathDisconnecting:0]", "[tIbsReady::PathDisconnecting:0]"},
           {"pmc 6 obsa 0 obs 4 ibs 0"}},
      });
  // An empty drain could also mean that messages are still held back for the set, so the buffer
  // count is checked as well.
  EXPECT_EQ(SetTable[0].BufCount, 0);
  EXPECT_EQ(SetTable[0].activeStreams, 0);
  scene_.reset();

  // A jitter setting the set has no buffer for: the start is refused and
  // the stream stays ready; not even the codec message waits for the set.
  TwoSets();
  // The jitter value 7 is given both here and in StartInboundStream, so negotiation and start
  // agree and the setting itself is what fails.
  Ready(0, b, 0, 7);
  Run("failed receive open",
      {
          {"inbound started",
           OnA([&](auto& c) {
             StreamAddress f = b;
             c.StartInboundStream(0, 2, 7, &f);
           }),
           {"A NackStartInboundStream(5)"},
           {},
           {"[tPelivoxSetMediaControllerState::StartInboundStream:0]", "[tIbsReady::InboundStreamStart:0]",
            "[tPelivoxSetMediaControllerState::InboundStreamStartNack:0]"},
           {"pmc 5 obsa 1 obs 0 ibs 1"}},
      });
  // The codec message would precede the open, so a count of zero shows that the failed start left
  // no half-finished sequence behind.
  EXPECT_EQ(SetTable[0].BufCount, 0);
}

// Both sets share one address, and the port tells them apart: 6000 belongs to B and 51000 to A.
// With a usable pre-NAT address the open names C0A8000B and B's ports C73AC73B; without one it
// keeps 0A00000A and 17701771, the address and port as given.
TEST_F(SetSideScriptTest, TwoSetsBehindOneAddressReachEachOtherOnTheirOwnPortsBehindTheNat) {
  const StreamAddress b = Media("10.0.0.10", 6000);
  struct Case {
    const char* what;
    const char* b_pre_nat;
    const char* open;
  } cases[] = {
      {"pre-NAT address known", "c0a8000b", "161A3000FF00000200B8B8000000C738C739C73AC73BC0A8000B"},
      // Without a usable pre-NAT address the far end is taken as it came.
      {"pre-NAT address not hex", "c0a8-00b", "161A3000FF00000200B8B8000000C738C739177017710A00000A"},
  };
  for (const Case& k : cases) {
    // Gives B the media port 6000, so that the far end used below matches B's row and not A's.
    TwoSets("10.0.0.10", k.b_pre_nat, 6000);
    Ready(0, b);
    scene_->On(0, [&](auto& c) {
      StreamAddress f = b;
      c.StartInboundStream(0, 2, 2, &f);
    });
    const Lines got = HexOf(sockets_.Drain(0, 80));
    // An ASSERT, as the next line reads the third datagram, which is the receive open in the usual
    // sequence of four.
    ASSERT_EQ(got.size(), 4u) << k.what;
    EXPECT_EQ(got[2], k.open) << k.what;
    scene_.reset();
  }
}

// The start gives only control port 5005, so the expected open has data port 5004: 138C138D. It
// also shows that the address passed with the start wins over the negotiated 51002.
TEST_F(SetSideScriptTest, AnInboundFarEndWithoutADataPortUsesTheOneBelowItsControlPort) {
  TwoSets();
  Ready(0, Media("10.0.0.11", 51002));
  // A second readiness with new parameters: stored, used by the next open.
  scene_->On(0, [](auto& c) {
    // Changes the codec from 0 to 1 and the frames per packet from 2 to 3, the values
    // StartInboundStream repeats below. The expected open then has 080803 where the first test's
    // has 000002.
    StreamAddress f = Media("10.0.0.11", 51002);
    c.NegotiatedParameters(3, 1, 3, 2, 6, &f);
  });
  // Leaves only the open's own datagrams for the drain below, without the handset message from
  // Ready.
  Forget();
  scene_->On(0, [](auto& c) {
    // Zero-initialised, so the data port is 0 unless set; only the address and the control port
    // are filled in.
    StreamAddress f{};
    f.ipAddress = testing::Ip("10.0.0.11");
    f.controlPort = 5005;
    c.StartInboundStream(1, 3, 2, &f);
  });
  EXPECT_EQ(HexOf(sockets_.Drain(0, 80)),
            (Lines{"160A380008CB00E00050"
                   "1605040300"
                   "160E3A00060C00001F4000001F40",
                   "1E05120000", "161A3000FF08080300B8B8000000C738C739138C138D0A00000B", "1605040200"}));
}

// The last two bytes of the selection vary with the code and the wideband flag: 'L' gives 0500
// with it and 0200 without. With the handset-return setting on, 'L' and 'K' are preceded by one
// more message in the same datagram, whereas 'M', the handset itself, is not.
TEST_F(SetSideScriptTest, ConnectTransducerPicksItsMessageBySelectionWidebandAndHandsetReturn) {
  struct Case {
    char code;
    std::int32_t wideband;
    std::int32_t return_to_default;
    Lines datagrams;
  } cases[] = {
      {'L', 1, 0, {"160632C10500"}},
      {'L',
       0,
       1,
       {"1605210280"
        "160632C10200"}},
      {'K',
       0,
       1,
       {"1605210180"
        "160632C00100"}},
      {'K', 1, 0, {"160632C00400"}},
      {'M', 1, 1, {"160632C20600"}},
      {'X', 1, 0, {"160632FF13FF"}},  // an unknown code selects nothing
  };
  for (const Case& k : cases) {
    TwoSets();
    // Has to be in the row before the controller builds its message, and is set for each case
    // because the table is global.
    SetTable[0].ReturnHandsetToDefault = k.return_to_default;
    // No Connect is made, so choosing the transducer leads only to pmc 3. The parameters are
    // passed back unchanged, since the call is there for its wideband argument. One datagram is
    // expected for both calls together, and its bytes already reflect that argument.
    scene_->On(0, [&](auto& c) {
      c.TransducerChange(k.code);
      c.UpdateNegotiatedParameters(c.GetNegotiatedMediaParameters(), k.wideband);
    });
    EXPECT_EQ(HexOf(sockets_.Drain(0, 80)), k.datagrams) << k.code << " " << k.wideband;
    EXPECT_EQ(scene_->States(0), "pmc 3 obsa 0 obs 0 ibs 0") << k.code;
    scene_.reset();
  }
  // Only the 'X' case should log this. The trace buffer doesn't belong to the scene, so it can be
  // searched after the loop.
  EXPECT_NE(TraceBufferText().find("Unrecognized Transducer Code\r\n"), std::string::npos);
}

// Follows the arbitrator through readiness, enable, path loss and disable. Losing the path while
// enabled moves it to obsa 5 but leaves the stream in obs 2 with nothing sent; the close message
// goes out at the disable. The proxy gets its acknowledgement when the stream has stopped, or at
// once if nothing was running.
TEST_F(SetSideScriptTest, TheArbitratorStartsWithTheLatestReadinessAndStopsOnlyWhenDisabled) {
  TwoSets();
  // A far end that is no set of this server, which would choose the codec.
  const StreamAddress b = Media("10.0.0.99", 7000);
  // Starts out with codec 0 and 2 frames per packet, so the later offer of 1 and 3 can only come
  // from the second negotiation.
  Ready(0, b);
  Run("arbitrator",
      {
          {"new parameters while not enabled",
           OnA([&](auto& c) {
             // Arrives while the controller is ready and the arbitrator not yet enabled. Both the
             // arbitrator and the inbound stream are told again, and no state changes.
             StreamAddress f = b;
             c.NegotiatedParameters(3, 1, 3, 2, 6, &f);
           }),
           {},
           {},
           {"[tPmcEndpointReady::NegotiatedParameters:0]", "[tObsaReadyNotEnabled::EndpointReady:0]",
            "[tIbsReady::EndpointReady:0]"},
           {"pmc 5 obsa 1 obs 0 ibs 1"}},
          {"enabled: offered with them",
           OnA([](auto& c) { c.EnableOutboundStream(3); }),
           {"A OfferOutboundStream(1, 3, 10.0.0.10:51000/51001)"},
           {},
           {"[tPelivoxSetMediaControllerState::EnableOutboundStream:0]",
            "[tObsaReadyNotEnabled::OutboundStreamEnable:0]", "[tObsStopped::OutboundStreamStart:0]",
            "[tPelivoxSetMediaControllerState::OutboundStreamOffer:0]"},
           {"pmc 5 obsa 3 obs 1 ibs 1"}},
          {"acknowledged: opened with them",
           OnA([&](auto& c) {
             // The open shows the renegotiated values as 080803 and the far end as
             // 1B581B590A000063, which is port 7000, port 7001 and the address ending in 99.
             StreamAddress f = b;
             c.AckOfferOutboundStream(&f);
           }),
           {},
           {{"160A380008CB00E00050"
             "1605040100"
             "1E05120000",
             "161A30FF00FF080300B8B8000000C738C7391B581B590A000063", "1605040000"}},
           {"[tPelivoxSetMediaControllerState::AckOfferOutboundStream:0]",
            "[tObsStarting::OutboundStreamOfferAck:0]", "[tAsrIdle::ReportPending:0]"},
           {"pmc 5 obsa 3 obs 2 ibs 1"}},
          {"the path goes: the stream runs on until the disable",
           OnA([](auto& c) { c.Disconnect(); }),
           {},
           {},
           {"[tPmcEndpointReady::Disconnect:0]", "[tObsaEnabled::PathDisconnecting:0]",
            "[tIbsReady::PathDisconnecting:0]"},
           {"pmc 6 obsa 5 obs 2 ibs 0"}},
          {"disabled: stopped with 4",
           OnA([](auto& c) { c.DisableOutboundStream(4); }),
           {"A WithdrawOutboundStream(4)"},
           {{"160531FF00"}},
           {"[tPelivoxSetMediaControllerState::DisableOutboundStream:0]",
            "[tObsaShuttingDownWaitingForDisable::OutboundStreamDisable:0]",
            "[tObsStarted::OutboundStreamStop:0]", "[tAsrIdle::ReportWhenNoPending:0]",
            "[tObsFlushingPendingReports::NoPendingReports:0]", "-2201 Outbound Stream closed",
            "[tPelivoxSetMediaControllerState::OutboundStreamWithdraw:0]",
            "[tInboundStreamState::NoPendingReports:0]"},
           {"pmc 6 obsa 6 obs 4 ibs 0"}},
          {"stopped: the disable acknowledged once",
           OnA([](auto& c) { c.AckWithdrawOutboundStream(); }),
           {"A AckDisableOutboundStream"},
           {},
           {"[tPelivoxSetMediaControllerState::AckWithdrawOutboundStream:0]",
            "[tObsStopping::OutboundStreamWithdrawAck:0]",
            "[tObsaDisablingAndDisconnecting::OutboundStreamStopped:0]",
            "[tPelivoxSetMediaControllerState::OutboundStreamDisableAck:0]"},
           {"pmc 6 obsa 0 obs 0 ibs 0"}},
          {"a disable when not ready is acknowledged at once",
           OnA([](auto& c) { c.DisableOutboundStream(4); }),
           {"A AckDisableOutboundStream"},
           {},
           {"[tPelivoxSetMediaControllerState::DisableOutboundStream:0]",
            "[tOutboundStreamArbitratorState::OutboundStreamDisable:0]",
            "[tPelivoxSetMediaControllerState::OutboundStreamDisableAck:0]"},
           {"pmc 6 obsa 0 obs 0 ibs 0"}},
      });
}

}  // namespace
}  // namespace kvt::vorx

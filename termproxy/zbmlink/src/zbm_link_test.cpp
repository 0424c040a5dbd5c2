// The link's handlers fed with ZebManager's messages as they come off the
// pipe: channel opens and the stimulus ports they give, the WELQ channel,
// the switch configuration, data on a port and send results.

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "outside/zbm_wire.h"
#include "termproxy/pelivox/pelivox.h"
#include "termproxy/testing/core_test.h"

namespace kvt::vorx {
namespace {

using testing::CoreTest;
using testing::ZbmPeer;
namespace req = zbmwire::req;
using Bytes = std::vector<std::uint8_t>;

// The bytes are laid over a zeroed event, so whatever the message does not fill reads as zero. The
// copy has no bound of its own: a message must not be longer than ZbmEvent.
ZbmEvent ToEvent(const Bytes& message) {
  ZbmEvent event{};
  std::memcpy(&event, message.data(), message.size());
  return event;
}

// The encoder's check is an EXPECT, so an encoding failure marks the test as failed but still
// delivers whatever was built.
ZbmEvent Response(std::uint16_t request, std::uint32_t id, std::uint32_t result, const Bytes& payload = {}) {
  Bytes message;
  EXPECT_EQ(zbmwire::EncodeResponse(zbmwire::ResponseCode(request), id, result, payload, &message), 0);
  return ToEvent(message);
}

// A successful open (result 0). The tests use kind 1 for a stimulus port and kind 0 for the WELQ
// channel. For a stimulus open the id is the index of the set that asked.
ZbmEvent ChannelOpened(std::uint32_t id, std::uint16_t kind, std::uint16_t port, std::uint16_t given) {
  Bytes payload;
  zbmwire::EncodeSignalingChannelOpenReply({kind, port, given}, &payload);
  return Response(req::kSignalingChannelOpen, id, 0, payload);
}

// Encoded twice: port, count and bytes first, then the notice header around them. It stays raw
// bytes so that a test can spoil one before ToEvent.
Bytes PortDataMessage(std::uint16_t port, const Bytes& bytes) {
  Bytes payload, message;
  EXPECT_EQ(zbmwire::EncodeSignalingData(port, bytes, &payload), 0);
  EXPECT_EQ(zbmwire::EncodeNotice(zbmwire::notice::kSignalingData, payload, &message), 0);
  return message;
}
ZbmEvent PortData(std::uint16_t port, const Bytes& bytes) { return ToEvent(PortDataMessage(port, bytes)); }

// What the handlers were given, kept by the replacement handlers.
struct Handed {
  char handler;  // 'W' WELQ, 'S' stimulus
  std::uint16_t port;
  Bytes bytes;
  // Lets a test compare the whole of g_handed at once, order included.
  bool operator==(const Handed&) const = default;
};
// Global because the handlers are plain functions with no context argument. SetUp empties it, so
// entries do not carry over between tests.
std::vector<Handed> g_handed;
// The bytes are copied, so they can still be compared once the event is gone.
int TakeWelq(const std::uint8_t* b, std::uint16_t n, std::uint16_t port) {
  g_handed.push_back({'W', port, Bytes(b, b + n)});
  return 0;
}
int TakeStim(const std::uint8_t* b, std::uint16_t n, std::uint16_t port) {
  g_handed.push_back({'S', port, Bytes(b, b + n)});
  return 0;
}
int Throw(const std::uint8_t*, std::uint16_t, std::uint16_t) { throw std::runtime_error("handler failed"); }

// Runs the handlers in this process, with the log registered and the trace window open, so that a
// test can read their effect from the set table, the log and the trace.
class ZbmLinkHandlerTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    ResetZbmLinkForTest();
    ResetTemplatesForTest();
    ASSERT_EQ(RegisterLog(), err::kSuccess);
    OpenTraceWindow();
    SetShowState(kShowShown);
    // This flips the selection rather than setting it, so a test that toggles the same item again
    // turns it off. The "US..." lines the tests look for are read with it on.
    ToggleTraceSelection(kMenuTxPelivox);
    g_handed.clear();
  }
  void TearDown() override {
    // One test turns this on. It is cleared here so that later tests do not take the remote
    // gateway's path.
    RemoteGatewayMode = false;
    ResetZbmLinkForTest();
    ResetTemplatesForTest();
    CoreTest::TearDown();
  }
  // Puts a row into the state in which an opened port is accepted, and raises HighestSetIndex,
  // without ever lowering it, so that the row is within the range in use. The lock covers only
  // this setup: callers use the returned reference after it is released. The index is not checked.
  SetDataBlock& Waiting(int index) {
    SetTableGuard guard(SetTableLock);
    SetDataBlock& row = SetTable[static_cast<std::size_t>(index)];
    SetRowState(row, set_state::kHwidKnown);
    if (HighestSetIndex < index) HighestSetIndex = static_cast<std::int16_t>(index);
    return row;
  }
  int Deliver(const ZbmEvent& event) { return OnZbmEvent(&event); }
  std::string Trace() const { return TraceBufferText(); }
  // The search resumes one character after each match, so overlapping matches count too.
  static std::size_t Count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
};

TEST_F(ZbmLinkHandlerTest, AGivenPortBindsTheWaitingSetAndAsksItsType) {
  SetDataBlock& row = Waiting(3);
  EXPECT_EQ(Deliver(ChannelOpened(3, 1, 12, 0x0102)), 0);
  EXPECT_EQ(row.state, set_state::kPortAssigned);
  EXPECT_EQ(row.stimPort, 12);
  EXPECT_EQ(PortToSetVector[12], &row);
  EXPECT_EQ(SetForPort(12), &row);
  EXPECT_EQ(row.subState, 0);
  EXPECT_NE(LogText().find(" ZBM assigning port 12 to set index 3."), std::string::npos);
  const std::string trace = Trace();
  // Trace lines give the port in hex and the set index in brackets: port 12 for set 3 is US0C[3].
  const std::size_t query = trace.find("US0C[3]=> 1A040115");
  const std::size_t fast = trace.find("US0C[3]=> 1E07130000000A");
  const std::size_t watchdog = trace.find("US0C[3]=> 1E05120384");
  EXPECT_TRUE(query != std::string::npos && query < fast && fast < watchdog) << trace;

  // For the remote gateway's emulators the core is asked for the DN at once
  // (the set waits for it); the set is asked nothing.
  RemoteGatewayMode = true;
  SetDataBlock& offline = Waiting(4);
  offline.dn = 0x2201;
  // A marker value. That it is still 5 after the delivery shows the remote path leaves subState
  // alone, where the ordinary path above ends with 0. The DN 0x2201 is logged in hex, as 2201.
  offline.subState = 5;
  EXPECT_EQ(Deliver(ChannelOpened(4, 1, 13, 1)), 0);
  EXPECT_EQ(offline.state, set_state::kWaitingForDn);
  EXPECT_EQ(SetForPort(13), &offline);
  EXPECT_EQ(offline.subState, 5);
  EXPECT_NE(LogText().find("Initiating emulator boot sequence for offline set 2201."), std::string::npos);
  EXPECT_EQ(Trace().find("US0D[4]=>"), std::string::npos) << Trace();
}

TEST_F(ZbmLinkHandlerTest, NoPortShowsTheNoPortsScreenAndWarnsOnce) {
  SetDataBlock& seven = Waiting(7);
  SetDataBlock& eight = Waiting(8);
  // A failed open (here a time-out at ZebManager) and a reply without a port
  // end alike.
  EXPECT_EQ(Deliver(Response(req::kSignalingChannelOpen, 7, err::kTimeout)), 0);
  EXPECT_EQ(Deliver(ChannelOpened(8, 1, 0, 0)), 0);
  EXPECT_EQ(seven.state, set_state::kFree);
  EXPECT_EQ(eight.state, set_state::kFree);
  const std::string trace = Trace();
  EXPECT_NE(trace.find("Signaling channel 7 responding to open signaling channel request ID 7\r\n"
                       "  result 1460 - cannot register another set\r\n"),
            std::string::npos);
  // Set 7 never got a port, so its messages are traced under port 00. The loop checks that each is
  // there, not their order.
  for (const char* sent : {"US00[7]=> 17030A", "US00[7]=> 19040006", "US00[7]=> 1E07130000000A",
                           "US00[7]=> 1E05120384", "US00[7]=> 171D190400 SERVER: NO PORTS LEFT  "})
    EXPECT_NE(trace.find(sent), std::string::npos) << sent;
  const std::string log = LogText();
  EXPECT_NE(log.find("**The ZEB was unable to obtain a signalling channel for set index 7"), std::string::npos);
  EXPECT_NE(log.find("**The ZEB was unable to obtain a signalling channel for set index 8"), std::string::npos);
  // Two sets failed, yet this warning appears once, while the line naming the set index is logged
  // for each of them.
  EXPECT_EQ(Count(log, "no signalling ports left"), 1u);
}

TEST_F(ZbmLinkHandlerTest, PortsBeyondTheVectorOrOfAnotherSetAreHandledSafely) {
  SetDataBlock& waiting = Waiting(2);
  // Port 101 does not fit PortToSetVector. The row must stay in kHwidKnown with no port, so that
  // it can still be given one later.
  Deliver(ChannelOpened(2, 1, 101, 1));
  EXPECT_EQ(waiting.state, set_state::kHwidKnown);
  EXPECT_EQ(waiting.stimPort, 0);
  EXPECT_NE(LogText().find("*** PortToSet vector overflow."), std::string::npos);
  // The largest 16-bit port must not be used as an index either.
  Deliver(ChannelOpened(2, 1, 0xFFFF, 1));
  EXPECT_EQ(waiting.state, set_state::kHwidKnown);

  // Port 12 given to set 3 while set 5 holds it: set 5 is reset.
  SetDataBlock& three = Waiting(3);
  SetDataBlock& five = Waiting(5);
  Deliver(ChannelOpened(5, 1, 12, 1));
  // Set 5 is put on line so that the duplicate takes the port from a working set, not from one
  // still starting.
  SetRowState(five, set_state::kOnLine);
  Deliver(ChannelOpened(3, 1, 12, 1));
  EXPECT_EQ(three.state, set_state::kPortAssigned);
  EXPECT_EQ(PortToSetVector[12], &three);
  EXPECT_EQ(five.state, set_state::kFree);
  EXPECT_EQ(five.stimPort, 0);
  EXPECT_NE(LogText().find("Duplicate port 12 being assigned; Resetting Set index 5."), std::string::npos);
  // The displaced set is still sent its reset under the port it is losing, 0C, although its
  // stimPort ends as 0.
  EXPECT_NE(Trace().find("US0C[5]=> 1E0302"), std::string::npos);
}

TEST_F(ZbmLinkHandlerTest, APortForASetThatDoesNotWaitIsRefused) {
  SetDataBlock& online = Waiting(4);
  Deliver(ChannelOpened(4, 1, 30, 1));
  ASSERT_EQ(SetForPort(30), &online);
  SetRowState(online, set_state::kOnLine);
  // Set 4 is on line, 60 and 91 are rows that no test step made wait, and 92 is out of range, as
  // in the SendKeysToCore check further down. 0xFFFFFFFF is logged as -1 because the id is printed
  // signed; it must not reach the table as an index.
  for (std::uint32_t id : {4u, 60u, 91u, 92u, 0xFFFFFFFFu}) Deliver(ChannelOpened(id, 1, 20, 1));
  EXPECT_EQ(online.state, set_state::kFree);
  // Its own port went with it.
  EXPECT_EQ(online.stimPort, 0);
  EXPECT_EQ(SetForPort(30), nullptr);
  EXPECT_NE(Trace().find("US1E[4]=> 1E0302"), std::string::npos);
  const std::string log = LogText();
  for (const char* line : {"set index 4. ", "set index 60. ", "set index 91. ", "set index 92. ", "set index -1. "})
    EXPECT_NE(log.find(std::string("*** Problem assigning STIMULUS port for ") + line), std::string::npos) << line;
  // None of the five refused opens may leave port 20 bound to a set.
  EXPECT_EQ(SetForPort(20), nullptr);
}

TEST_F(ZbmLinkHandlerTest, AFailedWelqOpenIsFatalAndNotSetZeros) {
  SetDataBlock& zero = Waiting(0);
  // The WELQ open and set 0's open share id 0, and a failed reply carries no payload to tell their
  // kinds apart. This flag decides whose failure it is, so a successful WELQ open has to clear it.
  WelqOpenPending = true;
  Deliver(Response(req::kSignalingChannelOpen, 0, err::kTimeout));
  EXPECT_EQ(zero.state, set_state::kHwidKnown);
  EXPECT_TRUE(ClosePosted());
  EXPECT_EQ(ShutdownCondition, 1);
  EXPECT_NE(LogText().find("*** Unable to open a WELQ channel; error 1460"), std::string::npos);
  // Once the WELQ channel is open, id 0 is set 0's again.
  Deliver(ChannelOpened(0, 0, 0xFFFF, 0));
  EXPECT_FALSE(WelqOpenPending);
  Deliver(Response(req::kSignalingChannelOpen, 0, err::kTimeout));
  EXPECT_EQ(zero.state, set_state::kFree);
}

TEST_F(ZbmLinkHandlerTest, TheWelqChannelKeepsItsPortAndAsksForTheKnownDns) {
  ToggleTraceSelection(kMenuTxFunctional);
  WelqOpenPending = true;
  EXPECT_EQ(Deliver(ChannelOpened(0, 0, 0xFFFF, 0)), 0);
  EXPECT_EQ(WelqPort.load(), 0xFFFF);
  const std::string trace = Trace();
  EXPECT_NE(trace.find("WELQ signaling channel successfully opened."), std::string::npos);
  // Not connected here: each of the five queries fails and the next is still sent.
  EXPECT_EQ(Count(LogText(), "*** QueryCoreForRegisteredDNs Failed to inject WELQ msg on port FFFF; error e9"), 5u);
  // A kind that is neither 0 nor 1 is turned down with 13, the same result a malformed message
  // gets.
  EXPECT_EQ(Deliver(ChannelOpened(9, 7, 1, 1)), 13);
}

TEST_F(ZbmLinkHandlerTest, TheSwitchConfigurationReachesTheTables) {
  {
    SetTableGuard guard(SetTableLock);
    LocalAddressCount = 2;
    // Addresses are kept in network byte order: 0xC0A80105 is 192.168.1.5. The published address
    // has to match an entry here for its interface to be found.
    NicTable[0].address = htonl(0x0A000001);
    NicTable[1].address = htonl(0xC0A80105);
    std::strcpy(ServerAddressText, "0a000001");
  }
  HvoPort = 7000;
  zbmwire::SwitchConfiguration config;
  config.published_address = htonl(0xC0A80105);
  // One above 15, the highest language the second half of this test sees accepted.
  config.language = 16;
  Bytes payload;
  zbmwire::EncodeSwitchConfiguration(config, &payload);
  // Starting from 3 shows that the 0 expected below was set by the handler and not merely left
  // over.
  SystemLanguage = 3;
  EXPECT_EQ(Deliver(Response(req::kSwitchConfiguration, 0, 0, payload)), 0);
  EXPECT_EQ(SystemLanguage, 0);
  // The index counts from 0 while the log line counts from 1, so interface 1 is reported as NIC 2.
  EXPECT_EQ(PublishedInterface, 1);
  EXPECT_STREQ(PublishedAddressText, "c0a80105");
  EXPECT_STREQ(ServerAddressText, "c0a80105");
  // The port replaces eeee and the address iiiiiiii: 7000 is 1B58 in hex, followed by c0a80105.
  // The pppp part is left as it is for now.
  EXPECT_STREQ(reinterpret_cast<const char*>(Template(Tpl::k160B3Bppppeeeeiiiiiiii_2).data),
               "160B3Bpppp1B58c0a80105");
  EXPECT_NE(LogText().find("ZEB reporting Published IP address of 192.168.1.5 on NIC 2."), std::string::npos);

  // A language in range is taken; an address of none leaves the address.
  config.published_address = 0;
  config.language = 15;
  payload.clear();
  zbmwire::EncodeSwitchConfiguration(config, &payload);
  Deliver(Response(req::kSwitchConfiguration, 0, 0, payload));
  EXPECT_EQ(SystemLanguage, 15);
  EXPECT_STREQ(ServerAddressText, "c0a80105");
  // A failed answer and a short one change nothing.
  Deliver(Response(req::kSwitchConfiguration, 0, 5));
  EXPECT_EQ(Deliver(Response(req::kSwitchConfiguration, 0, 0, Bytes(62, 0))), 13);
  // The short answer was all zeros, so had it been applied the language would now be 0.
  EXPECT_EQ(SystemLanguage, 15);
}

TEST_F(ZbmLinkHandlerTest, WithNothingRegisteredAPortIsGivenBackAndTheCoresMessagesReachTheirHandlers) {
  // The peer has to be connected before the port arrives, or the close request would have no pipe
  // to go to.
  ZbmPeer zbm;
  ASSERT_TRUE(zbm.connected());
  RegisterStimulusPortHandler(nullptr);
  SetDataBlock& row = Waiting(3);
  EXPECT_EQ(Deliver(ChannelOpened(3, 1, 12, 1)), 0);
  // The request to close carries the port number, 12, and not the set index, 3.
  EXPECT_EQ(zbm.Next(), (ZbmPeer::Request{req::kSignalingChannelClose, 12, {}}));
  EXPECT_EQ(row.stimPort, 0) << "no set side took it";
  EXPECT_EQ(SetForPort(12), nullptr);
  RegisterVorxHandlers();

  // The core's stimulus messages reach the stimulus translation (a port no
  // set holds drops them); its functional ones reach the registration.
  WelqPort = 0xFFFF;
  EXPECT_EQ(Deliver(PortData(12, {0x21, 0x05})), 0);
  EXPECT_EQ(zbm.Next(), std::nullopt);
  EXPECT_EQ(Deliver(PortData(0xFFFF, {0x74, 0x03, 0x01})), 0);
  // RegisterVorxHandlers put the real handlers in place, so the recording ones must see nothing.
  EXPECT_TRUE(g_handed.empty());
}

TEST_F(ZbmLinkHandlerTest, DataOnAPortReachesTheHandlerOfItsKind) {
  RegisterPortDataHandlers(TakeWelq, TakeStim);
  WelqPort = 0xFFFF;
  ToggleTraceSelection(kMenuRxStimulus);
  EXPECT_EQ(Deliver(PortData(12, {0x21, 0x05})), 0);
  // The message, not the port, picks the handler: this goes to the WELQ handler with port 12 kept.
  EXPECT_EQ(Deliver(PortData(12, {0x72, 0x17, 0x00})), 0);  // a functional message on a stimulus port
  EXPECT_EQ(Deliver(PortData(0xFFFF, {0x74, 0x03, 0x01})), 0);
  EXPECT_EQ(g_handed, (std::vector<Handed>{{'S', 12, {0x21, 0x05}},
                                           {'W', 12, {0x72, 0x17, 0x00}},
                                           {'W', 0xFFFF, {0x74, 0x03, 0x01}}}));
  // Received stimulus messages are traced when selected; WELQ ones were not.
  const std::string trace = Trace();
  EXPECT_NE(trace.find("SM0C<= 21 05"), std::string::npos);
  // The prefix follows the message but the trace switch follows the port: a functional message on
  // port 12 is shown as FM under the stimulus selection, while the one on the WELQ port is not
  // shown.
  EXPECT_NE(trace.find("FM0C<= 72 17 00"), std::string::npos);
  EXPECT_EQ(trace.find("FMFFFF"), std::string::npos);

  // A count beyond the bytes that came, or none at all, reaches no handler.
  Bytes message = PortDataMessage(12, {0x21, 0x05});
  // After the 6 header bytes and the two-byte port, byte 8 is the low byte of the count. It now
  // claims 9 bytes where 2 came.
  message[8] = 9;
  EXPECT_EQ(Deliver(ToEvent(message)), 13);
  EXPECT_EQ(Deliver(PortData(12, {})), 13);
  ZbmEvent lying = PortData(12, {0x21});
  // The length includes the 6 header bytes, so 9 leaves 3 for port, count and data, too few for
  // even one data byte.
  lying.length = 9;
  EXPECT_EQ(Deliver(lying), 13);
  EXPECT_EQ(g_handed.size(), 3u);
}

TEST_F(ZbmLinkHandlerTest, SendResultsAndSendErrorsAreTraced) {
  // The channel is the low 16 bits of the id, printed in hex, while the id itself is printed in
  // decimal: 0x10012 gives channel 12 and request ID 65554.
  EXPECT_EQ(Deliver(Response(req::kSignalingDataSend, 0x10012, 6)), 0);
  EXPECT_EQ(Deliver(Response(req::kSignalingDataSend, 5, 0, {0x05, 0x00})), 0);
  std::string trace = Trace();
  EXPECT_NE(trace.find("Signaling channel 12 responding to  request ID 65554 with result 6"), std::string::npos);
  // The second reply has result 0 and adds no line: successful sends are not traced.
  EXPECT_EQ(Count(trace, "responding to  request"), 1u);

  const std::uint8_t key = 0x9A;
  // Port 0 counts as nothing to send. It returns 0 even though no pipe is connected, so this check
  // comes before the pipe is used.
  EXPECT_EQ(SendData(0, &key, 1), 0);
  EXPECT_EQ(SendData(12, nullptr, 1), 87);
  EXPECT_EQ(SendData(12, &key, 0), 87);
  EXPECT_EQ(SendData(12, &key, 1), err::kPipeNotConnected);
  trace = Trace();
  EXPECT_EQ(Count(trace, "*** Invalid parameter passed to SendData"), 2u);
  EXPECT_NE(trace.find("*** Error 233 SendingData to ZBM on port 0C."), std::string::npos);
  // Each key is its own message; a set out of range sends nothing.
  const std::uint8_t keys[] = {0x9A, 0x9A};
  Waiting(1).stimPort = 12;
  // The result counts the keys handled, not those delivered: it is 2 although both sends fail on
  // the missing pipe.
  EXPECT_EQ(SendKeysToCore(keys, 2, 1), 2);
  // One line from the single SendData above and one for each of the two keys.
  EXPECT_EQ(Count(Trace(), "SendingData to ZBM on port 0C"), 3u);
  EXPECT_EQ(SendKeysToCore(keys, 2, 92), 0);
}

TEST_F(ZbmLinkHandlerTest, ASentMessageIsTracedByTheSwitchOfItsPortsKind) {
  ZbmPeer zbm;
  ASSERT_TRUE(zbm.connected());
  // SendData tells the kinds apart by comparing with WelqPort, so 0x40 is the WELQ port here and
  // 12 a stimulus port.
  WelqPort = 0x40;
  const std::uint8_t key = 0x21;
  const std::uint8_t welq[] = {0x72, 0x03, 0x01};
  // Each kind of port under its own switch: first the stimulus one alone,
  // then the WELQ one alone.
  std::string traced[2];
  for (int round = 0; round < 2; ++round) {
    ToggleTraceSelection(round == 0 ? kMenuTxStimulus : kMenuTxFunctional);
    // Remembering the length lets the round look only at the text it added itself.
    const std::size_t before = Trace().size();
    EXPECT_EQ(SendData(12, &key, 1), 0);
    EXPECT_EQ(SendData(0x40, welq, 3), 0);
    traced[round] = Trace().substr(before);
    // Toggled back off, so that the next round runs with its own switch alone.
    ToggleTraceSelection(round == 0 ? kMenuTxStimulus : kMenuTxFunctional);
    // Both messages reach the pipe in each round, in the order sent: the switches govern the
    // trace, not the sending.
    EXPECT_EQ(zbm.Next(), ZbmPeer::Send(12, {0x21}));
    EXPECT_EQ(zbm.Next(), ZbmPeer::Send(0x40, {0x72, 0x03, 0x01}));
  }
  EXPECT_EQ(traced[0], "SM0C=> 21\r\n");
  EXPECT_EQ(traced[1], "FM40=> 72 03 01\r\n");
}

using ZbmLinkHandlerDeathTest = ZbmLinkHandlerTest;

TEST_F(ZbmLinkHandlerDeathTest, AHandlerThatThrowsIsReportedByTheProcessGuard) {
  // In the fast style the child is forked at the statement and runs on from there, so it inherits
  // the handlers registered below and the prepared log.
  GTEST_FLAG_SET(death_test_style, "fast");
  RegisterPortDataHandlers(TakeWelq, Throw);
  // The report comes first; past the guard the exception ends the process.
  auto deliver = [this]() noexcept { Deliver(PortData(12, {0x21, 0x05})); };
  EXPECT_DEATH(deliver(), "exit code 1");
  // Checked in the parent, while the handler threw in the forked child, so the report must have
  // been written somewhere that outlives the child's memory.
  EXPECT_NE(LogText().find("*** VORX has trapped exception e06d7363"), std::string::npos);
}

class ZbmLinkTest : public CoreTest {
 protected:
  // An event of header alone: class, type and length are 16 bits each, which makes the length of
  // 6.
  static ZbmEvent Event(std::uint16_t event_class, std::uint16_t type) {
    ZbmEvent event{};
    event.event_class = event_class;
    event.type = type;
    event.length = 6;
    return event;
  }
};

TEST_F(ZbmLinkTest, EventsAreRoutedByClassAndType) {
  EXPECT_EQ(OnZbmEvent(nullptr), 87);
  ZbmEvent unknown_class = Event(3, 0x2001);
  EXPECT_EQ(OnZbmEvent(&unknown_class), 50);
  ZbmEvent unknown_response = Event(1, 0x1099);
  EXPECT_EQ(OnZbmEvent(&unknown_response), 50);
  // 0x2001 is the closed-pipe notice when it comes with class 2. Under class 1 it must be refused
  // and must not start a shutdown, which the last check confirms.
  ZbmEvent notice_as_response = Event(1, 0x2001);
  EXPECT_EQ(OnZbmEvent(&notice_as_response), 50);
  EXPECT_FALSE(ClosePosted());
}

TEST_F(ZbmLinkTest, TheClosedPipeIsAFatalLine) {
  ASSERT_EQ(RegisterLog(), err::kSuccess);
  OpenTraceWindow();
  ZbmEvent closed = Event(2, 0x2001);
  EXPECT_EQ(OnZbmEvent(&closed), 0);
  std::vector<testing::LogEntry> log = Log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].text, "***ZBM has closed the pipe to the VORX; shutting down.");
  EXPECT_EQ(log[0].level, 1u);
  EXPECT_EQ(ShutdownCondition.load(), 1);
  EXPECT_TRUE(ClosePosted());
}

// RegisterLog is left out on purpose of the setup here: the stop must not depend on the fatal line
// having been written.
TEST_F(ZbmLinkTest, TheClosedPipeStopsVorxEvenWithoutARegisteredLog) {
  OpenTraceWindow();
  ZbmEvent closed = Event(2, 0x2001);
  EXPECT_EQ(OnZbmEvent(&closed), 0);
  EXPECT_TRUE(Log().empty());
  EXPECT_EQ(ShutdownCondition.load(), 1);
  EXPECT_TRUE(ClosePosted());
}

}  // namespace
}  // namespace kvt::vorx

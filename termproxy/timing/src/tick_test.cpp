// The tick driven tick by tick: timer ids, each job at its period, the
// watchdog refresh, the registration time-out and the display countdowns
// with the network-information steps. What a set is sent is read from the
// sent-PELIVOX trace, what the core is sent from ZebManager's end of the pipe.

#include "termproxy/timing/tick.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "termproxy/config/config.h"
#include "termproxy/pelivox/pelivox.h"
#include "termproxy/testing/core_test.h"
#include "termproxy/timing/watchdog.h"
#include "termproxy/zbmlink/zbm_link.h"

namespace kvt::vorx {
namespace {

using testing::CoreTest;
using testing::ZbmPeer;

class TickTest : public CoreTest {
 protected:
  // Counters, watchdog values and the mode are process-wide, so they are reset here and again in
  // TearDown. A count left by another test would shift every period checked below.
  void SetUp() override {
    CoreTest::SetUp();
    ResetTickForTest();
    ResetWatchdogForTest();
    RemoteGatewayMode = false;
    OpenTraceWindow();
    SetShowState(kShowShown);
    ToggleTraceSelection(kMenuTxPelivox);
    ASSERT_EQ(RegisterLog(), 0u);
  }
  void TearDown() override {
    RemoteGatewayMode = false;
    ResetTickForTest();
    ResetWatchdogForTest();
    CoreTest::TearDown();
  }

  // Fills a row directly, without a registration, and hands out a reference that tests use after
  // the lock is gone. That works because they call the tick themselves, on the same thread.
  SetDataBlock& PutSet(int index, std::int16_t state, int lines = 3) {
    SetTableGuard guard(SetTableLock);
    SetDataBlock& row = SetTable[static_cast<std::size_t>(index)];
    SetRowState(row, state);
    row.set_type_sent_to_ksu = 1;
    row.setCharacteristics.numberOfMainDisplayLines = static_cast<std::uint8_t>(lines);
    // The tick stops at HighestSetIndex, so a row above it would not be visited. It is only ever
    // raised, so sets can be put in any order.
    if (HighestSetIndex < index) HighestSetIndex = static_cast<std::int16_t>(index);
    return row;
  }
  // No time passes here: each call stands for 100 ms, so 3000 calls play five minutes.
  static void Tick(int count) {
    for (int i = 0; i < count; ++i) OnTimerTick(kTickTimerId);
  }
  // What the trace got since the last call.
  std::string NewTrace() {
    std::string fresh;
    // ReadTraceText takes the position reached so far and returns the new one, so each call yields
    // only what was added in between.
    seen_ = ReadTraceText(seen_, &fresh);
    return fresh;
  }
  static int Count(const std::string& text, const std::string& part) {
    int n = 0;
    // The search goes on one character after each hit, so overlapping matches would count as well.
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }

  std::uint64_t seen_ = 0;
};

TEST_F(TickTest, OtherTimersAreLoggedAndTheRegistrationAnswerTimerIsKilled) {
  ASSERT_EQ(MainWindow().SetTimer(kRegistrationAnswerTimerId, 2000), 0u);
  OnTimerTick(kRegistrationAnswerTimerId);
  // Not finding the timer proves that the handler has already killed it.
  EXPECT_EQ(MainWindow().KillTimer(kRegistrationAnswerTimerId), err::kNotFound);
  // An id that is neither the tick nor the registration answer timer gets the other message.
  OnTimerTick(7);
  const std::string log = LogText();
  EXPECT_EQ(Count(log, "*** INVALID CORE LOAD. RAS IS NOT SUPPORTED."), 1) << log;
  EXPECT_EQ(Count(log, "*** UNKNOWN TIMER EXPIRING."), 1) << log;
}

TEST_F(TickTest, TheAudioPollAndThePayloadSizeWatchRunEveryTenSeconds) {
  SetDataBlock& talking = PutSet(2, set_state::kInCall);
  talking.activeStreams = 1;
  PutSet(3, set_state::kInCall);  // no stream: not polled
  ASSERT_NE(FppChangeEvent.Init(sync::Event::ResetMode::kAuto, false), 6u);
  FppChangeEvent.Set();
  // Reads and drops what the setup wrote, so that the counts below start clean.
  NewTrace();
  // One tick short of the period for both jobs: neither may have run yet.
  Tick(99);
  std::string trace = NewTrace();
  EXPECT_EQ(Count(trace, "=> 16043710"), 0) << trace;
  EXPECT_EQ(Count(LogText(), "fpp settings changed"), 0);
  // The hundredth tick makes both jobs due at once.
  Tick(1);
  trace = NewTrace();
  EXPECT_EQ(Count(trace, "US00[2]=> 16043710"), 1) << trace;
  EXPECT_EQ(Count(trace, "[3]=> 16043710"), 0) << trace;
  EXPECT_EQ(Count(LogText(), "fpp settings changed"), 1);
  // The change was taken: the next round polls again and reads nothing.
  Tick(100);
  EXPECT_EQ(Count(NewTrace(), "US00[2]=> 16043710"), 1);
  EXPECT_EQ(Count(LogText(), "fpp settings changed"), 1);
}

TEST_F(TickTest, ARaisedRefreshFlagSendsTheWatchdogMessageOnceAndIsCleared) {
  // The far ends below are compared with this address, so it has to be set before the flag is
  // raised.
  PublishedAddress = htonl(0x0A000001);
  SetDataBlock& row = PutSet(0, set_state::kOnLine);
  row.watchdog_support = 1;
  PutSet(1, set_state::kOnLine);  // no watchdog support
  PutSet(2, set_state::kOffline).watchdog_support = 1;
  SetDataBlock& elsewhere = PutSet(3, set_state::kInCall);  // a call through another far end
  elsewhere.watchdog_support = 1;
  elsewhere.FarEnd[0] = static_cast<std::int32_t>(htonl(0x0A000009));
  SetDataBlock& here = PutSet(4, set_state::kInCall);  // a call through ZebManager
  here.watchdog_support = 1;
  here.FarEnd[0] = static_cast<std::int32_t>(PublishedAddress);
  NewTrace();
  Tick(1);
  // Without the flag a tick sends no refresh, even to sets that would take one.
  EXPECT_EQ(Count(NewTrace(), "1E0512"), 0);
  Watchdog.refresh_flag = 1;
  Tick(1);
  const std::string trace = NewTrace();
  // Two in all: set 0, which is on line, and set 4, whose far end equals the published address.
  // The lack of support, the off-line state and the foreign far end rule out the other three.
  EXPECT_EQ(Count(trace, "=> 1E0512001E"), 2) << trace;
  EXPECT_EQ(Count(trace, "US00[0]=> 1E0512001E"), 1) << trace;
  EXPECT_EQ(Count(trace, "US00[4]=> 1E0512001E"), 1) << trace;
  PublishedAddress = 0;
  EXPECT_EQ(Watchdog.refresh_flag.load(), 0);
  // KSV mode changes which message is chosen, not who gets it. The address is 0 again by now, so
  // set 4 no longer matches, and only set 0 is checked.
  Watchdog.ksv_mode = 1;
  Watchdog.refresh_flag = 1;
  Tick(1);
  EXPECT_EQ(Count(NewTrace(), "US00[0]=> 1E05120384"), 1);
}

TEST_F(TickTest, AnUnansweredRegistrationRemindsTheCoreAtTwoMinutesAndEndsAtFour) {
  // Both modes share the reminder at 1200 ticks and part at 2400: one frees the row, the other
  // starts a new wait.
  for (bool remote : {false, true}) {
    SCOPED_TRACE(remote);
    ZbmPeer zbm;
    ASSERT_TRUE(zbm.connected());
    RemoteGatewayMode = remote;
    SetDataBlock& row = PutSet(4, set_state::kRegistering);
    row.stimPort = 9;
    row.FTE_timer = 2400;
    // The log is not cleared between the two rounds, so the counts are compared with those at the
    // start of the round.
    const int before2 = Count(LogText(), "**2 minute FTE timeout for set index 4");
    const int before4 = Count(LogText(), "**4 minute FTE timeout for set index 4");
    // Leaves the timer at 1201, one above the reminder value.
    Tick(1199);
    EXPECT_EQ(Count(LogText(), "**2 minute FTE timeout"), before2);
    Tick(1);
    EXPECT_EQ(Count(LogText(), "**2 minute FTE timeout for set index 4"), before2 + 1);
    EXPECT_EQ(zbm.Next(), ZbmPeer::Send(9, {0xDB}));
    // Together with the first 1200 ticks this uses up the 2400, so the timer reaches 0 on the last
    // of them.
    Tick(1200);
    EXPECT_EQ(Count(LogText(), "**4 minute FTE timeout for set index 4"), before4 + 1);
    if (remote) {
      EXPECT_EQ(zbm.Next(), ZbmPeer::Send(9, {0xDB}));
      EXPECT_EQ(row.state, set_state::kRegistering);
      // A fresh count shows that the row is waiting again and not stuck at 0.
      EXPECT_EQ(row.FTE_timer, kFteRestartTicks);
    } else {
      EXPECT_EQ(row.state, set_state::kFree);
    }
    ClearSetRow(row);
  }
}

TEST_F(TickTest, EachDisplayReasonDoesItsWorkWhenItsCountdownEnds) {
  struct Case {
    std::int16_t reason;
    const char* sent;  // in the trace; null: nothing sent
  } cases[] = {
      {timer_reason::kPrompt, "US00[5]=> 171D190420                        "},
      {timer_reason::kNavArrows, "US00[5]=> 170514023E"},
      {timer_reason::kFirmwareBurst, nullptr},
      {timer_reason::kPxqLine, "US00[5]=> 1711190420    line two\r"},
      {timer_reason::kPxqRelease, "US00[5]=> 160A380008CB00E00050\r"},  // the session ends
      {9, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    SetDataBlock& row = PutSet(5, set_state::kOnLine);
    // The same preparation serves every case: the cached text and line index for the line redraw,
    // service state 2 for the release. Cases that use none of it must leave no trace of it.
    std::strcpy(row.phoneDisplayLine[1], "    line two");
    row.transient_PXQ_line_index = 1;
    row.service_state = 2;
    row.timer_reason = c.reason;
    row.timer_countdown = 3;
    NewTrace();
    // Two of three ticks pass; nothing may be sent before the countdown ends.
    Tick(2);
    EXPECT_EQ(NewTrace(), "");
    Tick(1);
    const std::string trace = NewTrace();
    if (c.sent) {
      EXPECT_NE(trace.find(c.sent), std::string::npos) << trace;
    } else {
      EXPECT_EQ(trace, "");
    }
    // Handled reasons are cleared, while 9, which has no case of its own, stays in the row
    // although its countdown has run out.
    EXPECT_EQ(row.timer_reason, c.reason <= timer_reason::kPxqRelease ? 0 : c.reason);
    EXPECT_EQ(row.timer_countdown, 0);
    ClearSetRow(row);
  }
}

TEST_F(TickTest, APromptsEndRestoresTheRegistrationScreenOrAOneLineSetsThirdLine) {
  // Any value but 0 makes the tick redraw the entry screen itself, and kDnSelect then picks the DN
  // lines.
  RegistrationMode = 1;
  SetDataBlock& entering = PutSet(1, set_state::kDnSelect);
  entering.disable_input = 1;
  std::strcpy(entering.requested_dn, "22");
  entering.timer_reason = timer_reason::kPrompt;
  entering.timer_countdown = 1;
  // One main display line takes the other branch of EndPrompt, which sends the cached third line
  // to the first position.
  SetDataBlock& one_line = PutSet(2, set_state::kOnLine, 1);
  std::strcpy(one_line.phoneDisplayLine[2], "    third");
  // The release key's code is forgotten when the prompt ends; the check at the end reads 0.
  one_line.last_key_pressed = 0x3B;
  one_line.timer_reason = timer_reason::kPrompt;
  one_line.timer_countdown = 1;
  NewTrace();
  Tick(1);
  const std::string trace = NewTrace();
  EXPECT_NE(trace.find("US00[1]=> 171D190400Select a DN for this set"), std::string::npos) << trace;
  EXPECT_NE(trace.find("US00[1]=> 1713190440        DN: 22\r"), std::string::npos) << trace;
  EXPECT_EQ(entering.disable_input, 0);
  EXPECT_NE(trace.find("US00[2]=> 170E190400    third\r"), std::string::npos) << trace;
  EXPECT_EQ(one_line.last_key_pressed, 0);
}

TEST_F(TickTest, TheNetworkInformationStepsShowOnePromptEachAndEndAfterTheSixth) {
  SetDataBlock& row = PutSet(7, set_state::kOnLine);
  row.socket_address.sin_addr.s_addr = htonl(0x0A010203);
  row.NetMask.sin_addr.s_addr = htonl(0xFFFFFF00);
  row.Gateway.sin_addr.s_addr = htonl(0x0A010201);
  NicTable[0].address = htonl(0xC0A80005);
  PublishedInterface = 0;
  // The end of the prompt raises this to 2, so the first tick already shows the IP line.
  row.display_config_info = 1;
  row.timer_reason = timer_reason::kPrompt;
  row.timer_countdown = 1;
  // In step order, 2 to 6. The last is 51000 plus twice the set index 7.
  const char* steps[] = {"IP: 10.1.2.3", "NETMASK 255.255.255.0", "GW: 10.1.2.1", "KVT: 192.168.0.5",
                         "RTP port: 51014"};
  NewTrace();
  Tick(1);
  for (const char* step : steps) {
    SCOPED_TRACE(step);
    const std::string trace = NewTrace();
    EXPECT_NE(trace.find(std::string("190420") + step), std::string::npos) << trace;
    EXPECT_EQ(row.timer_reason, timer_reason::kPrompt);
    EXPECT_EQ(row.timer_countdown, 20);
    // The countdown that ShowPrompt set runs out here and brings the next step; after the last
    // text it brings the end of the sequence.
    Tick(20);
  }
  EXPECT_EQ(row.display_config_info, 0);
  EXPECT_EQ(row.timer_reason, 0);
  EXPECT_EQ(NewTrace().find("190420RTP"), std::string::npos);
}

TEST_F(TickTest, TheRemoteGatewayStartUpCountdownEndsAfterFiveMinutes) {
  RemoteGatewayMode = true;
  Tick(2999);
  EXPECT_EQ(Count(LogText(), "5 minute timeout on AutoBooting of emulators."), 0);
  Tick(1);
  EXPECT_EQ(Count(LogText(), "5 minute timeout on AutoBooting of emulators."), 1);
  // The count is negative by now and must not match 0 a second time.
  Tick(3000);
  EXPECT_EQ(Count(LogText(), "5 minute timeout on AutoBooting of emulators."), 1);
}

}  // namespace
}  // namespace kvt::vorx

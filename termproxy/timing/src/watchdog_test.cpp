// The deadlock watchdog driven call by call with times of the test's own:
// the stamp, starvation, the blocked-transport rules and the end of a stop
// that hangs, the refresh pacing and the end of KSV mode; and SetKsvMode.

#include "termproxy/timing/watchdog.h"

#include <gtest/gtest.h>

#include <string>

#include "termproxy/testing/core_test.h"
#include "termproxy/transport/rudp.h"

namespace kvt::vorx {
namespace {

using testing::CoreTest;


// Stands in for the process: EndProcess only notes the code and returns, so a test can go on and
// see whether it is called twice.
struct RecordingHooks final : DeadlockWatchdog::Hooks {
  // Busy by default, so both socket counters grow with each call unless a test says otherwise.
  bool busy = true;
  int ksv_off_posts = 0;
  std::vector<std::int32_t> ends;
  bool LinkBusy() override { return busy; }
  void PostKsvOff() override { ++ksv_off_posts; }
  void EndProcess(std::int32_t exit_code) override { ends.push_back(exit_code); }
};

class WatchdogTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    ResetWatchdogForTest();
    OpenTraceWindow();
    ASSERT_EQ(RegisterLog(), 0u);
  }
  void TearDown() override {
    ResetWatchdogForTest();
    CoreTest::TearDown();
  }

  // `count` calls 100 ms apart.
  void Run(int count, DeadlockWatchdog* watchdog = nullptr) {
    for (int i = 0; i < count; ++i) {
      (watchdog ? *watchdog : watchdog_).OnTimer();
      // The clock moves after each call, so the first call of a run sees the time as the test left
      // it, and the last is followed by another 100 ms.
      clock_.Advance(100);
    }
  }
  // Writes the state straight into the table. HighestSetIndex has to follow, since at -1 the
  // watchdog skips its blocked-transport checks.
  void PutSet(int index, std::int16_t state) {
    SetTableGuard guard(SetTableLock);
    SetRowState(SetTable[static_cast<std::size_t>(index)], state);
    if (HighestSetIndex < index) HighestSetIndex = static_cast<std::int16_t>(index);
  }
  int Count(const std::string& part) const {
    const std::string log = LogText();
    int n = 0;
    for (std::size_t at = log.find(part); at != std::string::npos; at = log.find(part, at + 1)) ++n;
    return n;
  }

  clock::FakeClock clock_{1'000'050};
  RecordingHooks hooks_;
  // Declared after the hooks and the clock, because it is built from both.
  DeadlockWatchdog watchdog_{hooks_, clock_};
};

TEST_F(WatchdogTest, TheFirstCallAndEveryTenthAfterItArmTheTimeStamp) {
  std::vector<int> armed;
  for (int call = 1; call <= 21; ++call) {
    Run(1);
    // Taking the stamp also lowers it; otherwise the calls after the first would be listed too.
    if (TakeTraceTimeStamp()) armed.push_back(call);
  }
  EXPECT_EQ(armed, (std::vector<int>{1, 11, 21}));
  EXPECT_EQ(RudpLogOnceFlag.load(), 1);
}

TEST_F(WatchdogTest, AGapOfMoreThanOneMonotonicSecondIsStarvation) {
  // Only gaps of two whole seconds and more are logged, up to a maximum; the cases lie on both
  // sides of each limit.
  struct Case {
    std::uint64_t gap_ms;
    int wall_step_s;
    const char* line;  // null: nothing logged
  } cases[] = {
      {1100, 0, nullptr},                            // a one-second stop
      {1990, 0, nullptr},                            // across two second boundaries, still under two
      {2000, 0, "*** 2 second CPU starvation ******"},
      {3100, 0, "*** 3 second CPU starvation ******"},
      {100, 3600, nullptr},                          // the wall clock stepped
      {6'000'000, 0, nullptr},                       // beyond any starvation
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.gap_ms);
    const int before = Count("CPU starvation");
    // Brings the clock to 950 ms within a second: from 1000050 it adds 1900 and reaches 1001950. A
    // gap of 1100 then crosses two second boundaries, which must still not count as two seconds.
    // The step itself is at most 1950 ms, so the call after it logs nothing.
    clock_.Advance(1000 - clock_.NowMs() % 1000 + 950);
    watchdog_.OnTimer();
    clock_.Advance(c.gap_ms);
    // Moves the wall clock alone; the gap is taken from the monotonic one.
    clock_.SetWall(clock_.Wall() + std::chrono::seconds(c.wall_step_s));
    watchdog_.OnTimer();
    EXPECT_EQ(Count("CPU starvation"), before + (c.line ? 1 : 0)) << LogText();
    if (c.line) {
      EXPECT_EQ(Count(c.line), 1) << LogText();
    }
  }
}

TEST_F(WatchdogTest, TheBlockedTransportRulesStopVorxOnlyWithASetOnLineAndKsvOff) {
  struct Case {
    const char* name;
    std::int16_t state;  // of set 0; -1: no set ever seen
    bool ksv;
    bool busy;
    bool read;           // the reads stop, the sends go on
    const char* fatal;   // null: no stop
  } cases[] = {
      {"on line, writes stop", set_state::kOnLine, false, true, false,
       "VORX is blocked on socket write; shutting down."},
      {"in a call, reads stop", set_state::kInCall, false, true, true,
       "VORX is blocked on socket read; shutting down."},
      {"no set on line", set_state::kTypeKnown, false, true, false, nullptr},
      {"no set at all", -1, false, true, false, nullptr},
      {"KSV mode", set_state::kOnLine, true, true, false, nullptr},
      {"an idle link", set_state::kOnLine, false, false, false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetWatchdogForTest();
    // Empties the table, so that the case with state -1 really runs without any set.
    InitSetTable();
    // A case that stops leaves 1 behind, which would spoil the check of the next case that must
    // not stop.
    ShutdownCondition = kShutdownConditionAtStart;
    if (c.state >= 0) PutSet(0, c.state);
    Watchdog.ksv_mode = c.ksv ? 1 : 0;
    RecordingHooks hooks;
    hooks.busy = c.busy;
    // A new object for each case, since a fatal line stays pending in the old one and would keep
    // it from checking the counters.
    DeadlockWatchdog watchdog(hooks, clock_);
    const int before = Count("shutting down.");
    // Enough calls to pass the write limit of 900 and the read limit of 1200.
    for (int i = 0; i < 1300; ++i) {
      // Zeroed before every call, the write counter never gets beyond 1, so only the read rule can
      // fire.
      if (c.read) SocketWriteCounter = 0;
      Run(1, &watchdog);
    }
    if (c.fatal) {
      EXPECT_EQ(Count(c.fatal), 1) << LogText();
      EXPECT_EQ(Count("shutting down."), before + 1);
      EXPECT_EQ(ShutdownCondition.load(), 1);
      EXPECT_TRUE(ClosePosted());
      EXPECT_TRUE(watchdog.fatal_pending());
    } else {
      EXPECT_EQ(Count("shutting down."), before) << LogText();
      EXPECT_NE(ShutdownCondition.load(), 1);
      EXPECT_FALSE(watchdog.fatal_pending());
    }
  }
}

TEST_F(WatchdogTest, TheWriteLineComesAfterNinetySecondsOfCallsAndAStopThatHangsEndsTenSecondsLater) {
  PutSet(3, set_state::kOnLine);
  // The counter stands at 900, and the rule asks for more than that; the next call brings 901 and
  // the line.
  Run(900);
  EXPECT_EQ(Count("blocked on socket write"), 0);
  Run(1);
  EXPECT_EQ(Count("blocked on socket write"), 1);
  // The stop does not come; the watchdog keeps to one line and ends the
  // process itself once ten seconds have passed.
  Run(99);
  EXPECT_TRUE(hooks_.ends.empty());
  EXPECT_EQ(Count("blocked on socket write"), 1);
  // The first of the two comes exactly 10000 ms after the line and ends the process; the second
  // must not do so again.
  Run(2);
  EXPECT_EQ(hooks_.ends, std::vector<std::int32_t>{1});
  Run(50);
  EXPECT_EQ(hooks_.ends.size(), 1u);
}

TEST_F(WatchdogTest, WithoutASetOnLineTheCountersStartAgain) {
  PutSet(0, set_state::kTypeKnown);
  // Call 901 takes the write counter over its limit and back to 0. The read counter isn't looked
  // at in that call and keeps its 901.
  Run(901);
  EXPECT_EQ(SocketWriteCounter.load(), 0);
  EXPECT_EQ(SocketReadCounter.load(), 901);
  // The write counter is at 300 now, while the read counter reaches 1201 on the last call, passes
  // its limit and is cleared.
  Run(300);
  EXPECT_EQ(SocketReadCounter.load(), 0);
}

TEST_F(WatchdogTest, TheRefreshFlagRisesEveryFiveSecondsAndEveryFiveMinutesInKsvMode) {
  std::vector<int> raised;
  for (int call = 1; call <= 100; ++call) {
    Run(1);
    // Takes the flag in place of the main window's tick, so each rise is seen once.
    if (Watchdog.refresh_flag.exchange(0) != 0) raised.push_back(call);
  }
  EXPECT_EQ(raised, (std::vector<int>{50, 100}));
  // Call 100 has just put the refresh count back to 0, so the longer period is counted from its
  // start.
  SetKsvMode(true);
  raised.clear();
  for (int call = 1; call <= 6000; ++call) {
    Run(1);
    if (Watchdog.refresh_flag.exchange(0) != 0) raised.push_back(call);
  }
  EXPECT_EQ(raised, (std::vector<int>{3000, 6000}));
}

TEST_F(WatchdogTest, KsvModeLeftAloneIsSwitchedOffOnTheMainThreadAfter144000Calls) {
  SetKsvMode(true);
  EXPECT_EQ(Count("* KSV extending watchdog timer to 15 minutes."), 1);
  // One short of the end: 144000 calls of 100 ms make four hours.
  Run(143999);
  EXPECT_EQ(hooks_.ksv_off_posts, 0);
  Run(1);
  EXPECT_EQ(hooks_.ksv_off_posts, 1);
  // The watchdog only posts; the mode ends where the post runs.
  EXPECT_EQ(Watchdog.ksv_mode.load(), 1);
  SetKsvMode(false);
  EXPECT_EQ(Count("* KSV resetting default watchdog timer."), 1);
  EXPECT_EQ(Watchdog.refresh_period.load(), kRefreshTicks);
  // The countdown rests at 0 after the switch-off, so even a longer run posts nothing more.
  Run(200000);
  EXPECT_EQ(hooks_.ksv_off_posts, 1);
}

// SetKsvMode sends at once, to the sets that take the watchdog message.
TEST_F(WatchdogTest, SetKsvModeSendsTheModesMessageToEverySetThatTakesIt) {
  // Non-zero, so that a far end can match it or differ; it is put back to 0 at the end because
  // other tests share it.
  PublishedAddress = 0x0100000A;
  struct Row {
    std::int16_t state;
    std::int32_t support;
    std::int32_t far_end;
    bool sent;
  } rows[] = {
      {set_state::kOnLine, 1, 0, true},
      {set_state::kInCall, 1, 0x0100000A, true},   // through ZebManager
      {set_state::kInCall, 1, 0x0200000A, false},  // another far end
      {set_state::kInCall, 1, 0, true},
      {set_state::kOffline, 1, 0, false},
      {set_state::kOnLine, 0, 0, false},
      {set_state::kPortAssigned, 1, 0, true},
      {set_state::kDownloadPending, 1, 0, false},
  };
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    PutSet(static_cast<int>(i), rows[i].state);
    SetTable[i].watchdog_support = rows[i].support;
    SetTable[i].FarEnd[0] = rows[i].far_end;
    SetTable[i].set_type_sent_to_ksu = 1;
  }
  ToggleTraceSelection(kMenuTxPelivox);
  SetKsvMode(true);
  // Both modes are sent one after the other, so each row is checked with both messages: the mode
  // must not change who receives them.
  SetKsvMode(false);
  const std::string trace = TraceBufferText();
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(i);
    // The set index is part of the searched text, so a message sent to another set can't satisfy
    // the check.
    const std::string prefix = "US00[" + std::to_string(i) + "]=> ";
    EXPECT_EQ(trace.find(prefix + "1E05120384") != std::string::npos, rows[i].sent) << trace;
    EXPECT_EQ(trace.find(prefix + "1E0512001E") != std::string::npos, rows[i].sent) << trace;
  }
  PublishedAddress = 0;
}

}  // namespace
}  // namespace kvt::vorx

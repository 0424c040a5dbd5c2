/*
 * Tests the start-up wait for the resource manager and the timer slots added at start-up, on a
 * fake clock so that no real time passes. In the wait tests each sleep advances the clock and runs
 * a script that changes the status word or records an abort. The tests then check the sleep count,
 * the log lines or the clock.
 */
#include <functional>
#include <vector>

#include "mediaserver/app/main_window.h"
#include "mediaserver/app/startup.h"
#include "mediaserver/core/testing/fixture.h"

namespace kvt::zbm::testing {
namespace {

class RmWaitTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    StartupAbortClear();
    g_rm_status.store(0);
    clock::FakeClock& fake = UseFakeClock(100000);
    fake.SetAdvanceOnSleep(true);
    // The manager's status over time: at each sleep the script moves on.
    fake.SetSleepHook([this](std::uint64_t) {
      // Counted before the script runs, so the script sees 1 at the first sleep.
      ++sleeps_;
      if (on_sleep_) on_sleep_(sleeps_);
    });
  }
  void TearDown() override {
    StartupAbortClear();
    CoreTest::TearDown();
  }
  int sleeps_ = 0;
  std::function<void(int)> on_sleep_;
};

TEST_F(RmWaitTest, EachNewStatusIsLoggedAndThreeOrMoreEndsTheWait) {
  on_sleep_ = [](int n) {
    // Entry 0 is not reached, as n starts at 1. Sleeps 1 and 2 both give status 1 and log one
    // line, 3 goes back to 0, 4 gives 2, and 5 gives 4, which ends the wait.
    const std::uint32_t script[] = {0, 1, 1, 0, 2, 4};
    if (n < 6) g_rm_status.store(script[n]);
  };
  ResourceManagerWait();
  EXPECT_EQ(sleeps_, 5);
  EXPECT_EQ(LogTexts(), (std::vector<std::string>{"RM status - HW configuration processed", "RM status = 0",
                                                  "RM status - DSP cost tables received", "RM status = 4"}));
  sleeps_ = 0;
  // A status of 3 on entry is still logged, but without a single sleep.
  g_rm_status.store(3);
  ResourceManagerWait();
  EXPECT_EQ(sleeps_, 0);
  EXPECT_EQ(LogTexts().back(), "RM status - DSP tasks preloaded");
}

TEST_F(RmWaitTest, TheWaitEndsAfterTwentySecondsOrAtAnAbort) {
  ResourceManagerWait();
  EXPECT_EQ(fake_clock_->NowMs() - 100000, 20010u);
  EXPECT_TRUE(LogTexts().empty());

  sleeps_ = 0;
  on_sleep_ = [](int n) {
    // The status stays 0 here, so only the abort can end the wait at the third sleep.
    if (n == 3) StartupAbortSet(50, 0xC0FF0BBB, "Unsupported hardware detected - aborting");
  };
  ResourceManagerWait();
  EXPECT_EQ(sleeps_, 3);
  EXPECT_EQ(StartupAbortGet().code, 50u);
}


using StartupSlotsTest = CoreTest;

TEST_F(StartupSlotsTest, StartUpAddsItsSlotsInOrderAndTheT38OneOnlyWithADelay) {
  struct Case {
    std::uint32_t t38_delay_ms;
    std::vector<std::uint32_t> periods;  // of the slots after the tray poll
  } cases[] = {{500, {4, 2, 1}}, {0, {4, 2}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.t38_delay_ms);
    TimerTableClear();
    // Takes index 0 in place of the tray poll, so the slots under test start at index 1.
    ASSERT_EQ(TimerSlotAdd([] {}, 10, 10), 0);
    StartupTimerSlotsAdd(c.t38_delay_ms);
    ASSERT_EQ(TimerSlotCount(), 1 + c.periods.size());
    for (std::size_t i = 0; i < c.periods.size(); ++i)
      EXPECT_EQ(TimerSlotPeriod(static_cast<int>(i + 1)), c.periods[i]) << i;
    // The processor sampler comes next, one place up without the T.38 slot.
    EXPECT_EQ(TimerSlotAdd([] {}, 2), static_cast<int>(1 + c.periods.size()));
  }

  // The RTP statistics slot ends the key-system trigger's RTP logging.
  TimerTableClear();
  clock::FakeClock& fake = UseFakeClock(1000000);
  // The default has the RTP bit clear, so the trigger sets it itself and may clear it again.
  g_log_options.store(kLogOptionsDefault);
  RtpTraceTrigger();
  StartupTimerSlotsAdd(0);
  fake.Advance(60001);
  // The RTP slot has period 2: the first tick only counts to 1, the second runs it.
  TimerProc();
  TimerProc();
  EXPECT_FALSE(LogOn(kLogRtp));
}

}  // namespace
}  // namespace kvt::zbm::testing

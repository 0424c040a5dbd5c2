/*
 * Exercises the fake clock's sleeps, timers, sleep hook and wall time, then the default clock and
 * the real one. Fake-clock tests move time with Advance, or let sleeps move it, and check exact
 * times. Real-clock tests check lower bounds and order, with generous limits on their waits. Where
 * a second thread takes part, the test first waits until that thread has reached the point in
 * question, and then acts on it.
 */
#include "platform/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace kvt::clock {
namespace {

using namespace std::chrono_literals;

TEST(FakeClockTest, SleeperWakesExactlyWhenItsTimeIsReached) {
  FakeClock clock(5000);
  std::atomic<bool> woke{false};
  // Needs no atomic: it is read after the join.
  std::uint64_t woke_at = 0;
  std::thread sleeper([&] {
    clock.SleepMs(120000);
    woke_at = clock.NowMs();
    woke = true;
  });
  // Advancing before the thread sleeps would start its 120000 ms from a later time, and the next
  // checks would fail.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  // Reaches 124999, one short of 5000 + 120000.
  clock.Advance(119999);
  EXPECT_EQ(clock.Sleepers(), 1u);
  EXPECT_FALSE(woke.load());
  clock.Advance(1ms);
  sleeper.join();
  EXPECT_TRUE(woke.load());
  EXPECT_EQ(woke_at, 125000u);
  EXPECT_EQ(clock.Sleepers(), 0u);
}

TEST(FakeClockTest, TimersFireInDueOrderEachAtItsOwnTime) {
  FakeClock clock(1000);
  std::vector<std::string> fired;
  // The name is captured by value because note's parameter is gone when the timer fires.
  auto note = [&](const char* name) {
    return [&fired, &clock, name] { fired.push_back(std::string(name) + "@" + std::to_string(clock.NowMs())); };
  };
  clock.StartTimer(30000, 0, note("pending"));
  const TimerId tick = clock.StartTimer(20000, 20000, note("tick"));
  clock.StartTimer(20000, 0, note("same-due"));  // started later: fires after tick
  const TimerId cancelled = clock.StartTimer(10000, 0, note("cancelled"));
  EXPECT_TRUE(clock.CancelTimer(cancelled));
  EXPECT_FALSE(clock.CancelTimer(cancelled));

  // The target is 61000, and a timer due exactly then still fires: tick runs at 21000, 41000 and
  // 61000.
  clock.Advance(60000);
  EXPECT_EQ(fired, (std::vector<std::string>{"tick@21000", "same-due@21000", "pending@31000", "tick@41000",
                                             "tick@61000"}));
  EXPECT_EQ(clock.NowMs(), 61000u);
  EXPECT_EQ(clock.PendingTimers(), 1u);  // the periodic one
  EXPECT_TRUE(clock.CancelTimer(tick));
  clock.Advance(100000);
  EXPECT_EQ(fired.size(), 5u);
}

TEST(FakeClockTest, CallbacksMayStartAndCancelTimersOfTheSameClock) {
  FakeClock clock;
  std::vector<std::uint64_t> fired;
  // Declared before the timer starts because the callback refers to it; the id is in place before
  // Advance first runs the callback.
  TimerId periodic = 0;
  periodic = clock.StartTimer(1000, 1000, [&] {
    fired.push_back(clock.NowMs());
    // The next firing, at 4000, is already queued by now and is what this removes. The cancel must
    // not wait for the running callback, which is its own caller.
    if (fired.size() == 3) clock.CancelTimer(periodic);  // itself
  });
  // The inner timer counts from 1500, the time its parent fires, so it is due at 91500, within the
  // same Advance.
  clock.StartTimer(1500, 0, [&] { clock.StartTimer(90000, 0, [&] { fired.push_back(clock.NowMs()); }); });
  clock.Advance(200000);
  EXPECT_EQ(fired, (std::vector<std::uint64_t>{1000, 2000, 3000, 91500}));
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

TEST(FakeClockTest, ScopedTimerIsCancelledWithItsScope) {
  FakeClock clock;
  int fired = 0;
  {
    Timer timer(clock, 20000, 0, [&] { ++fired; });
    EXPECT_TRUE(timer.active());
    // Still one pending timer after the move. The end of the scope cancels it through `moved`,
    // while the emptied `timer` does nothing.
    Timer moved = std::move(timer);
    EXPECT_FALSE(timer.active());
    EXPECT_EQ(clock.PendingTimers(), 1u);
  }
  EXPECT_EQ(clock.PendingTimers(), 0u);
  clock.Advance(30000);
  EXPECT_EQ(fired, 0);
}

// Code under test that polls on the test's own thread: each sleep moves the
// clock, and the hook scripts what changes meanwhile.
TEST(FakeClockTest, AdvanceOnSleepDrivesAPollingLoopWithoutWaiting) {
  FakeClock clock(100000);
  clock.SetAdvanceOnSleep(true);
  std::atomic<bool> ready{false};
  clock.SetSleepHook([&](std::uint64_t ms) {
    EXPECT_EQ(ms, 500u);
    // The count already includes the sleep now starting, so ready is set in the tenth. That sleep
    // still advances, hence 10 * 500 = 5000.
    if (clock.SleepCount() == 10) ready = true;
  });
  const std::uint64_t started = clock.NowMs();
  while (!ready && clock.NowMs() - started < 20000) clock.SleepMs(500);
  EXPECT_TRUE(ready.load());
  EXPECT_EQ(clock.NowMs() - started, 5000u);

  ready = false;
  // With no hook nothing sets ready, so the loop runs to its limit: 20000 / 500 = 40 sleeps.
  clock.SetSleepHook(nullptr);
  const std::uint64_t again = clock.NowMs();
  while (!ready && clock.NowMs() - again < 20000) clock.SleepMs(500);
  EXPECT_EQ(clock.SleepCount(), 50u);  // the 20-s limit ran out after 40 more
}

TEST(FakeClockTest, WallTimeMovesWithTheClockAndCanBeSetApart) {
  const WallTime start = WallTime(std::chrono::seconds(1'800'000'000));
  FakeClock clock(0, start);
  clock.Advance(90000);
  EXPECT_EQ(clock.Wall(), start + 90s);
  // Earlier than the start, to show that the calendar can go back while NowMs stays put.
  const WallTime set = WallTime(std::chrono::seconds(1'000'000));
  clock.SetWall(set);
  EXPECT_EQ(clock.NowMs(), 90000u);
  clock.Advance(1500);
  EXPECT_EQ(clock.Wall(), set + 1500ms);
}

TEST(ClockDefaultTest, ScopedDefaultStandsInAndPutsTheRealClockBack) {
  EXPECT_EQ(&Default(), &RealClock());
  FakeClock fake(42);
  {
    ScopedDefault use(fake);
    EXPECT_EQ(Default().NowMs(), 42u);
    FakeClock inner(7);
    SetDefault(&inner);
    EXPECT_EQ(Default().NowMs(), 7u);
    // `inner` is destroyed before `use`, so the default must stop pointing at it here.
    SetDefault(&fake);
  }
  EXPECT_EQ(&Default(), &RealClock());
  SetDefault(&fake);
  SetDefault(nullptr);
  EXPECT_EQ(&Default(), &RealClock());
}

TEST(RealClockTest, TimersFireOnTheirThreadAndCancelWaitsForARunningCallback) {
  Clock& clock = RealClock();
  const std::uint64_t before = clock.NowMs();
  std::promise<std::uint64_t> fired;
  clock.StartTimer(20, 0, [&] { fired.set_value(clock.NowMs()); });
  auto result = fired.get_future();
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  // The due time is counted from a reading no earlier than `before`, and the timer does not fire
  // ahead of it.
  EXPECT_GE(result.get() - before, 20u);

  std::atomic<int> never{0};
  const TimerId cancelled = clock.StartTimer(50, 0, [&] { ++never; });
  EXPECT_TRUE(clock.CancelTimer(cancelled));

  // A cancel while the callback runs returns only after it has finished.
  std::promise<void> entered;
  std::atomic<bool> finished{false};
  std::atomic<bool> release{false};
  const TimerId running = clock.StartTimer(1, 0, [&] {
    entered.set_value();
    while (!release) std::this_thread::sleep_for(1ms);
    finished = true;
  });
  // The cancel below must meet the callback already running, not still pending.
  ASSERT_EQ(entered.get_future().wait_for(10s), std::future_status::ready);
  std::thread releaser([&] {
    // Gives the cancel time to begin waiting before the callback is let go.
    std::this_thread::sleep_for(20ms);
    release = true;
  });
  // False because a one-shot leaves the queue when it is taken to run.
  EXPECT_FALSE(clock.CancelTimer(running));  // no longer pending, but ran
  EXPECT_TRUE(finished.load());
  releaser.join();

  // Timers fire in order of due time, so one due later than the cancelled one
  // firing proves the cancelled one never did.
  std::promise<void> later;
  clock.StartTimer(60, 0, [&] { later.set_value(); });
  ASSERT_EQ(later.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(never.load(), 0);
}

TEST(RealClockTest, SleepLastsAtLeastItsTimeAndWallIsTheSystems) {
  Clock& clock = RealClock();
  const std::uint64_t before = clock.NowMs();
  clock.SleepMs(15);
  // Both readings round down to whole milliseconds, which cannot bring a 15-ms difference below
  // 15.
  EXPECT_GE(clock.NowMs() - before, 15u);
  const auto skew = clock.Wall() - std::chrono::system_clock::now();
  // Leaves room for the system's time being adjusted between the two readings.
  EXPECT_LT(std::chrono::abs(skew), 5s);
}

}  // namespace
}  // namespace kvt::clock

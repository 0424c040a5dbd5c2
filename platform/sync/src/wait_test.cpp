/*
 * Exercises WaitAny and WaitAll on events, timers and a socket, along with the single-object Wait.
 * The Events and Timers fixtures give each test newly opened objects, so no signal leaks from one
 * test to the next. Signals come either from the test's own thread, which makes a zero time-out
 * enough to see the state, or from a helper thread after a short sleep, which makes the wait
 * really block. Time limits are tight below and loose above, so that a slow machine does not fail
 * them.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/sync.h"

namespace kvt::sync {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A braced list does not turn into a span by itself; the vector also keeps the pointers alive
// while a wait reads them.
std::vector<Waitable*> List(std::initializer_list<Waitable*> items) { return items; }

// Two automatic events and a manual one, all starting unsignalled, so a wait can succeed only
// through a signal the test itself sets.
class Events : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(a_.Init(Event::ResetMode::kAuto, false), 0u);
    ASSERT_EQ(b_.Init(Event::ResetMode::kAuto, false), 0u);
    ASSERT_EQ(manual_.Init(Event::ResetMode::kManual, false), 0u);
  }
  Event a_, b_, manual_;
};

TEST_F(Events, WaitAnyGivesTheSignalledIndexAndTakesOnlyThatSignal) {
  auto list = List({&a_, &b_});
  EXPECT_EQ(WaitAny(list, 0), (WaitResult{true, kWaitTimeout}));
  ASSERT_EQ(b_.Set(), 0u);
  EXPECT_EQ(WaitAny(list, 1000), (WaitResult{true, 1}));
  EXPECT_EQ(WaitAny(list, 0), (WaitResult{true, kWaitTimeout})) << "auto-reset: taken";

  ASSERT_EQ(a_.Set(), 0u);
  ASSERT_EQ(b_.Set(), 0u);
  EXPECT_EQ(WaitAny(list, 0), (WaitResult{true, 0})) << "lowest index first";
  EXPECT_TRUE(b_.IsSignalled()) << "the other keeps its signal";
  EXPECT_EQ(WaitAny(list, 0), (WaitResult{true, 1}));

  // Set twice before anyone waits: still one signal.
  a_.Set();
  a_.Set();
  // The eventfd's count is 2 here, and the first wait's read takes it straight to 0, leaving
  // nothing for the second.
  EXPECT_EQ(a_.Wait(0), 0u);
  EXPECT_EQ(a_.Wait(0), kWaitTimeout);
}

TEST_F(Events, WaitTimesOutAfterItsTime) {
  auto start = Clock::now();
  EXPECT_EQ(a_.Wait(60), kWaitTimeout);
  auto waited = Clock::now() - start;
  EXPECT_GE(waited, milliseconds(59));
  EXPECT_LT(waited, std::chrono::seconds(3));
}

TEST_F(Events, AutoResetReleasesOneWaiterPerSet) {
  std::atomic<int> released{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 2; ++i) {
    waiters.emplace_back([&] {
      if (a_.Wait(5000) == 0) ++released;
    });
  }
  // The outcome does not hang on this sleep: a waiter that came late would find the signal
  // pending, and one release per Set would still hold.
  std::this_thread::sleep_for(milliseconds(50));  // let both block
  ASSERT_EQ(a_.Set(), 0u);
  std::this_thread::sleep_for(milliseconds(150));
  EXPECT_EQ(released.load(), 1);
  ASSERT_EQ(a_.Set(), 0u);
  for (auto& t : waiters) t.join();
  EXPECT_EQ(released.load(), 2);
  EXPECT_FALSE(a_.IsSignalled());
}

TEST_F(Events, ManualResetReleasesEveryWaiterUntilReset) {
  std::atomic<int> released{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&] {
      if (manual_.Wait(5000) == 0) ++released;
    });
  }
  // No sleep is needed before this: the signal stays up, so a waiter that starts after the Set
  // gets through as well.
  ASSERT_EQ(manual_.Set(), 0u);
  for (auto& t : waiters) t.join();
  EXPECT_EQ(released.load(), 3);
  EXPECT_EQ(manual_.Wait(0), 0u);
  EXPECT_EQ(manual_.Wait(0), 0u);
  ASSERT_EQ(manual_.Reset(), 0u);
  EXPECT_EQ(manual_.Wait(0), kWaitTimeout);

  Event on;
  ASSERT_EQ(on.Init(Event::ResetMode::kManual, true), 0u);
  EXPECT_TRUE(on.IsSignalled());
  Event auto_on;
  ASSERT_EQ(auto_on.Init(Event::ResetMode::kAuto, true), 0u);
  EXPECT_EQ(auto_on.Wait(0), 0u);
  EXPECT_EQ(auto_on.Wait(0), kWaitTimeout);
}

TEST_F(Events, ASetFromAnotherThreadWakesWaitAny) {
  auto list = List({&a_, &b_, &manual_});
  std::thread setter([&] {
    std::this_thread::sleep_for(milliseconds(30));
    manual_.Set();
  });
  EXPECT_EQ(WaitAny(list, 5000), (WaitResult{true, 2}));
  setter.join();
}

TEST_F(Events, TheDescriptorServesAPollLoop) {
  pollfd p{a_.Fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0);
  a_.Set();
  // Set shows up on the descriptor itself, so an outside poll loop can watch it. Polling takes
  // nothing; the Wait below is what clears it.
  EXPECT_EQ(::poll(&p, 1, 0), 1);
  EXPECT_EQ(a_.Wait(0), 0u);
  EXPECT_EQ(::poll(&p, 1, 0), 0);
}

TEST_F(Events, WaitAllTakesAllTogetherOrNothing) {
  auto list = List({&a_, &b_});
  a_.Set();
  // b_ has no signal, so WaitAll blocks on b_ alone until the 30 ms are over and never gets to the
  // step that takes signals.
  EXPECT_EQ(WaitAll(list, 30), (WaitResult{true, kWaitTimeout}));
  EXPECT_TRUE(a_.IsSignalled()) << "a timed-out wait for all takes no signal";

  std::thread setter([&] {
    std::this_thread::sleep_for(milliseconds(30));
    b_.Set();
  });
  EXPECT_EQ(WaitAll(list, 5000), (WaitResult{true, 0}));
  setter.join();
  EXPECT_FALSE(a_.IsSignalled());
  EXPECT_FALSE(b_.IsSignalled());

  manual_.Set();
  b_.Set();
  // Both are ready at the first look, so even a zero time-out succeeds; the time limit matters
  // only when something is missing.
  EXPECT_EQ(WaitAll(List({&manual_, &b_}), 0), (WaitResult{true, 0}));
  EXPECT_TRUE(manual_.IsSignalled()) << "manual reset keeps its signal";
}

TEST_F(Events, BadListsAreRefused) {
  Event never_set_up;
  // One entry above the limit. The size is checked before anything else, so repeating a_ has no
  // part in the refusal.
  std::vector<Waitable*> too_many(kMaxWaitObjects + 1, &a_);
  struct Case {
    std::vector<Waitable*> list;
    bool all;
    err::Code code;
  };
  const Case cases[] = {
      {{}, false, err::kInvalidParameter},
      {{}, true, err::kInvalidParameter},
      {too_many, false, err::kInvalidParameter},
      {{&a_, &never_set_up}, false, err::kInvalidHandle},
      {{&a_, &never_set_up}, true, err::kInvalidHandle},
      {{&a_, &b_, &a_}, true, err::kInvalidParameter},
  };
  for (const auto& c : cases) {
    WaitResult r = c.all ? WaitAll(c.list, 0) : WaitAny(c.list, 0);
    EXPECT_EQ(r, (WaitResult{false, c.code})) << c.list.size() << (c.all ? " all" : " any");
  }
  // A duplicate in a wait for any is fine.
  a_.Set();
  // b_ at index 0 is not signalled, so the first a_ at index 1 takes the signal and the scan ends
  // before it reaches the second.
  EXPECT_EQ(WaitAny(List({&b_, &a_, &a_}), 0), (WaitResult{true, 1}));

  EXPECT_EQ(never_set_up.Wait(0), err::kInvalidHandle);
  EXPECT_EQ(never_set_up.Set(), err::kInvalidHandle);
  EXPECT_EQ(never_set_up.Reset(), err::kInvalidHandle);
  EXPECT_EQ(a_.Init(Event::ResetMode::kAuto, false), err::kAlreadyExists);
}

TEST_F(Events, SocketsMixWithEvents) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM, 0, sv), 0);
  ReadableFd socket(sv[0]);
  auto list = List({&a_, &socket});
  EXPECT_EQ(WaitAny(list, 0), (WaitResult{true, kWaitTimeout}));
  ASSERT_EQ(::write(sv[1], "x", 1), 1);
  EXPECT_EQ(WaitAny(list, 1000), (WaitResult{true, 1}));
  EXPECT_EQ(WaitAny(list, 0), (WaitResult{true, 1})) << "readable until read";
  char c;
  ASSERT_EQ(::read(sv[0], &c, 1), 1);
  EXPECT_EQ(WaitAny(list, 0), (WaitResult{true, kWaitTimeout}));
  ::close(sv[0]);
  ::close(sv[1]);
  // A descriptor closed behind the wait's back fails it instead of spinning.
  EXPECT_EQ(WaitAny(list, 1000), (WaitResult{false, err::kInvalidHandle}));
  // poll marks a closed descriptor with POLLNVAL and counts it as ready, so WaitAll's first look
  // already finds it and the 1000 ms are not used up.
  EXPECT_EQ(WaitAll(list, 1000), (WaitResult{false, err::kInvalidHandle}));
}

class Timers : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(timer_.Init(), 0u); }
  WaitableTimer timer_;
};

TEST_F(Timers, OneShotSignalsOnceAfterItsDueTime) {
  EXPECT_EQ(timer_.Wait(0), kWaitTimeout) << "not armed";
  auto start = Clock::now();
  ASSERT_EQ(timer_.Set(50), 0u);
  EXPECT_EQ(timer_.Wait(5000), 0u);
  auto waited = Clock::now() - start;
  EXPECT_GE(waited, milliseconds(49));
  EXPECT_LT(waited, std::chrono::seconds(3));
  EXPECT_EQ(timer_.Wait(100), kWaitTimeout);

  // Set turns a due time of 0 into 1 ns, because a timerfd given zero would be disarmed and the
  // wait below would time out.
  ASSERT_EQ(timer_.Set(0), 0u);
  EXPECT_EQ(timer_.Wait(1000), 0u) << "due at once";
  EXPECT_EQ(timer_.Init(), err::kAlreadyExists);
}

TEST_F(Timers, PeriodicKeepsSignallingAndMissedPeriodsCountOnce) {
  ASSERT_EQ(timer_.Set(20, 20), 0u);
  auto start = Clock::now();
  for (int i = 0; i < 5; ++i) ASSERT_EQ(timer_.Wait(5000), 0u) << i;
  // Five periods of 20 ms make 100 ms. The clock is read after the timer was armed, so the limit
  // of 95 ms leaves room for that gap.
  EXPECT_GE(Clock::now() - start, milliseconds(95));

  std::this_thread::sleep_for(milliseconds(100));  // several periods pass
  // About five expiries have piled up by now, and this wait's single read takes them all. The next
  // wait finds nothing unless another 20 ms period ends in between.
  EXPECT_EQ(timer_.Wait(0), 0u);
  EXPECT_EQ(timer_.Wait(0), kWaitTimeout);
  ASSERT_EQ(timer_.Cancel(), 0u);
  EXPECT_EQ(timer_.Wait(80), kWaitTimeout);
}

TEST_F(Timers, SettingAgainOrCancellingDropsAnUntakenSignal) {
  ASSERT_EQ(timer_.Set(1), 0u);
  std::this_thread::sleep_for(milliseconds(20));
  // The 1 ms timer has expired by now without being waited for. Arming it again clears that
  // expiry, so the zero wait below sees only the new timer, not yet due.
  ASSERT_EQ(timer_.Set(500), 0u);
  EXPECT_EQ(timer_.Wait(0), kWaitTimeout);
  ASSERT_EQ(timer_.Cancel(), 0u);
  // Longer than the cancelled 500 ms, so a timer that was still armed would fire within this wait
  // and fail the test.
  EXPECT_EQ(timer_.Wait(600), kWaitTimeout);
}

TEST_F(Timers, ATimerWaitsBesideEvents) {
  Event wake;
  ASSERT_EQ(wake.Init(Event::ResetMode::kAuto, false), 0u);
  auto list = List({&wake, &timer_});
  ASSERT_EQ(timer_.Set(30), 0u);
  EXPECT_EQ(WaitAny(list, 5000), (WaitResult{true, 1}));
  ASSERT_EQ(timer_.Set(30), 0u);
  wake.Set();
  // wake is ready at once and the timer about 30 ms later: WaitAll blocks on the timer alone, then
  // takes both signals in one step.
  EXPECT_EQ(WaitAll(list, 5000), (WaitResult{true, 0}));
  // Nothing is left: wake resets by itself when taken, and the timer was set without a period.
  EXPECT_EQ(WaitAny(list, 0), (WaitResult{true, kWaitTimeout}));

  WaitableTimer never_set_up;
  EXPECT_EQ(never_set_up.Set(10), err::kInvalidHandle);
  EXPECT_EQ(never_set_up.Cancel(), err::kInvalidHandle);
}

}  // namespace
}  // namespace kvt::sync

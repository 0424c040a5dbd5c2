/*
 * Exercises the message loop with real threads, descriptors and clocks. Most cases go through the
 * Loop fixture, which sets up a fresh loop and offers RunBounded, a Run guarded by a safety timer.
 * The others call DispatchPending directly, or start from a loop that was not set up. Time checks
 * leave a margin for scheduling, so their bounds are looser than the periods suggest.
 */
#include "platform/msgloop.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace kvt::msgloop {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A timeout of 0 only looks, without waiting. An error or a timeout both read as false.
bool Readable(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, timeout_ms) == 1;
}

// Gives each test its own loop, already set up. Tests must not use kSafetyTimer for a timer of
// their own, because RunBounded swallows its messages and counts them as a failure.
class Loop : public ::testing::Test {
 protected:
  static constexpr std::uintptr_t kSafetyTimer = 0xDEAD;

  void SetUp() override { ASSERT_EQ(loop_.Init(), 0u); }

  // Run, but a handler that fails to quit ends the test instead of hanging it.
  std::uint32_t RunBounded(const Handler& handler) {
    // Ten seconds is far longer than the tests here need, so this timer fires only when a handler
    // never quits.
    loop_.SetTimer(kSafetyTimer, 10000);
    std::uint32_t code = loop_.Run([&](const Message& m) {
      if (m.id == kTimer && m.wparam == kSafetyTimer) {
        ADD_FAILURE() << "the loop did not quit";
        loop_.Quit(0xDEAD);
        return;
      }
      handler(m);
    });
    // The loop outlives the run, and a timer left behind would later make its descriptor readable.
    loop_.KillTimer(kSafetyTimer);
    return code;
  }

  MessageLoop loop_;
};

TEST_F(Loop, PostedMessagesArriveInOrderFromAnyThreadThenQuitEndsRun) {
  constexpr int kPerThread = 500;
  std::vector<std::thread> posters;
  for (std::uintptr_t t = 0; t < 3; ++t) {
    posters.emplace_back([this, t] {
      for (int i = 0; i < kPerThread; ++i) ASSERT_EQ(loop_.Post(kUser + 1, t, i), 0u);
    });
  }
  // Starts at -1 so that the first lparam of each thread, 0, passes the check for last + 1. Order
  // is promised per thread, not between threads.
  std::vector<std::intptr_t> last(3, -1);
  int received = 0;
  bool in_order = true;
  std::uint32_t code = RunBounded([&](const Message& m) {
    if (m.id == kUser + 1) {
      if (m.lparam != last[m.wparam] + 1) in_order = false;
      last[m.wparam] = m.lparam;
      // At message 1500 one post goes before Quit and one after it. DispatchPending finds posted_
      // not empty, puts the quit off for a round and delivers both, which makes 1502.
      if (++received == 3 * kPerThread) {
        loop_.Post(kUser + 2);
        loop_.Quit(1056);
        loop_.Post(kUser + 3);
      }
    } else if (m.id == kUser + 2 || m.id == kUser + 3) {
      ++received;
    }
  });
  for (auto& t : posters) t.join();
  EXPECT_EQ(code, 1056u);
  EXPECT_TRUE(in_order);
  EXPECT_EQ(received, 3 * kPerThread + 2) << "what was posted around quit still came first";
}

TEST_F(Loop, TheCloseMessageReachesTheHandlerWhichQuits) {
  std::thread closer([this] {
    std::this_thread::sleep_for(milliseconds(20));
    loop_.PostClose();
  });
  std::vector<std::uint32_t> ids;
  std::uint32_t code = RunBounded([&](const Message& m) {
    ids.push_back(m.id);
    if (m.id == kClose) loop_.Quit(0);
  });
  closer.join();
  EXPECT_EQ(code, 0u);
  // Exactly one id also shows that Quit itself never reaches the handler as a message.
  EXPECT_EQ(ids, std::vector<std::uint32_t>{kClose});
  EXPECT_EQ(loop_.Post(kQuit), err::kInvalidParameter);

  // Quit is taken once: the loop can run again.
  loop_.Post(kUser);
  loop_.Quit(666);
  ids.clear();
  EXPECT_EQ(RunBounded([&](const Message& m) { ids.push_back(m.id); }), 666u);
  EXPECT_EQ(ids, std::vector<std::uint32_t>{kUser});
}

// In one second the 100 ms timer is due ten times and the 250 ms timer four times. The lower
// bounds allow for a slow machine. Id 0 is a timer like the others.
TEST_F(Loop, ATimerOf100MsDeliversAboutTenMessagesASecond) {
  ASSERT_EQ(loop_.SetTimer(0, 100), 0u);
  ASSERT_EQ(loop_.SetTimer(7, 250), 0u);
  int ticks = 0, slow = 0;
  const auto start = Clock::now();
  RunBounded([&](const Message& m) {
    ASSERT_EQ(m.id, kTimer);
    if (m.wparam == 0) ++ticks;
    if (m.wparam == 7) ++slow;
    // The loop ends on the first tick at or after one second, so the run depends on the timers
    // still coming.
    if (Clock::now() - start >= milliseconds(1000)) loop_.Quit(0);
  });
  EXPECT_GE(ticks, 7);
  EXPECT_LE(ticks, 11);
  EXPECT_GE(slow, 2);
  EXPECT_LE(slow, 4);
}

// The first tick comes at about 50 ms and sleeps until 350. The second follows at once and moves
// the due time to about 400, so the third is a full period later.
TEST_F(Loop, ALateTimerMessageIsNotDeliveredTwice) {
  ASSERT_EQ(loop_.SetTimer(1, 50), 0u);
  std::vector<Clock::time_point> ticks;
  RunBounded([&](const Message& m) {
    ASSERT_EQ(m.id, kTimer);
    ticks.push_back(Clock::now());
    if (ticks.size() == 1) std::this_thread::sleep_for(milliseconds(300));  // six periods missed
    if (ticks.size() == 3) loop_.Quit(0);
  });
  ASSERT_EQ(ticks.size(), 3u);
  // After the stall one message comes at once, then the beat resumes.
  EXPECT_LT(ticks[1] - ticks[0], milliseconds(300 + 40));
  EXPECT_GE(ticks[2] - ticks[1], milliseconds(40));
}

// Three ticks at 60 ms end at about 180 ms, whereas the replaced period of 20 ms would end at 60.
// The bound of 170 tells the two apart.
TEST_F(Loop, KillTimerStopsItAndSetTimerReplacesThePeriod) {
  EXPECT_EQ(loop_.KillTimer(3), err::kNotFound);
  ASSERT_EQ(loop_.SetTimer(3, 20), 0u);
  ASSERT_EQ(loop_.SetTimer(3, 60), 0u);  // the same timer, slower
  int ticks = 0;
  const auto start = Clock::now();
  RunBounded([&](const Message& m) {
    if (m.id == kUser) {
      loop_.Quit(0);
      return;
    }
    EXPECT_EQ(m.wparam, 3u);
    if (++ticks == 3) {
      EXPECT_EQ(loop_.KillTimer(3), 0u);
      // An ordinary message ends the run, so the loop goes through one more round after the timer
      // was killed.
      loop_.Post(kUser);
    }
  });
  EXPECT_GE(Clock::now() - start, milliseconds(170));

  // Killed: nothing more arrives.
  EXPECT_FALSE(Readable(loop_.Fd(), 150));
  EXPECT_EQ(loop_.KillTimer(3), err::kNotFound);
}

// Plays the part of an outside poll loop: wait on Fd(), then call DispatchPending. The descriptor
// must fall quiet after each dispatch, or such a loop would spin.
TEST_F(Loop, APollLoopCanDriveTheQueueThroughItsDescriptor) {
  std::vector<Message> got;
  auto handler = [&](const Message& m) { got.push_back(m); };
  EXPECT_FALSE(Readable(loop_.Fd(), 0));
  ASSERT_EQ(loop_.Post(kUser + 5, 1, -2), 0u);
  ASSERT_TRUE(Readable(loop_.Fd(), 0));
  EXPECT_EQ(loop_.DispatchPending(handler), std::nullopt);
  EXPECT_EQ(got, (std::vector<Message>{{kUser + 5, 1, -2}}));
  EXPECT_FALSE(Readable(loop_.Fd(), 0));

  ASSERT_EQ(loop_.SetTimer(9, 30), 0u);
  auto start = Clock::now();
  ASSERT_TRUE(Readable(loop_.Fd(), 5000));
  EXPECT_GE(Clock::now() - start, milliseconds(25));
  got.clear();
  EXPECT_EQ(loop_.DispatchPending(handler), std::nullopt);
  EXPECT_EQ(got, (std::vector<Message>{{kTimer, 9, 0}}));
  loop_.KillTimer(9);

  loop_.Quit(5);
  ASSERT_TRUE(Readable(loop_.Fd(), 0));
  EXPECT_EQ(loop_.DispatchPending(handler), 5u);
}

// The timer is overdue before the run starts, yet DispatchPending looks at quit_ before it
// delivers timers, so the count stays 0.
TEST_F(Loop, NoTimerMessageOnceQuitIsAsked) {
  ASSERT_EQ(loop_.SetTimer(2, 10), 0u);
  std::this_thread::sleep_for(milliseconds(30));  // due
  loop_.Quit(3);
  int timer_messages = 0;
  EXPECT_EQ(RunBounded([&](const Message&) { ++timer_messages; }), 3u);
  EXPECT_EQ(timer_messages, 0);
}

TEST_F(Loop, TheQueueHasALimit) {
  for (std::size_t i = 0; i < kMaxPosted; ++i) ASSERT_EQ(loop_.Post(kUser), 0u);
  EXPECT_EQ(loop_.Post(kUser), err::kNotEnoughQuota);
  std::size_t handled = 0;
  // One call empties the full queue, after which Post has room again.
  EXPECT_EQ(loop_.DispatchPending([&](const Message&) { ++handled; }), std::nullopt);
  EXPECT_EQ(handled, kMaxPosted);
  EXPECT_EQ(loop_.Post(kUser), 0u);
}

TEST(LoopSetUp, NothingWorksBeforeInit) {
  MessageLoop loop;
  EXPECT_EQ(loop.Fd(), -1);
  EXPECT_EQ(loop.Post(kUser), err::kInvalidHandle);
  EXPECT_EQ(loop.Quit(0), err::kInvalidHandle);
  EXPECT_EQ(loop.SetTimer(0, 100), err::kInvalidHandle);
  // Run has no separate error result, so the failure comes back as its exit code.
  EXPECT_EQ(loop.Run([](const Message&) {}), err::kInvalidHandle);
  ASSERT_EQ(loop.Init(), 0u);
  EXPECT_EQ(loop.Init(), err::kAlreadyExists);
  EXPECT_GE(loop.Fd(), 0);
}

}  // namespace
}  // namespace kvt::msgloop

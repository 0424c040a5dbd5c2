/*
 * Starts real threads and checks them against the kernel's own view, with nice values from
 * getpriority and the name from /proc. Where a test must look at a live thread, the body blocks on
 * a Gate that the test opens later. Bodies that capture locals by reference are waited for before
 * the test ends; the test that drops a running Thread shares its state through shared_ptr instead.
 * Expected nice values count from the test's own thread, and a refused raise is an accepted
 * outcome.
 */
#include "platform/thread.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "platform/sync.h"

namespace kvt::thread {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// On Linux PRIO_PROCESS with a thread id reads that thread alone, so threads of this one process
// can be compared.
int NiceOf(std::uint32_t tid) {
  errno = 0;
  return ::getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
}

// A body that runs until released, so a test can look at a live thread.
class Gate {
 public:
  // Manual reset keeps the gate open once set, so a body that reaches Pass after Open goes
  // straight through.
  Gate() { EXPECT_EQ(open_.Init(sync::Event::ResetMode::kManual, false), 0u); }
  void Open() { open_.Set(); }
  void Pass() { open_.Wait(sync::kInfinite); }

 private:
  sync::Event open_;
};

TEST(Thread, ExitCodeIsStillActiveWhileItRunsThenWhatItReturned) {
  Gate gate;
  std::uint32_t id_inside = 0;
  Thread t("kvt-test");
  EXPECT_EQ(t.ExitCode(), std::nullopt);
  EXPECT_EQ(t.Id(), 0u);
  ASSERT_EQ(t.Start([&]() -> std::uint32_t {
    // A plain variable is enough: the test reads it only after Wait has seen `done` under the
    // state's mutex, which orders this write first.
    id_inside = sync::CurrentThreadId();
    gate.Pass();
    return 1056;
  }),
            0u);
  EXPECT_NE(t.Id(), 0u);
  EXPECT_NE(t.Id(), sync::CurrentThreadId());
  // This 259 is the initial exit_code, so a body that itself returned 259 would look the same;
  // Running tells them apart by the done flag.
  EXPECT_EQ(t.ExitCode(), kStillActive);
  EXPECT_TRUE(t.Running());

  auto start = Clock::now();
  EXPECT_EQ(t.Wait(50), sync::kWaitTimeout);
  EXPECT_GE(Clock::now() - start, milliseconds(49));

  gate.Open();
  EXPECT_EQ(t.Wait(5000), 0u);
  EXPECT_EQ(t.ExitCode(), 1056u);
  EXPECT_FALSE(t.Running());
  EXPECT_EQ(id_inside, t.Id());
  // Once the thread has ended, the predicate is true before any sleep, so a zero and an infinite
  // time-out both return at once.
  EXPECT_EQ(t.Wait(0), 0u);
  EXPECT_EQ(t.Wait(sync::kInfinite), 0u);
}

TEST(Thread, StartingTwiceGives183AndTheFirstRunsOn) {
  Gate gate;
  std::atomic<int> second_ran{0};
  Thread t;
  ASSERT_EQ(t.Start([&]() -> std::uint32_t {
    gate.Pass();
    return 7;
  }),
            0u);
  std::uint32_t first_id = t.Id();
  // Start tests the started flag before it touches thread_, so this body is dropped unrun and the
  // first thread stays attached.
  EXPECT_EQ(t.Start([&]() -> std::uint32_t {
    ++second_ran;
    return 8;
  }),
            err::kAlreadyExists);
  EXPECT_EQ(t.Id(), first_id);
  EXPECT_EQ(t.ExitCode(), kStillActive);
  gate.Open();
  ASSERT_EQ(t.Wait(5000), 0u);
  EXPECT_EQ(t.ExitCode(), 7u);
  // Ended threads are not restarted either.
  EXPECT_EQ(t.Start([]() -> std::uint32_t { return 9; }), err::kAlreadyExists);
  EXPECT_EQ(t.ExitCode(), 7u);
  EXPECT_EQ(second_ran.load(), 0);
}

TEST(Thread, ANeverStartedThreadHasNothingToWaitFor) {
  Thread t;
  EXPECT_EQ(t.Wait(0), err::kInvalidHandle);
  EXPECT_EQ(t.ExitCode(), std::nullopt);
  EXPECT_FALSE(t.Running());
  // Refused before any system call; to setpriority an id of 0 would mean the caller itself.
  EXPECT_FALSE(t.SetPriority(Priority::kNormal));
}

TEST(Thread, StopIsCooperative) {
  Thread t;
  ASSERT_EQ(t.Start([](std::stop_token stop) -> std::uint32_t {
    while (!stop.stop_requested()) std::this_thread::sleep_for(milliseconds(1));
    return 42;
  }),
            0u);
  // The time-out shows that the body loops until asked; RequestStop only flips the token, and the
  // 42 is an ordinary return value.
  EXPECT_EQ(t.Wait(30), sync::kWaitTimeout);
  t.RequestStop();
  ASSERT_EQ(t.Wait(5000), 0u);
  EXPECT_EQ(t.ExitCode(), 42u);
}

TEST(Thread, DestroyingARunningThreadAsksItToStopAndDoesNotBlock) {
  // Held by shared_ptr and captured by value, because the detached body outlives its Thread and
  // could outlive this test.
  auto saw_stop = std::make_shared<std::atomic<bool>>(false);
  auto hold = std::make_shared<Gate>();
  auto start = Clock::now();
  {
    Thread t;
    ASSERT_EQ(t.Start([saw_stop, hold](std::stop_token stop) -> std::uint32_t {
      while (!stop.stop_requested()) std::this_thread::sleep_for(milliseconds(1));
      hold->Pass();  // still runs after its Thread is gone
      *saw_stop = true;
      return 0;
    }),
              0u);
  }
  // A destructor that joined would hang here, as the body waits at a gate opened only further
  // down.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
  EXPECT_FALSE(saw_stop->load());
  hold->Open();
  // No Thread is left to Wait on, so the end of the body is polled for, with a limit.
  auto deadline = Clock::now() + std::chrono::seconds(5);
  while (!saw_stop->load() && Clock::now() < deadline) std::this_thread::sleep_for(milliseconds(1));
  EXPECT_TRUE(saw_stop->load());
}

TEST(Thread, CarriesItsNameForDebuggers) {
  Gate gate;
  Thread t("RudpSocketThreadLongName");
  ASSERT_EQ(t.Start([&]() -> std::uint32_t {
    gate.Pass();
    return 0;
  }),
            0u);
  // The new thread names itself before it records its id, and Start returns only after the id is
  // set, so the name is already in place. Of its 24 characters 15 remain.
  std::ifstream comm("/proc/self/task/" + std::to_string(t.Id()) + "/comm");
  std::string name;
  std::getline(comm, name);
  EXPECT_EQ(name, "RudpSocketThrea");
  gate.Open();
  t.Wait(5000);
}

TEST(Thread, PrioritiesAreBestEffortAndNewThreadsStartAtNormal) {
  const int normal = NiceOf(sync::CurrentThreadId());
  Gate gate;
  Thread lowered;
  ASSERT_EQ(lowered.Start([&]() -> std::uint32_t {
    gate.Pass();
    return 0;
  }),
            0u);
  EXPECT_EQ(NiceOf(lowered.Id()), normal);
  ASSERT_TRUE(lowered.SetPriority(Priority::kBelowNormal)) << "lowering is always allowed";
  // Nice values stop at 19: from a normal of 17, five steps down give 19, not 22.
  EXPECT_EQ(NiceOf(lowered.Id()), std::min(normal + 5, 19));
  EXPECT_EQ(NiceOf(sync::CurrentThreadId()), normal) << "only that thread changed";

  // Raising needs a right the process may not have; either way the caller goes on.
  if (lowered.SetPriority(Priority::kTimeCritical)) {
    EXPECT_EQ(NiceOf(lowered.Id()), -20);
  } else {
    EXPECT_EQ(NiceOf(lowered.Id()), std::min(normal + 5, 19));
  }
  gate.Open();
  ASSERT_EQ(lowered.Wait(5000), 0u);
  EXPECT_FALSE(lowered.SetPriority(Priority::kNormal)) << "an ended thread is left alone";

  // A thread started by a lowered thread is not lowered with it. Going back
  // up to normal is a raise, which only a privileged process may make.
  int child_nice = 99;
  Thread parent;
  ASSERT_EQ(parent.Start([&]() -> std::uint32_t {
    // Linux hands the creator's nice value to a new thread, so the child begins five steps down
    // until its start-up code asks for normal.
    SetCurrentThreadPriority(Priority::kBelowNormal);
    Thread child;
    child.Start([&]() -> std::uint32_t {
      child_nice = NiceOf(sync::CurrentThreadId());
      return 0;
    });
    return child.Wait(sync::kInfinite);
  }),
            0u);
  ASSERT_EQ(parent.Wait(5000), 0u);
  EXPECT_EQ(parent.ExitCode(), 0u);
  if (::geteuid() == 0) {
    EXPECT_EQ(child_nice, normal);
  } else {
    EXPECT_TRUE(child_nice == normal || child_nice == std::min(normal + 5, 19)) << child_nice;
  }
}

TEST(Thread, AProcessClassMovesEveryThreadWithItsLevelAndThoseStartedLater) {
  const int normal = NiceOf(sync::CurrentThreadId());
  Gate gate;
  // Start returns once the id is known, which is before the body runs; only this flag tells that
  // the body has lowered itself.
  std::atomic<bool> lowered{false};
  Thread below;
  ASSERT_EQ(below.Start([&]() -> std::uint32_t {
    SetCurrentThreadPriority(Priority::kBelowNormal);
    lowered = true;
    gate.Pass();
    return 0;
  }),
            0u);
  while (!lowered) std::this_thread::yield();
  ASSERT_EQ(NiceOf(below.Id()), std::min(normal + 5, 19));

  if (!SetProcessPriorityClass(PriorityClass::kHigh)) {
    // Without the right to raise, nothing moved and the class stayed.
    EXPECT_EQ(ProcessPriorityClass(), PriorityClass::kNormal);
    EXPECT_EQ(NiceOf(sync::CurrentThreadId()), normal);
    EXPECT_EQ(NiceOf(below.Id()), std::min(normal + 5, 19));
  } else {
    EXPECT_EQ(ProcessPriorityClass(), PriorityClass::kHigh);
    // The class shifts each thread by -5: from a normal of 0, this thread goes to -5 and the
    // lowered one from 5 to 0.
    EXPECT_EQ(NiceOf(sync::CurrentThreadId()), std::max(normal - 5, -20));
    EXPECT_EQ(NiceOf(below.Id()), normal) << "below normal within the high class";
    // 99 lies outside the nice range, so a body that never ran cannot pass the check.
    int later = 99;
    Thread started_later;
    ASSERT_EQ(started_later.Start([&]() -> std::uint32_t {
      later = NiceOf(sync::CurrentThreadId());
      return 0;
    }),
              0u);
    ASSERT_EQ(started_later.Wait(5000), 0u);
    EXPECT_EQ(later, std::max(normal - 5, -20)) << "a new thread starts at the class's normal";
    // The class belongs to the whole process, so it is put back for tests that run after this one.
    EXPECT_TRUE(SetProcessPriorityClass(PriorityClass::kNormal));
    EXPECT_EQ(NiceOf(sync::CurrentThreadId()), normal);
    EXPECT_EQ(NiceOf(below.Id()), std::min(normal + 5, 19));
  }
  gate.Open();
  ASSERT_EQ(below.Wait(5000), 0u);
}

}  // namespace
}  // namespace kvt::thread

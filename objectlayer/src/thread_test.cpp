/*
 * Tests threads, events and lists of handles through their result codes. Most cases poll with a
 * time-out of 0 to read a state without waiting, and give a long limit only where another thread
 * must act first. Bodies that wait for an event or a stop request keep a thread running for
 * exactly as long as a test needs it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "objectlayer/thread.h"
#include "testsupport/wait.h"

namespace {

using QOL::WaitResult;

constexpr WaitResult kGot{true, 0};
constexpr WaitResult kTimedOut{true, 258};
// Also the answer of an event that was never initialised and of a list that holds a null handle.
constexpr WaitResult kNoThread{false, 6};

// The thread's body: waits until released, then ends with 7.
std::uint32_t WaitForRelease(void* argument) {
  static_cast<QOL::Event*>(argument)->Wait(QOL::kInfinite);
  return 7;
}

// Runs until asked to stop, then ends with 5.
struct Stoppable {
  // Written by the thread and polled by the test, hence atomic.
  std::atomic<bool> running{false};
  std::atomic<bool> ended{false};
  static std::uint32_t Run(void* argument) {
    auto* self = static_cast<Stoppable*>(argument);
    self->running = true;
    while (!QOL::Thread::StopRequested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    self->ended = true;
    return 5;
  }
};

TEST(Thread, ASecondStartGives183AndTheFirstThreadRunsOn) {
  QOL::Event release;
  ASSERT_EQ(release.Init(nullptr, true, false), 0u);
  QOL::Thread thread;
  ASSERT_EQ(thread.Init(&WaitForRelease, &release), 0u);
  EXPECT_NE(thread.Id(), 0u);
  // The refusal must not disturb the running thread, which the next two lines check: still active,
  // and not yet signalled.
  EXPECT_EQ(thread.Init(&WaitForRelease, &release), 183u);
  EXPECT_EQ(thread.GetExitCode(), (WaitResult{true, 259}));
  EXPECT_EQ(thread.Wait(0), kTimedOut);

  ASSERT_EQ(release.Signal(), 0u);
  EXPECT_EQ(thread.Wait(10000), kGot);
  EXPECT_EQ(thread.GetExitCode(), (WaitResult{true, 7}));
  // The event behind the handle is manual reset, so the earlier Wait did not use up the signal.
  EXPECT_EQ(thread.Handle()->Wait(0), 0u);  // the handle stays signalled
}

TEST(Thread, WithoutAThreadEveryCallSaysSo) {
  QOL::Thread thread;
  EXPECT_EQ(thread.GetExitCode(), kNoThread);
  EXPECT_EQ(thread.Wait(0), kNoThread);
  EXPECT_EQ(thread.Terminate(0), 6u);
  EXPECT_EQ(thread.Handle(), nullptr);
  EXPECT_EQ(thread.Init(nullptr, nullptr), 87u);
  // The flags are refused before anything starts, so the body never sees the null argument.
  EXPECT_EQ(thread.Init(&WaitForRelease, nullptr, 4), 87u);  // no suspended start
  // The test's own thread was not started by Thread::Init and so has no stop token.
  EXPECT_FALSE(QOL::Thread::StopRequested());
}

TEST(Thread, TerminateAsksTheThreadToStopAndLetsItGo) {
  Stoppable body;
  QOL::Thread thread;
  ASSERT_EQ(thread.Init(&Stoppable::Run, &body), 0u);
  // Makes sure the body is in its loop, so that its end is the result of the stop request.
  ASSERT_TRUE(kvt::testsupport::WaitUntil([&] { return body.running.load(); }, std::chrono::seconds(10)));
  EXPECT_EQ(thread.Terminate(0), 0u);
  // The real end, with the body's own exit code: it cannot be imposed.
  EXPECT_EQ(thread.Wait(10000), kGot);
  EXPECT_EQ(thread.GetExitCode(), (WaitResult{true, 5}));
}

TEST(Thread, DestroyingARunningThreadAsksItToStop) {
  // Declared outside the inner block because the thread outlives its Thread object and still
  // writes to the body.
  Stoppable body;
  {
    QOL::Thread thread;
    ASSERT_EQ(thread.Init(&Stoppable::Run, &body), 0u);
    ASSERT_TRUE(kvt::testsupport::WaitUntil([&] { return body.running.load(); }, std::chrono::seconds(10)));
  }
  EXPECT_TRUE(kvt::testsupport::WaitUntil([&] { return body.ended.load(); }, std::chrono::seconds(10)));
}

TEST(Event, SignalAndWaitByResetMode) {
  QOL::Event automatic, manual, initially;
  ASSERT_EQ(automatic.Init(nullptr, false, false), 0u);
  // The empty name is accepted like a null one.
  ASSERT_EQ(manual.Init("", true, false), 0u);
  ASSERT_EQ(initially.Init(nullptr, false, true), 0u);

  EXPECT_EQ(automatic.Wait(0), kTimedOut);
  EXPECT_EQ(automatic.Signal(), 0u);
  EXPECT_EQ(automatic.Wait(0), kGot);
  EXPECT_EQ(automatic.Wait(0), kTimedOut);  // one waiter took it

  EXPECT_EQ(manual.Signal(), 0u);
  EXPECT_EQ(manual.Wait(0), kGot);
  // A manual event stays signalled however many waits succeed.
  EXPECT_EQ(manual.Wait(0), kGot);

  EXPECT_EQ(initially.Wait(0), kGot);
  // As with threads, a second Init is refused with 183.
  EXPECT_EQ(initially.Init(nullptr, false, false), 183u);
}

TEST(Event, NamedOrMissingEventsFail) {
  QOL::Event named, never;
  EXPECT_EQ(named.Init("Global\\Something", false, false), 50u);
  EXPECT_EQ(never.Signal(), 6u);
  EXPECT_EQ(never.Wait(0), kNoThread);
  EXPECT_EQ(never.Handle(), nullptr);
}

TEST(EventList, WaitsInTheOrderAdded) {
  struct Case {
    const char* what;
    bool signal_a, signal_b, wait_all;
    WaitResult expected;
  };
  // For a wait on any handle, the value is the index of the first signalled one in the order
  // added; a wait for all gives 0. "all of one" has one of two signalled and so times out.
  const Case cases[] = {
      {"only the second", false, true, false, {true, 1}},
      {"only the first", true, false, false, {true, 0}},
      {"both: the first wins", true, true, false, {true, 0}},
      {"neither", false, false, false, kTimedOut},
      {"all of one", true, false, true, kTimedOut},
      {"all of both", true, true, true, kGot},
  };
  for (const Case& c : cases) {
    // New events for each case, as a successful wait resets an automatic one.
    QOL::Event a, b;
    ASSERT_EQ(a.Init(nullptr, false, c.signal_a), 0u);
    ASSERT_EQ(b.Init(nullptr, false, c.signal_b), 0u);
    QOL::EventList list;
    list.Add(a.Handle());
    list.Add(b.Handle());
    EXPECT_EQ(list.Wait(c.wait_all, 0), c.expected) << c.what;
  }
  QOL::EventList empty;
  EXPECT_EQ(empty.Wait(false, 0), (WaitResult{false, 87}));
  QOL::Event never;
  QOL::EventList with_null;
  // Adding the null handle goes through; the error appears only when the list is waited on.
  with_null.Add(never.Handle());
  EXPECT_EQ(with_null.Wait(false, 0), kNoThread);
}

TEST(EventList, AThreadHandleIsSignalledWhenItEnds) {
  QOL::Event release, other;
  ASSERT_EQ(release.Init(nullptr, true, false), 0u);
  ASSERT_EQ(other.Init(nullptr, false, false), 0u);
  QOL::Thread thread;
  ASSERT_EQ(thread.Init(&WaitForRelease, &release), 0u);
  QOL::EventList list;
  list.Add(other.Handle());
  list.Add(thread.Handle());
  EXPECT_EQ(list.Wait(false, 0), kTimedOut);
  ASSERT_EQ(release.Signal(), 0u);
  // Index 1 is the thread, added second; the long limit leaves it time to end after the release.
  EXPECT_EQ(list.Wait(false, 10000), (WaitResult{true, 1}));
}

}  // namespace

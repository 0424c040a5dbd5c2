/*
 * Checks the cached thread ids, also across a fork, and how RecursiveLock tracks its owner,
 * refuses other threads and keeps them apart. IdSeenFrom runs a callable on a second thread and
 * joins it before returning, so a test can compare that thread's view with its own without a race.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <thread>
#include <vector>

#include "platform/sync.h"

namespace kvt::sync {
namespace {

std::uint32_t IdSeenFrom(const std::function<std::uint32_t()>& read) {
  std::uint32_t seen = 0;
  std::thread([&] { seen = read(); }).join();
  return seen;
}

TEST(ThreadId, IsTheKernelIdAndDiffersPerThread) {
  EXPECT_EQ(CurrentThreadId(), static_cast<std::uint32_t>(::gettid()));
  EXPECT_EQ(CurrentThreadId(), CurrentThreadId());
  std::uint32_t other = IdSeenFrom([] { return CurrentThreadId(); });
  EXPECT_NE(other, 0u);
  EXPECT_NE(other, CurrentThreadId());
}

TEST(ThreadId, AForkedChildHasItsOwnId) {
  ASSERT_NE(CurrentThreadId(), 0u);  // cached in the parent before the fork
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child's one thread is its main thread, whose kernel id equals the process id, so an id
  // still cached from the parent gives exit code 1. _exit leaves without running the exit handlers
  // copied from the parent.
  if (child == 0) _exit(CurrentThreadId() == static_cast<std::uint32_t>(::getpid()) ? 0 : 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(RecursiveLock, OwnerIsTheHolderAndZeroWhenFree) {
  RecursiveLock lock;
  EXPECT_EQ(lock.OwnerThread(), 0u);
  lock.Lock();
  lock.Lock();
  EXPECT_EQ(lock.OwnerThread(), CurrentThreadId());
  EXPECT_EQ(IdSeenFrom([&] { return lock.OwnerThread(); }), CurrentThreadId());
  EXPECT_EQ(lock.Unlock(), 0u);
  EXPECT_EQ(lock.OwnerThread(), CurrentThreadId()) << "one level is still held";
  EXPECT_FALSE(IdSeenFrom([&] { return lock.TryLock() ? 1u : 0u; }));
  EXPECT_EQ(lock.Unlock(), 0u);
  EXPECT_EQ(lock.OwnerThread(), 0u);
}

TEST(RecursiveLock, OnlyTheHolderCanUnlock) {
  RecursiveLock lock;
  EXPECT_EQ(lock.Unlock(), err::kNotOwner);
  lock.Lock();
  EXPECT_EQ(IdSeenFrom([&] { return lock.Unlock(); }), err::kNotOwner);
  EXPECT_EQ(lock.OwnerThread(), CurrentThreadId());
  EXPECT_EQ(lock.Unlock(), 0u);

  // Another thread that took it shows as the owner until it lets go.
  std::uint32_t holder = IdSeenFrom([&] {
    EXPECT_TRUE(lock.TryLock());
    return CurrentThreadId();
  });
  EXPECT_EQ(lock.OwnerThread(), holder);
  EXPECT_FALSE(lock.TryLock());
}

TEST(RecursiveLock, KeepsThreadsApart) {
  RecursiveLock lock;
  // A plain long, guarded by the lock alone: 4 threads times 20000 rounds make 80000, and a lower
  // total would mean that two threads were inside together and lost an increment.
  long counter = 0;
  bool overlap = false;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        std::lock_guard<RecursiveLock> outer(lock);
        std::lock_guard<RecursiveLock> inner(lock);
        if (lock.OwnerThread() != CurrentThreadId()) overlap = true;
        ++counter;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 80000);
  EXPECT_FALSE(overlap);
  EXPECT_EQ(lock.OwnerThread(), 0u);
}

}  // namespace
}  // namespace kvt::sync

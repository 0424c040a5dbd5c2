/*
 * Checks the locks by the thread id that OwnerThread reports, where 0 means that nobody holds the
 * lock. The null lock stays at 0 even when locked, an owning lock counts nested Lock calls, and a
 * wrapper passes everything on to a lock that it does not own. A second thread is used where the
 * tests must show that a lock really keeps others out or is free again.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "objectlayer/lock.h"

namespace {

using kvt::sync::CurrentThreadId;

TEST(CriticalSection, TheNullLockIsHeldByNobody) {
  QOL::CriticalSection& null_lock = QOL::NullCriticalSection::Instance();
  EXPECT_EQ(&null_lock, &QOL::NullCriticalSection::Instance());
  null_lock.Lock();
  // So a lock-owner check against it always finds another owner.
  EXPECT_EQ(null_lock.OwnerThread(), 0u);
  null_lock.Unlock();
}

TEST(CriticalSection, AnOwningLockIsRecursiveAndKnowsItsHolder) {
  QOL::WindowsCriticalSection lock;
  EXPECT_TRUE(lock.Owned());
  EXPECT_EQ(lock.OwnerThread(), 0u);
  lock.Lock();
  lock.Lock();
  EXPECT_EQ(lock.OwnerThread(), CurrentThreadId());

  // released is set just before the last Unlock. The other thread finding it true shows that it
  // got in after the second Unlock and not after the first.
  std::atomic<bool> released{false};
  std::atomic<std::uint32_t> seen_owner{0};
  std::atomic<bool> saw_release{false};
  std::thread other([&] {
    lock.Lock();
    saw_release = released.load();
    seen_owner = lock.OwnerThread();
    lock.Unlock();
  });
  lock.Unlock();
  EXPECT_EQ(lock.OwnerThread(), CurrentThreadId());  // held once more
  released = true;
  lock.Unlock();
  other.join();
  EXPECT_TRUE(saw_release);
  EXPECT_NE(seen_owner.load(), 0u);
  EXPECT_NE(seen_owner.load(), CurrentThreadId());
  EXPECT_EQ(lock.OwnerThread(), 0u);
}

TEST(CriticalSection, AWrapperLeavesTheWrappedLockAsItWas) {
  kvt::sync::RecursiveLock set_table_lock;
  {
    // A pointer that is not null makes the wrapper use that lock in place of its own storage.
    QOL::WindowsCriticalSection wrapper(&set_table_lock);
    EXPECT_FALSE(wrapper.Owned());
    wrapper.Lock();
    EXPECT_EQ(set_table_lock.OwnerThread(), CurrentThreadId());
    EXPECT_EQ(wrapper.OwnerThread(), CurrentThreadId());
    wrapper.Unlock();
  }
  // Still a working lock for another thread once the wrapper is gone.
  std::thread other([&] {
    set_table_lock.Lock();
    EXPECT_EQ(set_table_lock.OwnerThread(), CurrentThreadId());
    EXPECT_EQ(set_table_lock.Unlock(), 0u);
  });
  other.join();
  EXPECT_EQ(set_table_lock.OwnerThread(), 0u);
}

TEST(CriticalSection, AScopedLockHoldsForItsScope) {
  QOL::WindowsCriticalSection lock;
  {
    QOL::ScopedCriticalSectionLock hold(&lock);
    EXPECT_EQ(lock.OwnerThread(), CurrentThreadId());
  }
  EXPECT_EQ(lock.OwnerThread(), 0u);
  // A null pointer is allowed and locks nothing; the registry depends on this until SetLock has
  // been called.
  QOL::ScopedCriticalSectionLock none(nullptr);
}

}  // namespace

/*
 * Checks time-outs, hand-over, recursion and ownership of TimedRecursiveMutex, and how
 * CreateNamedMutex shares one by name. Holder supplies the contention: it keeps the mutex on a
 * second thread, with one event reporting that it is held and another telling the thread to let
 * go. The calls under test then run on the main thread against a mutex known to be taken.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/sync.h"

namespace kvt::sync {
namespace {

using Clock = std::chrono::steady_clock;

// Holds a mutex on a thread of its own until released.
class Holder {
 public:
  // Returns once the thread reports that it has the mutex, so a test's next Lock meets a held one.
  // id_ is written before held_ is set and read after the wait on it, which is why it is a plain
  // integer.
  explicit Holder(TimedRecursiveMutex* m) {
    EXPECT_EQ(held_.Init(Event::ResetMode::kManual, false), 0u);
    EXPECT_EQ(release_.Init(Event::ResetMode::kManual, false), 0u);
    thread_ = std::thread([this, m] {
      EXPECT_EQ(m->Lock(kInfinite), 0u);
      id_ = CurrentThreadId();
      held_.Set();
      release_.Wait(kInfinite);
      EXPECT_EQ(m->Unlock(), 0u);
    });
    EXPECT_EQ(held_.Wait(5000), 0u);
  }
  ~Holder() { Release(); }
  std::uint32_t id() const { return id_; }
  // Can run twice, once from a test and again from the destructor: setting the event again does no
  // harm, and joinable() skips the second join.
  void Release() {
    release_.Set();
    if (thread_.joinable()) thread_.join();
  }

 private:
  Event held_;
  Event release_;
  std::uint32_t id_ = 0;
  std::thread thread_;
};

TEST(TimedRecursiveMutex, TimesOutWhileAnotherThreadHoldsIt) {
  TimedRecursiveMutex m;
  // Declared after m and so destroyed before it: the holder's thread unlocks m while m still
  // exists.
  Holder holder(&m);
  EXPECT_EQ(m.OwnerThread(), holder.id());
  EXPECT_EQ(m.Lock(0), kWaitTimeout);
  auto start = Clock::now();
  EXPECT_EQ(m.Lock(80), kWaitTimeout);
  auto waited = Clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(75));
  EXPECT_LT(waited, std::chrono::seconds(3));
  EXPECT_EQ(m.Unlock(), err::kNotOwner);
  EXPECT_EQ(m.OwnerThread(), holder.id());
}

TEST(TimedRecursiveMutex, AWaiterGetsItWhenReleased) {
  TimedRecursiveMutex m;
  Holder holder(&m);
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    holder.Release();
  });
  EXPECT_EQ(m.Lock(10000), 0u);
  EXPECT_EQ(m.OwnerThread(), CurrentThreadId());
  releaser.join();
  EXPECT_EQ(m.Unlock(), 0u);
  EXPECT_EQ(m.OwnerThread(), 0u);
}

TEST(TimedRecursiveMutex, IsRecursiveOnItsOwnThread) {
  TimedRecursiveMutex m;
  EXPECT_EQ(m.OwnerThread(), 0u);
  EXPECT_EQ(m.Lock(0), 0u);
  EXPECT_EQ(m.Lock(0), 0u);
  EXPECT_EQ(m.Lock(kInfinite), 0u);
  EXPECT_EQ(m.OwnerThread(), CurrentThreadId());
  auto other_lock = [&] {
    err::Code got = 0;
    std::thread([&] {
      got = m.Lock(20);
      if (got == 0) m.Unlock();
    }).join();
    return got;
  };
  EXPECT_EQ(m.Unlock(), 0u);
  EXPECT_EQ(m.Unlock(), 0u);
  // Three Locks made the depth 3 and two Unlocks left 1, so the other thread's 20 ms run out.
  EXPECT_EQ(other_lock(), kWaitTimeout) << "still held once";
  EXPECT_EQ(m.Unlock(), 0u);
  EXPECT_EQ(m.OwnerThread(), 0u);
  EXPECT_EQ(other_lock(), 0u);
  EXPECT_EQ(m.Unlock(), err::kNotOwner);
}

TEST(NamedMutex, TheSameNameOpensTheSameMutex) {
  std::shared_ptr<TimedRecursiveMutex> first, again, other;
  ASSERT_EQ(CreateNamedMutex("ZbmPortsApiMutex-test", &first), 0u);
  EXPECT_EQ(CreateNamedMutex("ZbmPortsApiMutex-test", &again), err::kAlreadyExists);
  EXPECT_EQ(first.get(), again.get());
  EXPECT_EQ(CreateNamedMutex("zbmportsapimutex-test", &other), 0u) << "names compare exactly";
  EXPECT_NE(other.get(), first.get());

  // Opened on another thread, it is the same lock.
  ASSERT_EQ(first->Lock(0), 0u);
  err::Code from_other = 0;
  std::thread([&] {
    std::shared_ptr<TimedRecursiveMutex> opened;
    EXPECT_EQ(CreateNamedMutex("ZbmPortsApiMutex-test", &opened), err::kAlreadyExists);
    from_other = opened->Lock(10);
  }).join();
  EXPECT_EQ(from_other, kWaitTimeout);
  EXPECT_EQ(first->Unlock(), 0u);

  // Once every holder let go, the name is free again.
  first.reset();
  again.reset();
  // The table keeps only weak pointers. With both strong ones reset the entry has expired, so this
  // call makes a new mutex and returns 0, not kAlreadyExists.
  EXPECT_EQ(CreateNamedMutex("ZbmPortsApiMutex-test", &first), 0u);
}

TEST(NamedMutex, RefusesAnEmptyNameOrNoResult) {
  std::shared_ptr<TimedRecursiveMutex> m;
  EXPECT_EQ(CreateNamedMutex("", &m), err::kInvalidParameter);
  EXPECT_EQ(CreateNamedMutex("x", nullptr), err::kInvalidParameter);
  EXPECT_EQ(m, nullptr);
}

}  // namespace
}  // namespace kvt::sync

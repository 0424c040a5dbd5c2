#pragma once
// Locks, events, timers and waits in place of the Windows synchronisation
// objects. Every call reports by the system's result codes and never throws:
// a wait gives 0 when it got the object and 258 when its time ran out.

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>

#include "platform/errors.h"

namespace kvt::sync {

// Time-outs are milliseconds; this one never runs out.
inline constexpr std::uint32_t kInfinite = 0xFFFFFFFFu;
inline constexpr err::Code kWaitTimeout = err::kWaitTimeout;  // 258
// At most this many objects in one WaitAny or WaitAll, as on the original platform.
inline constexpr std::size_t kMaxWaitObjects = 64;

// The kernel id (gettid) of the calling thread; never 0.
std::uint32_t CurrentThreadId();

// A lock held for a few instructions at a time (a table lookup, a queue's
// push): a thread that finds it taken spins a moment before it sleeps, as a
// sleep and the wake-up it later needs cost far more than such a hold.
class ShortLock {
 public:
  ShortLock();
  ~ShortLock();
  ShortLock(const ShortLock&) = delete;
  ShortLock& operator=(const ShortLock&) = delete;

  void lock();
  bool try_lock();
  void unlock();

 private:
  pthread_mutex_t mutex_;
};

// A recursive lock that knows which thread holds it, like a critical section.
class RecursiveLock {
 public:
  RecursiveLock() = default;
  RecursiveLock(const RecursiveLock&) = delete;
  RecursiveLock& operator=(const RecursiveLock&) = delete;

  void Lock();
  bool TryLock();
  // 288 (not owner), changing nothing, when the calling thread does not hold it.
  err::Code Unlock();
  // The holder's CurrentThreadId(), 0 when free. Read without locking, so a
  // thread may always ask whether it is the holder.
  std::uint32_t OwnerThread() const { return owner_.load(std::memory_order_acquire); }

  // So that std::lock_guard and std::unique_lock work with it.
  void lock() { Lock(); }
  bool try_lock() { return TryLock(); }
  void unlock() { Unlock(); }

 private:
  std::recursive_mutex mutex_;
  std::atomic<std::uint32_t> owner_{0};
  std::uint32_t depth_ = 0;  // touched only by the holder
};

// A mutex that a thread may take again while it holds it and that is waited
// for with a time-out; the form of the servers' named in-process mutexes.
class TimedRecursiveMutex {
 public:
  TimedRecursiveMutex() = default;
  TimedRecursiveMutex(const TimedRecursiveMutex&) = delete;
  TimedRecursiveMutex& operator=(const TimedRecursiveMutex&) = delete;

  // 0 once the calling thread holds it, 258 when timeout_ms passed first.
  err::Code Lock(std::uint32_t timeout_ms);
  // 288 (not owner), changing nothing, when the calling thread does not hold it.
  err::Code Unlock();
  std::uint32_t OwnerThread() const { return owner_.load(std::memory_order_acquire); }

 private:
  // Takes it if it is free or freed within a short spin.
  bool TryBriefly();

  // The system's own timed mutex: a contended release hands over in the
  // kernel, and the owner's fields need no lock of their own.
  std::timed_mutex mutex_;
  std::atomic<std::uint32_t> owner_{0};
  std::uint32_t depth_ = 0;  // touched only by the owner
};

// Creates the mutex of that name in this process, or opens it when it exists
// already: then the result is 183 and *out is the existing mutex, as on the
// original platform. A name lives while any holder keeps its pointer. Names
// compare exactly. 87 for an empty name or a null out.
err::Code CreateNamedMutex(std::string_view name, std::shared_ptr<TimedRecursiveMutex>* out);

class Waitable;

// What WaitAny and WaitAll give: ok is false only when the wait itself failed
// (value is then the error); otherwise value is the index of the object got,
// or 258 when the time ran out.
struct WaitResult {
  bool ok = false;
  std::uint32_t value = 0;
  bool operator==(const WaitResult&) const = default;
};

// Waits until one of the objects is signalled and gets it: an auto-reset
// object loses its signal, and only the one returned. When several are
// signalled, the lowest index wins. At most kMaxWaitObjects objects; a
// duplicate is allowed. 87 for none or too many, 6 for an object that was
// never set up or whose descriptor was closed under the wait.
WaitResult WaitAny(std::span<Waitable* const> objects, std::uint32_t timeout_ms);

// Waits until all the objects are signalled at the same moment and gets them
// together (value 0), so that no auto-reset object loses its signal to a wait
// that then times out. 87 also for an object named twice.
WaitResult WaitAll(std::span<Waitable* const> objects, std::uint32_t timeout_ms);

// Something that can be waited for; readable on its descriptor while
// signalled, so that poll-based loops can mix it with sockets. A poll loop
// that sees the descriptor readable takes the signal with Wait(0), never by
// reading the descriptor itself.
class Waitable {
 public:
  Waitable(const Waitable&) = delete;
  Waitable& operator=(const Waitable&) = delete;
  virtual ~Waitable() = default;

  // The descriptor to poll for reading; -1 before set-up.
  virtual int Fd() const = 0;
  // 0 when got, 258 on time-out, 6 when never set up.
  err::Code Wait(std::uint32_t timeout_ms);

 protected:
  Waitable() = default;

  // Both run with mutex_ held. Signalled tells without taking; Take gets the
  // object, taking the signal of an auto-reset one, false when it is not
  // signalled (any more).
  virtual bool SignalledLocked() const;
  virtual bool TakeLocked() = 0;

  // Held by every taker of the signal and by whatever resets it, so that a
  // wait for all objects can test and take them in one step.
  mutable std::mutex mutex_;
  // Set releases and a successful wait acquires it, so that what a thread
  // wrote before Set is ordered before what the woken thread reads, also for
  // tools that do not see the ordering the kernel gives.
  std::atomic<std::uint32_t> handoff_{0};

 private:
  friend WaitResult WaitAny(std::span<Waitable* const>, std::uint32_t);
  friend WaitResult WaitAll(std::span<Waitable* const>, std::uint32_t);
};

// An event on an eventfd, auto-reset (one waiter released per Set) or manual
// reset (signalled until Reset).
class Event final : public Waitable {
 public:
  enum class ResetMode : std::uint8_t { kAuto, kManual };

  Event() = default;
  ~Event() override;

  // Sets the event up; 183 when it already is, else 0 or the system's error.
  err::Code Init(ResetMode mode, bool initially_signalled);
  err::Code Set();
  err::Code Reset();
  // Tells whether it is signalled without taking the signal.
  bool IsSignalled() const;

  int Fd() const override { return fd_; }

 private:
  bool TakeLocked() override;

  int fd_ = -1;
  ResetMode mode_ = ResetMode::kAuto;
};

// A waitable timer on a timerfd. It is auto-reset: a wait takes the
// signal, and periods that passed before anyone waited count as one.
class WaitableTimer final : public Waitable {
 public:
  WaitableTimer() = default;
  ~WaitableTimer() override;

  // 183 when already set up, else 0 or the system's error.
  err::Code Init();
  // Signals once due_ms from now, then every period_ms (0 = once). Setting
  // it again starts afresh and clears a signal not yet taken.
  err::Code Set(std::uint32_t due_ms, std::uint32_t period_ms = 0);
  err::Code Set(std::chrono::nanoseconds due, std::chrono::nanoseconds period);
  // Stops it; a signal not yet taken is dropped too.
  err::Code Cancel();

  int Fd() const override { return fd_; }

 private:
  bool TakeLocked() override;

  int fd_ = -1;
};

// A descriptor the caller owns, got while it is readable (a socket with data,
// a pipe); never taken away by the wait itself.
class ReadableFd final : public Waitable {
 public:
  explicit ReadableFd(int fd) : fd_(fd) {}
  int Fd() const override { return fd_; }

 private:
  bool TakeLocked() override { return SignalledLocked(); }

  int fd_;
};

}  // namespace kvt::sync

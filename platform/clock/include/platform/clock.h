#pragma once
// Time for every wait of a second or more: monotonic and wall time, sleeps
// and timers, behind one interface with a real and a fake form. Code that
// waits takes a Clock (or the process default) so that its tests move time
// by hand and a 120-s time-out runs in microseconds.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace kvt::clock {

using WallTime = std::chrono::system_clock::time_point;
using TimerId = std::uint64_t;  // never 0
using TimerCallback = std::function<void()>;

class Clock {
 public:
  virtual ~Clock() = default;

  // Milliseconds since an arbitrary origin; never goes back.
  virtual std::uint64_t NowMs() = 0;
  // The calendar time (may jump when the system's time is set).
  virtual WallTime Wall() = 0;
  // Returns once at least `ms` passed on this clock.
  virtual void SleepMs(std::uint64_t ms) = 0;
  // Calls `callback` once `due_ms` from now, then every `period_ms` (0 = once).
  // Callbacks run one at a time, never on the caller's stack: the real clock
  // runs them on a thread of its own, the fake inside Advance.
  virtual TimerId StartTimer(std::uint64_t due_ms, std::uint64_t period_ms, TimerCallback callback) = 0;
  // Once it returns the callback is not running (unless the caller is that
  // callback) and will not run again. False when the timer was not pending.
  virtual bool CancelTimer(TimerId id) = 0;
};

// The system's clock (steady and system clocks), one per process.
Clock& RealClock();

// The clock of code that keeps no clock of its own: the real one unless a
// test put another in its place.
Clock& Default();
// nullptr puts the real clock back. The clock must outlive its use.
void SetDefault(Clock* clock);

// Puts a clock in as the default for a scope, then the one before it back.
class ScopedDefault {
 public:
  explicit ScopedDefault(Clock& clock);
  ~ScopedDefault();
  ScopedDefault(const ScopedDefault&) = delete;
  ScopedDefault& operator=(const ScopedDefault&) = delete;

 private:
  Clock* previous_;
};

// A timer that is cancelled when it goes out of scope.
class Timer {
 public:
  Timer() = default;
  Timer(Clock& clock, std::uint64_t due_ms, std::uint64_t period_ms, TimerCallback callback);
  ~Timer() { Cancel(); }
  Timer(Timer&& other) noexcept;
  Timer& operator=(Timer&& other) noexcept;
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // Starts it (again) on the clock it was made with, or on `clock`.
  void Start(Clock& clock, std::uint64_t due_ms, std::uint64_t period_ms, TimerCallback callback);
  bool Cancel();
  bool active() const { return id_ != 0; }

 private:
  Clock* clock_ = nullptr;
  TimerId id_ = 0;
};

namespace detail {
class TimerQueue;
}

// Time that moves only when the test says. Advance moves it, firing every
// timer that falls due on the way in order of due time (ties in the order
// they were started), each at its own due time, and wakes every sleeper
// whose time has come. Thread-safe; callbacks and the sleep hook are called
// without the clock's lock held, so they may use the clock, but a callback
// must not block in SleepMs (time cannot move while it runs) unless the
// clock advances on sleep.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(std::uint64_t now_ms = 0,
                     WallTime wall = WallTime(std::chrono::seconds(1'700'000'000)));
  ~FakeClock() override;

  std::uint64_t NowMs() override;
  WallTime Wall() override;
  void SleepMs(std::uint64_t ms) override;
  TimerId StartTimer(std::uint64_t due_ms, std::uint64_t period_ms, TimerCallback callback) override;
  bool CancelTimer(TimerId id) override;

  void Advance(std::uint64_t ms);
  void Advance(std::chrono::milliseconds ms) { Advance(static_cast<std::uint64_t>(ms.count())); }
  // Sets the calendar time only; the monotonic time does not move.
  void SetWall(WallTime wall);

  // For code under test that runs on the test's own thread: a sleep moves
  // the clock itself by its length instead of waiting for Advance.
  void SetAdvanceOnSleep(bool on);
  // Called at the start of every sleep with its length, before it waits or
  // advances; lets a test script what changes while the code sleeps.
  void SetSleepHook(std::function<void(std::uint64_t ms)> hook);

  // Threads now blocked in SleepMs.
  std::size_t Sleepers();
  // Waits (in real time, at most `limit`) until at least `count` threads
  // sleep on this clock, so a test advances only once the code is waiting.
  bool WaitForSleepers(std::size_t count,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(10000));
  std::size_t PendingTimers();
  // The total number of sleeps begun, for tests that count polls.
  std::uint64_t SleepCount();

 private:
  std::mutex mutex_;
  std::condition_variable moved_;  // time moved, or a sleeper came or went
  std::uint64_t now_ms_;
  WallTime wall_base_;              // the calendar time at wall_base_ms_
  std::uint64_t wall_base_ms_;
  bool advance_on_sleep_ = false;
  std::function<void(std::uint64_t)> sleep_hook_;
  std::size_t sleepers_ = 0;
  std::uint64_t sleep_count_ = 0;
  std::unique_ptr<detail::TimerQueue> timers_;
  std::recursive_mutex advance_mutex_;  // one Advance at a time keeps firing in order
};

}  // namespace kvt::clock

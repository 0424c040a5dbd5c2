/*
 * Provides the real clock, the replaceable process default, the scoped timer handle and the
 * hand-driven fake. Both clocks keep their timers in a TimerQueue and follow one cycle: take a due
 * timer under the queue's mutex, run its callback unlocked, then report it finished. The real
 * clock does so on a worker thread, the fake on the thread that calls Advance. The fake guards its
 * time and sleepers with a second mutex, and does not hold the two together.
 */
#include "platform/clock.h"

#include <atomic>
#include <thread>

#include "timer_queue.h"

namespace kvt::clock {

namespace {

// The system's clock. Timers run on one thread, started with the first.
class SystemClock final : public Clock {
 public:
  // Setting stop_ under the mutex keeps Run from missing the signal between its check and its
  // wait. The join comes after the lock is released, because Run needs the mutex to leave. Timers
  // still pending are dropped; a running callback is waited for.
  ~SystemClock() override {
    {
      std::lock_guard<std::mutex> lock(queue_.mutex);
      stop_ = true;
      queue_.changed.notify_all();
    }
    if (thread_.joinable()) thread_.join();
  }

  std::uint64_t NowMs() override {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
  }
  WallTime Wall() override { return std::chrono::system_clock::now(); }
  void SleepMs(std::uint64_t ms) override { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

  TimerId StartTimer(std::uint64_t due_ms, std::uint64_t period_ms, TimerCallback callback) override {
    std::lock_guard<std::mutex> lock(queue_.mutex);
    // Done under the lock, so two first calls cannot start two threads, and Run cannot look at the
    // queue before the timer is in it.
    if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
    return queue_.Start(NowMs() + due_ms, period_ms, std::move(callback));
  }
  bool CancelTimer(TimerId id) override {
    std::unique_lock<std::mutex> lock(queue_.mutex);
    return queue_.Cancel(id, lock);
  }

 private:
  // Holds the mutex except while waiting or in a callback, and looks at the earliest timer afresh
  // after every wake-up.
  void Run() {
    std::unique_lock<std::mutex> lock(queue_.mutex);
    while (!stop_) {
      const std::optional<std::uint64_t> next = queue_.NextDue();
      if (!next) {
        queue_.changed.wait(lock);
        continue;
      }
      const std::uint64_t now = NowMs();
      if (*next > now) {
        // Start and Cancel cut this wait short: a timer due in 1 s added during a 60-s wait must
        // not wait for the 60 s.
        queue_.changed.wait_for(lock, std::chrono::milliseconds(*next - now));
        continue;
      }
      // Cannot come back empty: the lock has been held since NextDue reported a due time not later
      // than now.
      std::optional<detail::TimerQueue::Due> due = queue_.TakeDue(now);
      // Unlocked so that the callback can start and cancel timers. The shared callback in `due`
      // outlives a one-shot's queue entry.
      lock.unlock();
      (*due->callback)();
      lock.lock();
      queue_.Finished(*due);
    }
  }

  // Its mutex also guards stop_ and the starting of thread_.
  detail::TimerQueue queue_;
  std::thread thread_;
  bool stop_ = false;
};

// Null stands for the real clock, which is thus not built until something asks for it.
std::atomic<Clock*> g_default{nullptr};

}  // namespace

Clock& RealClock() {
  static SystemClock clock;
  return clock;
}

Clock& Default() {
  Clock* clock = g_default.load(std::memory_order_acquire);
  return clock ? *clock : RealClock();
}

void SetDefault(Clock* clock) { g_default.store(clock, std::memory_order_release); }

// Keeps the raw pointer, null included. Scopes must end in reverse order, since the destructor
// overwrites whatever is the default by then.
ScopedDefault::ScopedDefault(Clock& clock) : previous_(g_default.exchange(&clock)) {}
ScopedDefault::~ScopedDefault() { g_default.store(previous_); }

// ---- Timer --------------------------------------------------------------------------

Timer::Timer(Clock& clock, std::uint64_t due_ms, std::uint64_t period_ms, TimerCallback callback) {
  Start(clock, due_ms, period_ms, std::move(callback));
}

// Clearing the source's id leaves one owner, so its destructor does not cancel the timer.
Timer::Timer(Timer&& other) noexcept : clock_(other.clock_), id_(other.id_) { other.id_ = 0; }

Timer& Timer::operator=(Timer&& other) noexcept {
  if (this != &other) {
    // The old timer would otherwise run on with nothing left to cancel it.
    Cancel();
    clock_ = other.clock_;
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

void Timer::Start(Clock& clock, std::uint64_t due_ms, std::uint64_t period_ms, TimerCallback callback) {
  Cancel();
  clock_ = &clock;
  // The id stays set after a one-shot has fired, so active() then remains true and Cancel returns
  // false.
  id_ = clock.StartTimer(due_ms, period_ms, std::move(callback));
}

bool Timer::Cancel() {
  if (id_ == 0) return false;
  const TimerId id = id_;
  id_ = 0;
  return clock_->CancelTimer(id);
}

// ---- FakeClock ----------------------------------------------------------------------

FakeClock::FakeClock(std::uint64_t now_ms, WallTime wall)
    : now_ms_(now_ms), wall_base_(wall), wall_base_ms_(now_ms), timers_(std::make_unique<detail::TimerQueue>()) {}

FakeClock::~FakeClock() = default;

std::uint64_t FakeClock::NowMs() {
  std::lock_guard<std::mutex> lock(mutex_);
  return now_ms_;
}

WallTime FakeClock::Wall() {
  std::lock_guard<std::mutex> lock(mutex_);
  // The base plus the time moved since it was set: with the base taken at 90000, a clock at 91500
  // gives the base plus 1.5 s.
  return wall_base_ + std::chrono::milliseconds(now_ms_ - wall_base_ms_);
}

void FakeClock::SetWall(WallTime wall) {
  std::lock_guard<std::mutex> lock(mutex_);
  wall_base_ = wall;
  wall_base_ms_ = now_ms_;
}

void FakeClock::SetAdvanceOnSleep(bool on) {
  std::lock_guard<std::mutex> lock(mutex_);
  advance_on_sleep_ = on;
}

void FakeClock::SetSleepHook(std::function<void(std::uint64_t)> hook) {
  std::lock_guard<std::mutex> lock(mutex_);
  sleep_hook_ = std::move(hook);
}

void FakeClock::SleepMs(std::uint64_t ms) {
  // Copied under the lock and called without it, since a hook that reads the clock would otherwise
  // lock mutex_ twice.
  std::function<void(std::uint64_t)> hook;
  bool advance = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++sleep_count_;
    hook = sleep_hook_;
    advance = advance_on_sleep_;
  }
  if (hook) hook(ms);
  if (advance) {
    Advance(ms);
    return;
  }
  std::unique_lock<std::mutex> lock(mutex_);
  // Taken after the hook, so time the hook itself advances does not shorten the sleep.
  const std::uint64_t until = now_ms_ + ms;
  ++sleepers_;
  // Wakes WaitForSleepers, which shares this condition variable with the sleepers.
  moved_.notify_all();
  moved_.wait(lock, [&] { return now_ms_ >= until; });
  --sleepers_;
  moved_.notify_all();
}

TimerId FakeClock::StartTimer(std::uint64_t due_ms, std::uint64_t period_ms, TimerCallback callback) {
  const std::uint64_t now = NowMs();
  std::lock_guard<std::mutex> lock(timers_->mutex);
  return timers_->Start(now + due_ms, period_ms, std::move(callback));
}

bool FakeClock::CancelTimer(TimerId id) {
  std::unique_lock<std::mutex> lock(timers_->mutex);
  return timers_->Cancel(id, lock);
}

void FakeClock::Advance(std::uint64_t ms) {
  // Recursive because a callback may advance the clock again from inside this call; other threads
  // wait their turn.
  std::lock_guard<std::recursive_mutex> serial(advance_mutex_);
  const std::uint64_t target = NowMs() + ms;
  for (;;) {
    std::optional<detail::TimerQueue::Due> due;
    {
      std::lock_guard<std::mutex> lock(timers_->mutex);
      // A periodic timer goes back into the queue when taken, so it comes up again here while its
      // next due time is within the target.
      due = timers_->TakeDue(target);
    }
    {
      // Time moves before the callback runs, so the callback sees its own due time; the last pass,
      // with nothing due, moves on to the target.
      std::lock_guard<std::mutex> lock(mutex_);
      // A callback may have advanced the clock past this point itself.
      now_ms_ = std::max(now_ms_, due ? due->due_ms : target);
      moved_.notify_all();
    }
    if (!due) return;
    (*due->callback)();
    std::lock_guard<std::mutex> lock(timers_->mutex);
    timers_->Finished(*due);
  }
}

std::size_t FakeClock::Sleepers() {
  std::lock_guard<std::mutex> lock(mutex_);
  return sleepers_;
}

bool FakeClock::WaitForSleepers(std::size_t count, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mutex_);
  return moved_.wait_for(lock, limit, [&] { return sleepers_ >= count; });
}

std::size_t FakeClock::PendingTimers() {
  std::lock_guard<std::mutex> lock(timers_->mutex);
  return timers_->Pending();
}

std::uint64_t FakeClock::SleepCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  return sleep_count_;
}

}  // namespace kvt::clock

#pragma once
// Pending timers in order of due time, shared by the real and the fake clock.
// Every member is called with `mutex` held.

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/clock.h"

namespace kvt::clock::detail {

class TimerQueue {
 public:
  struct Due {
    TimerId id;
    std::uint64_t due_ms;
    std::shared_ptr<TimerCallback> callback;
    // What ran before it: a fake clock's callback may advance the clock and
    // run others inside itself.
    TimerId outer_running;
    std::thread::id outer_thread;
  };

  TimerId Start(std::uint64_t due_ms, std::uint64_t period_ms, TimerCallback callback);
  // Waits (on `lock`) while the timer's callback runs on another thread.
  bool Cancel(TimerId id, std::unique_lock<std::mutex>& lock);
  std::optional<std::uint64_t> NextDue() const;
  // The earliest timer due at or before `upto`, marked running; a periodic
  // one is already set again for its next period.
  std::optional<Due> TakeDue(std::uint64_t upto);
  // The callback of `due` has returned.
  void Finished(const Due& due);
  std::size_t Pending() const { return timers_.size(); }

  std::mutex mutex;
  std::condition_variable changed;  // a timer came, went or finished running

 private:
  struct Entry {
    std::uint64_t due_ms;
    std::uint64_t period_ms;
    std::shared_ptr<TimerCallback> callback;
  };
  TimerId next_id_ = 1;
  std::map<std::pair<std::uint64_t, TimerId>, TimerId> order_;  // (due, id): ties keep start order
  std::map<TimerId, Entry> timers_;
  TimerId running_ = 0;
  std::thread::id running_thread_;
};

}  // namespace kvt::clock::detail

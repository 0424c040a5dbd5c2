/*
 * Keeps timers by id and, beside that, an order by due time and then id, so ties go to the one
 * started first. Callers hold the mutex, and follow each TakeDue with Finished once the callback
 * has run.
 */
#include "timer_queue.h"

namespace kvt::clock::detail {

TimerId TimerQueue::Start(std::uint64_t due_ms, std::uint64_t period_ms, TimerCallback callback) {
  const TimerId id = next_id_++;
  timers_.emplace(id, Entry{due_ms, period_ms, std::make_shared<TimerCallback>(std::move(callback))});
  order_.emplace(std::make_pair(due_ms, id), id);
  changed.notify_all();
  return id;
}

bool TimerQueue::Cancel(TimerId id, std::unique_lock<std::mutex>& lock) {
  bool pending = false;
  if (auto it = timers_.find(id); it != timers_.end()) {
    order_.erase(std::make_pair(it->second.due_ms, id));
    timers_.erase(it);
    pending = true;
    changed.notify_all();
  }
  // Waits out a callback running on another thread; a callback cancelling itself would wait
  // forever.
  changed.wait(lock, [&] { return running_ != id || running_thread_ == std::this_thread::get_id(); });
  return pending;
}

std::optional<std::uint64_t> TimerQueue::NextDue() const {
  if (order_.empty()) return std::nullopt;
  return order_.begin()->first.first;
}

std::optional<TimerQueue::Due> TimerQueue::TakeDue(std::uint64_t upto) {
  if (order_.empty() || order_.begin()->first.first > upto) return std::nullopt;
  const TimerId id = order_.begin()->second;
  order_.erase(order_.begin());
  auto it = timers_.find(id);
  // Remembers the timer already running, for a callback that advances the fake clock and so nests
  // another.
  Due due{id, it->second.due_ms, it->second.callback, running_, running_thread_};
  if (it->second.period_ms == 0) {
    timers_.erase(it);
  } else {
    // Counted from the old due time, so a late firing does not shift later ones.
    it->second.due_ms += it->second.period_ms;
    order_.emplace(std::make_pair(it->second.due_ms, id), id);
  }
  running_ = id;
  running_thread_ = std::this_thread::get_id();
  return due;
}

void TimerQueue::Finished(const Due& due) {
  running_ = due.outer_running;
  running_thread_ = due.outer_thread;
  changed.notify_all();
}

}  // namespace kvt::clock::detail

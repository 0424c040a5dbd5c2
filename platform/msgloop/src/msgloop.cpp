/*
 * Keeps posted messages, timers and a quit request behind one epoll descriptor, which covers the
 * event wake_ and the timer alarm_. Post and Quit change the shared state under mutex_ and then
 * set wake_, while SetTimer and KillTimer re-aim alarm_ through ArmLocked. Run alternates
 * DispatchPending with a blocking poll, and each DispatchPending takes posted messages first, then
 * quit, then due timers. The handler is called with mutex_ released, so it may itself post, quit
 * or change timers. Until Init succeeds the other calls do nothing but report failure.
 */
#include "platform/msgloop.h"

#include <poll.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace kvt::msgloop {

MessageLoop::~MessageLoop() {
  if (epoll_fd_ >= 0) ::close(epoll_fd_);
}

err::Code MessageLoop::Init() {
  std::lock_guard<std::mutex> guard(mutex_);
  if (Ready()) return err::kAlreadyExists;
  // A failed Init may leave one of the two set up already, so a second try skips whatever has a
  // descriptor.
  if (wake_.Fd() < 0) {
    if (err::Code rc = wake_.Init(sync::Event::ResetMode::kAuto, false); rc != err::kSuccess) return rc;
  }
  if (alarm_.Fd() < 0) {
    if (err::Code rc = alarm_.Init(); rc != err::kSuccess) return rc;
  }
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) return err::LastError();
  for (int fd : {wake_.Fd(), alarm_.Fd()}) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    if (::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) != 0) {
      err::Code rc = err::LastError();
      ::close(ep);
      return rc;
    }
  }
  // Stored last because Ready() tests it: a half-registered loop never counts as ready.
  epoll_fd_ = ep;
  return err::kSuccess;
}

err::Code MessageLoop::Post(std::uint32_t id, std::uintptr_t wparam, std::intptr_t lparam) {
  if (id == kQuit) return err::kInvalidParameter;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!Ready()) return err::kInvalidHandle;
    // Counts just what is still in posted_. A batch already taken by DispatchPending leaves the
    // whole limit free to its handlers.
    if (posted_.size() >= kMaxPosted) return err::kNotEnoughQuota;
    posted_.push_back(Message{id, wparam, lparam});
  }
  // Set after the push. The other way round, the loop could use up the wake-up, find nothing and
  // sleep while the message waits.
  return wake_.Set();
}

err::Code MessageLoop::Quit(std::uint32_t exit_code) {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!Ready()) return err::kInvalidHandle;
    // A second Quit before the first is taken replaces its code.
    quit_ = true;
    quit_code_ = exit_code;
  }
  return wake_.Set();
}

err::Code MessageLoop::SetTimer(std::uintptr_t id, std::uint32_t period_ms) {
  if (period_ms < kMinTimerPeriodMs) period_ms = kMinTimerPeriodMs;
  std::lock_guard<std::mutex> guard(mutex_);
  if (!Ready()) return err::kInvalidHandle;
  std::chrono::milliseconds period(period_ms);
  timers_[id] = Timer{period, Clock::now() + period};
  ArmLocked();
  return err::kSuccess;
}

err::Code MessageLoop::KillTimer(std::uintptr_t id) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (!Ready()) return err::kInvalidHandle;
  if (timers_.erase(id) == 0) return err::kNotFound;
  ArmLocked();
  return err::kSuccess;
}

void MessageLoop::ArmLocked() {
  if (timers_.empty()) {
    alarm_.Cancel();
    return;
  }
  Clock::time_point earliest = Clock::time_point::max();
  for (const auto& [id, timer] : timers_) {
    if (timer.due < earliest) earliest = timer.due;
  }
  // Negative when the timer is already overdue, hence the clamp to zero below.
  auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(earliest - Clock::now());
  alarm_.Set(wait.count() > 0 ? wait : std::chrono::nanoseconds(0), std::chrono::nanoseconds(0));
}

std::uint32_t MessageLoop::Run(const Handler& handler) {
  if (!Ready()) return err::kInvalidHandle;
  for (;;) {
    if (auto code = DispatchPending(handler)) return *code;
    pollfd p{epoll_fd_, POLLIN, 0};
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
  }
}

std::optional<std::uint32_t> MessageLoop::DispatchPending(const Handler& handler) {
  if (!Ready()) return std::nullopt;
  // Clear the wake-ups before looking, so that one arriving from now on
  // leaves the descriptor readable for the next round.
  wake_.Wait(0);
  alarm_.Wait(0);

  std::deque<Message> batch;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // Takes the whole queue at once, so messages the handler posts wait for the next round and
    // cannot keep this one going forever.
    batch.swap(posted_);
  }
  for (const Message& m : batch) handler(m);

  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (quit_) {
      // Messages posted while the batch ran still come first; their posts
      // have left the descriptor readable.
      if (!posted_.empty()) return std::nullopt;
      // Quit's own wake-up is used up here; a later Post sets it again.
      wake_.Wait(0);
      quit_ = false;
      return quit_code_;
    }
  }
  DeliverDueTimers(handler);
  return std::nullopt;
}

void MessageLoop::DeliverDueTimers(const Handler& handler) {
  // Ids rather than iterators, since a handler may erase timers from the map while the list is
  // being worked through.
  std::vector<std::uintptr_t> due;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    const Clock::time_point now = Clock::now();
    for (auto& [id, timer] : timers_) {
      if (timer.due > now) continue;
      due.push_back(id);
      // Keep the beat; after a stall, go on from now rather than catch up.
      timer.due += timer.period;
      // With a period of 50 ms and a due time of 100, delivery at 110 gives 150, but delivery at
      // 400 gives 450 and the missed periods are dropped.
      if (timer.due <= now) timer.due = now + timer.period;
    }
    ArmLocked();
  }
  for (std::uintptr_t id : due) {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      // A handler before this one may have killed the timer or asked to quit.
      if (quit_ || timers_.count(id) == 0) continue;
    }
    handler(Message{kTimer, id, 0});
  }
}

}  // namespace kvt::msgloop

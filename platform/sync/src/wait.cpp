/*
 * Waits on one or several objects through their descriptors, with eventfd behind events and
 * timerfd behind timers. ppoll only shows that an object looks signalled; a waiter then locks that
 * object's mutex_ and calls TakeLocked, which settles whether the signal is still there. WaitAny
 * takes from the first ready object in list order, while WaitAll holds the locks of the whole list
 * and takes every signal or none. Event and WaitableTimer need Init first, as their other
 * operations report a negative fd_ as an invalid handle or as not signalled.
 */
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <ctime>
#include <optional>

#include "platform/sync.h"

namespace kvt::sync {
namespace {

// poll reports errors and hang-ups without being asked. Counting them as ready keeps WaitAll from
// listing such a descriptor as missing, where each poll would return at once.
constexpr short kReadyEvents = POLLIN | POLLERR | POLLHUP;

using Clock = std::chrono::steady_clock;

// The end of a wait; none for an infinite one.
std::optional<Clock::time_point> DeadlineFor(std::uint32_t timeout_ms) {
  if (timeout_ms == kInfinite) return std::nullopt;
  return Clock::now() + std::chrono::milliseconds(timeout_ms);
}

// poll() on the descriptors until something is ready or the deadline passes.
// Returns the number ready (0 on time-out), or a negative errno.
int PollUntil(pollfd* fds, std::size_t count, const std::optional<Clock::time_point>& deadline) {
  for (;;) {
    timespec left{};
    timespec* timeout = nullptr;
    if (deadline) {
      // Worked out afresh each round, so a wait interrupted by signals still ends at its deadline.
      // A deadline already past becomes 0, because ppoll refuses a negative time; descriptors that
      // are ready are still reported then.
      auto remaining = std::chrono::duration_cast<std::chrono::nanoseconds>(*deadline - Clock::now());
      if (remaining.count() < 0) remaining = std::chrono::nanoseconds(0);
      left.tv_sec = static_cast<time_t>(remaining.count() / 1'000'000'000);
      left.tv_nsec = static_cast<long>(remaining.count() % 1'000'000'000);
      timeout = &left;
    }
    int n = ::ppoll(fds, count, timeout, nullptr);
    if (n >= 0) return n;
    if (errno != EINTR) return -errno;
  }
}

bool FdReadable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & kReadyEvents) != 0;
}

// One read drains the whole count: after three Sets the eventfd holds 3, and the read leaves 0.
// Events and timers open their descriptors non-blocking, so an empty one returns false instead of
// stalling the caller, who may hold mutex_.
bool ReadCounter(int fd) {
  std::uint64_t value = 0;
  for (;;) {
    ssize_t n = ::read(fd, &value, sizeof value);
    if (n == static_cast<ssize_t>(sizeof value)) return true;
    if (n < 0 && errno == EINTR) continue;
    return false;  // EAGAIN: nothing to take
  }
}

// A descriptor closed under a wait would otherwise read as ready forever.
bool AnyClosed(const std::array<pollfd, kMaxWaitObjects>& fds, std::size_t count) {
  return std::any_of(fds.begin(), fds.begin() + static_cast<std::ptrdiff_t>(count),
                     [](const pollfd& p) { return (p.revents & POLLNVAL) != 0; });
}

// Checks the list and fills the poll set; 0 when it can be waited on.
err::Code PrepareWait(std::span<Waitable* const> objects, std::array<pollfd, kMaxWaitObjects>* fds) {
  if (objects.empty() || objects.size() > kMaxWaitObjects) return err::kInvalidParameter;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    if (objects[i] == nullptr || objects[i]->Fd() < 0) return err::kInvalidHandle;
    (*fds)[i] = pollfd{objects[i]->Fd(), POLLIN, 0};
  }
  return err::kSuccess;
}

}  // namespace

bool Waitable::SignalledLocked() const { return FdReadable(Fd()); }

err::Code Waitable::Wait(std::uint32_t timeout_ms) {
  Waitable* self = this;
  // With one object the index got is 0, which reads as success.
  return WaitAny(std::span<Waitable* const>(&self, 1), timeout_ms).value;
}

WaitResult WaitAny(std::span<Waitable* const> objects, std::uint32_t timeout_ms) {
  std::array<pollfd, kMaxWaitObjects> fds{};
  if (err::Code rc = PrepareWait(objects, &fds); rc != err::kSuccess) return {false, rc};
  const auto deadline = DeadlineFor(timeout_ms);
  for (;;) {
    int n = PollUntil(fds.data(), objects.size(), deadline);
    if (n < 0) return {false, err::FromErrno(-n)};
    // A time-out is a normal end of a wait, so the first field stays true; false goes with error
    // codes.
    if (n == 0) return {true, kWaitTimeout};
    if (AnyClosed(fds, objects.size())) return {false, err::kInvalidHandle};
    for (std::size_t i = 0; i < objects.size(); ++i) {
      if ((fds[i].revents & kReadyEvents) == 0) continue;
      std::lock_guard<std::mutex> guard(objects[i]->mutex_);
      if (objects[i]->TakeLocked()) {
        // The value is not used. This load pairs with the release increment in Event::Set, so that
        // what the setter wrote before Set is visible here.
        objects[i]->handoff_.load(std::memory_order_acquire);
        return {true, static_cast<std::uint32_t>(i)};
      }
    }
    // Another waiter took every signal seen: wait on.
  }
}

WaitResult WaitAll(std::span<Waitable* const> objects, std::uint32_t timeout_ms) {
  std::array<pollfd, kMaxWaitObjects> fds{};
  if (err::Code rc = PrepareWait(objects, &fds); rc != err::kSuccess) return {false, rc};
  const std::size_t count = objects.size();
  // Taken in address order, so that two waits for all never deadlock.
  std::array<Waitable*, kMaxWaitObjects> ordered{};
  std::copy(objects.begin(), objects.end(), ordered.begin());
  std::sort(ordered.begin(), ordered.begin() + static_cast<std::ptrdiff_t>(count));
  // Sorting has put equal pointers side by side: a, b, a becomes a, a, b. A duplicate has to be
  // refused, since one thread would otherwise lock the same mutex_ twice below.
  if (std::adjacent_find(ordered.begin(), ordered.begin() + static_cast<std::ptrdiff_t>(count)) !=
      ordered.begin() + static_cast<std::ptrdiff_t>(count))
    return {false, err::kInvalidParameter};

  const auto deadline = DeadlineFor(timeout_ms);
  const std::optional<Clock::time_point> no_wait = Clock::time_point{};  // long past
  for (;;) {
    // Only looks, without blocking: a blocking poll on the full list would return as soon as one
    // object is ready, and the loop would spin until the rest were.
    int n = PollUntil(fds.data(), count, no_wait);
    if (n < 0) return {false, err::FromErrno(-n)};
    if (AnyClosed(fds, count)) return {false, err::kInvalidHandle};
    if (static_cast<std::size_t>(n) == count) {
      for (std::size_t i = 0; i < count; ++i) ordered[i]->mutex_.lock();
      // Checked again under all the locks, since another waiter or a Reset may have emptied an
      // object after the poll. Both need mutex_, so an event or timer seen signalled here stays so
      // until it is taken.
      bool all = std::all_of(ordered.begin(), ordered.begin() + static_cast<std::ptrdiff_t>(count),
                             [](const Waitable* w) { return w->SignalledLocked(); });
      if (all) {
        for (std::size_t i = 0; i < count; ++i) {
          ordered[i]->TakeLocked();
          ordered[i]->handoff_.load(std::memory_order_acquire);
        }
      }
      for (std::size_t i = count; i-- > 0;) ordered[i]->mutex_.unlock();
      if (all) return {true, 0};
      continue;
    }
    // Block on the ones not yet signalled; the others are looked at again
    // once these are.
    std::array<pollfd, kMaxWaitObjects> missing{};
    std::size_t m = 0;
    for (std::size_t i = 0; i < count; ++i) {
      // Fewer than count were ready, so at least one entry lands here. With a signalled and b not,
      // only b is polled, and a keeps its signal if the time runs out.
      if ((fds[i].revents & kReadyEvents) == 0) missing[m++] = pollfd{fds[i].fd, POLLIN, 0};
    }
    n = PollUntil(missing.data(), m, deadline);
    if (n < 0) return {false, err::FromErrno(-n)};
    if (n == 0) return {true, kWaitTimeout};
    if (AnyClosed(missing, m)) return {false, err::kInvalidHandle};
  }
}

Event::~Event() {
  if (fd_ >= 0) ::close(fd_);
}

err::Code Event::Init(ResetMode mode, bool initially_signalled) {
  if (fd_ >= 0) return err::kAlreadyExists;
  int fd = ::eventfd(initially_signalled ? 1 : 0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) return err::LastError();
  mode_ = mode;
  fd_ = fd;
  return err::kSuccess;
}

err::Code Event::Set() {
  if (fd_ < 0) return err::kInvalidHandle;
  // Done before the write, because a waiter may wake as soon as the write lands and its load must
  // already find this increment.
  handoff_.fetch_add(1, std::memory_order_release);
  const std::uint64_t one = 1;
  for (;;) {
    if (::write(fd_, &one, sizeof one) == static_cast<ssize_t>(sizeof one)) return err::kSuccess;
    if (errno == EINTR) continue;
    // The counter is full: the event is signalled already.
    if (errno == EAGAIN) return err::kSuccess;
    return err::LastError();
  }
}

err::Code Event::Reset() {
  if (fd_ < 0) return err::kInvalidHandle;
  // Under the lock, a Reset cannot slip in between WaitAll's check of the signals and its taking
  // of them.
  std::lock_guard<std::mutex> guard(mutex_);
  ReadCounter(fd_);
  return err::kSuccess;
}

bool Event::IsSignalled() const { return fd_ >= 0 && FdReadable(fd_); }

// An automatic event is drained, so one waiter gets through. A manual one is only looked at and
// stays signalled for every waiter until Reset.
bool Event::TakeLocked() { return mode_ == ResetMode::kAuto ? ReadCounter(fd_) : SignalledLocked(); }

WaitableTimer::~WaitableTimer() {
  if (fd_ >= 0) ::close(fd_);
}

err::Code WaitableTimer::Init() {
  if (fd_ >= 0) return err::kAlreadyExists;
  // The monotonic clock ignores changes to the wall clock, so setting the system time does not
  // move a due time.
  int fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (fd < 0) return err::LastError();
  fd_ = fd;
  return err::kSuccess;
}

err::Code WaitableTimer::Set(std::uint32_t due_ms, std::uint32_t period_ms) {
  return Set(std::chrono::milliseconds(due_ms), std::chrono::milliseconds(period_ms));
}

namespace {
// Splits into whole seconds and the rest: 1500 ms arrives as 1'500'000'000 ns and gives 1 s and
// 500'000'000 ns.
timespec ToTimespec(std::chrono::nanoseconds d) {
  return timespec{static_cast<time_t>(d.count() / 1'000'000'000),
                  static_cast<long>(d.count() % 1'000'000'000)};
}
}  // namespace

err::Code WaitableTimer::Set(std::chrono::nanoseconds due, std::chrono::nanoseconds period) {
  if (fd_ < 0) return err::kInvalidHandle;
  if (due.count() < 0 || period.count() < 0) return err::kInvalidParameter;
  // A zero due time would disarm a timerfd; the original signals at once.
  if (due.count() == 0) due = std::chrono::nanoseconds(1);
  // itimerspec holds the repeat interval first and the first expiry second; a zero interval makes
  // the timer fire once.
  itimerspec spec{ToTimespec(period), ToTimespec(due)};
  std::lock_guard<std::mutex> guard(mutex_);
  // Arming again also discards expiries nobody has read, so a signal from the earlier setting does
  // not carry over.
  if (::timerfd_settime(fd_, 0, &spec, nullptr) != 0) return err::LastError();
  return err::kSuccess;
}

err::Code WaitableTimer::Cancel() {
  if (fd_ < 0) return err::kInvalidHandle;
  itimerspec off{};
  std::lock_guard<std::mutex> guard(mutex_);
  if (::timerfd_settime(fd_, 0, &off, nullptr) != 0) return err::LastError();
  return err::kSuccess;
}

// The read yields the number of expiries since the last one, and just the fact that there were
// some is used: five missed periods satisfy one wait.
bool WaitableTimer::TakeLocked() { return ReadCounter(fd_); }

}  // namespace kvt::sync

// The deadlock watchdog, its thread and the KSV mode.

#include "termproxy/timing/watchdog.h"

#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "outside/zebapi.h"
#include "termproxy/diag/log.h"
#include "termproxy/diag/run_state.h"
#include "termproxy/pelivox/pelivox.h"
#include "termproxy/transport/rudp.h"
#include "termproxy/zbmlink/zbm_link.h"

namespace kvt::vorx {

// Shared between the watchdog's thread, which raises the flag and runs the counts, and the main
// thread, which takes the flag in its tick and switches KSV mode.
WatchdogValues Watchdog;

namespace {

constexpr std::int64_t kNsPerSecond = 1'000'000'000;
constexpr std::int64_t kPeriodNs = 100'000'000;

const std::uint8_t* TemplateBytes(Tpl id) { return Template(id).data; }

}  // namespace

// Chosen by the mode at the moment of the call, so a caller that changes the mode must store it
// first. The bytes belong to the template; callers don't free them.
const std::uint8_t* CurrentWatchdogMessage() {
  return TemplateBytes(Watchdog.ksv_mode.load() != 0 ? Tpl::k1E_05_12_03_84 : Tpl::k1E_05_12_00_1E);
}

// Used both by the tick's refresh and by SetKsvMode, so the two reach the same sets.
bool TakesWatchdogRefresh(const SetDataBlock& row) {
  const std::int16_t state = row.state;
  if (state <= set_state::kDownloadPending || row.watchdog_support == 0) return false;
  if (state == set_state::kOffline) return false;
  // A set in a call through another gateway is watched by that far end.
  if (state == set_state::kInCall) {
    const auto far_end = static_cast<std::uint32_t>(row.FarEnd[0]);
    // A far end of 0 doesn't exclude the set; only a known address that differs from the published
    // one does.
    if (far_end != 0 && far_end != PublishedAddress) return false;
  }
  return true;
}

// Sends the new message at once instead of leaving it to the next refresh. The table lock is held
// from the mode change to the last send, and the tick's pass over the sets takes the same lock.
void SetKsvMode(bool on) {
  SetTableGuard guard(SetTableLock);
  Watchdog.ksv_mode = on ? 1 : 0;
  if (on) {
    LogMessage("* KSV extending watchdog timer to 15 minutes.\r\n", kSevInfo);
    // The running refresh count is not restarted. OnTimer compares with >=, so if the period later
    // drops below the count, the next call raises the flag.
    Watchdog.refresh_period = kKsvRefreshTicks;
    Watchdog.ksv_countdown = kKsvTicks;
  } else {
    LogMessage("* KSV resetting default watchdog timer.\r\n", kSevInfo);
    Watchdog.refresh_period = kRefreshTicks;
    // Zero stops the countdown, so no further switch-off is posted.
    Watchdog.ksv_countdown = 0;
  }
  const std::uint8_t* message = CurrentWatchdogMessage();
  for (int i = 0; i <= HighestSetIndex && i < kMaxSets; ++i) {
    if (TakesWatchdogRefresh(SetTable[static_cast<std::size_t>(i)])) SendTemplate(i, message, true);
  }
}

// ---- The watchdog's body ------------------------------------------------------------

bool DeadlockWatchdog::AnySetOnLine() const {
  const int highest = HighestSetIndex;
  for (int i = 0; i <= highest && i < kMaxSets; ++i) {
    const std::int16_t state = SetTable[static_cast<std::size_t>(i)].state;
    if (state == set_state::kOnLine || state == set_state::kInCall) return true;
  }
  return false;
}

// Once the time is recorded, OnTimer no longer checks the counters and only measures the grace
// period, so the line is logged once.
void DeadlockWatchdog::Fatal(const char* text, std::uint64_t now_ms) {
  fatal_at_ms_ = static_cast<std::int64_t>(now_ms);
  LogMessage(text, kSevFatal);
}

// Expects to be called every 100 ms; its limits and periods are numbers of calls. Only starvation
// and the grace period after a fatal line are measured on the clock.
void DeadlockWatchdog::OnTimer() {
  ++calls_;
  RudpLogOnceFlag = 1;
  const std::uint64_t now_ms = clock_.NowMs();

  if (--stamp_countdown_ <= 0) {
    ArmTimeStamp(std::chrono::system_clock::to_time_t(clock_.Wall()));
    stamp_countdown_ = kStampTicks;
  }

  // Whole seconds passed on the monotonic clock: a step of the wall clock is
  // no starvation, and a stop of one second is none either, wherever it
  // falls between two seconds.
  if (last_ms_ >= 0) {
    // Whole seconds by integer division: 1990 ms counts as 1 and 2000 ms as 2. A negative last_ms_
    // marks the first call, which has nothing to compare with.
    const auto gap = static_cast<std::int64_t>(now_ms - static_cast<std::uint64_t>(last_ms_)) / 1000;
    if (gap > kStarvationMinGap && gap < kStarvationMaxGap)
      LogPrintf(kSevInfo, "\r\n*** %d second CPU starvation ******\r\n", static_cast<int>(gap));
  }
  last_ms_ = static_cast<std::int64_t>(now_ms);

  if (const std::int64_t fatal_at = fatal_at_ms_.load(); fatal_at >= 0) {
    // The fatal line asked for the stop; a stop that hangs is cut short.
    if (!ended_ && now_ms - static_cast<std::uint64_t>(fatal_at) >= kFatalExitGraceMs) {
      // Set before the call so that a hook that returns isn't called again on the next tick.
      ended_ = true;
      hooks_.EndProcess(ShutdownCondition.load());
    }
  } else if (HighestSetIndex != -1 && Watchdog.ksv_mode.load() == 0) {
    // An idle link is not a blocked one: the counters only run while the
    // socket thread is at work or has frames in flight.
    if (hooks_.LinkBusy()) {
      ++SocketWriteCounter;
      ++SocketReadCounter;
    }
    if (SocketWriteCounter.load() > kWriteBlockedTicks) {
      // With no set on line or in a call, a blocked link harms nobody: the counter restarts and
      // the process goes on. Writes are tested first, so when both are over the limit only the
      // write is dealt with in that call.
      if (AnySetOnLine()) {
        Fatal("VORX is blocked on socket write; shutting down.\r\n", now_ms);
      } else {
        SocketWriteCounter = 0;
      }
    } else if (SocketReadCounter.load() > kReadBlockedTicks) {
      if (AnySetOnLine()) {
        Fatal("VORX is blocked on socket read; shutting down.\r\n", now_ms);
      } else {
        SocketReadCounter = 0;
      }
    }
  }

  // Counts up despite its name: with a period of 50 the flag rises on calls 50, 100 and so on.
  std::uint32_t countdown = Watchdog.refresh_countdown.load() + 1;
  if (countdown >= Watchdog.refresh_period.load()) {
    countdown = 0;
    Watchdog.refresh_flag = 1;
  }
  Watchdog.refresh_countdown = countdown;

  // SetKsvMode on the main thread may restart the countdown meanwhile.
  std::uint32_t ksv = Watchdog.ksv_countdown.load();
  // A failed exchange loads the current value into ksv, so the loop tries again from that and
  // never overwrites a new countdown. It stops at 0 without going below.
  while (ksv != 0 && !Watchdog.ksv_countdown.compare_exchange_weak(ksv, ksv - 1)) {
  }
  // ksv holds the value before the decrement, so 1 means that this call reached 0. At 0 no
  // countdown was running, and nothing is posted.
  if (ksv == 1) hooks_.PostKsvOff();
}

// ---- The thread ---------------------------------------------------------------------

namespace {

std::int64_t Nanoseconds(const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * kNsPerSecond + t.tv_nsec; }

timespec FromNanoseconds(std::int64_t ns) {
  return timespec{static_cast<time_t>(ns / kNsPerSecond), static_cast<long>(ns % kNsPerSecond)};
}

std::int64_t MonotonicNow() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return Nanoseconds(now);
}

std::atomic<MainThreadPoster> g_post{nullptr};

class ProcessHooks final : public DeadlockWatchdog::Hooks {
 public:
  bool LinkBusy() override { return RudpLinkBusy(); }
  void PostKsvOff() override {
    // Without a registered poster the switch-off is dropped. Posting moves SetKsvMode, with its
    // lock and its sends, off the watchdog's thread.
    if (MainThreadPoster post = g_post.load()) post([] { SetKsvMode(false); });
  }
  // _exit runs no destructors and no exit handlers, which could hang just like the stop that is
  // being cut short.
  void EndProcess(std::int32_t exit_code) override {
    ::_exit(ZebApiExitCode(static_cast<err::Code>(exit_code)));
  }
};

// The order matters: watchdog is built from hooks, so hooks must come first. The thread must be
// joined before this is destroyed, or std::thread terminates the process.
struct ProcessWatchdog {
  ProcessHooks hooks;
  DeadlockWatchdog watchdog{hooks, clock::RealClock()};
  std::atomic<bool> stop{false};
  std::thread thread;
};
std::unique_ptr<ProcessWatchdog> g_process;

}  // namespace

void RunWatchdogLoop(DeadlockWatchdog& watchdog, const std::atomic<bool>& stop) {
  std::int64_t next = MonotonicNow();
  while (!stop.load()) {
    // Deadlines are absolute and advance from the previous one, so the time OnTimer takes doesn't
    // add up to a drift.
    next += kPeriodNs;
    const timespec until = FromNanoseconds(next);
    // A signal ends the sleep early. Repeating it with the same absolute time waits just for the
    // rest.
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
    const std::int64_t now = MonotonicNow();
    // After a stall (the process stopped, the machine starved it) one call
    // takes the place of the periods missed.
    if (now - next >= kPeriodNs) next = now;
    watchdog.OnTimer();
    // An ordinary shutdown ends the loop here. After a fatal line it keeps running, because
    // OnTimer is what ends a stop that hangs.
    if (ShutdownFlag.load() != 0 && !watchdog.fatal_pending()) return;
  }
}

void RegisterMainThreadPoster(MainThreadPoster post) { g_post = post; }

void StartDeadlockWatchdog() {
  if (g_process) return;
  auto process = std::make_unique<ProcessWatchdog>();
  try {
    // The thread keeps this plain pointer. It stays valid when the unique_ptr is moved to
    // g_process, since the object itself doesn't move.
    ProcessWatchdog* p = process.get();
    process->thread = std::thread([p] { RunWatchdogLoop(p->watchdog, p->stop); });
  } catch (const std::system_error&) {
    LogMessage("**VORX was unable to initialize the deadlock timer.\r\n", kSevFatal);
    // g_process stays empty, so a later start can try again.
    return;
  }
  g_process = std::move(process);
}

void StopDeadlockWatchdog() {
  if (!g_process) return;
  g_process->stop = true;
  // The loop sees the flag only after its current sleep, so this can wait for about one period.
  // The object may go only after the join, as the loop uses its members.
  if (g_process->thread.joinable()) g_process->thread.join();
  g_process.reset();
}

// Covers the shared values only. What a DeadlockWatchdog keeps in itself, such as a pending fatal
// line, needs a new object.
void ResetWatchdogForTest() {
  Watchdog.refresh_countdown = 0;
  Watchdog.refresh_period = kRefreshTicks;
  Watchdog.refresh_flag = 0;
  Watchdog.ksv_mode = 0;
  Watchdog.ksv_countdown = 0;
  SocketWriteCounter = 0;
  SocketReadCounter = 0;
}

}  // namespace kvt::vorx

#pragma once
// The deadlock watchdog: a thread of its own that wakes every 100 ms on the
// monotonic clock, stamps the time once a second for the log, reports when
// the process got no processor time, stops VORX when the transport looks
// blocked while sets are on line, paces the sets' network-watchdog refresh
// and ends the backup-and-restore (KSV) mode after four hours. It never
// takes the set-table lock and never sends to a set: it reads atomics (the
// rows' states are WatchedFields) and posts what must send to the main
// thread. SetKsvMode switches the sets' network watchdog between the normal
// and the KSV time-out.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/clock.h"
#include "platform/errors.h"
#include "termproxy/sets/set_table.h"

namespace kvt::vorx {

// Ticks of 100 ms.
inline constexpr std::int16_t kStampTicks = 10;
inline constexpr std::int32_t kWriteBlockedTicks = 900;   // 90 s without a send
inline constexpr std::int32_t kReadBlockedTicks = 1200;   // 120 s without a read
inline constexpr std::uint32_t kRefreshTicks = 50;        // 5 s between refreshes
inline constexpr std::uint32_t kKsvRefreshTicks = 3000;   // 5 min in KSV mode
inline constexpr std::uint32_t kKsvTicks = 144000;        // four hours
// Starvation gaps are reported between these bounds (seconds).
inline constexpr std::int64_t kStarvationMinGap = 1;
inline constexpr std::int64_t kStarvationMaxGap = 5000;
// After its fatal line the watchdog gives the ordinary stop this long.
inline constexpr std::uint64_t kFatalExitGraceMs = 10000;

// What the watchdog shares with the tick and SetKsvMode. Atomics: the
// watchdog writes them on its own thread without any lock.
struct WatchdogValues {
  std::atomic<std::uint32_t> refresh_countdown{0};
  std::atomic<std::uint32_t> refresh_period{kRefreshTicks};
  // Set by the watchdog when the period is reached, cleared by the tick.
  std::atomic<std::int32_t> refresh_flag{0};
  std::atomic<std::int32_t> ksv_mode{0};
  std::atomic<std::uint32_t> ksv_countdown{0};
};
extern WatchdogValues Watchdog;

// The watchdog message of the current mode: 30 s, or 900 s in KSV mode.
const std::uint8_t* CurrentWatchdogMessage();
// A set that may get the watchdog message now: above state 3 with
// watchdog support, not off line, and not in a call with a far end other
// than ZebManager's published address. SetTableLock held.
bool TakesWatchdogRefresh(const SetDataBlock& row);

// Switches KSV mode, logs it, and sends the mode's watchdog message at once
// to every set that takes it. On the main thread (it sends).
void SetKsvMode(bool on);

// The watchdog's body, apart from its thread and clock so that a test
// drives it call by call with times of its own.
class DeadlockWatchdog {
 public:
  // What the watchdog does outside itself.
  class Hooks {
   public:
    virtual ~Hooks() = default;
    // The transport's socket thread is out of its wait or has frames in flight.
    virtual bool LinkBusy() = 0;
    // Runs SetKsvMode(false) on the main thread.
    virtual void PostKsvOff() = 0;
    // Reports the exit code and ends the process at once.
    virtual void EndProcess(std::int32_t exit_code) = 0;
  };

  // The clock gives the monotonic time (starvation, the end of a stop that
  // hangs) and the wall time (the stamp).
  explicit DeadlockWatchdog(Hooks& hooks, clock::Clock& clock = clock::Default()) : hooks_(hooks), clock_(clock) {}

  // One 100-ms call (DeadlockTimerProc).
  void OnTimer();

  // A fatal line was written and the process has not ended yet.
  bool fatal_pending() const { return fatal_at_ms_.load() >= 0; }
  std::uint64_t calls() const { return calls_.load(); }

 private:
  bool AnySetOnLine() const;
  void Fatal(const char* text, std::uint64_t now_ms);

  Hooks& hooks_;
  clock::Clock& clock_;
  std::int16_t stamp_countdown_ = 0;  // the first call stamps
  std::int64_t last_ms_ = -1;         // monotonic time of the previous call
  std::atomic<std::int64_t> fatal_at_ms_{-1};
  bool ended_ = false;
  std::atomic<std::uint64_t> calls_{0};
};

// The process's watchdog thread: absolute sleeps of 100 ms on the monotonic
// clock; after a stall it makes one call, not one per missed period. It
// ends when the shutdown flag is set, unless its own fatal line waits for
// the stop (then it ends the process itself after 10 s).
void StartDeadlockWatchdog();
// Ends the thread and waits for it (the end of the process).
void StopDeadlockWatchdog();
// How the process's watchdog has the main thread switch KSV mode off: app
// registers its PostToMainThread at start-up.
using MainThreadPoster = err::Code (*)(std::function<void()> task);
void RegisterMainThreadPoster(MainThreadPoster post);

// The thread's loop around any watchdog, until `stop` is set or the
// shutdown flag ends it; for the process and the benchmark.
void RunWatchdogLoop(DeadlockWatchdog& watchdog, const std::atomic<bool>& stop);

// Back to the state of a fresh run (tests).
void ResetWatchdogForTest();

}  // namespace kvt::vorx

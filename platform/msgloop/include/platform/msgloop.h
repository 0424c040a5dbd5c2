#pragma once
// The main thread's message queue, in place of a window's message loop:
// messages posted from any thread, window-style timers, a close message and
// quit. Run() drives it on its own; a Qt front-end or a poll loop watches
// Fd() and calls DispatchPending() instead, so both drive the same queue.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

#include "platform/errors.h"
#include "platform/sync.h"

namespace kvt::msgloop {

// Message ids, numbered as on the original window system.
inline constexpr std::uint32_t kClose = 0x0010;  // asks the program to end; its handler decides
inline constexpr std::uint32_t kQuit = 0x0012;   // never handled: it ends Run (see Quit)
inline constexpr std::uint32_t kTimer = 0x0113;  // wparam: the timer id
inline constexpr std::uint32_t kUser = 0x0400;   // first id for a program's own messages

// Posted messages waiting at once, as the original platform allows.
inline constexpr std::size_t kMaxPosted = 10000;
// Shortest timer period; a shorter one is raised to it, as on the original.
inline constexpr std::uint32_t kMinTimerPeriodMs = 10;

struct Message {
  std::uint32_t id = 0;
  std::uintptr_t wparam = 0;
  std::intptr_t lparam = 0;
  bool operator==(const Message&) const = default;
};

using Handler = std::function<void(const Message&)>;

// Every member may be called from any thread; the handler runs on the
// thread that calls Run or DispatchPending.
class MessageLoop {
 public:
  MessageLoop() = default;
  MessageLoop(const MessageLoop&) = delete;
  MessageLoop& operator=(const MessageLoop&) = delete;
  ~MessageLoop();

  // 183 when set up already, else 0 or the system's error. Every other call
  // fails with 6 (invalid handle) until this succeeded.
  err::Code Init();

  // Queues a message behind the others. 1816 when kMaxPosted are waiting;
  // 87 for kQuit, which goes through Quit. Not for signal handlers: it takes
  // a lock.
  err::Code Post(std::uint32_t id, std::uintptr_t wparam = 0, std::intptr_t lparam = 0);
  err::Code PostClose() { return Post(kClose); }

  // Ends the loop with this code once the messages posted before it (and any
  // posted while those are handled) are done. Timer messages come after
  // quit, so none is delivered once it is asked for.
  err::Code Quit(std::uint32_t exit_code);

  // Starts a timer, or restarts one with that id at its new period. Each
  // period that passes makes one kTimer message with the id; a timer whose
  // message is late does not pile up more (one message, then on at the
  // period).
  err::Code SetTimer(std::uintptr_t id, std::uint32_t period_ms);
  // 1168 (not found) for an id without a timer.
  err::Code KillTimer(std::uintptr_t id);

  // Handles messages until quit and returns the quit code; 6 when Init did
  // not succeed.
  std::uint32_t Run(const Handler& handler);

  // Handles what is pending now: the posted messages in order, then one
  // kTimer message for each timer that is due. Gives the quit code once quit
  // is reached (the loop may then be run again), else nothing.
  std::optional<std::uint32_t> DispatchPending(const Handler& handler);

  // Readable while anything is pending; -1 before Init.
  int Fd() const { return epoll_fd_; }

 private:
  using Clock = std::chrono::steady_clock;
  struct Timer {
    std::chrono::milliseconds period;
    Clock::time_point due;
  };

  bool Ready() const { return epoll_fd_ >= 0; }
  // With mutex_ held: points the timerfd at the earliest due timer.
  void ArmLocked();
  void DeliverDueTimers(const Handler& handler);

  std::mutex mutex_;
  std::deque<Message> posted_;              // guarded by mutex_
  bool quit_ = false;                       // guarded by mutex_
  std::uint32_t quit_code_ = 0;             // guarded by mutex_
  std::map<std::uintptr_t, Timer> timers_;  // guarded by mutex_
  sync::Event wake_;                        // set by Post and Quit
  sync::WaitableTimer alarm_;               // due at the earliest timer
  int epoll_fd_ = -1;
};

}  // namespace kvt::msgloop

#pragma once
// Threads as the system's code knows them: started with a body that returns
// an exit code, asked for that code (259 while the thread runs), waited for
// with a time-out, and given a priority on a best-effort basis.

#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "platform/errors.h"

namespace kvt::thread {

inline constexpr err::Code kStillActive = err::kStillActive;  // 259

// The original platform's thread priorities. On Linux they are nice values
// around the process's own (idle +19 ... normal 0 ... time critical -20).
enum class Priority : std::int8_t {
  kIdle,
  kLowest,
  kBelowNormal,
  kNormal,
  kAboveNormal,
  kHighest,
  kTimeCritical,
};

// Best effort: true when the priority took effect. A raise that the process
// may not make (no CAP_SYS_NICE) leaves the thread as it was and is not an
// error for the caller.
bool SetThreadPriority(std::uint32_t thread_id, Priority priority);
bool SetCurrentThreadPriority(Priority priority);

// The original platform's process priority classes. A thread's level counts
// from its process's class, so a class moves every thread of the process,
// those started later included: high is five nice steps above normal,
// real time ten.
enum class PriorityClass : std::int8_t { kNormal, kHigh, kRealtime };

// Best effort, as for threads: true when every thread of the process moved
// with the class. A raise the process may not make (no CAP_SYS_NICE, no
// RLIMIT_NICE) leaves it in the class it was in, and gives false.
bool SetProcessPriorityClass(PriorityClass priority_class);
PriorityClass ProcessPriorityClass();

// Names the calling thread for debuggers and ps; cut to 15 bytes.
void SetCurrentThreadName(std::string_view name);

// One thread with its exit code. A new thread starts at normal priority, not
// at the priority of the thread that started it.
//
// Destroying a Thread whose thread still runs asks it to stop (its stop
// token) and leaves it to end on its own: it is detached, never killed, as
// killing a thread can leave locks held. A body must therefore not use
// anything that its owner destroys; an owner that needs the thread gone calls
// RequestStop and Wait before it lets go.
class Thread {
 public:
  using Body = std::function<std::uint32_t(std::stop_token)>;

  explicit Thread(std::string name = {});
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  ~Thread();

  // 0 once the thread runs; 183 when this Thread was started already (the
  // first thread runs on untouched); else the system's error.
  err::Code Start(Body body);
  template <typename F>
  requires std::invocable<F&> && std::convertible_to<std::invoke_result_t<F&>, std::uint32_t> err::Code Start(
      F body) {
    return Start(
        Body([b = std::move(body)](std::stop_token) mutable { return static_cast<std::uint32_t>(b()); }));
  }

  // Never started: none. Running: 259. Ended: what the body returned.
  std::optional<std::uint32_t> ExitCode() const;
  // 0 once the thread has ended, 258 when timeout_ms passed first, 6 when it
  // was never started.
  err::Code Wait(std::uint32_t timeout_ms) const;
  // The thread's kernel id (as sync::CurrentThreadId gives it), 0 before Start.
  std::uint32_t Id() const;
  bool Running() const;

  // Cooperative stop: the body's stop token turns requested.
  void RequestStop();
  bool SetPriority(Priority priority) const;

 private:
  struct State;
  std::string name_;
  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace kvt::thread

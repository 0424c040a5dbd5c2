#pragma once
// What every thread of VORX shares about the run: the shutdown condition
// that becomes the exit code, the flag every thread loop ends on, the service
// mode, and the main window's queue, which is also the trace window's. A
// fatal log line ends the run through these: it sets the condition and posts
// the close message.

#include <atomic>
#include <cstdint>

#include "platform/msgloop.h"

namespace kvt::vorx {

// 666 at process start; 1 after a fatal log line; 0 after the quit message
// of an ordinary stop. It becomes the exit code.
inline constexpr std::int32_t kShutdownConditionAtStart = 666;
extern std::atomic<std::int32_t> ShutdownCondition;
// 0 while running; 1 from the first act of the shutdown on. Every thread
// loop ends when it sees 1.
extern std::atomic<std::int32_t> ShutdownFlag;
// 1 when VORX runs as a service (set once the windows exist).
extern std::atomic<std::int32_t> ServiceModeFlag;

// Messages of the main window besides msgloop's close, quit and timer.
inline constexpr std::uint32_t kWmCommand = 0x0111;     // wparam: the command id
inline constexpr std::uint32_t kWmSysCommand = 0x0112;  // wparam: the system command
inline constexpr std::uintptr_t kScClose = 0xF060;
// A task posted to the main thread (PostToMainThread).
inline constexpr std::uint32_t kWmRunTask = msgloop::kUser + 1;

// The main thread's queue: without a display it is the whole main window.
msgloop::MessageLoop& MainWindow();

}  // namespace kvt::vorx

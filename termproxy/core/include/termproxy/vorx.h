#pragma once
// The process of VORX from entry to exit: the single instance, the main
// window (the main thread's message queue, with or without a display),
// service or window mode, the start-up sequence, the message loop and the
// shutdown. Every later failure ends the same way: a fatal log line sets the
// shutdown condition and posts the close message; the close message ends
// the message loop and the shutdown runs.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/errors.h"
#include "platform/msgloop.h"
#include "platform/sync.h"

namespace kvt::vorx {

inline constexpr const char* kVersion = "36.160.50.12";
inline constexpr const char* kClassName = "VORX";  // also the single-instance name
inline constexpr const char* kWindowTitle = "PELIVOX Terminal Proxy Server";
// The program file name that the logging service is told.
inline constexpr const char* kProgramFileName = "vorx";

// 666 at process start; 1 after a fatal log line; 0 after the quit message
// of an ordinary stop. It becomes the exit code.
inline constexpr std::int32_t kShutdownConditionAtStart = 666;
extern std::atomic<std::int32_t> ShutdownCondition;
// 0 while running; 1 from the first act of the shutdown on. Every thread
// loop ends when it sees 1.
extern std::atomic<std::int32_t> ShutdownFlag;
// 1 when VORX runs as a service (set once the windows exist).
extern std::atomic<std::int32_t> ServiceModeFlag;
// Set at shutdown: the transport's receive operation then returns -1, which
// ends the receive thread. Made by StartRudp.
extern sync::Event ReceiveWakeEvent;
// The transport socket; 0xFFFF while none is open.
inline constexpr std::uint16_t kNoRudpSocket = 0xFFFF;
extern std::uint16_t RudpSocketNumber;
// The remote-gateway mode setting as configured (it stays for the run) and
// the run-time flag made from it, which the LYM handling switches off.
extern bool RemoteGatewayModeConfigured;
extern std::atomic<bool> RemoteGatewayMode;

// ---- The main window ---------------------------------------------------------

// Messages of the main window besides msgloop's close, quit and timer.
inline constexpr std::uint32_t kWmCommand = 0x0111;     // wparam: the command id
inline constexpr std::uint32_t kWmSysCommand = 0x0112;  // wparam: the system command
inline constexpr std::uintptr_t kScClose = 0xF060;
// A task posted to the main thread (PostToMainThread).
inline constexpr std::uint32_t kWmRunTask = msgloop::kUser + 1;

// The id of the 100-ms tick timer.
inline constexpr std::uintptr_t kTickTimerId = 0;

msgloop::MessageLoop& MainWindow();
// The window procedure: each row of the main window's message table, or
// nothing for a message it does not know.
void MainWndProc(const msgloop::Message& message);
// The main window's command handler: 0 for a handled command, 50 for an
// unknown one, or the About box's result.
err::Code OnCommand(std::uintptr_t command);
// The close message, from whatever source: in service mode the service stop
// is reported; then the quit message is posted. The window stays.
void OnClose();

// Queues `task` for the main thread (it runs there, or never once the loop
// has ended).
err::Code PostToMainThread(std::function<void()> task);
// Runs `task` on the main thread and waits for its result: 1460 when it did
// not run within `timeout_ms` (the main thread is stuck or gone).
err::Code RunOnMainThread(std::function<err::Code()> task, int timeout_ms);

// ---- Start-up and shutdown -------------------------------------------------------

// The process: `vorx [--service | --window] [ZebManager host]`. Returns the
// exit status; the full exit code has been reported.
int VorxMain(int argc, const char* const* argv);

// The start-up sequence: 0 when every step succeeded, 1 when one failed (it
// has logged why).
int InitApplication(const std::string& command_line);
// The transport socket, the receive queue and the dispatcher: 0 or the
// failing step's error.
err::Code StartRudp();
// The fixed order of the stop; 0. When another thread keeps the set table
// locked (a deadlock that the watchdog reported) for ShutdownSetTableWait,
// the sets, the media objects and the transport are left to the end of the
// process and the rest of the stop goes on.
int Shutdown();
extern std::chrono::milliseconds ShutdownSetTableWait;

// The exception guard's filter: logs the exception fatally, reports the
// shutdown condition as exit code and waits a second.
void TrapException(std::uint32_t exception_code);
// Runs `body` inside the process's exception guard: a processor fault or an
// exception that leaves it goes through TrapException and then on, to end
// the process in the platform's way.
void RunInExceptionGuard(const std::function<void()>& body);
// The exit handler: a shutdown condition other than 0 is logged fatally and
// reported as exit code.
void ReportShutdownCondition();

}  // namespace kvt::vorx

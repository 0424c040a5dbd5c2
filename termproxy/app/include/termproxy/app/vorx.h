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
#include "termproxy/config/config.h"
#include "termproxy/diag/exception_guard.h"
#include "termproxy/diag/run_state.h"
#include "termproxy/timing/tick.h"
#include "termproxy/transport/rudp.h"

namespace kvt::vorx {

inline constexpr const char* kClassName = "VORX";  // also the single-instance name
inline constexpr const char* kWindowTitle = "PELIVOX Terminal Proxy Server";

// The transport socket; 0xFFFF while none is open.
extern std::uint16_t RudpSocketNumber;

// ---- The main window ---------------------------------------------------------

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

// Registers with the lower libraries the handlers through which they reach
// upward: the receive thread's diversion of a remote set's datagrams, and
// the link's stimulus-port answers and published address. The set handler
// and the core's WELQ and stimulus messages get theirs when their libraries
// are built. Called first thing by VorxMain (and by tests).
void RegisterVorxHandlers();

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

// The exit handler: a shutdown condition other than 0 is logged fatally and
// reported as exit code.
void ReportShutdownCondition();

}  // namespace kvt::vorx

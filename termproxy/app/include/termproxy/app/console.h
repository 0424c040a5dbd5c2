#pragma once
// Ways into a running VORX without a window: the terminal, which shows the
// trace and takes command lines, and the control socket, through which an
// administrator's vorxctl follows the trace and runs the menu and the debug
// commands. Both speak the same command lines:
//
//   menu              the menu's items with their ids, names and states
//   menu ITEM         runs a menu command (its id or its name)
//   anything else     a debug command of the command-line strip

#include <string>
#include <string_view>

#include "platform/errors.h"
#include "platform/service.h"

namespace kvt::vorx {

// Runs one command line on the calling thread, which must be the main
// thread; its answer text goes to `output`.
err::Code RunConsoleCommand(std::string_view line, std::string* output);

// Runs a line typed in a window's strip or the terminal on the main thread;
// its answer, and the error of a failed command, go to the trace.
void RunCommandLineIntoTrace(std::string_view line);

// How long a control request waits for the main thread.
inline constexpr int kMainThreadWaitMs = 5000;

// The control socket's commands:
//   trace            the trace held so far, then every new line, for as long
//                    as the session stays
//   menu [ITEM]      as above
//   cli LINE         a debug command line
//   baxti ...        drives the in-process BAXTI emulator (setmedia/baxti_commands.h)
void AddControlCommands(service::ControlServer& control);
// Ends every trace follower and waits for them (before the process ends).
void StopControlCommands();

// The terminal as the trace window: the trace on standard output while the
// window is shown, command lines from standard input (window mode only).
void StartTerminal(bool read_commands);
void StopTerminal();

}  // namespace kvt::vorx

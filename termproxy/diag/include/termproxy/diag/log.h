#pragma once
// VORX's one log function. A line goes to the trace (trace.h) and, once
// the log is registered with QrvShared's logging service, to the log file
// VORX.log; from then on a fatal line also stops the program: it sets the
// shutdown condition to 1 and posts the close message to the main window.
// Texts carry their own line ends and are never used as a format.
//
// By custom "***" starts an error, "**" a notable event, "*" a change and
// "~RUDP" a transport message.

#include <cstdint>
#include <ctime>
#include <string>

#include "outside/qrvshared.h"
#include "platform/errors.h"

namespace kvt::vorx {

// Severities. Any value other than 0, 2 and 3 counts as fatal.
inline constexpr std::uint16_t kSevInfo = 0;
inline constexpr std::uint16_t kSevFatal = 1;
inline constexpr std::uint16_t kSevWarning = 2;
inline constexpr std::uint16_t kSevBanner = 3;

// What the log function hands QrvShared's log-write operation.
inline constexpr std::uint32_t kInfoEventId = 0x40FF03E8;  // information and banner lines
inline constexpr std::uint32_t kWarningEventId = 2000;
inline constexpr std::uint32_t kFatalEventId = 3000;

// How much detail is traced: a line of level N goes out while LoggingLevel
// is N or more (3 state changes and state-machine traces, 5 the most
// detailed). The registry's LoggingLevel sets it.
inline constexpr std::int32_t kDefaultLoggingLevel = 10;
inline constexpr std::int32_t kStateTraceLevel = 3;
extern std::int32_t LoggingLevel;

// Drops a null text and one whose first character is neither printable
// (0x20-0x7E) nor a carriage return.
// Lines caused by a datagram from a sender who is no known set pass a limit
// (stranger_log.h).
void LogMessage(const char* text, std::uint16_t severity);
// Logs the counts of held-back lines not yet reported (at the end of the run).
void ReportSuppressedLines();

// Formats with a constant format of the caller's (never a text from
// outside) and logs the result as one line.
void LogPrintf(std::uint16_t severity, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Registers VORX.log and then BAXTI.log with the logging service. 0 marks
// the log registered (also when BAXTI.log could not be had: its handle then
// stays 0); otherwise nothing is registered and the error is returned.
err::Code RegisterLog();
bool LogRegistered();
// The second handle (BAXTI.log), for the set side's MPM trace; 0 while the
// log is not registered.
QrvHandle BaxtiLogHandle();
// Deregisters both modules (tests; the process keeps its log to the end).
void UnregisterLog();

// ---- The once-a-second time stamp --------------------------------------------
// The deadlock watchdog arms it; it is written ahead of the next information
// or banner line of the log file (a warning or fatal line drops it) and
// ahead of the next line of the trace.

// "* ", the first 19 characters of the local time in asctime form, "\r\n".
std::string TimeStampText(std::time_t now);
// Rewrites the stamp text for `now` and sets both pending flags. Takes no
// lock but the stamp's own, which no holder keeps while taking another.
void ArmTimeStamp(std::time_t now);
// The current stamp text, read whole.
std::string CurrentTimeStamp();
// Takes the trace's pending flag (true when it was set).
bool TakeTraceTimeStamp();

}  // namespace kvt::vorx

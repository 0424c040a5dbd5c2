#pragma once
// ZebManager's main log, its RTP log and the system event log.
//
// A line is written only when its LogOptions bit is set: callers test it
// (LogOn) or use the helpers below, which do. The helpers take a format that
// is always a literal of ours; a text that came from a client or the core is
// only ever an argument, and goes through SafeText first.

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "outside/qrvshared.h"
#include "platform/errors.h"

namespace kvt::zbm {

// Severities of a line; each is selected by LogOptions bit 0, 1 or 2.
inline constexpr std::uint32_t kSeverityError = 1;
inline constexpr std::uint32_t kSeverityWarning = 2;
inline constexpr std::uint32_t kSeverityInformation = 4;

// Lines of the helpers are cut to this many characters.
inline constexpr std::size_t kLogTextMax = 128;

// Opens the RTP log ("ZebRtp.log") and the main log (the class name with
// ".log", one ".bak" generation kept) in the log folder.
void LogOpen();
// Closes both logs and the log mutex.
void LogClose();

// The main log file; empty while no log is open.
std::filesystem::path LogPath();
// The RTP log's handle (0 when not open).
QrvHandle RtpLogHandle();

// One line to the main log, under "ZebManagerLogMutex" (waited for at most
// 100 ms). 87 when the severity's low 16 bits are 0 or the text is empty; 13
// when no log is open; 1460 when the mutex was not got (the line is lost);
// else the logging service's result. Does not test LogOptions. An error line
// is in the file when this returns; other lines may still be on their way
// (their result is the last write's), and are in it after LogFlush or LogClose.
int LogWrite(std::uint32_t severity, std::string_view text);
// Returns once every line written so far is in the file.
void LogFlush();

// One entry in the system event log (syslog, the event id in the text).
int EventLogWrite(std::uint32_t severity, std::uint32_t event_id, std::string_view text);

// A text from a client or the core as it may reach a log: cut to `field`
// bytes (and at a NUL), control characters (line breaks among them) dropped.
std::string SafeText(std::string_view text, std::size_t field);

// The helpers: each tests its bit, formats at most kLogTextMax characters and
// writes. Error lines need bit 0, warnings bit 1, information bit 2;
// LogDetail writes an information line under another bit (for instance
// kLogDetails or kLogReservations).
void LogError(const char* format, ...) __attribute__((format(printf, 1, 2)));
void LogWarning(const char* format, ...) __attribute__((format(printf, 1, 2)));
void LogInfo(const char* format, ...) __attribute__((format(printf, 1, 2)));
void LogDetail(std::uint32_t option_bits, const char* format, ...) __attribute__((format(printf, 2, 3)));

// What the helpers share: `prefix` (may be null) then the formatted rest, cut
// to kLogTextMax characters, written at `severity`. Tests no bit.
void LogLineV(std::uint32_t severity, const char* prefix, const char* format, va_list args)
    __attribute__((format(printf, 3, 0)));

}  // namespace kvt::zbm

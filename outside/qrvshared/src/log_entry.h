#pragma once
// How one log entry reads: a single line whatever its text holds.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace kvt::qrvshared {

// Longer texts are cut, so that one entry stays one modest write.
inline constexpr std::size_t kMaxEntryText = 8192;

// The text as one line: its trailing line end is dropped; '\', CR, LF, tab,
// every other control byte and DEL are written as \\, \r, \n, \t and \xHH;
// with `escape_blank` a blank becomes \x20 (for fields that a blank ends).
std::string EscapeLine(std::string_view text, bool escape_blank = false);

struct FileEntry {
  std::timespec when{};
  pid_t pid = 0;
  std::uint32_t severity = 0;
  std::string_view module;
  std::uint32_t number = 0;  // kQrvNoEventId for none
  std::string_view text;
};

// "2026-12-21 18:46:56.123 [1234] 4 EPF(VORX) 1001 text\n" in local time;
// "-" stands for an empty module or no number.
std::string FormatFileLine(const FileEntry& entry);

// The system log's text: "VORX: event 0x40FF03E8: text".
std::string FormatEventLogText(std::string_view source, std::uint32_t event_id, std::string_view text);

// The syslog priority of a severity (1 error ... 4 information).
int EventLogPriority(std::uint32_t severity);

}  // namespace kvt::qrvshared

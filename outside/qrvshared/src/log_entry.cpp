/*
 * Turns a log entry into text for its two targets, a line in a file and a message for the system
 * log. Module or source and text pass through the same escaping, so no control byte, and thus no
 * line break, gets through from them; the file line's one LF is added at its end.
 */
#include "log_entry.h"

#include <syslog.h>

#include <cstdio>

#include "outside/qrvshared.h"
#include "platform/bytes.h"

namespace kvt::qrvshared {
namespace {

constexpr std::string_view kCutMark = "[...]";

// The local time of `seconds`: the C library's conversion takes a process-wide
// lock, so each thread keeps the last second it converted.
const std::tm& LocalTime(std::time_t seconds) {
  // The reference returned points into this thread's cache and holds until the same thread asks
  // for another second.
  thread_local std::time_t cached_seconds = -1;
  thread_local std::tm cached{};
  if (seconds != cached_seconds) {
    ::localtime_r(&seconds, &cached);
    cached_seconds = seconds;
  }
  return cached;
}

std::string_view DropLineEnd(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

}  // namespace

std::string EscapeLine(std::string_view text, bool escape_blank) {
  // Line ends go before the length is measured, so 8192 characters plus CR LF are not cut. The
  // limit counts bytes before escaping: 8192 control bytes grow to 32768 characters.
  text = DropLineEnd(text);
  bool cut = text.size() > kMaxEntryText;
  if (cut) text = text.substr(0, kMaxEntryText);
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    // Where char is signed, a byte like 0xC3 is negative and would pass for a control byte below
    // 0x20.
    auto byte = static_cast<unsigned char>(c);
    switch (c) {
      // `continue` goes on to the next character, past the check below; `break` leaves only the
      // switch.
      case '\\': out += "\\\\"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case '\t': out += "\\t"; continue;
      default: break;
    }
    if (byte < 0x20 || byte == 0x7F || (escape_blank && c == ' ')) {
      out += "\\x";
      bytes::AppendHexByte(&out, byte);
    } else {
      out += c;
    }
  }
  if (cut) out += kCutMark;
  return out;
}

std::string FormatFileLine(const FileEntry& entry) {
  const std::tm& local = LocalTime(entry.when.tv_sec);
  char head[96];
  std::snprintf(head, sizeof head, "%04d-%02d-%02d %02d:%02d:%02d.%03ld [%ld] %u ", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                static_cast<long>(entry.when.tv_nsec / 1000000), static_cast<long>(entry.pid), entry.severity);
  std::string line = head;
  // Blanks separate the fields, so the module's own are escaped. The text comes last and keeps its
  // blanks.
  line += entry.module.empty() ? std::string("-") : EscapeLine(entry.module, true);
  line += ' ';
  line += entry.number == kQrvNoEventId ? std::string("-") : std::to_string(entry.number);
  line += ' ';
  line += EscapeLine(entry.text);
  line += '\n';
  return line;
}

std::string FormatEventLogText(std::string_view source, std::uint32_t event_id, std::string_view text) {
  std::string out = EscapeLine(source);
  if (event_id != kQrvNoEventId) {
    out += ": event 0x" + bytes::HexNumber(event_id, 8);
  }
  out += ": ";
  out += EscapeLine(text);
  return out;
}

int EventLogPriority(std::uint32_t severity) {
  switch (severity) {
    case 1: return LOG_ERR;
    case 2: return LOG_WARNING;
    case 3: return LOG_NOTICE;
    default: return LOG_INFO;
  }
}

}  // namespace kvt::qrvshared

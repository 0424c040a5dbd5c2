#pragma once
// The wizard's one log: a line per step, written by every thread. Each line
// is one write(2) on a descriptor opened for appending, so lines of threads
// that log at once never interleave.

#include <filesystem>
#include <string>
#include <string_view>

namespace kvt::upgrade {

// $KVT_UPGRADE_LOG, else $XDG_STATE_HOME/kvt-upgrade/upgrade.log
// ($HOME/.local/state when XDG_STATE_HOME is unset).
std::filesystem::path LogPath();

// "%Y-%b%d %H:%M:%S | text\n"; an empty text writes a bare line end.
// Returns false when the log cannot be opened (the line is lost). The file
// is never followed through a symbolic link.
bool WriteLog(std::string_view text);

// printf-style convenience; the format is always one of our fixed texts,
// never text that came from outside.
bool WriteLogF(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The text without any character whose code is below 32 or above 127.
std::string StripControlChars(std::string_view text);

}  // namespace kvt::upgrade

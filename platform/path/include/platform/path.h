#pragma once
// Where things live: every program keeps all its files under one root
// ($KVT_ROOT, /var/lib/kvt when installed), and the Windows paths the system
// speaks of map into it.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/errors.h"

namespace kvt::path {

inline constexpr const char* kDefaultRoot = "/var/lib/kvt";
// sun_path holds 108 bytes with its terminating NUL.
inline constexpr std::size_t kMaxSocketPath = 107;

// $KVT_ROOT, or /var/lib/kvt when it is unset or empty.
std::filesystem::path Root();
// $KVT_ROOT only when it is set and not empty: programs that only tests start
// refuse to run without it rather than touch the installed root.
std::optional<std::filesystem::path> ExplicitRoot();
std::filesystem::path RunDir();   // Root()/run: locks, exit reports
std::filesystem::path PipeDir();  // Root()/pipe: every pipe and control socket

// "C:\Program Files\x.ini" -> Root()/drive_c/Program Files/x.ini. A path
// without a drive keeps its place (relative stays relative); '\' becomes '/'.
std::filesystem::path FromWindows(std::string_view windows_path);

// An environment variable as the system names it. The original platform
// ignores case in these names, so an exact match wins, then any other case.
std::optional<std::string> GetEnv(std::string_view name);

// Replaces each %NAME% by its value; an unknown or unterminated one stays.
std::string ExpandEnvironment(std::string_view text);

// The socket path of a pipe. `name` may be "NAME" or "\\.\pipe\NAME" (any
// case). Fails with 123 when the name is empty, holds '/' or NUL, or is "."
// or "..", so that no name reaches outside the pipe folder; with 206 when
// the path would pass 107 bytes.
err::Code PipePath(std::string_view name, std::filesystem::path* out);

// True when `p` lies at or below `root`, each taken with "." and ".." and
// the symbolic links that exist resolved, so that no spelling of a path
// leads out of the root unseen.
bool IsWithin(const std::filesystem::path& p, const std::filesystem::path& root);

// Creates a folder and its parents with the given mode for new folders.
err::Code EnsureDir(const std::filesystem::path& dir, unsigned mode = 0750);

}  // namespace kvt::path

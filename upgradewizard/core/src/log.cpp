/*
 * Appends time-stamped lines to the wizard's log and strips text to plain characters for other
 * readers. The path is worked out anew on each write, so a change of environment takes effect at
 * once. The file is opened and closed per line, so no handle is shared between calls.
 */
#include "upgradewizard/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <system_error>

namespace kvt::upgrade {

std::filesystem::path LogPath() {
  if (const char* explicit_path = std::getenv("KVT_UPGRADE_LOG"); explicit_path && *explicit_path)
    return explicit_path;
  std::filesystem::path state;
  if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg && *xdg) {
    state = xdg;
  } else {
    const char* home = std::getenv("HOME");
    state = std::filesystem::path(home && *home ? home : "/tmp") / ".local" / "state";
  }
  return state / "kvt-upgrade" / "upgrade.log";
}

bool WriteLog(std::string_view text) {
  const std::filesystem::path path = LogPath();
  std::error_code ignored;
  std::filesystem::create_directories(path.parent_path(), ignored);
  // O_NOFOLLOW makes the open fail if the last path component is a symlink; 0600 keeps a new log
  // private to its owner.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::string line;
  if (!text.empty()) {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[64];
    std::strftime(stamp, sizeof stamp, "%Y-%b%d %H:%M:%S", &local);
    line.append(stamp).append(" | ").append(text);
  }
  line.push_back('\n');
  const char* data = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(fd, data, left);
    // A signal may interrupt the write before any byte is taken; the same bytes are then tried
    // again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  ::close(fd);
  return true;
}

bool WriteLogF(const char* format, ...) {
  char buffer[2048];
  va_list args;
  va_start(args, format);
  // vsnprintf cuts the message to 2047 characters and always terminates it.
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  return WriteLog(buffer);
}

std::string StripControlChars(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Where char is signed, bytes above 127 would otherwise compare as negative.
    auto code = static_cast<unsigned char>(c);
    if (code >= 32 && code <= 127) out.push_back(c);
  }
  return out;
}

}  // namespace kvt::upgrade

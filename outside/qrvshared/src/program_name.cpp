/*
 * Gives the base name of the running executable, read through the /proc/self/exe link; the
 * caller's buffer is written only on success.
 */
#include <unistd.h>

#include <climits>
#include <cstring>
#include <string_view>

#include "outside/qrvshared.h"

namespace err = kvt::err;

err::Code QrvGetProgramFileName(const void* module, char* buffer, std::uint32_t length) {
  if (module != nullptr || buffer == nullptr || length == 0) return err::kInvalidParameter;
  char exe[PATH_MAX];
  // readlink adds no terminator, so n alone bounds the name.
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return err::LastError();
  std::string_view name(exe, static_cast<std::size_t>(n));
  constexpr std::string_view kDeleted = " (deleted)";  // the program file was replaced while running
  if (name.size() > kDeleted.size() && name.substr(name.size() - kDeleted.size()) == kDeleted)
    name.remove_suffix(kDeleted.size());
  if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  if (name.empty()) return err::kGenFailure;
  // The terminator needs a byte too: a name of 13 characters fails with length 13 and fits with
  // 14.
  if (name.size() >= length) return err::kInsufficientBuffer;
  std::memcpy(buffer, name.data(), name.size());
  buffer[name.size()] = '\0';
  return err::kSuccess;
}

// The version search over any file: it finds what a plain search of the
// whole input finds (the seven bytes after the first mark), wherever the
// 1000-byte reads cut the mark or the version, and never reads past the end.

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <string_view>

#include "termproxy/sets/firmware_files.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::istringstream in(text);
  char version[8];
  std::memset(version, 'x', sizeof version);
  const bool found = kvt::vorx::FindFirmwareVersion(in, version);

  constexpr std::string_view kMark = "FW Version Len07";
  const std::size_t at = text.find(kMark);
  const bool expected = at != std::string::npos && at + kMark.size() + 7 <= size;
  if (found != expected) std::abort();
  if (found && (std::memcmp(version, text.data() + at + kMark.size(), 7) != 0 || version[7] != '\0'))
    std::abort();
  return 0;
}

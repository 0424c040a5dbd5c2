// The profile reader and writer of basekit: the first line of the input names
// a section, the second a key, the rest is the file. Whatever the file, a
// write of a plain key reads back, and a delete leaves the key unreadable.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "outside/basekit.h"

namespace {

std::string_view NextLine(std::string_view* input) {
  const auto nl = input->find('\n');
  std::string_view line = input->substr(0, nl);
  input->remove_prefix(nl == std::string_view::npos ? input->size() : nl + 1);
  return line;
}

bool Plain(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
      return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string section(NextLine(&input));
  const std::string key(NextLine(&input));
  std::string value;
  const bool existed = IniFind(input, section, key, &value);
  if (!Plain(section) || !Plain(key)) return 0;
  const std::string written = IniReplace(input, section, key, "fuzzed value");
  if (!IniFind(written, section, key, &value) || value != "fuzzed value") std::abort();
  const std::string deleted = IniReplace(written, section, key, nullptr);
  // A key of the file is written in place, so deleting it then is deleting
  // it at once; a key that was not there is gone again (a file may name a
  // key twice: each delete takes the first).
  if (existed ? deleted != IniReplace(input, section, key, nullptr) : IniFind(deleted, section, key, &value))
    std::abort();
  return 0;
}

/*
 * Supplies the string, buffer and record-lookup helpers that the adapter exports build on, and
 * registers the library as it is loaded, through a constructor function that passes its own
 * address.
 */
#include <strings.h>

#include <cstring>

#include "netkit_internal.h"

namespace netkit {

std::string FillIn(Text format, const std::string& value) {
  std::string path = T(format);
  const auto at = path.find("%s");
  if (at != std::string::npos) path.replace(at, 2, value);
  return path;
}

// Longer text is cut to fit and the result is always terminated: with size 4, "ABCDE" is stored as
// "ABC".
void Put(char* out, const std::string& text, std::size_t size) {
  if (out == nullptr || size == 0) return;
  const std::size_t n = text.size() < size ? text.size() : size - 1;
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
}

std::string RecordValue(const char* record, const char* key) {
  SSInfo info;
  char value[kOut];
  if (!info.isOK() || info.getValue(record, key, value, sizeof value) <= 0) return std::string();
  return value;
}

bool StartsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

bool EqualNoCase(const std::string& a, const std::string& b) { return ::strcasecmp(a.c_str(), b.c_str()) == 0; }

// The caller's buffer must hold kOut bytes, since that is the size passed on.
int getDoDIfName(const char* interface_name, char* out) {
  SSInfo info;
  if (!info.isOK()) return info.getResult();
  return info.getValue(interface_name, T(kDoDIfName), out, kOut);
}

}  // namespace netkit

namespace {

__attribute__((constructor)) void Attach();

void Attach() {
  attachLibrary({netkit::kModule, 0x1000, 12}, reinterpret_cast<const void*>(&Attach));
}

}  // namespace

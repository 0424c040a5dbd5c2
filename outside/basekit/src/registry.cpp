/*
 * Wraps registry key operations in functions that return 1 on success and a packed ZDR error
 * otherwise. The work is done by the functions that take an open RegKey; the by-path overloads
 * open a key, hand it to the matching function and drop it afterwards. By-path reads and deletes
 * open without creating, so a missing path is an error, while by-path writes create the path. The
 * RegRoot argument is ignored throughout.
 */
#include <cstring>
#include <string>
#include <vector>

#include "outside/basekit.h"

namespace reg = kvt::registry;

namespace {

// Packs the platform error together with the code of the operation that failed. It is called only
// with a non-zero error.
int Fail(unsigned system_error, int code) { return ZDR_ERR_MAP_SYSERROR(system_error, kBasekitModule, code); }

// Opens a key by path for one helper call.
int Open(const char* path, bool create, RegKey* key) {
  if (path == nullptr) return ZDR_ERR(kBasekitModule, 4, kBasekitOpenKey);
  const unsigned rc = create ? reg::CreateKey(path, key) : reg::OpenKey(path, key);
  return rc == 0 ? 1 : Fail(rc, kBasekitOpenKey);
}

// Lets callers pass a null value name, which goes on to the key as an empty name.
const char* Name(const char* name) { return name == nullptr ? "" : name; }

}  // namespace

int openRegKey(RegRoot /*root*/, const char* path, RegKey* key, bool create) {
  if (key == nullptr) return ZDR_ERR(kBasekitModule, 4, kBasekitOpenKey);
  return Open(path, create, key);
}

int getRegValInfo(const RegKey& key, const char* name, REG_VALINFO* info) {
  reg::Type type = 0;
  std::uint32_t size = 0;
  // The null data pointer asks for the type and size alone, without fetching the value.
  const unsigned rc = key.QueryValue(Name(name), &type, nullptr, &size);
  if (rc != 0) return Fail(rc, kBasekitReadValue);
  // The info pointer is optional, so passing null turns the call into a plain existence check.
  if (info != nullptr) *info = {type, size};
  return 1;
}

// The size is both input and output: the buffer's capacity going in, and whatever the query
// reported coming out, also on failure. A 19-byte value read with 18 bytes of room fails and
// leaves 19 in *size, so the caller can retry with a buffer that fits.
int getRegBinVal(const RegKey& key, const char* name, void* out, std::size_t* size) {
  if (size == nullptr) return ZDR_ERR(kBasekitModule, 4, kBasekitReadValue);
  std::uint32_t room = static_cast<std::uint32_t>(*size);
  const unsigned rc = key.QueryValue(Name(name), nullptr, out, &room);
  *size = room;
  return rc == 0 ? 1 : Fail(rc, kBasekitReadValue);
}

int getRegStrVal(const RegKey& key, const char* name, char* out, std::size_t size) {
  if (out == nullptr || size == 0) return ZDR_ERR(kBasekitModule, 4, kBasekitReadValue);
  // Cleared before the read, so a caller that ignores the result sees an empty string and not old
  // buffer contents.
  out[0] = '\0';
  std::string text;
  const unsigned rc = key.ReadString(Name(name), &text);
  if (rc != 0) return Fail(rc, kBasekitReadValue);
  // The terminator must fit too: a 9-character text needs a size of 10. Text that is too long is
  // refused whole and never cut.
  if (text.size() + 1 > size) return Fail(kvt::err::kMoreData, kBasekitReadValue);
  std::memcpy(out, text.c_str(), text.size() + 1);
  return 1;
}

int getRegDWordVal(const RegKey& key, const char* name, std::uint32_t* out) {
  std::uint32_t value = 0;
  const unsigned rc = key.ReadDword(Name(name), &value);
  if (rc != 0) return Fail(rc, kBasekitReadValue);
  // Written only on success, so a default placed in *out by the caller survives a failed read.
  if (out != nullptr) *out = value;
  return 1;
}

int getRegIntVal(const RegKey& key, const char* name, int* out) {
  std::uint32_t value = 0;
  const int rc = getRegDWordVal(key, name, &value);
  // The cast keeps the bit pattern, so a stored 0xFFFFFFFF comes back as -1.
  if (rc > 0 && out != nullptr) *out = static_cast<int>(value);
  return rc;
}

int setRegBinVal(const RegKey& key, const char* name, const void* data, std::size_t size, std::uint32_t type) {
  // SetValue receives a 32-bit size, so a larger one is refused before the cast could shorten it.
  // Null data is accepted only for an empty value.
  if (size > 0xFFFFFFFFu || (data == nullptr && size != 0)) return ZDR_ERR(kBasekitModule, 4, kBasekitWriteValue);
  const unsigned rc = key.SetValue(Name(name), type, data, static_cast<std::uint32_t>(size));
  return rc == 0 ? 1 : Fail(rc, kBasekitWriteValue);
}

int setRegStrVal(const RegKey& key, const char* name, const char* text) {
  const unsigned rc = key.SetString(Name(name), text == nullptr ? "" : text);
  return rc == 0 ? 1 : Fail(rc, kBasekitWriteValue);
}

int setRegDWordVal(const RegKey& key, const char* name, std::uint32_t value) {
  const unsigned rc = key.SetDword(Name(name), value);
  return rc == 0 ? 1 : Fail(rc, kBasekitWriteValue);
}

int setRegIntVal(const RegKey& key, const char* name, int value) {
  return setRegDWordVal(key, name, static_cast<std::uint32_t>(value));
}

namespace {

// The by-path forms open the key for the one call.
template <typename Call>
int ByPath(const char* path, bool create, Call call) {
  RegKey key;
  // Success is positive, so zero or less ends the call with the open error and the callback never
  // runs.
  if (int rc = Open(path, create, &key); rc <= 0) return rc;
  return call(key);
}

}  // namespace

int getRegValInfo(RegRoot, const char* path, const char* name, REG_VALINFO* info) {
  return ByPath(path, false, [&](const RegKey& key) { return getRegValInfo(key, name, info); });
}
int getRegBinVal(RegRoot, const char* path, const char* name, void* out, std::size_t* size) {
  return ByPath(path, false, [&](const RegKey& key) { return getRegBinVal(key, name, out, size); });
}
int getRegStrVal(RegRoot, const char* path, const char* name, char* out, std::size_t size) {
  // The by-key function clears the buffer too, but it is not reached when the open fails, so the
  // clearing is needed here as well.
  if (out != nullptr && size > 0) out[0] = '\0';
  return ByPath(path, false, [&](const RegKey& key) { return getRegStrVal(key, name, out, size); });
}
int getRegDWordVal(RegRoot, const char* path, const char* name, std::uint32_t* out) {
  return ByPath(path, false, [&](const RegKey& key) { return getRegDWordVal(key, name, out); });
}
int getRegIntVal(RegRoot, const char* path, const char* name, int* out) {
  return ByPath(path, false, [&](const RegKey& key) { return getRegIntVal(key, name, out); });
}
int setRegBinVal(RegRoot, const char* path, const char* name, const void* data, std::size_t size,
                 std::uint32_t type) {
  return ByPath(path, true, [&](const RegKey& key) { return setRegBinVal(key, name, data, size, type); });
}
int setRegStrVal(RegRoot, const char* path, const char* name, const char* text) {
  return ByPath(path, true, [&](const RegKey& key) { return setRegStrVal(key, name, text); });
}
int setRegDWordVal(RegRoot, const char* path, const char* name, std::uint32_t value) {
  return ByPath(path, true, [&](const RegKey& key) { return setRegDWordVal(key, name, value); });
}
int setRegIntVal(RegRoot, const char* path, const char* name, int value) {
  return ByPath(path, true, [&](const RegKey& key) { return setRegIntVal(key, name, value); });
}
int delRegVal(RegRoot, const char* path, const char* name) {
  RegKey key;
  // A missing path fails here and carries the open-key code; the delete code is used only when the
  // value itself cannot be deleted.
  if (int rc = Open(path, false, &key); rc <= 0) return rc;
  const unsigned rc = key.DeleteValue(Name(name));
  return rc == 0 ? 1 : Fail(rc, kBasekitDelete);
}

// Deletes a key with everything below it by way of its parent. The path is split at the last
// backslash: for A\B\C the parent A\B is opened and the tree C is deleted from it. A path without
// a backslash is taken as a leaf under an empty parent path.
int delRegKey(RegRoot, const char* path) {
  if (path == nullptr || *path == '\0') return ZDR_ERR(kBasekitModule, 4, kBasekitDelete);
  std::string full(path);
  const std::size_t slash = full.find_last_of('\\');
  RegKey parent;
  const std::string parent_path = slash == std::string::npos ? std::string() : full.substr(0, slash);
  const std::string leaf = slash == std::string::npos ? full : full.substr(slash + 1);
  unsigned rc = reg::OpenKey(parent_path, &parent);
  // Runs only when the parent opened; both failures are reported under the delete code.
  if (rc == 0) rc = parent.DeleteTree(leaf);
  return rc == 0 ? 1 : Fail(rc, kBasekitDelete);
}

int firstSubKey(const RegKey& key, SubKeyCallback callback, void* context) {
  if (callback == nullptr) return ZDR_ERR(kBasekitModule, 4, kBasekitEnumerate);
  // The names are taken first, so a callback may change the key it walks.
  std::vector<std::string> names;
  for (std::uint32_t i = 0;; ++i) {
    std::string name;
    const unsigned rc = key.EnumKey(i, &name);
    // Running out of items is the normal end of the list. Other errors return before a single
    // callback has been made.
    if (rc == kvt::err::kNoMoreItems) break;
    if (rc != 0) return Fail(rc, kBasekitEnumerate);
    names.push_back(std::move(name));
  }
  for (const auto& name : names) {
    // The name pointer belongs to the local list, so a callback must copy what it wants to keep. A
    // non-zero answer ends the walk early, which still counts as success.
    if (callback(name.c_str(), context) != 0) break;
  }
  return 1;
}

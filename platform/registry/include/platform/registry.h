#pragma once
// The machine's configuration registry: keys under HKEY_LOCAL_MACHINE with
// typed values, shared by every process of the system.
//
// One database ($KVT_ROOT/registry.db) holds it. Every call is safe from any
// thread; a write is one transaction, so another process sees it as soon as
// the call returns and a crash never leaves half of it. Key and value names
// compare without regard to ASCII case, keep the case they were created
// with, and enumerate in case-insensitive ASCII order.
//
// Paths are backslash paths below HKEY_LOCAL_MACHINE, such as
// "SYSTEM\\CurrentControlSet\\Services\\VORX\\Configuration"; a leading
// "HKEY_LOCAL_MACHINE\\" or "HKLM\\" is accepted too. The empty path is
// HKEY_LOCAL_MACHINE itself.
//
// Results are the platform's numbers: 0 done, 2 no such key or value,
// 5 a key with subkeys cannot be deleted, 87 bad argument, 161 bad path,
// 234 buffer too small (the size needed is reported), 259 no more items in
// an enumeration, 1018 the key was deleted while open, 1630 a value of
// another type than a typed reader wants.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors.h"

namespace kvt::registry {

using Type = std::uint32_t;
inline constexpr Type kNone = 0;
inline constexpr Type kSz = 1;        // text with its terminating NUL
inline constexpr Type kExpandSz = 2;  // text with %NAME% references, not expanded here
inline constexpr Type kBinary = 3;
inline constexpr Type kDword = 4;     // 4 bytes, little-endian
inline constexpr Type kMultiSz = 7;   // NUL-terminated texts, then one more NUL

// What a change notification reports (the platform's filter bits).
inline constexpr std::uint32_t kNotifyName = 0x1;     // a subkey added or deleted
inline constexpr std::uint32_t kNotifyLastSet = 0x4;  // a value set or deleted
inline constexpr std::uint32_t kNotifyAll = kNotifyName | kNotifyLastSet;

// Longest key name (one path component) and value name, in bytes.
inline constexpr std::size_t kMaxKeyName = 255;
inline constexpr std::size_t kMaxValueName = 16383;

struct KeyInfo {
  std::uint32_t subkeys = 0;
  std::uint32_t max_subkey_name = 0;  // bytes, without a terminating NUL
  std::uint32_t values = 0;
  std::uint32_t max_value_name = 0;   // bytes, without a terminating NUL
  std::uint32_t max_value_data = 0;   // bytes
};

class Key;

// Opens an existing key. 2 when it (or a key on its path) is missing.
err::Code OpenKey(std::string_view path, Key* out);

// Opens a key, creating it and any missing parents. `created` (may be null)
// tells whether the key itself was made.
err::Code CreateKey(std::string_view path, Key* out, bool* created = nullptr);

// An open key. Move-only; closing it (or destroying it) cancels the change
// notifications armed through it.
class Key {
 public:
  Key() = default;
  ~Key();
  Key(Key&& other) noexcept;
  Key& operator=(Key&& other) noexcept;
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;

  bool IsOpen() const { return id_ != 0; }
  void Close();
  // The key's path as it was opened, without a root prefix.
  const std::string& Path() const { return path_; }

  err::Code OpenSubKey(std::string_view subpath, Key* out) const;
  err::Code CreateSubKey(std::string_view subpath, Key* out, bool* created = nullptr) const;

  // Reads a value in the platform's way. `type`, `data` and `size` may each
  // be null. On entry *size is the room at `data`; on return it is the size
  // of the value. A null `data` with a `size` asks for the size. A value
  // larger than the room gives 234 with *size and *type set and nothing
  // copied. The empty name is the key's default value.
  err::Code QueryValue(std::string_view name, Type* type, void* data, std::uint32_t* size) const;
  // The whole value, whatever its size.
  err::Code QueryValue(std::string_view name, Type* type, std::vector<std::uint8_t>* data) const;

  // Stores the bytes as they are (give texts with their terminating NUL).
  err::Code SetValue(std::string_view name, Type type, const void* data, std::uint32_t size) const;
  err::Code DeleteValue(std::string_view name) const;

  // Deletes a subkey (a relative path) that has no subkeys of its own;
  // 5 when it has some, as the platform does.
  err::Code DeleteSubKey(std::string_view subpath) const;
  // Deletes a subkey with everything below it. The empty subpath empties
  // this key: all its values and subkeys go, the key stays.
  err::Code DeleteTree(std::string_view subpath) const;

  // Index-based enumeration in case-insensitive order; 259 past the end.
  err::Code EnumKey(std::uint32_t index, std::string* name) const;
  // `type` and `data` may be null.
  err::Code EnumValue(std::uint32_t index, std::string* name, Type* type = nullptr,
                      std::vector<std::uint8_t>* data = nullptr) const;
  err::Code QueryInfo(KeyInfo* info) const;

  // Typed readers: 1630 when the value has another type (a DWORD must also
  // be 4 bytes long). ReadString takes REG_SZ and REG_EXPAND_SZ and returns
  // the text up to its first NUL.
  err::Code ReadDword(std::string_view name, std::uint32_t* out) const;
  err::Code ReadString(std::string_view name, std::string* out) const;
  // Typed writers: a DWORD as 4 little-endian bytes, a text with its NUL.
  err::Code SetDword(std::string_view name, std::uint32_t value) const;
  err::Code SetString(std::string_view name, std::string_view text, Type type = kSz) const;

  // Arms a one-shot change notification for this key, or for it and every
  // key below it. `filter` takes kNotifyName and kNotifyLastSet. The
  // callback runs once, on the process's notifier thread, after the first
  // change that matches (or after the key is deleted), whichever process
  // made it; another arming is needed for the next change. Keep the callback
  // short (set an event); it may call this API. Close cancels it: once
  // Close returns the callback is not running and will not run.
  err::Code NotifyChange(bool watch_subtree, std::uint32_t filter, std::function<void()> callback) const;

 private:
  friend err::Code OpenKey(std::string_view, Key*);
  friend err::Code CreateKey(std::string_view, Key*, bool*);
  friend class KeyAccess;
  std::int64_t id_ = 0;            // the key's row; 0 when closed
  std::uint64_t handle_ = 0;       // this opening, for notifications
  std::uint64_t generation_ = 0;   // the database opening it belongs to
  std::string path_;
};

// Convenience readers by path, for callers that keep no key open.
err::Code ReadDword(std::string_view key_path, std::string_view name, std::uint32_t* out);
err::Code ReadString(std::string_view key_path, std::string_view name, std::string* out);

// Closes this process's database connection and ends its notifier thread;
// armed notifications are dropped and keys opened before become invalid
// (6). The next call opens the database again from the current $KVT_ROOT.
// For tests that change $KVT_ROOT, and for a tidy exit.
void CloseDatabase();

}  // namespace kvt::registry

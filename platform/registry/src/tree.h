#pragma once
// Keys and values as rows: name rules, path parsing and the row operations
// the public calls are made of. Every function runs on a Db its caller has
// to itself; the writers expect a write transaction around them.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "database.h"
#include "platform/registry.h"
#include "platform/registry_text.h"

namespace kvt::registry::detail {

inline constexpr std::int64_t kRootId = 1;

// The form names compare and sort by: ASCII letters in upper case.
std::string Fold(std::string_view name);

// Splits a key path at its backslashes. With `absolute` a leading
// "HKEY_LOCAL_MACHINE" or "HKLM" (any case) names the root. One trailing
// backslash is allowed; an empty name inside gives 161, a name too long or
// holding NUL 87.
// The path without a leading "HKEY_LOCAL_MACHINE" or "HKLM" (any case) and
// the backslash after it.
std::string_view StripRoot(std::string_view path);
err::Code SplitPath(std::string_view path, bool absolute, std::vector<std::string_view>* parts);
std::string JoinPath(std::string_view base, const std::vector<std::string_view>& parts);
err::Code CheckValueName(std::string_view name);

struct Counters {
  std::int64_t values = 0, names = 0, tree_values = 0, tree_names = 0;
};

// 0 when the key's row is there, 1018 when it was deleted.
err::Code KeyAlive(Db& db, std::int64_t key);
err::Code ReadCounters(Db& db, std::int64_t key, Counters* out);

// Walks `parts` down from `base`: 2 when a key on the way is missing.
err::Code Resolve(Db& db, std::int64_t base, const std::vector<std::string_view>& parts, std::int64_t* id);
// The same, creating what is missing.
err::Code CreatePath(Db& db, std::int64_t base, const std::vector<std::string_view>& parts, std::int64_t* id,
                     bool* created);
// The key's path from the root, in the case its names were created with.
err::Code StoredPath(Db& db, std::int64_t key, std::string* path);

// Calls f(type, data, size) with the value in place; 2 when missing.
template <typename F>
err::Code VisitValue(Db& db, std::int64_t key, std::string_view name, F&& f) {
  Stmt s(db, "SELECT type, data FROM vals WHERE key = ?1 AND fold = ?2");
  const std::string fold = Fold(name);
  s.Bind(1, key).Bind(2, fold);
  int step = s.Step();
  if (step == SQLITE_ROW) {
    f(static_cast<Type>(s.Int(0)), s.Blob(1), s.Bytes(1));
    return err::kSuccess;
  }
  if (s.error() != err::kSuccess) return s.error();
  err::Code alive = KeyAlive(db, key);
  return alive != err::kSuccess ? alive : err::kFileNotFound;
}

err::Code PutValue(Db& db, std::int64_t key, std::string_view name, Type type, const void* data, std::size_t size);
err::Code RemoveValue(Db& db, std::int64_t key, std::string_view name);
// Removes a key without subkeys (5 when it has some, or is the root).
err::Code RemoveKey(Db& db, std::int64_t key);
// Removes everything below a key, and the key itself unless `keep_key`.
err::Code RemoveTree(Db& db, std::int64_t key, bool keep_key);

// The n-th subkey or value in case-insensitive order; 259 past the end.
err::Code NthSubKey(Db& db, std::int64_t key, std::uint32_t index, std::string* name, std::int64_t* id = nullptr);
err::Code NthValue(Db& db, std::int64_t key, std::uint32_t index, std::string* name, Type* type,
                   std::vector<std::uint8_t>* data);
err::Code CountKey(Db& db, std::int64_t key, KeyInfo* info);

// Every subkey (id and name) or value of a key, in order.
err::Code ListSubKeys(Db& db, std::int64_t key, std::vector<std::pair<std::int64_t, std::string>>* out);
err::Code ListValues(Db& db, std::int64_t key, std::vector<text::Value>* out);

}  // namespace kvt::registry::detail

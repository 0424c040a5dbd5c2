/*
 * Stores the registry tree as rows of two SQLite tables, keys linked by parent id and vals, and
 * finds names by their folded form. A path is cut into names, which Resolve or CreatePath walks
 * down from a base id with one lookup each; the row functions then work on the id found. Functions
 * that change rows also raise sequence counters on the key and up its parent chain. They take
 * several statements for this, so only the caller's transaction makes them atomic. Most lookups
 * that find nothing then check whether the key itself still exists.
 */
#include "tree.h"

namespace kvt::registry::detail {
namespace {

// A change of a key's values (or of its subkeys' names) counts for the key
// and, as a change below them, for each of its ancestors.
const char* const kBumpValues =
    "WITH RECURSIVE chain(id) AS (SELECT ?1 UNION ALL"
    " SELECT keys.parent FROM keys JOIN chain ON keys.id = chain.id WHERE keys.parent <> 0)"
    " UPDATE keys SET tree_value_seq = tree_value_seq + 1, value_seq = value_seq + (id = ?1)"
    " WHERE id IN (SELECT id FROM chain)";
// The chain starts at the key and climbs until a parent of 0. With key 9 under 5 under root 1,
// tree_name_seq rises by one on 9, 5 and 1, but name_seq only on 9, where id = ?1 yields 1.
const char* const kBumpNames =
    "WITH RECURSIVE chain(id) AS (SELECT ?1 UNION ALL"
    " SELECT keys.parent FROM keys JOIN chain ON keys.id = chain.id WHERE keys.parent <> 0)"
    " UPDATE keys SET tree_name_seq = tree_name_seq + 1, name_seq = name_seq + (id = ?1)"
    " WHERE id IN (SELECT id FROM chain)";

// The climb reads parent links from existing rows, so a key already deleted leads nowhere.
// Removals therefore look up the parent first and bump that.
err::Code Bump(Db& db, const char* sql, std::int64_t key) {
  Stmt s(db, sql);
  return s.Bind(1, key).Run();
}

// Writes `child` only when a row is found; Resolve relies on this when it passes its current
// position as the output.
err::Code FindChild(Db& db, std::int64_t parent, std::string_view name, std::int64_t* child) {
  Stmt s(db, "SELECT id FROM keys WHERE parent = ?1 AND fold = ?2");
  const std::string fold = Fold(name);
  s.Bind(1, parent).Bind(2, fold);
  if (s.Step() == SQLITE_ROW) {
    *child = s.Int(0);
    return err::kSuccess;
  }
  // A step without a row means either no match or a failed statement, and error() tells them
  // apart.
  return s.error() != err::kSuccess ? s.error() : err::kFileNotFound;
}

err::Code ParentOf(Db& db, std::int64_t key, std::int64_t* parent) {
  Stmt s(db, "SELECT parent FROM keys WHERE id = ?1");
  s.Bind(1, key);
  if (s.Step() == SQLITE_ROW) {
    *parent = s.Int(0);
    return err::kSuccess;
  }
  return s.error() != err::kSuccess ? s.error() : err::kKeyDeleted;
}

// Neither checks for subkeys nor touches counters; RemoveKey and RemoveTree do both around it.
err::Code DeleteRows(Db& db, std::int64_t key) {
  Stmt values(db, "DELETE FROM vals WHERE key = ?1");
  err::Code rc = values.Bind(1, key).Run();
  if (rc != err::kSuccess) return rc;
  Stmt row(db, "DELETE FROM keys WHERE id = ?1");
  return row.Bind(1, key).Run();
}

// A failed step also leaves `has` false, so the result code must be checked before the flag is
// used.
err::Code HasSubKeys(Db& db, std::int64_t key, bool* has) {
  Stmt s(db, "SELECT 1 FROM keys WHERE parent = ?1 LIMIT 1");
  s.Bind(1, key);
  *has = s.Step() == SQLITE_ROW;
  return s.error();
}

}  // namespace

// The root name must be the whole first component: "hklm\Soft" gives "Soft" and "HKLM" gives an
// empty path, while "HKLMX\Soft" comes back unchanged. The result is a view into the argument.
std::string_view StripRoot(std::string_view path) {
  for (std::string_view root : {std::string_view("HKEY_LOCAL_MACHINE"), std::string_view("HKLM")}) {
    if (path.size() < root.size() || Fold(path.substr(0, root.size())) != root) continue;
    std::string_view rest = path.substr(root.size());
    if (rest.empty()) return rest;
    if (rest.front() == '\\') return rest.substr(1);
  }
  return path;
}

// Works on single bytes, so non-ASCII letters that differ in case stay different names. The length
// does not change.
std::string Fold(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// The parts are views into `path`, whose text must outlive them. "HKLM\A\B\" with `absolute` gives
// A and B; an empty path or a lone backslash gives no parts and succeeds, which stands for the
// base key itself. After an error `parts` may hold the names read so far.
err::Code SplitPath(std::string_view path, bool absolute, std::vector<std::string_view>* parts) {
  parts->clear();
  if (absolute) path = StripRoot(path);
  if (!path.empty() && path.back() == '\\') path.remove_suffix(1);
  if (path.empty()) return err::kSuccess;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = path.find('\\', start);
    std::string_view part = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (part.empty()) return err::kBadPathname;
    if (part.size() > kMaxKeyName || part.find('\0') != std::string_view::npos) return err::kInvalidParameter;
    parts->push_back(part);
    if (end == std::string_view::npos) return err::kSuccess;
    start = end + 1;
  }
}

// An empty base adds no leading backslash, so the root's path joined with A and B gives "A\B".
std::string JoinPath(std::string_view base, const std::vector<std::string_view>& parts) {
  std::string out(base);
  for (std::string_view part : parts) {
    if (!out.empty()) out += '\\';
    out += part;
  }
  return out;
}

// An empty name passes. The limit counts bytes, not characters.
err::Code CheckValueName(std::string_view name) {
  if (name.size() > kMaxValueName || name.find('\0') != std::string_view::npos) return err::kInvalidParameter;
  return err::kSuccess;
}

err::Code KeyAlive(Db& db, std::int64_t key) {
  Stmt s(db, "SELECT 1 FROM keys WHERE id = ?1");
  s.Bind(1, key);
  if (s.Step() == SQLITE_ROW) return err::kSuccess;
  return s.error() != err::kSuccess ? s.error() : err::kKeyDeleted;
}

err::Code ReadCounters(Db& db, std::int64_t key, Counters* out) {
  // The column order must match the field order of Counters, which is filled by position.
  Stmt s(db, "SELECT value_seq, name_seq, tree_value_seq, tree_name_seq FROM keys WHERE id = ?1");
  s.Bind(1, key);
  if (s.Step() == SQLITE_ROW) {
    *out = Counters{s.Int(0), s.Int(1), s.Int(2), s.Int(3)};
    return err::kSuccess;
  }
  return s.error() != err::kSuccess ? s.error() : err::kKeyDeleted;
}

err::Code Resolve(Db& db, std::int64_t base, const std::vector<std::string_view>& parts, std::int64_t* id) {
  std::int64_t at = base;
  for (std::string_view part : parts) {
    err::Code rc = FindChild(db, at, part, &at);
    // `at` still equals `base` only while the first part is looked up, since a failed lookup
    // leaves it alone. Deeper keys were just read as rows and need no such check.
    if (rc == err::kFileNotFound && at == base) {
      // Tell a missing subkey from a base key deleted under its handle.
      err::Code alive = KeyAlive(db, base);
      if (alive != err::kSuccess) return alive;
    }
    if (rc != err::kSuccess) return rc;
  }
  // Without parts no lookup has touched the base, so a deleted key would otherwise resolve to its
  // old id.
  if (parts.empty()) {
    err::Code alive = KeyAlive(db, base);
    if (alive != err::kSuccess) return alive;
  }
  *id = at;
  return err::kSuccess;
}

err::Code CreatePath(Db& db, std::int64_t base, const std::vector<std::string_view>& parts, std::int64_t* id,
                     bool* created) {
  // Checked before any insert, because a row added under a deleted base would hang from no parent.
  err::Code rc = KeyAlive(db, base);
  if (rc != err::kSuccess) return rc;
  std::int64_t at = base;
  bool made = false;
  for (std::string_view part : parts) {
    std::int64_t child = 0;
    rc = FindChild(db, at, part, &child);
    // Set anew for each part, so in the end it tells whether the last key was made. Once one part
    // is missing, those below it are new as well; with no parts it stays false.
    made = rc == err::kFileNotFound;
    if (made) {
      Stmt insert(db, "INSERT INTO keys(parent, name, fold) VALUES(?1, ?2, ?3)");
      const std::string fold = Fold(part);
      rc = insert.Bind(1, at).Bind(2, part).Bind(3, fold).Run();
      if (rc != err::kSuccess) return rc;
      // Must be read before another insert on this connection replaces it.
      child = sqlite3_last_insert_rowid(db.handle());
      // Each new key counts as a name change of its parent. Creating B\C under A raises A's
      // name_seq once, but its tree_name_seq twice: for B, and for C below it.
      rc = Bump(db, kBumpNames, at);
    }
    if (rc != err::kSuccess) return rc;
    at = child;
  }
  *id = at;
  if (created != nullptr) *created = made;
  return err::kSuccess;
}

// Climbs from the key to the root, collecting names leaf first, then joins them in reverse. The
// root gives an empty path. `path` is untouched until the whole climb has succeeded.
err::Code StoredPath(Db& db, std::int64_t key, std::string* path) {
  std::vector<std::string> names;
  std::int64_t at = key;
  while (at != kRootId) {
    Stmt s(db, "SELECT parent, name FROM keys WHERE id = ?1");
    s.Bind(1, at);
    if (s.Step() != SQLITE_ROW) return s.error() != err::kSuccess ? s.error() : err::kKeyDeleted;
    names.emplace_back(s.Text(1));
    at = s.Int(0);
  }
  path->clear();
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    if (!path->empty()) *path += '\\';
    *path += *it;
  }
  return err::kSuccess;
}

err::Code PutValue(Db& db, std::int64_t key, std::string_view name, Type type, const void* data, std::size_t size) {
  // The root key holds no values.
  if (key == kRootId) return err::kAccessDenied;
  err::Code rc = KeyAlive(db, key);
  if (rc != err::kSuccess) return rc;
  // An existing value keeps the case of its name.
  Stmt s(db,
         "INSERT INTO vals(key, fold, name, type, data) VALUES(?1, ?2, ?3, ?4, ?5)"
         " ON CONFLICT(key, fold) DO UPDATE SET type = excluded.type, data = excluded.data");
  const std::string fold = Fold(name);
  rc = s.Bind(1, key).Bind(2, fold).Bind(3, name).Bind(4, static_cast<std::int64_t>(type)).BindBlob(5, data, size).Run();
  if (rc != err::kSuccess) return rc;
  // Counts as a change even when the stored type and data equal the old ones.
  return Bump(db, kBumpValues, key);
}

err::Code RemoveValue(Db& db, std::int64_t key, std::string_view name) {
  Stmt s(db, "DELETE FROM vals WHERE key = ?1 AND fold = ?2");
  const std::string fold = Fold(name);
  err::Code rc = s.Bind(1, key).Bind(2, fold).Run();
  if (rc != err::kSuccess) return rc;
  // Reads the count of the DELETE just run, so no other write may come between. When nothing was
  // deleted the counters stay as they are.
  if (sqlite3_changes(db.handle()) == 0) {
    err::Code alive = KeyAlive(db, key);
    return alive != err::kSuccess ? alive : err::kFileNotFound;
  }
  return Bump(db, kBumpValues, key);
}

err::Code RemoveKey(Db& db, std::int64_t key) {
  if (key == kRootId) return err::kAccessDenied;
  bool has = false;
  err::Code rc = HasSubKeys(db, key, &has);
  if (rc != err::kSuccess) return rc;
  if (has) return err::kAccessDenied;
  std::int64_t parent = 0;
  // The parent must be read while the row exists; after DeleteRows the link to it is gone.
  rc = ParentOf(db, key, &parent);
  if (rc == err::kSuccess) rc = DeleteRows(db, key);
  if (rc == err::kSuccess) rc = Bump(db, kBumpNames, parent);
  return rc;
}

err::Code RemoveTree(Db& db, std::int64_t key, bool keep_key) {
  if (key == kRootId && !keep_key) return err::kAccessDenied;
  std::int64_t parent = 0;
  // Also serves as the check that the key exists, even with `keep_key`, where the parent is not
  // used.
  err::Code rc = ParentOf(db, key, &parent);
  if (rc != err::kSuccess) return rc;
  std::vector<std::int64_t> doomed{key};
  // The list grows while it is walked, hence the index instead of an iterator. Key 5 with children
  // 7 and 8, and 9 under 7, gives 5, 7, 8, 9.
  for (std::size_t i = 0; i < doomed.size(); ++i) {
    Stmt s(db, "SELECT id FROM keys WHERE parent = ?1");
    s.Bind(1, doomed[i]);
    while (s.Step() == SQLITE_ROW) doomed.push_back(s.Int(0));
    if (s.error() != err::kSuccess) return s.error();
  }
  // The key survives, so its own counters are raised, and only for what really goes: values if the
  // DELETE hit rows, names if the list holds more than the key itself. The change count is read
  // before Bump, whose UPDATE would overwrite it.
  if (keep_key) {
    Stmt values(db, "DELETE FROM vals WHERE key = ?1");
    rc = values.Bind(1, key).Run();
    if (rc == err::kSuccess && sqlite3_changes(db.handle()) > 0) rc = Bump(db, kBumpValues, key);
    if (rc == err::kSuccess && doomed.size() > 1) rc = Bump(db, kBumpNames, key);
    // Takes the key, always first in the list, out of the deletion below.
    doomed.erase(doomed.begin());
  } else {
    rc = Bump(db, kBumpNames, parent);
  }
  // Runs only if the counter updates succeeded, and stops at the first failure.
  for (std::size_t i = 0; rc == err::kSuccess && i < doomed.size(); ++i) rc = DeleteRows(db, doomed[i]);
  return rc;
}

// Each call counts from the start again, so a subkey added or removed between calls shifts later
// indexes. Null outputs are skipped.
err::Code NthSubKey(Db& db, std::int64_t key, std::uint32_t index, std::string* name, std::int64_t* id) {
  Stmt s(db, "SELECT name, id FROM keys WHERE parent = ?1 ORDER BY fold LIMIT 1 OFFSET ?2");
  s.Bind(1, key).Bind(2, static_cast<std::int64_t>(index));
  if (s.Step() == SQLITE_ROW) {
    if (name != nullptr) name->assign(s.Text(0));
    if (id != nullptr) *id = s.Int(1);
    return err::kSuccess;
  }
  if (s.error() != err::kSuccess) return s.error();
  err::Code alive = KeyAlive(db, key);
  return alive != err::kSuccess ? alive : err::kNoMoreItems;
}

err::Code NthValue(Db& db, std::int64_t key, std::uint32_t index, std::string* name, Type* type,
                   std::vector<std::uint8_t>* data) {
  Stmt s(db, "SELECT name, type, data FROM vals WHERE key = ?1 ORDER BY fold LIMIT 1 OFFSET ?2");
  s.Bind(1, key).Bind(2, static_cast<std::int64_t>(index));
  if (s.Step() == SQLITE_ROW) {
    if (name != nullptr) name->assign(s.Text(0));
    if (type != nullptr) *type = static_cast<Type>(s.Int(1));
    // The bytes are copied while the statement still stands on the row.
    if (data != nullptr) data->assign(s.Blob(2), s.Blob(2) + s.Bytes(2));
    return err::kSuccess;
  }
  if (s.error() != err::kSuccess) return s.error();
  err::Code alive = KeyAlive(db, key);
  return alive != err::kSuccess ? alive : err::kNoMoreItems;
}

err::Code CountKey(Db& db, std::int64_t key, KeyInfo* info) {
  err::Code rc = KeyAlive(db, key);
  if (rc != err::kSuccess) return rc;
  {
    // The cast makes length() count bytes instead of characters, and coalesce turns the NULL that
    // max() gives for no rows into 0.
    Stmt s(db, "SELECT count(*), coalesce(max(length(CAST(name AS BLOB))), 0) FROM keys WHERE parent = ?1");
    s.Bind(1, key);
    if (s.Step() != SQLITE_ROW) return s.error() != err::kSuccess ? s.error() : err::kGenFailure;
    info->subkeys = static_cast<std::uint32_t>(s.Int(0));
    info->max_subkey_name = static_cast<std::uint32_t>(s.Int(1));
  }
  Stmt s(db,
         "SELECT count(*), coalesce(max(length(CAST(name AS BLOB))), 0), coalesce(max(length(data)), 0)"
         " FROM vals WHERE key = ?1");
  s.Bind(1, key);
  // An aggregate without GROUP BY yields one row even for a key without values, so a missing row
  // is a failure and not an empty result.
  if (s.Step() != SQLITE_ROW) return s.error() != err::kSuccess ? s.error() : err::kGenFailure;
  info->values = static_cast<std::uint32_t>(s.Int(0));
  info->max_value_name = static_cast<std::uint32_t>(s.Int(1));
  info->max_value_data = static_cast<std::uint32_t>(s.Int(2));
  return err::kSuccess;
}

// Does not check the key: a deleted one gives an empty list and success, unlike NthSubKey. On an
// error `out` may hold part of the list.
err::Code ListSubKeys(Db& db, std::int64_t key, std::vector<std::pair<std::int64_t, std::string>>* out) {
  out->clear();
  Stmt s(db, "SELECT id, name FROM keys WHERE parent = ?1 ORDER BY fold");
  s.Bind(1, key);
  while (s.Step() == SQLITE_ROW) out->emplace_back(s.Int(0), std::string(s.Text(1)));
  return s.error();
}

// Follows the order of NthValue, and like ListSubKeys reports a deleted key as an empty list.
err::Code ListValues(Db& db, std::int64_t key, std::vector<text::Value>* out) {
  out->clear();
  Stmt s(db, "SELECT name, type, data FROM vals WHERE key = ?1 ORDER BY fold");
  s.Bind(1, key);
  while (s.Step() == SQLITE_ROW) {
    const std::uint8_t* data = s.Blob(2);
    out->push_back(text::Value{std::string(s.Text(0)), static_cast<Type>(s.Int(1)),
                               std::vector<std::uint8_t>(data, data + s.Bytes(2))});
  }
  return s.error();
}

}  // namespace kvt::registry::detail

#pragma once
// One SQLite connection to the registry file and the few things every user
// of it needs: cached statements, the error mapping and write transactions.
// A Db is not thread-safe; its owner serialises the calls.

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <unordered_map>

#include "platform/errors.h"

namespace kvt::registry::detail {

// SQLite's result as the platform's number. `db` may be null.
err::Code FromSqlite(sqlite3* db, int rc);

class Db {
 public:
  Db() = default;
  ~Db() { Close(); }
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  // Opens (creating when missing, with mode 0660 and its folder) and makes
  // sure the schema is there.
  err::Code Open(const std::filesystem::path& file);
  void Close();
  sqlite3* handle() const { return db_; }

  // A statement prepared once per connection; `sql` must be a literal.
  sqlite3_stmt* Prepare(const char* sql, err::Code* rc);
  err::Code Exec(const char* sql);

  // Runs `body` (returning err::Code) in a write transaction taken up front,
  // so that a busy database is waited for at the start and never half way;
  // anything but 0 rolls it back.
  template <typename Body>
  err::Code Write(Body&& body) {
    err::Code rc = Exec("BEGIN IMMEDIATE");
    if (rc != err::kSuccess) return rc;
    rc = body();
    if (rc == err::kSuccess) rc = Exec("COMMIT");
    if (rc != err::kSuccess && !sqlite3_get_autocommit(db_)) Exec("ROLLBACK");
    return rc;
  }
  // The same for reads that must see one snapshot.
  template <typename Body>
  err::Code Read(Body&& body) {
    err::Code rc = Exec("BEGIN");
    if (rc != err::kSuccess) return rc;
    rc = body();
    if (!sqlite3_get_autocommit(db_)) {
      err::Code end = Exec(rc == err::kSuccess ? "COMMIT" : "ROLLBACK");
      if (rc == err::kSuccess) rc = end;
    }
    return rc;
  }

 private:
  err::Code CreateSchema();

  sqlite3* db_ = nullptr;
  std::unordered_map<const char*, sqlite3_stmt*> statements_;
};

// A cached statement in use: bound, stepped, and reset when it goes.
class Stmt {
 public:
  Stmt(Db& db, const char* sql) : stmt_(db.Prepare(sql, &rc_)), db_(db.handle()) {}
  ~Stmt() {
    if (stmt_ != nullptr) {
      sqlite3_reset(stmt_);
      sqlite3_clear_bindings(stmt_);
    }
  }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  Stmt& Bind(int index, std::int64_t value);
  Stmt& Bind(int index, std::string_view text);
  Stmt& BindBlob(int index, const void* data, std::size_t size);

  // SQLITE_ROW, SQLITE_DONE, or an error (then see error()).
  int Step();
  // Steps a statement that returns no rows; 0 or the error.
  err::Code Run();
  err::Code error() const { return rc_; }

  std::int64_t Int(int column) const { return sqlite3_column_int64(stmt_, column); }
  std::string_view Text(int column) const;
  const std::uint8_t* Blob(int column) const;
  std::size_t Bytes(int column) const { return static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)); }

 private:
  sqlite3_stmt* stmt_;
  sqlite3* db_;
  err::Code rc_ = err::kSuccess;
};

}  // namespace kvt::registry::detail

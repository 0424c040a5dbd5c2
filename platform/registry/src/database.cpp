#include "database.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/path.h"

namespace kvt::registry::detail {
namespace {

// A writer that finds the database busy waits this long before it gives up
// with 170; nothing is written in that case.
constexpr int kBusyTimeoutMs = 10000;
constexpr int kSchemaVersion = 1;

// Makes the file with the right mode before SQLite opens it: SQLite gives
// its -wal and -shm files the mode of the database file.
err::Code CreateFile(const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0660);
  if (fd < 0) return errno == EEXIST ? err::kSuccess : err::LastError();
  err::Code rc = ::fchmod(fd, 0660) == 0 ? err::kSuccess : err::LastError();
  ::close(fd);
  return rc;
}

}  // namespace

err::Code FromSqlite(sqlite3* db, int rc) {
  switch (rc & 0xff) {
    case SQLITE_OK:
    case SQLITE_ROW:
    case SQLITE_DONE: return err::kSuccess;
    case SQLITE_BUSY:
    case SQLITE_LOCKED: return err::kBusy;
    case SQLITE_NOMEM: return err::kNotEnoughMemory;
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH: return err::kAccessDenied;
    case SQLITE_FULL: return err::kDiskFull;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB: return err::kRegistryCorrupt;
    case SQLITE_IOERR: return err::kRegistryIoFailed;
    case SQLITE_TOOBIG: return err::kInvalidParameter;
    case SQLITE_CANTOPEN: {
      int e = db != nullptr ? sqlite3_system_errno(db) : 0;
      return e != 0 ? err::FromErrno(e) : err::kFileNotFound;
    }
    default: return err::kGenFailure;
  }
}

err::Code Db::Open(const std::filesystem::path& file) {
  Close();
  err::Code rc = path::EnsureDir(file.parent_path());
  if (rc == err::kSuccess) rc = CreateFile(file);
  if (rc != err::kSuccess) return rc;
  int src = sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (src != SQLITE_OK) {
    rc = FromSqlite(db_, src);
    Close();
    return rc;
  }
  sqlite3_busy_timeout(db_, kBusyTimeoutMs);
  // Keep -wal and -shm between runs, so that processes of the admin group
  // need no right to create files in the root folder.
  int persist = 1;
  sqlite3_file_control(db_, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
  rc = Exec("PRAGMA journal_mode=WAL");
  if (rc == err::kSuccess) rc = Exec("PRAGMA synchronous=FULL");
  if (rc == err::kSuccess) rc = CreateSchema();
  if (rc != err::kSuccess) Close();
  return rc;
}

void Db::Close() {
  for (auto& [sql, stmt] : statements_) sqlite3_finalize(stmt);
  statements_.clear();
  if (db_ != nullptr) sqlite3_close_v2(db_);
  db_ = nullptr;
}

err::Code Db::CreateSchema() {
  err::Code rc = err::kSuccess;
  int version = 0;
  {
    Stmt s(*this, "PRAGMA user_version");
    if (s.Step() == SQLITE_ROW) version = static_cast<int>(s.Int(0));
    rc = s.error();
  }
  if (rc != err::kSuccess || version == kSchemaVersion) return rc;
  if (version > kSchemaVersion) return err::kRegistryCorrupt;
  // Each key row carries change counters: of its own values and subkey
  // names, and of those anywhere below it, so that a notifier can tell by
  // one row whether a watched key or subtree changed. `fold` is the name in
  // upper case: names compare and sort by it and keep their own case.
  return Write([this] {
    static const char* const kStatements[] = {
        "CREATE TABLE IF NOT EXISTS keys("
        " id INTEGER PRIMARY KEY AUTOINCREMENT,"
        " parent INTEGER NOT NULL,"
        " name TEXT NOT NULL,"
        " fold TEXT NOT NULL,"
        " value_seq INTEGER NOT NULL DEFAULT 0,"
        " name_seq INTEGER NOT NULL DEFAULT 0,"
        " tree_value_seq INTEGER NOT NULL DEFAULT 0,"
        " tree_name_seq INTEGER NOT NULL DEFAULT 0)",
        "CREATE UNIQUE INDEX IF NOT EXISTS keys_by_name ON keys(parent, fold)",
        "CREATE TABLE IF NOT EXISTS vals("
        " key INTEGER NOT NULL,"
        " fold TEXT NOT NULL,"
        " name TEXT NOT NULL,"
        " type INTEGER NOT NULL,"
        " data BLOB NOT NULL,"
        " PRIMARY KEY(key, fold)) WITHOUT ROWID",
        "INSERT OR IGNORE INTO keys(id, parent, name, fold) VALUES(1, 0, '', '')",
        "PRAGMA user_version=1",
    };
    for (const char* sql : kStatements) {
      if (err::Code step = Exec(sql); step != err::kSuccess) return step;
    }
    return err::kSuccess;
  });
}

sqlite3_stmt* Db::Prepare(const char* sql, err::Code* rc) {
  *rc = err::kSuccess;
  if (db_ == nullptr) {
    *rc = err::kInvalidHandle;
    return nullptr;
  }
  auto it = statements_.find(sql);
  if (it != statements_.end()) return it->second;
  sqlite3_stmt* stmt = nullptr;
  int src = sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
  if (src != SQLITE_OK) {
    *rc = FromSqlite(db_, src);
    return nullptr;
  }
  statements_.emplace(sql, stmt);
  return stmt;
}

err::Code Db::Exec(const char* sql) {
  Stmt s(*this, sql);
  int src;
  while ((src = s.Step()) == SQLITE_ROW) {
  }
  return s.error();
}

Stmt& Stmt::Bind(int index, std::int64_t value) {
  if (stmt_ != nullptr && rc_ == err::kSuccess) rc_ = FromSqlite(db_, sqlite3_bind_int64(stmt_, index, value));
  return *this;
}

Stmt& Stmt::Bind(int index, std::string_view text) {
  if (stmt_ != nullptr && rc_ == err::kSuccess)
    rc_ = FromSqlite(db_, sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8));
  return *this;
}

Stmt& Stmt::BindBlob(int index, const void* data, std::size_t size) {
  if (stmt_ == nullptr || rc_ != err::kSuccess) return *this;
  // A null pointer would bind NULL; an empty value is an empty blob.
  int src = size == 0 ? sqlite3_bind_zeroblob(stmt_, index, 0)
                      : sqlite3_bind_blob64(stmt_, index, data, size, SQLITE_STATIC);
  rc_ = FromSqlite(db_, src);
  return *this;
}

int Stmt::Step() {
  if (stmt_ == nullptr || rc_ != err::kSuccess) return SQLITE_ERROR;
  int src = sqlite3_step(stmt_);
  if (src != SQLITE_ROW && src != SQLITE_DONE) rc_ = FromSqlite(db_, src);
  return src;
}

err::Code Stmt::Run() {
  Step();
  return rc_;
}

std::string_view Stmt::Text(int column) const {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  if (text == nullptr) return {};
  return std::string_view(text, Bytes(column));
}

const std::uint8_t* Stmt::Blob(int column) const {
  return static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, column));
}

}  // namespace kvt::registry::detail

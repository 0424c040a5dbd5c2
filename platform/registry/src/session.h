#pragma once
// The process's registry connections (one for reads, one for writes), their
// locks and the notifier. A Session holds one connection for one public
// call; the database opens on first use from $KVT_ROOT/registry.db.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "database.h"
#include "notifier.h"
#include "platform/registry.h"

namespace kvt::registry {

// The private parts of a Key, for the implementation only.
class KeyAccess {
 public:
  static std::int64_t Id(const Key& key) { return key.id_; }
  static std::uint64_t Handle(const Key& key) { return key.handle_; }
  static std::uint64_t Generation(const Key& key) { return key.generation_; }
  static void Fill(Key* key, std::int64_t id, std::uint64_t generation, std::string path);
};

namespace detail {

struct Connection;

enum class Use { kRead, kWrite };

class Session {
 public:
  explicit Session(Use use);
  // The same, and 6 in rc() when `key` is closed or stale.
  Session(Use use, const Key& key);
  ~Session() = default;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // 0 when the database is open.
  err::Code rc() const { return rc_; }
  Db& db();
  std::uint64_t generation() const;
  // 6 for a key that is closed or belongs to a database closed since.
  err::Code Check(const Key& key) const;
  // Runs `body` as one write transaction and tells the notifier.
  template <typename Body>
  err::Code Write(Body&& body) {
    err::Code rc = db().Write(std::forward<Body>(body));
    if (rc == err::kSuccess) Committed();
    return rc;
  }
  // The notifier, started on first use.
  std::shared_ptr<Notifier> StartNotifier();

 private:
  void Committed();

  Connection* connection_;
  std::unique_lock<std::mutex> lock_;
  err::Code rc_ = err::kSuccess;
};

// The running notifier, or null; for Key::Close, which must not hold the
// session lock while it waits for a callback.
std::shared_ptr<Notifier> CurrentNotifier();

}  // namespace detail
}  // namespace kvt::registry

/*
 * Serves registry keys and values out of one SQLite file, registry.db under the root folder. Reads
 * and writes open a Session, which locks the process-wide read or write connection, opens it when
 * needed and refuses a stale key; the tree functions then do the work. A Key holds no connection,
 * just an id, a generation, a handle number and its path, so CloseDatabase makes older keys stale
 * by moving the generation on. Change callbacks go through one shared Notifier, which the first
 * NotifyChange starts.
 */
#include "platform/registry.h"

#include <unistd.h>

#include <atomic>
#include <cstring>

#include "platform/bytes.h"
#include "platform/path.h"
#include "session.h"
#include "tree.h"

namespace kvt::registry {
namespace detail {

// Reads and writes go through connections of their own, so that a writer
// waiting for a busy database never holds up a reader: in WAL mode reads
// need no lock that a writer holds.
struct Connection {
  // Held by a Session for its whole life, so sessions on one connection run one at a time.
  std::mutex mu;
  std::unique_ptr<Db> db;
  pid_t pid = 0;                 // the process that opened `db`
  std::uint64_t generation = 0;  // the opening `db` belongs to
};

namespace {

// Lock order: a Session takes its connection's mutex first and mu inside it, to read the
// generation. CloseDatabase lets go of mu before it takes a connection's mutex; holding both the
// other way round could deadlock.
struct ProcessState {
  std::mutex mu;                 // generation and notifier
  std::uint64_t generation = 1;  // moves on at CloseDatabase; keys carry theirs
  std::shared_ptr<Notifier> notifier;
  Connection reader, writer;
};

// Never destroyed: keys and callbacks may outlive static destruction.
ProcessState& State() {
  static ProcessState* state = new ProcessState;
  return *state;
}

// Starts at 1, so a live handle differs from the 0 that Close and a move leave behind.
// Notifications are cancelled by this number and not by the key's id, so closing one Key leaves
// those armed through another Key on the same id alone.
std::atomic<std::uint64_t> next_handle{1};

std::filesystem::path DatabaseFile() { return path::Root() / "registry.db"; }

// Takes mu itself, so it must not be called with mu held: std::mutex is not recursive.
std::uint64_t CurrentGeneration() {
  std::lock_guard lock(State().mu);
  return State().generation;
}

}  // namespace

// Failures are left in rc(), which the caller must look at before it uses db(): after a failed
// first open the pointer behind db() is still null. A thread must not open a second session of the
// same use while it has one, since it would wait for itself.
Session::Session(Use use)
    : connection_(use == Use::kRead ? &State().reader : &State().writer), lock_(connection_->mu) {
  Connection& c = *connection_;
  if (c.db && c.pid != ::getpid()) {
    // A connection must not cross fork(): a child that did not exec cannot
    // use its parent's.
    rc_ = err::kInvalidHandle;
    return;
  }
  // Read before Open and stored with the connection. If CloseDatabase moves the generation on
  // while Open runs, the connection carries the older number and cannot pass for a current one.
  const std::uint64_t generation = CurrentGeneration();
  if (c.db && c.generation == generation) return;
  // Opened into a local first: when Open fails, the connection keeps what it had and the next
  // session tries again.
  auto db = std::make_unique<Db>();
  rc_ = db->Open(DatabaseFile());
  if (rc_ != err::kSuccess) return;
  c.db = std::move(db);
  c.pid = ::getpid();
  c.generation = generation;
}

Session::Session(Use use, const Key& key) : Session(use) {
  if (rc_ == err::kSuccess) rc_ = Check(key);
}

Db& Session::db() { return *connection_->db; }
std::uint64_t Session::generation() const { return connection_->generation; }

// The connection starts at generation 1; after one CloseDatabase the next opening carries 2, and a
// key that still holds 1 gets kInvalidHandle, just as a key that was never opened does.
err::Code Session::Check(const Key& key) const {
  if (!key.IsOpen() || KeyAccess::Generation(key) != connection_->generation) return err::kInvalidHandle;
  return err::kSuccess;
}

// Starts the notifier under mu, so two threads that arm at the same time share one. The returned
// copy keeps it alive even if CloseDatabase takes the shared pointer away meanwhile.
std::shared_ptr<Notifier> Session::StartNotifier() {
  ProcessState& s = State();
  std::lock_guard lock(s.mu);
  if (!s.notifier) s.notifier = Notifier::Start(DatabaseFile());
  return s.notifier;
}

void Session::Committed() {
  if (auto notifier = CurrentNotifier()) notifier->Poke();
}

// Hands out a copy so that callers use the notifier without holding mu. Cancel may wait for a
// running callback, and that callback may need mu for a registry call of its own.
std::shared_ptr<Notifier> CurrentNotifier() {
  std::lock_guard lock(State().mu);
  return State().notifier;
}

}  // namespace detail

using detail::Session;

// Overwrites the old handle number without cancelling anything, so the key must be a fresh or
// closed one.
void KeyAccess::Fill(Key* key, std::int64_t id, std::uint64_t generation, std::string path) {
  key->id_ = id;
  key->generation_ = generation;
  key->handle_ = detail::next_handle.fetch_add(1);
  key->path_ = std::move(path);
}

namespace {

// The common path of opening and creating. It tries a read first, so creating a key that already
// exists never waits for the write connection. `out` is assigned on success alone; `created` can
// already be false when a later step fails.
err::Code OpenFrom(std::int64_t base, std::string_view base_path, std::string_view subpath, bool absolute, bool create,
                   const Key* base_key, Key* out, bool* created) {
  if (out == nullptr) return err::kInvalidParameter;
  std::vector<std::string_view> parts;
  err::Code rc = detail::SplitPath(subpath, absolute, &parts);
  if (rc != err::kSuccess) return rc;
  Key opened;
  std::int64_t id = 0;
  std::uint64_t generation = 0;
  {
    // The block ends this session before the write session starts, so readers are not held up
    // while the write waits.
    Session s(detail::Use::kRead);
    if (s.rc() != err::kSuccess) return s.rc();
    if (base_key != nullptr && (rc = s.Check(*base_key)) != err::kSuccess) return rc;
    // One snapshot for the walk down: one read lock rather than one a name.
    rc = s.db().Read([&] { return detail::Resolve(s.db(), base, parts, &id); });
    generation = s.generation();
    if (created != nullptr) *created = false;
  }
  if (rc == err::kFileNotFound && create) {
    // Between the two sessions another writer may have made the key, or CloseDatabase may have
    // run. So the base key is checked again and the path is walked from `base` once more.
    Session s(detail::Use::kWrite);
    if (s.rc() != err::kSuccess) return s.rc();
    if (base_key != nullptr && (rc = s.Check(*base_key)) != err::kSuccess) return rc;
    rc = s.Write([&] { return detail::CreatePath(s.db(), base, parts, &id, created); });
    // Id and generation must come from the same session, or a key could pass Check with an id
    // found in an earlier opening.
    generation = s.generation();
  }
  if (rc != err::kSuccess) return rc;
  // The path is joined before `out` is assigned, because base_path may be a view into the path of
  // the very key `out` points to.
  KeyAccess::Fill(&opened, id, generation, detail::JoinPath(base_path, parts));
  *out = std::move(opened);
  return err::kSuccess;
}

}  // namespace

err::Code OpenKey(std::string_view path, Key* out) {
  return OpenFrom(detail::kRootId, {}, path, true, false, nullptr, out, nullptr);
}

err::Code CreateKey(std::string_view path, Key* out, bool* created) {
  return OpenFrom(detail::kRootId, {}, path, true, true, nullptr, out, created);
}

Key::~Key() { Close(); }

// The handle number moves along, so notifications armed through `other` stay armed and now belong
// to this key. Zeroing other.id_ turns its Close into a no-op; otherwise its destructor would
// cancel them.
Key::Key(Key&& other) noexcept
    : id_(other.id_), handle_(other.handle_), generation_(other.generation_), path_(std::move(other.path_)) {
  other.id_ = 0;
  other.handle_ = 0;
}

Key& Key::operator=(Key&& other) noexcept {
  // Without this test a self-move would close the key it is meant to keep.
  if (this != &other) {
    Close();
    id_ = other.id_;
    handle_ = other.handle_;
    generation_ = other.generation_;
    path_ = std::move(other.path_);
    other.id_ = 0;
    other.handle_ = 0;
  }
  return *this;
}

// Cancels while handle_ still has its number. Cancel waits for a callback that is already running,
// so once Close returns, what the callback captured may go away. A second Close stops at id_ 0.
void Key::Close() {
  if (id_ == 0) return;
  if (auto notifier = detail::CurrentNotifier()) notifier->Cancel(handle_);
  id_ = 0;
  handle_ = 0;
  path_.clear();
}

err::Code Key::OpenSubKey(std::string_view subpath, Key* out) const {
  return OpenFrom(id_, path_, subpath, false, false, this, out, nullptr);
}

err::Code Key::CreateSubKey(std::string_view subpath, Key* out, bool* created) const {
  return OpenFrom(id_, path_, subpath, false, true, this, out, created);
}

// Copies the value when the whole of it fits and reports its real size either way. For 15 stored
// bytes and *size 8 it leaves the buffer alone, sets *size to 15 and returns kMoreData; with null
// data it just tells the size and succeeds.
err::Code Key::QueryValue(std::string_view name, Type* type, void* data, std::uint32_t* size) const {
  if (data != nullptr && size == nullptr) return err::kInvalidParameter;
  Session s(detail::Use::kRead, *this);
  if (s.rc() != err::kSuccess) return s.rc();
  bool too_small = false;
  err::Code rc = detail::VisitValue(s.db(), id_, name, [&](Type t, const std::uint8_t* bytes, std::size_t n) {
    if (type != nullptr) *type = t;
    if (size == nullptr) return;
    if (data != nullptr) {
      too_small = n > *size;
      // Must come before *size is overwritten below. Empty data skips memcpy, which may not be
      // given a null pointer even for zero bytes.
      if (!too_small && n > 0) std::memcpy(data, bytes, n);
    }
    *size = static_cast<std::uint32_t>(n);
  });
  if (rc == err::kSuccess && too_small) return err::kMoreData;
  return rc;
}

err::Code Key::QueryValue(std::string_view name, Type* type, std::vector<std::uint8_t>* data) const {
  if (data == nullptr) return err::kInvalidParameter;
  Session s(detail::Use::kRead, *this);
  if (s.rc() != err::kSuccess) return s.rc();
  return detail::VisitValue(s.db(), id_, name, [&](Type t, const std::uint8_t* bytes, std::size_t n) {
    if (type != nullptr) *type = t;
    data->assign(bytes, bytes + n);
  });
}

// The arguments are checked before the session, so a bad call does not wait for the write
// connection. Type and size are not compared: three bytes stored as kDword are accepted here and
// refused by ReadDword.
err::Code Key::SetValue(std::string_view name, Type type, const void* data, std::uint32_t size) const {
  if (data == nullptr && size != 0) return err::kInvalidParameter;
  err::Code rc = detail::CheckValueName(name);
  if (rc != err::kSuccess) return rc;
  Session s(detail::Use::kWrite, *this);
  if (s.rc() != err::kSuccess) return s.rc();
  return s.Write([&] { return detail::PutValue(s.db(), id_, name, type, data, size); });
}

err::Code Key::DeleteValue(std::string_view name) const {
  Session s(detail::Use::kWrite, *this);
  if (s.rc() != err::kSuccess) return s.rc();
  return s.Write([&] { return detail::RemoveValue(s.db(), id_, name); });
}

namespace {

// Deletes the key at `subpath` below `base` (the base itself for "").
template <typename Remove>
err::Code DeleteBelow(const Key& base, std::string_view subpath, Remove remove) {
  std::vector<std::string_view> parts;
  err::Code rc = detail::SplitPath(subpath, false, &parts);
  if (rc != err::kSuccess) return rc;
  Session s(detail::Use::kWrite, base);
  if (s.rc() != err::kSuccess) return s.rc();
  // Finding the key and removing it share one Write, so no other writer can come between them.
  return s.Write([&] {
    std::int64_t id = 0;
    err::Code found = detail::Resolve(s.db(), KeyAccess::Id(base), parts, &id);
    return found != err::kSuccess ? found : remove(s.db(), id);
  });
}

}  // namespace

err::Code Key::DeleteSubKey(std::string_view subpath) const {
  return DeleteBelow(*this, subpath, [](detail::Db& db, std::int64_t id) { return detail::RemoveKey(db, id); });
}

err::Code Key::DeleteTree(std::string_view subpath) const {
  // With an empty subpath this key is emptied but stays, and its handle remains usable; with a
  // name, the named key goes too.
  const bool keep_key = subpath.empty();
  return DeleteBelow(*this, subpath,
                     [keep_key](detail::Db& db, std::int64_t id) { return detail::RemoveTree(db, id, keep_key); });
}

// Each call has a session of its own, so the index counts in the keys as they are now. A loop that
// deletes entry 0 and goes on to 1 skips one, since the old entry 1 has become 0.
err::Code Key::EnumKey(std::uint32_t index, std::string* name) const {
  if (name == nullptr) return err::kInvalidParameter;
  Session s(detail::Use::kRead, *this);
  if (s.rc() != err::kSuccess) return s.rc();
  return detail::NthSubKey(s.db(), id_, index, name);
}

err::Code Key::EnumValue(std::uint32_t index, std::string* name, Type* type, std::vector<std::uint8_t>* data) const {
  if (name == nullptr) return err::kInvalidParameter;
  Session s(detail::Use::kRead, *this);
  if (s.rc() != err::kSuccess) return s.rc();
  return detail::NthValue(s.db(), id_, index, name, type, data);
}

err::Code Key::QueryInfo(KeyInfo* info) const {
  if (info == nullptr) return err::kInvalidParameter;
  Session s(detail::Use::kRead, *this);
  if (s.rc() != err::kSuccess) return s.rc();
  // One Read for the whole count, so the numbers describe the same state of the key.
  return s.db().Read([&] { return detail::CountKey(s.db(), id_, info); });
}

namespace {

// The typed readers' checks, for a value read in place.
err::Code DecodeDword(Type type, const std::uint8_t* bytes, std::size_t size, std::uint32_t* out) {
  // The size is checked as well as the type, so that a short value is refused rather than read
  // past its end.
  if (type != kDword || size != 4) return err::kUnsupportedType;
  *out = bytes::ReadLe32(bytes);
  return err::kSuccess;
}

// Ends at the first zero byte or at the end of the data, so text stored without a terminator is
// read whole. The %names% of a kExpandSz value are returned as stored.
err::Code DecodeString(Type type, const std::uint8_t* bytes, std::size_t size, std::string* out) {
  if (type != kSz && type != kExpandSz) return err::kUnsupportedType;
  std::size_t length = 0;
  while (length < size && bytes[length] != 0) ++length;
  out->assign(reinterpret_cast<const char*>(bytes), length);
  return err::kSuccess;
}

// Reads one value of a key and decodes it, under one session.
template <typename Out>
err::Code ReadTyped(std::int64_t key, const Key* handle, const std::vector<std::string_view>* parts,
                    std::string_view name, Out* out,
                    err::Code (*decode)(Type, const std::uint8_t*, std::size_t, Out*)) {
  if (out == nullptr) return err::kInvalidParameter;
  Session s(detail::Use::kRead);
  // `handle` is null for a read by path, which starts at the root and has no key that could be
  // stale.
  err::Code rc = s.rc() != err::kSuccess ? s.rc() : handle != nullptr ? s.Check(*handle) : err::kSuccess;
  if (rc != err::kSuccess) return rc;
  // The visitor returns nothing, so the decoder's answer is carried out here; an error from the
  // lookup goes before it.
  err::Code decoded = err::kSuccess;
  // Walking the path and reading the value see one snapshot, so the key cannot be replaced between
  // the two.
  rc = s.db().Read([&] {
    std::int64_t id = key;
    err::Code found = parts != nullptr ? detail::Resolve(s.db(), key, *parts, &id) : err::kSuccess;
    if (found != err::kSuccess) return found;
    return detail::VisitValue(s.db(), id, name, [&](Type type, const std::uint8_t* bytes, std::size_t size) {
      decoded = decode(type, bytes, size, out);
    });
  });
  return rc != err::kSuccess ? rc : decoded;
}

template <typename Out>
err::Code ReadTypedByPath(std::string_view key_path, std::string_view name, Out* out,
                          err::Code (*decode)(Type, const std::uint8_t*, std::size_t, Out*)) {
  std::vector<std::string_view> parts;
  err::Code rc = detail::SplitPath(key_path, true, &parts);
  return rc != err::kSuccess ? rc : ReadTyped(detail::kRootId, nullptr, &parts, name, out, decode);
}

}  // namespace

err::Code Key::ReadDword(std::string_view name, std::uint32_t* out) const {
  return ReadTyped(id_, this, nullptr, name, out, DecodeDword);
}

err::Code Key::ReadString(std::string_view name, std::string* out) const {
  return ReadTyped(id_, this, nullptr, name, out, DecodeString);
}

err::Code Key::SetDword(std::string_view name, std::uint32_t value) const {
  // Stored little-endian whatever the host's byte order: 2 becomes the bytes 2 0 0 0.
  std::uint8_t data[4];
  bytes::WriteLe32(data, value);
  return SetValue(name, kDword, data, sizeof data);
}

err::Code Key::SetString(std::string_view name, std::string_view text, Type type) const {
  // The copy supplies the terminating zero, which a string_view need not have behind it. The zero
  // is stored too, so "x" takes two bytes.
  std::string stored(text);
  return SetValue(name, type, stored.c_str(), static_cast<std::uint32_t>(stored.size() + 1));
}

err::Code Key::NotifyChange(bool watch_subtree, std::uint32_t filter, std::function<void()> callback) const {
  // A filter without a known bit names no change to wait for, so it is refused.
  if (!callback || (filter & kNotifyAll) == 0) return err::kInvalidParameter;
  Session s(detail::Use::kRead, *this);
  if (s.rc() != err::kSuccess) return s.rc();
  // The counters are read before arming and handed to Arm, so a change that lands between the two
  // steps can still be told from this starting point.
  detail::Counters base;
  err::Code rc = detail::ReadCounters(s.db(), id_, &base);
  if (rc != err::kSuccess) return rc;
  s.StartNotifier()->Arm(handle_, id_, watch_subtree, filter, base, std::move(callback));
  return err::kSuccess;
}

err::Code ReadDword(std::string_view key_path, std::string_view name, std::uint32_t* out) {
  return ReadTypedByPath(key_path, name, out, DecodeDword);
}

err::Code ReadString(std::string_view key_path, std::string_view name, std::string* out) {
  return ReadTypedByPath(key_path, name, out, DecodeString);
}

// The generation moves on first, so older keys are refused by sessions that open from then on.
// Taking each connection's mutex then waits for the session at work before its Db is closed.
void CloseDatabase() {
  detail::ProcessState& s = detail::State();
  std::shared_ptr<detail::Notifier> notifier;
  {
    std::lock_guard lock(s.mu);
    notifier = std::move(s.notifier);
    ++s.generation;
  }
  for (detail::Connection* c : {&s.reader, &s.writer}) {
    std::lock_guard lock(c->mu);
    c->db.reset();
  }
  // Called with no mutex held, so that a callback in the middle of a registry call can get its
  // locks and finish.
  if (notifier) notifier->Stop();
}

}  // namespace kvt::registry

/*
 * Puts mutexes and auto-reset events into named shared memory so that separate processes can use
 * them, and maps the block that holds the terminal table. The process that calls Create
 * initialises an object and is recorded as its maker; others attach with Open, which succeeds
 * while that maker lives. Set and a wait on an event check the maker as well, so a waiter learns
 * of its death before the timeout runs out. The locks are robust: one left held by a process that
 * died passes to the next taker.
 */
#include "voicecfg/gateway_block.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstring>
#include <ctime>

namespace voicecfg::gateway {
namespace err = kvt::err;

namespace {
constexpr std::uint32_t kMagic = 0x4F424A31;
// How often a waiter on an event looks whether its maker still lives.
constexpr long kLivenessSliceMs = 100;

timespec After(clockid_t clock, long ms) {
  timespec t{};
  ::clock_gettime(clock, &t);
  t.tv_sec += ms / 1000;
  t.tv_nsec += (ms % 1000) * 1000000L;
  // Both parts are below one second, so a single carry is enough: 5.5 s plus 1999 ms gives 6 s and
  // 1499000000 ns, which becomes 7 s and 499000000 ns.
  if (t.tv_nsec >= 1000000000L) {
    t.tv_sec += 1;
    t.tv_nsec -= 1000000000L;
  }
  return t;
}
}  // namespace

// Lives in shared memory, so every process that maps an object must agree on this layout. The
// other fields count only while magic holds kMagic.
struct NamedObject::Shared {
  std::uint32_t magic;  // written last by the maker
  std::int32_t maker;
  std::int32_t kind;
  std::uint32_t signalled;
  pthread_mutex_t lock;  // the mutex itself, or the event's guard
  pthread_cond_t cond;
};

NamedObject::~NamedObject() { Close(); }

void NamedObject::Close() {
  if (view_ != nullptr) QrvSharedMemClose(handle_, view_);
  view_ = nullptr;
  handle_ = 0;
}

namespace {
// A process that has ended but not been reaped yet counts as dead.
bool ProcessAlive(pid_t pid) {
  // Only ESRCH proves the process gone; a refusal for lack of permission still means that it
  // exists.
  if (pid <= 0 || (::kill(pid, 0) != 0 && errno == ESRCH)) return false;
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  std::FILE* file = std::fopen(path, "r");
  if (file == nullptr) return true;
  char line[512] = {};
  const bool read = std::fgets(line, sizeof line, file) != nullptr;
  std::fclose(file);
  // The command name stands in parentheses and may itself contain spaces or parentheses, so the
  // last one is searched for. In "12 (a) b) Z 1" the state letter is then end[2], here Z. Anything
  // unreadable counts as alive.
  const char* end = read ? std::strrchr(line, ')') : nullptr;
  return end == nullptr || end[1] == '\0' || (end[2] != 'Z' && end[2] != 'X');
}
}  // namespace

bool NamedObject::MakerAlive() const { return view_ != nullptr && ProcessAlive(shared()->maker); }

err::Code NamedObject::Create(const char* name, Kind kind) {
  Close();
  if (err::Code rc = QrvSharedMemOpen(name, sizeof(Shared), &handle_, &view_); rc != err::kSuccess) {
    view_ = nullptr;
    return rc;
  }
  Shared* s = shared();
  if (__atomic_load_n(&s->magic, __ATOMIC_ACQUIRE) == kMagic && MakerAlive() && s->maker != ::getpid())
    return err::kAlreadyExists;
  // Clearing magic first makes Open fail while the fields below are rebuilt, so nobody attaches to
  // a half-made object left by an earlier maker.
  __atomic_store_n(&s->magic, 0u, __ATOMIC_RELEASE);
  pthread_mutexattr_t mattr;
  ::pthread_mutexattr_init(&mattr);
  ::pthread_mutexattr_setpshared(&mattr, PTHREAD_PROCESS_SHARED);
  ::pthread_mutexattr_setrobust(&mattr, PTHREAD_MUTEX_ROBUST);
  ::pthread_mutex_init(&s->lock, &mattr);
  ::pthread_mutexattr_destroy(&mattr);
  pthread_condattr_t cattr;
  ::pthread_condattr_init(&cattr);
  ::pthread_condattr_setpshared(&cattr, PTHREAD_PROCESS_SHARED);
  ::pthread_condattr_setclock(&cattr, CLOCK_MONOTONIC);
  ::pthread_cond_init(&s->cond, &cattr);
  ::pthread_condattr_destroy(&cattr);
  s->kind = static_cast<std::int32_t>(kind);
  s->signalled = 0;
  s->maker = ::getpid();
  __atomic_store_n(&s->magic, kMagic, __ATOMIC_RELEASE);
  return err::kSuccess;
}

err::Code NamedObject::Open(const char* name) {
  Close();
  if (err::Code rc = QrvSharedMemOpen(name, sizeof(Shared), &handle_, &view_); rc != err::kSuccess) {
    view_ = nullptr;
    return rc;
  }
  // The acquire load pairs with the release store at the end of Create: whoever sees kMagic also
  // sees the initialised lock, condition and maker.
  if (__atomic_load_n(&shared()->magic, __ATOMIC_ACQUIRE) != kMagic || !MakerAlive()) {
    Close();
    return err::kFileNotFound;
  }
  return err::kSuccess;
}

namespace {
// Takes a robust lock; a holder that died leaves it to us, consistent again.
int LockRobust(pthread_mutex_t* lock, const timespec* deadline) {
  const int rc = deadline != nullptr ? ::pthread_mutex_timedlock(lock, deadline) : ::pthread_mutex_lock(lock);
  if (rc == EOWNERDEAD) {
    ::pthread_mutex_consistent(lock);
    return 0;
  }
  return rc;
}
}  // namespace

err::Code NamedObject::Wait(std::uint32_t timeout_ms) {
  if (view_ == nullptr) return err::kInvalidHandle;
  Shared* s = shared();
  if (s->kind == static_cast<std::int32_t>(Kind::kMutex)) {
    // pthread_mutex_timedlock measures its deadline on the realtime clock, while the event's
    // condition was set to the monotonic one, hence the two clocks in this method.
    const timespec deadline = After(CLOCK_REALTIME, static_cast<long>(timeout_ms));
    const int rc = LockRobust(&s->lock, &deadline);
    if (rc == 0) return err::kSuccess;
    return rc == ETIMEDOUT ? err::kWaitTimeout : err::FromErrno(rc);
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  if (LockRobust(&s->lock, nullptr) != 0) return err::kGenFailure;
  err::Code result = err::kSuccess;
  while (s->signalled == 0) {
    if (!MakerAlive()) {
      result = err::kInvalidHandle;
      break;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      result = err::kWaitTimeout;
      break;
    }
    // Sleeps at most 100 ms at a time. With 250 ms left the slices are about 100, 100 and 50 ms,
    // and the maker is checked before each. Slice timeouts and spurious wakeups need no handling,
    // as the loop tests signalled again.
    const timespec slice = After(CLOCK_MONOTONIC, left < kLivenessSliceMs ? left : kLivenessSliceMs);
    const int rc = ::pthread_cond_timedwait(&s->cond, &s->lock, &slice);
    if (rc == EOWNERDEAD) ::pthread_mutex_consistent(&s->lock);
  }
  // Resets the event under its lock, so one Set lets one waiter through. A Set before the Wait is
  // kept, but two in a row count as one.
  if (result == err::kSuccess) s->signalled = 0;
  ::pthread_mutex_unlock(&s->lock);
  return result;
}

err::Code NamedObject::Release() {
  if (view_ == nullptr) return err::kInvalidHandle;
  const int rc = ::pthread_mutex_unlock(&shared()->lock);
  return rc == 0 ? err::kSuccess : err::kNotOwner;
}

err::Code NamedObject::Set() {
  if (view_ == nullptr || !MakerAlive()) return err::kInvalidHandle;
  Shared* s = shared();
  if (LockRobust(&s->lock, nullptr) != 0) return err::kGenFailure;
  s->signalled = 1;
  ::pthread_cond_signal(&s->cond);
  ::pthread_mutex_unlock(&s->lock);
  return err::kSuccess;
}

Block::~Block() { Close(); }

err::Code Block::Open() {
  Close();
  void* view = nullptr;
  const err::Code rc = QrvSharedMemOpen(kBlockName, sizeof(TerminalTableInfo), &handle_, &view);
  if (rc == err::kSuccess) view_ = static_cast<TerminalTableInfo*>(view);
  return rc;
}

void Block::Close() {
  if (view_ != nullptr) QrvSharedMemClose(handle_, view_);
  view_ = nullptr;
  handle_ = 0;
}

// Zero-fills the field, then copies what fits. "abcdef" in a 4-byte field becomes "abc" and a
// terminator, or "abcd" without one when full is true, so readers of full fields must limit their
// length.
void PutField(char* field, std::size_t size, const char* text, bool full) {
  std::memset(field, 0, size);
  if (text == nullptr) return;
  const std::size_t room = full ? size : size - 1;
  const std::size_t n = ::strnlen(text, room);
  std::memcpy(field, text, n);
}

}  // namespace voicecfg::gateway

// Named shared memory on POSIX shared memory. The section's first page holds
// a robust process-shared mutex and the table of the processes that hold
// the section. A section that no living process holds counts as missing, as
// on the original platform, where it goes with its last handle: the next
// open makes it anew, zero-filled, instead of showing a dead process's data.

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "handles.h"
#include "outside/qrvshared.h"
#include "platform/bytes.h"
#include "platform/path.h"

namespace kvt::qrvshared {
namespace {

constexpr std::uint32_t kMagic = 0x51525653;  // written last by the creator
constexpr std::size_t kMaxHolders = 64;
constexpr std::size_t kViewOffset = 4096;  // the view starts on the page after the header
constexpr std::size_t kMaxName = 255;
constexpr int kAttempts = 8;
// How long a section may stay half made before its creator counts as dead.
constexpr auto kCreateWait = std::chrono::seconds(2);

struct Holder {
  pid_t pid;
  std::uint32_t count;
};

struct Header {
  std::atomic<std::uint32_t> magic;
  std::uint32_t removed;  // the name no longer leads here; open again
  std::uint64_t size;     // bytes of the view
  pthread_mutex_t mutex;
  Holder holders[kMaxHolders];
};
static_assert(sizeof(Header) <= kViewOffset);
static_assert(std::atomic<std::uint32_t>::is_always_lock_free);

// An internal "start again" next to the system's codes.
constexpr err::Code kRetry = 0xFFFFFFFF;

struct Section {
  std::string object_name;
  void* base = nullptr;
  std::size_t mapped = 0;

  Header* header() const { return static_cast<Header*>(base); }
  void* view() const { return static_cast<char*>(base) + kViewOffset; }
};

HandleTable<Section>& Sections() {
  static HandleTable<Section> table;
  return table;
}

std::uint64_t Fnv1a(std::string_view text) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (char c : text) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

// "/kvt-<root hash>-<name>": the system's names are machine-wide, ours are
// per root, so that each root (and each test) has sections of its own.
err::Code ObjectName(std::string_view name, std::string* out) {
  if (name.empty()) return err::kInvalidName;
  std::error_code ec;
  std::filesystem::path root = std::filesystem::weakly_canonical(path::Root(), ec);
  if (ec) root = path::Root();
  std::string object = "/kvt-" + bytes::HexNumber(Fnv1a(root.native()), 16, bytes::Case::kLower) + "-";
  for (char c : name) {
    auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) || c == '_' || c == '-' || c == '.') {
      object += c;
    } else {
      object += '%';
      bytes::AppendHexByte(&object, byte);
    }
  }
  if (object.size() > kMaxName) return err::kFilenameExcedRange;
  *out = std::move(object);
  return err::kSuccess;
}

bool ProcessAlive(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

err::Code Lock(Header* header) {
  int rc = ::pthread_mutex_lock(&header->mutex);
  if (rc == EOWNERDEAD) {
    // The holder died inside; the table is only ever changed whole-entry,
    // so it is sound to go on.
    ::pthread_mutex_consistent(&header->mutex);
    return err::kSuccess;
  }
  return rc == 0 ? err::kSuccess : err::FromErrno(rc);
}

void Unlock(Header* header) { ::pthread_mutex_unlock(&header->mutex); }

// Removes a half-made section, unless the name has moved on to a new one.
void RemoveStale(const std::string& object_name, int fd) {
  struct stat ours {}, now {};
  std::string shm_path = "/dev/shm" + object_name;
  if (::fstat(fd, &ours) == 0 && ::stat(shm_path.c_str(), &now) == 0 && ours.st_ino == now.st_ino &&
      ours.st_dev == now.st_dev)
    ::shm_unlink(object_name.c_str());
}

err::Code Create(int fd, std::size_t size, Section* section) {
  ::fchmod(fd, 0660);  // not narrowed by the umask: every program of the system shares it
  std::size_t total = kViewOffset + size;
  if (::ftruncate(fd, static_cast<off_t>(total)) != 0) return err::LastError();
  void* base = ::mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (base == MAP_FAILED) return err::LastError();
  auto* header = static_cast<Header*>(base);
  pthread_mutexattr_t attr;
  ::pthread_mutexattr_init(&attr);
  ::pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  ::pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  int rc = ::pthread_mutex_init(&header->mutex, &attr);
  ::pthread_mutexattr_destroy(&attr);
  if (rc != 0) {
    ::munmap(base, total);
    return err::FromErrno(rc);
  }
  header->size = size;
  header->holders[0] = Holder{::getpid(), 1};
  header->magic.store(kMagic, std::memory_order_release);
  section->base = base;
  section->mapped = total;
  return err::kSuccess;
}

// Maps a section that another process made, once it is ready.
err::Code Join(int fd, std::size_t size, Section* section) {
  auto deadline = std::chrono::steady_clock::now() + kCreateWait;
  struct stat st {};
  for (;;) {
    if (::fstat(fd, &st) != 0) return err::LastError();
    if (static_cast<std::size_t>(st.st_size) > kViewOffset) break;
    if (std::chrono::steady_clock::now() > deadline) {
      RemoveStale(section->object_name, fd);
      return kRetry;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  auto mapped = static_cast<std::size_t>(st.st_size);
  void* base = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (base == MAP_FAILED) return err::LastError();
  auto* header = static_cast<Header*>(base);
  auto give_up = [&](err::Code code) {
    ::munmap(base, mapped);
    return code;
  };
  while (header->magic.load(std::memory_order_acquire) != kMagic) {
    if (std::chrono::steady_clock::now() > deadline) {
      RemoveStale(section->object_name, fd);
      return give_up(kRetry);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (err::Code rc = Lock(header); rc != err::kSuccess) return give_up(rc);
  if (header->removed != 0) {
    Unlock(header);
    return give_up(kRetry);
  }
  bool held = false;
  for (Holder& h : header->holders) {
    if (h.count != 0 && !ProcessAlive(h.pid)) h = Holder{0, 0};
    held = held || h.count != 0;
  }
  if (!held) {
    // Missing in all but name: remove it and make a new one.
    header->removed = 1;
    ::shm_unlink(section->object_name.c_str());
    Unlock(header);
    return give_up(kRetry);
  }
  if (header->size < size || kViewOffset + header->size > mapped) {
    Unlock(header);
    return give_up(err::kInvalidParameter);
  }
  pid_t self = ::getpid();
  Holder* own = nullptr;
  Holder* free_slot = nullptr;
  for (Holder& h : header->holders) {
    if (h.count != 0 && h.pid == self) own = &h;
    if (h.count == 0 && free_slot == nullptr) free_slot = &h;
  }
  if (own != nullptr) {
    ++own->count;
  } else if (free_slot != nullptr) {
    *free_slot = Holder{self, 1};
  } else {
    Unlock(header);
    return give_up(err::kTooManyOpenFiles);
  }
  Unlock(header);
  section->base = base;
  section->mapped = mapped;
  return err::kSuccess;
}

err::Code OpenSection(std::size_t size, Section* section) {
  const char* name = section->object_name.c_str();
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    int fd = ::shm_open(name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0660);
    if (fd >= 0) {
      err::Code rc = Create(fd, size, section);
      if (rc != err::kSuccess) ::shm_unlink(name);
      ::close(fd);
      return rc;
    }
    if (errno != EEXIST) return err::LastError();
    fd = ::shm_open(name, O_RDWR | O_CLOEXEC, 0);
    if (fd < 0) {
      if (errno == ENOENT) continue;  // its last holder just removed it
      return err::LastError();
    }
    err::Code rc = Join(fd, size, section);
    ::close(fd);
    if (rc != kRetry) return rc;
  }
  return err::kGenFailure;
}

err::Code Release(const Section& section) {
  Header* header = section.header();
  err::Code rc = Lock(header);
  if (rc == err::kSuccess) {
    pid_t self = ::getpid();
    bool held = false;
    for (Holder& h : header->holders) {
      if (h.count != 0 && h.pid == self && --h.count == 0) h.pid = 0;
      if (h.count != 0 && !ProcessAlive(h.pid)) h = Holder{0, 0};  // died without closing
      held = held || h.count != 0;
    }
    if (!held) {
      header->removed = 1;
      ::shm_unlink(section.object_name.c_str());
    }
    Unlock(header);
  }
  ::munmap(section.base, section.mapped);
  return rc;
}

}  // namespace
}  // namespace kvt::qrvshared

using kvt::qrvshared::Section;
using kvt::qrvshared::Sections;
namespace err = kvt::err;

err::Code QrvSharedMemOpen(const char* name, std::uint32_t size, QrvHandle* handle, void** view) {
  if (name == nullptr || size == 0 || handle == nullptr || view == nullptr) return err::kInvalidParameter;
  auto section = std::make_shared<Section>();
  if (err::Code rc = kvt::qrvshared::ObjectName(name, &section->object_name); rc != err::kSuccess) return rc;
  if (err::Code rc = kvt::qrvshared::OpenSection(size, section.get()); rc != err::kSuccess) return rc;
  *view = section->view();
  *handle = Sections().Add(std::move(section));
  return err::kSuccess;
}

err::Code QrvSharedMemClose(QrvHandle handle, void* view) {
  std::shared_ptr<Section> section = Sections().Find(handle);
  if (!section) return err::kInvalidHandle;
  if (view != section->view()) return err::kInvalidParameter;
  if (!Sections().Remove(handle)) return err::kInvalidHandle;  // closed meanwhile by another thread
  return kvt::qrvshared::Release(*section);
}

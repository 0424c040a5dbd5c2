/*
 * Keeps a table of named recursive mutexes, addressed by index and locked with a time-out.
 * ApiMutexesCreate fills it and ApiMutexesClose empties it; locking, unlocking and the presence
 * test fetch their entry through Get. The table's own lock is not held during a wait, so a blocked
 * thread does not keep others from the table.
 */
#include "mediaserver/core/api_mutex.h"

#include <array>
#include <memory>
#include <mutex>

#include "mediaserver/core/log.h"
#include "platform/sync.h"

namespace kvt::zbm {
namespace {

// The position is the index, so the order must match the kMutex constants; the empty name at 7
// ends creation.
constexpr std::array<const char*, kApiMutexCount> kNames = {
    "ZbmRmDspApiMutex",   "ZbmPortsApiMutex",   "ZbmSignalingApiMutex", "ZbmMediaApiMutex",
    "ZbmClientIdApiMutex", "ZbmUdpPortApiMutex", "ZbmRmOamApiMutex",     "",
};

// Set at start-up and cleared at the end, while no request runs.
std::array<std::shared_ptr<sync::TimedRecursiveMutex>, kApiMutexCount> g_mutexes;
std::mutex g_table_mutex;  // guards the table's slots, not the mutexes

// Returns a shared copy, so the mutex object outlives a close that resets the slot while a caller
// still uses it. Null for an empty slot or an index of 8 and up.
std::shared_ptr<sync::TimedRecursiveMutex> Get(std::uint16_t index) {
  if (index >= kApiMutexCount) return nullptr;
  std::lock_guard<std::mutex> lock(g_table_mutex);
  return g_mutexes[index];
}

}  // namespace

const char* ApiMutexName(std::uint16_t index) { return index < kApiMutexCount ? kNames[index] : ""; }

int ApiMutexesCreate() {
  for (std::uint16_t i = 0; i < kApiMutexCount; ++i) {
    if (*kNames[i] == '\0') return 0;
    std::shared_ptr<sync::TimedRecursiveMutex> mutex;
    err::Code rc = sync::CreateNamedMutex(kNames[i], &mutex);
    // A name that exists already counts as success.
    if (rc != 0 && rc != err::kAlreadyExists) {
      LogError("Failed to create %s", kNames[i]);
      // Called without the table lock held: ApiMutexesClose takes it too, and it is not recursive.
      ApiMutexesClose();
      return static_cast<int>(rc);
    }
    std::lock_guard<std::mutex> lock(g_table_mutex);
    g_mutexes[i] = std::move(mutex);
  }
  return err::kInvalidData;  // every slot named: the table has no end
}

int ApiMutexesClose() {
  std::lock_guard<std::mutex> lock(g_table_mutex);
  for (auto& mutex : g_mutexes) mutex.reset();
  return 0;
}

bool ApiMutexPresent(std::uint16_t index) { return Get(index) != nullptr; }

int ApiMutexLock(std::uint16_t index, std::uint32_t timeout_ms) {
  std::shared_ptr<sync::TimedRecursiveMutex> mutex = Get(index);
  if (!mutex) return err::kInvalidHandle;
  return static_cast<int>(mutex->Lock(timeout_ms));
}

int ApiMutexUnlock(std::uint16_t index) {
  std::shared_ptr<sync::TimedRecursiveMutex> mutex = Get(index);
  if (!mutex) return err::kInvalidHandle;
  return static_cast<int>(mutex->Unlock());
}

}  // namespace kvt::zbm

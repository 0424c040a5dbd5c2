#include <map>
#include <string>

#include "platform/sync.h"

namespace kvt::sync {

err::Code TimedRecursiveMutex::Lock(std::uint32_t timeout_ms) {
  const std::uint32_t self = CurrentThreadId();
  // Only this thread can have stored its own id.
  if (owner_.load(std::memory_order_relaxed) == self) {
    ++depth_;
    return err::kSuccess;
  }
  if (!TryBriefly()) {
    if (timeout_ms == kInfinite) {
      mutex_.lock();
    } else if (!mutex_.try_lock_for(std::chrono::milliseconds(timeout_ms))) {
      return kWaitTimeout;
    }
  }
  owner_.store(self, std::memory_order_release);
  depth_ = 1;
  return err::kSuccess;
}

bool TimedRecursiveMutex::TryBriefly() {
  // Most holders keep it for a moment only: a waiter that went to sleep
  // would cost itself a context switch and the holder a wake-up call.
  constexpr int kSpins = 128;
  for (int i = 0; i < kSpins; ++i) {
    if (owner_.load(std::memory_order_relaxed) == 0 && mutex_.try_lock()) return true;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  return mutex_.try_lock();
}

err::Code TimedRecursiveMutex::Unlock() {
  if (owner_.load(std::memory_order_relaxed) != CurrentThreadId()) return err::kNotOwner;
  if (--depth_ != 0) return err::kSuccess;
  owner_.store(0, std::memory_order_release);
  mutex_.unlock();
  return err::kSuccess;
}

err::Code CreateNamedMutex(std::string_view name, std::shared_ptr<TimedRecursiveMutex>* out) {
  if (name.empty() || out == nullptr) return err::kInvalidParameter;
  // Leaked on purpose: holders may outlive static destruction at exit.
  static auto* names_lock = new std::mutex;
  static auto* names = new std::map<std::string, std::weak_ptr<TimedRecursiveMutex>, std::less<>>;
  std::lock_guard<std::mutex> guard(*names_lock);
  auto it = names->find(name);
  if (it != names->end()) {
    if (auto existing = it->second.lock()) {
      *out = std::move(existing);
      return err::kAlreadyExists;
    }
  }
  auto created = std::make_shared<TimedRecursiveMutex>();
  // Drop names whose mutexes are gone, so the table stays as small as the live set.
  std::erase_if(*names, [](const auto& entry) { return entry.second.expired(); });
  (*names)[std::string(name)] = created;
  *out = std::move(created);
  return err::kSuccess;
}

}  // namespace kvt::sync

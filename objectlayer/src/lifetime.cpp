#include "objectlayer/lifetime.h"

#include "objectlayer/exception.h"

namespace QOL {

ObjectLifetimeManager& ObjectLifetimeManager::Instance() {
  static ObjectLifetimeManager manager;
  return manager;
}

void ObjectLifetimeManager::Register(Cleanup* object) {
  if (in_cleanup_.load(std::memory_order_acquire)) throw Assertion("!m_inCleanup", "ObjectLifetimeManager", 82);
  std::lock_guard<std::mutex> guard(mutex_);
  objects_.push_back(object);
}

void ObjectLifetimeManager::CleanupAll() {
  in_cleanup_.store(true, std::memory_order_release);
  struct ClearFlag {
    std::atomic<bool>& flag;
    ~ClearFlag() { flag.store(false, std::memory_order_release); }
  } clear_flag{in_cleanup_};
  for (;;) {
    Cleanup* last = nullptr;
    {
      // Taken out before it is destroyed, so that an object that throws
      // while it goes is not destroyed twice.
      std::lock_guard<std::mutex> guard(mutex_);
      if (objects_.empty()) break;
      last = objects_.back();
      objects_.pop_back();
    }
    if (last != nullptr) last->DestroyInstance();
  }
}

}  // namespace QOL

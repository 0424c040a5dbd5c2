#pragma once
// Handle numbers shared by every kind of object, so that a handle of one
// kind can never name an object of another.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "outside/qrvshared.h"

namespace kvt::qrvshared {

QrvHandle NextHandle();

// The objects of one kind by handle. Callers keep the shared pointer while
// they use an object, so a concurrent close never pulls it from under them.
template <typename T>
class HandleTable {
 public:
  QrvHandle Add(std::shared_ptr<T> object) {
    QrvHandle handle = NextHandle();
    std::lock_guard<std::mutex> lock(mutex_);
    objects_[handle] = std::move(object);
    return handle;
  }

  std::shared_ptr<T> Find(QrvHandle handle) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = objects_.find(handle);
    return it == objects_.end() ? nullptr : it->second;
  }

  std::shared_ptr<T> Remove(QrvHandle handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = objects_.find(handle);
    if (it == objects_.end()) return nullptr;
    std::shared_ptr<T> object = std::move(it->second);
    objects_.erase(it);
    return object;
  }

 private:
  mutable std::mutex mutex_;
  std::map<QrvHandle, std::shared_ptr<T>> objects_;
};

}  // namespace kvt::qrvshared

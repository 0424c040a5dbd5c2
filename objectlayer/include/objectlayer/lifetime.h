#pragma once
// Objects that live until the lifetime manager destroys them, and the lazily
// created singleton holder.

#include <atomic>
#include <mutex>
#include <vector>

#include "objectlayer/lock.h"

namespace QOL {

class Cleanup {
 public:
  virtual ~Cleanup() = default;
  virtual void DestroyInstance() = 0;
};

class ObjectLifetimeManager : private NonCopyable {
 public:
  static ObjectLifetimeManager& Instance();

  // Appends the object. During CleanupAll it throws the assertion
  // "!m_inCleanup" (file ObjectLifetimeManager, line 82) instead.
  void Register(Cleanup* object);
  // Destroys every registered object, the last registered first.
  void CleanupAll();

 private:
  ObjectLifetimeManager() = default;
  ~ObjectLifetimeManager() = default;

  std::mutex mutex_;  // guards objects_
  std::vector<Cleanup*> objects_;
  std::atomic<bool> in_cleanup_{false};
};

// Holds the one T of the process, made on the first Instance() and
// registered with the lifetime manager. T's constructor and destructor may be
// private when T names Singleton<T> its friend.
template <typename T>
class Singleton final : public Cleanup {
 public:
  static T& Instance() {
    if (Singleton* holder = holder_.load(std::memory_order_acquire)) return holder->instance_;
    std::lock_guard<std::mutex> guard(creation_);
    Singleton* holder = holder_.load(std::memory_order_acquire);
    if (holder == nullptr) {
      holder = new Singleton;
      holder_.store(holder, std::memory_order_release);
      ObjectLifetimeManager::Instance().Register(holder);
    }
    return holder->instance_;
  }

  // Destroys the T; the next Instance() makes a new one.
  void DestroyInstance() override {
    {
      std::lock_guard<std::mutex> guard(creation_);
      Singleton* self = this;
      holder_.compare_exchange_strong(self, nullptr, std::memory_order_acq_rel);
    }
    delete this;
  }

 private:
  Singleton() = default;
  ~Singleton() override = default;

  T instance_;
  static inline std::atomic<Singleton*> holder_{nullptr};
  static inline std::mutex creation_;
};

}  // namespace QOL

#pragma once
// Critical sections: the lock interface that the framework and the set side
// share, a real one over the platform's owner-aware recursive lock (owning
// its lock or wrapping one that lives elsewhere), a null one, and a scoped
// holder.

#include <cstdint>

#include "platform/sync.h"

namespace QOL {

// Copying and assignment of a derived object are not available.
class NonCopyable {
 public:
  NonCopyable(const NonCopyable&) = delete;
  NonCopyable& operator=(const NonCopyable&) = delete;

 protected:
  NonCopyable() = default;
  ~NonCopyable() = default;
};

class CriticalSection {
 public:
  virtual ~CriticalSection() = default;
  // Blocks until the calling thread holds the lock; the holder may lock it again.
  virtual void Lock() = 0;
  // The id of the holding thread (kvt::sync::CurrentThreadId), 0 when free.
  // Read without locking, for lock-owner checks against the calling thread.
  virtual std::uint32_t OwnerThread() = 0;
  virtual void Unlock() = 0;
};

class WindowsCriticalSection final : public CriticalSection, private NonCopyable {
 public:
  // Owns a lock of its own.
  WindowsCriticalSection();
  // Wraps a lock that lives elsewhere (VORX's set-table lock) and leaves it
  // as it is when destroyed. The lock must outlive the wrapper. A null
  // pointer gives a lock of its own.
  explicit WindowsCriticalSection(kvt::sync::RecursiveLock* section);
  ~WindowsCriticalSection() override = default;

  void Lock() override { section_->Lock(); }
  std::uint32_t OwnerThread() override { return section_->OwnerThread(); }
  void Unlock() override { section_->Unlock(); }

  bool Owned() const { return owned_; }

 private:
  bool owned_;
  kvt::sync::RecursiveLock* section_;
  kvt::sync::RecursiveLock storage_;  // used by the owning form only
};

// Locks nothing and is held by nobody, so a lock-owner check against it
// always fails.
class NullCriticalSection final : public CriticalSection {
 public:
  void Lock() override {}
  std::uint32_t OwnerThread() override { return 0; }
  void Unlock() override {}

  // The one instance for the whole run. It is never destroyed, so that a
  // pointer to it stays good while the program exits.
  static NullCriticalSection& Instance();
};

// Holds a lock for its own lifetime; a null lock is not taken.
class ScopedCriticalSectionLock : private NonCopyable {
 public:
  explicit ScopedCriticalSectionLock(CriticalSection* section) : section_(section) {
    if (section_ != nullptr) section_->Lock();
  }
  virtual ~ScopedCriticalSectionLock() {
    if (section_ != nullptr) section_->Unlock();
  }

 private:
  CriticalSection* section_;
};

}  // namespace QOL

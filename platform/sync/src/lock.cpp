/*
 * Caches each thread's kernel id and provides two locks: ShortLock wraps an adaptive pthread
 * mutex, and RecursiveLock adds a nesting depth and its holder's id. RecursiveLock stores that id
 * on the first level taken, clears it on the last one released, and compares it in Unlock to turn
 * other threads away. depth_ changes only while mutex_ is held, so it needs no atomic.
 */
#include <pthread.h>
#include <unistd.h>

#include "platform/sync.h"

namespace kvt::sync {
namespace {

thread_local std::uint32_t t_thread_id = 0;

// A forked child's one thread keeps its parent's cached id otherwise.
void ForgetThreadIdInChild() { t_thread_id = 0; }

[[maybe_unused]] const int kAtForkRegistered = ::pthread_atfork(nullptr, nullptr, ForgetThreadIdInChild);

}  // namespace

std::uint32_t CurrentThreadId() {
  if (t_thread_id == 0) t_thread_id = static_cast<std::uint32_t>(::gettid());
  return t_thread_id;
}

ShortLock::ShortLock() {
  pthread_mutexattr_t attributes;
  ::pthread_mutexattr_init(&attributes);
  ::pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ADAPTIVE_NP);
  ::pthread_mutex_init(&mutex_, &attributes);
  ::pthread_mutexattr_destroy(&attributes);
}

ShortLock::~ShortLock() { ::pthread_mutex_destroy(&mutex_); }

void ShortLock::lock() { ::pthread_mutex_lock(&mutex_); }
bool ShortLock::try_lock() { return ::pthread_mutex_trylock(&mutex_) == 0; }
void ShortLock::unlock() { ::pthread_mutex_unlock(&mutex_); }

void RecursiveLock::Lock() {
  mutex_.lock();
  if (depth_++ == 0) owner_.store(CurrentThreadId(), std::memory_order_release);
}

bool RecursiveLock::TryLock() {
  if (!mutex_.try_lock()) return false;
  if (depth_++ == 0) owner_.store(CurrentThreadId(), std::memory_order_release);
  return true;
}

err::Code RecursiveLock::Unlock() {
  // Only the holder can see its own id here, so this test needs no lock.
  if (owner_.load(std::memory_order_acquire) != CurrentThreadId()) return err::kNotOwner;
  // Cleared before mutex_ is released: in the other order this store could wipe the id the next
  // holder has just written.
  if (--depth_ == 0) owner_.store(0, std::memory_order_release);
  mutex_.unlock();
  return err::kSuccess;
}

}  // namespace kvt::sync

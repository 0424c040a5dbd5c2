/*
 * Publishes one process-wide lock pointer through an atomic and puts the null critical section in
 * its place when no lock is set, so GetLock never returns null. The ownership checks compare the
 * lock's owner thread with the calling thread and only report; they neither take nor release it.
 */
#include "framework/global_lock.h"

#include <atomic>

#include "framework/log_events.h"
#include "framework/logger.h"
#include "platform/sync.h"

namespace EPF {
namespace {

QOL::CriticalSection* NullLock() { return &QOL::NullCriticalSection::Instance(); }

// Written only by the framework's Init and destruction; read by every
// callback, which may run on BAXTI's thread meanwhile.
std::atomic<QOL::CriticalSection*> g_lock{nullptr};

}  // namespace

QOL::CriticalSection* GetLock() {
  QOL::CriticalSection* lock = g_lock.load(std::memory_order_acquire);
  // The pointer is still null until the first SetLock or ResetLock.
  return lock != nullptr ? lock : NullLock();
}

void SetLock(QOL::CriticalSection* lock) { g_lock.store(lock != nullptr ? lock : NullLock(), std::memory_order_release); }

void ResetLock() { g_lock.store(NullLock(), std::memory_order_release); }

bool CheckLockHeld(LoggerIface* logger, QOL::CriticalSection* lock) {
  const std::uint32_t caller = kvt::sync::CurrentThreadId();
  if (lock == nullptr) lock = NullLock();
  if (lock->OwnerThread() == caller) return true;
  if (logger != nullptr) {
    LockingWarningLog warning(GetLock()->OwnerThread(), caller);
    logger->Log(&warning);
  }
  return false;
}

bool CheckGlobalLockHeld(LoggerIface* logger) { return CheckLockHeld(logger, GetLock()); }

}  // namespace EPF

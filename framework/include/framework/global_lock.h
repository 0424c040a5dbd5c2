#pragma once
// The framework's global lock: the one critical section that serialises
// every framework operation. Until a framework is initialised it is a null
// lock, held by nobody. The framework never takes it on an application call;
// BAXTI's callbacks take it, and the application holds it when it calls in.

#include "objectlayer/lock.h"

namespace EPF {

class LoggerIface;

QOL::CriticalSection* GetLock();
// A null pointer stands for the null lock.
void SetLock(QOL::CriticalSection* lock);
void ResetLock();

// Writes the locking warning (with the global lock's owner and the calling
// thread) when `lock` is not held by the calling thread. True when it is.
bool CheckLockHeld(LoggerIface* logger, QOL::CriticalSection* lock);
// The same against the global lock.
bool CheckGlobalLockHeld(LoggerIface* logger);

}  // namespace EPF

#pragma once
// The process's exception guard, around the main loop and every thread VORX
// starts: a fault is logged fatally and its exit code reported before the
// process ends in the platform's way.

#include <cstdint>
#include <functional>

namespace kvt::vorx {

// The guard's filter: logs the exception fatally, reports the shutdown
// condition as exit code and waits a second.
void TrapException(std::uint32_t exception_code);
// Runs `body` inside the guard: a processor fault or an exception that
// leaves it goes through TrapException and then on.
void RunInExceptionGuard(const std::function<void()>& body);

}  // namespace kvt::vorx

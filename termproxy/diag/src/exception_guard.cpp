// The exception guard: a fault is logged and its exit code reported.

#include "termproxy/diag/exception_guard.h"

#include "outside/zebapi.h"
#include "platform/clock.h"
#include "platform/fault.h"
#include "termproxy/diag/log.h"
#include "termproxy/diag/run_state.h"

namespace kvt::vorx {

// The line is logged first: with the log registered, a fatal line sets ShutdownCondition to 1, and
// that is the exit code read next.
void TrapException(std::uint32_t exception_code) {
  LogPrintf(kSevFatal, "*** VORX has trapped exception %x\r\n", exception_code);
  ZebApiExitCode(static_cast<err::Code>(ShutdownCondition.load()));
  clock::Default().SleepMs(1000);
}

// Both handlers rethrow, so the caller still sees the exception. One that is not a Fault is
// reported under kCppException.
void RunInExceptionGuard(const std::function<void()>& body) {
  fault::ScopedTranslator translator;
  try {
    fault::GuardedCall([&] { body(); });
  } catch (const fault::Fault& fault) {
    TrapException(fault.record().code);
    throw;
  } catch (...) {
    TrapException(fault::kCppException);
    throw;
  }
}

}  // namespace kvt::vorx

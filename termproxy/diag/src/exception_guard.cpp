// The exception guard: a fault is logged and its exit code reported.

#include "termproxy/diag/exception_guard.h"

#include <chrono>
#include <thread>

#include "outside/zebapi.h"
#include "platform/fault.h"
#include "termproxy/diag/log.h"
#include "termproxy/diag/run_state.h"

namespace kvt::vorx {

void TrapException(std::uint32_t exception_code) {
  LogPrintf(kSevFatal, "*** VORX has trapped exception %x\r\n", exception_code);
  ZebApiExitCode(static_cast<err::Code>(ShutdownCondition.load()));
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
}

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

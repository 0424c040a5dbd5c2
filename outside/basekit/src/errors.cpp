/*
 * Turns system error numbers into the library's own error codes, sorting the two not-found errors
 * from the rest, and traces them once a nonzero trace module has been set.
 */
#include "outside/basekit.h"
#include "outside/tracekit.h"

namespace {
int g_trace_module = 0;
}  // namespace

void basekitSetTrace(int trace_module) { g_trace_module = trace_module; }

int ZDR_ERR_MAP_SYSERROR(unsigned system_error, int module, int code) {
  if (g_trace_module != 0) {
    tkTraceEvent(g_trace_module, 9000, "ddd", static_cast<int>(system_error), module, code);
  }
  const bool not_found = system_error == kvt::err::kFileNotFound || system_error == kvt::err::kPathNotFound;
  return ZDR_ERR(module, not_found ? kZdrCategoryNotFound : kZdrCategorySystem, code);
}

// The service helpers: run mode, systemd notifications, exit report and the
// About box, on platform/service.

#include <cstdio>
#include <mutex>
#include <string>

#include "internal.h"
#include "outside/zebapi.h"

namespace err = kvt::err;
namespace service = kvt::service;
namespace zebapi = kvt::zebapi;

namespace {

std::mutex g_name_mutex;
std::string g_program_name;  // guarded by g_name_mutex; set by the service query

// The name is copied while the lock is held. The fallback to the executable's name runs after the
// lock is released.
std::string ProgramName() {
  {
    std::lock_guard<std::mutex> guard(g_name_mutex);
    if (!g_program_name.empty()) return g_program_name;
  }
  return zebapi::ExecutableName();
}

}  // namespace

// A null or empty name keeps the one set before. Service and tray modes both succeed here; only
// window mode gets the error.
err::Code ZebApiServiceQuery(const char* window_class) {
  if (window_class != nullptr && *window_class != '\0') {
    std::lock_guard<std::mutex> guard(g_name_mutex);
    g_program_name = window_class;
  }
  return zebapi::ProgramRunMode() == service::RunMode::kWindow ? err::kFailedServiceControllerConnect
                                                                : err::kSuccess;
}

// Stricter than the query: tray mode passes there but is refused here, so READY=1 is sent in
// service mode only.
err::Code ZebApiServiceHookUp(std::uint32_t, const void*) {
  if (zebapi::ProgramRunMode() != service::RunMode::kService) return err::kFailedServiceControllerConnect;
  return service::Notify("READY=1");
}

err::Code ZebApiServiceStopReport() { return service::Notify("STOPPING=1"); }

// Reports under the name last given to the service query, or the executable's name if there was
// none.
int ZebApiExitCode(err::Code exit_code) { return service::ReportExit(ProgramName(), exit_code, {}); }

// With no title, a queried name of "VORX" and version "1.2" this prints "VORX version 1.2". A null
// version leaves nothing after "version ". The flush makes a failed write show up here rather than
// later.
err::Code ZebApiAboutBox(const void*, const char* title, const char* version, const void*, std::uint32_t) {
  std::string line = title != nullptr && *title != '\0' ? std::string(title) : ProgramName();
  line += " version ";
  if (version != nullptr) line += version;
  line.push_back('\n');
  if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() || std::fflush(stdout) != 0)
    return err::LastError();
  return err::kSuccess;
}

// Diagnostic log modules: each handle writes to its own descriptor of the
// log file, opened for appending, and every entry is a single write of one
// whole line. The kernel places each appending write at the end of the file
// in one go, so modules of any thread or process may share a file.

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <string>

#include "outside/qrvshared_event_log.h"
#include "handles.h"
#include "log_entry.h"
#include "outside/qrvshared.h"
#include "platform/path.h"

namespace kvt::qrvshared {
namespace {

struct LogModule {
  std::string program, module, component;
  std::filesystem::path file;
  int fd = -1;

  LogModule() = default;
  LogModule(const LogModule&) = delete;
  LogModule& operator=(const LogModule&) = delete;
  ~LogModule() {
    if (fd >= 0) ::close(fd);
  }

  // The name a system-log entry goes under.
  const std::string& Source() const {
    if (!module.empty()) return module;
    return component.empty() ? program : component;
  }
};

HandleTable<LogModule>& Modules() {
  static HandleTable<LogModule> table;
  return table;
}

std::atomic<EventLogSink> g_event_sink{nullptr};

err::Code WriteWhole(int fd, const std::string& line) {
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err::LastError();
    }
    if (n == 0) return err::kWriteFault;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return err::kSuccess;
}

std::filesystem::path LogFilePath(std::string_view log_file) {
  std::filesystem::path file = path::FromWindows(log_file);
  if (file.is_relative()) file = LogFolder() / file;
  return file;
}

}  // namespace

void WriteEventLog(int priority, const std::string& text) {
  if (EventLogSink sink = g_event_sink.load()) {
    sink(priority, text);
    return;
  }
  ::syslog(LOG_USER | priority, "%s", text.c_str());
}

void SetEventLogSink(EventLogSink sink) { g_event_sink.store(sink); }

}  // namespace kvt::qrvshared

using kvt::qrvshared::LogModule;
using kvt::qrvshared::Modules;
namespace err = kvt::err;

err::Code QrvDiagRegisterModule(const char* program_file_name, const char* module_name,
                                const char* component_name, const char* log_file, QrvHandle* handle) {
  if (program_file_name == nullptr || module_name == nullptr || component_name == nullptr ||
      log_file == nullptr || handle == nullptr)
    return err::kInvalidParameter;
  if (*log_file == '\0') return err::kInvalidName;
  auto module = std::make_shared<LogModule>();
  module->program = program_file_name;
  module->module = module_name;
  module->component = component_name;
  module->file = kvt::qrvshared::LogFilePath(log_file);
  if (module->file.has_parent_path()) {
    if (err::Code rc = kvt::path::EnsureDir(module->file.parent_path()); rc != err::kSuccess) return rc;
  }
  module->fd = ::open(module->file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  if (module->fd < 0) return err::LastError();
  *handle = Modules().Add(std::move(module));
  return err::kSuccess;
}

err::Code QrvDiagAddLogEntry(QrvHandle handle, std::uint32_t flags, std::uint32_t severity,
                             std::uint32_t event_id, const char* text) {
  std::shared_ptr<LogModule> module = Modules().Find(handle);
  if (!module) return err::kInvalidHandle;
  if (text == nullptr || (flags & (kQrvLogToFile | kQrvLogToEventLog)) == 0) return err::kInvalidParameter;
  err::Code rc = err::kSuccess;
  if (flags & kQrvLogToFile) {
    kvt::qrvshared::FileEntry entry;
    ::clock_gettime(CLOCK_REALTIME, &entry.when);
    entry.pid = ::getpid();
    entry.severity = severity;
    entry.module = module->module;
    entry.number = event_id;
    entry.text = text;
    rc = kvt::qrvshared::WriteWhole(module->fd, kvt::qrvshared::FormatFileLine(entry));
  }
  if (flags & kQrvLogToEventLog) {
    kvt::qrvshared::WriteEventLog(kvt::qrvshared::EventLogPriority(severity),
                                  kvt::qrvshared::FormatEventLogText(module->Source(), event_id, text));
  }
  return rc;
}

err::Code QrvDiagDeregisterModule(QrvHandle handle) {
  return Modules().Remove(handle) ? err::kSuccess : err::kInvalidHandle;
}

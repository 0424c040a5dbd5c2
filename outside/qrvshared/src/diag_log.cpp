// Diagnostic log modules: each handle writes to its own descriptor of the
// log file, opened for appending, and every write holds whole lines. The
// kernel places each appending write at the end of the file in one go, so
// modules of any thread or process may share a file. Threads that log at
// once queue their lines in order and one of them writes them all in one
// write, outside the queue's lock; each returns once its own line is in.
// A line whose caller need not wait is left to the module's writer thread,
// which writes all that is queued at each wake-up.

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <ctime>
#include <string>
#include <thread>

#include "outside/qrvshared_event_log.h"
#include "outside/qrvshared_log_queue.h"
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

  std::mutex queue_mutex;  // guards the fields below
  std::condition_variable written_wake;
  std::string queued_lines;
  std::uint64_t queued = 0, written = 0;  // tickets
  bool writing = false;
  // The last write that failed and the tickets it held; the last write's result.
  err::Code failed_rc = err::kSuccess;
  std::uint64_t failed_from = 0, failed_to = 0;
  err::Code last_rc = err::kSuccess;
  // The writer thread, started by the first line left to it.
  std::thread writer;
  bool writer_idle = false, stop = false;

  LogModule() = default;
  LogModule(const LogModule&) = delete;
  LogModule& operator=(const LogModule&) = delete;
  ~LogModule() {
    {
      std::lock_guard<std::mutex> lock(queue_mutex);
      stop = true;
      written_wake.notify_all();
    }
    if (writer.joinable()) writer.join();  // it writes what is still queued first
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

// Writes everything queued, outside the lock; the caller has checked that no
// other thread is writing.
void WriteQueued(LogModule& m, std::unique_lock<std::mutex>& lock) {
  m.writing = true;
  std::string lines;
  lines.swap(m.queued_lines);
  const std::uint64_t from = m.written + 1, to = m.queued;
  lock.unlock();
  const err::Code rc = WriteWhole(m.fd, lines);
  lock.lock();
  if (rc != err::kSuccess) {
    m.failed_rc = rc;
    m.failed_from = from;
    m.failed_to = to;
  }
  m.last_rc = rc;
  m.written = to;
  m.writing = false;
  m.written_wake.notify_all();
}

void WriterLoop(LogModule* module) {
  LogModule& m = *module;
  std::unique_lock<std::mutex> lock(m.queue_mutex);
  for (;;) {
    if (m.written < m.queued && !m.writing) {
      WriteQueued(m, lock);
      continue;
    }
    if (m.stop && m.written >= m.queued) return;
    m.writer_idle = true;
    m.written_wake.wait(lock);
    m.writer_idle = false;
  }
}

std::filesystem::path LogFilePath(std::string_view log_file) {
  std::filesystem::path file = path::FromWindows(log_file);
  if (file.is_relative()) file = LogFolder() / file;
  return file;
}

}  // namespace

err::Code FormatLogFileEntry(QrvHandle handle, std::uint32_t severity, std::uint32_t event_id, std::string_view text,
                             std::string* line) {
  std::shared_ptr<LogModule> module = Modules().Find(handle);
  if (!module) return err::kInvalidHandle;
  if (line == nullptr) return err::kInvalidParameter;
  FileEntry entry;
  ::clock_gettime(CLOCK_REALTIME, &entry.when);
  entry.pid = ::getpid();
  entry.severity = severity;
  entry.module = module->module;
  entry.number = event_id;
  entry.text = text;
  *line = FormatFileLine(entry);
  return err::kSuccess;
}

err::Code QueueLogFileLine(QrvHandle handle, std::string line, std::uint64_t* ticket) {
  std::shared_ptr<LogModule> module = Modules().Find(handle);
  if (!module) return err::kInvalidHandle;
  if (ticket == nullptr) return err::kInvalidParameter;
  std::lock_guard<std::mutex> lock(module->queue_mutex);
  module->queued_lines += line;
  *ticket = ++module->queued;
  return err::kSuccess;
}

err::Code WaitLogEntryWritten(QrvHandle handle, std::uint64_t ticket) {
  std::shared_ptr<LogModule> module = Modules().Find(handle);
  if (!module) return err::kInvalidHandle;
  LogModule& m = *module;
  std::unique_lock<std::mutex> lock(m.queue_mutex);
  while (m.written < ticket) {
    if (m.writing) {
      m.written_wake.wait(lock);
      continue;
    }
    WriteQueued(m, lock);
  }
  return ticket >= m.failed_from && ticket <= m.failed_to ? m.failed_rc : err::kSuccess;
}

err::Code WaitLogQueueWritten(QrvHandle handle) {
  std::shared_ptr<LogModule> module = Modules().Find(handle);
  if (!module) return err::kInvalidHandle;
  std::uint64_t last = 0;
  {
    std::lock_guard<std::mutex> lock(module->queue_mutex);
    last = module->queued;
  }
  return WaitLogEntryWritten(handle, last);
}

err::Code LeaveLogEntryToWriter(QrvHandle handle) {
  std::shared_ptr<LogModule> module = Modules().Find(handle);
  if (!module) return err::kInvalidHandle;
  LogModule& m = *module;
  std::lock_guard<std::mutex> lock(m.queue_mutex);
  if (!m.writer.joinable()) {
    m.writer = std::thread(WriterLoop, &m);
  } else if (m.writer_idle) {
    m.written_wake.notify_all();
  }
  return m.last_rc;
}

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
    std::string line;
    std::uint64_t ticket = 0;
    rc = kvt::qrvshared::FormatLogFileEntry(handle, severity, event_id, text, &line);
    if (rc == err::kSuccess) rc = kvt::qrvshared::QueueLogFileLine(handle, std::move(line), &ticket);
    if (rc == err::kSuccess) rc = kvt::qrvshared::WaitLogEntryWritten(handle, ticket);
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

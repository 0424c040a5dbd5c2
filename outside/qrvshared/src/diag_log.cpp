// Diagnostic log modules: each handle writes to its own descriptor of the
// log file, opened for appending, and every write holds whole lines. The
// kernel places each appending write at the end of the file in one go, so
// modules of any thread or process may share a file. Threads that log at
// once queue their lines in order and one of them writes them all in one
// write, outside the queue's lock; each returns once its own line is in.
// A line whose caller need not wait is left to the module's writer thread,
// which a line wakes only while it sleeps; under load it lets the lines
// gather for a moment and writes all that is queued in one write.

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

// How long the writer lets the lines of a load gather before it writes them:
// under load one write per this period, and no line's caller wakes it.
constexpr auto kWriterGather = std::chrono::microseconds(200);
// The room a written batch's buffer keeps for the next one: far more than a
// load gathers between two writes. A burst's larger buffer (the writer held
// up behind the disk or the scheduler) is given back once written, so that
// the queue's memory follows the load, not the largest burst so far.
constexpr std::size_t kKeptBatchBytes = 64 * 1024;

struct LogModule final : LogFileQueue {
  std::string program, module, component;
  std::filesystem::path file;
  int fd = -1;
  pid_t pid = ::getpid();

  std::mutex queue_mutex;  // guards the fields below
  std::condition_variable written_wake;
  std::string queued_lines;
  std::string spare;  // the buffer being written; swapped with queued_lines
  std::uint64_t queued = 0, written = 0;  // tickets
  bool writing = false;
  bool closed = false;  // deregistered: no more lines
  // The last write that failed and the tickets it held; the last write's result.
  err::Code failed_rc = err::kSuccess;
  std::uint64_t failed_from = 0, failed_to = 0;
  std::atomic<err::Code> last_rc{err::kSuccess};
  // The writer thread, started by the first line left to it; it sleeps
  // (writer_sleeping) only while nothing is queued.
  std::thread writer;
  std::atomic<bool> writer_started{false};
  std::atomic<bool> writer_sleeping{false};
  bool stop = false;

  LogModule() = default;
  LogModule(const LogModule&) = delete;
  LogModule& operator=(const LogModule&) = delete;
  ~LogModule() override {
    Close();
    if (fd >= 0) ::close(fd);
  }

  // Takes no more lines, and returns once the writer has written what was
  // queued and ended.
  void Close() {
    {
      std::lock_guard<std::mutex> lock(queue_mutex);
      closed = true;
      stop = true;
      written_wake.notify_all();
    }
    if (writer.joinable()) writer.join();
    WaitAllWritten();  // lines that never went to the writer
  }

  // The name a system-log entry goes under.
  const std::string& Source() const {
    if (!module.empty()) return module;
    return component.empty() ? program : component;
  }

  std::string Format(std::uint32_t severity, std::uint32_t event_id, std::string_view text) const override;
  err::Code Queue(std::string_view line, std::uint64_t* ticket) override;
  err::Code WaitWritten(std::uint64_t ticket) override;
  err::Code LeaveToWriter() override;
  err::Code WaitAllWritten() override;

  void WriteQueued(std::unique_lock<std::mutex>& lock);
  void WriterLoop();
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
void LogModule::WriteQueued(std::unique_lock<std::mutex>& lock) {
  writing = true;
  spare.swap(queued_lines);
  const std::uint64_t from = written + 1, to = queued;
  lock.unlock();
  const err::Code rc = WriteWhole(fd, spare);
  spare.clear();  // keeps its room for the next swap
  if (spare.capacity() > kKeptBatchBytes) {
    std::string().swap(spare);
    spare.reserve(kKeptBatchBytes);
  }
  lock.lock();
  if (rc != err::kSuccess) {
    failed_rc = rc;
    failed_from = from;
    failed_to = to;
  }
  last_rc.store(rc);
  written = to;
  writing = false;
  written_wake.notify_all();
}

void LogModule::WriterLoop() {
  std::unique_lock<std::mutex> lock(queue_mutex);
  // Lines that came while the last write was going: a load, whose lines are
  // left to gather before the next write. A line after a quiet spell goes at once.
  bool busy = false;
  for (;;) {
    if (written < queued && !writing) {
      if (busy && !stop) {
        lock.unlock();
        std::this_thread::sleep_for(kWriterGather);
        lock.lock();
        if (writing || written >= queued) continue;
      }
      WriteQueued(lock);
      busy = written < queued;
      continue;
    }
    if (stop && written >= queued) return;
    busy = false;
    // Set under the lock: a caller that queued after we looked sees it and
    // wakes us; one that queued before has been seen.
    writer_sleeping.store(true);
    written_wake.wait(lock);
    writer_sleeping.store(false);
  }
}

std::filesystem::path LogFilePath(std::string_view log_file) {
  std::filesystem::path file = path::FromWindows(log_file);
  if (file.is_relative()) file = LogFolder() / file;
  return file;
}

}  // namespace

std::string LogModule::Format(std::uint32_t severity, std::uint32_t event_id, std::string_view text) const {
  FileEntry entry;
  ::clock_gettime(CLOCK_REALTIME, &entry.when);
  entry.pid = pid;
  entry.severity = severity;
  entry.module = module;
  entry.number = event_id;
  entry.text = text;
  return FormatFileLine(entry);
}

err::Code LogModule::Queue(std::string_view line, std::uint64_t* ticket) {
  if (ticket == nullptr) return err::kInvalidParameter;
  std::lock_guard<std::mutex> lock(queue_mutex);
  if (closed) return err::kInvalidHandle;
  queued_lines += line;
  *ticket = ++queued;
  return err::kSuccess;
}

err::Code LogModule::WaitWritten(std::uint64_t ticket) {
  std::unique_lock<std::mutex> lock(queue_mutex);
  while (written < ticket) {
    if (writing) {
      written_wake.wait(lock);
      continue;
    }
    WriteQueued(lock);
  }
  return ticket >= failed_from && ticket <= failed_to ? failed_rc : err::kSuccess;
}

err::Code LogModule::WaitAllWritten() {
  std::uint64_t last = 0;
  {
    std::lock_guard<std::mutex> lock(queue_mutex);
    last = queued;
  }
  return WaitWritten(last);
}

err::Code LogModule::LeaveToWriter() {
  if (writer_sleeping.load()) {
    std::lock_guard<std::mutex> lock(queue_mutex);
    written_wake.notify_all();
  } else if (!writer_started.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> lock(queue_mutex);
    if (!writer.joinable() && !stop) {
      writer = std::thread(&LogModule::WriterLoop, this);
      writer_started.store(true, std::memory_order_release);
    }
  }
  return last_rc.load();
}

std::shared_ptr<LogFileQueue> LogFileQueueOf(QrvHandle handle) { return Modules().Find(handle); }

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
    std::uint64_t ticket = 0;
    rc = module->Queue(module->Format(severity, event_id, text), &ticket);
    if (rc == err::kSuccess) rc = module->WaitWritten(ticket);
  }
  if (flags & kQrvLogToEventLog) {
    kvt::qrvshared::WriteEventLog(kvt::qrvshared::EventLogPriority(severity),
                                  kvt::qrvshared::FormatEventLogText(module->Source(), event_id, text));
  }
  return rc;
}

err::Code QrvDiagDeregisterModule(QrvHandle handle) {
  std::shared_ptr<LogModule> module = Modules().Remove(handle);
  if (!module) return err::kInvalidHandle;
  // Holders of its queue may outlive the handle: what they queued is written now.
  module->Close();
  return err::kSuccess;
}

#include "mediaserver/core/log.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <mutex>
#include <system_error>

#include "mediaserver/core/settings.h"
#include "outside/qrvshared_log_queue.h"
#include "platform/path.h"
#include "platform/sync.h"

namespace kvt::zbm {
namespace {

constexpr const char* kLogMutexName = "ZebManagerLogMutex";
constexpr const char* kRtpLogFile = "ZebRtp.log";
constexpr const char* kModuleName = "ZBM";
constexpr std::uint32_t kLogMutexWaitMs = 100;

// What a line needs of the open log. Open and close publish a new one, so
// that a line takes no lock to read it.
struct LogSink {
  QrvHandle main = 0;
  QrvHandle rtp = 0;
  std::filesystem::path path;  // empty while no log is open
  std::shared_ptr<qrvshared::LogFileQueue> queue;
  // The log mutex, made by the first line written.
  std::once_flag mutex_once;
  std::shared_ptr<sync::TimedRecursiveMutex> mutex;
  err::Code mutex_rc = err::kSuccess;

  sync::TimedRecursiveMutex* Mutex(err::Code* rc) {
    std::call_once(mutex_once, [this] {
      mutex_rc = sync::CreateNamedMutex(kLogMutexName, &mutex);
      if (mutex_rc == err::kAlreadyExists) mutex_rc = err::kSuccess;
    });
    *rc = mutex_rc;
    return mutex.get();
  }
};

std::mutex g_open_close_mutex;  // open and close take turns
std::mutex g_sink_mutex;        // guards g_sink
std::shared_ptr<LogSink> g_sink = std::make_shared<LogSink>();
// Changes with every sink published. Each thread keeps the sink it saw last
// and takes the lock only when this moved: a line touches nothing that
// every other line writes.
std::atomic<std::uint64_t> g_sink_epoch{1};

void Publish(std::shared_ptr<LogSink> sink) {
  std::lock_guard<std::mutex> lock(g_sink_mutex);
  g_sink = std::move(sink);
  g_sink_epoch.fetch_add(1, std::memory_order_release);
}

std::shared_ptr<LogSink> Published() {
  std::lock_guard<std::mutex> lock(g_sink_mutex);
  return g_sink;
}

// This thread's sink; valid until the thread asks again.
LogSink& CurrentSink() {
  thread_local std::shared_ptr<LogSink> cached;
  thread_local std::uint64_t cached_epoch = 0;
  if (const std::uint64_t epoch = g_sink_epoch.load(std::memory_order_acquire); epoch != cached_epoch) {
    std::lock_guard<std::mutex> lock(g_sink_mutex);
    cached = g_sink;
    cached_epoch = g_sink_epoch.load(std::memory_order_relaxed);
  }
  return *cached;
}

// The path with ".bak" in place of its extension.
std::filesystem::path BackupOf(std::filesystem::path path) { return path.replace_extension(".bak"); }

}  // namespace

void LogLineV(std::uint32_t severity, const char* prefix, const char* format, va_list args) {
  char line[kLogTextMax + 1];
  int used = 0;
  if (prefix != nullptr) {
    used = std::snprintf(line, sizeof line, "%s", prefix);
    if (used < 0) return;
    if (static_cast<std::size_t>(used) >= sizeof line) used = static_cast<int>(sizeof line - 1);
  }
  if (std::vsnprintf(line + used, sizeof line - static_cast<std::size_t>(used), format, args) < 0) return;
  LogWrite(severity, line);
}

void LogOpen() {
  std::lock_guard<std::mutex> turn(g_open_close_mutex);
  // The log folder's "Qrv" folder, where the logging service puts plain names.
  const std::filesystem::path folder = qrvshared::LogFolder();
  path::EnsureDir(folder);
  QrvHandle rtp = 0;
  const std::string rtp_file = (folder / kRtpLogFile).string();
  if (QrvDiagRegisterModule(kClassName, "", "", rtp_file.c_str(), &rtp) != 0) rtp = 0;

  const std::filesystem::path log_path = folder / (std::string(kClassName) + ".log");
  std::error_code ec;
  if (std::filesystem::exists(log_path, ec)) {
    // One generation is kept: the last run's log becomes the backup.
    std::filesystem::remove(BackupOf(log_path), ec);
    std::filesystem::rename(log_path, BackupOf(log_path), ec);
  }
  QrvHandle main = 0;
  const std::string main_file = log_path.string();
  if (QrvDiagRegisterModule(kClassName, kModuleName, kClassName, main_file.c_str(), &main) != 0) main = 0;

  auto sink = std::make_shared<LogSink>();
  sink->rtp = rtp;
  sink->main = main;
  if (main != 0) {
    sink->path = log_path;
    sink->queue = qrvshared::LogFileQueueOf(main);
  }
  Publish(std::move(sink));
}

void LogClose() {
  std::lock_guard<std::mutex> turn(g_open_close_mutex);
  const std::shared_ptr<LogSink> open = Published();
  // A handle is forgotten only when its close succeeded; the mutex goes with
  // the sink.
  auto closed = std::make_shared<LogSink>();
  if (open->rtp != 0 && QrvDiagDeregisterModule(open->rtp) != 0) closed->rtp = open->rtp;
  if (open->main != 0 && QrvDiagDeregisterModule(open->main) != 0) closed->main = open->main;
  Publish(std::move(closed));
}

std::filesystem::path LogPath() { return Published()->path; }

QrvHandle RtpLogHandle() { return Published()->rtp; }

int LogWrite(std::uint32_t severity, std::string_view text) {
  if ((severity & 0xFFFF) == 0 || text.empty()) return err::kInvalidParameter;
  LogSink& sink = CurrentSink();
  if (sink.path.empty() || !sink.queue) return err::kInvalidData;
  err::Code rc = err::kSuccess;
  sync::TimedRecursiveMutex* mutex = sink.Mutex(&rc);
  if (rc != 0) return static_cast<int>(rc);
  // The mutex orders the lines: under it a line made beforehand only takes
  // its place; the file is written outside it. An error line is in the file
  // (with all before it) when this returns, as its caller may act on it at
  // once (end the program); the others go to the log's writer, which writes
  // whatever has gathered at each wake-up and all of it when the log closes.
  const std::string line = sink.queue->Format(severity, kQrvNoEventId, text.substr(0, text.find('\0')));
  if (mutex->Lock(kLogMutexWaitMs) != 0) return err::kTimeout;
  std::uint64_t ticket = 0;
  rc = sink.queue->Queue(line, &ticket);
  mutex->Unlock();
  if (rc != 0) return static_cast<int>(rc);
  if ((severity & kSeverityError) != 0) return static_cast<int>(sink.queue->WaitWritten(ticket));
  return static_cast<int>(sink.queue->LeaveToWriter());
}

void LogFlush() {
  if (const std::shared_ptr<LogSink> sink = Published(); sink->queue) sink->queue->WaitAllWritten();
}

int EventLogWrite(std::uint32_t severity, std::uint32_t event_id, std::string_view text) {
  const QrvHandle handle = Published()->main;
  if (handle == 0) return err::kInvalidData;
  const std::string line(text);
  return static_cast<int>(QrvDiagAddLogEntry(handle, kQrvLogToEventLog, severity, event_id, line.c_str()));
}

std::string SafeText(std::string_view text, std::size_t field) {
  std::string out;
  for (std::size_t i = 0; i < text.size() && i < field; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == 0) break;
    if (c < 0x20 || c == 0x7F) continue;
    out.push_back(static_cast<char>(c));
  }
  return out;
}

void LogError(const char* format, ...) {
  if (!LogOn(kLogErrors)) return;
  va_list args;
  va_start(args, format);
  LogLineV(kSeverityError, nullptr, format, args);
  va_end(args);
}

void LogWarning(const char* format, ...) {
  if (!LogOn(kLogWarnings)) return;
  va_list args;
  va_start(args, format);
  LogLineV(kSeverityWarning, nullptr, format, args);
  va_end(args);
}

void LogInfo(const char* format, ...) {
  if (!LogOn(kLogInformation)) return;
  va_list args;
  va_start(args, format);
  LogLineV(kSeverityInformation, nullptr, format, args);
  va_end(args);
}

void LogDetail(std::uint32_t option_bits, const char* format, ...) {
  if (!LogOn(option_bits)) return;
  va_list args;
  va_start(args, format);
  LogLineV(kSeverityInformation, nullptr, format, args);
  va_end(args);
}

}  // namespace kvt::zbm

#include "mediaserver/core/log.h"

#include <algorithm>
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

struct LogState {
  QrvHandle main = 0;
  QrvHandle rtp = 0;
  std::filesystem::path path;  // empty while no log is open
  std::shared_ptr<sync::TimedRecursiveMutex> mutex;
};

std::mutex g_state_mutex;
LogState g_state;  // guarded by g_state_mutex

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

  std::lock_guard<std::mutex> lock(g_state_mutex);
  g_state.rtp = rtp;
  g_state.main = main;
  g_state.path = main != 0 ? log_path : std::filesystem::path();
}

void LogClose() {
  std::lock_guard<std::mutex> lock(g_state_mutex);
  if (g_state.rtp != 0 && QrvDiagDeregisterModule(g_state.rtp) == 0) g_state.rtp = 0;
  if (g_state.main != 0 && QrvDiagDeregisterModule(g_state.main) == 0) g_state.main = 0;
  g_state.path.clear();
  g_state.mutex.reset();
}

std::filesystem::path LogPath() {
  std::lock_guard<std::mutex> lock(g_state_mutex);
  return g_state.path;
}

QrvHandle RtpLogHandle() {
  std::lock_guard<std::mutex> lock(g_state_mutex);
  return g_state.rtp;
}

int LogWrite(std::uint32_t severity, std::string_view text) {
  if ((severity & 0xFFFF) == 0 || text.empty()) return err::kInvalidParameter;
  QrvHandle handle = 0;
  std::shared_ptr<sync::TimedRecursiveMutex> mutex;
  {
    std::lock_guard<std::mutex> lock(g_state_mutex);
    if (g_state.path.empty()) return err::kInvalidData;
    if (!g_state.mutex) {
      err::Code rc = sync::CreateNamedMutex(kLogMutexName, &g_state.mutex);
      if (rc != 0 && rc != err::kAlreadyExists) return static_cast<int>(rc);
    }
    handle = g_state.main;
    mutex = g_state.mutex;
  }
  // The mutex orders the lines: under it a line made beforehand only takes
  // its place; the file is written once it is released, so that threads
  // logging at once share one write and none waits on another's. An error
  // line is in the file (with all before it) when this returns, as its caller
  // may act on it at once (end the program); the others go to the log's
  // writer, which writes whatever is queued at each wake-up and all of it
  // when the log closes.
  std::string line;
  err::Code rc = qrvshared::FormatLogFileEntry(handle, severity, kQrvNoEventId, text.substr(0, text.find('\0')), &line);
  if (rc != 0) return static_cast<int>(rc);
  if (mutex->Lock(kLogMutexWaitMs) != 0) return err::kTimeout;
  std::uint64_t ticket = 0;
  rc = qrvshared::QueueLogFileLine(handle, std::move(line), &ticket);
  mutex->Unlock();
  if (rc != 0) return static_cast<int>(rc);
  if ((severity & kSeverityError) != 0) return static_cast<int>(qrvshared::WaitLogEntryWritten(handle, ticket));
  return static_cast<int>(qrvshared::LeaveLogEntryToWriter(handle));
}

void LogFlush() {
  QrvHandle handle = 0;
  {
    std::lock_guard<std::mutex> lock(g_state_mutex);
    handle = g_state.main;
  }
  if (handle != 0) qrvshared::WaitLogQueueWritten(handle);
}

int EventLogWrite(std::uint32_t severity, std::uint32_t event_id, std::string_view text) {
  QrvHandle handle = 0;
  {
    std::lock_guard<std::mutex> lock(g_state_mutex);
    handle = g_state.main;
  }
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

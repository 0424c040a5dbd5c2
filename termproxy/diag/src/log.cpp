// The log function and the time stamp that the deadlock watchdog arms.

#include "termproxy/diag/log.h"

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "termproxy/diag/run_state.h"
#include "termproxy/diag/stranger_log.h"
#include "termproxy/diag/trace.h"

namespace kvt::vorx {

std::int32_t LoggingLevel = kDefaultLoggingLevel;

namespace {

// The program file name that the logging service is told.
constexpr const char* kProgramFileName = "vorx";

constexpr const char* kLogModule = "VORX";
constexpr const char* kLogComponent = "VORX";
constexpr const char* kLogFile = "VORX.log";
constexpr const char* kBaxtiLogFile = "BAXTI.log";

// QrvShared's entry types: 6 the log file, 7 the log file and the system log.
constexpr std::uint32_t kEntryFile = 6;
constexpr std::uint32_t kEntryFileAndSystem = 7;

std::atomic<bool> g_registered{false};
std::atomic<QrvHandle> g_log_handle{0};
std::atomic<QrvHandle> g_baxti_handle{0};

// The stamp text is replaced whole under its own lock; the flags say that a
// stamp waits for the next line of the log file and of the trace.
std::mutex g_stamp_mutex;
std::string g_stamp_text;  // guarded by g_stamp_mutex
std::atomic<bool> g_log_stamp_pending{false};
std::atomic<bool> g_trace_stamp_pending{false};

bool Printable(char c) {
  auto byte = static_cast<unsigned char>(c);
  return (byte >= 0x20 && byte <= 0x7E) || c == '\r';
}

struct EntryParameters {
  std::uint32_t type, level, event_id;
};

EntryParameters ParametersFor(std::uint16_t severity) {
  switch (severity) {
    case kSevInfo: return {kEntryFile, 4, kInfoEventId};
    case kSevBanner: return {kEntryFileAndSystem, 4, kInfoEventId};
    case kSevWarning: return {kEntryFileAndSystem, 2, kWarningEventId};
    default: return {kEntryFileAndSystem, 1, kFatalEventId};
  }
}

void WriteLine(const char* text, std::uint16_t severity) {
  TraceLine(text);
  if (!g_registered.load()) return;
  const EntryParameters p = ParametersFor(severity);
  const bool fatal = p.event_id == kFatalEventId;
  if (fatal) ShutdownCondition = 1;
  const QrvHandle handle = g_log_handle.load();
  // A warning or fatal line drops a pending stamp.
  if (g_log_stamp_pending.exchange(false) && p.event_id == kInfoEventId) {
    const std::string stamp = CurrentTimeStamp();
    QrvDiagAddLogEntry(handle, p.type, p.level, p.event_id, stamp.c_str());
  }
  QrvDiagAddLogEntry(handle, p.type, p.level, p.event_id, text);
  if (fatal) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    MainWindow().PostClose();
  }
}

void WriteInfoLine(const char* text) { WriteLine(text, kSevInfo); }

}  // namespace

void LogMessage(const char* text, std::uint16_t severity) {
  if (text == nullptr || !Printable(text[0])) return;
  if (!AdmitStrangerLine(text, severity, WriteInfoLine)) return;
  WriteLine(text, severity);
}

void ReportSuppressedLines() { ReportStrangerCounts(WriteInfoLine); }

namespace {

__attribute__((format(printf, 2, 0))) void LogFormatted(std::uint16_t severity, const char* format, va_list args) {
  va_list again;
  va_copy(again, args);
  char small[512];
  int needed = std::vsnprintf(small, sizeof small, format, args);
  if (needed < 0) {
    va_end(again);
    return;
  }
  if (static_cast<std::size_t>(needed) < sizeof small) {
    va_end(again);
    LogMessage(small, severity);
    return;
  }
  std::vector<char> large(static_cast<std::size_t>(needed) + 1);
  std::vsnprintf(large.data(), large.size(), format, again);
  va_end(again);
  LogMessage(large.data(), severity);
}

}  // namespace

void LogPrintf(std::uint16_t severity, const char* format, ...) {
  va_list args;
  va_start(args, format);
  LogFormatted(severity, format, args);
  va_end(args);
}

err::Code RegisterLog() {
  QrvHandle main = 0;
  if (err::Code rc = QrvDiagRegisterModule(kProgramFileName, kLogModule, kLogComponent, kLogFile, &main); rc != 0)
    return rc;
  g_log_handle = main;
  g_registered = true;
  // The MPM trace's own file is a convenience: without it VORX still logs,
  // and its fatal lines still stop it.
  QrvHandle baxti = 0;
  if (QrvDiagRegisterModule(kProgramFileName, kLogModule, kLogComponent, kBaxtiLogFile, &baxti) == 0)
    g_baxti_handle = baxti;
  return err::kSuccess;
}

bool LogRegistered() { return g_registered.load(); }

QrvHandle BaxtiLogHandle() { return g_baxti_handle.load(); }

void UnregisterLog() {
  g_registered = false;
  if (QrvHandle h = g_log_handle.exchange(0)) QrvDiagDeregisterModule(h);
  if (QrvHandle h = g_baxti_handle.exchange(0)) QrvDiagDeregisterModule(h);
  g_log_stamp_pending = false;
  g_trace_stamp_pending = false;
}

std::string TimeStampText(std::time_t now) {
  std::tm local{};
  ::localtime_r(&now, &local);
  char text[32] = {};
  if (::asctime_r(&local, text) == nullptr) return "* \r\n";
  return "* " + std::string(text, 19) + "\r\n";
}

void ArmTimeStamp(std::time_t now) {
  std::string text = TimeStampText(now);
  {
    std::lock_guard<std::mutex> lock(g_stamp_mutex);
    g_stamp_text.swap(text);
  }
  g_log_stamp_pending = true;
  g_trace_stamp_pending = true;
}

std::string CurrentTimeStamp() {
  std::lock_guard<std::mutex> lock(g_stamp_mutex);
  return g_stamp_text;
}

bool TakeTraceTimeStamp() { return g_trace_stamp_pending.exchange(false); }

}  // namespace kvt::vorx

#pragma once
// The framework's log events. A family decides severity, file and whether
// the mask lets the line through; a class of the family prints it. Events
// are built on the stack by the code that logs, passed to LoggerIface::Log
// and dropped; what they refer to must outlive them.

#include <cstdint>
#include <exception>
#include <ostream>
#include <string_view>
#include <utility>

#include "framework/logger.h"
#include "outside/baxti.h"

namespace EPF {

// Fatal, error, warning and information lines go to the BAXTI log, or to
// both logs under kMaskBothFiles.
template <std::int32_t kSeverity, bool kWithContext, std::uint32_t kDroppedBy>
class ReportLog : public LogEvent {
 public:
  bool Filter(std::uint32_t mask, std::int32_t& severity, std::int32_t& destination,
              bool& with_context) const final {
    if ((mask & kDroppedBy) != 0) return false;
    severity = kSeverity;
    destination = (mask & kMaskBothFiles) != 0 ? kBothLogs : kBaxtiLog;
    with_context = kWithContext;
    return true;
  }
};

using FatalLog = ReportLog<kFatal, true, 0>;
using ErrorLog = ReportLog<kError, true, 0>;
using WarningLog = ReportLog<kWarning, true, kMaskDropWarnings>;
using InfoLog = ReportLog<kInformation, false, 0>;

// Trace lines go to the own log when their mask bit is set, after their
// contexts unless kMaskNoTraceContext.
template <std::uint32_t kWrittenWith>
class TraceLog : public LogEvent {
 public:
  bool Filter(std::uint32_t mask, std::int32_t& severity, std::int32_t& destination,
              bool& with_context) const final {
    if ((mask & kWrittenWith) == 0) return false;
    severity = kInformation;
    destination = kOwnLog;
    with_context = (mask & kMaskNoTraceContext) == 0;
    return true;
  }
};

using BaxtiCallLog = TraceLog<kMaskBaxtiCalls>;
using ApplicationCallLog = TraceLog<kMaskApplicationCalls>;
using InternalCallLog = TraceLog<kMaskInternalEvents>;
using StateChangeLog = TraceLog<kMaskStateChanges>;

// A one-piece line: a lead-in and a text.
template <class Family>
class PhraseLog : public Family {
 public:
  bool Print(std::ostream& out) override {
    out << lead_ << text_;
    return true;
  }

 protected:
  explicit PhraseLog(std::string_view lead, LogText text = LogText("")) : lead_(lead), text_(text.view()) {}

 private:
  std::string_view lead_;
  std::string_view text_;
};

// "Caught ", the exception's what() and the captured call stack, which is
// then forgotten.
class ExceptionFatalLog final : public FatalLog {
 public:
  explicit ExceptionFatalLog(const std::exception& caught) : caught_(caught) {}
  bool Print(std::ostream& out) override;

 private:
  const std::exception& caught_;
};

class GenericErrorLog final : public PhraseLog<ErrorLog> {
 public:
  explicit GenericErrorLog(LogText text) : PhraseLog("", text) {}
};

// "Call to BAXTI_<call> returned <BAXTI's text for the result>"
class BaxtiErrorLog final : public ErrorLog {
 public:
  BaxtiErrorLog(LogText call, std::int32_t result) : call_(call.view()), result_(result) {}
  bool Print(std::ostream& out) override;

 private:
  std::string_view call_;
  std::int32_t result_;
};

// Three lines: the text, ">  cap1: " and the first entry, ">  cap2: " and
// the second.
class CapErrorLog final : public ErrorLog {
 public:
  CapErrorLog(LogText text, const CapEntry& first, const CapEntry& second)
      : text_(text.view()), first_(first), second_(second) {}
  bool Print(std::ostream& out) override;

 private:
  std::string_view text_;
  const CapEntry& first_;
  const CapEntry& second_;
  int line_ = 0;
};

// The text, then for each set a summary line (">  caps1: count = 2,
// priority = 1, complete") and a line per entry (">         [0] ...").
template <class Family>
class CapSetLog : public Family {
 public:
  CapSetLog(LogText text, const CapSet& first, const CapSet& second)
      : text_(text.view()), first_(first), second_(second) {}
  bool Print(std::ostream& out) override;

 private:
  std::string_view text_;
  const CapSet& first_;
  const CapSet& second_;
  int line_ = 0;
};

class CapSetErrorLog final : public CapSetLog<ErrorLog> {
 public:
  using CapSetLog::CapSetLog;
};

class CapSetWarningLog final : public CapSetLog<WarningLog> {
 public:
  using CapSetLog::CapSetLog;
};

class GenericWarningLog final : public PhraseLog<WarningLog> {
 public:
  explicit GenericWarningLog(LogText text) : PhraseLog("", text) {}
};

// "Critical section locked by thread <owner> instead of <caller>"
class LockingWarningLog final : public WarningLog {
 public:
  LockingWarningLog(std::uint32_t owner, std::uint32_t caller) : owner_(owner), caller_(caller) {}
  bool Print(std::ostream& out) override;

 private:
  std::uint32_t owner_;
  std::uint32_t caller_;
};

// "EPF Version <version> initialized successfully"
class VersionInfoLog final : public InfoLog {
 public:
  explicit VersionInfoLog(LogText version) : version_(version.view()) {}
  bool Print(std::ostream& out) override;

 private:
  std::string_view version_;
};

class GenericBaxtiCallLog final : public PhraseLog<BaxtiCallLog> {
 public:
  explicit GenericBaxtiCallLog(LogText message) : PhraseLog("Sending BAXTI message: ", message) {}
};

class GenericBaxtiEventLog final : public PhraseLog<BaxtiCallLog> {
 public:
  GenericBaxtiEventLog() : PhraseLog("Received BAXTI message") {}
};

class GenericAppCallLog final : public PhraseLog<ApplicationCallLog> {
 public:
  explicit GenericAppCallLog(LogText message) : PhraseLog("Sending application message: ", message) {}
};

class GenericAppEventLog final : public PhraseLog<ApplicationCallLog> {
 public:
  GenericAppEventLog() : PhraseLog("Received application message") {}
};

class GenericIntEventLog final : public PhraseLog<InternalCallLog> {
 public:
  GenericIntEventLog() : PhraseLog("Received internal message") {}
};

class GenericStateChangeLog final : public PhraseLog<StateChangeLog> {
 public:
  explicit GenericStateChangeLog(LogText text) : PhraseLog("", text) {}
};

class FsmStateChangeLog final : public PhraseLog<StateChangeLog> {
 public:
  explicit FsmStateChangeLog(LogText state) : PhraseLog("Changing state to ", state) {}
};

// Builds an event on the stack and logs it.
template <typename Event, typename... Args>
void WriteLog(LoggerIface* logger, Args&&... args) {
  Event event(std::forward<Args>(args)...);
  logger->Log(&event);
}

// Where the call that an operation handles came from.
enum class Incoming : std::uint8_t { kApplication, kBaxti, kInternal };
// Its event line; for an application call, also the check that the caller
// holds the global lock.
void WriteIncoming(LoggerIface* logger, Incoming from);

// BAXTI's text for an entry, rendered into a 256-byte buffer.
void PrintCapEntry(std::ostream& out, const CapEntry& entry);

template <class Family>
bool CapSetLog<Family>::Print(std::ostream& out) {
  // Lines: text; summary 1; entries 1; summary 2; entries 2. A count that
  // BAXTI got wrong is printed as it is but never read beyond.
  auto entries = [](const CapSet& set) {
    return set.count < 0 ? 0 : (set.count > BAXTI_MAX_CAP_ENTRIES ? BAXTI_MAX_CAP_ENTRIES : set.count);
  };
  auto summary = [&out](const char* name, const CapSet& set) {
    out << ">  " << name << ": count = " << set.count << ", priority = " << set.priority << ", "
        << (set.complete != 0 ? "complete" : "incomplete");
  };
  auto entry = [&out](const CapSet& set, int i) {
    out << ">         [" << i << "] ";
    PrintCapEntry(out, set.entries[i]);
  };
  const int first = entries(first_);
  const int total = 3 + first + entries(second_);
  const int line = line_++;
  if (line == 0) {
    out << text_;
  } else if (line == 1) {
    summary("caps1", first_);
  } else if (line < 2 + first) {
    entry(first_, line - 2);
  } else if (line == 2 + first) {
    summary("caps2", second_);
  } else {
    entry(second_, line - 3 - first);
  }
  if (line_ < total) return false;
  line_ = 0;
  return true;
}

}  // namespace EPF

#pragma once
// The framework's logger. Every line is a log event: its class decides the
// severity, the file and whether the mask lets it through, and the event
// prints the line. Every public operation of a framework object opens a log
// context that names the operation and the object; a context is printed once
// per file, as "C<depth>: ...", just before the first line written inside it,
// and only if such a line is written.
//
// Two files: the own log, named after the framework ("VORX.log"), and
// "BAXTI.log". The mask comes from the registry (VORX\Logger, value EPF) and
// follows its changes while the program runs.

#include <cstdint>
#include <mutex>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "objectlayer/log.h"
#include "objectlayer/registry.h"

namespace EPF {

// Mask bits.
inline constexpr std::uint32_t kMaskApplicationCalls = 0x1;
inline constexpr std::uint32_t kMaskBaxtiCalls = 0x2;
inline constexpr std::uint32_t kMaskInternalEvents = 0x4;
inline constexpr std::uint32_t kMaskStateChanges = 0x8;
inline constexpr std::uint32_t kMaskDropWarnings = 0x100;
inline constexpr std::uint32_t kMaskNoTraceContext = 0x200;
inline constexpr std::uint32_t kMaskBothFiles = 0x400;

// Destinations.
inline constexpr std::int32_t kOwnLog = 0;
inline constexpr std::int32_t kBaxtiLog = 1;
inline constexpr std::int32_t kBothLogs = 2;

// Severities.
inline constexpr std::int32_t kFatal = 1;
inline constexpr std::int32_t kError = 2;
inline constexpr std::int32_t kWarning = 3;
inline constexpr std::int32_t kInformation = 4;

// A text that an event or context refers to while it lives. A temporary
// string is refused, as it would be gone before the line is printed.
class LogText {
 public:
  constexpr LogText(const char* text) : text_(text != nullptr ? text : "") {}
  constexpr LogText(std::string_view text) : text_(text) {}
  LogText(const std::string& text) : text_(text) {}
  LogText(std::string&&) = delete;

  constexpr std::string_view view() const { return text_; }

 private:
  std::string_view text_;
};

class Loggable {
 public:
  virtual ~Loggable() = default;
  // Prints the next piece of the line; true when the line is complete.
  virtual bool Print(std::ostream& out) = 0;
};

class LogEvent : public Loggable {
 public:
  // Whether the line is written under this mask, and how: the logger starts
  // with severity 4, destination 1 and context lines.
  virtual bool Filter(std::uint32_t mask, std::int32_t& severity, std::int32_t& destination,
                      bool& with_context) const = 0;
};

class LogContext;

class LoggerIface {
 public:
  virtual ~LoggerIface() = default;
  // The context's index, -1 when memory ran out.
  virtual std::int32_t PushContext(LogContext* context) = 0;
  virtual void PopContext(std::int32_t index) = 0;
  virtual void Log(LogEvent* event) = 0;
};

// A scoped context: pushed when it is built, popped when it goes.
class LogContext : public Loggable {
 public:
  explicit LogContext(LoggerIface* logger);
  ~LogContext() override;
  LogContext(const LogContext&) = delete;
  LogContext& operator=(const LogContext&) = delete;

 private:
  LoggerIface* logger_;
  std::int32_t index_ = -1;
};

// Filtering, the lazy printing of contexts and the splitting of lines into
// entries. Each thread has its own context stack, and one mutex guards the
// stream and the stacks, so that a thread that logs without holding the
// framework's lock gets mixed lines in the files, never broken memory.
class LoggerBase : public LoggerIface {
 public:
  std::int32_t PushContext(LogContext* context) override;
  void PopContext(std::int32_t index) override;
  void Log(LogEvent* event) override;

  // Registers the two logs: 0 when both are registered, else 1.
  virtual std::int32_t Open() = 0;
  virtual std::uint32_t GetMask() = 0;
  // Makes what was printed so far one entry of the destination's logs
  // (TakeText) with the severity.
  virtual void Write(std::int32_t destination, std::int32_t severity) = 0;

 protected:
  // The text printed since the last call; the stream is empty afterwards.
  std::string TakeText();

 private:
  struct ContextStack {
    std::uint32_t thread = 0;
    std::vector<LogContext*> contexts;  // innermost last
    std::int32_t printed0 = -1;         // highest index printed to the own log
    std::int32_t printed1 = -1;         // and to the BAXTI log
  };

  ContextStack* StackOfThisThread();
  void PrintPendingContexts(ContextStack& stack, std::int32_t destination);
  void PrintContexts(ContextStack& stack, std::int32_t& printed, std::int32_t destination);
  void PrintPieces(Loggable& loggable, std::int32_t destination, std::int32_t severity);

  std::recursive_mutex mutex_;  // guards everything below
  std::ostringstream stream_;
  std::vector<ContextStack> stacks_;
};

class Logger final : public LoggerBase {
 public:
  // Reads the mask at once (creating the registry on first use).
  explicit Logger(std::string name);
  ~Logger() override = default;

  std::int32_t Open() override;
  std::uint32_t GetMask() override { return mask_.Value(); }
  void Write(std::int32_t destination, std::int32_t severity) override;

 private:
  QOL::IntegerRegistrySetting mask_;
  QOL::Log own_log_;
  QOL::Log baxti_log_;
  std::string name_;
};

}  // namespace EPF

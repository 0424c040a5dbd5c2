#pragma once
// The object layer's exceptions: a base that renders its description as
// what(), assertions with expression, file and line, processor faults as
// structured exceptions with their record and context; the guards that turn
// memory exhaustion and faults into throws; and the call stack captured for
// the exception that a guard let through, printed for the log.

#include <array>
#include <cstdint>
#include <exception>
#include <new>
#include <optional>
#include <ostream>
#include <string>
#include <type_traits>
#include <utility>

#include "objectlayer/lock.h"
#include "platform/fault.h"

namespace QOL {

class Generic : public std::exception {
 public:
  // Describe, cut to 1023 characters, in a buffer of this object; each call
  // renders it again.
  const char* what() const noexcept override;
  virtual std::ostream& Describe(std::ostream& out) const = 0;

 private:
  mutable std::array<char, 1024> what_{};
};

class Assertion : public Generic {
 public:
  Assertion(std::string expression, std::string file, std::uint16_t line);
  // assertion failure ( EXPR ) at line N in file "FILE"
  std::ostream& Describe(std::ostream& out) const override;

  const std::string& Expression() const { return expression_; }
  const std::string& File() const { return file_; }
  std::uint16_t Line() const { return line_; }

 private:
  std::string expression_;
  std::string file_;
  std::uint16_t line_;
};

// A processor fault, as the platform's fault translation records it.
class Structured : public Generic {
 public:
  static constexpr std::uint32_t kMaxParameters = 15;

  explicit Structured(const kvt::fault::Record& record);
  // The code's text, " exception (", "non-" when not continuable,
  // "continuable)", the fault address, and the parameters.
  std::ostream& Describe(std::ostream& out) const override;

  std::uint32_t Code() const { return code_; }
  bool Continuable() const { return continuable_; }
  const void* Address() const { return address_; }
  std::uint32_t ParameterCount() const { return parameter_count_; }
  std::uintptr_t Parameter(std::uint32_t index) const { return index < kMaxParameters ? parameters_[index] : 0; }
  const kvt::fault::Context& ProcessorContext() const { return context_; }

  // The text of a structured exception code, null for one not in the table.
  static const char* CodeText(std::uint32_t code);

 private:
  std::uint32_t code_;
  bool continuable_;
  const void* address_;
  std::uint32_t parameter_count_;
  std::array<std::uintptr_t, kMaxParameters> parameters_{};
  kvt::fault::Context context_;
};

// While one is alive, a failed allocation anywhere in the process throws
// std::bad_alloc whose what() is "bad allocation". The handler it replaced
// comes back when it goes.
class ScopedNewHandler : private NonCopyable {
 public:
  ScopedNewHandler();
  ~ScopedNewHandler();

 private:
  std::new_handler previous_;
};

// While one is alive, a processor fault on the calling thread throws a
// Structured from the faulting instruction. Objects nest and belong to the
// thread that made them.
class ScopedSeTranslator : private NonCopyable {
 public:
  ScopedSeTranslator();

 private:
  kvt::fault::ScopedTranslator translator_;
};

// Calls fn() inside a guard that records the call stack of an exception
// leaving it (from the faulting instruction for a fault, from the function
// that threw for a throw) and lets the exception go on to the caller's
// handler. The guard never handles an exception itself. A fault becomes an
// exception only where a ScopedSeTranslator is in force. When fn returns,
// no stack is left captured, not even that of a throw fn caught itself.
template <typename Fn, typename Result = std::invoke_result_t<Fn&>>
Result GuardedCall(Fn&& fn) {
  kvt::fault::ClearCapturedStack();
  kvt::fault::ScopedThrowCapture capture;
  if constexpr (std::is_void_v<Result>) {
    kvt::fault::GuardedCall(fn);
    kvt::fault::ClearCapturedStack();
  } else {
    std::optional<Result> result;
    kvt::fault::GuardedCall([&] { result.emplace(fn()); });
    kvt::fault::ClearCapturedStack();
    return std::move(*result);
  }
}

// The calling thread's captured call stack: "\r\n", 26 blanks, "Call Stack:",
// then each address on a line of its own indented by 29 blanks, and
// "--- reached stack walker limit ---" when the capture was full. Nothing
// when no stack is captured.
std::ostream& PrintCallStack(std::ostream& out);
void ClearCallStack();

// "Caught ", the exception's what() and the captured call stack, which is
// then forgotten.
std::ostream& PrintCaughtException(std::ostream& out, const std::exception& caught);

// A caught exception as its catcher reports it: "Registry:: Caught ...".
class CaughtExceptionReport {
 public:
  CaughtExceptionReport(const char* caller, const std::exception& caught) : caller_(caller), caught_(caught) {}
  friend std::ostream& operator<<(std::ostream& out, const CaughtExceptionReport& report);

 private:
  const char* caller_;
  const std::exception& caught_;
};

}  // namespace QOL

/*
 * Renders exceptions as text and turns failed allocations and processor faults into C++ throws. A
 * catcher's report goes through PrintCaughtException, which takes the description from what(),
 * appends the captured call stack and then clears it. what() runs the virtual Describe over a
 * fixed buffer inside the exception object. The two scoped guards install the throwing functions
 * when they are constructed.
 */
#include "objectlayer/exception.h"

#include <streambuf>

#include "indent.h"

namespace QOL {
namespace {

// Writes into a fixed buffer and drops what does not fit, so that what()
// needs no allocation, even while memory is exhausted.
class FixedBuffer : public std::streambuf {
 public:
  // The last byte stays outside the put area for the terminating zero, so 1024 bytes take 1023
  // characters.
  FixedBuffer(char* begin, std::size_t size) { setp(begin, begin + size - 1); }
  std::size_t Size() const { return static_cast<std::size_t>(pptr() - pbase()); }

 protected:
  // End of file marks the stream bad, so the rest of a description is discarded.
  int_type overflow(int_type) override { return traits_type::eof(); }
};

// The message that memory ran out, in the words the log has always used.
class BadAllocation : public std::bad_alloc {
 public:
  const char* what() const noexcept override { return "bad allocation"; }
};

// operator new calls its handler again after a normal return, so this must throw to end that loop.
[[noreturn]] void ThrowBadAllocation() { throw BadAllocation(); }

[[noreturn]] void ThrowStructured(const kvt::fault::Record& record) { throw Structured(record); }


}  // namespace

const char* Generic::what() const noexcept {
  FixedBuffer buffer(what_.data(), what_.size());
  try {
    std::ostream out(&buffer);
    Describe(out);
  } catch (...) {
    // What was rendered before the failure stands.
  }
  what_[buffer.Size()] = '\0';
  return what_.data();
}

Assertion::Assertion(std::string expression, std::string file, std::uint16_t line)
    : expression_(std::move(expression)), file_(std::move(file)), line_(line) {}

std::ostream& Assertion::Describe(std::ostream& out) const {
  return out << "assertion failure ( " << expression_ << " ) at line " << line_ << " in file \"" << file_ << '"';
}

ScopedNewHandler::ScopedNewHandler() : previous_(std::set_new_handler(&ThrowBadAllocation)) {}

// The handler is process-wide, so overlapping guards must end in reverse order to restore the
// right one.
ScopedNewHandler::~ScopedNewHandler() { std::set_new_handler(previous_); }

ScopedSeTranslator::ScopedSeTranslator() : translator_(&ThrowStructured) {}

std::ostream& PrintCallStack(std::ostream& out) {
  const kvt::fault::CallStack& stack = kvt::fault::CapturedStack();
  if (stack.count == 0) return out;
  out << kTextIndent << "Call Stack:";
  for (std::size_t i = 0; i < stack.count && i < kvt::fault::kMaxFrames; ++i)
    out << kStackIndent << kvt::fault::AddressText(stack.frames[i]);
  if (stack.count >= kvt::fault::kMaxFrames) out << kStackIndent << "--- reached stack walker limit ---";
  return out;
}

void ClearCallStack() { kvt::fault::ClearCapturedStack(); }

std::ostream& PrintCaughtException(std::ostream& out, const std::exception& caught) {
  out << "Caught " << caught.what();
  PrintCallStack(out);
  ClearCallStack();
  return out;
}

std::ostream& operator<<(std::ostream& out, const CaughtExceptionReport& report) {
  out << (report.caller_ != nullptr ? report.caller_ : "") << ":: ";
  return PrintCaughtException(out, report.caught_);
}

}  // namespace QOL

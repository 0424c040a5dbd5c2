/*
 * Turns a recorded fault into an exception object and writes its description for the log. The
 * constructor copies code, address, parameters and context out of the record, and Describe works
 * from those copies alone. CodeText supplies the name of a known code, and Describe falls back to
 * the number for others.
 */
#include <algorithm>
#include <cstdio>

#include "objectlayer/exception.h"
#include "indent.h"
#include "objectlayer/hex.h"
#include "platform/bytes.h"

namespace QOL {
namespace {

// The texts are literals, so CodeText can hand out the pointer without any ownership.
struct CodeName {
  std::uint32_t code;
  const char* text;
};

// The texts as the log has always spelled them.
constexpr CodeName kCodeNames[] = {
    {0x80000001, "guard page"},
    {0x80000002, "data type misalignment"},
    {0x80000003, "debug breakpoint"},
    {0x80000004, "debug instruction step"},
    {0xC0000005, "access violation"},
    {0xC0000006, "page load error"},
    {0xC0000008, "invalid handle"},
    {0xC000001D, "illegal instruction"},
    {0xC0000025, "non-continuable exception"},
    {0xC0000026, "invalid dispostion"},
    {0xC000008C, "array bounds exceeded"},
    {0xC000008D, "denormal floating point operand"},
    {0xC000008E, "floating point division by zero"},
    {0xC000008F, "inexact floating point result"},
    {0xC0000090, "invalid floating point operation"},
    {0xC0000091, "floating point overflow"},
    {0xC0000092, "floating point stack over/underflow"},
    {0xC0000093, "floating point underflow"},
    {0xC0000094, "integer division by zero"},
    {0xC0000095, "integer overflow"},
    {0xC0000096, "priviledged instruction"},
    {0xC00000FD, "stack overflow"},
};


}  // namespace

Structured::Structured(const kvt::fault::Record& record)
    : code_(record.code),
      continuable_(record.continuable),
      address_(record.address),
      parameter_count_(std::min<std::uint32_t>(record.parameter_count, kMaxParameters)),
      context_(record.context) {
  // The count is already capped at kMaxParameters; the second cap keeps the read inside the
  // record's own array.
  std::copy_n(record.parameters.begin(), std::min<std::size_t>(parameter_count_, record.parameters.size()),
              parameters_.begin());
}

const char* Structured::CodeText(std::uint32_t code) {
  for (const CodeName& name : kCodeNames)
    if (name.code == code) return name.text;
  return nullptr;
}

std::ostream& Structured::Describe(std::ostream& out) const {
  if (const char* text = CodeText(code_)) {
    out << text;
  } else {
    out << "unknown (code 0x" << kvt::bytes::HexNumber(code_) << ")";
  }
  out << " exception (" << (continuable_ ? "" : "non-") << "continuable)";
  out << kTextIndent << "at " << kvt::fault::AddressText(address_);
  if (parameter_count_ == 0) return out;
  if (code_ == kvt::fault::kAccessViolation) {
    // The first parameter tells write (not 0) from read, the second is the address: 1 and 0x10
    // give "attempting to write memory at address 00000010". With one parameter the address is
    // shown as 0.
    out << kTextIndent << "attempting to " << (parameters_[0] != 0 ? "write" : "read") << " memory at address "
        << Hex8(parameter_count_ > 1 ? parameters_[1] : 0);
    return out;
  }
  out << kTextIndent << "Exception parameters follow:";
  for (std::uint32_t i = 0; i < parameter_count_; ++i) {
    // Starts a new indented line before parameters 0, 4, 8 and so on: six parameters fill one line
    // of four and one of two.
    if (i % 4 == 0) out << kTextIndent;
    out << "0x" << Hex8(parameters_[i]) << ' ';
  }
  return out;
}

}  // namespace QOL

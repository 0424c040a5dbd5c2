#pragma once
// Numbers for the log in the object layer's fixed hexadecimal form: upper
// case, at least eight digits with leading zeros ("00000010"), more when the
// value needs them (a 64-bit address). The stream's own flags stay as they
// were.

#include <cstdint>
#include <ostream>

namespace QOL {

struct Hex8 {
  explicit Hex8(std::uint64_t v) : value(v) {}
  explicit Hex8(const void* address) : value(reinterpret_cast<std::uintptr_t>(address)) {}
  std::uint64_t value;
};

std::ostream& operator<<(std::ostream& out, Hex8 hex);

}  // namespace QOL

#pragma once
// A fuzz input read front to back: bytes, little-endian words and
// capability sets (fewer bytes at the end, the rest zero); past the end
// everything reads as zero.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "outside/baxti.h"

class FuzzInput {
 public:
  FuzzInput(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool empty() const { return at_ >= size_; }
  std::uint8_t U8() { return at_ < size_ ? data_[at_++] : 0; }
  std::uint32_t U32() {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(U8()) << (8 * i);
    return v;
  }
  CapSet Caps() {
    CapSet caps{};
    const std::size_t n = std::min(sizeof caps, size_ - std::min(at_, size_));
    std::memcpy(&caps, data_ + at_, n);
    at_ += n;
    return caps;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

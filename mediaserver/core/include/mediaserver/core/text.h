#pragma once
// Small text helpers of ZebManager's libraries: names compared as the
// system compares them, and texts handed out in a caller's fixed buffer.

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <string_view>

#include "platform/errors.h"

namespace kvt::zbm {

// ASCII comparison without regard to case, as the system compares names.
inline bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

// Copies `text` into `buffer`, cut to size - 1 characters and NUL-terminated;
// 87 when there is no room at all.
inline int FillBuffer(char* buffer, std::size_t size, std::string_view text) {
  if (buffer == nullptr || size == 0) return err::kInvalidParameter;
  const std::size_t n = std::min(text.size(), size - 1);
  std::copy_n(text.data(), n, buffer);
  buffer[n] = '\0';
  return 0;
}

}  // namespace kvt::zbm

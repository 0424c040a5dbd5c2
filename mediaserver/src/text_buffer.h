#pragma once
// Texts handed out in a caller's fixed buffer.

#include <algorithm>
#include <cstddef>
#include <string_view>

#include "platform/errors.h"

namespace kvt::zbm {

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

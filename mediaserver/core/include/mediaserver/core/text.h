#pragma once
// Small text helpers of ZebManager's libraries: names compared as the
// system compares them, and texts handed out in a caller's fixed buffer.

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <string>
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

// printf onto the end of a text that grows, cut at `limit` characters (and
// each part at 255): the one-line texts of the tree and the monitors.
inline void AppendFormat(std::string* text, std::size_t limit, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
inline void AppendFormat(std::string* text, std::size_t limit, const char* format, ...) {
  char part[256];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(part, sizeof part, format, args);
  va_end(args);
  if (n <= 0 || text->size() >= limit) return;
  text->append(part, std::min(static_cast<std::size_t>(n), std::min(sizeof part - 1, limit - text->size())));
}

}  // namespace kvt::zbm

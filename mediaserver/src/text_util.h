#pragma once
// Small text helpers shared by the core's files.

#include <cctype>
#include <string_view>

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

}  // namespace kvt::zbm

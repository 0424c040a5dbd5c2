#pragma once
// Number texts of the core's journal and control answers.

#include <cstdint>
#include <cstdio>
#include <string>

namespace kvt::sim {

// "00FF": handles, TNs and flags as the journal shows them.
inline std::string Hex4(std::uint32_t v) {
  char text[12];
  std::snprintf(text, sizeof text, "%04X", v);
  return text;
}

}  // namespace kvt::sim

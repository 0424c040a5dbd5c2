#pragma once
// Number texts of the core's journal and control answers.

#include <cstdint>
#include <string>

#include "platform/bytes.h"

namespace kvt::sim {

// "00FF": handles, TNs and flags as the journal shows them.
inline std::string Hex4(std::uint32_t v) { return bytes::HexNumber(v, 4); }

}  // namespace kvt::sim

/*
 * Declares the array of 510 texts that getZDRStr indexes.
 */
#pragma once

namespace zdrstrings {

inline constexpr int kCount = 510;
extern const char* const kTable[kCount];

}  // namespace zdrstrings

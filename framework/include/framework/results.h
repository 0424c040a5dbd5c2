#pragma once
// The framework's result codes. They travel in every int32 result and reason
// field of the framework and are also the refusal reasons sent to BAXTI.

#include <cstdint>

namespace EPF {

inline constexpr std::int32_t kDone = 0;
inline constexpr std::int32_t kPathCreationFailed = 1;  // also logs not opened, a null proxy
inline constexpr std::int32_t kNormalClose = 4;         // a normal close, disable or suspend
inline constexpr std::int32_t kInvalidArgument = 5;
inline constexpr std::int32_t kMemoryExhausted = 8;
inline constexpr std::int32_t kIncompatible = 9;      // stream parameters, or no common codec
inline constexpr std::int32_t kPlainDisconnect = 11;  // reaches every path of a media proxy
inline constexpr std::int32_t kNotAllowed = 13;       // wrong state, no such object, not initialised
inline constexpr std::int32_t kHalting = 14;

}  // namespace EPF

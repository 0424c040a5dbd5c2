#pragma once
// LEASECFG's results: above 0 success, else an error word of module 5.
#include <cstdint>

#include "plugins/plugin.h"

namespace kvt::leasecfg {

inline constexpr int kModule = 5;
inline constexpr int kDone = 1;
inline constexpr int kStored = 2;

inline constexpr bool IsSuccess(int r) { return IS_SUCCESS(r); }
inline constexpr int DhcpErr(int category, int code) { return ZDR_ERR(kModule, category, code); }
inline constexpr unsigned Category(int e) { return (static_cast<unsigned>(e) >> 8) & 0xFF; }
inline constexpr bool IsNotFound(int e) { return !IsSuccess(e) && Category(e) == kZdrCategoryNotFound; }

// A system error number as an error word: a missing key or value is
// category 6 (not found), anything else category 7.
inline int MapSysError(std::uint32_t error) { return ZDR_ERR_MAP_SYSERROR(error, kModule, 1); }

}  // namespace kvt::leasecfg

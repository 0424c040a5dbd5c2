#pragma once
// Results of the plug-in's operations: above 0 success, else failure. An
// error word is 0xF8000000 | module << 16 | category << 8 | code.
#include <cstdint>

namespace kvt::leasecfg {

inline constexpr int kDone = 1;
inline constexpr int kStored = 2;

inline constexpr bool IsSuccess(int r) { return r > 0; }
inline constexpr int ZdrErr(unsigned module, unsigned category, unsigned code) {
  return static_cast<int>(0xF8000000u | (module & 0xFF) << 16 | (category & 0xFF) << 8 | (code & 0xFF));
}
inline constexpr int DhcpErr(unsigned category, unsigned code) { return ZdrErr(5, category, code); }
inline constexpr unsigned Category(int e) { return (static_cast<unsigned>(e) >> 8) & 0xFF; }
inline constexpr bool IsNotFound(int e) { return !IsSuccess(e) && Category(e) == 6; }

// A system error number as an error word: a missing key or value is
// category 6 (not found), anything else category 7.
inline constexpr int MapSysError(std::uint32_t error) { return DhcpErr(error == 2 ? 6 : 7, 1); }

}  // namespace kvt::leasecfg

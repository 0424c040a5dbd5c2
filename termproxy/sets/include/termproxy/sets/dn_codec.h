#pragma once
// A DN travels in three encodings: packed BCD (one decimal digit per nibble,
// DN 2201 is 0x2201: the set row's `dn`, the core client table, the OAM
// pipe's lists), plain decimal (2201: the row's `hexdn`, the hot-desking
// requests, the feature-code applications) and digit strings or digit bytes
// (the OAM pipe's DN texts, the core's messages). They convert here only.

#include <cstddef>
#include <cstdint>

namespace kvt::vorx {

// Digits a packed DN holds in 32 bits.
inline constexpr int kPackedDnDigits = 8;

// Decimal digits of `value` into nibbles, the last digit lowest.
std::uint32_t DecimalToBcd(std::uint32_t value);
// The lowest seven nibbles, the highest first, as a decimal number.
std::uint32_t BcdToDecimal7(std::uint32_t bcd);
// A text of 1 to 8 decimal digits as its packed form; -1 for any other.
std::int32_t BcdFromDigits(const char* digits, std::size_t length);
// `count` bytes of digit values 0-9 as a packed DN; false for a byte above
// 9 or more than 8 digits.
bool BcdFromDigitBytes(const std::uint8_t* digits, std::size_t count, std::uint32_t* bcd);
// The digits of a packed DN without leading zeros, one value 0-9 per byte,
// the highest first, into at most `capacity` bytes; the count (0 for DN 0).
std::size_t BcdToDigitBytes(std::uint32_t bcd, std::uint8_t* out, std::size_t capacity);
// How many decimal digits `value` has (1 for 0).
int DecimalDigitCount(std::uint32_t value);
// A decimal number at `text`, at most `size` bytes read, leading blanks
// skipped, ended by the first non-digit; false without a digit or when it
// does not fit 32 bits. `used` (when given) says how many bytes it took.
bool ParseDecimal(const char* text, std::size_t size, std::uint32_t* value, std::size_t* used = nullptr);

}  // namespace kvt::vorx

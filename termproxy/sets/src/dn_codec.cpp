// DN encodings: packed BCD, plain decimal and digit texts.

#include "termproxy/sets/dn_codec.h"

namespace kvt::vorx {

// Dividing by ten yields the lowest digit first, so each digit goes one nibble higher than the
// last: 2021 gives 1, 2, 0, 2 and packs as 0x2021. The shift limit ends the loop after eight
// nibbles, and higher digits are dropped.
std::uint32_t DecimalToBcd(std::uint32_t value) {
  std::uint32_t bcd = 0;
  for (int shift = 0; value != 0 && shift < 32; shift += 4, value /= 10) bcd |= (value % 10) << shift;
  return bcd;
}

// Starts at the seventh nibble, so the top one never counts. Nibbles are not checked for being
// decimal.
std::uint32_t BcdToDecimal7(std::uint32_t bcd) {
  std::uint32_t value = 0;
  for (int shift = 24; shift >= 0; shift -= 4) value = value * 10 + ((bcd >> shift) & 0x0F);
  return value;
}

// Test the result against -1 itself, not for being negative: eight digits starting with 8 or 9 set
// the sign bit, but no digit packs as 0xF, so none gives -1.
std::int32_t BcdFromDigits(const char* digits, std::size_t length) {
  if (digits == nullptr || length < 1 || length > static_cast<std::size_t>(kPackedDnDigits)) return -1;
  std::uint32_t dn = 0;
  for (std::size_t i = 0; i < length; ++i) {
    if (digits[i] < '0' || digits[i] > '9') return -1;
    dn = dn << 4 | static_cast<std::uint32_t>(digits[i] - '0');
  }
  return static_cast<std::int32_t>(dn);
}

// Takes digit values, not characters. A count of zero succeeds with 0, and *bcd is written only on
// success.
bool BcdFromDigitBytes(const std::uint8_t* digits, std::size_t count, std::uint32_t* bcd) {
  if (count > static_cast<std::size_t>(kPackedDnDigits)) return false;
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (digits[i] > 9) return false;
    value = value << 4 | digits[i];
  }
  *bcd = value;
  return true;
}

// Zero gives no digits at all. When the room runs out the lowest digits are lost, since the
// highest come first.
std::size_t BcdToDigitBytes(std::uint32_t bcd, std::uint8_t* out, std::size_t capacity) {
  std::size_t n = 0;
  bool leading = true;
  for (int shift = 28; shift >= 0; shift -= 4) {
    const auto digit = static_cast<std::uint8_t>((bcd >> shift) & 0x0F);
    if (leading && digit == 0) continue;
    leading = false;
    if (n < capacity) out[n] = digit;
    ++n;
  }
  return n < capacity ? n : capacity;
}

int DecimalDigitCount(std::uint32_t value) {
  int n = 1;
  while (value >= 10) {
    value /= 10;
    ++n;
  }
  return n;
}

bool ParseDecimal(const char* text, std::size_t size, std::uint32_t* value, std::size_t* used) {
  std::size_t at = 0;
  while (at < size && text[at] == ' ') ++at;
  std::uint64_t n = 0;
  const std::size_t first = at;
  for (; at < size && text[at] >= '0' && text[at] <= '9'; ++at) {
    // The 64-bit sum is checked after each digit, so it cannot wrap before the 32-bit limit is
    // seen.
    n = n * 10 + static_cast<std::uint64_t>(text[at] - '0');
    if (n > 0xFFFFFFFFull) return false;
  }
  if (at == first) return false;
  *value = static_cast<std::uint32_t>(n);
  // Counts the skipped blanks too, so the caller can go on from text + used.
  if (used != nullptr) *used = at;
  return true;
}

}  // namespace kvt::vorx

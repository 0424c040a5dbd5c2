#pragma once
// Small text and address helpers of LEASECFG. Addresses are host-order u32.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kvt::leasecfg {

// A dotted quad as basekit's IpAddress reads it: four decimal parts of 0 to 255.
std::optional<std::uint32_t> ParseAddr(std::string_view text);
std::string Dotted(std::uint32_t address);
// A mask: its ones come first, and it is not 0.0.0.0.
bool IsMask(std::uint32_t mask);
// Addresses a mask spans.
std::uint64_t AddressesIn(std::uint32_t mask);

// Items between separators, empty ones kept.
std::vector<std::string> Split(std::string_view text, char sep);
// Blank-separated words, runs of blanks counting as one.
std::vector<std::string> Words(std::string_view text);
std::string Join(const std::vector<std::string>& items, std::string_view sep);
bool IEquals(std::string_view a, std::string_view b);
bool ListHas(std::string_view list, std::string_view item);  // a ","-list, case ignored

// The C library's atoi: blanks skipped, a sign, digits up to the first other
// character; 0 without digits. Saturates instead of overflowing.
long long AtoiLike(std::string_view text);
// The number after the first character ("V12" -> 12), 0 when there is none.
long long ObjectNumber(std::string_view name);

// Letters, digits, "-", "." and "_" only; the empty text passes.
bool IsPlainName(std::string_view text);
// Letters and digits only.
bool IsAlnum(std::string_view text);
bool IsDigits(std::string_view text);

std::string ToHex(const std::vector<std::uint8_t>& bytes);
// Two hexadecimal digits per byte; std::nullopt for an odd count or another character.
std::optional<std::vector<std::uint8_t>> FromHex(std::string_view text);

// Cuts a text to what the host's buffer holds (2047 bytes and a NUL).
inline constexpr std::size_t kBufferText = 2047;
void Cut(std::string* text, std::size_t max = kBufferText);

}  // namespace kvt::leasecfg

#pragma once
// The DHCP server's option value block: a little-endian header of four u32
// (size of the whole block, data type, number of elements, flags 0), then
// the data, padded with zeros to a multiple of 8 and at least 24 bytes.
//
// Blocks read from the registry are outside input: every read is bounded by
// the value's actual size and by its own size word, and a block whose words
// point past either is refused as corrupt.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kvt::leasecfg::block {

inline constexpr std::uint32_t kByte = 0, kWord = 1, kDword = 2, kAddress = 4, kString = 5, kBinary = 6;
inline constexpr std::size_t kHeader = 16;

struct Header {
  std::uint32_t size = 0;
  std::uint32_t type = 0;
  std::uint32_t count = 0;
  std::uint32_t flags = 0;
};

std::vector<std::uint8_t> Number(std::uint32_t type, std::uint32_t value);
std::vector<std::uint8_t> Addresses(const std::vector<std::uint32_t>& addresses);
// `text` is in the process's code page (UTF-8); it is stored as UTF-16.
std::vector<std::uint8_t> String(const std::string& text);
std::vector<std::uint8_t> Binary(const std::vector<std::uint8_t>& bytes);

// The header, when the block holds one and its size word lies within the
// value (and covers the header).
std::optional<Header> ReadHeader(const std::vector<std::uint8_t>& block);
// The data of each kind; std::nullopt when the block is corrupt.
std::optional<std::int32_t> ReadNumber(const std::vector<std::uint8_t>& block);
std::optional<std::vector<std::uint32_t>> ReadAddresses(const std::vector<std::uint8_t>& block);
std::optional<std::string> ReadString(const std::vector<std::uint8_t>& block);
std::optional<std::vector<std::uint8_t>> ReadBinary(const std::vector<std::uint8_t>& block);

// UTF-8 and UTF-16 (little-endian code units), bad sequences as U+FFFD.
std::u16string ToUtf16(const std::string& text);
std::string FromUtf16(const std::u16string& text);

}  // namespace kvt::leasecfg::block

/*
 * Builds and parses the DHCP option value block as a byte vector. The writers get a zero-filled
 * buffer from Block, which stores the size, type and count words, and then place their data behind
 * the header. The readers go through ReadHeader first, so the size word is checked against the
 * vector before it bounds anything else; string and binary data carry a further length word, which
 * Counted checks. Text passes through ToUtf16 when a block is built and through FromUtf16 when it
 * is read.
 */
#include "value_block.h"

namespace kvt::leasecfg::block {
namespace {

std::uint32_t Le32(const std::vector<std::uint8_t>& b, std::size_t at) {
  // Each byte is widened to 32 bits before its shift, since a promoted int would take a top byte
  // of 0x80 or more into its sign bit. The caller must have checked that four bytes exist at this
  // offset.
  return std::uint32_t(b[at]) | std::uint32_t(b[at + 1]) << 8 | std::uint32_t(b[at + 2]) << 16 |
         std::uint32_t(b[at + 3]) << 24;
}
void Put32(std::vector<std::uint8_t>* b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) (*b)[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::size_t Padded(std::size_t bytes) {
  // Rounds up to a multiple of 8: 124 gives 131 / 8 * 8 = 128.
  std::size_t n = (bytes + 7) / 8 * 8;
  return n < 24 ? 24 : n;
}

std::vector<std::uint8_t> Block(std::uint32_t type, std::uint32_t count, std::size_t data_bytes) {
  // The zero fill supplies the flags word at offset 12 and the padding, so neither is written
  // later.
  std::vector<std::uint8_t> b(Padded(kHeader + data_bytes), 0);
  Put32(&b, 0, static_cast<std::uint32_t>(b.size()));
  Put32(&b, 4, type);
  Put32(&b, 8, count);
  return b;
}

// The bytes of a string or binary block after its length word, bounded.
std::optional<std::vector<std::uint8_t>> Counted(const std::vector<std::uint8_t>& block) {
  auto h = ReadHeader(block);
  if (!h || h->size < kHeader + 4) return std::nullopt;
  std::uint32_t length = Le32(block, kHeader);
  // Subtracting from the size avoids a sum that could wrap where size_t has 32 bits, and the check
  // above keeps the difference from going below zero. A 24-byte block leaves 24 - 16 - 4 = 4
  // bytes.
  if (length > h->size - kHeader - 4) return std::nullopt;
  return std::vector<std::uint8_t>(block.begin() + kHeader + 4, block.begin() + kHeader + 4 + length);
}

}  // namespace

std::vector<std::uint8_t> Number(std::uint32_t type, std::uint32_t value) {
  // Eight data bytes are reserved for a four-byte value, which makes the block exactly the 24
  // bytes that ReadNumber demands.
  auto b = Block(type, 1, 8);
  Put32(&b, kHeader, value);
  return b;
}

std::vector<std::uint8_t> Addresses(const std::vector<std::uint32_t>& addresses) {
  auto b = Block(kAddress, static_cast<std::uint32_t>(addresses.size()), 4 * addresses.size());
  for (std::size_t i = 0; i < addresses.size(); ++i) Put32(&b, kHeader + 4 * i, addresses[i]);
  return b;
}

std::vector<std::uint8_t> String(const std::string& text) {
  std::u16string wide = ToUtf16(text);
  // The length counts bytes and includes the two-byte terminator, so "abc" stores 2 * 4 = 8. The
  // terminator itself comes from the zero fill.
  std::uint32_t length = static_cast<std::uint32_t>(2 * (wide.size() + 1));
  auto b = Block(kString, 1, 4 + length);
  Put32(&b, kHeader, length);
  for (std::size_t i = 0; i < wide.size(); ++i) {
    b[kHeader + 4 + 2 * i] = static_cast<std::uint8_t>(wide[i]);
    b[kHeader + 5 + 2 * i] = static_cast<std::uint8_t>(wide[i] >> 8);
  }
  return b;
}

std::vector<std::uint8_t> Binary(const std::vector<std::uint8_t>& bytes) {
  auto b = Block(kBinary, 1, 4 + bytes.size());
  Put32(&b, kHeader, static_cast<std::uint32_t>(bytes.size()));
  std::copy(bytes.begin(), bytes.end(), b.begin() + kHeader + 4);
  return b;
}

std::optional<Header> ReadHeader(const std::vector<std::uint8_t>& block) {
  if (block.size() < kHeader) return std::nullopt;
  Header h{Le32(block, 0), Le32(block, 4), Le32(block, 8), Le32(block, 12)};
  // A size below the vector's is accepted, and the bytes past it are then ignored. A size under 16
  // would make the readers' subtraction of kHeader wrap.
  if (h.size < kHeader || h.size > block.size()) return std::nullopt;
  return h;
}

std::optional<std::int32_t> ReadNumber(const std::vector<std::uint8_t>& block) {
  auto h = ReadHeader(block);
  if (!h || h->size != 24) return std::nullopt;
  return static_cast<std::int32_t>(Le32(block, kHeader));
}

std::optional<std::vector<std::uint32_t>> ReadAddresses(const std::vector<std::uint8_t>& block) {
  auto h = ReadHeader(block);
  // Dividing the room by 4 keeps a huge count from overflowing a product; a 24-byte block admits
  // at most 2 addresses.
  if (!h || h->count > (h->size - kHeader) / 4) return std::nullopt;
  std::vector<std::uint32_t> out;
  for (std::uint32_t i = 0; i < h->count; ++i) out.push_back(Le32(block, kHeader + 4 * i));
  return out;
}

std::optional<std::string> ReadString(const std::vector<std::uint8_t>& block) {
  auto bytes = Counted(block);
  if (!bytes) return std::nullopt;
  std::u16string wide;
  // Stops at the first NUL unit, which drops the stored terminator, and the bound leaves out an
  // odd last byte.
  for (std::size_t i = 0; i + 1 < bytes->size(); i += 2) {
    char16_t c = static_cast<char16_t>((*bytes)[i] | (*bytes)[i + 1] << 8);
    if (c == 0) break;
    wide += c;
  }
  return FromUtf16(wide);
}

std::optional<std::vector<std::uint8_t>> ReadBinary(const std::vector<std::uint8_t>& block) { return Counted(block); }

std::u16string ToUtf16(const std::string& text) {
  std::u16string out;
  std::size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    std::uint32_t cp = 0xFFFD;
    // The lead byte's high bits give the sequence length; 0 marks a byte that cannot start a
    // sequence.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 1) {
      cp = c;
    } else if (n > 1 && i + n <= text.size()) {
      // The mask keeps the lead byte's payload bits. For C3 BC that is 3, and 3 << 6 | 0x3C gives
      // 0xFC.
      cp = c & (0x7F >> n);
      bool ok = true;
      for (std::size_t k = 1; k < n; ++k) {
        unsigned char d = static_cast<unsigned char>(text[i + k]);
        if ((d >> 6) != 2) ok = false;
        cp = cp << 6 | (d & 0x3F);
      }
      // Stepping one byte past a rejected lead lets a valid character right behind it still be
      // decoded.
      if (!ok || cp > 0x10FFFF || (cp >= 0xD800 && cp < 0xE000)) cp = 0xFFFD, n = 1;
    } else {
      n = 1;
    }
    i += n;
    if (cp >= 0x10000) {
      // Splits the value into a surrogate pair: 0x1F600 leaves 0xF600, which gives D83D and DE00.
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (cp >> 10));
      out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
  }
  return out;
}

std::string FromUtf16(const std::u16string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::uint32_t cp = text[i];
    if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
      // The increment consumes the low half, so the loop does not see it again as a lone
      // surrogate.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (text[++i] - 0xDC00);
    } else if (cp >= 0xD800 && cp < 0xE000) {
      cp = 0xFFFD;
    }
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | cp >> 6);
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | cp >> 12);
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | cp >> 18);
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return out;
}

}  // namespace kvt::leasecfg::block

#pragma once
// Byte order and hexadecimal text: the one set of helpers every encoder,
// decoder and log line uses. Wire records are little-endian unless a peer's
// format says otherwise (the transport's frames are big-endian).

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kvt::bytes {

using Span = std::span<const std::uint8_t>;

// ---- Fixed fields at a pointer the caller has checked -------------------------------

inline std::uint16_t ReadLe16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
inline std::uint32_t ReadLe32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
inline std::uint16_t ReadBe16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
inline std::uint32_t ReadBe32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | static_cast<std::uint32_t>(p[3]);
}
inline void WriteLe16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void WriteLe32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void WriteBe16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
inline void WriteBe32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

// ---- Bounded fields ------------------------------------------------------------------

// False, *out untouched, when the field does not lie wholly inside `bytes`.
bool GetLe16(Span bytes, std::size_t offset, std::uint16_t* out);
bool GetLe32(Span bytes, std::size_t offset, std::uint32_t* out);
bool GetBe16(Span bytes, std::size_t offset, std::uint16_t* out);
bool GetBe32(Span bytes, std::size_t offset, std::uint32_t* out);

void AppendLe16(std::vector<std::uint8_t>* out, std::uint16_t v);
void AppendLe32(std::vector<std::uint8_t>* out, std::uint32_t v);
void AppendBe16(std::vector<std::uint8_t>* out, std::uint16_t v);
void AppendBe32(std::vector<std::uint8_t>* out, std::uint32_t v);

enum class Order { kLittle, kBig };

// Reads a record field by field; a read fails (false, nothing taken, *out
// untouched) when too few bytes are left, and once one failed every later
// one fails too, so a decoder may check ok() once at the end.
class Reader {
 public:
  explicit Reader(Span bytes, Order order = Order::kLittle) : bytes_(bytes), order_(order) {}
  bool U8(std::uint8_t* out);
  bool U16(std::uint16_t* out);
  bool I16(std::int16_t* out);
  bool U32(std::uint32_t* out);
  bool Bytes(std::size_t count, Span* out);
  bool Skip(std::size_t count);
  // Everything that is left (possibly nothing).
  Span Rest();
  std::size_t left() const { return ok_ ? bytes_.size() - pos_ : 0; }
  std::size_t position() const { return pos_; }
  bool ok() const { return ok_; }

 private:
  const std::uint8_t* Take(std::size_t count);
  Span bytes_;
  Order order_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

// Builds a record field by field.
class Writer {
 public:
  explicit Writer(Order order = Order::kLittle) : order_(order) {}
  Writer& U8(std::uint8_t v);
  Writer& U16(std::uint16_t v);
  Writer& U32(std::uint32_t v);
  Writer& Bytes(Span bytes);
  Writer& Text(std::string_view text);  // its characters, no terminator
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }
  std::vector<std::uint8_t> Take() { return std::move(bytes_); }

 private:
  Order order_;
  std::vector<std::uint8_t> bytes_;
};

// ---- Hexadecimal text ----------------------------------------------------------------

enum class Case { kUpper, kLower };

// The value of one hex digit (either case), -1 for anything else.
int HexDigit(char c);

// Two digits per byte: "740DFF", or with `between` after every byte but the
// last ("74 0D FF", "74,0d,ff").
std::string Hex(Span bytes, Case letters = Case::kUpper, std::string_view between = {});
void AppendHex(std::string* out, Span bytes, Case letters = Case::kUpper, std::string_view between = {});
void AppendHexByte(std::string* out, std::uint8_t byte, Case letters = Case::kUpper);
// Into a fixed buffer of 2 * bytes.size() characters, no terminator; returns
// the end.
char* WriteHex(char* out, Span bytes, Case letters = Case::kUpper);

// A number with at least `min_digits` digits, leading zeros, more when the
// value needs them ("%0*X"): HexNumber(0x10, 8) is "00000010".
std::string HexNumber(std::uint64_t value, int min_digits = 1, Case letters = Case::kUpper);

// Exactly the digits of a number, `min_digits` to `max_digits` (at most 8)
// of them, nothing else; false, *out untouched, otherwise.
bool ParseHexNumber(std::string_view text, std::size_t min_digits, std::size_t max_digits, std::uint32_t* out);
// The byte of the two digits at text[at]; -1 when there are not two there.
int HexByteAt(std::string_view text, std::size_t at);

enum class Blanks {
  kBetweenBytes,  // spaces and tabs between bytes; one inside a byte is an error
  kAnywhere,      // spaces skipped wherever they stand, even between a byte's digits
};
// Hex digits into bytes; false, *out untouched, for a character that is not
// a digit or a blank, or an odd number of digits.
bool ParseHex(std::string_view text, std::vector<std::uint8_t>* out, Blanks blanks = Blanks::kBetweenBytes);

// The lenient form of message templates, whose placeholder letters are
// filled in later: a space where a byte would start is skipped, any two other
// characters make a byte (a non-digit counting 0), a last lone character is
// dropped, and at most out.size() bytes are written. Returns the count.
std::size_t ParseHexTemplate(std::string_view text, std::span<std::uint8_t> out);

}  // namespace kvt::bytes

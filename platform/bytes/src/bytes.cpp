/*
 * Converts between integers, byte records and hexadecimal text. Bounded reads, whether through the
 * Get functions or a Reader, pass one range check before the unchecked pointer helpers of the
 * header touch the data. A Reader carries a position and a failure flag from call to call, so
 * fields must be read in record order. A Writer appends through the same Append functions that are
 * offered on their own. ParseHexNumber and ParseHex collect their result in a local and store it
 * only on success, while ParseHexTemplate writes straight into the caller's buffer.
 */
#include "platform/bytes.h"

#include <algorithm>

namespace kvt::bytes {

namespace {

// Comparing by subtraction avoids offset + size, which could wrap round for a huge offset and
// pass. The first test keeps the subtraction from going below zero. With 10 bytes, offset 8 and
// size 4, only 2 are left, so the field does not fit.
bool Fits(Span bytes, std::size_t offset, std::size_t size) {
  return offset <= bytes.size() && bytes.size() - offset >= size;
}

// The width checked is sizeof(T), so T must be as wide as what Read loads: uint16_t for the 16-bit
// readers, uint32_t for the 32-bit ones.
template <auto Read, typename T>
bool GetField(Span bytes, std::size_t offset, T* out) {
  if (!Fits(bytes, offset, sizeof(T))) return false;
  *out = Read(bytes.data() + offset);
  return true;
}

template <auto Write, typename T>
void AppendField(std::vector<std::uint8_t>* out, T v) {
  // The vector grows first and data() is fetched afterwards, because resize may move the storage.
  out->resize(out->size() + sizeof(T));
  Write(out->data() + out->size() - sizeof(T), v);
}

const char* Digits(Case letters) { return letters == Case::kUpper ? "0123456789ABCDEF" : "0123456789abcdef"; }

}  // namespace

bool GetLe16(Span bytes, std::size_t offset, std::uint16_t* out) { return GetField<ReadLe16>(bytes, offset, out); }
bool GetLe32(Span bytes, std::size_t offset, std::uint32_t* out) { return GetField<ReadLe32>(bytes, offset, out); }
bool GetBe16(Span bytes, std::size_t offset, std::uint16_t* out) { return GetField<ReadBe16>(bytes, offset, out); }
bool GetBe32(Span bytes, std::size_t offset, std::uint32_t* out) { return GetField<ReadBe32>(bytes, offset, out); }

void AppendLe16(std::vector<std::uint8_t>* out, std::uint16_t v) { AppendField<WriteLe16>(out, v); }
void AppendLe32(std::vector<std::uint8_t>* out, std::uint32_t v) { AppendField<WriteLe32>(out, v); }
void AppendBe16(std::vector<std::uint8_t>* out, std::uint16_t v) { AppendField<WriteBe16>(out, v); }
void AppendBe32(std::vector<std::uint8_t>* out, std::uint32_t v) { AppendField<WriteBe32>(out, v); }

// ---- Reader and Writer ---------------------------------------------------------------

const std::uint8_t* Reader::Take(std::size_t count) {
  // The flag is never cleared again, so a small read after a failed large one fails too, even if
  // enough bytes remain. pos_ stays at the start of the field that did not fit.
  if (!ok_ || !Fits(bytes_, pos_, count)) {
    ok_ = false;
    return nullptr;
  }
  const std::uint8_t* at = bytes_.data() + pos_;
  pos_ += count;
  return at;
}

bool Reader::U8(std::uint8_t* out) {
  const std::uint8_t* p = Take(1);
  if (p == nullptr) return false;
  *out = *p;
  return true;
}
bool Reader::U16(std::uint16_t* out) {
  const std::uint8_t* p = Take(2);
  if (p == nullptr) return false;
  *out = order_ == Order::kLittle ? ReadLe16(p) : ReadBe16(p);
  return true;
}
// Goes through U16 to follow the reader's byte order, then reinterprets the sign: 0xFFFE becomes
// -2.
bool Reader::I16(std::int16_t* out) {
  std::uint16_t u = 0;
  if (!U16(&u)) return false;
  *out = static_cast<std::int16_t>(u);
  return true;
}
bool Reader::U32(std::uint32_t* out) {
  const std::uint8_t* p = Take(4);
  if (p == nullptr) return false;
  *out = order_ == Order::kLittle ? ReadLe32(p) : ReadBe32(p);
  return true;
}
// Hands out a view into the record, not a copy, so the underlying bytes must outlive *out.
bool Reader::Bytes(std::size_t count, Span* out) {
  const std::uint8_t* p = Take(count);
  if (p == nullptr) return false;
  *out = Span(p, count);
  return true;
}
bool Reader::Skip(std::size_t count) { return Take(count) != nullptr; }

// Moves to the end, so left() is 0 afterwards. An empty result can mean either a used-up record or
// an earlier failure; ok() tells them apart.
Span Reader::Rest() {
  if (!ok_) return {};
  Span rest = bytes_.subspan(pos_);
  pos_ = bytes_.size();
  return rest;
}

Writer& Writer::U8(std::uint8_t v) {
  bytes_.push_back(v);
  return *this;
}
Writer& Writer::U16(std::uint16_t v) {
  order_ == Order::kLittle ? AppendLe16(&bytes_, v) : AppendBe16(&bytes_, v);
  return *this;
}
Writer& Writer::U32(std::uint32_t v) {
  order_ == Order::kLittle ? AppendLe32(&bytes_, v) : AppendBe32(&bytes_, v);
  return *this;
}
// The range must not come from this writer's own bytes(), because vector::insert does not allow a
// source inside the same vector.
Writer& Writer::Bytes(Span bytes) {
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  return *this;
}
Writer& Writer::Text(std::string_view text) {
  bytes_.insert(bytes_.end(), text.begin(), text.end());
  return *this;
}

// ---- Hexadecimal text ----------------------------------------------------------------

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void AppendHexByte(std::string* out, std::uint8_t byte, Case letters) {
  const char* digits = Digits(letters);
  *out += digits[byte >> 4];
  *out += digits[byte & 0xF];
}

void AppendHex(std::string* out, Span bytes, Case letters, std::string_view between) {
  // Counts a separator for the last byte too, so it reserves slightly too much: three bytes with a
  // one-character separator reserve 9 and use 8.
  out->reserve(out->size() + bytes.size() * (2 + between.size()));
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) *out += between;
    AppendHexByte(out, bytes[i], letters);
  }
}

std::string Hex(Span bytes, Case letters, std::string_view between) {
  std::string out;
  AppendHex(&out, bytes, letters, between);
  return out;
}

char* WriteHex(char* out, Span bytes, Case letters) {
  const char* digits = Digits(letters);
  for (std::uint8_t b : bytes) {
    *out++ = digits[b >> 4];
    *out++ = digits[b & 0xF];
  }
  return out;
}

std::string HexNumber(std::uint64_t value, int min_digits, Case letters) {
  const char* digits = Digits(letters);
  std::string out;
  // Testing at the end of the loop gives value 0 its one digit. Digits come out lowest first, so
  // zeros appended before the reversal end up in front: 0x10 with 8 digits goes "01", "01000000",
  // "00000010".
  do {
    out += digits[value & 0xF];
    value >>= 4;
  } while (value != 0);
  if (static_cast<int>(out.size()) < min_digits) out.append(static_cast<std::size_t>(min_digits) - out.size(), '0');
  std::reverse(out.begin(), out.end());
  return out;
}

bool ParseHexNumber(std::string_view text, std::size_t min_digits, std::size_t max_digits, std::uint32_t* out) {
  // Eight digits fill the 32-bit value exactly, so the shifts below lose nothing. A larger
  // max_digits does not lift that limit.
  if (text.size() < min_digits || text.size() > max_digits || text.size() > 8) return false;
  std::uint32_t value = 0;
  for (char c : text) {
    const int digit = HexDigit(c);
    if (digit < 0) return false;
    value = value << 4 | static_cast<std::uint32_t>(digit);
  }
  *out = value;
  return true;
}

int HexByteAt(std::string_view text, std::size_t at) {
  // The first test guards the unsigned subtraction, which would wrap round for an index past the
  // end.
  if (at > text.size() || text.size() - at < 2) return -1;
  const int high = HexDigit(text[at]);
  const int low = HexDigit(text[at + 1]);
  return high < 0 || low < 0 ? -1 : high * 16 + low;
}

bool ParseHex(std::string_view text, std::vector<std::uint8_t>* out, Blanks blanks) {
  std::vector<std::uint8_t> bytes;
  bytes.reserve(text.size() / 2);
  // high is -1 between bytes and otherwise holds the first digit of an unfinished one. "7 4"
  // therefore fails under kBetweenBytes, where the blank meets a pending 7, but gives 0x74 under
  // kAnywhere.
  int high = -1;
  for (char c : text) {
    // A tab counts as a blank only under kBetweenBytes; under kAnywhere it reaches HexDigit and
    // fails the parse.
    const bool blank = c == ' ' || (c == '\t' && blanks == Blanks::kBetweenBytes);
    if (blank) {
      if (high >= 0 && blanks == Blanks::kBetweenBytes) return false;
      continue;
    }
    const int digit = HexDigit(c);
    if (digit < 0) return false;
    if (high < 0) {
      high = digit;
    } else {
      bytes.push_back(static_cast<std::uint8_t>(high << 4 | digit));
      high = -1;
    }
  }
  // A digit still pending means the number of digits was odd.
  if (high >= 0) return false;
  *out = std::move(bytes);
  return true;
}

std::size_t ParseHexTemplate(std::string_view text, std::span<std::uint8_t> out) {
  std::size_t count = 0;
  std::size_t i = 0;
  while (i < text.size() && count < out.size()) {
    // Only a space at the start of a byte is skipped. In "7 4" the space is taken as the second
    // character and counts 0, giving 0x70, and the lone 4 is dropped. "XF" gives 0x0F.
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    if (i + 1 >= text.size()) break;
    const int high = HexDigit(text[i]);
    const int low = HexDigit(text[i + 1]);
    out[count++] = static_cast<std::uint8_t>((high < 0 ? 0 : high) * 16 + (low < 0 ? 0 : low));
    i += 2;
  }
  return count;
}

}  // namespace kvt::bytes

/*
 * Pins the byte-order, cursor and hex text helpers to literal bytes and strings. Fixed-offset and
 * bounded accesses come first, then Reader and Writer, which step through a record in one chosen
 * order, then hex output and parsing. Outputs of calls that may refuse are preloaded with marker
 * values, so a refused call that still wrote something shows up. Several tests reuse one buffer or
 * cursor from step to step, so their statements depend on the order they stand in.
 */
#include "platform/bytes.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <limits>

namespace kvt::bytes {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(ByteOrderTest, EachOrderPutsTheSameValueInItsOwnByteSequence) {
  // A 16-bit field at offset 0 and a 32-bit one at offset 2 fill the six bytes, so the wider
  // access need not fall on a multiple of four.
  std::uint8_t le[6] = {}, be[6] = {};
  WriteLe16(le, 0x1234);
  WriteLe32(le + 2, 0x89ABCDEF);
  WriteBe16(be, 0x1234);
  WriteBe32(be + 2, 0x89ABCDEF);
  EXPECT_EQ(Bytes(le, le + 6), (Bytes{0x34, 0x12, 0xEF, 0xCD, 0xAB, 0x89}));
  EXPECT_EQ(Bytes(be, be + 6), (Bytes{0x12, 0x34, 0x89, 0xAB, 0xCD, 0xEF}));
  EXPECT_EQ(ReadLe16(le), 0x1234);
  EXPECT_EQ(ReadLe32(le + 2), 0x89ABCDEFu);
  EXPECT_EQ(ReadBe16(be), 0x1234);
  EXPECT_EQ(ReadBe32(be + 2), 0x89ABCDEFu);

  // Mixing orders in one vector shows that appends add at the end by their own width: 2 + 2 + 4 +
  // 4 = 12 bytes.
  Bytes appended;
  AppendLe16(&appended, 0xFFFE);
  AppendBe16(&appended, 0xFFFE);
  AppendLe32(&appended, 1);
  AppendBe32(&appended, 1);
  EXPECT_EQ(appended, (Bytes{0xFE, 0xFF, 0xFF, 0xFE, 1, 0, 0, 0, 0, 0, 0, 1}));
}

TEST(ByteOrderTest, BoundedGetsRefuseFieldsPastTheEndAndLeaveTheOutputAlone) {
  const Bytes data{1, 2, 3, 4, 5};
  // With five bytes a 16-bit field fits up to offset 3 and a 32-bit one up to offset 1. The
  // largest size_t guards against a wrapping check: adding 2 to it gives 1, which would look in
  // range.
  struct Case {
    std::size_t offset;
    bool ok16, ok32;
  } cases[] = {{0, true, true}, {1, true, true}, {2, true, false}, {3, true, false},
               {4, false, false}, {5, false, false}, {6, false, false},
               {std::numeric_limits<std::size_t>::max(), false, false}};
  for (const Case& c : cases) {
    // 0xAA does not occur in data, so even a partly written output would differ from its marker.
    std::uint16_t v16 = 0xAAAA, b16 = 0xAAAA;
    std::uint32_t v32 = 0xAAAAAAAA, b32 = 0xAAAAAAAA;
    EXPECT_EQ(GetLe16(data, c.offset, &v16), c.ok16) << c.offset;
    EXPECT_EQ(GetBe16(data, c.offset, &b16), c.ok16) << c.offset;
    EXPECT_EQ(GetLe32(data, c.offset, &v32), c.ok32) << c.offset;
    EXPECT_EQ(GetBe32(data, c.offset, &b32), c.ok32) << c.offset;
    if (!c.ok16) {
      EXPECT_EQ(v16, 0xAAAA);
      EXPECT_EQ(b16, 0xAAAA);
    }
    if (!c.ok32) {
      EXPECT_EQ(v32, 0xAAAAAAAAu);
      EXPECT_EQ(b32, 0xAAAAAAAAu);
    }
  }
  // Offset 1 is the last at which four bytes fit; the bytes 2, 3, 4, 5 are read both ways.
  std::uint32_t v = 0;
  ASSERT_TRUE(GetBe32(data, 1, &v));
  EXPECT_EQ(v, 0x02030405u);
  ASSERT_TRUE(GetLe32(data, 1, &v));
  EXPECT_EQ(v, 0x05040302u);
}

TEST(ReaderTest, ReadsInItsOrderAndAFailedReadFailsEveryLaterOne) {
  // Read big-endian this splits into 01 02, 00 00 00 03, FF FE and two spare bytes.
  const Bytes data{0x01, 0x02, 0x00, 0x00, 0x00, 0x03, 0xFF, 0xFE, 0xAA, 0xBB};
  Reader big(data, Order::kBig);
  std::uint16_t u16 = 0;
  std::uint32_t u32 = 0;
  std::int16_t i16 = 0;
  Span two;
  ASSERT_TRUE(big.U16(&u16));
  ASSERT_TRUE(big.U32(&u32));
  ASSERT_TRUE(big.I16(&i16));
  EXPECT_EQ(u16, 0x0102);
  EXPECT_EQ(u32, 3u);
  // 0xFFFE is 65534, and 65534 - 65536 = -2 as a signed 16-bit value.
  EXPECT_EQ(i16, -2);
  EXPECT_EQ(big.left(), 2u);
  EXPECT_FALSE(big.U32(&u32));  // only two left: nothing taken
  EXPECT_EQ(u32, 3u);
  EXPECT_FALSE(big.ok());
  EXPECT_FALSE(big.Bytes(1, &two));  // it would fit, but the record is already bad
  // After a failure nothing counts as left, although AA BB were not consumed.
  EXPECT_EQ(big.left(), 0u);
  EXPECT_TRUE(big.Rest().empty());

  // Without an order the reader is little-endian: U8 takes 01, then U16 takes 02 00 as 0x0002.
  Reader little(data);
  std::uint8_t u8 = 0;
  ASSERT_TRUE(little.U8(&u8));
  ASSERT_TRUE(little.U16(&u16));
  EXPECT_EQ(u16, 0x0002);
  // Three bytes are read, so skipping five puts the position at 8, on 0xAA.
  ASSERT_TRUE(little.Skip(5));
  ASSERT_TRUE(little.Bytes(1, &two));
  EXPECT_EQ(two[0], 0xAA);
  EXPECT_EQ(little.position(), 9u);
  const Span rest = little.Rest();
  EXPECT_EQ(Bytes(rest.begin(), rest.end()), Bytes{0xBB});
  EXPECT_TRUE(little.Rest().empty());  // the first took it all
  // Taking an empty rest at the end is no failure, unlike a read that does not fit.
  EXPECT_TRUE(little.ok());
  // The position is 10 here, and 10 plus the largest size_t wraps to 9, so a check on the sum
  // would let this through.
  EXPECT_FALSE(little.Bytes(std::numeric_limits<std::size_t>::max(), &two));
}

TEST(WriterTest, BuildsRecordsInEitherOrder) {
  // A Writer is little-endian by default, and Text adds just its characters, with no length or
  // terminator.
  EXPECT_EQ(Writer().U8(9).U16(0x0102).U32(0x03040506).Text("ab").Bytes(Bytes{7}).Take(),
            (Bytes{9, 0x02, 0x01, 0x06, 0x05, 0x04, 0x03, 'a', 'b', 7}));
  EXPECT_EQ(Writer(Order::kBig).U16(0x0102).U32(0x03040506).bytes(), (Bytes{1, 2, 3, 4, 5, 6}));
}

// The texts the tree's encoders have always written, kept byte for byte.
TEST(HexTextTest, WritesEveryFormTheEncodersUse) {
  const Bytes data{0x74, 0x0D, 0xFF, 0x00};
  EXPECT_EQ(Hex(data), "740DFF00");
  EXPECT_EQ(Hex(data, Case::kLower), "740dff00");
  EXPECT_EQ(Hex(data, Case::kLower, ","), "74,0d,ff,00");
  EXPECT_EQ(Hex(data, Case::kLower, " "), "74 0d ff 00");
  EXPECT_EQ(Hex({}), "");
  std::string dump = "WELQ rx ";
  // AppendHexByte adds two digits and no separator, so the loop's own blank also trails the last
  // byte.
  for (std::uint8_t b : data) {
    AppendHexByte(&dump, b);
    dump += ' ';
  }
  EXPECT_EQ(dump, "WELQ rx 74 0D FF 00 ");
  std::string line = "[";
  // The separator goes between bytes, not before the first, and the text already in the string
  // stays.
  AppendHex(&line, data, Case::kUpper, "-");
  EXPECT_EQ(line, "[74-0D-FF-00");
  char fixed[9] = "xxxxxxxx";
  // Three bytes give six digits, and the result points just past them. No terminator is written:
  // the two x's left and the array's own end show it.
  EXPECT_EQ(WriteHex(fixed, Span(data).first(3), Case::kLower), fixed + 6);
  EXPECT_STREQ(fixed, "740dffxx");
}

TEST(HexTextTest, NumbersMatchTheirPrintfForms) {
  // The values sit on both sides of a digit boundary, such as 0xFFFF and 0x10000. The digit count
  // is a minimum: 0x10000 with 3 digits is still "10000".
  const std::uint64_t values[] = {0, 1, 0xF, 0x10, 0xABC, 0xFFFF, 0x10000, 0xC0FF0BB9, 0xFFFFFFFFFFFFFFFF};
  for (std::uint64_t v : values) {
    for (int digits : {1, 3, 4, 8, 16}) {
      char upper[32], lower[32];
      std::snprintf(upper, sizeof upper, "%0*" PRIX64, digits, v);
      std::snprintf(lower, sizeof lower, "%0*" PRIx64, digits, v);
      EXPECT_EQ(HexNumber(v, digits), upper);
      EXPECT_EQ(HexNumber(v, digits, Case::kLower), lower);
    }
  }
  EXPECT_EQ(HexNumber(0x2033), "2033");
}

TEST(HexTextTest, ParsesNumbersOfTheirDigitCountOnly) {
  // The limits count digits: "100007F" has seven where eight are required. "123456789" keeps
  // within its limit of nine but does not fit in 32 bits.
  struct Case {
    const char* text;
    std::size_t min, max;
    bool ok;
    std::uint32_t value;
  } cases[] = {{"0", 1, 8, true, 0},          {"fFfFfFfF", 1, 8, true, 0xFFFFFFFF},
               {"0100007F", 8, 8, true, 0x0100007F}, {"100007F", 8, 8, false, 0},
               {"123456789", 1, 9, false, 0}, {"", 1, 8, false, 0},
               {"12g4", 1, 8, false, 0},      {" 12", 1, 8, false, 0}};
  for (const Case& c : cases) {
    std::uint32_t v = 77;
    EXPECT_EQ(ParseHexNumber(c.text, c.min, c.max, &v), c.ok) << c.text;
    EXPECT_EQ(v, c.ok ? c.value : 77u) << c.text;
  }
  // The index is that of the first digit, past the percent sign. A failure gives -1, which no byte
  // value from 0 to 255 can equal.
  EXPECT_EQ(HexByteAt("%2F", 1), 0x2F);
  EXPECT_EQ(HexByteAt("%2", 1), -1);
  EXPECT_EQ(HexByteAt("%2G", 1), -1);
  EXPECT_EQ(HexByteAt("ab", 3), -1);
  EXPECT_EQ(HexDigit('a'), 10);
  EXPECT_EQ(HexDigit('F'), 15);
  EXPECT_EQ(HexDigit('g'), -1);
}

TEST(HexTextTest, ParsesByteTextsWithEitherBlankRule) {
  struct Case {
    const char* text;
    Blanks blanks;
    bool ok;
    Bytes bytes;
  } cases[] = {
      {"740DFF", Blanks::kBetweenBytes, true, {0x74, 0x0D, 0xFF}},
      {" 74 0d\tff ", Blanks::kBetweenBytes, true, {0x74, 0x0D, 0xFF}},
      {"7 40D", Blanks::kBetweenBytes, false, {}},  // a blank inside a byte
      {"7 40D", Blanks::kAnywhere, true, {0x74, 0x0D}},
      {"74\t0D", Blanks::kAnywhere, false, {}},  // only spaces are skipped there
      {"740", Blanks::kBetweenBytes, false, {}},
      {"74 0", Blanks::kAnywhere, false, {}},
      {"74zz", Blanks::kBetweenBytes, false, {}},
      {"", Blanks::kBetweenBytes, true, {}},
  };
  for (const Case& c : cases) {
    // The 9 tells replacing from appending: success must drop it, even for an empty text, and
    // failure must keep it.
    Bytes out{9};
    EXPECT_EQ(ParseHex(c.text, &out, c.blanks), c.ok) << c.text;
    EXPECT_EQ(out, c.ok ? c.bytes : Bytes{9}) << c.text;
  }
}

TEST(HexTextTest, TemplatesKeepPlaceholdersAsZeroAndStopAtTheBuffer) {
  // The same buffer serves the calls below, and the last check relies on what an earlier one left
  // in it.
  std::uint8_t out[8] = {};
  EXPECT_EQ(ParseHexTemplate("1606131077tt", out), 6u);
  EXPECT_EQ(Bytes(out, out + 6), (Bytes{0x16, 0x06, 0x13, 0x10, 0x77, 0x00}));
  EXPECT_EQ(ParseHexTemplate("16 05 00 C0 0", out), 4u);  // the lone last digit is dropped
  EXPECT_EQ(Bytes(out, out + 4), (Bytes{0x16, 0x05, 0x00, 0xC0}));
  // The blank in the pair "1 " counts as a zero digit, giving 0x10, and the 2 is left without a
  // partner.
  EXPECT_EQ(ParseHexTemplate("1 2", out), 1u);  // a pair is the next two characters
  EXPECT_EQ(out[0], 0x10);
  // A three-byte span ends the parse after 03; out[3] still holds the C0 from the second template.
  EXPECT_EQ(ParseHexTemplate("0102030405", std::span(out, 3)), 3u);
  EXPECT_EQ(Bytes(out, out + 4), (Bytes{1, 2, 3, 0xC0}));
}

}  // namespace
}  // namespace kvt::bytes

// The template table against the catalogue, the hex texts, the transmit
// buffer, the display writers with their caches and the communication
// status of a send.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "termproxy/pelivox/pelivox.h"
#include "termproxy/testing/core_test.h"
#include "termproxy/testing/set_end.h"
#include "termproxy/transport/rudp.h"

namespace kvt::vorx {
namespace {

using testing::CoreTest;
using testing::SetEnd;
using testing::ZbmPeer;
using Bytes = std::vector<std::uint8_t>;

// ---- The table ----------------------------------------------------------------

// A table entry as the catalogue writes it: bytes as "16 05 00 C0 00", hex
// texts in quotes.
std::string Render(const PelivoxMsgTemplate& t) {
  // A hex text has no length of its own, so it is read up to its zero byte, which MakeTemplate
  // guarantees by refusing a text that would fill the whole array.
  if (IsHexText(t.data)) return "\"" + std::string(reinterpret_cast<const char*>(t.data)) + "\"";
  std::string out;
  // Byte templates have no end mark; their second byte is the length. "16 05 00 C0 00" gives five
  // turns.
  for (std::size_t i = 0; i < t.data[1]; ++i) {
    // Room for a blank, two digits and the zero byte. Only the first byte goes without the blank,
    // so the result compares equal to the catalogue's spelling.
    char pair[4];
    std::snprintf(pair, sizeof pair, i == 0 ? "%02X" : " %02X", t.data[i]);
    out += pair;
  }
  return out;
}

// The prefix must end in a blank, as nothing is put between the parts: "16 05 04 " and "01 00"
// give "16 05 04 01 00".
std::vector<std::string> Expand(const std::string& prefix, std::initializer_list<const char*> tails) {
  std::vector<std::string> out;
  for (const char* tail : tails) out.push_back(prefix + tail);
  return out;
}

// The catalogue of stored messages, group by group, in stored order. Typed
// a second time, apart from the table in pelivox.h, it is kept as the
// independent check of that table: a mistyped byte or a slipped entry shows
// here, where the writers' tests see only the entries they send.
std::vector<std::string> Catalogue() {
  // Repeated entries such as "17 03 0A" each hold a slot of their own. Dropping one would shift
  // every later entry against the table.
  std::vector<std::vector<std::string>> groups = {
      {"16 05 00 C0 00", "16 04 02 27"},
      Expand("16 05 04 ", {"00 00", "01 00", "02 00", "03 00"}),
      {"16 07 04 00 00 02 00", "16 07 04 01 00 03 00", "16 07 04 01 00 02 00"},
      {"16 04 10 08", "16 04 10 00", "\"16041001\"", "16 04 10 02"},
      Expand("16 04 11 ", {"00", "01", "02"}),
      {"16 05 12 11 07", "\"1606131077tt\"", "16 05 14 10 77", "16 05 16 64 00"},
      {"\"16ll17..\"", "16 08 17 06 10 00 0C 18", "16 08 17 06 10 00 03 18", "16 06 17 01 10 00"},
      {"16 04 1A 01", "16 04 1A 00", "16 04 20 03"},
      {"16 05 21 01 80", "16 05 21 02 80", "16 05 21 03 80", "16 05 21 00 A0", "\"1605210aAv\""},
      {"16 03 22", "16 03 23", "\"160425bb\"", "16 04 26 31"},
      Expand("16 05 28 ", {"01 08", "02 08", "03 08"}),
      {"\"161A30000000000100b8b8000000c738c739c738c739iiiiiiii\""},
      Expand("16 05 31 ", {"00 00", "00 FF", "FF 00"}),
      Expand("16 06 32 ", {"C0 01 00", "C0 11 00", "C0 04 00", "C1 02 00", "C1 05 00", "C1 12 00", "C2 03 00",
                           "C2 13 00", "C2 06 00", "42 03 00", "42 63 00", "FF 10 FF"}),
      {"16 04 37 10"},
      {"16 0B 38 00 09 40 42 44 46 4B 01"},
      Expand("16 08 38 00 ", {"12 4A 02 41", "12 4A 03 41", "12 4A 01 40", "12 4A 00 40", "04 49 41 00",
                              "04 49 40 00", "04 48 41 00", "04 48 40 00"}),
      {"16 0B 38 00 09 80 82 84 86 8B 01"},
      Expand("16 08 38 00 ", {"12 8A 02 81", "12 8A 03 81", "12 8A 01 80", "12 8A 00 80", "04 89 81 00",
                              "04 89 80 00", "04 88 81 00", "04 88 80 00"}),
      Expand("16 0A 38 00 ",
             {"08 A0 00 10 8B 01", "08 A0 00 08 8B 00", "00 8B 01 A0 00 10", "00 8B 00 A0 00 08",
              "08 60 00 10 4B 01", "08 60 00 08 4B 00", "00 4B 01 60 00 10", "00 4B 00 60 00 08",
              "00 CB 01 E0 00 10", "00 CB 00 E0 00 08", "08 CB 01 E0 00 10", "08 CB 00 E0 00 08",
              "08 A0 00 A0 8B 01", "08 A0 00 50 8B 00", "00 8B 01 A0 00 A0", "00 8B 00 A0 00 50",
              "08 60 00 A0 4B 01", "08 60 00 50 4B 00", "00 4B 01 60 00 A0", "00 4B 00 60 00 50",
              "00 CB 01 E0 00 A0", "00 CB 00 E0 00 50", "08 CB 01 E0 00 A0", "08 CB 00 E0 00 50"}),
      {"\"160E3A00ssww00001F4000001F40\"", "\"160E3A00010500001F4000001F40\"", "\"160E3A00030A00001F4000001F40\""},
      {"\"160B3Bppppeeeeiiiiiiii\"", "\"160B3Bppppeeeeiiiiiiii\"", "\"16093Cppppipipipip\""},
      {"17 04 04 01", "17 04 04 00", "17 03 0A", "17 03 0A", "\"17050Bssss\"", "\"17050B08ss\"", "17 04 0C 08"},
      {"17 05 0F 40 FF", "17 05 0F 10 FF", "17 04 10 86", "17 04 10 87", "\"1706108104pp\""},
      Expand("17 05 14 ", {"00 00", "01 00", "02 00", "02 00", "02 3E", "02 1E", "00 3F", "00 1F"}),
      {"\"17061904ppcc\"", "\"170424cc\""},
      {"\"190400\"", "\"190420\"", "\"190440\"", "\"1902\"", "\"1908\"", "\"1928\"", "\"1948\"", "\"1968\""},
      {"\"191000\"", "\"191001\"", "\"191002\"", "\"191003\"", "\"191004\"", "\"191005\"", "\"19100n\""},
      {"\"1B040020\"", "\"1B042020\"", "\"1B044020\""},
      Expand("19 04 00 ", {"01", "00", "03", "06", "19", "18", "09", "08", "11", "10"}),
      {"\"190400\"", "19 03 01", "19 03 05", "19 04 07 20", "\"190407oo\""},
      {"\"19150E000000000000000000000000000000000000\"",
       "19 15 0E 01 00 00 00 00 00 00 0C 0C FC 80 40 00 00 00 00 00 00"},
      {"\"19050F\"", "\"19050F\"", "\"19050F0020\"", "19 05 0F 00 24"},
      Expand("19 05 0F ", {"05 00", "04 00", "03 00", "02 00", "01 00", "00 00", "02 20", "01 20", "00 20"}),
      Expand("1A 04 01 ", {"08", "15", "10", "04", "01"}),
      {"\"1A0707\"", "1E 03 02", "1E 03 03", "1E 04 04 80", "1E 04 05 02"},
      Expand("1E 04 0D ", {"01", "02", "09"}),
      {"\"1e1f0e630071363130342e726f6d00766572302e35340000000000IPIPIPIP\"",
       "\"1e1d0e6300726f6d2e62696e00766572302e35340000000000IPIPIPIP\"", "1E 05 0F 00 01"},
      Expand("1E 05 12 ", {"00 1E", "01 2C", "03 84", "00 00"}),
      {"1E 07 13 00 00 00 0A", "1E 08 15 00 A0 01 03 06", "\"1E111600lplpfpfp000004ipipipip0000\"", "\"12\"",
       "\"13\""},
  };
  // Flattening the groups makes a message's position here equal to its numeric Tpl value, which is
  // how the table test pairs them.
  std::vector<std::string> all;
  for (const auto& group : groups) all.insert(all.end(), group.begin(), group.end());
  return all;
}

TEST(PelivoxTemplates, TheTableHoldsTheCatalogueInItsOrder) {
  const std::vector<std::string> catalogue = Catalogue();
  // The count is asserted, not just expected, because the loop below indexes the catalogue up to
  // kTemplateCount.
  ASSERT_EQ(catalogue.size(), kTemplateCount);
  for (std::size_t i = 0; i < kTemplateCount; ++i)
    EXPECT_EQ(Render(PristineTemplate(static_cast<Tpl>(i))), catalogue[i]) << "entry " << i;
  // The loop casts plain numbers to Tpl, so it would pass even if the names were out of step with
  // the entries. These two lines tie names to contents, the first of them at the very end of the
  // table.
  EXPECT_EQ(Render(PristineTemplate(Tpl::k13)), "\"13\"");
  EXPECT_EQ(Render(PristineTemplate(Tpl::k1E_05_12_03_84)), "1E 05 12 03 84");
}

TEST(PelivoxTemplates, WholeHexMessagesCountTheirOwnBytes) {
  // The two firmware texts name their files and the version in hex.
  std::uint8_t bytes[kTemplateSize];
  std::size_t n = HexTextToBytes(reinterpret_cast<const char*>(PristineTemplate(Tpl::kFirmwareStartRomBin).data),
                                 bytes, sizeof bytes);
  ASSERT_EQ(n, 29u);
  EXPECT_EQ(bytes[1], 29);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes + 5)), "rom.bin");
  // The version starts behind the name's zero byte: 5 + 7 + 1 = 13. With the longer name below it
  // is 5 + 9 + 1 = 15.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes + 13)), "ver0.54");
  n = HexTextToBytes(reinterpret_cast<const char*>(PristineTemplate(Tpl::kFirmwareStartQ6104Rom).data), bytes,
                     sizeof bytes);
  ASSERT_EQ(n, 31u);
  EXPECT_EQ(bytes[1], 31);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes + 5)), "q6104.rom");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes + 15)), "ver0.54");
  // Every hex text that is a whole message, fields included.
  for (Tpl id : {Tpl::k16041001, Tpl::k1606131077tt, Tpl::k1605210aAv, Tpl::k160425bb, Tpl::k161A30,
                 Tpl::k160E3A00ssww, Tpl::k160E3A000105, Tpl::k160E3A00030A, Tpl::k160B3Bppppeeeeiiiiiiii,
                 Tpl::k160B3Bppppeeeeiiiiiiii_2, Tpl::k16093Cppppipipipip, Tpl::k17050Bssss, Tpl::k17050B08ss,
                 Tpl::k1706108104pp, Tpl::k17061904ppcc, Tpl::k170424cc, Tpl::k190407oo, Tpl::k19150E_Icon0,
                 Tpl::k19050F0020, Tpl::k1E1116}) {
    n = HexTextToBytes(reinterpret_cast<const char*>(PristineTemplate(id).data), bytes, sizeof bytes);
    // Field letters take up digits just as real values do, so the length is right before any field
    // is filled: "170424cc" gives 4 bytes and its second byte is 04. A field of the wrong width in
    // the table shows here.
    EXPECT_EQ(bytes[1], n) << Render(PristineTemplate(id));
  }
}

TEST(PelivoxTemplates, HexTextsConvertWithoutRegardToCaseSkippingBlanks) {
  std::uint8_t out[8] = {};
  // The blank splits digit pairs only for the eye; it yields no byte, so eight characters give
  // three bytes.
  EXPECT_EQ(HexTextToBytes("1a 0B c3", out, sizeof out), 3u);
  EXPECT_EQ(out[0], 0x1A);
  EXPECT_EQ(out[1], 0x0B);
  EXPECT_EQ(out[2], 0xC3);
  // An unfilled field reads as zero digits; the output is never overrun.
  EXPECT_EQ(HexTextToBytes("17pp24", out, sizeof out), 3u);
  EXPECT_EQ(out[1], 0x00);
  // The capacity ends the conversion: five bytes are on offer, two are written and two are
  // reported.
  EXPECT_EQ(HexTextToBytes("1122334455", out, 2), 2u);
  // A last digit without a partner is dropped, so "123" yields only the byte 12.
  EXPECT_EQ(HexTextToBytes("123", out, sizeof out), 1u);
}

TEST(PelivoxTemplates, FormatHex16WritesFourUpperCaseDigitsInPlace) {
  // The trailing "yy" shows that exactly four characters are written and no zero byte follows
  // them. A terminator would cut off the rest of a message text filled this way.
  char out[] = "xxxxyy";
  FormatHex16(out, 0x01AB);
  EXPECT_STREQ(out, "01AByy");
  FormatHex16(out, 0xFFFF);
  EXPECT_STREQ(out, "FFFFyy");
}

TEST(PelivoxTemplates, AFieldIsFilledAgainWhereItStood) {
  // The table is one global that the whole program fills in place, so it is restored here and
  // again at the end; otherwise a filled field would leak into other tests.
  ResetTemplatesForTest();
  ASSERT_EQ(FillTemplateField(Tpl::k170424cc, "cc", "05"), 0);
  EXPECT_EQ(Render(Template(Tpl::k170424cc)), "\"17042405\"");
  // The live text now reads 17042405 and holds no "cc" any more. The second fill still works
  // because the field is looked up in the pristine copy and only the digits go to the live one.
  ASSERT_EQ(FillTemplateField(Tpl::k170424cc, "cc", "0A"), 0);
  EXPECT_EQ(Render(Template(Tpl::k170424cc)), "\"1704240A\"");
  // The refusals in turn: digits shorter than the field, a field the text does not hold, and a
  // byte template, which has no text to search.
  EXPECT_EQ(FillTemplateField(Tpl::k170424cc, "cc", "1"), 87);
  EXPECT_EQ(FillTemplateField(Tpl::k170424cc, "xx", "00"), 87);
  EXPECT_EQ(FillTemplateField(Tpl::k17_03_0A, "0A", "00"), 87);
  // Offset 7 plus 2 digits makes 9, past the 8 characters of the text, so nothing is written.
  EXPECT_EQ(FillTemplateAt(Tpl::k170424cc, 7, "00"), 87);
  ResetTemplatesForTest();
}

// ---- Writers ---------------------------------------------------------------------

class PelivoxWriterTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    ResetZbmLinkForTest();
    ResetTemplatesForTest();
    // The writer tests read what was sent from the trace, so the window and the transmit selection
    // must be on before a test sends its first message.
    OpenTraceWindow();
    SetShowState(kShowShown);
    ToggleTraceSelection(kMenuTxPelivox);
  }
  void TearDown() override {
    ResetTemplatesForTest();
    CoreTest::TearDown();
  }

  // A set in `state` with the characteristics of a model.
  SetDataBlock& Set(int index, std::int16_t state, int (*model)(SetCharacteristics*, std::uint8_t, std::uint8_t)) {
    // The lock is held only while the row is filled in. Tests that call functions needing the lock
    // take their own guard afterwards.
    SetTableGuard guard(SetTableLock);
    SetDataBlock& row = SetTable[static_cast<std::size_t>(index)];
    SetRowState(row, state);
    // The port is derived from the index, and the expected texts rely on it: row 2 has port 12,
    // traced as US0C[2], and row 16 has port 26.
    row.stimPort = static_cast<std::uint16_t>(index + 10);
    model(&row.setCharacteristics, 0, 0);
    // The highest index is only ever raised, so setting up a lower row later does not hide a
    // higher one.
    if (HighestSetIndex < index) HighestSetIndex = static_cast<std::int16_t>(index);
    return row;
  }
  // The writers' trace lines since the last call, without the line ends.
  std::vector<std::string> Sent() {
    // TracedLines moves seen_ forward, so each call hands out only new lines. A step whose lines
    // are not collected leaves them to the next check.
    std::vector<std::string> lines = testing::TracedLines(&seen_);
    // The rows' state changes are traced beside them.
    std::erase_if(lines, [](const std::string& line) { return line.rfind("* Set index ", 0) == 0; });
    return lines;
  }
  std::uint64_t seen_ = 0;
};

TEST_F(PelivoxWriterTest, TheBufferGoesOutBeforeItWouldReach200Bytes) {
  SetEnd set;
  ASSERT_TRUE(set.ok());
  SetDataBlock& row = Set(4, set_state::kTypeKnown, InitCharacteristicsQ6104);
  // Queuing is tried on a row whose type has been reported. The next test leaves this unset, and
  // there BufCount stays 0.
  row.set_type_sent_to_ksu = 1;
  row.socket_address = set.address();
  // SendTemplate is given no size, so the second byte must be the true length. The mark in the
  // last byte makes a shortened copy show in the comparison.
  std::uint8_t big[150] = {kManagerAudio, 150, 0x30, 0x01};
  big[149] = 0xEE;
  std::uint8_t next[60] = {kManagerDisplay, 60, 0x0A};
  next[59] = 0x77;
  SendTemplate(4, big, false);
  // 150 bytes stay below the limit of 200, so the message waits. The next one would make 210.
  EXPECT_EQ(row.BufCount, 150);
  SendTemplate(4, next, false);
  // The 150 bytes left first; the 60 wait, first in the buffer.
  EXPECT_EQ(row.BufCount, 60);
  EXPECT_EQ(row.Buf[0], kManagerDisplay);
  EXPECT_EQ(set.Next(), Bytes(big, big + 150));
  // The last argument asks for a flush: the 60 waiting bytes and these 3 leave together as 63.
  SendTemplate(4, Tpl::k17_03_0A, true);
  EXPECT_EQ(row.BufCount, 0);
  // The flush takes the 60 and the message that asked for it, in one datagram.
  Bytes flushed(next, next + 60);
  flushed.insert(flushed.end(), {0x17, 0x03, 0x0A});
  EXPECT_EQ(set.Next(), flushed);

  // Exactly 200 with what is queued also sends the queue first.
  SendTemplate(4, big, false);
  std::uint8_t fifty[50] = {kManagerDisplay, 50, 0x0A};
  SendTemplate(4, fifty, false);
  // 150 + 50 is exactly 200, so the limit itself counts as full: the buffer may hold at most 199
  // bytes.
  EXPECT_EQ(row.BufCount, 50);
  EXPECT_EQ(set.Next(), Bytes(big, big + 150));
}

TEST_F(PelivoxWriterTest, BeforeTheTypeIsReportedEveryMessageGoesAlone) {
  SetDataBlock& row = Set(2, set_state::kHwidKnown, InitCharacteristicsQ6104);
  SendTemplate(2, Tpl::k1A_04_01_15, false);
  EXPECT_EQ(row.BufCount, 0);
  // This overload takes hex text directly. The trace repeats the text as given, blank included,
  // while the template above is traced from its bytes.
  SendTemplate(2, "1E0713000000 0A", false);
  EXPECT_EQ(row.BufCount, 0);
  // The prefix gives the port in hex and then the row index: row 2 has port 12, hence US0C[2].
  EXPECT_EQ(Sent(), (std::vector<std::string>{"US0C[2]=> 1A040115", "US0C[2]=> 1E0713000000 0A"}));
  // A free row gets nothing.
  Set(3, set_state::kFree, InitCharacteristicsQ6104);
  // The flush argument makes no difference for a free row, and display texts are dropped in the
  // same way.
  SendTemplate(3, Tpl::k1A_04_01_15, true);
  SendDisplayText(3, "190400", "x");
  EXPECT_TRUE(Sent().empty());
}

TEST_F(PelivoxWriterTest, TheTraceFollowsThePortFilterAndFlagsOverlongMessages) {
  ASSERT_EQ(RegisterLog(), err::kSuccess);
  Set(1, set_state::kTypeKnown, InitCharacteristicsQ6104);
  // Row 1 has port 11, so a filter on 99 keeps its messages out of the trace; 11 lets them through
  // again below.
  SetTracePortFilter(99);
  SendTemplate(1, Tpl::k17_03_0A, true);
  EXPECT_TRUE(Sent().empty());
  SetTracePortFilter(11);
  // The length byte of 90 is what trips the length check; the rest of the message plays no part in
  // this test.
  std::uint8_t long_message[90] = {kManagerAudio, 90, 0x38};
  SendTemplate(1, long_message, true);
  // Only the log line reached the trace; the message went out all the same.
  EXPECT_EQ(Sent(), std::vector<std::string>{"***BAD PELIVOX message length."});
  EXPECT_NE(LogText().find("***BAD PELIVOX message length."), std::string::npos);
}

TEST_F(PelivoxWriterTest, DisplayLinesAreCachedInBothModesAndSentInTheSetsOwn) {
  SetDataBlock& row = Set(5, set_state::kOnLine, InitCharacteristicsQ6104);
  // The last argument of the display calls names the mode a text belongs to, 0 for the phone and 1
  // for services. Only a text for the row's current mode is sent; the other is cached.
  row.mode = 1;  // the services screen
  WriteDisplayLine(5, "Phone text", 2, 0);
  EXPECT_TRUE(Sent().empty());
  EXPECT_STREQ(row.phoneDisplayLine[1], "    Phone text          ");
  WriteDisplayLine(5, "Services text that is far too long", 2, 1);
  // A services line has no indent and is cut at 24 characters. With 5 bytes in front that makes
  // 29, the 1D in the text.
  EXPECT_EQ(Sent(), std::vector<std::string>{"US0F[5]=> 171D190420Services text that is fa"});
  SetSoftKeyLabel(5, "OK", 4, 0);
  SetSoftKeyLabel(5, "Select", 1, 1);
  // The services label goes out at its own length, 4 + 6 = 10 or 0A, while the phone label cached
  // below is centred in 7 characters.
  EXPECT_EQ(Sent(), std::vector<std::string>{"US0F[5]=> 170A1908Select"});
  EXPECT_STREQ(row.phoneSoftkey[3], "  OK   ");

  // Line 3 of the phone is kept for the return, and held back under a prompt.
  row.mode = 0;
  // The row shows the phone again, so the mode no longer holds the line back; this timer reason
  // does.
  row.timer_reason = 4;
  WriteDisplayLine(5, "prompted", 3, 0);
  EXPECT_TRUE(Sent().empty());
  // The held line is kept fully laid out, with indent and padding, ready to be written as it
  // stands.
  EXPECT_STREQ(row.LastPhoneWrite, "    prompted            ");
}

TEST_F(PelivoxWriterTest, OneLineModelsWriteLine1AndMarkAVisitedSet) {
  SetDataBlock& row = Set(6, set_state::kOnLine, InitCharacteristicsQ6101);
  WriteDisplayLine(6, "abc", 2, 0);
  EXPECT_EQ(Sent(), std::vector<std::string>{"US10[6]=> 171D190400    abc                 "});
  row.SetRedirectionIndex = 3;
  WriteDisplayLine(6, "abc", 1, 0);
  // The mark "<<< " takes the place of the 4 blanks of the indent, so the line stays 24 characters
  // long and the length byte stays 1D.
  EXPECT_EQ(Sent(), std::vector<std::string>{"US10[6]=> 171D190400<<< abc                 "});
  EXPECT_STREQ(row.phoneDisplayLine[0], "");  // line 1 of a one-line model is not cached
  // A line with the highlight attribute is padded to 25 characters.
  SendDisplayText(6, "1B040020", "Menu");
  // Two leading bytes, the 4 of the attribute text and 25 characters make 31, or 1F.
  EXPECT_EQ(Sent(), std::vector<std::string>{"US10[6]=> 171F1B040020Menu                     "});
  WriteLine2(6, "hello");
  // WriteLine2 sends a message of its own first and then the bare text, neither indented nor
  // padded: 5 + 5 bytes, or 0A.
  EXPECT_EQ(Sent(), (std::vector<std::string>{"US10[6]=> 17050F40FF", "US10[6]=> 170A190420hello"}));
}

TEST_F(PelivoxWriterTest, SoftKeysAreCentredByTheModelsLabelSize) {
  Set(7, set_state::kOnLine, InitCharacteristicsQ6104);  // 7 characters
  SetSoftKeyLabel(7, "Release", 3, 0);
  SetSoftKeyLabel(7, "OK", 2, 0);
  SetSoftKeyLabel(7, "Longer than seven", 4, 0);
  SetSoftKeyLabel(7, nullptr, 1, 0);
  // Key n is coded as 08 plus 20 hex for each key before it, so key 3 is 48. For "OK" 5 blanks are
  // left over, 2 before and 3 behind. A longer label is cut to 7 characters, and null gives 7
  // blanks, which wipes the key.
  EXPECT_EQ(Sent(), (std::vector<std::string>{"US11[7]=> 170B1948Release", "US11[7]=> 170B1928  OK   ",
                                              "US11[7]=> 170B1968Longer ", "US11[7]=> 170B1908       "}));
  Set(8, set_state::kOnLine, InitCharacteristicsQ6102);  // 6 characters
  SetSoftKeyLabel(8, "Page", 2, 0);
  // "Page" is centred in 6 characters, one blank on each side, yet the message still carries 7: 4
  // + 7 = 11, or 0B. The second trailing blank is that extra character.
  EXPECT_EQ(Sent(), std::vector<std::string>{"US12[8]=> 170B1928 Page  "});
}

TEST_F(PelivoxWriterTest, ArrowsAreSentOnlyWhenTheyChange) {
  SetDataBlock& row = Set(9, set_state::kOnLine, InitCharacteristicsQ6104);  // bitmap arrows
  UpdateNavArrows(9, 1, 0, 0, 1);
  EXPECT_EQ(Sent(), (std::vector<std::string>{
                        "US13[9]=> 170514021E",
                        "US13[9]=> 19150E00000010387c002060e06020000000000000"}));
  // Showing the arrows also sets the row's timer fields. They are checked before the second call,
  // which must find nothing changed.
  EXPECT_EQ(row.timer_reason, 2);
  EXPECT_EQ(row.timer_countdown, 3);
  UpdateNavArrows(9, 1, 0, 0, 1);
  EXPECT_TRUE(Sent().empty());
  // All off takes the arrows away without a bitmap.
  UpdateNavArrows(9, 0, 0, 0, 0);
  EXPECT_EQ(Sent(), std::vector<std::string>{"US13[9]=> 170514021E"});

  Set(10, set_state::kOnLine, InitCharacteristicsQ6101);  // a lamp for arrows
  UpdateNavArrows(10, 0, 1, 0, 0);
  UpdateNavArrows(10, 0, 0, 0, 0);
  // On this model a single arrow is enough to switch the lamp on with 17040401, and it goes off
  // when none is left. Either change is preceded by the same message that the bitmap model gets.
  EXPECT_EQ(Sent(), (std::vector<std::string>{"US14[10]=> 170514021E", "US14[10]=> 17040401",
                                              "US14[10]=> 170514021E", "US14[10]=> 17040400"}));
  Set(11, set_state::kOnLine, InitCharacteristicsQ6150);  // no arrows at all
  // Even all four arrows at once send nothing, not so much as the leading message.
  UpdateNavArrows(11, 1, 1, 1, 1);
  EXPECT_TRUE(Sent().empty());
}

TEST_F(PelivoxWriterTest, TheFeatureLabelFollowsTheLanguageOfTheNamedSet) {
  SetDataBlock& row = Set(12, set_state::kOnLine, InitCharacteristicsQ6104);
  SetDataBlock& other = Set(13, set_state::kOnLine, InitCharacteristicsQ6101);
  // Only the named set's language is changed. Row 12 receives the label, so the Spanish text shows
  // that the second argument decides.
  other.language = 2;
  ShowFeatureSoftkey(row, 13);
  // The accented letter is one byte, F3, so the label fills exactly 7 characters and the length is
  // 4 + 7, or 0B.
  EXPECT_EQ(Sent(), std::vector<std::string>{"US16[12]=> 170B1908Funci\xF3n"});
  // Without soft keys the label overwrites the start of the cached line 1.
  std::strcpy(other.phoneDisplayLine[0], "    2201 idle");
  other.language = 14;
  ShowFeatureSoftkey(other, 13);
  // The label is padded to 7 characters and covers "    220", leaving "1 idle" behind it. That
  // makes 13 characters, and with 5 bytes in front 18, or 12 hex.
  EXPECT_EQ(Sent(), (std::vector<std::string>{"US17[13]=> 17050F40FF", "US17[13]=> 1712190420Funz.  1 idle"}));
}

TEST_F(PelivoxWriterTest, CannedSequencesSendTheirMessages) {
  SetDataBlock& row = Set(14, set_state::kOnLine, InitCharacteristicsQ6104);
  row.set_type_sent_to_ksu = 1;
  std::strcpy(row.ProgramKeyLabels[1], "Line 2");
  SendSoftLabels(14);
  ClearSoftLabels(14);
  SendLineTemplates(14);
  ShowLine2(14, "", true);
  const std::vector<std::string> sent = Sent();
  // Asserted because fixed positions are read below. The first six messages set the labels of keys
  // 0 to 5, and the next six clear them from 5 down to 0.
  ASSERT_EQ(sent.size(), 18u);
  // A key without a label is still sent, with no text and length 05. Clearing sends one blank
  // instead, hence length 06.
  EXPECT_EQ(sent[0], "US18[14]=> 1705191000");
  EXPECT_EQ(sent[1], "US18[14]=> 170B191001Line 2");
  EXPECT_EQ(sent[6], "US18[14]=> 1706191005 ");
  EXPECT_EQ(sent[11], "US18[14]=> 1706191000 ");
  EXPECT_EQ(sent[12], "US18[14]=> 1608170610000C18");
  EXPECT_EQ(sent[14], "US18[14]=> 16041002");
  EXPECT_EQ(sent[15], "US18[14]=> 1608170610000318");
  // The last call passes true, and nothing may be left waiting in the buffer after it.
  EXPECT_EQ(row.BufCount, 0);
}

TEST_F(PelivoxWriterTest, ThePublishedAddressPatchesBothCopies) {
  // 7000 is 1B58 in hex, which fills the "eeee" field. The "pppp" field is not touched by this
  // call and stays as letters.
  HvoPort = 7000;
  std::strcpy(PublishedAddressText, "c0a80105");
  PatchPublishedAddress();
  EXPECT_EQ(Render(Template(Tpl::k160B3Bppppeeeeiiiiiiii)), "\"160B3Bpppp1B58c0a80105\"");
  EXPECT_EQ(Render(Template(Tpl::k160B3Bppppeeeeiiiiiiii_2)), "\"160B3Bpppp1B58c0a80105\"");
  // A later report patches the same places.
  std::strcpy(PublishedAddressText, "0a000001");
  PatchPublishedAddress();
  // After the first patch the live text holds no "iiiiiiii" to search for, so the places must be
  // known in some other way than from the live text.
  EXPECT_EQ(Render(Template(Tpl::k160B3Bppppeeeeiiiiiiii_2)), "\"160B3Bpppp1B580a000001\"");
}

// ---- Communication status ---------------------------------------------------------

TEST_F(PelivoxWriterTest, StatusChangesOfASetWithADnAreLogged) {
  ASSERT_EQ(RegisterLog(), err::kSuccess);
  SetDataBlock& row = Set(15, set_state::kOnLine, InitCharacteristicsQ6104);
  // RecordCommStatus is called with the table lock held, here and in the next test. The rows are
  // set up before that.
  SetTableGuard guard(SetTableLock);
  // Without a DN the status is kept and nothing else happens, loss included.
  EXPECT_EQ(RecordCommStatus(row, kRudpPeerLost), kRudpPeerLost);
  EXPECT_EQ(row.comm_status, kRudpPeerLost);
  EXPECT_EQ(row.state, set_state::kOnLine);
  EXPECT_TRUE(Log().empty());

  // The DN is kept as hex digits, so 0x2201 is logged as 2201.
  row.dn = 0x2201;
  row.socket_address.sin_addr.s_addr = htonl(0x0A000007);
  // The row starts from the lost status kept above. The repeated queue-full status is there to
  // show that only a change is logged, and 3 has no text of its own, so it is logged by number
  // with two digits.
  for (int status : {kRudpQueueFull, kRudpQueueFull, kRudpBufferOverflow, 3, 1}) RecordCommStatus(row, status);
  const std::string log = LogText();
  // The status stands on the entry's second line.
  EXPECT_NE(log.find("** Communication status for 2201 at [10.0.0.7]:"), std::string::npos);
  EXPECT_NE(log.find("   packet queue is full."), std::string::npos);
  EXPECT_NE(log.find("buffer overflow."), std::string::npos);
  EXPECT_NE(log.find("RUDP error 03"), std::string::npos);
  // Once per change only.
  EXPECT_EQ(log.find("packet queue is full."), log.rfind("packet queue is full."));
}

TEST_F(PelivoxWriterTest, ALostSetIsReleasedUnlessItsPortIsKept) {
  ASSERT_EQ(RegisterLog(), err::kSuccess);
  SetDataBlock& gone = Set(16, set_state::kOnLine, InitCharacteristicsQ6104);
  SetDataBlock& kept = Set(17, set_state::kInCall, InitCharacteristicsQ6104);
  // The peer must be connected before a loss is recorded, since the requests to the core are read
  // back from it.
  ZbmPeer zbm;
  ASSERT_TRUE(zbm.connected());
  SetTableGuard guard(SetTableLock);
  gone.dn = 0x2202;
  gone.comm_status = 1;
  // Set() does not enter the row under its port, so it is done by hand; without it the SetForPort
  // check below would prove nothing.
  PortToSetVector[gone.stimPort] = &gone;
  RecordCommStatus(gone, kRudpPeerLost);
  EXPECT_EQ(gone.state, set_state::kFree);
  EXPECT_EQ(gone.stimPort, 0);
  // Its port no longer leads to the row.
  EXPECT_EQ(SetForPort(26), nullptr);
  // A released set has its channel closed: port 26, from row 16 + 10, and no data.
  EXPECT_EQ(zbm.Next(), (ZbmPeer::Request{zbmwire::req::kSignalingChannelClose, 26, {}}));

  kept.dn = 0x2203;
  // This flag makes the whole difference: the row goes offline and keeps its port instead of being
  // freed.
  kept.maintain_stim_port = 1;
  // Lines, address and port are given values other than zero, so that the checks below show they
  // were really cleared.
  kept.activeLines = 0x5;
  kept.socket_address.sin_addr.s_addr = htonl(0x0A000008);
  kept.socket_address.sin_port = htons(5000);
  const std::uint8_t hwid[6] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
  std::memcpy(kept.v_hwid, hwid, sizeof hwid);
  RecordCommStatus(kept, kRudpPeerLost);
  // The core hears of it on the kept port: the off-line key, then the set's
  // hardware id as the core knows it.
  EXPECT_EQ(zbm.Next(), ZbmPeer::Send(27, {0xDB}));
  // Of the six id bytes only the first five are passed on. With three bytes in front the message
  // has 8, as its second byte says.
  EXPECT_EQ(zbm.Next(), ZbmPeer::Send(27, {0xE8, 0x08, 0x21, 0x11, 0x22, 0x33, 0x44, 0x55}));
  EXPECT_EQ(kept.state, set_state::kOffline);
  EXPECT_EQ(kept.offline_reported, 1);
  EXPECT_EQ(kept.stimPort, 27);
  EXPECT_EQ(kept.activeLines, 0);
  EXPECT_EQ(kept.socket_address.sin_addr.s_addr, 0u);
  EXPECT_EQ(kept.socket_address.sin_port, 0);
  // The row's address is zero by now, yet the log shows the old one, so the entry has to be
  // written before the address is cleared.
  EXPECT_NE(LogText().find("** Communication status for 2203 at [10.0.0.8]:"), std::string::npos);
  EXPECT_NE(LogText().find("   communication LOST."), std::string::npos);
}

}  // namespace
}  // namespace kvt::vorx

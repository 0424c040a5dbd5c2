// Administration: codec and jitter choices per DN and as the default, the
// deregistration of every set or of listed DNs, and hot desking started and
// cancelled by the administrator.

#include <gtest/gtest.h>

#include "platform/bytes.h"
#include "services_fixture.h"

namespace kvt::vorx {
namespace {

using testing::ServicesTest;
using testing::ZbmPeer;
using Bytes = std::vector<std::uint8_t>;

// The listed-DN test compares messages in this spaced form, so that a mismatch prints readable
// bytes together with the position of the message.
std::string HexOf(const Bytes& b) { return bytes::Hex(b, bytes::Case::kUpper, " "); }

class AdministrationTest : public ServicesTest {
 protected:
  // Row 0 of both tables holds the default, here codec 2 and jitter 1, and the tests below count
  // on these values. The tables are globals, so they are emptied here to keep rows written by one
  // test out of the next.
  void SetUp() override {
    ServicesTest::SetUp();
    CodecInfoTable = {};
    JitterInfoTable = {};
    CodecInfoTable.rows[0].code = 2;
    JitterInfoTable.rows[0].code = 1;
  }
  // The search starts at row 1 because row 0 is the default and belongs to no DN; nullptr means
  // that the DN has no row of its own.
  static const CodecRow* RowOf(const CodecTable& table, std::uint32_t dn) {
    for (std::size_t i = 1; i < kCodecRows; ++i) {
      if (table.rows[i].key == dn) return &table.rows[i];
    }
    return nullptr;
  }
};

TEST_F(AdministrationTest, PerDnCodecsAreAnnouncedAndFiftyGivesTheRowBack) {
  SetDataBlock& a = Set(0, 2201);
  SetDataBlock& b = Set(1, 2202);
  // DNs reach these calls in BCD: the set created with decimal 2201 is addressed as 0x2201.
  ASSERT_EQ(ChangeCodec(0x2201, 3), 0);
  EXPECT_EQ(a.preferred_codec, 3);
  ASSERT_NE(RowOf(CodecInfoTable, 0x2201), nullptr);
  EXPECT_EQ(RowOf(CodecInfoTable, 0x2201)->code, 3);
  // The set is given codec 8 as it stands while its table row stores 1, so the two expectations
  // differ on purpose.
  AnnounceCodecChange(0x2202, 8, 8, false);
  EXPECT_EQ(b.preferred_codec, 8);
  EXPECT_EQ(RowOf(CodecInfoTable, 0x2202)->code, 1) << "wideband is kept as G.711 A-law";

  ChangeCodec(0x2201, 50);
  EXPECT_EQ(a.preferred_codec, 2) << "the default applied";
  EXPECT_EQ(RowOf(CodecInfoTable, 0x2201), nullptr);
  EXPECT_EQ(CodecInfoTable.rows[1].key, 1u) << "given back, not reused";
  // Row 1 keeps the key 1 it was given back with and row 2 belongs to 2202, so the next new DN
  // lands in row 3.
  ChangeCodec(0x3000, 4);
  EXPECT_EQ(CodecInfoTable.rows[3].key, 0x3000u) << "a DN without a set still gets its row";
  ChangeCodec(0x4000, 50);
  EXPECT_EQ(RowOf(CodecInfoTable, 0x4000), nullptr) << "back to the default takes no row";

  const std::string log = LogText();
  EXPECT_NE(log.find("YT requesting CODEC change to 3 for DN 2201"), std::string::npos);
  EXPECT_NE(log.find("Administrator is changing CODEC for IP set 2201 to 3."), std::string::npos);
  EXPECT_NE(log.find("Set user is changing CODEC for IP set 2202 to G711A wideband."), std::string::npos);
}

TEST_F(AdministrationTest, TheDefaultCodecAndJitterReachOnlySetsWithoutARowOfTheirOwn) {
  SetDataBlock& own = Set(0, 2201);
  SetDataBlock& plain = Set(1, 2202);
  SetDataBlock& early = Set(2, 2203, InitCharacteristicsQ6104, set_state::kDnSelect);
  ChangeCodec(0x2201, 4);
  // DN 1 addresses the default: the change goes to row 0 and on to registered sets that have no
  // row.
  ChangeCodec(1, 5);
  EXPECT_EQ(CodecInfoTable.rows[0].code, 5);
  EXPECT_EQ(own.preferred_codec, 4);
  EXPECT_EQ(plain.preferred_codec, 5);
  EXPECT_EQ(early.preferred_codec, 0) << "not registered yet";

  ChangeJitterBuffer(0x2202, 3);
  EXPECT_EQ(plain.jitter, 3);
  EXPECT_EQ(RowOf(JitterInfoTable, 0x2202)->code, 3);
  // 2201 has a row in the codec table but none in the jitter table. The two are independent, so
  // the new jitter default reaches it while its codec stays 4.
  ChangeJitterBuffer(1, 4);
  EXPECT_EQ(JitterInfoTable.rows[0].code, 4);
  EXPECT_EQ(own.jitter, 4);
  EXPECT_EQ(plain.jitter, 3);
  ChangeJitterBuffer(0x2202, 50);
  EXPECT_EQ(plain.jitter, 4);
  EXPECT_EQ(RowOf(JitterInfoTable, 0x2202), nullptr);

  const std::string log = LogText();
  EXPECT_NE(log.find("Administrator changing default CODEC to 5."), std::string::npos);
  EXPECT_NE(log.find("Administrator changing default JITTER to 4."), std::string::npos);
  EXPECT_NE(log.find("Administrator is changing Jitter buffer size for IP set 2202 to 3."), std::string::npos);
}

// Builds the expected message: 15 leading bytes, the DN's digits one per byte and zero-filled to
// seven, then the flag. That makes 15 + 7 + 1 = 23 bytes, the 0x17 in the second byte. Empty
// digits give seven zeros, the form used for deregistering everything.
Bytes Deregistration(std::uint8_t set_class, const Bytes& digits, std::uint8_t flag) {
  Bytes m = {0x72, 0x17, 0x00, 0x00, 0xC0, 0x2F, 0xFF, 0xFF, 0xC0, 0x10, 0x00, 0x09, 0x1F, 0x00, set_class};
  Bytes dn = digits;
  dn.resize(7, 0);
  m.insert(m.end(), dn.begin(), dn.end());
  m.push_back(flag);
  return m;
}

TEST_F(AdministrationTest, DeregisteringEverySetSendsFiveMessagesAndEmptiesTheTables) {
  Set(0, 2201);
  Set(3, 2202, InitCharacteristicsQ6101);
  AddCoreClient(0x2201, kSetTypeQ6104, Bytes(6, 1).data());
  AddCoreClient(0x2202, kSetTypeQ6101, Bytes(6, 2).data());
  ZbmPeer zbm;
  ASSERT_TRUE(zbm.connected());
  // The result counts the sets found, two here, and not the five messages that go out.
  EXPECT_EQ(DeregisterSets(0, "", 0), 2);
  std::vector<Bytes> expected;
  // One message per set class, in this order, with no digits and the flag 0x5A; listed DNs carry
  // 0xA5 instead.
  for (std::uint8_t c : {2, 3, 0x20, 4, 1}) expected.push_back(Deregistration(c, {}, 0x5A));
  EXPECT_EQ(WelqSends(zbm), expected);
  EXPECT_EQ(SetTable[0].state, set_state::kFree);
  EXPECT_EQ(SetTable[3].state, set_state::kFree);
  EXPECT_EQ(HighestCoreClientIndex, -1);
  EXPECT_EQ(FindCoreClient(0x2201), -1);
  EXPECT_NE(LogText().find("*** Administrator deregistering ALL IP sets"), std::string::npos);
}

TEST_F(AdministrationTest, DeregisteringListedDnsSendsOneMessageForASetAndFiveForADnWithout) {
  Set(2, 2201, InitCharacteristicsQ6101);
  AddCoreClient(0x2201, kSetTypeQ6101, Bytes(6, 1).data());
  AddCoreClient(0x2205, kSetTypeQ6104, Bytes(6, 2).data());
  ZbmPeer zbm;
  ASSERT_TRUE(zbm.connected());
  // The literal is split after each \0 because a digit following it would be read as part of an
  // octal escape: "\02205" would swallow the first digits of the next DN. The entries are
  // zero-terminated and sizeof counts the last terminator too.
  const char list[] = "2201\0" "2205\0" "12345678\0" "22x1";
  // Four entries are passed but the result is 1: 2205 has no set, and the last two are refused
  // before a message is built for them.
  EXPECT_EQ(DeregisterSets(4, list, sizeof list), 1);
  std::vector<Bytes> expected = {Deregistration(4, {2, 2, 0, 1}, 0xA5)};  // the Q6101's class
  for (std::uint8_t c : {2, 3, 0x20, 4, 1}) expected.push_back(Deregistration(c, {2, 2, 0, 5}, 0xA5));
  const std::vector<Bytes> sent = WelqSends(zbm);
  ASSERT_EQ(sent.size(), expected.size());
  for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(HexOf(sent[i]), HexOf(expected[i])) << i;
  EXPECT_EQ(SetTable[2].state, set_state::kFree);
  EXPECT_EQ(FindCoreClient(0x2201), -1);
  EXPECT_EQ(FindCoreClient(0x2205), -1) << "the row of a DN without a set is cleared too";
  const std::string log = LogText();
  EXPECT_NE(log.find("** Administrator deregistering set 2201"), std::string::npos);
  EXPECT_NE(log.find("** Administrator deregistering set 2205"), std::string::npos);
  EXPECT_NE(log.find("bad DN \"12345678\"; refused."), std::string::npos) << "longer than seven digits";
  EXPECT_NE(log.find("bad DN \"22x1\"; refused."), std::string::npos);
}

TEST_F(AdministrationTest, TheAdministratorStartsAndEndsHotDeskingOverTheOamRequest) {
  Set(1, 2021);
  Set(4, 2022, InitCharacteristicsQ6101);
  AddCoreClient(0x2021, kSetTypeQ6104, Bytes(6, 1).data());
  // The fourth byte tells a start (1) from an end (0). The request takes its DNs in decimal,
  // whereas the core client rows are keyed in BCD.
  const std::uint8_t start[4] = {12, 0, 12, 1}, end[4] = {12, 0, 12, 0};
  EXPECT_EQ(CheckHotDeskRequest(end, 2021, 2022), 0) << "nothing linked: nothing to end";
  ZbmPeer zbm;
  ASSERT_TRUE(zbm.connected());
  EXPECT_EQ(CheckHotDeskRequest(start, 2021, 2022), 0);
  // Both indexes are stored plus one so that 0 can mean no link: visited row 4 gives 5, home row 1
  // gives 2.
  EXPECT_EQ(SetTable[1].StimRedirectionIndex, 5);
  EXPECT_EQ(SetTable[4].SetRedirectionIndex, 2);
  const std::vector<std::string> linked = Sent();
  EXPECT_TRUE(Has(linked, "US0E[4]=> 170C190420                  CANCEL") ||
              Has(linked, "US0B[1]=> 170B1968CANCEL "))
      << ::testing::PrintToString(linked);
  // The visited set is one line: its banner names the home DN from its own
  // DN; a second start between the same two sets first ends the first.
  EXPECT_EQ(CheckHotDeskRequest(start, 2021, 2022), 0);
  EXPECT_EQ(SetTable[1].StimRedirectionIndex, 5);
  // The second start cancelled the first link and so sent keys of its own; without this they would
  // show up in the final key check.
  zbm.recorder().Clear();
  // Ending names the visited set's DN first, and that DN too must be a
  // core client.
  EXPECT_EQ(CheckHotDeskRequest(end, 2022, 2021), 6);
  EXPECT_EQ(SetTable[1].StimRedirectionIndex, 5);
  AddCoreClient(0x2022, kSetTypeQ6101, Bytes(6, 2).data());
  EXPECT_EQ(CheckHotDeskRequest(end, 2022, 2021), 0);
  EXPECT_EQ(SetTable[1].StimRedirectionIndex, 0);
  EXPECT_EQ(SetTable[4].SetRedirectionIndex, 0);
  // The 0x9C comes from the cancel itself, the two 0x9A from the release that follows once the
  // home screen is restored.
  EXPECT_EQ(KeysOn(zbm, PortOf(1)), (Bytes{0x9C, 0x9A, 0x9A}));
}

TEST_F(AdministrationTest, TheLinkLineStartsAtColumnNineLessTheDnLengthAndNeverLeftOfZero) {
  Set(1, 2021);
  Set(4, 2022);
  // 9 - 12 is negative, so the text has to start at column 0.
  DnLength = 12;
  StartHotDesking(1, 4);
  const std::vector<std::string> linked = Sent();
  EXPECT_TRUE(Has(linked, "US0B[1]=> 171D1904002021 >>> 2022           ")) << ::testing::PrintToString(linked);
  EXPECT_TRUE(Has(linked, "US0E[4]=> 171D1904002022 <<< 2021           "));
  CancelHotDesking(1);
  // 9 - 7 = 2, hence the two blanks in front of 2021 in the expected line.
  DnLength = 7;
  StartHotDesking(1, 4);
  EXPECT_TRUE(Has(Sent(), "US0B[1]=> 171D190400  2021 >>> 2022         "));
}

TEST_F(AdministrationTest, ACancelWithAVisitedIndexGoneIsReportedAsCorruption) {
  SetDataBlock& home = Set(1, 2021);
  // Stored plus one, 40 points at row 39, which no set occupies; the cancel must still clear the
  // index.
  home.StimRedirectionIndex = 40;  // a free row
  CancelHotDesking(1);
  EXPECT_EQ(home.StimRedirectionIndex, 0);
  EXPECT_NE(LogText().find("******** Possible Hot Desking index corruption"), std::string::npos);
}

}  // namespace
}  // namespace kvt::vorx

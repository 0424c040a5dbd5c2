// The core client table from the core's registration information, the
// core's answers about a set (known, unknown, refused, busy, on line), the
// new-set screens and the DN conversions.

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "termproxy/config/config.h"
#include "termproxy/pelivox/lym.h"
#include "termproxy/pelivox/pelivox.h"
#include "termproxy/pelivox/set_presence.h"
#include "termproxy/registration/core_clients.h"
#include "termproxy/registration/dn_registration.h"
#include "termproxy/testing/core_test.h"

namespace kvt::vorx {
namespace {

using testing::CoreTest;
using testing::ZbmPeer;
using Bytes = std::vector<std::uint8_t>;

// Feeds raw core messages into HandleWelq and checks what comes out: set rows, the core client
// table, log and trace text, and the requests that reached a ZbmPeer. The fixture resets the
// shared tables, so a test starts without clients and with DN entry open. Waiting() prepares row 3
// on port 12, Reply() builds the core's answer to it, and OnRegistrationDigit() plays the keypad
// where a new set has to enter something. The port handed to Welq() matters: kWelq marks core
// traffic that names its set inside the message, while a set's own port selects the row by itself.
// The last tests switch on remote-gateway mode, where client entries turn into off-line set rows.
constexpr std::uint16_t kWelq = 0xFFFF;
constexpr std::uint16_t kPort = 12;
constexpr int kIndex = 3;
// Bytes 3 to 7 (A2 to A6) are the part that travels: the DN query carries them, and a reply must
// echo them to be matched to the row.
constexpr std::uint8_t kHwid[10] = {0x01, 0x02, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0x00, 0x03};

class RegistrationTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    ResetZbmLinkForTest();
    RegisterVorxHandlers();
    ResetTemplatesForTest();
    ResetCoreClientsForTest();
    ResetDnRegistrationForTest();
    ASSERT_EQ(RegisterLog(), err::kSuccess);
    OpenTraceWindow();
    SetShowState(kShowShown);
    // The "=> ..." expectations read what the trace window collected, so the window and this
    // selection are set up before a test makes the code send anything.
    ToggleTraceSelection(kMenuTxPelivox);
    // Must equal the default port of Welq(), so that messages sent without a port argument arrive
    // as core traffic.
    WelqPort = kWelq;
    // Baseline for the new-set tests: registration enabled, no automatic DN and no password, which
    // takes an unknown set straight to DN entry. Tests of the other paths change one of these
    // after SetUp().
    RegistrationMode = 1;
    AutoAssignDn = 0;
    RegistrationPassword[0] = '\0';
  }
  void TearDown() override {
    ResetDnRegistrationForTest();
    ResetZbmLinkForTest();
    ResetTemplatesForTest();
    CoreTest::TearDown();
  }

  // A Q6104 set waiting for the core's answer on port 12.
  SetDataBlock& Waiting() {
    SetTableGuard guard(SetTableLock);
    SetDataBlock& row = SetTable[kIndex];
    SetRowState(row, set_state::kWaitingForDn);
    // Table scans stop at HighestSetIndex, so row 3 would stay out of their reach if this were
    // left lower.
    HighestSetIndex = kIndex;
    std::memcpy(row.hwid, kHwid, sizeof kHwid);
    row.SetType = kSetTypeQ6104;
    row.phase = 3;
    InitCharacteristicsQ6104(&row.setCharacteristics, kSetTypeQ6104, 3);
    row.stimPort = kPort;
    // Messages arriving on the set's own port carry no set index; this entry is what leads them to
    // the row.
    PortToSetVector[kPort] = &row;
    row.socket_address.sin_family = AF_INET;
    row.socket_address.sin_addr.s_addr = inet_addr("10.1.2.3");
    return row;
  }
  // A reply of the core to a request about set kIndex: 0x1F or 0x1E with
  // the given core hardware id and the bytes from 30 on.
  static Bytes Reply(std::uint8_t function, const Bytes& core_hwid, const Bytes& tail) {
    // Byte 1 is a placeholder for the length. Byte 12 is the function and byte 13 the set index
    // plus 33, so index 3 travels as 36.
    Bytes m = {0x72, 0, 0xFF, 0xFF, 0xC0, 0x10, 0xFF, 0xFF, 0xC0, 0x2F, 0x00, 0x0A, function, kIndex + 33, 1};
    // Echoes hardware id bytes 3 to 7 into message bytes 15 to 19. Three zero bytes follow, which
    // puts the core's own six-byte id at 23 to 28.
    m.insert(m.end(), kHwid + 3, kHwid + 8);
    m.insert(m.end(), {0, 0, 0});
    m.insert(m.end(), core_hwid.begin(), core_hwid.end());
    m.push_back(0);  // byte 29
    m.insert(m.end(), tail.begin(), tail.end());
    // The length counts the whole message, header included, so it can be filled in only at the
    // end: a tail of six bytes gives 30 + 6 = 36.
    m[1] = static_cast<std::uint8_t>(m.size());
    return m;
  }
  static int Welq(const Bytes& m, std::uint16_t port = kWelq) {
    return HandleWelq(m.data(), static_cast<std::uint16_t>(m.size()), port);
  }
  // The core's data sends, as (port, bytes).
  static std::vector<ZbmPeer::Request> Sends(ZbmPeer& zbm) {
    // Reading drains the peer: a second call returns just the requests made since the first, which
    // lets a test check one stage at a time.
    std::vector<ZbmPeer::Request> out;
    while (auto r = zbm.Next()) out.push_back(*r);
    return out;
  }
  std::string Trace() const { return TraceBufferText(); }
  static bool Has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }
  // What the set was shown on a display header, in order.
  std::vector<std::string> Shown(const std::string& header) const { return testing::ShownOnSets(header); }
};

const Bytes kKnownHwid = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
// Replies with this id, sent with a DN count of 0 in byte 30, lead to the new-set screens. The id
// in kKnownHwid comes with a DN and ends up in the row's v_hwid.
const Bytes kUnknownHwid = {0, 0, 0, 0, 0, 0};

// ---- Registration information ---------------------------------------------------

Bytes RasBlock(std::uint8_t ras_class, const std::vector<Bytes>& dns) {
  // Class, then the entry count in the third byte, then two zero bytes. RasReply() puts the block
  // at message byte 13, so the count lands in byte 15 and the first entry starts at byte 18.
  Bytes block = {ras_class, 0, static_cast<std::uint8_t>(dns.size()), 0, 0};
  for (const Bytes& dn : dns) {
    // An entry is 24 bytes: the DN as packed digits ended by an F nibble, and the hardware id 10
    // to 15 (hex) from offset 8. {0x12, 0x34, 0xFF} therefore reads as DN 1234.
    Bytes entry(24, 0);
    std::copy(dn.begin(), dn.end(), entry.begin());
    for (int i = 0; i < 6; ++i) entry[8 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(0x10 + i);
    block.insert(block.end(), entry.begin(), entry.end());
  }
  return block;
}
Bytes RasReply(const Bytes& block) {
  Bytes m = {0x72, 0, 0xFF, 0xFF, 0xC0, 0x10, 0xFF, 0xFF, 0xC0, 0x2F, 0x00, 0x0A, 0x1F};
  m.insert(m.end(), block.begin(), block.end());
  m.push_back(0xAA);
  // The length includes the trailer byte, so it is set after the trailer has been appended.
  m[1] = static_cast<std::uint8_t>(m.size());
  return m;
}

TEST_F(RegistrationTest, RegistrationBlocksFillTheClientTableUntilTheEmptyOne) {
  // 2 0 F is twenty; a digit above 9 drops its entry; the class queried
  // (1, the Q6108's) keeps the model's class 5.
  Welq(RasReply(RasBlock(0x01, {{0x20, 0xFF}, {0x2A, 0x1F}})));
  Welq(RasReply(RasBlock(0x02, {{0x12, 0x34, 0xFF}})));
  // Three entries came in two blocks, but 2A1 was dropped, so two rows are filled and the highest
  // index is 1. The dropped entry leaves no gap: 1234 takes row 1.
  ASSERT_EQ(HighestCoreClientIndex, 1);
  EXPECT_EQ(CoreClientTable[0].DN, 0x20u);
  EXPECT_EQ(CoreClientTable[0].set_class, 5);
  EXPECT_EQ(CoreClientTable[0].hwid[0], 0x10);
  EXPECT_EQ(CoreClientTable[1].DN, 0x1234u);
  // Class 2 in the block becomes set class 1 in the table, just as class 1 became 5 above; the two
  // numberings must not be mixed.
  EXPECT_EQ(CoreClientTable[1].set_class, 1);
  EXPECT_TRUE(Has(LogText(), "/// Receiving bad DN [2a1] from CORE."));
  // A DN already known is not added twice; more than two entries are refused.
  Welq(RasReply(RasBlock(0x02, {{0x12, 0x34, 0xFF}})));
  Welq(RasReply(RasBlock(0x02, {{0x01, 0xFF}, {0x02, 0xFF}, {0x03, 0xFF}})));
  // Covers both blocks above: the repeated 1234 adds nothing, and the block of three is refused
  // whole, not cut to its first two entries.
  EXPECT_EQ(HighestCoreClientIndex, 1);
  EXPECT_TRUE(Has(LogText(), "*** CORE RAS sending more than 2 entries per block."));

  EXPECT_EQ(AllRegistrationInfoReceived, 0);
  Welq(RasReply(RasBlock(0x04, {})));
  Welq(RasReply(RasBlock(0x04, {})));
  EXPECT_EQ(AllRegistrationInfoReceived, 1);
  const std::string log = LogText();
  const std::string line = "*** CORE RAS received all information - Starting LYM handler.";
  // The first and the last occurrence coincide, so the second empty block did not repeat the line.
  EXPECT_EQ(log.find(line), log.rfind(line)) << "said once";
}

TEST_F(RegistrationTest, TheTableHolds173ClientsAndThe174thIsLogged) {
  const std::uint8_t hwid[6] = {1, 2, 3, 4, 5, 6};
  // DecimalToBcd turns 1001 into 0x1001 and so on up to 0x1173. The DNs have to differ, because a
  // DN already in the table is not added again.
  for (std::uint32_t n = 1; n <= 173; ++n) AddCoreClient(DecimalToBcd(1000 + n), kSetTypeQ6101, hwid);
  EXPECT_EQ(HighestCoreClientIndex, 172);
  EXPECT_FALSE(Has(LogText(), "CORE CLIENT TABLE IS FULL"));
  // DN 2000 is not among 1001 to 1173, so its refusal comes from the full table and not from the
  // duplicate check.
  AddCoreClient(DecimalToBcd(2000), kSetTypeQ6101, hwid);
  EXPECT_EQ(HighestCoreClientIndex, 172);
  EXPECT_EQ(FindCoreClient(0x2000), -1);
  EXPECT_TRUE(Has(LogText(), "*** CORE CLIENT TABLE IS FULL."));
  // No hardware id, no client.
  ResetCoreClientsForTest();
  // The table was emptied just before, so a highest index still at -1 shows that the null hardware
  // id alone kept the client out.
  AddCoreClient(0x2021, kSetTypeQ6101, nullptr);
  EXPECT_EQ(HighestCoreClientIndex, -1);
}

// ---- A set the core knows -----------------------------------------------------------

TEST_F(RegistrationTest, TheDnQueryCarriesTheSetsIndexClassAndHardwareId) {
  ZbmPeer zbm;
  ASSERT_TRUE(zbm.connected());
  Waiting();
  GetCoreDN(kIndex);
  // 0x17 is the total of 23 bytes. The index appears twice, plain in byte 2 and plus 33 in byte
  // 13; byte 14 is the set's class, and hardware id bytes 3 to 7 follow from byte 15.
  const Bytes expected = {0x72, 0x17, kIndex, 0x00, 0xC0, 0x2F, 0xFF, 0xFF, 0xC0, 0x10, 0x00, 0x09,
                          0x1F, kIndex + 33, 2,  0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0x00, 0x00, 0x00};
  EXPECT_EQ(Sends(zbm), (std::vector<ZbmPeer::Request>{ZbmPeer::Send(kPort, expected)}));
  // Sending the query leaves the state alone; it takes the core's reply to move the row on.
  EXPECT_EQ(SetTable[kIndex].state, set_state::kWaitingForDn);
}

TEST_F(RegistrationTest, AKnownSetGetsItsDnBootsAndGoesOnLine) {
  ZbmPeer zbm;
  ASSERT_TRUE(zbm.connected());
  SetDataBlock& row = Waiting();
  row.watchdog_support = 1;
  std::memcpy(row.fw_version, "0.54abc", 7);
  // Byte 13 of 36 names index 3; the DN 2021 comes as digits from byte 30.
  Welq(Reply(0x1F, kKnownHwid, {4, 2, 0, 2, 1, 0xAA}));
  EXPECT_EQ(row.state, set_state::kRegistering);
  EXPECT_EQ(row.FTE_timer, 2400);
  // The DN is kept in two forms: dn holds one digit per nibble (0x2021) and hexdn the plain number
  // 2021. Comparing one with the other would fail for the same DN.
  EXPECT_EQ(row.dn, 0x2021);
  EXPECT_EQ(row.hexdn, 2021);
  EXPECT_EQ(std::string(row.DNdisplay), "   DN:  2021") << "label at column 3, digits at 8-11";
  EXPECT_EQ(std::string(row.dnString), "2021");
  // v_hwid comes from bytes 23 to 28 of the reply and is separate from the set's own hwid, which
  // served to match the reply.
  EXPECT_EQ(Bytes(row.v_hwid, row.v_hwid + 6), kKnownHwid);
  // The DN reaches ZebManager with the set's media-endpoint record.
  EXPECT_EQ(Sends(zbm), (std::vector<ZbmPeer::Request>{ZbmPeer::Send(kPort, {0x9C}),
                                                       {zbmwire::req::kSignalingChannelDetailsSet, kPort, {}},
                                                       ZbmPeer::Send(kPort, {0xDB})}));
  const std::string boot = Trace();
  EXPECT_TRUE(Has(boot, "=> 1E0815"));
  EXPECT_EQ(Shown("190440").back(), "  Connecting to server  ") << boot;
  // The reply also enters the set in the core client table, here as its first row, although no
  // registration block ever listed it.
  EXPECT_EQ(FindCoreClient(0x2021), 0);

  // The core's on-line notice on the set's own port: stnx 0x123, lad 0x0456.
  const Bytes online = {0x74, 0x0D, 0xFF, 0xFF, 0xC0, 0x10, 0x01, 0x23, 0x04, 0x56, 0x00, 0x0C, 0x60};
  // The notice holds no set index. Sent on port 13 it finds no row of ours, while the same bytes
  // on port 12 put row 3 on line; stnx is read from bytes 6 and 7, lad from bytes 8 and 9.
  Welq(online, 13);
  EXPECT_EQ(row.state, set_state::kRegistering) << "another port is not the set's";
  Welq(online, kPort);
  EXPECT_EQ(row.state, set_state::kOnLine);
  EXPECT_EQ(row.stnx, 0x123);
  EXPECT_EQ(row.lad, 0x0456);
  const std::string log = LogText();
  EXPECT_TRUE(Has(log, "   DN:  2021 is ON line [at 10.1.2.3]")) << log;
  EXPECT_TRUE(Has(log, "    IP set type Q6104 Phase 3. Firmware Version 0.54abc.")) << log;
  EXPECT_TRUE(Has(log, "DHCP mode = NONE."));
  EXPECT_EQ(Shown("190400").back(), AdvertisementBanner);
  EXPECT_TRUE(Has(Trace(), "=> 1E0512001E"));
}

TEST_F(RegistrationTest, UnmatchedOrMalformedRepliesAreDropped) {
  ZbmPeer zbm;
  ASSERT_TRUE(zbm.connected());
  SetDataBlock& row = Waiting();
  Bytes wrong_hwid = Reply(0x1F, kKnownHwid, {4, 2, 0, 2, 1, 0xAA});
  // Byte 16 is the second echoed hardware id byte. The index in byte 13 still names row 3, so this
  // shows that a valid index is not enough for a match.
  wrong_hwid[16] ^= 0xFF;
  Welq(wrong_hwid);
  EXPECT_TRUE(Has(LogText(), "*** Set data block destroyed during CORE hwid request."));
  wrong_hwid[22] = 0x5A;  // may not match: silent
  Bytes beyond = Reply(0x1F, kKnownHwid, {4, 2, 0, 2, 1, 0xAA});
  // Names index 40, while the highest row in use is 3.
  beyond[13] = 33 + 40;
  Welq(beyond);
  EXPECT_TRUE(Has(LogText(), "*** SetIndex destroyed during CORE hwid request."));
  // A length byte shorter than the digits it names: none read past it.
  Bytes cut = Reply(0x1F, kKnownHwid, {4, 2, 0, 2, 1, 0xAA});
  // With a length of 30 the message ends at byte 29, just before the DN count in byte 30, though
  // the buffer itself goes on with the digits of 2021.
  cut[1] = 30;
  Welq(cut);
  for (std::uint16_t n = 0; n < 40; ++n) HandleWelq(cut.data(), n, kWelq);
  // After all the bad replies the row still waits and nothing was sent, so a proper reply could
  // still be accepted.
  EXPECT_EQ(row.state, set_state::kWaitingForDn);
  EXPECT_TRUE(Sends(zbm).empty());
}

TEST_F(RegistrationTest, ABusyCoreResetsTheSet) {
  ZbmPeer zbm;
  ASSERT_TRUE(zbm.connected());
  SetDataBlock& row = Waiting();
  // The 8 closes this message with no trailer after it, and the reply is taken as "busy", not as
  // DN 2028.
  Welq(Reply(0x1F, kKnownHwid, {4, 2, 0, 2, 8}));
  EXPECT_EQ(row.state, set_state::kFree);
  // The reset also gives up the stimulus port; the row does not stay tied to port 12.
  EXPECT_EQ(row.stimPort, 0);
  EXPECT_TRUE(Has(LogText(), "*Core busy, unable HWID_INFO reply."));
  EXPECT_TRUE(Has(Trace(), "=> 1E0302"));
}

// ---- A new set ---------------------------------------------------------------------

TEST_F(RegistrationTest, ANewSetKeysItsDnAndTheCoreAcceptsIt) {
  ZbmPeer zbm;
  ASSERT_TRUE(zbm.connected());
  SetDataBlock& row = Waiting();
  Welq(Reply(0x1F, kUnknownHwid, {0, 0xAA}));
  EXPECT_EQ(row.state, set_state::kDnSelect) << "no password: straight to the DN";
  EXPECT_EQ(Shown("1902").back(), "     NEW SET");
  EXPECT_EQ(Shown("190400").back(), "Select a DN for this set");
  EXPECT_EQ(Shown("190440").back(), "        DN: ");
  EXPECT_TRUE(Has(LogText(), "New set.  Prompting for DN."));
  // Keys 0 to 9 are the digits themselves; 23 submits the entry and 20 deletes its last character.
  for (std::uint8_t key : {2, 0, 2, 8}) OnRegistrationDigit(row, key);
  // The prompt is 12 characters long, so four digits end at column 16, which is where the cursor
  // expected below is placed.
  EXPECT_EQ(Shown("190440").back(), "        DN: 2028");
  EXPECT_TRUE(Has(Trace(), "=> 170610810450")) << "cursor after 16 characters on line 3";
  OnRegistrationDigit(row, 23);
  // The layout of the DN query with function 0x1E, extended by the digit count in byte 23 and one
  // byte per digit: 23 + 1 + 4 = 28, the length in byte 1.
  const Bytes request = {0x72, 28,   kIndex, 0x00, 0xC0, 0x2F, 0xFF, 0xFF, 0xC0, 0x10, 0x00, 0x09, 0x1E, kIndex + 33,
                         2,    0xA2, 0xA3,   0xA4, 0xA5, 0xA6, 0x00, 0x00, 0x00, 4,    2,    0,    2,    8};
  EXPECT_EQ(Sends(zbm), (std::vector<ZbmPeer::Request>{ZbmPeer::Send(kPort, request)}));
  EXPECT_EQ(Shown("190400").back(), "     Registering DN     ");

  // Accepted, with a DN ending in 8 and a trailer byte: the busy rule is
  // the answer to a DN query's, not this one's.
  Welq(Reply(0x1E, kKnownHwid, {1, 0, 4, 4, 2, 0, 2, 8, 0xAA}));
  // In this reply byte 30 is 1 and byte 31 is 0, the accepted case; the DN digits start at byte
  // 34, not at 31 as in the answer to a DN query.
  EXPECT_EQ(row.state, set_state::kRegistering);
  EXPECT_EQ(row.dn, 0x2028);
  EXPECT_EQ(FindCoreClient(0x2028), 0);
  EXPECT_EQ(CoreClientTable[0].set_class, 1);
}

TEST_F(RegistrationTest, TheDnEntryRefusesTooLongTooShortAndOtherKeys) {
  SetDataBlock& row = Waiting();
  Welq(Reply(0x1F, kUnknownHwid, {0, 0xAA}));
  // A single digit is refused on submit but stays in the entry, which is why the DN checked
  // further down begins with 5.
  OnRegistrationDigit(row, 5);
  OnRegistrationDigit(row, 23);
  EXPECT_EQ(Shown("190420").back(), "   DN is too short      ");
  // An error prompt blocks input until its countdown ends. No timer runs the countdown here, so
  // the test lifts the block by hand before the next key.
  row.disable_input = 0;
  OnRegistrationDigit(row, 30);
  EXPECT_EQ(Shown("190420").back(), "Only digits are allowed ");
  row.disable_input = 0;
  // Nine more digits after the leading 5 make ten, the longest entry accepted; the next digit
  // brings up the "too long" prompt and leaves the entry as it was.
  for (int i = 0; i < 9; ++i) OnRegistrationDigit(row, static_cast<std::uint8_t>(i));
  EXPECT_EQ(std::string(row.requested_dn), "5012345678");
  OnRegistrationDigit(row, 9);
  EXPECT_EQ(Shown("190420").back(), "     DN is too long     ");
  EXPECT_EQ(row.timer_countdown, 20);
  // While the prompt shows, keys are ignored.
  OnRegistrationDigit(row, 20);
  EXPECT_EQ(std::string(row.requested_dn), "5012345678");
  row.disable_input = 0;
  // With input open again key 20 removes the last digit, so 5012345678 becomes 501234567. The same
  // key had no effect while the prompt was up.
  OnRegistrationDigit(row, 20);
  EXPECT_EQ(std::string(row.requested_dn), "501234567");
}

TEST_F(RegistrationTest, AutomaticAssignmentAsksForAnyDn) {
  ZbmPeer zbm;
  ASSERT_TRUE(zbm.connected());
  AutoAssignDn = 1;
  Waiting();
  Welq(Reply(0x1F, kUnknownHwid, {0, 0xAA}));
  const std::vector<ZbmPeer::Request> sent = Sends(zbm);
  // The reply alone triggers the request: no key was pressed.
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_EQ(sent[0].data.size(), 25u);
  EXPECT_EQ(sent[0].data[1], 25);
  // A digit count of 0 asks for no particular DN. With one more zero byte after it the message is
  // 23 + 2 = 25 bytes long.
  EXPECT_EQ(sent[0].data[23], 0);
  EXPECT_EQ(sent[0].data[24], 0);
}

TEST_F(RegistrationTest, ThePasswordScreenMatchesKeypadGroups) {
  // On the keypad a and b share key 2 and the digit 1 is key 1, so the keys 2, 2, 1 match. The
  // keys 2, 3, 1 fail because 3 carries d, e and f.
  std::strcpy(RegistrationPassword, "ab1");
  SetDataBlock& row = Waiting();
  Welq(Reply(0x1F, kUnknownHwid, {0, 0xAA}));
  EXPECT_EQ(row.state, set_state::kDnScreen);
  EXPECT_EQ(Shown("190400").back(), " Registration Password  ");
  EXPECT_TRUE(Has(LogText(), "New set.  Prompting for PW."));
  for (std::uint8_t key : {2, 3, 1}) OnRegistrationDigit(row, key);
  EXPECT_EQ(Shown("190440").back(), "        PW: ***") << "the keys never show";
  OnRegistrationDigit(row, 23);
  EXPECT_EQ(Shown("190420").back(), "     WRONG PASSWORD     ");
  EXPECT_EQ(row.state, set_state::kDnScreen);
  row.disable_input = 0;
  // The failed keys are wiped by hand together with the input block, so the second attempt starts
  // from an empty entry.
  std::memset(row.requested_dn, 0, sizeof row.requested_dn);
  for (std::uint8_t key : {2, 2, 1, 23}) OnRegistrationDigit(row, key);
  EXPECT_EQ(row.valid_pw, 1);
  // A correct password leads to the same DN screen that a set sees at once when no password is
  // configured.
  EXPECT_EQ(row.state, set_state::kDnSelect);
  EXPECT_EQ(Shown("190400").back(), "Select a DN for this set");

  // Only lower case can be keyed; an empty password takes an empty entry.
  std::strcpy(RegistrationPassword, "A");
  std::strcpy(row.requested_dn, "2");
  // The successful try above left valid_pw at 1; without clearing it the check below could not
  // show that the upper-case password is refused.
  row.valid_pw = 0;
  CheckRegistrationPassword(row);
  EXPECT_EQ(row.valid_pw, 0);
  RegistrationPassword[0] = '\0';
  row.requested_dn[0] = '\0';
  CheckRegistrationPassword(row);
  EXPECT_EQ(row.valid_pw, 1);
}

TEST_F(RegistrationTest, DisabledRegistrationSaysSo) {
  RegistrationMode = 0;
  SetDataBlock& row = Waiting();
  Welq(Reply(0x1F, kUnknownHwid, {0, 0xAA}));
  // The password is empty here, yet the set does not reach kDnSelect: disabled registration stops
  // it before DN entry.
  EXPECT_EQ(row.state, set_state::kDnScreen);
  EXPECT_TRUE(Has(Trace(), "Registration is disabled"));
  EXPECT_TRUE(Has(LogText(), "IP set unable registration.  Registration is disabled."));
}

TEST_F(RegistrationTest, EachRefusalShowsItsText) {
  // Byte 30 separates two kinds of refusal: with 1, byte 31 gives the reason, and a reason without
  // its own text, such as 9, shows "Unknown core reply". With 0 the DN itself is rejected; bytes
  // 32 and 33 being equal (4, 4) gives "INVALID DN", while 4, 3 gives the length text.
  struct Case {
    Bytes tail;  // bytes 30 on
    const char* text;
  };
  const Case cases[] = {
      {{1, 1, 4, 4}, "   DN already in use    "}, {{1, 2, 4, 4}, "   DN table is full     "},
      {{1, 3, 4, 4}, "DUPLICATE DEVICE BOOTED "}, {{1, 4, 4, 4}, " DN already registered  "},
      {{1, 5, 4, 4}, "No auto assign DNs left "}, {{1, 6, 4, 4}, "  Invalid Hardware ID   "},
      {{1, 7, 4, 4}, " IP set already booted  "}, {{1, 8, 4, 4}, "Core is busy, try later "},
      {{1, 9, 4, 4}, "   Unknown core reply   "}, {{0, 0, 4, 4}, "      INVALID DN        "},
      {{0, 0, 4, 3}, "  DN length must be 4   "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    SetDataBlock& row = Waiting();
    // Function 0x1E answers a DN request, so the row is put where a set stands after submitting
    // its DN.
    SetRowState(row, set_state::kDnSelect);
    std::strcpy(row.requested_dn, "012");
    row.dn_position = 3;
    Bytes tail = c.tail;
    tail.push_back(0xAA);
    Welq(Reply(0x1E, kKnownHwid, tail));
    EXPECT_EQ(Shown("190420").back(), c.text);
    EXPECT_EQ(row.dn_position, 0) << "a requested DN starting with 0 starts again";
    EXPECT_TRUE(Has(LogText(), std::string("**Set Index 3: ") + c.text));
    // A refusal does not drop the set; it stays at DN entry and can try another number.
    EXPECT_EQ(row.state, set_state::kDnSelect);
  }
}

// ---- DNs and screens -------------------------------------------------------------

TEST_F(RegistrationTest, DnsAreStoredAsDigitsOrCharactersAndCut) {
  SetDataBlock& row = Waiting();
  // The first byte is the count. The characters '2', '0', '1' and the plain values 2, 0, 1 store
  // the same digits, giving 0x201.
  const std::uint8_t chars[] = {3, '2', '0', '1'};
  AssignSetDn(row, chars, sizeof chars);
  EXPECT_EQ(row.dn, 0x201);
  // With three digits the label moves one column to the right: 4 + 3 + 2 + 3 = 12 characters, the
  // same width as for a four-digit DN.
  EXPECT_EQ(std::string(row.DNdisplay), "    DN:  201");
  const std::uint8_t long_dn[] = {12, 1, 2, 3, 4, 5, 6, 7, 8, 9, 1, 2, 3};
  AssignSetDn(row, long_dn, sizeof long_dn);
  // Of the twelve digits the first eight are kept, one per nibble, which fills the 32 bits of the
  // packed form.
  EXPECT_EQ(row.dn, 0x12345678);
  EXPECT_EQ(std::string(row.dnString), "12345678");
  EXPECT_TRUE(Has(LogText(), "cut to 8"));
  // A count beyond the data reads only what came.
  const std::uint8_t short_dn[] = {6, 4, 2};
  AssignSetDn(row, short_dn, sizeof short_dn);
  EXPECT_EQ(row.dn, 0x42);
}

TEST_F(RegistrationTest, BusyLampsLightTheMatchingKey) {
  SetDataBlock& row = Waiting();
  SetRowState(row, set_state::kOnLine);
  // The stored value is one more than the number in the message: 6 here answers to the 5 in byte
  // 3. The array index 2 is the key that shows up in the trace (19050F02..).
  row.blf_keys[2] = 6;
  const Bytes on = {0x6B, 0x04, 0x00, 0x05}, off = {0x6B, 0x04, 0x10, 0x05}, bad = {0x6B, 0x05, 0x00, 0x05};
  // Byte 1 claims five bytes where four came, so the message is dropped. It goes first because the
  // trace keeps growing, and the absence of a lamp command can be checked only before a good one.
  Welq(bad, kPort);
  EXPECT_FALSE(Has(Trace(), "=> 19050F02"));
  Welq(on, kPort);
  EXPECT_TRUE(Has(Trace(), "=> 19050F0224"));
  Welq(off, kPort);
  EXPECT_TRUE(Has(Trace(), "=> 19050F0200"));
}

TEST_F(RegistrationTest, ADnChangeRewritesTheClientAndRestartsItsSets) {
  SetDataBlock& row = Waiting();
  const std::uint8_t hwid[6] = {1, 2, 3, 4, 5, 6};
  AddCoreClient(0x2021, kSetTypeQ6104, hwid);
  const std::uint8_t dn[] = {4, 2, 0, 2, 1};
  AssignSetDn(row, dn, sizeof dn);
  SetRowState(row, set_state::kOnLine);
  // Two counted DNs follow the header: the count 4 in byte 19 with 2, 0, 2, 1, then the count 3 in
  // byte 24 with 3, 0, 0. The change is thus from 2021 to 300.
  Bytes change = {0x74, 0, 0xFF, 0xFF, 0xC0, 0x10, 0xFF, 0xFF, 0xC0, 0x2F, 0x00, 0x0F, 0x14,
                  0,    0, 0,    0,    0,    0,    4,    2,    0,    2,    1,    3,    3, 0, 0};
  change[1] = static_cast<std::uint8_t>(change.size());
  Welq(change);
  // The client row is rewritten in place, whereas the set row is freed and the log still names the
  // old DN, so the set has to register again.
  EXPECT_EQ(CoreClientTable[0].DN, 0x300u);
  EXPECT_EQ(row.state, set_state::kFree);
  EXPECT_TRUE(Has(LogText(), "** Set index 3 [DN=2021] is being disconnected."));
}

// ---- Remote-gateway mode -------------------------------------------------------

std::atomic<int> g_transport_starts{0};

// The core's answer to the DN query of an off-line record: the record's
// hardware id bytes 3-7 are the registration entry's bytes 1-5.
Bytes OfflineReply(int index, std::uint8_t first_hwid_byte) {
  // Carries the off-line record's id as its echo: with a first byte of 0x10, bytes 15 to 19 are 11
  // to 15 (hex), which must match bytes 3 to 7 of the row.
  Bytes m = {0x72, 0, 0xFF, 0xFF, 0xC0, 0x10, 0xFF, 0xFF, 0xC0, 0x2F, 0x00, 0x0A, 0x1F,
             static_cast<std::uint8_t>(index + 33), 1};
  for (int i = 1; i <= 5; ++i) m.push_back(static_cast<std::uint8_t>(first_hwid_byte + i));
  m.insert(m.end(), {0, 0, 0, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0, 4, 2, 2, 0, 1, 0xAA});
  m[1] = static_cast<std::uint8_t>(m.size());
  return m;
}

TEST_F(RegistrationTest, InRemoteGatewayModeCoreClientsBootAsOfflineSetsAndTheLastOneStartsTheGateway) {
  ZbmPeer zbm;
  ASSERT_TRUE(zbm.connected());
  // RemoteGatewayMode is the live flag and falls back to false when the last set is up.
  // RemoteGatewayModeConfigured does not follow it, so the test clears it itself at the end.
  RemoteGatewayModeConfigured = true;
  RemoteGatewayMode = true;
  g_transport_starts = 0;
  LymCalls calls;
  calls.start_set_transport = [] {
    ++g_transport_starts;
    return err::Code{0};
  };
  RegisterLymCalls(calls);

  // Two q6104 clients, 2201 and 2202 (hardware ids 10 11 12 13 14 15).
  Welq(RasReply(RasBlock(0x02, {{0x22, 0x01, 0xFF}, {0x22, 0x02, 0xFF}})));
  ASSERT_EQ(HighestCoreClientIndex, 1);
  // The client entries produced set rows 0 and 1 as well, before any set has connected.
  EXPECT_EQ(HighestSetIndex, 1);
  for (int i = 0; i < 2; ++i) {
    const SetDataBlock& row = SetTable[static_cast<std::size_t>(i)];
    EXPECT_EQ(row.state, set_state::kHwidKnown);
    EXPECT_EQ(row.dn, 0x2201 + i);
    EXPECT_EQ(row.hexdn, 2201 + i);
    EXPECT_EQ(std::string(row.dnString), std::to_string(2201 + i));
    EXPECT_EQ(std::string(row.DNdisplay), "   DN:  " + std::to_string(2201 + i));
    EXPECT_EQ(row.SetType, kSetTypeQ6104);
    EXPECT_EQ(row.setCharacteristics.setType, kSetTypeQ6104);
    EXPECT_EQ(Bytes(row.hwid + 3, row.hwid + 8), (Bytes{0x11, 0x12, 0x13, 0x14, 0x15}));
  }
  std::vector<ZbmPeer::Request> opened = Sends(zbm);
  ASSERT_EQ(opened.size(), 2u) << "a stimulus channel for each";
  EXPECT_EQ(opened[0].code, zbmwire::req::kSignalingChannelOpen);

  // Each port assigned asks the core for the DN; each answer boots the
  // emulated terminal, each on-line notice makes the row off line.
  Welq(RasReply(RasBlock(0x02, {})));
  for (int i = 0; i < 2; ++i) {
    const auto port = static_cast<std::uint16_t>(20 + i);
    // The row learns its port only here, after the open request; this step sends the DN query and
    // moves the row to kWaitingForDn.
    AssignStimulusPort(static_cast<std::uint32_t>(i), port, 1);
    EXPECT_EQ(SetTable[static_cast<std::size_t>(i)].state, set_state::kWaitingForDn);
    Welq(OfflineReply(i, 0x10));
    EXPECT_EQ(SetTable[static_cast<std::size_t>(i)].state, set_state::kRegistering);
    const Bytes online = {0x74, 0x0D, 0xFF, 0xFF, 0xC0, 0x10, 0x00, 0x07, 0x00, 0x09, 0x00, 0x0C, 0x60};
    Welq(online, port);
    // The notice that puts a real set in kOnLine leaves this record in kOffline, with
    // offline_record telling the two apart.
    EXPECT_EQ(SetTable[static_cast<std::size_t>(i)].state, set_state::kOffline);
    EXPECT_EQ(SetTable[static_cast<std::size_t>(i)].offline_record, 1);
    // True after set 0 and false after set 1: the empty block has already closed the registration
    // information, but the mode ends only when no set is left to boot.
    EXPECT_EQ(RemoteGatewayMode.load(), i == 0) << "the handler waits for the last set";
  }
  const std::string log = LogText();
  EXPECT_TRUE(Has(log, "Initiating emulator boot sequence for offline set 2201.")) << log;
  EXPECT_TRUE(Has(log, "Initiating emulator boot sequence for offline set 2202.")) << log;
  EXPECT_TRUE(Has(log, "*** All FTE's are fully booted - Starting LYM handler and allowing PELIVOX signalling."))
      << log;
  EXPECT_EQ(g_transport_starts.load(), 1);
  EXPECT_TRUE(std::filesystem::exists(root_.path() / "pipe" / kLymPipeName)) << "the LYM pipe listens";
  const std::vector<ZbmPeer::Request> boot = Sends(zbm);
  // Searches for one request rather than comparing the whole list, because the boots of two sets
  // send other requests too.
  EXPECT_NE(std::find(boot.begin(), boot.end(), ZbmPeer::Send(20, {0xDB})), boot.end());
  RemoteGatewayModeConfigured = false;
}

TEST_F(RegistrationTest, InRemoteGatewayModeAClientWhosePortCannotOpenIsGivenUp) {
  ZbmPeer zbm;
  ASSERT_TRUE(zbm.connected());
  RemoteGatewayMode = true;
  // Makes the open request fail with result 50, so the client's set row never gets a stimulus
  // channel.
  zbm.recorder().SetResult(zebapi::testing::Call::Kind::kOpenSignalingChannel, 50);
  Welq(RasReply(RasBlock(0x02, {{0x22, 0x01, 0xFF}})));
  // Both halves are undone: the client entry is removed again and set row 0 returns to kFree,
  // leaving no client without a set behind.
  EXPECT_EQ(HighestCoreClientIndex, -1) << "the client row goes again";
  EXPECT_EQ(CoreClientTable[0].DN, 0u);
  EXPECT_EQ(SetTable[0].state, set_state::kFree);
  EXPECT_TRUE(Has(LogText(), "*** Unable to open signalling port for offline set.")) << LogText();
  RemoteGatewayMode = false;
}

TEST_F(RegistrationTest, InNormalModeTheLastRegistrationBlockStartsTheLymPipe) {
  Welq(RasReply(RasBlock(0x02, {{0x22, 0x01, 0xFF}})));
  EXPECT_EQ(SetTable[0].state, set_state::kFree) << "no off-line record outside the mode";
  // A client entry alone does not start the pipe; it appears after the empty block that ends the
  // registration information.
  EXPECT_FALSE(std::filesystem::exists(root_.path() / "pipe" / kLymPipeName));
  Welq(RasReply(RasBlock(0x02, {})));
  EXPECT_TRUE(Has(LogText(), "*** CORE RAS received all information - Starting LYM handler."));
  EXPECT_TRUE(std::filesystem::exists(root_.path() / "pipe" / kLymPipeName));
  EXPECT_EQ(StopLymPipe(), 0);
  // The first stop ends the running pipe and returns 0; a second one finds nothing to stop and
  // returns 13.
  EXPECT_EQ(StopLymPipe(), 13);
}

}  // namespace
}  // namespace kvt::vorx

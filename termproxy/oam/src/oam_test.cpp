// The OAM pipe: request bytes to reply bytes, the set list page by page,
// and the pipe's instances over the real pipe.

#include <arpa/inet.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/bytes.h"
#include "platform/path.h"
#include "platform/pipe.h"
#include "termproxy/config/config.h"
#include "termproxy/oam/oam.h"
#include "termproxy/pelivox/pelivox.h"
#include "termproxy/testing/core_test.h"
#include "termproxy/timing/watchdog.h"

namespace kvt::vorx {
namespace {

using testing::CoreTest;
using Bytes = std::vector<std::uint8_t>;

// A parse failure is recorded without stopping the test, and whatever was parsed is still
// returned.
Bytes Hex(const char* text) {
  Bytes out;
  EXPECT_TRUE(bytes::ParseHex(text, &out)) << text;
  return out;
}
// Both sides of a comparison go through this one spelling, so a mismatch prints as readable hex
// and the case of a literal cannot matter.
std::string HexOf(const Bytes& b) { return bytes::Hex(b, bytes::Case::kUpper, " "); }

// The OAM code asks for its core rows through a callback without arguments, so the rows live in a
// global that a test fills before its request. SetUp empties it, or one test's rows would show up
// in the next one's set list.
std::vector<OamCoreClient> g_core_clients;
std::vector<OamCoreClient> CoreClients() { return g_core_clients; }

// Requests run straight through HandleOamRequest on the test's own thread, without a pipe. What
// they make VORX send to the sets is read back from the trace, which is why SetUp opens the trace
// window and selects the PELIVOX transmit lines.
class OamTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    ASSERT_EQ(RegisterLog(), err::kSuccess);
    ResetTemplatesForTest();
    OpenTraceWindow();
    SetShowState(kShowShown);
    ToggleTraceSelection(kMenuTxPelivox);
    g_core_clients.clear();
    OamCalls calls;
    calls.core_clients = CoreClients;
    RegisterOamCalls(calls);
    // Reading once here moves seen_ past whatever set-up traced, so a test's first Sent() holds
    // only its own messages.
    Sent();
  }
  // Replaces the registered calls with empty ones, so nothing keeps pointing at this test's core
  // rows.
  void TearDown() override {
    RegisterOamCalls(OamCalls{});
    ResetTemplatesForTest();
    CoreTest::TearDown();
  }

  // Fills one row of the set table under its lock. The stimPort differs per row (index + 10), and
  // the model function decides the set's characteristics. HighestSetIndex is only ever raised
  // here, so rows may be filled in any order. The reference lets a test adjust further fields
  // afterwards.
  SetDataBlock& Set(int index, std::int16_t state, std::int32_t dn,
                    int (*model)(SetCharacteristics*, std::uint8_t, std::uint8_t) = InitCharacteristicsQ6104) {
    SetTableGuard guard(SetTableLock);
    SetDataBlock& row = SetTable[static_cast<std::size_t>(index)];
    SetRowState(row, state);
    row.stimPort = static_cast<std::uint16_t>(index + 10);
    row.dn = dn;
    model(&row.setCharacteristics, 0, 2);
    if (HighestSetIndex < index) HighestSetIndex = static_cast<std::int16_t>(index);
    return row;
  }
  Bytes Request(const Bytes& request) { return HandleOamRequest(session_, request.data(), request.size()); }
  std::vector<std::string> Sent() { return testing::TracedSetMessages(&seen_); }

  // Carries state from one request to the next: the first page of a set list marks core rows that
  // a later page relies on.
  OamSession session_;
  std::uint64_t seen_ = 0;
};

// A plain reply is 12 bytes: its length low byte first (0C 00), the type 64, a zero, a 32-bit
// status and four zero bytes. The status is little-endian and signed, so FE FF FF FF is -2 and FD
// FF FF FF is -3.
constexpr char kDone[] = "0C 00 64 00 00 00 00 00 00 00 00 00";
constexpr char kUnserved[] = "0C 00 64 00 FF FF FF FF 00 00 00 00";
constexpr char kPasswordTooLong[] = "0C 00 64 00 FE FF FF FF 00 00 00 00";
constexpr char kBadList[] = "0C 00 64 00 FD FF FF FF 00 00 00 00";

TEST_F(OamTest, EachRequestTypeAnswersItsStatus) {
  struct Case {
    const char* request;
    const char* reply;
  };
  // A request starts with its length, low byte first, then its type. In 14 00 07 02 the length is
  // 20, the type 7 and the count 2; two entries of 8 bytes follow, DN 0x2201 with codec 9 and DN
  // 0x2202 with codec 3. The KSV request is unserved here because this test does not call
  // RegisterVorxHandlers; the next test does, and the same bytes get status 0.
  const Case cases[] = {
      {"09 00 01 48 45 4C 4C 4F 00", kDone},                  // banner
      {"05 00 04 78 00", kUnserved},                          // not served
      {"03 00 32", kUnserved},                                // unknown type
      {"03 00 0D", kDone},                                    // feature table
      {"04 00 08 01", kDone},                                 // automatic DNs
      {"04 00 03 00", kBadList},                              // download to nobody
      {"0C 00 07 00", kBadList},                              // codec list empty
      {"0C 00 0E 00", kBadList},                              // password reset list empty
      {"14 00 07 02 01 22 00 00 09 00 00 00 02 22 00 00 03 00 00 00", kBadList},
      {"0C 00 09 01 01 22 00 00 FF FF FF FF", kBadList},      // negative jitter
      {"03 00 0A", kUnserved},                                // KSV mode is not available
      {"05 00 05 00 00", kDone},                              // every set deregistered
      {"11 00 02 01 61 62 63 64 65 66 67 68 69 6A 6B 00 00", kPasswordTooLong},
      {"08 00 02 01 61 62 63 64", kPasswordTooLong},          // no end within the message
  };
  // The cases share one session and the same globals and run in order, so the checks below see
  // what all of them left behind.
  for (const Case& c : cases) EXPECT_EQ(HexOf(Request(Hex(c.request))), HexOf(Hex(c.reply))) << c.request;
  const std::string log = LogText();
  EXPECT_NE(log.find("Feature table has been updated."), std::string::npos);
  EXPECT_NE(log.find("Helmview has ENABLED automatic DN assignment."), std::string::npos);
  EXPECT_NE(log.find("** YT attemptting to set bad CODEC value: 9 for DN 2201"), std::string::npos);
  EXPECT_NE(log.find("** YT attemptting to set bad jitter value: -1 for DN 2201"), std::string::npos);
  EXPECT_EQ(AutoAssignDn, 1);
  // The banner is kept padded with blanks to 24 characters.
  EXPECT_EQ(std::string(AdvertisementBanner), "HELLO                   ");
}

TEST_F(OamTest, KsvModeIsHandedToTheMainThread) {
  RegisterVorxHandlers();
  Drain();
  EXPECT_EQ(HexOf(Request(Hex("03 00 0A"))), HexOf(Hex(kDone)));
  // Status 0 tells only that the change was handed over. The flag moves when the main window
  // dispatches its pending messages.
  EXPECT_EQ(Watchdog.ksv_mode.load(), 0) << "not on the pipe's thread";
  MainWindow().DispatchPending(MainWndProc);
  EXPECT_EQ(Watchdog.ksv_mode.load(), 1);
  EXPECT_EQ(HexOf(Request(Hex("03 00 0B"))), HexOf(Hex(kDone)));
  MainWindow().DispatchPending(MainWndProc);
  EXPECT_EQ(Watchdog.ksv_mode.load(), 0);
}

TEST_F(OamTest, TheBannerGoesToIdleMultiLineSetsOnly) {
  // Set 0 alone meets the conditions. Set 1 differs in its model, set 2 in its mode, set 3 in its
  // state, and set 4 is in a call with a redirection index.
  Set(0, set_state::kOnLine, 0x2201);
  Set(1, set_state::kOnLine, 0x2202, InitCharacteristicsQ6101);
  Set(2, set_state::kOnLine, 0x2203).mode = 1;
  Set(3, set_state::kDnSelect, 0x2204);
  Set(4, set_state::kInCall, 0x2205).SetRedirectionIndex = 1;
  Sent();
  EXPECT_EQ(HexOf(Request(Hex("09 00 01 48 45 4C 4C 4F 00"))), HexOf(Hex(kDone)));
  // The second byte is the length of the whole message: 1D is 29, five bytes up to the 00 and 24
  // characters of text.
  EXPECT_EQ(Sent(), std::vector<std::string>{"US0A[0]=> 171D190400HELLO                   "});
}

TEST_F(OamTest, RegistrationPasswordKeepsLettersAndDigitsLowerCased) {
  // Set 0 waits at the DN screen and set 1 is on line. The traced messages all go to index 0, so a
  // changed password redraws only the waiting set's prompt.
  Set(0, set_state::kDnScreen, 0);
  Set(1, set_state::kOnLine, 0x2202);
  RegistrationMode = 1;
  Sent();
  // "Ab-c1" and the end.
  EXPECT_EQ(HexOf(Request(Hex("0A 00 02 01 41 62 2D 63 31 00"))), HexOf(Hex(kDone)));
  // The dash is dropped and the A lower-cased, so "Ab-c1" is stored as "abc1".
  EXPECT_STREQ(RegistrationPassword, "abc1");
  EXPECT_EQ(Sent(), (std::vector<std::string>{"US0A[0]=> 171D190420                        ",
                                              "US0A[0]=> 17101902     NEW SET",
                                              "US0A[0]=> 171D190440                        "}));
  // A mode byte of 0 needs no password after it; it turns registration off and clears the stored
  // password.
  EXPECT_EQ(HexOf(Request(Hex("04 00 02 00"))), HexOf(Hex(kDone)));
  EXPECT_EQ(RegistrationMode, 0);
  EXPECT_STREQ(RegistrationPassword, "");
  const std::vector<std::string> off = Sent();
  // Stops the test on a wrong count, since the lines below index into the vector.
  ASSERT_EQ(off.size(), 5u);
  EXPECT_EQ(off[1], "US0A[0]=> 171D190420Registration is disabled");
  EXPECT_EQ(off[4], "US0A[0]=> 17050F40FF");
  EXPECT_NE(LogText().find("Helmview has DISABLED set registration."), std::string::npos);
  // Too long after the symbols are dropped: nothing changes.
  EXPECT_EQ(HexOf(Request(Hex("10 00 02 01 61 62 63 64 65 66 67 68 69 6A 6B 00"))), HexOf(Hex(kPasswordTooLong)));
  // The refused request carried mode byte 1 with eleven letters. The mode is still 0, so the
  // password is checked before anything is stored.
  EXPECT_EQ(RegistrationMode, 0);
}

TEST_F(OamTest, ForcedDownloadMarksOnLineSetsWithAFirmwareFile) {
  // Each set has a downloadable model, but only set 0 passes every condition: set 1 has an empty
  // version string and set 2 is flagged NonQUORELset.
  SetDataBlock& a = Set(0, set_state::kOnLine, 0x2201);
  a.setCharacteristics.pFirmwareVersionString = "0604B20";
  a.setCharacteristics.bDownloadableFirmware = 1;
  SetDataBlock& b = Set(1, set_state::kOnLine, 0x2202);
  b.setCharacteristics.pFirmwareVersionString = "";
  b.setCharacteristics.bDownloadableFirmware = 1;
  SetDataBlock& c = Set(2, set_state::kOnLine, 0x2203);
  c.setCharacteristics.pFirmwareVersionString = "0604B20";
  c.setCharacteristics.bDownloadableFirmware = 1;
  c.NonQUORELset = 1;
  // "2201", "2202", an empty entry, "22x3" (bad), "2203", and a count past the list.
  const char list[] = "2201\0" "2202\0" "\0" "22x3\0" "2203";
  {
    SetTableGuard guard(SetTableLock);
    // The caller holds the set-table lock. The list is written as separate literals because "\0"
    // followed directly by 22 would be read as the octal escape \022. It holds five entries in 21
    // bytes, so the count of 9 must stop at the size given. The result 3 is not the number of sets
    // marked, which is one.
    EXPECT_EQ(ForceFirmwareDownload(9, list, sizeof list), 3);
  }
  EXPECT_EQ(a.subState, 1);
  EXPECT_EQ(b.subState, 0);
  EXPECT_EQ(c.subState, 0);
  const std::string log = LogText();
  EXPECT_NE(log.find("Helmview forcing firmware download to set 2201 "), std::string::npos);
  EXPECT_NE(log.find("**FIRMWARE DOWNLOAD FILE IS NOT PROPERLY FORMATTED"), std::string::npos);
  EXPECT_NE(log.find("bad DN \"22x3\""), std::string::npos);
  EXPECT_EQ(log.find("forcing firmware download to set 2203"), std::string::npos);
}

// One decoded set-list reply. `more` is 1 when another page follows, 0 when none does and -1 when
// the request was refused; `dns` takes the first field of each record.
struct Page {
  std::size_t size;
  std::int32_t more;
  std::int32_t next;
  std::vector<std::int32_t> dns;
};
// The 12-byte head is read before the records, so the reply must hold at least that much.
Page Decode(const Bytes& reply) {
  Page p{reply.size(), static_cast<std::int32_t>(bytes::ReadLe32(reply.data() + 4)),
         static_cast<std::int32_t>(bytes::ReadLe32(reply.data() + 8)), {}};
  EXPECT_EQ(bytes::ReadLe16(reply.data()), reply.size());
  EXPECT_EQ(reply[2], oam::kSetListReply);
  // Only whole records are read: 392 bytes are the head and ten records of 38.
  for (std::size_t at = kOamReplyHead; at + kOamSetRecord <= reply.size(); at += kOamSetRecord) {
    p.dns.push_back(static_cast<std::int32_t>(bytes::ReadLe32(reply.data() + at)));
  }
  return p;
}
// Start and count go out as 16-bit little-endian values at offsets 4 and 6, so -1 becomes FF FF.
Bytes ListRequest(std::int16_t start, std::int16_t count) {
  Bytes r = Hex("08 00 06 00 00 00 00 00");
  bytes::WriteLe16(r.data() + 4, static_cast<std::uint16_t>(start));
  bytes::WriteLe16(r.data() + 6, static_cast<std::uint16_t>(count));
  return r;
}

TEST_F(OamTest, TheSetListComesInPagesOfTenWithTheCoresOwnDnsLast) {
  for (int i = 0; i < 12; ++i) {
    SetDataBlock& row = Set(i, set_state::kOnLine, 0x2201 + i);
    row.socket_address.sin_family = AF_INET;
    row.socket_address.sin_port = htons(5000);
    row.socket_address.sin_addr.s_addr = htonl(0xC000020A + i);
    std::memcpy(row.fw_version, "0604B10", 7);
    row.preferred_codec = 8;
  }
  // The core also knows the twelve DNs that are on line. They must not be listed twice, so only
  // 0x2299 adds a record, the thirteenth.
  for (int i = 0; i < 12; ++i) g_core_clients.push_back({static_cast<std::uint32_t>(0x2201 + i), 1});
  g_core_clients.push_back({0, 0});  // an unused row never keeps the list going
  g_core_clients.push_back({0x2299, 3});
  // The first row has DN 0 and codec 2, the second 0x2299 and codec 5. The last record below shows
  // 05, so the row is found by its DN and not by its position.
  CodecInfoTable.rows[0] = {0, 2};
  CodecInfoTable.rows[1] = {0x2299, 5};

  const Bytes first = Request(Hex("08 00 06 00 00 00 FF FF"));
  const Page p1 = Decode(first);
  EXPECT_EQ(p1.size, 392u);
  EXPECT_EQ(p1.more, 1);
  // `next` is the number of records on this page, not the next start: the page asked for from 10
  // gives 3, not 13.
  EXPECT_EQ(p1.next, 10);
  // Set 0's record whole: DN, index, on line, its address, firmware,
  // codec 8 reported as 1, jitter, the model's type.
  EXPECT_EQ(HexOf(Bytes(first.begin() + 12, first.begin() + 50)),
            "01 22 00 00 00 00 00 00 01 00 00 00 02 00 13 88 C0 00 02 0A 00 00 00 00 00 00 00 00 "
            "30 36 30 34 42 31 30 01 00 " +
                bytes::Hex(Bytes{SetTable[0].setCharacteristics.oamSetType}));
  const Bytes second = Request(ListRequest(10, -1));
  const Page p2 = Decode(second);
  // Three records after the head: 12 + 3 x 38. Sets 10 and 11 come first, then the DN that only
  // the core knows.
  EXPECT_EQ(p2.size, 126u);
  EXPECT_EQ(p2.more, 0);
  EXPECT_EQ(p2.next, 3);
  EXPECT_EQ(p2.dns, (std::vector<std::int32_t>{0x220B, 0x220C, 0x2299}));
  // The core's own DN: no set, offline, its codec from the table, its class.
  EXPECT_EQ(HexOf(Bytes(second.begin() + 12 + 76, second.end())),
            "99 22 00 00 FF FF FF FF 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
            "00 00 00 00 00 00 00 05 00 03");
  // A negative start is refused with the head alone and -1 in `more`, which sets it apart from an
  // empty list with 0.
  const Page refused = Decode(Request(ListRequest(-1, -1)));
  EXPECT_EQ(refused.size, 12u);
  EXPECT_EQ(refused.more, -1);
}

TEST_F(OamTest, TheSetListRuleOverSetsCoreRowsStartAndCount) {
  struct Case {
    int sets;          // sets 0..sets-1 on line, DNs 0x3000 + i
    int offline_at;    // a free row at this index, -1 none
    int core_only;     // core rows with DNs not on line
    std::int16_t start, count;
    std::size_t records;
    std::int32_t more, next;
  };
  // `more` follows the core rows left over. Twelve sets without core rows give 0 after ten
  // records, while two sets with twelve core rows give 1: that page holds both sets and eight core
  // rows, and the page from 10 holds the remaining four.
  const Case cases[] = {
      {0, -1, 0, 0, -1, 0, 0, 0},     // nothing at all
      {3, -1, 0, 0, -1, 3, 0, 3},     // no core rows: H + 1 records
      {3, -1, 0, 0, 0, 0, 0, 0},      // count 0 lists nothing
      {12, -1, 0, 0, 25, 10, 0, 10},  // never more than ten
      {12, -1, 0, 10, -1, 2, 0, 2},
      {3, 1, 0, 0, -1, 2, 0, 2},      // a free row between two sets
      {2, -1, 2, 0, -1, 3, 1, 3},     // a page of H + L + 1: one core row is left
      {2, -1, 2, 3, -1, 1, 0, 1},
      {2, -1, 12, 0, -1, 10, 1, 10},  // the core rows run over
      {2, -1, 12, 10, -1, 4, 0, 4},   // ...and the rest follows
  };
  for (const Case& c : cases) {
    // Table, core rows and session all start afresh, or core rows flagged in one case would change
    // the pages of the next.
    InitSetTable();
    g_core_clients.clear();
    session_ = OamSession{};
    for (int i = 0; i < c.sets; ++i) Set(i, i == c.offline_at ? set_state::kFree : set_state::kOnLine, 0x3000 + i);
    for (int i = 0; i < c.core_only; ++i) g_core_clients.push_back({static_cast<std::uint32_t>(0x4000 + i), 1});
    if (c.start > 0) Request(ListRequest(0, -1));  // the first page flags the core rows
    const Page p = Decode(Request(ListRequest(c.start, c.count)));
    SCOPED_TRACE(::testing::Message() << "sets " << c.sets << " core " << c.core_only << " start " << c.start
                                    << " count " << c.count);
    EXPECT_EQ(p.dns.size(), c.records);
    EXPECT_EQ(p.more, c.more);
    EXPECT_EQ(p.next, c.next);
  }
}

// ---- Over the pipe -----------------------------------------------------------------------

class OamPipeTest : public OamTest {
 protected:
  void SetUp() override {
    OamTest::SetUp();
    ASSERT_EQ(OpenOamPipe(), 0);
  }
  // The pipe is closed before the base class withdraws the registered calls, so no request is
  // still being served when they go.
  void TearDown() override {
    CloseOamPipes();
    EXPECT_EQ(OamInstancesInUse(), 0);
    OamTest::TearDown();
  }
  // A failed connect is recorded but does not stop the test, so callers must check the pointer
  // before using it.
  static std::unique_ptr<pipe::Connection> Client() {
    std::unique_ptr<pipe::Connection> c;
    EXPECT_EQ(pipe::Connect(kOamPipeName, pipe::Mode::kMessage, 5000, &c), 0);
    return c;
  }
  // One write and one read make an exchange, because message mode keeps each reply whole. The 1024
  // bytes hold the largest reply expected here, a list page of 392.
  static Bytes Ask(pipe::Connection& c, const Bytes& request) {
    EXPECT_EQ(c.Write(request.data(), request.size(), 5000), 0);
    Bytes reply(1024);
    std::size_t got = 0;
    EXPECT_EQ(c.Read(reply.data(), reply.size(), &got, 5000), 0);
    reply.resize(got);
    return reply;
  }
  // Waits until `n` instances are in use.
  static bool InstancesBecome(int n) {
    // Instances open and close on the pipe's side while the test runs, so the count is polled.
    // After 5 seconds the wait ends with false instead of hanging the test.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (OamInstancesInUse() != n) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }
};

TEST_F(OamPipeTest, AnOverlongRequestIsRefusedAndTheClientKept) {
  std::unique_ptr<pipe::Connection> c = Client();
  ASSERT_TRUE(c);
  Bytes big(400, 0x41);
  // The length field matches the bytes sent and the type is one that is served, so the size alone
  // causes the refusal.
  bytes::WriteLe16(big.data(), 400);
  big[2] = oam::kSetBanner;
  EXPECT_EQ(HexOf(Ask(*c, big)), HexOf(Hex(kUnserved)));
  // The same connection still gets a proper answer, so nothing of the long request was left over
  // to be taken for the next one.
  EXPECT_EQ(HexOf(Ask(*c, Hex("03 00 0D"))), HexOf(Hex(kDone)));
  // Too short to be a request: the instance closes and one listener remains.
  const Bytes tiny = Hex("02 00");
  EXPECT_EQ(c->Write(tiny.data(), tiny.size(), 5000), 0);
  std::uint8_t b[16];
  std::size_t got = 0;
  // Nothing more arrives on a closed instance; the read ends with 109 instead of waiting out its
  // limit.
  EXPECT_EQ(c->Read(b, sizeof b, &got, 5000), 109);
  EXPECT_TRUE(InstancesBecome(1));
  const std::string log = LogText();
  EXPECT_NE(log.find("Opening OAnM pipe instance 0"), std::string::npos);
  EXPECT_NE(log.find("Closing OAnM pipe instance 0"), std::string::npos);
}

TEST_F(OamPipeTest, TwentyClientsAreHeldAndTheTwentyFirstIsServedWhenOneLeaves) {
  std::vector<std::unique_ptr<pipe::Connection>> clients;
  for (int i = 0; i < kOamInstances; ++i) {
    clients.push_back(Client());
    ASSERT_TRUE(clients.back());
    // Asking each client at once proves that its instance is really serving before the next one
    // connects.
    EXPECT_EQ(HexOf(Ask(*clients.back(), Hex("03 00 0D"))), HexOf(Hex(kDone)));
  }
  EXPECT_EQ(OamInstancesInUse(), kOamInstances);
  EXPECT_NE(LogText().find("** OpenOAMpipe failure; error 1238."), std::string::npos);
  std::unique_ptr<pipe::Connection> late;
  // The connect has to wait for a free instance, so it runs on its own thread. `late` is read only
  // after the join, which keeps the two threads from touching it together.
  std::thread waiter([&] { late = Client(); });
  // Gives the waiter time to be waiting. If it starts later than that, it finds the instance
  // already free and the test still holds.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  clients[3]->Close();
  waiter.join();
  ASSERT_TRUE(late);
  EXPECT_EQ(HexOf(Ask(*late, Hex("03 00 32"))), HexOf(Hex(kUnserved)));
  clients.clear();
  late.reset();
  EXPECT_TRUE(InstancesBecome(1));
}

TEST_F(OamPipeTest, ReplyWritesGoToTheNamedInstanceOnly) {
  std::unique_ptr<pipe::Connection> c = Client();
  ASSERT_TRUE(c);
  ASSERT_EQ(HexOf(Ask(*c, Hex("03 00 0D"))), HexOf(Hex(kDone)));
  const Bytes note = Hex("04 00 63 01");
  // The two refused writes come first: no data gives 87 and an instance without a client gives 6.
  // Had either sent something, the single read below would not return exactly the note.
  EXPECT_EQ(WriteOamPipe(note.data(), 0, 0), 87);
  EXPECT_EQ(WriteOamPipe(note.data(), 4, 5), 6);
  EXPECT_EQ(WriteOamPipe(note.data(), 4, 0), 0);
  Bytes got(16);
  std::size_t n = 0;
  ASSERT_EQ(c->Read(got.data(), got.size(), &n, 5000), 0);
  got.resize(n);
  EXPECT_EQ(got, note);
}

TEST_F(OamPipeTest, AClientThatStopsReadingIsDropped) {
  std::unique_ptr<pipe::Connection> c = Client();
  ASSERT_TRUE(c);
  ASSERT_EQ(HexOf(Ask(*c, Hex("03 00 0D"))), HexOf(Hex(kDone)));
  const Bytes big(60000, 0x63);
  err::Code rc = 0;
  // The client never reads, so the writes pile up until one is not taken in time and gives 1460.
  // The loop's bound of 1000 writes, 60 MB, only keeps a failing test from running on.
  for (int i = 0; i < 1000 && rc == 0; ++i) rc = WriteOamPipe(big.data(), static_cast<int>(big.size()), 0);
  EXPECT_EQ(rc, 1460);
  EXPECT_TRUE(InstancesBecome(1)) << "the slow client's instance is closed";
  // Instance 0 now answers like one that was never connected.
  EXPECT_EQ(WriteOamPipe(big.data(), 4, 0), 6);
}

// A client under an account the pipe does not admit: nobody, in a group
// that lets it reach the pipe's folder but is not the admin group.
TEST_F(OamTest, AnAccountNotAdmittedGetsNoReplyAndIsLogged) {
  // Changing the folder's owner and the child's account both need root.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a client under another account";
  const group* users = ::getgrnam("users");
  if (users == nullptr) GTEST_SKIP() << "needs the group 'users' for a shared folder";
  std::filesystem::permissions(root_.path(), std::filesystem::perms(0755));
  // The folder must be ready before the pipe opens in it. Mode 02750 lets the group enter, and its
  // setgid bit gives whatever is created inside the same group, so the child is turned away by the
  // account check and not by the folder.
  ASSERT_EQ(path::EnsureDir(path::PipeDir(), 0750), 0u);
  ASSERT_EQ(::chown(path::PipeDir().c_str(), 0, users->gr_gid), 0);
  ASSERT_EQ(::chmod(path::PipeDir().c_str(), 02750), 0);
  ASSERT_EQ(OpenOamPipe(), 0);
  const gid_t groups[] = {users->gr_gid};
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The groups go first, because after setuid the process may no longer change them. The child
    // leaves through _exit so that it runs none of the test program's exit handlers; 100 marks a
    // failed change of account.
    if (::setgroups(1, groups) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(100);
    std::unique_ptr<pipe::Connection> c;
    // The refusal reaches the client as its connect's answer.
    if (const err::Code rc = pipe::Connect(kOamPipeName, pipe::Mode::kMessage, 2000, &c); rc != 0)
      ::_exit(static_cast<int>(rc & 0xFF));
    // Reached only if the connect was admitted. The exit status is then 0 for a reply and 1 for
    // none, and neither is the expected one.
    const Bytes request = Hex("03 00 0D");
    c->Write(request.data(), request.size(), 2000);
    std::uint8_t reply[16];
    std::size_t got = 0;
    ::_exit(c->Read(reply, sizeof reply, &got, 2000) == 0 ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), static_cast<int>(err::kAccessDenied)) << "refused, no reply";
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // The log line may come after the client has already gone, so it is awaited for up to 5 seconds.
  while (LogText().find("uid 65534") == std::string::npos && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const std::string log = LogText();
  EXPECT_NE(log.find("refused"), std::string::npos) << log;
  EXPECT_NE(log.find("uid 65534"), std::string::npos) << log;
  EXPECT_EQ(log.find("Feature table has been updated."), std::string::npos) << "the request was not served";
  EXPECT_EQ(OamInstancesInUse(), 1) << "one listener remains";
  // This test opens the pipe on the plain fixture, whose TearDown does not close it.
  CloseOamPipes();
}

}  // namespace
}  // namespace kvt::vorx

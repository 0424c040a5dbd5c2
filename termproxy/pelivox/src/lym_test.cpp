// The LYM pipe against the gateway peer on the real pipe: announcements,
// answers, flags, refusals, and the pipe's life with the remote-gateway mode
// setting off and on.

#include "termproxy/pelivox/lym.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/pipe.h"
#include "sim/lym_peer.h"
#include "termproxy/config/config.h"
#include "termproxy/pelivox/set_presence.h"
#include "termproxy/registration/core_clients.h"
#include "termproxy/registration/dn_registration.h"
#include "termproxy/sets/firmware_files.h"
#include "termproxy/testing/core_test.h"
#include "termproxy/zbmlink/zbm_link.h"
#include "testsupport/wait.h"

namespace kvt::vorx {
namespace {

using namespace std::chrono_literals;
using sim::lym::Bytes;
using sim::lym::Message;
using testing::CoreTest;
using testing::ZbmPeer;

// Drives the pipe code from the gateway's side: a simulated peer connects to the real pipe, sends
// events and collects what comes back. Tests fill set rows, connect, and compare messages, return
// codes, row fields and log text. As the pipe thread works on its own, a test waits for an answer
// or calls Sync before it looks at shared state. The last tests cover a lost or absent gateway
// with the mode setting off and on, one of them on a fake clock.
constexpr std::uint8_t kHwid[10] = {0, 0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0, 3};

// The pipe state, the set table and the mode setting are globals, so each test depends on SetUp
// and TearDown to leave no pipe running and no mode set for the next.
class LymTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    ResetCoreClientsForTest();
    ResetZbmLinkForTest();
    ASSERT_EQ(RegisterLog(), err::kSuccess);
  }
  void TearDown() override {
    // Stopped first: a peer that goes first would have the pipe made again.
    StopLymPipe();
    peer_.Disconnect();
    RemoteGatewayModeConfigured = false;
    ResetZbmLinkForTest();
    CoreTest::TearDown();
  }

  // Fills a row with fixed values that the set record test looks for again. Rows put in before
  // Connect are announced if their state allows; later ones are not.
  void PutRow(int index, std::int16_t state, std::int32_t hexdn, std::int32_t active = 0) {
    SetTableGuard guard(SetTableLock);
    SetDataBlock& row = SetTable[static_cast<std::size_t>(index)];
    SetRowState(row, state);
    row.hexdn = hexdn;
    row.activeLines = active;
    std::memcpy(row.hwid, kHwid, sizeof kHwid);
    row.lad = 0x0102;
    row.stnx = 0x0304;
    // Seven characters without the literal's zero, the most a set record carries.
    std::memcpy(row.fw_version, "0.54abc", 7);
    InitCharacteristicsQ6104(&row.setCharacteristics, kSetTypeQ6104, 3);
    std::snprintf(row.dnString, sizeof row.dnString, "%d", static_cast<int>(hexdn));
    // AnnounceSets stops at the highest index, so a row above it would not be announced.
    if (HighestSetIndex < index) HighestSetIndex = static_cast<std::int16_t>(index);
  }
  void Connect() {
    ASSERT_EQ(StartLymPipe(), 0u);
    ASSERT_EQ(peer_.Connect(), 0u);
    // The peer's connect can return before the pipe thread has set its flag, and until then the
    // senders refuse.
    ASSERT_TRUE(testsupport::WaitUntil([] { return LymPipeConnected(); }, 3s));
  }
  // Events are handled in order: once the answer to event 8 with `tag` is
  // in, everything sent before it has been handled.
  void Sync(std::uint32_t tag) {
    // The search for the answer starts at the first message received, so a tag must not be used
    // twice in a test: the earlier answer would end the wait too soon.
    ASSERT_EQ(peer_.Send(sim::lym::kGetPublishedAddress, {}, tag), 0u);
    ASSERT_TRUE(peer_.WaitFor(sim::lym::kPublishedAddress, 3s, 0, tag)) << "tag " << tag;
  }
  std::vector<Message> OfType(std::uint32_t type) const {
    std::vector<Message> out;
    for (const Message& m : peer_.Received()) {
      if (m.type == type) out.push_back(m);
    }
    return out;
  }
  bool Logged(const std::string& text) const { return LogText().find(text) != std::string::npos; }

  sim::lym::Peer peer_;
};

// Each announced set gives two messages in row order: its record, then its line state. Row 1 has
// active lines and gets type 3; row 0 has none and gets type 4. The offline and registering rows
// give nothing.
TEST_F(LymTest, OnConnectionTheSetsOnLineAndInACallAreAnnouncedButNotOfflineOnes) {
  PutRow(0, set_state::kOnLine, 2201);
  PutRow(1, set_state::kInCall, 2202, 0x2);
  PutRow(2, set_state::kOffline, 2203);
  PutRow(3, set_state::kRegistering, 2204);
  Connect();
  Sync(1);
  EXPECT_TRUE(Logged("LYM Connection Established"));
  std::vector<std::string> order;
  for (const Message& m : peer_.Received()) {
    // Keeps types 1 to 4, which leaves out the address answer that Sync asked for.
    if (m.type >= sim::lym::kSetRecord && m.type <= sim::lym::kLineIdle)
      order.push_back(std::to_string(m.type) + "/" + std::to_string(m.key));
  }
  // The keys are 2201 * 256 = 563456 for row 0 and 2202 * 256 + 1 = 563713 for row 1.
  const std::int32_t key0 = 2201 * 256, key1 = 2202 * 256 + 1;
  EXPECT_EQ(order, (std::vector<std::string>{"1/" + std::to_string(key0), "4/" + std::to_string(key0),
                                             "1/" + std::to_string(key1), "3/" + std::to_string(key1)}));
  sim::lym::SetRecord record;
  // The second record is row 1, as rows are announced from the lowest index up.
  ASSERT_TRUE(sim::lym::DecodeSetRecord(OfType(sim::lym::kSetRecord).at(1), &record));
  EXPECT_EQ(record.hexdn, 2202u);
  EXPECT_EQ(record.key, key1);
  EXPECT_EQ(record.oam_set_type, SetTable[1].setCharacteristics.oamSetType);
  EXPECT_EQ(Bytes(record.hwid, record.hwid + 6), Bytes(kHwid + 2, kHwid + 8));
  EXPECT_EQ(record.lad, 0x0102);
  EXPECT_EQ(record.stnx, 0x0304);
  EXPECT_EQ(record.firmware, "0.54abc");
  EXPECT_EQ(OfType(sim::lym::kLineIdle).at(0).U32(0), static_cast<std::uint32_t>(key0));
}

// One hundred rows are put in, with DNs 3000 to 3099, and the list answer must stop at 92, while
// the single-row sender reaches past that limit.
TEST_F(LymTest, TheCoreClientAnswerListsTheFirst92RowsWithTheRequestTag) {
  {
    SetTableGuard guard(SetTableLock);
    const std::uint8_t hwid[6] = {1, 2, 3, 4, 5, 6};
    for (std::uint32_t i = 0; i < 100; ++i) AppendCoreClient(DecimalToBcd(3000 + i), 1, hwid, false);
  }
  Connect();
  ASSERT_EQ(peer_.Send(sim::lym::kGetCoreClients, {}, 77), 0u);
  const auto answer = peer_.WaitFor(sim::lym::kCoreClients, 3s);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->extra, 77u);
  // The answer is about no single set, so its key is -1.
  EXPECT_EQ(answer->key, -1);
  EXPECT_EQ(answer->U32(0), 92u);
  // A 4-byte count and 92 entries of 14 bytes make 1292 bytes.
  ASSERT_EQ(answer->payload.size(), 4u + 92u * 14u);
  EXPECT_EQ(answer->U32(4), 3000u) << "the DN as a decimal number";
  // Offset 4 + 91 * 14 = 1278 is the last entry, whose DN is 3000 + 91 = 3091.
  EXPECT_EQ(answer->U32(4 + 91 * 14), 3091u);
  EXPECT_EQ(answer->U32(8), 1u);
  // The first entry starts at 4 and its hardware id 8 bytes into it, so at 12.
  EXPECT_EQ(Bytes(answer->payload.begin() + 12, answer->payload.begin() + 18), (Bytes{1, 2, 3, 4, 5, 6}));

  // Index 99 is the hundredth row, beyond the list's cut but still a row; 100 is past the end.
  EXPECT_EQ(LymSendCoreClient(99), 0);
  EXPECT_EQ(LymSendCoreClient(100), 87);
  const auto one = peer_.WaitFor(sim::lym::kCoreClient, 3s);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->U32(0), 1u);
  EXPECT_EQ(one->U32(4), 3099u);
}

// A flag of 0 turns remote on and 1 turns it off, for all sets or for one row. The row is read
// after a Sync, since the events are handled on the pipe's thread.
TEST_F(LymTest, RemoteFlagsFollowTheKeyAndABadKeyChangesNothing) {
  PutRow(5, set_state::kOnLine, 2205);
  Connect();
  ASSERT_EQ(peer_.SetRemote(kLymAllSets, 0), 0u);
  Sync(1);
  EXPECT_TRUE(AllSetsRemote());
  ASSERT_EQ(peer_.SetRemote(kLymAllSets, 1), 0u);
  Sync(2);
  EXPECT_FALSE(AllSetsRemote());

  // Low byte 5 with another DN, and an index beyond the table.
  ASSERT_EQ(peer_.SetRemote(2206 * 256 + 5, 0), 0u);
  ASSERT_EQ(peer_.SetRemote(2205 * 256 + 0xFE, 0), 0u);
  // Both bad keys are handled by now, so an unchanged row means they were refused and not merely
  // late.
  Sync(3);
  EXPECT_EQ(SetTable[5].remote_set, 0);
  EXPECT_EQ(CheckLymSetKey(2206 * 256 + 5), 87);
  EXPECT_EQ(CheckLymSetKey(6), 87) << "row 6 is free: no set, though its DN is 0 too";
  ASSERT_EQ(peer_.SetRemote(2205 * 256 + 5, 0), 0u);
  Sync(4);
  EXPECT_EQ(SetTable[5].remote_set, 1);
  EXPECT_EQ(SetTable[5].maintain_stim_port, 1);
  ASSERT_EQ(peer_.SetRemote(2205 * 256 + 5, 1), 0u);
  Sync(5);
  EXPECT_EQ(SetTable[5].remote_set, 0);
  EXPECT_EQ(SetTable[5].maintain_stim_port, 0);
}

// Three requests with different tags are sent before any answer is awaited, so each tag has to
// come back with its own kind of answer. The banner and password end in a zero that counts in the
// payload; the address is four bare bytes.
TEST_F(LymTest, TheBannerPasswordAndAddressAnswersEchoTheirTagsAndThePasswordIsNeverLogged) {
  {
    SetTableGuard guard(SetTableLock);
    std::snprintf(RegistrationPassword, sizeof RegistrationPassword, "%s", "sekrit42");
    PublishedAddress = 0x0100000A;  // 10.0.0.1 in network order
  }
  Connect();
  ASSERT_EQ(peer_.Send(sim::lym::kGetBanner, {}, 11), 0u);
  ASSERT_EQ(peer_.Send(sim::lym::kGetPassword, {}, 12), 0u);
  ASSERT_EQ(peer_.Send(sim::lym::kGetPublishedAddress, {}, 13), 0u);
  const auto banner = peer_.WaitFor(sim::lym::kBanner, 3s);
  const auto password = peer_.WaitFor(sim::lym::kPassword, 3s);
  const auto address = peer_.WaitFor(sim::lym::kPublishedAddress, 3s);
  ASSERT_TRUE(banner && password && address);
  EXPECT_EQ(banner->extra, 11u);
  EXPECT_EQ(std::string(banner->payload.begin(), banner->payload.end() - 1), AdvertisementBanner);
  EXPECT_EQ(banner->payload.back(), 0);
  EXPECT_EQ(password->extra, 12u);
  EXPECT_EQ(password->payload, (Bytes{'s', 'e', 'k', 'r', 'i', 't', '4', '2', 0}));
  EXPECT_EQ(address->extra, 13u);
  EXPECT_EQ(address->payload, (Bytes{10, 0, 0, 1}));
  // The log and the trace buffer are separate texts, so both are searched.
  EXPECT_EQ(LogText().find("sekrit42"), std::string::npos);
  EXPECT_EQ(TraceBufferText().find("sekrit42"), std::string::npos);
}

// Refused paths must leave the row's file field empty and bring status 2; the accepted one is
// stored in canonical form.
TEST_F(LymTest, AnAlternateFirmwareOutsideTheFirmwareFolderIsRefusedWithStatus2) {
  PutRow(4, set_state::kOnLine, 2204);
  // The process id keeps the file name apart from that of another test run.
  const std::filesystem::path inside = FirmwareFolder() / ("lymtest-" + std::to_string(::getpid()) + ".bin");
  { std::ofstream(inside) << "image"; }
  Connect();
  const std::string outside_file = (root_.path() / "elsewhere.bin").string();
  { std::ofstream(outside_file) << "image"; }
  // Starts with the firmware folder's own path but leaves it through \"..\", so a plain comparison
  // of prefixes would let it in.
  const std::string escape = (FirmwareFolder() / ".." / "elsewhere.bin").string();
  // Between them these try files elsewhere, a way out by \"..\", a folder instead of a file, a
  // name that does not exist, and 300 characters, over the limit of 259.
  for (const std::string& path : {outside_file, std::string("/etc/passwd"), escape, FirmwareFolder().string(),
                                  std::string("missing.bin"), std::string(300, 'a')}) {
    // Noted before sending, so the wait cannot be met by the status of the path tried before.
    const std::size_t from = peer_.Received().size();
    ASSERT_EQ(peer_.AlternateFirmware(4, path), 0u);
    const auto status = peer_.WaitFor(sim::lym::kSetStatus, 3s, from);
    ASSERT_TRUE(status) << path;
    EXPECT_EQ(status->key, 2204 * 256 + 4);
    EXPECT_EQ(status->U32(4), 2u) << path;
    EXPECT_EQ(SetTable[4].setCharacteristics.alternateDownloadFile[0], '\0') << path;
  }
  // Inside the folder the file is taken; with no download that can start
  // (the set has no downloadable firmware) the answer is still 2.
  const std::size_t from = peer_.Received().size();
  // A bare file name, which is looked up in the firmware folder.
  ASSERT_EQ(peer_.AlternateFirmware(4, inside.filename().string()), 0u);
  const auto status = peer_.WaitFor(sim::lym::kSetStatus, 3s, from);
  ASSERT_TRUE(status);
  EXPECT_EQ(std::string(SetTable[4].setCharacteristics.alternateDownloadFile),
            std::filesystem::canonical(inside).string());
  EXPECT_STREQ(SetTable[4].setCharacteristics.pFirmwareVersionString, "Alternate Version");
  // The flag is set before the download is asked for and taken back because it did not start.
  EXPECT_EQ(SetTable[4].download_forced, 0);
  std::filesystem::remove(inside);
}

// Three events claim more bytes than they carry and must vanish; the one good event sent after
// them must be all that reaches the peer.
TEST_F(LymTest, CountsBeyondTheBytesReceivedAreDroppedAndGoodWelqBytesReachTheCore) {
  ZbmPeer zbm;
  ASSERT_TRUE(zbm.connected());
  WelqPort = 0xFFFF;
  PutRow(6, set_state::kOnLine, 2206);
  // Marks the set as remote, so that the bad count, and not the remote check, is what drops the
  // events.
  SetTable[6].remote_set = 1;
  Connect();
  auto le = [](std::uint32_t v) { return Bytes{static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                                                static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)}; };
  // Event 6 saying 9 bytes with 3 there; event 5 and 4 likewise.
  Bytes welq = {9, 0, 0, 0, 0x72, 0x05, 0x01};
  // Claims 9 bytes with 7 - 4 = 3 after the 4-byte head.
  ASSERT_EQ(peer_.Send(sim::lym::kSendWelq, welq), 0u);
  Bytes to_set = le(2206 * 256 + 6);
  to_set.insert(to_set.end(), {50, 0, 0, 0, 1, 2});
  ASSERT_EQ(peer_.Send(sim::lym::kSendToSet, to_set), 0u);
  Bytes input = le(2206 * 256 + 6);
  // The largest counts matter here: 0x7FFFFFF0 is positive as a signed number, so it passes the
  // sign check and has to fail against the 2 bytes present.
  for (std::uint8_t b : le(0x7FFFFFF0)) input.push_back(b);
  input.insert(input.end(), {0, 0, 0, 0, 1, 2});
  ASSERT_EQ(peer_.Send(sim::lym::kSetInput, input), 0u);
  ASSERT_EQ(peer_.SendWelq(Bytes{0x72, 0x03, 0x09}), 0u);
  Sync(1);
  std::vector<ZbmPeer::Request> sent;
  while (auto r = zbm.Next()) sent.push_back(*r);
  EXPECT_EQ(sent, (std::vector<ZbmPeer::Request>{ZbmPeer::Send(0xFFFF, {0x72, 0x03, 0x09})}));
  EXPECT_EQ(SetTable[6].remote_comm_status, 0) << "the short event 5 sent nothing";
}

// An unknown event is logged, whereas a wrong kind and a message shorter than the header are
// dropped in silence. The Sync that follows shows that the thread still reads.
TEST_F(LymTest, UnknownEventsAreLoggedAndOtherKindsIgnored) {
  Connect();
  ASSERT_EQ(peer_.Send(9, {}, 1), 0u);
  ASSERT_EQ(peer_.SendRaw(sim::lym::EventMessage(sim::lym::kGetBanner, {}, 5, 2)), 0u);
  ASSERT_EQ(peer_.SendRaw(Bytes{1, 0, 0}), 0u);
  Sync(2);
  EXPECT_TRUE(Logged("Received unknown event id 9 from LYM"));
  EXPECT_TRUE(OfType(sim::lym::kBanner).empty()) << "kind 2 is not a message";
}

// Covers the return codes with no pipe, then the removal messages on a live one. Senders that take
// a set index answer 87 for a missing connection, while LymSend and the text senders answer 13.
TEST_F(LymTest, WithoutAGatewayTheSendersRefuseAndARowWithoutDnSendsNothing) {
  EXPECT_FALSE(LymPipeConnected());
  EXPECT_EQ(LymSend(1, "x", 1, -1, 0), 13);
  EXPECT_EQ(LymSend(1, nullptr, 0, -1, 0), 87);
  EXPECT_EQ(LymSendSetRecord(0), 87);
  EXPECT_EQ(LymSendSetRecord(92), 87);
  EXPECT_EQ(LymSendLineActive(0), 87);
  EXPECT_EQ(LymSendAdvertisementLogo(), 13);
  EXPECT_EQ(LymSendRegistrationPassword(), 13);
  EXPECT_EQ(StopLymPipe(), 13);
  // The stop above found nothing running but still blocks later starts; without this reset Connect
  // would fail.
  ResetLymForTest();

  PutRow(7, set_state::kOnLine, 2207);
  Connect();
  SetTable[7].remote_set = 1;
  EXPECT_EQ(LymSendSetRemoved(7), 0);
  EXPECT_EQ(SetTable[7].remote_set, 0);
  SetTable[8].hexdn = 0;
  // Returns 0 although nothing is sent, which the count of removal messages confirms further down.
  EXPECT_EQ(LymSendSetRemoved(8), 0);
  EXPECT_EQ(LymSendSetStatus(7, 0), 0);
  ASSERT_TRUE(peer_.WaitFor(sim::lym::kSetStatus, 3s));
  // A set disconnected is gone for the gateway too.
  PutRow(9, set_state::kOnLine, 2209);
  DisconnectSet(&SetTable[9]);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return OfType(sim::lym::kSetRemoved).size() == 2; }, 3s));
  const std::vector<Message> removed = OfType(sim::lym::kSetRemoved);
  ASSERT_EQ(removed.size(), 2u) << "row 8 has no DN";
  // The payload is the key alone: 2207 * 256 + 7 = 564999.
  EXPECT_EQ(removed[0].U32(0), 2207u * 256 + 7);
  EXPECT_EQ(removed[1].U32(0), 2209u * 256 + 9);
  EXPECT_EQ(BcdToDecimal(0x2201), 2201u);
  EXPECT_EQ(BcdToDecimal(0x99999999), 99999999u);
}

// The new pipe is made before the failure is logged, so once the line is in the log a second peer
// can connect. No close may be posted, as this failure is not fatal.
TEST_F(LymTest, WithTheModeOffABrokenPipeIsLoggedAndListenedOnAgain) {
  Connect();
  EXPECT_EQ(StartLymPipe(), 13u);
  peer_.Disconnect();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return Logged("*** LYM pipe failure 0000006d"); }, 3s)) << LogText();
  sim::lym::Peer again;
  ASSERT_EQ(again.Connect(), 0u) << "VORX listens again";
  ASSERT_TRUE(testsupport::WaitUntil([] { return LymPipeConnected(); }, 3s));
  again.Disconnect();
  EXPECT_FALSE(ClosePosted());
}

// The fake clock moves only by Advance, so the 10 s limit is tested without waiting for it; the
// short sleeps are real time for the pipe thread.
TEST_F(LymTest, WithTheModeOnAGatewayThatDoesNotComeIn10SecondsStopsVorx) {
  clock::FakeClock fake;
  clock::ScopedDefault scoped(fake);
  // Set before the start, because the thread reads the setting when it begins to wait.
  RemoteGatewayModeConfigured = true;
  ASSERT_EQ(StartLymPipe(), 0u);
  // Lets the thread take its deadline from the clock before the clock is moved; otherwise the
  // limit would count from the later time.
  std::this_thread::sleep_for(150ms);
  fake.Advance(9000);
  // Longer than one 100 ms slice, so the thread has looked at the clock again at 9 s.
  std::this_thread::sleep_for(150ms);
  EXPECT_FALSE(Logged("LYM process not present")) << "9 s is not enough";
  // Brings the total to 10000 ms, which meets the deadline exactly.
  fake.Advance(1000);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return Logged("*** LYM process not present - terminating"); }, 3s));
  const std::vector<testing::LogEntry> log = Log();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back().level, 1u) << "fatal";
  EXPECT_TRUE(testsupport::WaitUntil([&] { return ClosePosted(); }, 3s)) << "the fatal line closes the window";
  EXPECT_FALSE(std::filesystem::exists(root_.path() / "pipe" / kLymPipeName)) << "no restart";
}

// The same break as with the mode off, but here the line is fatal and no new pipe is made.
TEST_F(LymTest, WithTheModeOnABrokenPipeIsFatal) {
  RemoteGatewayModeConfigured = true;
  Connect();
  peer_.Disconnect();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return Logged("*** LYM pipe failure 0000006d - Terminating"); }, 3s));
  EXPECT_TRUE(testsupport::WaitUntil([&] { return ClosePosted(); }, 3s)) << "the fatal line closes the window";
}

}  // namespace
}  // namespace kvt::vorx

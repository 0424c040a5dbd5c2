// The firmware download over VORX's transport on loopback to emulated sets
// whose loaders drive it, byte by byte: the screens and the start message,
// the loader's announcement, blocks and bursts, refused requests, send
// buffer overflows, and the watchdog that drops a silent set and lets the
// next set waiting start. Firmware images are made here, never shipped.

#include "termproxy/pelivox/firmware.h"

#include <gmock/gmock.h>

#include <cstring>
#include <fstream>

#include "outside/zebapi.h"
#include "platform/bytes.h"
#include "termproxy/oam/oam.h"
#include "termproxy/sets/firmware_files.h"
#include "termproxy/timing/tick.h"
#include "vorx_side.h"
#include "zebapitest/recording_client.h"

namespace kvt::ipsets {
namespace {

using ::testing::ElementsAreArray;
using zebapi::testing::Call;

constexpr const char* kOldVersion = "0604B10";
constexpr const char* kNewVersion = "0604B20";
const std::string kDownloading = "  Downloading firmware  ";

// An image of `size` bytes whose bytes differ block by block, carrying its
// version mark at `mark_at`.
Bytes Image(std::size_t size, const std::string& version = kNewVersion, std::size_t mark_at = 100) {
  Bytes image(size);
  for (std::size_t i = 0; i < size; ++i) image[i] = static_cast<std::uint8_t>(i * 7 + i / 1024);
  const std::string mark = "FW Version Len07" + version;
  std::copy(mark.begin(), mark.end(), image.begin() + static_cast<std::ptrdiff_t>(mark_at));
  return image;
}

Bytes Text(const std::string& head_hex, const std::string& text) {
  Bytes b = B(head_hex);
  b.insert(b.end(), text.begin(), text.end());
  return b;
}

class FirmwareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vorx.Start({Loopback(1)});
    vorx::ResetFirmwareDownloadsForTest();
    vorx::ResetTickForTest();
    zbm.Clear();
    const sockaddr_in server = vorx.Server();
    vorx::SetTableGuard guard(vorx::SetTableLock);
    vorx::NicTable[0].address = server.sin_addr.s_addr;
    const auto* a = reinterpret_cast<const std::uint8_t*>(&server.sin_addr.s_addr);
    std::snprintf(vorx::NicTable[0].hex, sizeof vorx::NicTable[0].hex, "%02x%02x%02x%02x", a[0], a[1], a[2],
                  a[3]);
    folder_ = vorx.root() / "bin";
    std::filesystem::create_directories(folder_);
  }
  void TearDown() override { vorx::ResetFirmwareDownloadsForTest(); }

  // Q6104Phase2.rom with the image; its version as start-up reads it.
  void WriteFile(const Bytes& image) {
    std::ofstream(folder_ / "Q6104Phase2.rom", std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    ASSERT_EQ(vorx::ReadFirmwareVersion(2, 2, folder_), 1);
  }

  // A q6104 of phase 2 on line at `index` with DN 2201 + index, reporting
  // the old version, its loader scripted; the test plays its requests.
  sim::IpSet& Set(int index, std::uint16_t block_size = 1024, std::uint8_t burst = 8, bool silent = false) {
    sim::IpSetOptions o = vorx.SetOptions("set" + std::to_string(index), Loopback(50 + index));
    o.loader = true;
    o.fw_version = kOldVersion;
    o.block_size = block_size;
    o.burst = burst;
    o.hwid[7] = static_cast<std::uint8_t>(index);
    sim::IpSet* set = farm.Add(o);
    EXPECT_NE(set, nullptr);
    sim::LoaderScript script;
    script.silent_after_start = silent;
    set->SetLoaderScript(script);
    set->Boot();
    EXPECT_TRUE(farm.WaitUntil([&] { return set->connected() && set->unacknowledged() == 0; }, 3s));
    VorxSide::PutOnLine(index, *set);
    vorx::SetTableGuard guard(vorx::SetTableLock);
    vorx::SetDataBlock& row = vorx::SetTable[static_cast<std::size_t>(index)];
    row.dn = 0x2201 + index;
    row.SetType = vorx::kSetTypeQ6104;
    row.phase = 2;
    row.set_type_sent_to_ksu = 1;
    row.stimPort = static_cast<std::uint16_t>(20 + index);
    vorx::PortToSetVector[row.stimPort] = &row;
    std::copy(o.hwid.begin(), o.hwid.end(), row.hwid);
    std::memcpy(row.fw_version, kOldVersion, 7);
    vorx::InitCharacteristicsQ6104(&row.setCharacteristics, 2, 2);
    return *set;
  }

  // OAM request 3 for these DNs; the reply's result.
  std::int32_t Force(const std::vector<std::string>& dns) {
    Bytes request = {0, 0, vorx::oam::kForceDownload, static_cast<std::uint8_t>(dns.size())};
    for (const std::string& dn : dns) {
      request.insert(request.end(), dn.begin(), dn.end());
      request.push_back(0);
    }
    request[0] = static_cast<std::uint8_t>(request.size());
    const Bytes reply = vorx::HandleOamRequest(session_, request.data(), request.size());
    return static_cast<std::int32_t>(bytes::ReadLe32(reply.data() + 4));
  }
  // The set list's state code of each set listed.
  std::vector<int> ListStates() {
    const std::uint8_t request[] = {8, 0, vorx::oam::kSetList, 0, 0, 0, 0xFF, 0xFF};
    const Bytes reply = vorx::HandleOamRequest(session_, request, sizeof request);
    std::vector<int> states;
    for (std::size_t at = vorx::kOamReplyHead; at + vorx::kOamSetRecord <= reply.size();
         at += vorx::kOamSetRecord) {
      if (static_cast<std::int32_t>(bytes::ReadLe32(reply.data() + at + 4)) >= 0)
        states.push_back(static_cast<int>(bytes::ReadLe32(reply.data() + at + 8)));
    }
    return states;
  }

  // The payloads the set received on a channel, from the n-th on.
  static std::vector<Bytes> On(const sim::IpSet& set, std::uint8_t channel, std::size_t from = 0) {
    std::vector<Bytes> out;
    for (const sim::DeliveredPayload& d : set.Delivered()) {
      if (d.channel == channel) out.push_back(d.payload);
    }
    if (from >= out.size()) return {};
    return {out.begin() + static_cast<std::ptrdiff_t>(from), out.end()};
  }
  bool WaitOn(const sim::IpSet& set, std::uint8_t channel, std::size_t count,
              std::chrono::milliseconds t = 5s) {
    return farm.WaitUntil([&] { return On(set, channel).size() >= count; }, t);
  }
  bool WaitMessage(const sim::IpSet& set, const Bytes& message) {
    return farm.WaitUntil(
        [&] {
          const auto all = set.Messages();
          return std::find(all.begin(), all.end(), message) != all.end();
        },
        5s);
  }
  // Block frames: 0x02 and the image's bytes of each length in turn.
  static std::vector<Bytes> Blocks(const Bytes& image, const std::vector<std::size_t>& lengths) {
    std::vector<Bytes> out;
    std::size_t at = 0;
    for (std::size_t n : lengths) {
      Bytes block = {0x02};
      block.insert(block.end(), image.begin() + static_cast<std::ptrdiff_t>(at),
                   image.begin() + static_cast<std::ptrdiff_t>(at + n));
      out.push_back(block);
      at += n;
    }
    return out;
  }
  static Bytes StartMessage(std::uint16_t port, std::uint32_t address) {
    Bytes m = B("1E1D0E 6300 726F6D2E62696E00 766572302E353400");
    m.push_back(static_cast<std::uint8_t>(port >> 8));
    m.push_back(static_cast<std::uint8_t>(port));
    m.insert(m.end(), {0x00, 0x00});
    const auto* a = reinterpret_cast<const std::uint8_t*>(&address);
    m.insert(m.end(), a, a + 4);
    return m;
  }
  static std::int16_t SubStateOf(int index) {
    vorx::SetTableGuard guard(vorx::SetTableLock);
    return vorx::SetTable[static_cast<std::size_t>(index)].subState;
  }
  static void Ticks(int n) {
    for (int i = 0; i < n; ++i) vorx::OnTimerTick(vorx::kTickTimerId);
  }

  VorxSide vorx;
  sim::IpSetFarm farm;
  zebapi::testing::RecordingClient zbm;
  vorx::OamSession session_;
  std::filesystem::path folder_;
};

TEST_F(FirmwareTest, AForcedDownloadOfThreeThousandBytesGoesInOneBurstAndTheSetComesBackWithTheNewVersion) {
  const Bytes image = Image(3000);
  WriteFile(image);
  sim::IpSet& a = Set(0, 1024, 8, /*silent=*/true);
  ASSERT_EQ(Force({"2201"}), 0);
  EXPECT_EQ(vorx.Logged("Helmview forcing firmware download to set 2201"), 1);
  vorx::ScheduleFirmwareDownloads();

  // The screens, then the start message with the transport's own port.
  ASSERT_TRUE(WaitMessage(a, StartMessage(ntohs(vorx.Server().sin_port), vorx.Server().sin_addr.s_addr)));
  const std::vector<Bytes> screens = a.Messages();
  ASSERT_GE(screens.size(), 3u);
  EXPECT_EQ(screens[0], Text("171319 0440", "       0604B20"));
  EXPECT_EQ(screens[1], Text("171D19 0420", kDownloading));
  EXPECT_EQ(VorxSide::StateOf(0), vorx::set_state::kDownloadPending);
  EXPECT_TRUE(vorx.WaitLogged(" from firmware load 0604B10 to 0604B20", 2s)) << vorx.Log();

  // The loader comes up: the answer, and the set's stimulus port goes.
  ASSERT_TRUE(WaitOn(a, 3, 1));
  EXPECT_EQ(On(a, 3), std::vector<Bytes>{{0x00}});
  ASSERT_TRUE(testsupport::WaitUntil([&] { return !zbm.Calls().empty(); }, 2s));
  const std::vector<Call> calls = zbm.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].kind, Call::Kind::kReleasePort);
  EXPECT_EQ(calls[0].value, 20u);
  EXPECT_EQ(vorx.Logged("* Download closing signaling port 20 for Set Index 0"), 1);
  EXPECT_EQ(ListStates(), std::vector<int>{2});

  // The start request: the screen is cleared and all three blocks follow.
  const std::size_t seen = a.Messages().size();
  sim::LoaderScript reboot;
  reboot.reboot_with_new_version = true;
  a.SetLoaderScript(reboot);
  a.SendPayload(B("81 0400 08"), 3);
  ASSERT_TRUE(WaitOn(a, 3, 4));
  EXPECT_THAT(On(a, 3, 1), ElementsAreArray(Blocks(image, {1024, 1024, 952})));
  std::vector<Bytes> cleared;
  for (const sim::DeliveredPayload& d : a.Delivered()) {
    if (d.channel == 1 && d.payload.size() >= 3 && d.payload[0] == 0x17 && d.payload[2] == 0x0A)
      cleared.push_back(d.payload);
  }
  EXPECT_EQ(cleared, std::vector<Bytes>{B("17030A 19040006")});
  EXPECT_TRUE(vorx.WaitLogged("Firmware download completed for set ID 0.", 2s));
  EXPECT_EQ(SubStateOf(0), 0);
  EXPECT_EQ(vorx::DownloadSlotState(0), vorx::download_slot::kFree);
  // No progress message: the download ended within its first burst.
  for (const Bytes& m : a.Messages())
    EXPECT_FALSE(m.size() == 29 && m[4] == 0x00 && m[5] == '-') << sim::Hex(m);
  EXPECT_EQ(a.Messages().size(), seen + 4) << "17 03 0A, 19 04 00 06 and lines 2 and 3";

  // The set boots with the image it got and reports its version; no
  // download waits for it and the scheduler has nothing more to send.
  EXPECT_TRUE(farm.WaitUntil([&] { return a.fw_version() == kNewVersion; }, 2s));
  std::uint8_t hwid[10];
  std::copy(a.options().hwid.begin(), a.options().hwid.end(), hwid);
  EXPECT_EQ(vorx::FindDownloadSlot(hwid), 0);
  const std::size_t before = a.Delivered().size();
  vorx::ScheduleFirmwareDownloads();
  EXPECT_FALSE(farm.WaitUntil([&] { return a.Delivered().size() > before; }, 300ms));
  EXPECT_EQ(vorx.Logged("Firmware download completed"), 1);
}

struct BurstCase {
  std::size_t size;
  std::string request;  // 81, block size, burst
  std::vector<std::size_t> blocks;
  int filled_after_first_burst;  // -1: no progress message
};

class BurstTest : public FirmwareTest, public ::testing::WithParamInterface<BurstCase> {};

TEST_P(BurstTest, BlocksFollowTheRequestAndTheProgressBarCountsThem) {
  const BurstCase& c = GetParam();
  const Bytes image = Image(c.size);
  WriteFile(image);
  // The loader asks for every next burst itself.
  sim::IpSet& set = Set(0, static_cast<std::uint16_t>(std::stoi(c.request.substr(2, 4), nullptr, 16)),
                        static_cast<std::uint8_t>(std::stoi(c.request.substr(6, 2), nullptr, 16)));
  {
    vorx::SetTableGuard guard(vorx::SetTableLock);
    vorx::SetTable[0].subState = 1;
  }
  vorx::ScheduleFirmwareDownloads();
  ASSERT_TRUE(WaitOn(set, 3, 1 + c.blocks.size()));
  EXPECT_THAT(On(set, 3, 1), ElementsAreArray(Blocks(image, c.blocks)));
  EXPECT_TRUE(vorx.WaitLogged("Firmware download completed for set ID 0.", 2s)) << vorx.Log();
  std::vector<Bytes> progress;
  for (const Bytes& m : set.Messages()) {
    if (m.size() == 29 && m[0] == 0x17 && m[4] == 0x00 && m[5] == '-') progress.push_back(m);
  }
  if (c.filled_after_first_burst < 0) {
    EXPECT_TRUE(progress.empty());
    return;
  }
  ASSERT_FALSE(progress.empty());
  Bytes bar = B("171D1904 00");
  bar.insert(bar.end(), {'-', '>'});
  for (int k = 0; k < 20; ++k) bar.push_back(k < c.filled_after_first_burst ? 0x83 : ' ');
  bar.insert(bar.end(), {'<', '-'});
  EXPECT_EQ(progress[0], bar);
}

INSTANTIATE_TEST_SUITE_P(
    Files, BurstTest,
    ::testing::Values(
        // A multiple of the block size ends with a block of no data.
        BurstCase{2048, "81040008", {1024, 1024, 0}, -1},
        // Ten blocks in bursts of five: half the bar after the first.
        BurstCase{10 * 256, "81010005", {256, 256, 256, 256, 256, 256, 256, 256, 256, 256, 0}, 10},
        // A burst of 0 counts as 1.
        BurstCase{3000, "81040000", {1024, 1024, 952}, 10}));

TEST_F(FirmwareTest, BlocksLongerThan1024OrOfNoBytesAreRefusedAndALaterStartIgnored) {
  WriteFile(Image(3000));
  for (const char* request : {"81 0800 08", "81 0000 08"}) {
    SCOPED_TRACE(request);
    vorx::ResetFirmwareDownloadsForTest();
    farm.Remove("set0");
    sim::IpSet& set = Set(0, 1024, 8, /*silent=*/true);
    const int before = vorx.Logged("*** IP set requesting data blocks longer than 1024");
    {
      vorx::SetTableGuard guard(vorx::SetTableLock);
      vorx::SetTable[0].subState = 1;
    }
    vorx::ScheduleFirmwareDownloads();
    ASSERT_TRUE(WaitOn(set, 3, 1));
    set.SendPayload(B(request), 3);
    ASSERT_TRUE(testsupport::WaitUntil(
        [&] { return vorx.Logged("*** IP set requesting data blocks longer than 1024") == before + 1; }, 2s));
    EXPECT_EQ(vorx::DownloadSlotState(0), vorx::download_slot::kFree);
    set.SendPayload(B("81 0400 08"), 3);
    EXPECT_FALSE(WaitOn(set, 3, 2, 400ms)) << "no block";
  }
}

TEST_F(FirmwareTest, AnOldLoaderIsLeftOnLineAndAnUnknownMessageIsLogged) {
  WriteFile(Image(3000));
  sim::IpSet& set = Set(0);
  {
    vorx::SetTableGuard guard(vorx::SetTableLock);
    std::memcpy(vorx::SetTable[0].fw_version, "0602A05", 7);
    vorx::SetTable[0].subState = 1;
  }
  vorx::ScheduleFirmwareDownloads();
  EXPECT_EQ(vorx.Logged("Unable to connect to TFTP server for firmware download."), 1);
  EXPECT_EQ(vorx.Logged("*** Please launch a TFTP server."), 1);
  EXPECT_EQ(VorxSide::StateOf(0), vorx::set_state::kOnLine);
  EXPECT_EQ(SubStateOf(0), 0);
  EXPECT_EQ(vorx::DownloadSlotState(0), vorx::download_slot::kFree);
  EXPECT_FALSE(farm.WaitUntil([&] { return set.Delivered().size() > 0; }, 300ms));

  set.SendPayload(B("83"), 3);
  EXPECT_TRUE(vorx.WaitLogged("*** PFTP receiving unknown msg [83] from set.", 2s));
}

TEST_F(FirmwareTest, AFullSendBufferIsRetriedFromTheTickUntilItClearsAndAbortedAfterTenInARow) {
  // More blocks than the transport's window holds unacknowledged.
  const Bytes image = Image(200 * 1024 + 10);
  WriteFile(image);
  sim::IpSet& set = Set(0);
  sim::LoaderScript withhold;
  withhold.withhold_acks = true;
  set.SetLoaderScript(withhold);
  {
    vorx::SetTableGuard guard(vorx::SetTableLock);
    vorx::SetTable[0].subState = 1;
  }
  vorx::ScheduleFirmwareDownloads();
  ASSERT_TRUE(vorx.WaitLogged("*Buffer overflow during firmware download to set ID 0", 5s)) << vorx.Log();
  {
    vorx::SetTableGuard guard(vorx::SetTableLock);
    EXPECT_EQ(vorx::SetTable[0].timer_reason, 3);
    EXPECT_EQ(vorx::SetTable[0].timer_countdown, 5);
  }
  // The set acknowledges again: the transport's next time-out brings the
  // window again, and the tick sends the same block once there is room.
  set.SetLoaderScript({});
  for (int tick = 0; tick < 100 && vorx.Logged("Buffer overflow recoverred for set ID 0") == 0; ++tick) {
    std::this_thread::sleep_for(100ms);  // the tick's own pace
    Ticks(1);
  }
  ASSERT_EQ(vorx.Logged("Buffer overflow recoverred for set ID 0"), 1) << vorx.Log();
  ASSERT_TRUE(vorx.WaitLogged("Firmware download completed for set ID 0.", 10s)) << vorx.Log();
  // VORX logs the end once the last block is queued; the set has it a hop later.
  EXPECT_TRUE(farm.WaitUntil([&] { return set.firmware_complete(); }, 5s));
  EXPECT_EQ(set.firmware(), image);

  // Acknowledgements withheld for good: ten retries, the sixth and later
  // with the longer back-off, and the eleventh overflow ends the download.
  farm.Remove("set0");
  sim::IpSet& again = Set(0);
  again.SetLoaderScript(withhold);
  {
    vorx::SetTableGuard guard(vorx::SetTableLock);
    vorx::SetTable[0].subState = 1;
  }
  vorx::ScheduleFirmwareDownloads();
  const std::string overflow = "*Buffer overflow during firmware download to set ID 0";
  const int first = vorx.Logged(overflow);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return vorx.Logged(overflow) > first; }, 5s));
  // Each countdown ends in the same overflow again, until the eleventh.
  std::vector<std::int32_t> back_offs;
  for (int tick = 0; tick < 200 && SubStateOf(0) != 0; ++tick) {
    const int overflows = vorx.Logged(overflow) - first;
    if (static_cast<int>(back_offs.size()) < overflows) {
      vorx::SetTableGuard guard(vorx::SetTableLock);
      back_offs.push_back(vorx::SetTable[0].timer_countdown);
    }
    Ticks(1);
  }
  EXPECT_EQ(back_offs, (std::vector<std::int32_t>{5, 5, 5, 5, 5, 10, 10, 10, 10, 10}));
  EXPECT_TRUE(vorx.WaitLogged(
      "*** More than 10 buffer overflows downloading firmware to set ID 0; aborting download.", 2s))
      << vorx.Log();
  EXPECT_EQ(SubStateOf(0), 0);
  EXPECT_EQ(vorx::DownloadSlotState(0), vorx::download_slot::kFree);
}

TEST_F(FirmwareTest, SixForcedAtOnceFiveStartAndTheWatchdogDropsTheSilentOneForTheSixth) {
  WriteFile(Image(100 * 1024));
  std::vector<sim::IpSet*> sets;
  std::vector<std::string> dns;
  for (int i = 0; i < 6; ++i) {
    sets.push_back(&Set(i, 1024, 1, /*silent=*/true));
    dns.push_back("220" + std::to_string(1 + i));
  }
  ASSERT_EQ(Force(dns), 0);
  Ticks(vorx::kFirmwareScheduleTicks);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(WaitOn(*sets[i], 3, 1)) << i;
  EXPECT_EQ(ListStates(), (std::vector<int>{2, 2, 2, 2, 2, 3}));
  EXPECT_EQ(VorxSide::StateOf(5), vorx::set_state::kOnLine);

  // Four transfers go on, one block a burst; set 0 says nothing after 0x80.
  auto step = [&](int blocks) {
    for (int i = 1; i < 5; ++i) {
      sets[i]->SendPayload(blocks == 1 ? B("81 0400 01") : B("82"), 3);
      ASSERT_TRUE(WaitOn(*sets[i], 3, 1 + static_cast<std::size_t>(blocks))) << i;
    }
  };
  step(1);
  Ticks(vorx::kFirmwareCheckTicks - vorx::kFirmwareScheduleTicks);  // the watchdog arms
  step(2);
  EXPECT_EQ(vorx.Logged("* A set lost communication while downloading firmware."), 0);
  const std::size_t before = sets[0]->Messages().size();
  Ticks(vorx::kFirmwareCheckTicks);  // 30 s later: set 0 made no progress
  EXPECT_EQ(vorx.Logged("* A set lost communication while downloading firmware."), 1);
  EXPECT_TRUE(WaitMessage(*sets[0], B("1E0302")));
  EXPECT_EQ(sets[0]->Messages().size(), before + 1);
  EXPECT_EQ(VorxSide::StateOf(0), vorx::set_state::kFree);
  for (int i = 1; i < 5; ++i) EXPECT_EQ(vorx::DownloadSlotState(i), vorx::download_slot::kActive) << i;

  // The next scheduler run gives the free slot to the sixth.
  Ticks(vorx::kFirmwareScheduleTicks);
  EXPECT_TRUE(WaitOn(*sets[5], 3, 1));
  EXPECT_EQ(vorx::DownloadSlotState(5), vorx::download_slot::kPending);
  EXPECT_EQ(VorxSide::StateOf(5), vorx::set_state::kDownloadPending);
}

TEST_F(FirmwareTest, ABlockThatCannotLeaveIsLoggedOnceNeverCountedAndTheWatchdogEndsTheDownload) {
  WriteFile(Image(3000));
  Set(0, 1024, 8, /*silent=*/true);
  {
    // The set's transport peer is gone: every send to it fails with 15.
    vorx::SetTableGuard guard(vorx::SetTableLock);
    vorx::SetTable[0].socket_address.sin_port = htons(1);
    vorx::SetTable[0].subState = 1;
  }
  vorx::ScheduleFirmwareDownloads();
  const std::uint8_t start[] = {0x81, 0x04, 0x00, 0x08};
  const std::uint8_t next[] = {0x82};
  vorx::HandlePftpMsg(0, start, sizeof start);
  vorx::HandlePftpMsg(0, next, sizeof next);
  vorx::HandlePftpMsg(0, next, sizeof next);
  EXPECT_EQ(vorx.Logged("*** Firmware download to set ID 0 cannot send; transport result 15."), 1);
  EXPECT_EQ(vorx.Logged("Firmware download completed"), 0);
  EXPECT_EQ(vorx::DownloadSlotState(0), vorx::download_slot::kActive);
  vorx::CheckDownloadProgress();
  vorx::CheckDownloadProgress();
  EXPECT_EQ(vorx.Logged("* A set lost communication while downloading firmware."), 1);
  EXPECT_EQ(vorx::DownloadSlotState(0), vorx::download_slot::kFree);
  EXPECT_EQ(VorxSide::StateOf(0), vorx::set_state::kFree);
}

TEST_F(FirmwareTest, AnAlternateFileOutsideTheFolderIsRefusedAndTheModelKeepsItsDownloads) {
  WriteFile(Image(3000));
  // Only a regular file in the folder, with its mark, reached by no link out.
  std::filesystem::create_directories(folder_ / "alt");
  std::ofstream(folder_ / "alt" / "good.rom") << "FW Version Len071234567";
  std::ofstream(folder_ / "plain.rom") << "no mark here";
  std::ofstream(vorx.root() / "outside.rom") << "FW Version Len071234567";
  std::filesystem::create_symlink(vorx.root() / "outside.rom", folder_ / "link.rom");
  std::filesystem::create_symlink(folder_ / "alt" / "good.rom", folder_ / "inner.rom");
  const std::filesystem::path good = std::filesystem::canonical(folder_ / "alt" / "good.rom");
  EXPECT_EQ(vorx::CheckAlternateFirmwareFile("alt/good.rom", folder_), good);
  EXPECT_EQ(vorx::CheckAlternateFirmwareFile(good.c_str(), folder_), good);
  EXPECT_EQ(vorx::CheckAlternateFirmwareFile("inner.rom", folder_), good);
  for (const std::string& refused :
       {std::string("../outside.rom"), std::string("alt/../alt/good.rom"), std::string("link.rom"),
        std::string("plain.rom"), std::string("alt"), (vorx.root() / "outside.rom").string(),
        std::string("missing.rom"), std::string("")}) {
    EXPECT_EQ(vorx::CheckAlternateFirmwareFile(refused.c_str(), folder_), std::filesystem::path()) << refused;
  }

  // A download asked with a refused name ends; the model's own file stays in use.
  sim::IpSet& set = Set(0, 1024, 8, /*silent=*/true);
  {
    vorx::SetTableGuard guard(vorx::SetTableLock);
    std::snprintf(vorx::SetTable[0].setCharacteristics.alternateDownloadFile,
                  sizeof vorx::SetTable[0].setCharacteristics.alternateDownloadFile, "../../etc/passwd");
    vorx::SetTable[0].subState = 1;
  }
  vorx::ScheduleFirmwareDownloads();
  ASSERT_TRUE(WaitOn(set, 3, 1));
  set.SendPayload(B("81 0400 08"), 3);
  ASSERT_TRUE(vorx.WaitLogged("*** Download is unable to open the firmware download file.", 2s));
  EXPECT_EQ(vorx.Logged("disabling auto-downloads"), 0);
  EXPECT_EQ(vorx::DownloadSlotState(0), vorx::download_slot::kFree);
  EXPECT_STREQ(vorx::FirmwareFileOf(vorx::FirmwareFileId::kQ6104Phase2).version, kNewVersion);
  vorx::SetTableGuard guard(vorx::SetTableLock);
  EXPECT_EQ(vorx::SetTable[0].setCharacteristics.alternateDownloadFile[0], '\0') << "used once";
}

}  // namespace
}  // namespace kvt::ipsets

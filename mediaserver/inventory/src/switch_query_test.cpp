/*
 * Exercises the start-up query, the two inventory requests and the inventory's text functions
 * against fake links and planted system files. In the query tests no thread plays the core: each
 * sleep of the code under test runs a hook that answers what was sent since the last one, so waits
 * of many seconds pass at once. The platform tests build on the same fixture but return to the
 * default clock, because they start a real program and talk through a real pipe client. System
 * roots and kept inventory texts outlive a single test, so set-up resets the texts and tear-down
 * puts the roots back.
 */
#include "mediaserver/inventory/switch_query.h"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "mediaserver/inventory/cpu_usage.h"
#include "mediaserver/inventory/platform_inventory.h"
#include "mediaserver/inventory/switch_info.h"
#include "mediaserver/server/testing/fixture.h"
#include "mediaserver/signaling/signaling.h"
#include "mediaserver/signaling/signaling_tables.h"
#include "mediaserver/testsupport/client.h"
#include "platform/bytes.h"
#include "platform/net.h"
#include "platform/path.h"
#include "testsupport/wait.h"

namespace kvt::zbm::testing {
namespace {

using namespace std::chrono_literals;
using zebcsi::Op;
namespace req = zbmwire::req;
namespace notice = zbmwire::notice;

// Replaces the whole file and makes missing folders, so a test can change a planted value halfway
// or plant again after removing the tree.
void WriteFile(const std::filesystem::path& file, const std::string& text) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::trunc) << text;
}

// The core's answers, as kvt-core-emu builds them: the query's routing
// bytes, class 12 and what the answer is.
Bytes AnswerHead(std::size_t length, std::uint8_t what) {
  Bytes m = {0x74, static_cast<std::uint8_t>(length), 0xFF, 0xFF, 0xEF, 0xFF, 0xFF, 0xFF, 0xC0, 0x03, 0x00, 12, what};
  // Zero-fills up to the length but never cuts the 13 bytes of the head, so the offsets that the
  // callers write must lie below the length they pass.
  m.resize(std::max(length, m.size()), 0);
  return m;
}

// The start-up query against the fake link, on a clock of the test's: every
// sleep of the query first lets the "core" answer what was sent meanwhile,
// then moves the clock on.
class SwitchQueryTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    SignalingHandlersRegister();
    InventoryHandlersRegister();
    SignalingTablesReset();
    SwitchQueryReset();
    InventoryReset();
    zebcsi::Callbacks callbacks;
    callbacks.driver_event = CsiDriverEventCallback;
    callbacks.signaling_data = CsiSignalingDataCallback;
    // The link needs the server's own callbacks, since the answers fired by Respond reach the
    // query through them.
    ASSERT_EQ(csi_.Initialise(callbacks, &g_log_options), 0u);
    clock::FakeClock& fake = UseFakeClock(1000000);
    fake.SetAdvanceOnSleep(true);
    // The hook runs before the clock moves, so an answer carries the time at which the query began
    // to wait.
    fake.SetSleepHook([this](std::uint64_t) { Respond(); });
  }
  void TearDown() override {
    csi_.Shutdown();
    // The roots are not part of the fixture; left alone, later tests would read from this test's
    // folder.
    InventorySetSystemRoot("/");
    CpuUsageSetSystemRoot("/");
    ServerTest::TearDown();
  }

  // The link returns its whole list of sends each time, and seen_ marks how many have been dealt
  // with, so each send is answered once.
  void Respond() {
    const auto sends = csi_.CallsOf(Op::kSend);
    for (; seen_ < sends.size(); ++seen_) {
      const auto& send = sends[seen_];
      const auto handle = static_cast<std::uint16_t>(send.args[0]);
      send_times_.emplace_back(handle, fake_clock_->NowMs());
      if (handle == zbmwire::kWelqHandle) {
        // With no version set the core stays silent, but the send has already been noted above.
        if (version_) csi_.FireWelqData(*version_);
      } else if (answer_addresses_) {
        csi_.FireChannelData(handle, AddressAnswer(send.data, handle));
      }
    }
  }
  // The answer to an address query on channel `handle`, in the query's form.
  static Bytes AddressAnswer(const Bytes& query, std::uint16_t handle) {
    // Both halves come from the handle: channel 3 answers 0403 0103. A test can thus tell from an
    // address which channel it belongs to.
    const auto first = static_cast<std::uint16_t>(0x0400 + handle);
    const auto second = static_cast<std::uint16_t>(0x0100 + handle);
    Bytes m;
    // Byte 12 tells the query's form, and the answer has to use the same one. The long answer
    // takes 17 bytes, the short one 23.
    if (query.size() > 12 && query[12] == 0x60) {
      m = AnswerHead(17, 0x60);
      bytes::WriteBe16(&m[13], first);
      bytes::WriteBe16(&m[15], second);
    } else {
      m = AnswerHead(23, 0x00);
      bytes::WriteBe16(&m[13], first);
      bytes::WriteLe16(&m[21], second);
    }
    return m;
  }
  static Bytes VersionReply(std::uint8_t release, std::uint8_t index, std::uint8_t language, std::uint8_t kx64,
                            std::uint8_t length) {
    // The buffer always reaches byte 52 + index, whatever the length byte says. With length 54 and
    // index 2 there are 55 bytes, so that only the length byte can keep the query from reading the
    // last.
    Bytes m = AnswerHead(std::max<std::size_t>(length, 53u + index), 6);
    m[1] = length;
    m[20] = release;
    m[21] = 0x02;
    m[22] = index;
    m[23] = language;
    m[52 + index] = kx64;
    return m;
  }

  std::size_t WelqSends() const {
    std::size_t n = 0;
    for (const auto& [handle, at] : send_times_) n += handle == zbmwire::kWelqHandle ? 1 : 0;
    return n;
  }

  // Must go back to 0 whenever the link's calls are cleared, or the first new sends would be taken
  // as answered.
  std::size_t seen_ = 0;
  // Handle and fake time of each send, in order.
  std::vector<std::pair<std::uint16_t, std::uint64_t>> send_times_;
  std::optional<Bytes> version_;
  bool answer_addresses_ = true;
};

// A core that grants channels but answers no query at all: four tries of 5 s, then the full 5 s
// wait for addresses, and an error because none was counted.
TEST_F(SwitchQueryTest, WithoutAVersionReplyFourQueriesGoFiveSecondsApartAndTheShortFormFollows) {
  version_.reset();
  // The third open is refused, which ends the loop in the ordinary way and leaves the wait for
  // addresses in place.
  csi_.SetChannelLimit(2);
  answer_addresses_ = false;
  const std::uint64_t started = fake_clock_->NowMs();
  EXPECT_EQ(SwitchQueryAtStartup(), static_cast<int>(err::kNoSystemResources));
  std::vector<std::uint64_t> welq;
  std::vector<std::uint16_t> channels;
  for (const auto& [handle, at] : send_times_) {
    if (handle == zbmwire::kWelqHandle) {
      welq.push_back(at - started);
    } else {
      channels.push_back(handle);
    }
  }
  ASSERT_EQ(welq.size(), 4u);
  for (std::size_t i = 0; i < welq.size(); ++i) {
    // Try i has to wait out all the earlier ones, so the third goes at 10000 ms or up to 50 ms
    // later.
    EXPECT_GE(welq[i], 5000 * i);
    EXPECT_LT(welq[i], 5000 * i + 50);
  }
  EXPECT_TRUE(Logged("No response to software version query from Core Telephony"));
  const SwitchInfo info = SwitchQueryResults();
  EXPECT_FALSE(info.version_received);
  EXPECT_EQ(info.kx64_configuration, 0u);
  EXPECT_EQ(info.language, 0u);
  // Two channels (the link gives no more), each asked in the short form.
  ASSERT_EQ(channels.size(), 2u);
  for (const auto& send : csi_.CallsOf(Op::kSend)) {
    if (send.args[0] != zbmwire::kWelqHandle) {
      EXPECT_EQ(send.data.size(), 20u);
    }
  }
  EXPECT_TRUE(Logged("Requested 2 client addresses"));
  EXPECT_TRUE(Logged("Finished collecting client addresses"));
  // The wait for answers ended 5 s after the last open; then everything
  // the query held went back.
  EXPECT_GE(fake_clock_->NowMs() - started, 20000u + 5000u);
  for (std::uint16_t h : channels) EXPECT_FALSE(csi_.IsOpen(h));
  EXPECT_EQ(g_clients[kInternalClient].connected.load(), 0u);
  // The resource manager hears that the client has gone although it was never given an address.
  EXPECT_FALSE(rm_.CallsOf(zebresmgr::Op::kClientGone).empty());
  EXPECT_TRUE(rm_.CallsOf(zebresmgr::Op::kAddClientAddress).empty());
}

TEST_F(SwitchQueryTest, AddressesOfTheReleasesFormReachTheResourceManager) {
  struct Case {
    std::uint8_t release;
    std::uint8_t length;
    std::uint8_t want_kx64;
    bool long_form;
    bool vdi;
  };
  // 67 and 68 lie on either side of the change of form, 68 and 70 on either side of the VDI flag.
  const Case cases[] = {
      {67, 55, 9, false, false},  // length 55 reaches byte 54 = 52 + index
      {70, 55, 9, true, true},
      {68, 54, 0, true, false},  // the length byte stops short of 52 + index
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.release);
    SwitchQueryReset();
    rm_.ClearCalls();
    csi_.ClearCalls();
    // Goes with ClearCalls above, as the link's list starts again from nothing.
    seen_ = 0;
    send_times_.clear();
    csi_.SetChannelLimit(3);
    version_ = VersionReply(c.release, 2, 5, 9, c.length);
    EXPECT_EQ(SwitchQueryAtStartup(), 0);
    const SwitchInfo info = SwitchQueryResults();
    EXPECT_TRUE(info.version_received);
    EXPECT_EQ(info.release, c.release);
    EXPECT_EQ(info.variation, 2u);
    EXPECT_EQ(info.language, 5u);
    EXPECT_EQ(info.kx64_configuration, c.want_kx64);
    EXPECT_EQ(info.new_release, c.long_form);
    EXPECT_EQ(info.vdi, c.vdi);
    EXPECT_EQ(info.client_addresses, 3u);
    // The first query was answered, so no second one may follow.
    EXPECT_EQ(WelqSends(), 1u);
    auto added = rm_.CallsOf(zebresmgr::Op::kAddClientAddress);
    ASSERT_EQ(added.size(), 3u);
    for (const auto& call : added) {
      // The handle is worked out from the first half and then used to check the second, so a
      // short-form answer read in the wrong byte order would fail here.
      const auto handle = static_cast<std::uint16_t>(call.args[0] - 0x0400);
      EXPECT_EQ(call.args[1], 0x0100 + handle);
    }
    for (const auto& send : csi_.CallsOf(Op::kSend)) {
      if (send.args[0] != zbmwire::kWelqHandle) {
        EXPECT_EQ(send.data.size(), c.long_form ? 15u : 20u);
      }
    }
  }
  char line[96];
  // The release is logged in hex, so 70 appears as 46.
  std::snprintf(line, sizeof line, "Switch version: WELQ release %02X, variation 02, KX64 configuration 9", 70);
  EXPECT_TRUE(Logged(line));
  // The logged count is one more than the addresses counted before, so it starts at 1.
  EXPECT_TRUE(Logged("Adding client address: 0401 0101 (response count = 1)"));
  EXPECT_TRUE(Logged("Adding client address: 0403 0103 (response count = 3)"));
}

// Each field follows straight on the one before: address at 0, switch data at 4, language at 62,
// release text at 63 (24 bytes), version text at 87 (16), memory at 103 (4), host name at 107
// (20), KX64 at 127 and the tail at 128 (8), 136 bytes in all.
TEST_F(SwitchQueryTest, TheSwitchConfigurationCarriesItsFieldsAtTheirOffsets) {
  {
    registry::Key key;
    ASSERT_EQ(registry::CreateKey(kPlatformServicesKey, &key), 0u);
    // The three values are shortened and joined to "R7 FP3 MR 12 build 3456". That is 23
    // characters, which with the NUL fill the 24-byte field exactly.
    ASSERT_EQ(key.SetString("Rls ID", "R7"), 0u);
    ASSERT_EQ(key.SetString("Release", "Feature Pack 3"), 0u);
    ASSERT_EQ(key.SetString("Version", "Maintenance Release 12 build 3456"), 0u);
  }
  WriteFile(root_.path() / "sys/proc/stat", "cpu  1 2 3 4\ncpu0 1 2 3 4\n");
  WriteFile(root_.path() / "sys/proc/meminfo", "MemTotal:        1048576 kB\n");
  CpuUsageSetSystemRoot(root_.path() / "sys");
  ASSERT_EQ(CpuUsageInit(), 0);
  csi_.SetChannelLimit(1);
  // Index 0 puts the KX64 value 6 at byte 52, well within the length of 60. Language 4 and this 6
  // must come back in the configuration.
  version_ = VersionReply(70, 0, 4, 6, 60);
  ASSERT_EQ(SwitchQueryAtStartup(), 0);
  g_published_address.store(0x0A02A8C0);  // 192.168.2.10
  std::array<std::uint8_t, zebcsi::kSwitchDataSize> data{};
  // Neighbouring bytes differ, so a copy that is off by one place shows up in the comparison.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(0xA0 + i);
  data[0] = 2;  // switch type 2
  data[1] = 0;
  csi_.SetSwitchData(data, {});

  // The start-up query cleared the internal client when it ended, so it is set up again here under
  // another name.
  SetUpInternal(2, "vorx");
  EXPECT_EQ(InternalRequest(req::kSwitchConfiguration, 9), 0);
  ASSERT_EQ(Received().size(), 1u);
  zbmwire::Response response;
  ASSERT_EQ(zbmwire::DecodeResponse(Received()[0], &response), 0u);
  EXPECT_EQ(response.code, 0x1001);
  EXPECT_EQ(response.request_id, 9u);
  ASSERT_EQ(response.payload.size(), 136u);
  const std::uint8_t* p = response.payload.data();
  EXPECT_EQ(Bytes(p, p + 4), (Bytes{192, 168, 2, 10}));  // what VORX reads at 0
  EXPECT_EQ(p[62], 4u);                                   // and at 62
  EXPECT_TRUE(std::equal(data.begin(), data.end(), p + 4));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(p + 63)), "R7 FP3 MR 12 build 3456");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(p + 87)), VersionText());
  std::uint32_t memory = 0;
  // Copied out because offset 103 is not aligned for a 32-bit read.
  std::memcpy(&memory, p + 103, 4);
  // 1048576 kB is 1 GiB.
  EXPECT_EQ(memory, 1024u * 1024 * 1024);
  std::string host;
  net::HostName(&host);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(p + 107)), host.substr(0, 19));
  EXPECT_EQ(p[127], 6u);
  // The four tail values 51, 1, 408 and 4084, low byte first.
  EXPECT_EQ(Bytes(p + 128, p + 136), (Bytes{51, 0, 1, 0, 0x98, 0x01, 0xF4, 0x0F}));
  EXPECT_TRUE(Logged("vorx (31) Req 9: switch configuration"));
  EXPECT_TRUE(Logged("vorx (31) Rsp 9: switch configuration - result = 0"));

  // Another switch type has no tail; more memory than a u32 holds reads as
  // the most it can say.
  data[0] = 3;
  csi_.SetSwitchData(data, {});
  WriteFile(root_.path() / "sys/proc/meminfo", "MemTotal:        8388608 kB\n");
  // Run again after the file was rewritten and before the new memory figure is asked for.
  ASSERT_EQ(CpuUsageInit(), 0);
  EXPECT_EQ(InternalRequest(req::kSwitchConfiguration, 10), 0);
  ASSERT_EQ(zbmwire::DecodeResponse(Received().back(), &response), 0u);
  ASSERT_EQ(response.payload.size(), 136u);
  EXPECT_EQ(Bytes(response.payload.begin() + 128, response.payload.end()), Bytes(8, 0));
  std::memcpy(&memory, response.payload.data() + 103, 4);
  // 8388608 kB is 8 GiB, twice what 32 bits can count.
  EXPECT_EQ(memory, 0xFFFFFFFFu);

  // A failed query is answered with its error and nothing else.
  csi_.SetResult(Op::kSwitchConfiguration, err::kNotReady, 1);
  // The handler returns the same error that it sends to the client.
  EXPECT_EQ(InternalRequest(req::kSwitchConfiguration, 11), static_cast<int>(err::kNotReady));
  ASSERT_EQ(zbmwire::DecodeResponse(Received().back(), &response), 0u);
  EXPECT_EQ(response.result, err::kNotReady);
  EXPECT_TRUE(response.payload.empty());
}

// The text is kept after the first call, even when that call failed. A value added later shows
// after InventoryReset, not before, and the repeated call returns 0 with the kept text.
TEST_F(SwitchQueryTest, TheReleaseTextIsReadOnceAndAMissingKeyIsTheFirstCallsError) {
  char text[24];
  EXPECT_EQ(ReleaseText(text, sizeof text), static_cast<int>(err::kFileNotFound));
  EXPECT_STREQ(text, "");
  registry::Key key;
  ASSERT_EQ(registry::CreateKey(kPlatformServicesKey, &key), 0u);
  ASSERT_EQ(key.SetString("Version", "9"), 0u);
  EXPECT_EQ(ReleaseText(text, sizeof text), 0);  // kept from the first call
  EXPECT_STREQ(text, "");
  InventoryReset();
  EXPECT_EQ(ReleaseText(text, sizeof text), 0);
  // Each part is followed by a space, and the last one keeps it when the buffer has room.
  EXPECT_STREQ(text, "9 ");
  ASSERT_EQ(key.DeleteValue("Version"), 0u);
  ASSERT_EQ(key.SetString("Release", "Feature Pack 1"), 0u);
  InventoryReset();
  // A missing Version is reported as an error, yet the part made from Release is still delivered.
  // The reverse case above, Version without Release, counts as success.
  EXPECT_EQ(ReleaseText(text, sizeof text), static_cast<int>(err::kFileNotFound));
  EXPECT_STREQ(text, "FP1 ");
}

TEST(InventoryTexts, ProcessorNames) {
  struct Case {
    const char* vendor;
    const char* identifier;
    std::uint32_t mhz;
    const char* want;
  };
  // Speeds below 1000 stay in MHz; from 1000 on they are GHz rounded to one decimal, so 1999 gives
  // 2.0 and 1049 gives 1.0. An Intel model without a name leaves two spaces after "Intel", and an
  // unknown vendor shows the identifier instead.
  const Case cases[] = {
      {"GenuineIntel", "x86 Family 6 Model 8 Stepping 3", 2600, "Pentium III 2.6 GHz"},
      {"GenuineIntel", "x86 Family 6 Model 1 Stepping 1", 1999, "Pentium Pro 2.0 GHz"},
      {"GenuineIntel", "x86 Family 6 Model 6 Stepping 0", 466, "Celeron 466 MHz"},
      {"GenuineIntel", "x86 Family 6 Model 4 Stepping 0", 300, "Pentium II 300 MHz"},
      {"GenuineIntel", "x86 Family 6 Model 85 Stepping 7", 2100, "Intel  2.1 GHz"},
      {"GenuineIntel", "x86 Family 15 Model 2 Stepping 9", 1000, "Pentium 4 1.0 GHz"},
      {"GenuineIntel", "x86 Family 4 Model 0 Stepping 0", 66, "Intel 486 66 MHz"},
      {"GenuineIntel", "x86 Family 5 Model 2 Stepping 0", 999, "Pentium 999 MHz"},
      {"GenuineIntel", "x86 Family 7 Model 0 Stepping 0", 800, "Itanium 800 MHz"},
      {"GenuineIntel", "x86 Family 25 Model 0 Stepping 0", 1049, "Intel  1.0 GHz"},
      {"AuthenticAMD", "x86 Family 23 Model 1 Stepping 1", 3350, "AMD 3.4 GHz"},
      {"CyrixInstead", "x86 Family 5", 200, "Cyrix 200 MHz"},
      {"CentaurHauls", "x86 Family 6", 1200, "Centaur 1.2 GHz"},
      {"HygonGenuine", "x86 Family 24 Model 0 Stepping 1", 2000, "x86 Family 24 Model 0 Stepping 1 2.0 GHz"},
  };
  for (const Case& c : cases) EXPECT_EQ(CpuNameText(c.vendor, c.identifier, c.mhz), c.want) << c.identifier;
}

TEST(InventoryTexts, DiskSizesAndCardProfiles) {
  constexpr std::uint64_t kMiB = 1024 * 1024;
  // Sizes go over to GB above 1024 MB, not at it. 476940 MB divided by 1024 is 465.76.
  EXPECT_EQ(SizeText(512 * kMiB), "512 MB");
  EXPECT_EQ(SizeText(1024 * kMiB), "1024 MB");
  EXPECT_EQ(SizeText(1536 * kMiB), "1.50 GB");
  EXPECT_EQ(SizeText(476940 * kMiB), "465.76 GB");

  struct Case {
    const char* profile;
    const char* want;
  };
  // A profile is pairs of lines, slot number then card id. Four slots are always shown, with "-"
  // for an empty one, and the fifth appears just when it holds a card. Blank lines and carriage
  // returns are passed over, and an unknown id such as 4242 is shown as it is.
  const Case cases[] = {
      {"1\n2459\n2\n0\n3\n1801\n4\n5600\n5\n0\n", "NIC - ZVQ WAN"},
      {"1\r\n0002\r\n\r\n2\r\n1036\r\n3\r\n4242\r\n", "NIC Modem 4242 -"},
      {"3\n245D\n9\n1801\n", "- - NIC -"},        // slot 9 ends the reading
      {"1\n0442\n2\n", "Modem - - -"},              // a missing id line too
      {"5\n1033\n", "- - - - Modem"},
      {"", "- - - -"},
  };
  for (const Case& c : cases) EXPECT_EQ(CardsText(c.profile), c.want) << c.profile;
}

// The inventory read from a planted system, the cards from a planted
// slot-scan tool, the gateway from a planted routing table.
class PlatformTest : public SwitchQueryTest {
 protected:
  void SetUp() override {
    SwitchQueryTest::SetUp();
    // Has to follow the base set-up, which puts the fake clock in place.
    clock::SetDefault(nullptr);  // the slot scan runs a real program
    sys_ = root_.path() / "sys";
    InventorySetSystemRoot(sys_);
    // The second processor has another vendor, so the expected Pentium name shows that the first
    // entry counts. 1999.450 MHz must read as 2.0 GHz.
    WriteFile(sys_ / "proc/cpuinfo",
              "processor\t: 0\nvendor_id\t: GenuineIntel\ncpu family\t: 6\nmodel\t\t: 8\nmodel name\t: x\n"
              "stepping\t: 3\ncpu MHz\t\t: 1999.450\n\nprocessor\t: 1\nvendor_id\t: AuthenticAMD\n");
    // The boot time is 22:13 UTC on 14 November 2023, which is why the time zone is set below.
    WriteFile(sys_ / "proc/stat", "cpu  1 2 3\nbtime 1700000000\nprocesses 5\n");
    // Sizes are in sectors of 512 bytes. sda comes to 465.76 GB, and the 1 MB of sdb would not
    // change that figure, but loop0 added in would make it 466.24.
    WriteFile(sys_ / "sys/block/loop0/size", "999999\n");
    WriteFile(sys_ / "sys/block/sda/size", "976773168\n");
    WriteFile(sys_ / "sys/block/sda/device/model", "disk\n");
    WriteFile(sys_ / "sys/block/sdb/size", "2048\n");
    WriteFile(sys_ / "sys/block/sdb/device/model", "disk\n");
    WriteFile(sys_ / "sys/class/dmi/id/bios_version", "KVTB3-1.04\n");
    Route("0A000001");
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    // The slot-scan tool writes its profile into its working folder.
    ::setenv("QRCurrent", "C:\\Tools", 1);
    WriteFile(SlotSurveyProgram(),
              "#!/bin/sh\nprintf '1\\n2459\\n2\\n0\\n3\\n1801\\n4\\n5600\\n5\\n0\\n' > \"$1\"\n");
    ::chmod(SlotSurveyProgram().c_str(), 0755);
    TimerTableClear();
    // The slot starts with period 0; the first platform request gives it its real period.
    GatewayWatchSlotSet(TimerSlotAdd(IpWatchTimerTick, 0));
    // Last, so that no client can ask before the files and the timer slot are there.
    ASSERT_EQ(PipeServerStart(), 0);
  }
  void TearDown() override {
    ::unsetenv("QRCurrent");
    SwitchQueryTest::TearDown();
  }
  // A routing table whose default route goes through `gateway` (hex, as the
  // kernel writes it: 0A000001 is 1.0.0.10).
  void Route(const std::string& gateway) {
    WriteFile(sys_ / "proc/net/route",
              "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
              "eth0\t00000000\t" + gateway + "\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
              "eth0\t0000A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n");
  }
  // Splits a block at its NULs. A closing extra NUL gives an empty last text, which is why the
  // expected lists end in "", and characters after the last NUL are dropped.
  static std::vector<std::string> Texts(const Bytes& block) {
    std::vector<std::string> texts;
    std::string text;
    for (std::uint8_t c : block) {
      if (c != 0) {
        text.push_back(static_cast<char>(c));
        continue;
      }
      texts.push_back(text);
      text.clear();
    }
    return texts;
  }

  std::filesystem::path sys_;
};

TEST_F(PlatformTest, TheBlockDescribesThePlatformAndStartsTheGatewayWatch) {
  zbmtest::Client client;
  ASSERT_EQ(client.Connect(), 0u);
  ASSERT_EQ(client.Request(req::kPlatformInformation, 3, Bytes{0}), 0u);
  std::optional<Bytes> message = client.WaitResponse(0x1002, 3, 3000);
  ASSERT_TRUE(message);
  zbmtest::Answer answer;
  ASSERT_TRUE(zbmtest::ParseResponse(*message, &answer));
  ASSERT_EQ(answer.result, 0u);
  EXPECT_EQ(Texts(answer.payload), (std::vector<std::string>{"KVT-3000", "Pentium III 2.0 GHz", "465.76 GB",
                                                              "NIC - ZVQ WAN", "11/14/23 10:13 PM", "1.0.0.10", ""}));
  // The watch starts once the answer is out.
  EXPECT_TRUE(testsupport::WaitUntil(
      [] { return TimerSlotPeriod(GatewayWatchSlot()) == kGatewayWatchPeriod && SetHas(g_platform_watchers, 0); },
      2s));
  // Flags 0: the response only.
  EXPECT_TRUE(client.Drain(100).empty());

  // A new gateway is told to the watchers once.
  Route("FE01A8C0");
  IpWatchTimerTick();
  IpWatchTimerTick();
  std::vector<Bytes> notices;
  for (const Bytes& m : client.Drain(200)) {
    if (zbmtest::NoticeCode(m) == notice::kDefaultGatewayChanged) notices.push_back(zbmtest::NoticePayload(m));
  }
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(notices[0].data())), "192.168.1.254");
  EXPECT_EQ(notices[0].back(), 0u);

  // Later requests keep the block and refresh the gateway only.
  WriteFile(sys_ / "sys/class/dmi/id/bios_version", "Version 4.0 beta\n");
  // With no routing table the gateway turns to "None", while the board name stays, although its
  // source file was changed just above.
  std::filesystem::remove(sys_ / "proc/net/route");
  char block[256];
  std::uint16_t size = sizeof block;
  ASSERT_EQ(PlatformInfoText(block, &size), 0);
  EXPECT_EQ(Texts(Bytes(block, block + size)).at(5), "None");
  EXPECT_EQ(Texts(Bytes(block, block + size)).at(0), "KVT-3000");
  InventoryReset();
  char text[64];
  ASSERT_EQ(MainboardText(text, sizeof text), 0);
  // After the reset the changed file is read. It names no known board, so just the version number
  // is taken from it.
  EXPECT_STREQ(text, "MB BIOS 4.0");
}

// One failing item does not fail the block: PlatformInfoText still returns 0. The gateway has its
// own word, "None", where the others show "Unknown".
TEST_F(PlatformTest, EachFailingItemShowsUnknownAndTheAnswerIsCutTo128Bytes) {
  std::filesystem::remove_all(sys_);
  ::setenv("QRCurrent", "C:\\Nowhere", 1);
  char block[256];
  std::uint16_t size = sizeof block;
  ASSERT_EQ(PlatformInfoText(block, &size), 0);
  EXPECT_EQ(Texts(Bytes(block, block + size)),
            (std::vector<std::string>{"Unknown", "Unknown", "Unknown", "Unknown", "Unknown", "None", ""}));

  // A mainboard name from the registry and a processor's identifier, which
  // together pass what one response carries.
  InventoryReset();
  // The tree was removed above, so this file is all there is of the system, and the disk and card
  // texts stay "Unknown".
  WriteFile(sys_ / "proc/cpuinfo", "vendor_id\t: HygonGenuine\ncpu family\t: 24\nmodel\t\t: 1\nstepping\t: 2\n"
                                   "cpu MHz\t\t: 2000\n");
  registry::Key key;
  ASSERT_EQ(registry::CreateKey(kPlatformServicesKey, &key), 0u);
  ASSERT_EQ(key.SetString("Motherboard", std::string(120, 'M')), 0u);
  zbmtest::Client client;
  ASSERT_EQ(client.Connect(), 0u);
  ASSERT_EQ(client.Request(req::kPlatformInformation, 4, Bytes{0}), 0u);
  std::optional<Bytes> message = client.WaitResponse(0x1002, 4, 3000);
  ASSERT_TRUE(message);
  zbmtest::Answer answer;
  ASSERT_TRUE(zbmtest::ParseResponse(*message, &answer));
  // With their NULs the texts take 65, 41, 8 and 8 bytes, 122 in all, so the next "Unknown"
  // crosses the limit and is cut, its last byte becoming the NUL.
  ASSERT_EQ(answer.payload.size(), 128u);
  EXPECT_EQ(answer.payload.back(), 0u);
  // The board name itself is held to 64 of its 120 characters.
  EXPECT_EQ(Texts(answer.payload).at(0), std::string(64, 'M'));
  EXPECT_EQ(Texts(answer.payload).at(1), "x86 Family 24 Model 1 Stepping 2 2.0 GHz");

  // The one board model that shows its product version.
  ASSERT_EQ(key.SetString("Motherboard", "KVT-4000"), 0u);
  ASSERT_EQ(key.SetString("Product Version", "B2"), 0u);
  char text[64];
  // No InventoryReset is needed between these calls: MainboardText reads the registry anew, and
  // the kept text belongs to the block.
  ASSERT_EQ(MainboardText(text, sizeof text), 0);
  EXPECT_STREQ(text, "KVT-4000 B2");
  ASSERT_EQ(key.SetString("Motherboard", "X"), 0u);  // one byte is not a name
  EXPECT_EQ(MainboardText(text, sizeof text), static_cast<int>(err::kFileNotFound));
  // An empty request is refused.
  ASSERT_EQ(client.Request(req::kPlatformInformation, 5), 0u);
  message = client.WaitResponse(0x1002, 5, 3000);
  ASSERT_TRUE(message);
  ASSERT_TRUE(zbmtest::ParseResponse(*message, &answer));
  EXPECT_EQ(answer.result, err::kInvalidData);
}

TEST_F(PlatformTest, FlagsAskForOneNoticePerAdapterModemAndDisk) {
  // A serial port counts as a modem through its interface text; ttyS0 has none and must bring no
  // notice.
  WriteFile(sys_ / "sys/class/tty/ttyACM0/device/interface", "CDC Abstract Control Model\n");
  WriteFile(sys_ / "sys/class/tty/ttyS0/dev", "4:64\n");
  // Type 0 is a disk and type 5 a CD drive, and the first number of the folder's name is the port.
  // Padding after vendor, model and revision is to be dropped, and parts that are missing are left
  // out.
  WriteFile(sys_ / "sys/class/scsi_device/0:0:0:0/device/type", "0\n");
  WriteFile(sys_ / "sys/class/scsi_device/0:0:0:0/device/vendor", "ATA     \n");
  WriteFile(sys_ / "sys/class/scsi_device/0:0:0:0/device/model", "ST380011A       \n");
  WriteFile(sys_ / "sys/class/scsi_device/0:0:0:0/device/rev", "3.06\n");
  WriteFile(sys_ / "sys/class/scsi_device/1:0:1:0/device/type", "5\n");
  WriteFile(sys_ / "sys/class/scsi_device/1:0:1:0/device/model", "DVD-ROM  X\n");
  WriteFile(sys_ / "sys/class/scsi_device/2:0:0:0/device/type", "0\n");  // port 2 is not looked at
  std::vector<net::InterfaceRow> interfaces;
  ASSERT_EQ(net::InterfaceTable(&interfaces), 0u);
  std::size_t nics = 0;
  // The adapters are those of the machine that runs the test, so their number is counted here
  // instead of being fixed.
  for (const net::InterfaceRow& row : interfaces) nics += row.ethernet ? 1 : 0;

  zbmtest::Client client;
  ASSERT_EQ(client.Connect(), 0u);
  // 7 is 1 + 2 + 4: adapters, modems and disks together.
  ASSERT_EQ(client.Request(req::kPlatformInformation, 6, Bytes{7}), 0u);
  ASSERT_TRUE(client.WaitResponse(0x1002, 6, 3000));
  std::vector<std::string> texts;
  for (const Bytes& m : client.Drain(1000)) {
    if (zbmtest::NoticeCode(m) != notice::kPlatformDevice) continue;
    const Bytes payload = zbmtest::NoticePayload(m);
    EXPECT_EQ(payload.back(), 0u);
    texts.emplace_back(reinterpret_cast<const char*>(payload.data()));
  }
  // Three more than the adapters: one modem, one disk and one CD drive. The checks below also fix
  // the order, adapters first and drives last.
  ASSERT_EQ(texts.size(), nics + 3) << ::testing::PrintToString(texts);
  for (std::size_t i = 0; i < nics; ++i) {
    EXPECT_EQ(texts[i].rfind("NIC: ", 0), 0u) << texts[i];
    EXPECT_NE(texts[i].find("\r\n\tMAC\t"), std::string::npos) << texts[i];
  }
  EXPECT_EQ(texts[nics], "Modem: CDC Abstract Control Model");
  EXPECT_EQ(texts[nics + 1], "HD: ATA ST380011A 3.06");
  EXPECT_EQ(texts[nics + 2], "CD: DVD-ROM X");

  std::filesystem::remove_all(sys_ / "sys/class/tty");
  // Asked directly, the sender reports that there is no modem; the platform request does not pass
  // this result on.
  EXPECT_EQ(ModemInfoSend(&g_clients[0]), static_cast<int>(err::kDeviceNotConnected));
}

// Two clocks are at work: the fake one lets the scan's second pass at once, while the script
// really sleeps for 3 s. Returning within 2.5 s of real time shows that the program was not waited
// for.
TEST_F(PlatformTest, ASlotScanThatOverrunsItsSecondIsLeftBehind) {
  WriteFile(SlotSurveyProgram(), "#!/bin/sh\nsleep 3\n");
  UseFakeClock(0).SetAdvanceOnSleep(true);  // its second passes at once
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(SlotSurveyRun(), static_cast<int>(err::kTimeout));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2500ms);
  char text[64];
  // The script wrote no profile, so there are no cards to read.
  EXPECT_EQ(PciCardsText(text, sizeof text), static_cast<int>(err::kFileNotFound));
  std::filesystem::remove(SlotSurveyProgram());
  // A missing program is an error too, whichever code it gives.
  EXPECT_NE(SlotSurveyRun(), 0);
}

}  // namespace
}  // namespace kvt::zbm::testing

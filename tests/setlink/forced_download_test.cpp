// A firmware download forced by a management tool, through the whole chain
// as real processes: kvt-oam asks a running VORX over its OAM pipe, and an
// emulated set on line takes the load with its own loader, reboots with the
// image's version and comes back on line without a second download. The
// image is made here, beside a copy of VORX, whose folder is its firmware
// folder.

#include <algorithm>
#include <thread>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "chain_fixture.h"
#include "platform/bytes.h"

namespace kvt {
namespace {

using namespace std::chrono_literals;
using chain::Bytes;
using chain::kDefaultCoreHwid;

constexpr const char* kImageVersion = "0602B70";
// Newer than the image: only a forced download sends it.
constexpr const char* kSetVersion = "0602B90";
const std::string kDownloading = "  Downloading firmware  ";

Bytes Text(const std::string& head_hex, const std::string& text) {
  Bytes b;
  EXPECT_TRUE(bytes::ParseHex(head_hex, &b)) << head_hex;
  b.insert(b.end(), text.begin(), text.end());
  return b;
}

// 3000 bytes that differ block by block, with the version mark inside.
Bytes Image() {
  Bytes image(3000);
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 7 + i / 1024);
  const std::string mark = std::string("FW Version Len07") + kImageVersion;
  std::copy(mark.begin(), mark.end(), image.begin() + 1500);
  return image;
}

class ForcedDownloadTest : public chain::ChainTest {
 protected:
  // A copy of VORX in a folder of its own, with the q6104 phase 2 image.
  void VorxBesideTheImage(const Bytes& image) {
    const std::filesystem::path bin = root_.path() / "bin";
    std::filesystem::create_directories(bin);
    std::filesystem::copy_file(testsupport::BinDir() / "vorx", bin / "vorx");
    std::ofstream(bin / "Q6104Phase2.rom", std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    vorx_program_ = bin / "vorx";
  }
  // kvt-oam with these words: exit status and output.
  std::pair<int, std::string> Oam(const std::vector<std::string>& words) {
    std::vector<std::string> argv = {"kvt-oam"};
    argv.insert(argv.end(), words.begin(), words.end());
    auto tool = Start(argv, ("oam-" + std::to_string(++tools_) + ".out").c_str());
    const int status = tool->Wait(20s).value_or(-1);
    return {status, tool->Output()};
  }
  // The channel-3 payloads the set received.
  static std::vector<Bytes> Loader(const sim::IpSet& set) {
    std::vector<Bytes> out;
    for (const sim::DeliveredPayload& d : set.Delivered()) {
      if (d.channel == 3) out.push_back(d.payload);
    }
    return out;
  }
  std::size_t Logged(const std::string& text) const {
    const std::string log = VorxLog();
    std::size_t n = 0;
    for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }
  Bytes StartMessage() const {
    Bytes m = Text("1E1D0E 6300 726F6D2E62696E00 766572302E353400", "");
    m.push_back(static_cast<std::uint8_t>(port_ >> 8));
    m.push_back(static_cast<std::uint8_t>(port_));
    m.insert(m.end(), {0x00, 0x00});
    const std::uint32_t address = inet_addr(testsupport::FirstHostAddress().c_str());  // network order
    const auto* a = reinterpret_cast<const std::uint8_t*>(&address);
    m.insert(m.end(), a, a + 4);
    return m;
  }
  int tools_ = 0;
};

TEST_F(ForcedDownloadTest, KvtOamForcesADownloadThatTheSetTakesAndItComesBackOnLineWithTheImagesVersion) {
  const Bytes image = Image();
  VorxBesideTheImage(image);
  ASSERT_EQ(core_control_.Run(std::string("known add dn=2201 hwid=") + kDefaultCoreHwid), 0u);
  ASSERT_NO_FATAL_FAILURE(StartServers());
  ASSERT_TRUE(WaitForVorxLog("Firmware Version of the Q6104 Phase 2 download file is 0602B70")) << VorxLog();
  sim::IpSetOptions options = SetOptions("loader");
  options.loader = true;
  options.fw_version = kSetVersion;
  options.burst = 2;  // two bursts: the first full one shows the progress bar
  sim::IpSet* set = BootSet(options);
  ASSERT_NE(set, nullptr);
  sim::LoaderScript reboot;
  reboot.reboot_with_new_version = true;
  set->SetLoaderScript(reboot);
  ASSERT_TRUE(WaitForVorxLog("DN:  2201 is ON line", 20s)) << Why(set);
  // The set is newer than the image: nothing is downloaded unasked.
  std::this_thread::sleep_for(6s);  // past a scheduler period
  ASSERT_EQ(Logged("is being upgraded"), 0u) << VorxLog();
  auto [listed, list] = Oam({"list"});
  ASSERT_EQ(listed, 0) << list;
  EXPECT_NE(list.find("2201 0 state 1 port "), std::string::npos) << list;
  EXPECT_NE(list.find(std::string("firmware \"") + kSetVersion + "\""), std::string::npos) << list;
  const std::size_t before = set->Messages().size();

  // Request 3 for DN 2201: done.
  auto [forced, reply] = Oam({"raw", "090003013232303100"});
  ASSERT_EQ(forced, 0) << reply;
  EXPECT_EQ(reply, "0C 00 64 00 00 00 00 00 00 00 00 00\n");
  ASSERT_TRUE(WaitForVorxLog("Helmview forcing firmware download to set 2201 ")) << VorxLog();

  // The scheduler starts it: version on line 3, the downloading text on
  // line 2, then the start message with VORX's port and address.
  ASSERT_TRUE(WaitForMessage(set, StartMessage(), 15s)) << Dump(set);
  std::vector<Bytes> messages = set->Messages();
  const int start = chain::Find(messages, StartMessage(), static_cast<int>(before));
  ASSERT_GE(start, static_cast<int>(before) + 2) << Dump(set);
  EXPECT_EQ(messages[static_cast<std::size_t>(start - 2)], Text("17131904 40", std::string(7, ' ') + kImageVersion));
  EXPECT_EQ(messages[static_cast<std::size_t>(start - 1)], Text("171D1904 20", kDownloading));
  // The log file keeps a line's inner line end as the characters \r\n.
  ASSERT_TRUE(WaitForVorxLog(std::string("is being upgraded\\r\\n from firmware load ") + kSetVersion + " to " +
                             kImageVersion))
      << VorxLog();

  // The loader: 80 answered by 00; 81 with block size 1024 and burst 2 gets
  // 17 03 0A, 19 04 00 06 and the screens again, then the blocks, the
  // progress bar after the full first burst, and the last block on 82.
  ASSERT_TRUE(WaitForVorxLog("Firmware download completed for set ID 0.", 20s)) << Dump(set);
  EXPECT_TRUE(WaitForVorxLog("* Download closing signaling port ")) << VorxLog();
  // VORX logs the end as it sends the last block: the set has it soon after.
  ASSERT_TRUE(farm_.WaitUntil([&] { return Loader(*set).size() >= 4; }, 10s)) << Dump(set);
  const std::vector<Bytes> loader = Loader(*set);
  EXPECT_EQ(loader[0], Bytes{0x00});
  Bytes block1 = {0x02}, block2 = {0x02}, block3 = {0x02};
  block1.insert(block1.end(), image.begin(), image.begin() + 1024);
  block2.insert(block2.end(), image.begin() + 1024, image.begin() + 2048);
  block3.insert(block3.end(), image.begin() + 2048, image.end());
  EXPECT_EQ(std::vector<Bytes>(loader.begin() + 1, loader.begin() + 4), (std::vector<Bytes>{block1, block2, block3}));
  bool opened = false;
  for (const sim::DeliveredPayload& d : set->Delivered())
    opened = opened || (d.channel == 1 && d.payload == Text("17030A 19040006", ""));
  EXPECT_TRUE(opened) << Dump(set);
  EXPECT_TRUE(chain::Has(set->Messages(), Text("171D1904 00", "->" + std::string(20, '\x83') + "<-"))) << Dump(set);

  // The set reboots with the image's version and goes on line again; its
  // version now matches the image, so nothing more is sent.
  ASSERT_TRUE(farm_.WaitUntil([&] { return set->fw_version() == kImageVersion; }, 10s)) << Dump(set);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return Logged("DN:  2201 is ON line") >= 2; }, 30s)) << VorxLog();
  EXPECT_TRUE(WaitForVorxLog(std::string("    IP set type Q6104 Phase 2. Firmware Version ") + kImageVersion + "."))
      << VorxLog();
  std::this_thread::sleep_for(6s);  // past a scheduler period
  EXPECT_EQ(Logged("is being upgraded"), 1u) << VorxLog();
  EXPECT_EQ(Logged("Firmware download completed for set ID 0."), 1u);
  std::tie(listed, list) = Oam({"list"});
  ASSERT_EQ(listed, 0) << list;
  EXPECT_NE(list.find("2201 0 state 1 port "), std::string::npos) << list;
  EXPECT_NE(list.find(std::string("firmware \"") + kImageVersion + "\""), std::string::npos) << list;
}

}  // namespace
}  // namespace kvt

/*
 * Runs the driver sets against an emulated media device and checks them from three sides: the
 * journal of device requests, the log, and packets exchanged over loopback sockets. Each test
 * installs the emulator, with or without injected faults, before it opens a set. Since RTP and UDP
 * channels are freed on another thread, a test drains that thread before it asks whether a driver
 * has closed. One test wraps the emulator to hold those frees back and fill the ring.
 */
#include "mediaserver/drivers/driver_channels.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "mediaserver/core/testing/fixture.h"
#include "mediaserver/drivers/rtp_stats.h"
#include "outside/mediacard.h"
#include "outside/mediacard_testing/udp_peer.h"
#include "platform/bytes.h"
#include "platform/path.h"
#include "platform/registry.h"

namespace kvt::zbm {
namespace {

using mediacard::testing::kLoopback;
using mediacard::testing::UdpPeer;

class DriverSetsTest : public testing::CoreTest {
 protected:
  void SetUp() override { CoreTest::SetUp(); }
  // Call this first in a test, since it installs the device that the set functions reach through
  // mediacard. The extra log options are needed by tests that look for information and detail
  // lines.
  void Use(const std::string& faults) {
    journal_ = (path::Root() / "drivers.journal").string();
    io_ = mediacard::MakeEmulator(journal_, faults);
    mediacard::SetDefault(io_.get());
    g_published_address.store(kLoopback);
    g_codec_frame_counts = {2, 2, 1};
    g_log_options.store(kLogOptionsDefault | kLogInformation | kLogDetails);
  }
  // Closes each row, open or not; errors from unused rows do not matter. The drain must come
  // before the device is taken away, because the clean-up thread may still be sending requests to
  // it.
  void TearDown() override {
    for (std::size_t row = 0; row < kDriverSetRows; ++row) {
      RtpSetClose(row);
      UdpSetClose(row);
    }
    DrvCleanupDrain();
    mediacard::SetDefault(nullptr);
    io_.reset();
    CoreTest::TearDown();
  }
  // Reads the file anew on each call, so the result is a snapshot up to that moment.
  std::vector<std::string> Journal() const {
    std::ifstream in(journal_);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // The configure request of `device` in the journal, as bytes.
  std::vector<std::uint8_t> Configured(const std::string& device) const {
    // Returns the first match, so with several sets or a reconfiguration it shows the earliest
    // request. No match gives an empty vector, which the size checks catch.
    for (const std::string& line : Journal()) {
      const std::string head = "8323A008 " + device + " ";
      if (line.rfind(head, 0) != 0) continue;
      std::vector<std::uint8_t> b;
      bytes::ParseHex(line.substr(head.size()), &b);
      return b;
    }
    return {};
  }
  // Builds a G.711 configuration that RtpSetOpen accepts for decoding. A remote_port of 0 with an
  // RTCP port exercises the derived port, and a non-zero jitter value asks for a jitter buffer.
  static MediaChannelConfig Rtp(std::uint16_t flags, std::uint16_t remote_port, std::uint16_t remote_rtcp,
                                std::uint16_t jitter = 0) {
    MediaChannelConfig c;
    c.task_type = 0x2;
    c.stream_flags = flags;
    c.connection_type = kConnectionRtp;
    c.SetWord(0, UdpPeer::FreePort());  // free a moment ago
    c.SetWord(2, 0);
    c.SetWord(4, 1);
    bytes::WriteLe32(c.connection.data() + 8, kLoopback);
    c.SetRtpRemotePort(remote_port);
    c.SetRtpRemoteRtcpPort(remote_rtcp);
    c.SetWord(16, 2);
    c.SetWord(18, jitter);
    return c;
  }

  std::string journal_;
  std::unique_ptr<mediacard::IDeviceIo> io_;
};

// Follows one set through its whole life: open, refused second open, close, and refused second
// close.
TEST_F(DriverSetsTest, DecodeOnlySetOpensBothDriversAndItsCloseFreesRtpThroughTheCleanUpThread) {
  Use("");
  std::uint16_t flag = 0, kx64 = 0xFFFF;
  ASSERT_EQ(RtpSetOpen(4, Rtp(kStreamDecoding, 0, 5005), &flag, &kx64), 0);
  EXPECT_EQ(flag, 1);
  EXPECT_EQ(kx64, 0);
  EXPECT_EQ(RtpSetExists(4), 1u);
  EXPECT_FALSE(RtpSetHasJitter(4));
  EXPECT_EQ(RtpSetOpen(4, Rtp(kStreamDecoding, 0, 5005), &flag, &kx64), err::kConnectionActive);

  const std::vector<std::string> j = Journal();
  ASSERT_GE(j.size(), 6u);
  // The address request has to stand between opening the RTP driver and its first allocation. Its
  // bytes 7F 00 00 01 are the published loopback address in network order.
  EXPECT_EQ(j[0], "open MT_RTP ");
  EXPECT_EQ(j[1].substr(0, 24), "8323A018 MT_RTP 7F000001");
  EXPECT_EQ(j[2], "8323A004 MT_RTP ");
  EXPECT_EQ(j[3], "open MT_KX64 ");
  const std::vector<std::uint8_t> rtp = Configured("MT_RTP");
  ASSERT_EQ(rtp.size(), 32u);
  EXPECT_EQ(bytes::ReadLe16(&rtp[24]), 5004) << "without IncompatibleNat the RTCP port less one";
  EXPECT_EQ(bytes::ReadLe16(&rtp[26]), 5005);
  const std::vector<std::uint8_t> k = Configured("MT_KX64");
  ASSERT_EQ(k.size(), 32u);
  EXPECT_EQ(bytes::ReadLe16(&k[14]), 2) << "the G.711 frame count";
  EXPECT_TRUE(Logged("OM - RTP session started for TN 0000"));

  ASSERT_EQ(RtpSetClose(4), 0);
  EXPECT_EQ(RtpSetExists(4), 0u);
  EXPECT_FALSE(DrvIsOpen(kDriverKx64)) << "KX64 is freed at once";
  // Without this wait the next check would race the clean-up thread.
  DrvCleanupDrain();
  EXPECT_FALSE(DrvIsOpen(kDriverRtp));
  EXPECT_TRUE(Logged("MT_RTP unloaded"));
  EXPECT_EQ(RtpSetClose(4), err::kConnectionInvalid);
}

// The same configuration as in the test before, where the port came out as 5004; the registry
// value alone changes it to 0.
TEST_F(DriverSetsTest, IncompatibleNatSendsNoRemotePort) {
  Use("");
  registry::Key key;
  ASSERT_EQ(registry::CreateKey(kConfigKey, &key), 0u);
  ASSERT_EQ(key.SetDword("IncompatibleNat", 1), 0u);
  std::uint16_t flag = 0, kx64 = 0;
  ASSERT_EQ(RtpSetOpen(0, Rtp(kStreamDecoding, 0, 5005), &flag, &kx64), 0);
  EXPECT_EQ(bytes::ReadLe16(&Configured("MT_RTP")[24]), 0);
}

TEST_F(DriverSetsTest, ParametersASetCannotUseAreRefused) {
  Use("");
  std::uint16_t flag = 0, kx64 = 0;
  MediaChannelConfig g722 = Rtp(kStreamDecoding, 5004, 0);
  g722.task_type = 0x40;
  MediaChannelConfig no_word = Rtp(kStreamDecoding, 5004, 0);
  no_word.SetWord(4, 0);
  // The RTCP port does not rescue this one: an encoding set with remote port 0 is refused before a
  // port is derived.
  MediaChannelConfig no_remote = Rtp(kStreamEncoding, 0, 5005);
  for (const MediaChannelConfig& c : {g722, no_word, no_remote}) EXPECT_EQ(RtpSetOpen(0, c, &flag, &kx64), err::kInvalidData);
  EXPECT_EQ(RtpSetOpen(92, Rtp(kStreamDecoding, 5004, 0), &flag, &kx64), err::kInvalidParameter);
  EXPECT_TRUE(Journal().empty()) << "no driver is touched";
}

TEST_F(DriverSetsTest, AnAllocationOfAnInvalidIdFailsAndClosesTheDriver) {
  Use("MT_RTP:alloc=394");
  std::uint16_t flag = 0, kx64 = 0;
  EXPECT_EQ(RtpSetOpen(1, Rtp(kStreamDecoding, 5004, 0), &flag, &kx64), err::kNoMoreItems);
  EXPECT_EQ(RtpSetExists(1), 0u);
  EXPECT_FALSE(DrvIsOpen(kDriverRtp));
  EXPECT_TRUE(Logged("Invalid driver channel ID - allocation failed"));
  // RTP is allocated first and has no other user, so the failed allocation closes it again and
  // KX64 is never opened.
  EXPECT_EQ(Journal().back(), "close MT_RTP ");
}

// The injected open error 2 comes back in the warning, and the set still opens. The notice is then
// 80 bytes long, 16 fewer than with a jitter buffer.
TEST_F(DriverSetsTest, AJitterDriverThatWillNotOpenLeavesTheSetWithoutIt) {
  Use("MT_JITTER:open=2");
  std::uint16_t flag = 0, kx64 = 0;
  ASSERT_EQ(RtpSetOpen(2, Rtp(kStreamDecoding, 5004, 0, 40), &flag, &kx64), 0);
  EXPECT_FALSE(RtpSetHasJitter(2));
  EXPECT_TRUE(Logged("Unable to get a jitter buffer channel - error 00000002"));
  RtpStatsSample s;
  ASSERT_EQ(RtpSetStats(2, &s), 0);
  EXPECT_EQ(s.jitter_present, 0);
  EXPECT_EQ(RtpStatsNoticePayload(3, s).size() + zbmwire::kNoticePayloadOffset, 80u);
}

TEST_F(DriverSetsTest, JitterChannelIsConfiguredAndSampled) {
  Use("");
  std::uint16_t flag = 0, kx64 = 0;
  ASSERT_EQ(RtpSetOpen(2, Rtp(kStreamDecoding, 5004, 0, 40), &flag, &kx64), 0);
  EXPECT_TRUE(RtpSetHasJitter(2));
  const std::vector<std::uint8_t> j = Configured("MT_JITTER");
  ASSERT_EQ(j.size(), 32u);
  // The first jitter parameter lands at byte 14 of the configuration block.
  EXPECT_EQ(bytes::ReadLe16(&j[14]), 40);
  EXPECT_EQ(bytes::ReadLe16(&Configured("MT_RTP")[2]), bytes::ReadLe16(&j[0])) << "RTP hands on to the jitter buffer";
  RtpStatsSample s;
  ASSERT_EQ(RtpSetStats(2, &s), 0);
  EXPECT_EQ(RtpStatsNoticePayload(3, s).size() + zbmwire::kNoticePayloadOffset, 96u);
}

TEST_F(DriverSetsTest, CallWithAPeerSendsG711AndCountsWhatThePeerSends) {
  Use("");
  UdpPeer peer;
  MediaChannelConfig c = Rtp(kStreamCoding, peer.port, 0);
  std::uint16_t flag = 0, kx64 = 0;
  ASSERT_EQ(RtpSetOpen(7, c, &flag, &kx64), 0);
  const std::vector<std::uint8_t> packet = peer.Receive();
  // A 12-byte RTP header and two G.711 frames of 80 bytes each.
  ASSERT_EQ(packet.size(), 12u + 160u);
  // 0x80 is RTP version 2 with no padding, extension or contributing sources; the zero after it is
  // payload type 0, PCMU, with the marker bit clear.
  EXPECT_EQ(packet[0], 0x80);
  EXPECT_EQ(packet[1], 0x00);

  for (int i = 0; i < 50; ++i) peer.SendTo(c.RtpLocalPort(), 172);
  RtpStatsSample s;
  // The packets arrive asynchronously, so this polls for up to 400 times 5 ms, about two seconds,
  // and stops once all 50 are counted.
  for (int tries = 0; tries < 400 && s.rtp.Packets(0) < 50; ++tries) {
    ASSERT_EQ(RtpSetStats(7, &s), 0);
    if (s.rtp.Packets(0) < 50) usleep(5000);
  }
  EXPECT_EQ(s.rtp.Packets(0), 50u);
  EXPECT_GE(s.rtp.Packets(1), 1u);

  // One monitoring client at a time; the dialog watches alongside.
  EXPECT_EQ(ChannelMonitorSet(7, 3, 1, 5), 0);
  EXPECT_EQ(ChannelMonitorSet(7, 4, 1, 5), err::kAlreadyInitialized);
  EXPECT_EQ(ChannelMonitorSet(7, kStatsDialogMonitor, 1, 0), 0);
  EXPECT_EQ(StatsDialogSample().row, 7);
  EXPECT_EQ(ChannelMonitorSet(7, 4, 0, 5), err::kInvalidData);
  EXPECT_EQ(ChannelMonitorSet(8, 3, 1, 5), err::kInvalidParameter) << "no RTP set on the row";
  EXPECT_EQ(ChannelMonitorSet(7, 32, 1, 5), err::kInvalidParameter);

  RtpStatsTimerTick();
  EXPECT_EQ(StatsDialogSample().rtp.Packets(0), 50u);
  // Client 3 is not connected: the tick has cleared its monitoring.
  EXPECT_EQ(ChannelMonitorSet(7, 4, 1, 5), 0);
  ASSERT_EQ(RtpSetClose(7), 0);
  EXPECT_EQ(StatsDialogSample().row, kNoStatsRow) << "closing the set closes the dialog";
}

// Repeats the exchange with a separate peer program. KVT_BUILD_DIR must name the build tree that
// holds it, or the test fails.
TEST_F(DriverSetsTest, ThePeerProgramHearsTheSetAndTheSetCountsThePeer) {
  Use("");
  const char* build = std::getenv("KVT_BUILD_DIR");
  ASSERT_NE(build, nullptr);
  const std::uint16_t peer_port = UdpPeer::FreePort();
  MediaChannelConfig c = Rtp(kStreamCoding, peer_port, 0);
  std::uint16_t flag = 0, kx64 = 0;
  ASSERT_EQ(RtpSetOpen(9, c, &flag, &kx64), 0);
  const std::string command = std::string(build) + "/testbin/kvt-rtp-peer " + std::to_string(peer_port) +
                              " --to 127.0.0.1:" + std::to_string(c.RtpLocalPort()) + " --send 50 --every 2 --wait 300";
  FILE* out = ::popen(command.c_str(), "r");
  ASSERT_NE(out, nullptr);
  char line[256] = {};
  ASSERT_NE(std::fgets(line, sizeof line, out), nullptr);
  // Waits for the program to end, so its 50 packets have been sent before the counters are read.
  EXPECT_EQ(::pclose(out), 0);
  long received = 0;
  int pt = -1;
  char first[64] = {};
  ASSERT_EQ(std::sscanf(line, "received %ld pt %d first %63s", &received, &pt, first), 3) << line;
  // The set is already sending when the peer starts, so early packets go unheard and just a lower
  // bound can be tested.
  EXPECT_GT(received, 5);
  EXPECT_EQ(pt, 0);
  EXPECT_EQ(std::string(first).substr(0, 4), "8000");
  RtpStatsSample s;
  ASSERT_EQ(RtpSetStats(9, &s), 0);
  EXPECT_EQ(s.rtp.Packets(0), 50u);
  EXPECT_GE(s.rtp.Packets(1), static_cast<std::uint32_t>(received));
}

// Holds the clean-up thread's frees until let go, so its ring fills.
class HeldFrees : public mediacard::IDeviceIo {
 public:
  explicit HeldFrees(mediacard::IDeviceIo& inner) : inner_(inner) {}
  err::Code Open(std::string_view path, mediacard::Handle* h) override { return inner_.Open(path, h); }
  err::Code Close(mediacard::Handle h) override { return inner_.Close(h); }
  // Tells the two ways of freeing apart by thread: a free on the test's thread is counted and
  // passes, one on any other thread waits for LetGo. mu_ is released before the request goes on to
  // the inner device.
  err::Code Ioctl(mediacard::Handle h, std::uint32_t code, std::span<const std::uint8_t> in,
                  std::span<std::uint8_t> out, std::size_t* n) override {
    if (code == mediacard::kIoctlFree) {
      std::unique_lock<std::mutex> lock(mu_);
      if (std::this_thread::get_id() == test_thread_) {
        ++frees_on_caller_;
      } else {
        cv_.wait(lock, [this] { return !held_; });
      }
    }
    return inner_.Ioctl(h, code, in, out, n);
  }
  void LetGo() {
    std::lock_guard<std::mutex> lock(mu_);
    held_ = false;
    cv_.notify_all();
  }
  int frees_on_caller() {
    std::lock_guard<std::mutex> lock(mu_);
    return frees_on_caller_;
  }

 private:
  mediacard::IDeviceIo& inner_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = true;
  int frees_on_caller_ = 0;
  // Taken at construction, so the object must be created on the thread that closes the sets.
  std::thread::id test_thread_ = std::this_thread::get_id();
};

// Closes 70 sets while the clean-up thread is stuck in its first free. The ring takes 63 ids, or
// 64 in all if the thread has already removed one, so 7 or 6 RTP channels are freed by the caller.
TEST_F(DriverSetsTest, AFullCleanUpRingFreesOnTheCallersThread) {
  Use("");
  HeldFrees held(*io_);
  mediacard::SetDefault(&held);
  constexpr std::size_t kSets = 70;
  for (std::size_t row = 0; row < kSets; ++row) {
    std::uint16_t flag = 0, kx64 = 0;
    ASSERT_EQ(RtpSetOpen(row, Rtp(kStreamDecoding, 5004, 0), &flag, &kx64), 0) << row;
  }
  const int kx64_frees = static_cast<int>(kSets);  // KX64 channels are always freed by the caller
  for (std::size_t row = 0; row < kSets; ++row) ASSERT_EQ(RtpSetClose(row), 0);
  // 63 wait in the ring and, once the thread has taken the first, one is
  // held there; the rest were done at once.
  const int at_once = held.frees_on_caller() - kx64_frees;
  EXPECT_GE(at_once, static_cast<int>(kSets) - 64);
  EXPECT_LE(at_once, static_cast<int>(kSets) - 63);
  // The channels in the ring still count as users, so the driver must not have closed yet.
  EXPECT_TRUE(DrvIsOpen(kDriverRtp));
  held.LetGo();
  DrvCleanupDrain();
  EXPECT_FALSE(DrvIsOpen(kDriverRtp));
  EXPECT_EQ(DrvUseCount(kDriverRtp), 0);
  // Puts the plain emulator back before held goes out of scope, because TearDown still uses the
  // default device.
  mediacard::SetDefault(io_.get());
}

// The first open fails late, when the UDP channel is configured with a port that another socket
// holds, so both channels are already allocated and have to be given back.
TEST_F(DriverSetsTest, UdpSetOpensKx64ThenUdpAndATakenPortFailsWholly) {
  Use("");
  UdpPeer taken, remote;
  MediaChannelConfig c;
  c.task_type = 0x800000;
  c.stream_flags = kStreamCoding;
  c.connection_type = kConnectionUdp;
  c.SetWord(0, taken.port);
  // The UDP layout differs from the RTP one: the remote address starts at byte 2 and the remote
  // port is word 6.
  bytes::WriteLe32(c.connection.data() + 2, kLoopback);
  c.SetWord(6, remote.port);
  c.SetWord(8, 1);
  std::uint16_t kx64 = 0;
  EXPECT_EQ(UdpSetOpen(0, c, &kx64), err::kAddressInUse);
  // KX64 is freed on the calling thread, so this holds without a drain.
  EXPECT_FALSE(DrvIsOpen(kDriverKx64));
  EXPECT_EQ(UdpSetClose(0), err::kConnectionInvalid);

  c.SetWord(0, UdpPeer::FreePort());
  ASSERT_EQ(UdpSetOpen(0, c, &kx64), 0);
  // There is no RTP header, and UdpSetOpen fixes one frame per packet, hence 80 bytes against 172
  // for the RTP set.
  EXPECT_EQ(remote.Receive().size(), 80u) << "UDP carries one bare frame a packet";
  EXPECT_EQ(UdpSetOpen(0, c, &kx64), err::kConnectionActive);
  ASSERT_EQ(UdpSetClose(0), 0);
  DrvCleanupDrain();
  EXPECT_FALSE(DrvIsOpen(kDriverUdp));
}

}  // namespace
}  // namespace kvt::zbm

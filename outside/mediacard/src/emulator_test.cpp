/*
 * Drives the emulator through its open, request and close calls and judges it by what comes out:
 * returned codes, journal lines and UDP packets at a peer on loopback. A helper packs the
 * requests' bytes at the offsets the emulator reads, so the tests speak of ids, ports and flags.
 * For traffic, the local address and the allocation come before the configuration, which binds the
 * socket; the flags then start the packets.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "outside/mediacard_testing/udp_peer.h"

#include "outside/mediacard.h"
#include "platform/bytes.h"

namespace kvt::mediacard {
namespace {

using mediacard::testing::kLoopback;
using mediacard::testing::UdpPeer;

struct Driver {
  IDeviceIo& io;
  Handle h = kInvalidHandle;
  // The size of *out on entry is the room offered; afterwards it is cut to the bytes returned,
  // which leaves it empty on a failure. Without out, 64 spare bytes take the reply.
  err::Code Call(std::uint32_t code, std::vector<std::uint8_t> in, std::vector<std::uint8_t>* out = nullptr) {
    std::vector<std::uint8_t> scratch(64);
    std::size_t n = 0;
    const err::Code rc = io.Ioctl(h, code, in, out != nullptr ? std::span<std::uint8_t>(*out) : std::span<std::uint8_t>(scratch), &n);
    if (out != nullptr) out->resize(n);
    return rc;
  }
  std::uint16_t Allocate() {
    std::vector<std::uint8_t> out(2);
    EXPECT_EQ(Call(kIoctlAllocate, {}, &out), 0);
    // 0xFFFF lies above the valid ids, so requests made with it after a failed allocation fail
    // too.
    return out.size() == 2 ? bytes::ReadLe16(out.data()) : 0xFFFF;
  }
  err::Code SetLocal(std::uint32_t address) {
    std::vector<std::uint8_t> in(kLocalAddressSize);
    bytes::WriteLe32(in.data(), address);
    return Call(kIoctlLocalAddress, in);
  }
  err::Code Configure(std::uint16_t id, std::uint32_t task, std::uint16_t local_port, std::uint16_t remote_port,
                      std::uint16_t fpp) {
    std::vector<std::uint8_t> in(kChannelConfigSize);
    bytes::WriteLe16(&in[0], id);
    bytes::WriteLe32(&in[4], task);
    // The emulator does not read offset 12; it takes the remote address from offset 20.
    bytes::WriteLe32(&in[12], kLoopback);
    bytes::WriteLe16(&in[16], local_port);
    bytes::WriteLe32(&in[20], kLoopback);
    bytes::WriteLe16(&in[24], remote_port);
    bytes::WriteLe16(&in[28], fpp);
    return Call(kIoctlConfigure, in);
  }
  err::Code Flags(std::uint16_t id, std::uint16_t first, std::uint16_t second) {
    std::vector<std::uint8_t> in(6);
    bytes::WriteLe16(&in[0], id);
    bytes::WriteLe16(&in[2], first);
    bytes::WriteLe16(&in[4], second);
    return Call(kIoctlFlags, in);
  }
  std::vector<std::uint32_t> Stats(std::uint16_t id) {
    std::vector<std::uint8_t> in(4), out(kChannelStatsSize);
    bytes::WriteLe16(&in[0], 2);
    bytes::WriteLe16(&in[2], id);
    EXPECT_EQ(Call(kIoctlStats, in, &out), 0);
    std::vector<std::uint32_t> words;
    for (std::size_t i = 0; i + 4 <= out.size(); i += 4) words.push_back(bytes::ReadLe32(&out[i]));
    return words;
  }
};

TEST(MediaCardEmulator, OpensEachDeviceOnceAndRefusesUnknownOnes) {
  auto io = MakeEmulator("", "");
  Handle a = kInvalidHandle, b = kInvalidHandle;
  EXPECT_EQ(io->Open("\\\\.\\MT_RTP", &a), 0);
  EXPECT_EQ(io->Open("\\\\.\\MT_RTP", &b), 32);
  EXPECT_EQ(io->Open("\\\\.\\MT_NONE", &b), err::kFileNotFound);
  // A known device without the "\\.\" prefix is refused like an unknown one.
  EXPECT_EQ(io->Open("MT_KX64", &b), err::kFileNotFound);
  EXPECT_EQ(io->Close(a), 0);
  EXPECT_EQ(io->Close(a), err::kInvalidHandle);
  EXPECT_EQ(io->Open("\\\\.\\MT_RTP", &b), 0);
}

TEST(MediaCardEmulator, FaultsFromTheirTextAndTheJournal) {
  const std::filesystem::path journal =
      std::filesystem::temp_directory_path() / ("mediacard-" + std::to_string(::getpid()) + ".journal");
  std::filesystem::remove(journal);
  {
    // Two items count. "bad" has no equals sign and "x" is no number, so both are skipped.
    auto io = MakeEmulator(journal.string(), "MT_JITTER:open=2,MT_RTP:alloc=394,bad,MT_UDP:configure=x");
    Handle h = kInvalidHandle;
    EXPECT_EQ(io->Open("\\\\.\\MT_JITTER", &h), 2);
    ASSERT_EQ(io->Open("\\\\.\\MT_RTP", &h), 0);
    Driver rtp{*io, h};
    // 394 is the first id past the valid range: the allocation reports success but makes no
    // channel.
    EXPECT_EQ(rtp.Allocate(), 394);
    ASSERT_EQ(io->Open("\\\\.\\MT_UDP", &h), 0);
    Driver udp{*io, h};
    EXPECT_EQ(udp.Allocate(), 0);
    EXPECT_EQ(udp.Allocate(), 1);
    // The two bytes are id 0. The second free finds no such channel.
    EXPECT_EQ(udp.Call(kIoctlFree, {0, 0}), 0);
    EXPECT_EQ(udp.Call(kIoctlFree, {0, 0}), err::kInvalidParameter);
  }
  std::ifstream in(journal);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::filesystem::remove(journal);
  // Three opens, three allocations and two frees, the failed ones included. No close line appears,
  // as the emulator is destroyed without Close.
  ASSERT_EQ(lines.size(), 8u);
  // The trailing space is there because the input, and so its hex, is empty.
  EXPECT_EQ(lines[0], "open MT_JITTER ");
  EXPECT_EQ(lines[2], "8323A004 MT_RTP ");
  EXPECT_EQ(lines[6], "8323A014 MT_UDP 0000");
}

TEST(MediaCardEmulator, RtpChannelSendsEveryFramesTimesTenMsAndCountsWhatTheRemoteSends) {
  auto io = MakeEmulator("", "");
  Handle h = kInvalidHandle;
  ASSERT_EQ(io->Open("\\\\.\\MT_RTP", &h), 0);
  Driver rtp{*io, h};
  ASSERT_EQ(rtp.SetLocal(kLoopback), 0);
  UdpPeer peer;
  const std::uint16_t port = UdpPeer::FreePort();  // free a moment ago
  const std::uint16_t id = rtp.Allocate();
  ASSERT_EQ(rtp.Configure(id, 0x2, port, peer.port, 2), 0);
  EXPECT_TRUE(peer.Receive(100).empty()) << "nothing is sent before the flags";
  ASSERT_EQ(rtp.Flags(id, 1, 1), 0);

  const auto first = peer.Receive();
  // A 12-byte RTP header and 2 frames of 80 mu-law bytes.
  ASSERT_EQ(first.size(), 12u + 160u);
  EXPECT_EQ(first[0], 0x80);
  EXPECT_EQ(first[1], 0x00);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 5; ++i) ASSERT_EQ(peer.Receive().size(), 172u);
  // Five intervals of 20 ms come to about 100 ms; asking for 80 allows for a first packet that
  // arrived late.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(80));

  for (int i = 0; i < 7; ++i) peer.SendTo(port, 172);
  std::vector<std::uint32_t> s;
  // The worker counts on its own thread, so the test asks again for up to about a second.
  for (int tries = 0; tries < 200; ++tries) {
    s = rtp.Stats(id);
    if (s[1] == 7) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Received bytes include the RTP header: 7 x 172 = 1204.
  EXPECT_EQ(s[0], 7u * 172u);
  EXPECT_EQ(s[1], 7u);
  // Packets sent: the first and the five timed ones have arrived, and more may have followed.
  EXPECT_GE(s[3], 6u);

  // A second channel on the same port cannot bind it.
  const std::uint16_t other = rtp.Allocate();
  // The first channel still holds the port, so the bind inside this configure request fails.
  EXPECT_EQ(rtp.Configure(other, 0x2, port, peer.port, 2), err::kAddressInUse);
  EXPECT_EQ(io->Close(h), 0);
}

}  // namespace
}  // namespace kvt::mediacard

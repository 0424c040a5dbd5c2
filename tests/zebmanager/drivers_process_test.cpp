// RTP sets, media pipes, monitoring and VDI channels with kvt-core-emu,
// zebmanager --service and kvt-rtp-peer as real processes, then a client
// that goes with all of them at once.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "mediaserver/testsupport/client.h"
#include "outside/zbm_wire.h"
#include "outside/mediacard_testing/udp_peer.h"
#include "platform/bytes.h"
#include "platform/pipe.h"
#include "platform/registry.h"
#include "sim/core_control.h"
#include "testsupport/child_process.h"
#include "testsupport/temp_root.h"
#include "testsupport/wait.h"
#include "zbmtest/process.h"

namespace kvt {
namespace {

using namespace std::chrono_literals;
using zbmtest::Answer;
using zbmtest::Bytes;
using zbmtest::Client;
namespace req = zbmwire::req;
namespace notice = zbmwire::notice;

// Runs zebmanager against an emulated core and checks what its requests set off, both in the
// answers and notices that clients get and in the journals written beside them. The fixture starts
// the core first, then connects the control socket, then starts zebmanager. A test serves its
// clients, opens a channel to get a handle, configures that handle with a packed byte block, and
// reads the effects through Notices or a journal. Ask draws its request ids from one counter
// shared by the clients of a test. Effects that can lag behind an answer are polled for with a
// time limit.
constexpr std::uint16_t kUnknown = 0x99;

class DriversProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(programs_.StartCore());
    ASSERT_EQ(control_.Connect(5000), 0u);
    programs_.StartZebManager();
  }
  // A clean exit is part of each test here: zebmanager must end with status 0 on SIGTERM. The
  // registry is closed while root_ still exists, because the members are destroyed only after
  // TearDown.
  void TearDown() override {
    if (std::optional<int> code = programs_.StopZebManager()) {
      EXPECT_EQ(*code, 0) << programs_.zebmanager()->Output();
    }
    registry::CloseDatabase();
  }
  // A fatal failure in here leaves only this helper, and the test body goes on after the call.
  void Serve(Client* client, const std::string& file) {
    ASSERT_TRUE(programs_.ServeClient(client, file)) << "the pipe was not served in time\n" << programs_.Log();
  }
  // Sends one request and blocks up to 5 s for the answer with the same id. It returns a value, so
  // it can only use EXPECT macros; without an answer the failure is recorded and the caller gets a
  // default Answer.
  Answer Ask(Client& c, std::uint16_t code, const Bytes& payload) {
    const std::uint32_t id = ++id_;
    EXPECT_EQ(c.Request(code, id, payload), 0u);
    std::optional<Bytes> m = c.WaitResponse(zbmwire::ResponseCode(code), id, 5000);
    Answer a;
    EXPECT_TRUE(m) << "no answer to " << code << "\n" << programs_.Log();
    if (m) {
      EXPECT_TRUE(zbmtest::ParseResponse(*m, &a));
    }
    return a;
  }
  // The address the drivers listen on: the first NIC's, from the log.
  std::string PublishedAddress() const {
    const std::string text = "Published IP address set to the first NIC - ";
    for (const std::string& line : programs_.LogTexts()) {
      if (line.rfind(text, 0) != 0) continue;
      // The hex text is taken as the raw s_addr value with no byte swap. On a little-endian host
      // 0100007F therefore gives 127.0.0.1.
      const std::uint32_t s_addr = static_cast<std::uint32_t>(std::stoul(line.substr(text.size()), nullptr, 16));
      in_addr a{};
      a.s_addr = s_addr;
      char buffer[INET_ADDRSTRLEN] = {};
      return inet_ntop(AF_INET, &a, buffer, sizeof buffer);
    }
    return "127.0.0.1";
  }
  std::uint16_t OpenMedia(Client& c) {
    Answer open = Ask(c, req::kMediaChannelOpen, bytes::Writer{}.U32(64).U32(0).Take());
    EXPECT_EQ(open.result, 0u) << programs_.Log();
    // The handle is the first two payload bytes, low byte first. 0 stands for no handle, so a
    // short payload is not read past its end.
    return open.payload.size() >= 2 ? bytes::ReadLe16(open.payload.data()) : 0;
  }
  // A G.711 task with the connection block given.
  Answer Configure(Client& c, std::uint16_t handle, std::uint16_t connection_type, const Bytes& connection) {
    bytes::Writer w;
    // Handle, task, a zero word, stream flags and connection type take 14 bytes. With a 30-byte
    // connection block that makes 44, and the resize fills up to the 83 bytes sent. Flags 3 turn
    // on both directions; the decode-only test sends 2.
    w.U16(handle).U32(2).U32(0).U16(3).U16(connection_type).Bytes(connection);
    Bytes p = w.Take();
    p.resize(83, 0);
    return Ask(c, req::kMediaChannelConfigure, p);
  }
  std::string DriverJournal() const { return testsupport::ReadFile(root_.logs() / "drivers.journal"); }
  std::string CoreJournal() const { return testsupport::ReadFile(root_.logs() / "kvt-core-emu.journal"); }
  // The notices of `code` that arrive within `ms` (others are dropped);
  // the notices of every second keep coming, so the wait has an end.
  static std::vector<Bytes> Notices(Client& c, std::uint16_t code, int ms) {
    std::vector<Bytes> out;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (auto now = std::chrono::steady_clock::now(); now < until; now = std::chrono::steady_clock::now()) {
      // The cast rounds down, so left is 0 in the last millisecond; the read below then still
      // waits 1 ms.
      const int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count());
      std::optional<Bytes> m = c.Read(std::max(left, 1));
      if (m && zbmtest::NoticeCode(*m) == code) out.push_back(zbmtest::NoticePayload(*m));
    }
    return out;
  }

  // The order matters: programs_ is built from root_.path(), and destruction runs backwards, so
  // the processes are stopped before their folder goes.
  testsupport::TempRoot root_;
  zbmtest::Processes programs_{root_.path()};
  sim::CoreControl control_;
  std::uint32_t id_ = 0;
};

TEST_F(DriversProcessTest, ACallWithAPeerAPipeAndAVdiChannelAllGoWithTheirClient) {
  Client vorx, monitor;
  Serve(&vorx, "vorx");
  Serve(&monitor, "zbmmon");
  ASSERT_TRUE(programs_.WaitLog("VDI Mux - messaging channel ready")) << programs_.Log();
  const std::string address = PublishedAddress();
  const std::uint16_t local = kvt::mediacard::testing::UdpPeer::FreePort(), peer_port = kvt::mediacard::testing::UdpPeer::FreePort();
  in_addr remote{};
  inet_pton(AF_INET, address.c_str(), &remote);

  // The peer first, then the RTP set that talks to it.
  testsupport::ChildProcess::Options peer_options;
  // Only the options are filled in here; the process is created after Configure has answered.
  // Fifty packets 20 ms apart keep the peer sending for about one second.
  peer_options.argv = {(testsupport::TestBinDir() / "kvt-rtp-peer").string(),
                       std::to_string(peer_port), "--to", address + ":" + std::to_string(local),
                       "--send", "50", "--every", "20", "--wait", "1500"};
  peer_options.output = root_.path() / "peer.out";
  const std::uint16_t call = OpenMedia(vorx);
  ASSERT_NE(call, 0);
  bytes::Writer rtp;
  // The address goes in as the raw bytes of s_addr, so it stays in network order. After it come
  // the remote RTP port, a remote RTCP port of 0 and a 2, which makes 18 bytes before the padding
  // to 30.
  rtp.U16(local).U16(0).U16(1).U16(0).Bytes({reinterpret_cast<const std::uint8_t*>(&remote.s_addr), 4});
  rtp.U16(peer_port).U16(0).U16(2);
  Bytes block = rtp.Take();
  block.resize(30, 0);
  ASSERT_EQ(Configure(vorx, call, 1, block).result, 0u) << programs_.Log();
  // The set listens before the peer sends its first packet.
  testsupport::ChildProcess peer(peer_options);
  // The monitor watches the set and the client's resources.
  ASSERT_EQ(Ask(monitor, req::kRtpMonitor, bytes::Writer{}.U16(call).U16(1).Take()).result, 0u);
  ASSERT_EQ(Ask(monitor, req::kMonitorClients, {}).result, 0u);
  // Looks up the index under which zebmanager lists the first client. An entry holds the index in
  // its first two bytes and the name from byte 4 on. The index is needed to watch that client's
  // resources and to recognise its departure; 0 means no entry matched.
  const std::uint16_t vorx_index = [&] {
    for (const Bytes& m : Notices(monitor, notice::kClientEntry, 300)) {
      const std::string name(m.begin() + 4, m.end());
      if (name.rfind("vorx", 0) == 0 || name.find("PELIVOX") != std::string::npos) return bytes::ReadLe16(m.data());
    }
    return static_cast<std::uint16_t>(0);
  }();

  ASSERT_EQ(peer.Wait(10s), 0) << peer.Output();
  long received = 0;
  int pt = -1;
  // The 63 in the scan format leaves room for the terminating null.
  char first[64] = {};
  ASSERT_EQ(std::sscanf(peer.Output().c_str(), "received %ld pt %d first %63s", &received, &pt, first), 3)
      << peer.Output();
  EXPECT_GE(received, 60) << "at least 1.2 s of 20-ms packets";
  EXPECT_EQ(pt, 0);
  // Four hex digits are the first two bytes of the RTP header: 80 is version 2 with no padding,
  // extension or sources, and 00 is a clear marker bit with payload type 0, G.711 u-law.
  EXPECT_EQ(std::string(first).substr(0, 4), "8000");
  // The next notices: the set counted the peer's 50 and sent what it heard.
  std::vector<Bytes> stats = Notices(monitor, notice::kRtpStatistics, 1200);
  ASSERT_FALSE(stats.empty()) << programs_.Log();
  const Bytes& last = stats.back();
  ASSERT_EQ(last.size() + zbmwire::kHeaderSize, 80u);  // no jitter channel
  // The set's id counts from 0x10000 while handles count from 1, so handle 1 is expected as
  // 0x10000.
  EXPECT_EQ(bytes::ReadLe32(last.data() + 2), 0x10000u + call - 1);
  EXPECT_EQ(bytes::ReadLe32(last.data() + 10 + 32 + 4), 50u);                      // RTP pair 0, packets
  // The sent count sits 8 bytes after the received one, at offset 54 against 46. It is only a
  // lower bound, since the set may go on sending after the peer stopped listening.
  EXPECT_GE(bytes::ReadLe32(last.data() + 10 + 32 + 12), static_cast<std::uint32_t>(received));  // pair 1

  // A media pipe on a second channel, the core echoing what it gets.
  const std::uint16_t piped = OpenMedia(vorx);
  ASSERT_EQ(control_.Run("media " + bytes::HexNumber(piped, 4) + " echo"), 0u);
  const std::string name = "\\\\.\\pipe\\zbmtest1";
  Bytes pipe_block(name.begin(), name.end());
  // The pipe name takes the place of the RTP addresses in the same 30-byte block. It has 17
  // characters, so zeros follow it. Connection type 5 selects the pipe, where the RTP set used 1.
  pipe_block.resize(30, 0);
  ASSERT_EQ(Configure(vorx, piped, 5, pipe_block).result, 0u) << programs_.Log();
  std::unique_ptr<pipe::Connection> audio;
  ASSERT_EQ(pipe::Connect(name, pipe::Mode::kByte, 3000, &audio), 0u);
  Bytes frames(320);
  // Multiplying by 7 makes neighbouring bytes differ and shifts the second 160 bytes by 96 against
  // the first (1120 modulo 256), so lost bytes or swapped halves would show in the comparison.
  for (std::size_t i = 0; i < frames.size(); ++i) frames[i] = static_cast<std::uint8_t>(i * 7);
  ASSERT_EQ(audio->Write(frames.data(), frames.size()), 0u);
  Bytes back;
  // A byte-mode pipe may hand the data back in pieces, so reads are joined until 320 bytes are
  // there. Fifty tries of 100 ms bound the wait at about 5 s.
  for (int i = 0; i < 50 && back.size() < 320; ++i) {
    std::uint8_t buffer[512];
    std::size_t n = 0;
    if (audio->Read(buffer, sizeof buffer, &n, 100) == 0) back.insert(back.end(), buffer, buffer + n);
  }
  EXPECT_EQ(back, frames);
  // The 320 bytes must reach the core as two sends of 160, each with two bytes (01 00) in front,
  // hence len=162.
  const std::string media_send = "rx send handle=" + bytes::HexNumber(piped, 4) + " what=1 len=162 data=0100";
  std::size_t sends = 0;
  const std::string core = CoreJournal();
  for (std::size_t at = core.find(media_send); at != std::string::npos; at = core.find(media_send, at + 1)) ++sends;
  EXPECT_EQ(sends, 2u) << core;
  EXPECT_NE(core.find("rx thread priority value=15"), std::string::npos) << core;

  // A VDI channel at the core's messaging channel.
  Answer vdi = Ask(vorx, req::kSignalingChannelOpen, {4});
  ASSERT_EQ(vdi.result, 0u) << programs_.Log();
  // The monitor has to subscribe before the client leaves, or it would get no removal notices. The
  // next call drops its result and just gives the present items 300 ms to come in.
  ASSERT_EQ(Ask(monitor, req::kMonitorResources, bytes::Writer{}.U16(vorx_index).Take()).result, 0u);
  Notices(monitor, notice::kResourceItemAdded, 300);

  // The client goes at once.
  vorx.Close();
  audio.reset();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return CoreJournal().find("vdi rx close channel=1") != std::string::npos; },
                                     5s))
      << CoreJournal();
  std::vector<Bytes> removed, gone;
  const auto until = std::chrono::steady_clock::now() + 3s;
  std::size_t late_stats = 0;
  // The loop runs its full 3 s even after the client is reported gone. Statistics come each
  // second, so a set that outlived its client would show up in late_stats; those read before the
  // departure are not counted.
  while (std::chrono::steady_clock::now() < until) {
    std::optional<Bytes> m = monitor.Read(100);
    if (!m) continue;
    const std::uint16_t code = zbmtest::NoticeCode(*m);
    if (code == notice::kResourceItemRemoved) removed.push_back(zbmtest::NoticePayload(*m));
    if (code == notice::kClientGone) gone.push_back(zbmtest::NoticePayload(*m));
    if (code == notice::kRtpStatistics && !gone.empty()) ++late_stats;
  }
  EXPECT_GE(removed.size(), 3u);  // two media channels and the VDI channel
  ASSERT_FALSE(gone.empty());
  EXPECT_EQ(bytes::ReadLe16(gone[0].data()), vorx_index);
  EXPECT_EQ(late_stats, 0u);
  const std::string drivers = DriverJournal();
  EXPECT_NE(drivers.find("8323A014 MT_KX64"), std::string::npos) << drivers;
  EXPECT_NE(drivers.find("8323A014 MT_RTP"), std::string::npos) << drivers;
  // The RTP driver is closed by a clean-up thread, so its line is polled for.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return DriverJournal().find("close MT_RTP") != std::string::npos; }, 3s))
      << DriverJournal();
}

// The lines of `text` that begin with one of `heads`, in order.
std::vector<std::string> LinesStarting(const std::string& text, const std::vector<std::string>& heads) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    for (const std::string& head : heads)
      if (line.rfind(head, 0) == 0) {
        // The break lists a line once even if several heads match it.
        out.push_back(line);
        break;
      }
  }
  return out;
}

TEST_F(DriversProcessTest, ADecodeOnlySetOpensItsDriversInOrderAndItsCloseFreesThemBoth) {
  Client vorx;
  Serve(&vorx, "vorx");
  const std::uint16_t call = OpenMedia(vorx);
  ASSERT_NE(call, 0);
  const std::uint16_t local = kvt::mediacard::testing::UdpPeer::FreePort();
  // Decoding only, remote RTP port 0 and RTCP 5005: the driver gets 5004.
  bytes::Writer rtp;
  rtp.U16(local).U16(0).U16(1).U16(0).U32(0x0100007F).U16(0).U16(5005).U16(2);
  Bytes block = rtp.Take();
  block.resize(30, 0);
  bytes::Writer w;
  w.U16(call).U32(2).U32(0).U16(2).U16(1).Bytes(block);
  Bytes configure = w.Take();
  configure.resize(83, 0);
  ASSERT_EQ(Ask(vorx, req::kMediaChannelConfigure, configure).result, 0u) << programs_.Log();

  const std::vector<std::string> opened =
      LinesStarting(DriverJournal(), {"open ", "8323A018 ", "8323A004 ", "8323A008 ", "8323A010 "});
  // The media channel sets the same flags again once the switch link has
  // them; what comes first is the set's open.
  ASSERT_GE(opened.size(), 9u) << DriverJournal();
  const std::vector<std::string> heads = {"open MT_RTP",     "8323A018 MT_RTP", "8323A004 MT_RTP",
                                          "open MT_KX64",    "8323A004 MT_KX64", "8323A008 MT_RTP",
                                          "8323A008 MT_KX64", "8323A010 MT_RTP", "8323A010 MT_KX64"};
  // Only the first nine lines are compared, and only by their beginnings; the repeated flag lines
  // that may follow are left open.
  for (std::size_t i = 0; i < heads.size(); ++i) EXPECT_EQ(opened[i].rfind(heads[i], 0), 0u) << opened[i];
  Bytes config;
  ASSERT_TRUE(bytes::ParseHex(opened[5].substr(std::string("8323A008 MT_RTP ").size()), &config));
  ASSERT_EQ(config.size(), 32u);
  // A remote RTP port of 0 is derived from the RTCP port, one below it: 5005 gives 5004. The pair
  // lies at offsets 24 and 26 of the driver's 32-byte block.
  EXPECT_EQ(bytes::ReadLe16(config.data() + 24), 5004);
  EXPECT_EQ(bytes::ReadLe16(config.data() + 26), 5005);
  // RTP (encoding 0, decoding 1), KX64 the other way round.
  EXPECT_EQ(opened[7].substr(opened[7].size() - 8), "00000100") << opened[7];
  EXPECT_EQ(opened[8].substr(opened[8].size() - 8), "01000000") << opened[8];
  const std::string rm = testsupport::ReadFile(root_.logs() / "zebresmgr.journal");
  const std::size_t reserve = rm.find("BandwidthReserve("), start = rm.find("RmMediaTaskStart("),
                    info = rm.find("TaskInformation(");
  // Checking info is enough: npos is the largest value, so if reserve or start were missing, one
  // of the two comparisons below would fail.
  ASSERT_NE(info, std::string::npos) << rm;
  EXPECT_LT(reserve, start);
  EXPECT_LT(start, info);
  const std::string core = CoreJournal();
  const std::string h = bytes::HexNumber(call, 4);
  const std::size_t bind = core.find("rx task binding"), flags = core.find("rx stream flags handle=" + h + " flags=0002"),
                    connect = core.find("rx transport connect handle=" + h + " connected=1");
  ASSERT_NE(bind, std::string::npos) << core;
  ASSERT_NE(flags, std::string::npos) << core;
  ASSERT_NE(connect, std::string::npos) << core;
  // The core must see the task bound first, then the decode-only flags, and the transport
  // connected last.
  EXPECT_LT(bind, flags);
  EXPECT_LT(flags, connect);

  // The close: KX64 freed at once, RTP by the clean-up thread, then both
  // drivers closed.
  ASSERT_EQ(Ask(vorx, req::kMediaChannelClose, bytes::Writer{}.U16(call).Take()).result, 0u);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return DriverJournal().find("close MT_RTP") != std::string::npos; }, 3s))
      << DriverJournal();
  // The RTP close is the last of the four lines, so once the wait above has seen it the other
  // three are already in the journal.
  const std::vector<std::string> closed = LinesStarting(DriverJournal(), {"8323A014 ", "close "});
  ASSERT_EQ(closed.size(), 4u) << DriverJournal();
  EXPECT_EQ(closed[0].rfind("8323A014 MT_KX64", 0), 0u);
  EXPECT_EQ(closed[1], "close MT_KX64 ");
  EXPECT_EQ(closed[2].rfind("8323A014 MT_RTP", 0), 0u);
  EXPECT_EQ(closed[3], "close MT_RTP ");
}

TEST_F(DriversProcessTest, UsageMonitorsGetTheProcessorUseEachSecond) {
  Client monitor;
  Serve(&monitor, "zbmmon");
  ASSERT_EQ(Ask(monitor, req::kMonitorResourceUsage, {}).result, 0u);
  // The sampler's first second only takes its reference.
  const auto start = std::chrono::steady_clock::now();
  const std::vector<Bytes> usage = Notices(monitor, notice::kProcessorUsage, 4500);
  // Over 4.5 s with the first second lost to the reference, three or four notices are expected.
  // The upper limit of five catches a sampler that reports more often than once a second.
  EXPECT_GE(usage.size(), 3u) << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  EXPECT_LE(usage.size(), 5u);
  ASSERT_FALSE(usage.empty());
  EXPECT_EQ(usage[0].size(), 12u);
}

}  // namespace
}  // namespace kvt

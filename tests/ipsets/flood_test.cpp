// VORX's transport and dispatcher under floods from strangers on real
// loopback sockets: sets that reset and vanish on fresh ports do not lock a
// real set out, and malformed datagrams from an unknown port write a handful
// of lines and one count, while a known set's lines stay as they are.

#include <gmock/gmock.h>
#include <sys/socket.h>

#include "platform/clock.h"
#include "termproxy/diag/stranger_log.h"
#include "termproxy/transport/rudp_engine.h"
#include "vorx_side.h"

namespace kvt::ipsets {
namespace {

// One datagram from a socket on `port` that is closed right after.
void SendFromPort(net::Ipv4 address, std::uint16_t port, const sockaddr_in& to, const Bytes& datagram) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = address;
  local.sin_port = htons(port);
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local), 0);
  ASSERT_EQ(::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to),
            static_cast<ssize_t>(datagram.size()));
  ::close(fd);
}

class FloodTest : public ::testing::Test {
 protected:
  void SetUp() override { vorx.Start({Loopback(1)}); }

  sim::IpSet* AddSet(const std::string& name, int n) {
    sim::IpSet* set = farm.Add(vorx.SetOptions(name, Loopback(n)));
    EXPECT_NE(set, nullptr);
    return set;
  }
  // The set resets; true once VORX answers it.
  bool Answered(sim::IpSet& set, std::chrono::milliseconds within) {
    const std::size_t before = set.Received().size();
    set.SendRaw(Frame(0xFFFFFFFF, 2, 1, B("FF000000 9E0308")));
    return farm.WaitUntil([&] { return set.Received().size() > before; }, within);
  }

  clock::FakeClock clock_;
  clock::ScopedDefault use_clock_{clock_};
  VorxSide vorx;
  sim::IpSetFarm farm;
};

TEST_F(FloodTest, StrangersThatResetAndVanishAgeOutAndARealSetStillGetsARow) {
  const sockaddr_in server = vorx.Server();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    for (int i = 0; i < 92; ++i) {
      const auto port = static_cast<std::uint16_t>(20000 + round * 92 + i);  // never one used before
      SendFromPort(Loopback(60), port, server, Frame(0xFFFFFFFF, 2, 1, B("FF000000 9E0308")));
    }
    // Each stranger got its slot; the table is full.
    ASSERT_TRUE(testsupport::WaitUntil(
[] { return vorx::RudpPeerCount(0) == 92; },
        5s));
    sim::IpSet& set = *AddSet("real" + std::to_string(round), 50 + round);
    EXPECT_FALSE(Answered(set, 300ms));
    // Within the age-out period the real set is answered and gets its row.
    clock_.Advance(vorx::rudp::kPeerAgeOutMs);
    ASSERT_TRUE(Answered(set, 3s));
    const std::uint32_t expected = SequenceOf(set.Received().back().bytes);
    set.SendRaw(Frame(expected, 2, 1, B("FF000000 9E0308")));
    ASSERT_TRUE(testsupport::WaitUntil([&] { return VorxSide::StateOf(round) == vorx::set_state::kHello; }, 3s));
    VorxSide::PutOnLine(round, set);
    clock_.Advance(vorx::rudp::kPeerAgeOutMs);  // the rows' own peers stay through the next round
  }
  EXPECT_EQ(vorx.Logged("idle peers aged out."), 3);
  // Only the first few of the strangers' resets were written, all from one host.
  EXPECT_EQ(vorx.Logged(net::FormatIpv4(Loopback(60)) + " / "), 3);
  // The rest are counted: at most once a minute while they come, and at the end.
  vorx::ReportSuppressedLines();
  const std::string from = " similar lines from " + net::FormatIpv4(Loopback(60)) + " suppressed.";
  const std::string log = vorx.Log();
  const std::size_t first = log.find("*** 90" + from), second = log.find("*** 91" + from),
                    last = log.find("*** 89" + from);
  EXPECT_TRUE(first < second && second < last && last != std::string::npos) << log;
  EXPECT_EQ(vorx.Logged(from), 3);  // 270 resets in all
}

TEST_F(FloodTest, MalformedDatagramsFromAnUnknownPortWriteAHandfulOfLinesAndOneCount) {
  sim::IpSet& known = *AddSet("known", 50);
  sim::IpSet& stranger = *AddSet("stranger", 51);
  VorxSide::PutOnLine(0, known);
  const Bytes kinds[] = {
      B("010203"),                  // a runt
      Frame(77, 1, 1),              // an acknowledgement from no peer
      Frame(77, 0, 1),              // a negative one
      Frame(0, 5, 0, B("00112233")),  // straight UDP
  };
  for (int i = 0; i < 20000; ++i) {
    stranger.SendRaw(kinds[i % 4]);
    if (i % 500 == 499) std::this_thread::sleep_for(1ms);  // the socket buffer keeps most
  }
  const std::string known_at = "at [" + net::FormatIpv4(known.address().sin_addr.s_addr) + "]";
  const std::string stranger_at = "at [" + net::FormatIpv4(stranger.address().sin_addr.s_addr) + "]";
  // Once the receive queue has room again, a known set's lines are all
  // written, however many.
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] {
        known.SendRaw(Frame(0, 5, 0, B("00112233")));
        return testsupport::WaitUntil([&] { return vorx.Logged(known_at) > 0; }, 100ms);
      },
      20s));
  // A probe answered after its 100 ms still writes its line: let them settle.
  int before = vorx.Logged(known_at);
  for (int quiet = 0; quiet < 3;) {
    std::this_thread::sleep_for(100ms);
    const int now = vorx.Logged(known_at);
    quiet = now == before ? quiet + 1 : 0;
    before = now;
  }
  for (int i = 0; i < 10; ++i) {
    known.SendRaw(Frame(0, 5, 0, B("00112233")));
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_TRUE(testsupport::WaitUntil([&] { return vorx.Logged(known_at) == before + 10; }, 10s))
      << vorx.Logged(known_at) - before;
  vorx::ReportSuppressedLines();

  const std::string log = vorx.Log();
  EXPECT_LE(vorx.Logged("runt packet"), 3);
  EXPECT_LE(vorx.Logged("received from unknown client"), 6);
  EXPECT_LE(vorx.Logged(stranger_at), 3);
  EXPECT_EQ(vorx.Logged("straight UDP msg"), vorx.Logged(known_at) + vorx.Logged(stranger_at));
  // What the flood wrote lies before the known set's first line.
  int lines = 0;
  for (std::size_t i = 0; i < log.find(known_at); ++i) lines += log[i] == '\n';
  EXPECT_LE(lines, 40) << log;
  const std::string count =
      " similar lines from " + net::FormatIpv4(stranger.address().sin_addr.s_addr) + " suppressed.";
  EXPECT_EQ(vorx.Logged(count), 1) << log;
  EXPECT_EQ(vorx.Logged("suppressed."), 1);
}

}  // namespace
}  // namespace kvt::ipsets

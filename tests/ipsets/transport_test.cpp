// VORX's transport against emulated sets on real loopback sockets, byte by
// byte: the reset and its negative acknowledgement, duplicates, gaps,
// go-back-N, the window, retransmission in real time and the peer limit.

#include <gmock/gmock.h>

#include "vorx_side.h"

namespace kvt::ipsets {
namespace {

using ::testing::ElementsAre;

class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override { vorx.Start({Loopback(1)}); }

  sim::IpSet* AddSet(const std::string& name, int n = 50) {
    sim::IpSet* set = farm.Add(vorx.SetOptions(name, Loopback(n)));
    EXPECT_NE(set, nullptr);
    return set;
  }
  // The set resets; VORX's answer tells the sequence it expects.
  std::uint32_t Reset(sim::IpSet& set) {
    const std::size_t before = set.Received().size();
    set.SendRaw(Frame(0xFFFFFFFF, 2, 1, B("FF000000 9E0308")));
    auto got = WaitReceived(farm, set, 1, 3s, before);
    EXPECT_EQ(got.size(), 1u);
    if (got.empty()) return 0;
    EXPECT_EQ(got[0].bytes.size(), 6u);
    EXPECT_THAT(Bytes(got[0].bytes.begin() + 4, got[0].bytes.end()), ElementsAre(0x00, 0x01));
    return SequenceOf(got[0].bytes);
  }
  // Nothing more arrives within `quiet`.
  void ExpectQuiet(sim::IpSet& set, std::size_t seen, std::chrono::milliseconds quiet = 400ms) {
    EXPECT_FALSE(farm.WaitUntil([&] { return set.Received().size() > seen; }, quiet));
    EXPECT_EQ(set.Received().size(), seen);
  }
  int Send(sim::IpSet& set, const Bytes& data, std::uint8_t channel = 1) {
    return vorx::RUDPsend(0, set.address(), data.data(), static_cast<std::uint16_t>(data.size()), channel, 0);
  }

  VorxSide vorx;
  sim::IpSetFarm farm;
};

TEST_F(TransportTest, ResetDuplicatesGapsAndReResetsByteForByte) {
  sim::IpSet& set = *AddSet("s1");
  const std::uint32_t expected = Reset(set);
  EXPECT_EQ(vorx.Logged("has reset."), 1);

  // The resume connect is acknowledged and answered with the basic query.
  set.SendRaw(Frame(expected, 2, 1, B("FF000000 9E0308")));
  auto got = WaitReceived(farm, set, 3);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1].bytes, Frame(expected, 1, 1));
  EXPECT_THAT(Bytes(got[2].bytes.begin() + 4, got[2].bytes.end()),
              ElementsAre(0x02, 0x01, 0x1A, 0x04, 0x01, 0x08));
  EXPECT_EQ(VorxSide::StateOf(0), vorx::set_state::kHello);

  // A duplicate is acknowledged again and not delivered again.
  set.SendRaw(Frame(expected, 2, 1, B("FF000000 9E0308")));
  got = WaitReceived(farm, set, 4);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[3].bytes, Frame(expected, 1, 1));
  ExpectQuiet(set, 4);
  {
    vorx::SetTableGuard guard(vorx::SetTableLock);
    EXPECT_EQ(vorx::SetTable[0].number_of_resume_connects_received, 0);
  }

  // A gap is answered once with the sequence expected.
  set.SendRaw(Frame(expected + 2, 2, 1, B("FF000000 9E0308")));
  got = WaitReceived(farm, set, 5);
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[4].bytes, Frame(expected + 1, 0, 1));
  set.SendRaw(Frame(expected + 3, 2, 1, B("FF000000 9E0308")));
  ExpectQuiet(set, 5);

  // A re-reset keeps the base.
  set.SendRaw(Frame(0xFFFFFFFF, 2, 1, B("FF000000 9E0308")));
  got = WaitReceived(farm, set, 6);
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got[5].bytes, Frame(expected, 0, 1));
  EXPECT_TRUE(vorx.WaitLogged("has re-reset.", 2s));
}

TEST_F(TransportTest, TheWindowHoldsSixtyNineFramesAndANackGoesBackToTheFrameItNames) {
  sim::IpSet& set = *AddSet("s1");
  Reset(set);
  // Frames to a set that never sent a reset are refused.
  sim::IpSet& stranger = *AddSet("s2", 51);
  EXPECT_EQ(Send(stranger, B("1A040108")), 15);
  EXPECT_EQ(vorx::RUDPsend(0, set.address(), B("1A040108").data(), 4, 1, 1), 3);

  sim::Misbehaviour m;
  m.no_acks = true;
  set.SetMisbehaviour(m);
  for (int i = 0; i < 69; ++i) ASSERT_EQ(Send(set, {0x19, 0x04, 0x00, static_cast<std::uint8_t>(i)}), 1) << i;
  EXPECT_EQ(Send(set, B("19040045")), 8);
  auto got = WaitReceived(farm, set, 70);
  ASSERT_EQ(got.size(), 70u);
  const std::uint32_t first = SequenceOf(got[1].bytes);
  for (std::size_t i = 1; i < got.size(); ++i) {
    EXPECT_EQ(SequenceOf(got[i].bytes), first + i - 1);
    EXPECT_EQ(got[i].bytes.back(), i - 1);
  }
  // The negative acknowledgement of the third frame acknowledges two and
  // brings the rest again, in order.
  set.SendRaw(Frame(first + 2, 0, 1));
  got = WaitReceived(farm, set, 67, 3s, 70);
  ASSERT_GE(got.size(), 67u);
  got.resize(67);  // a time-out may bring the window once more
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(SequenceOf(got[i].bytes), first + 2 + i);
  EXPECT_EQ(Send(set, B("19040045")), 1);
  EXPECT_EQ(Send(set, B("19040046")), 1);
  EXPECT_EQ(Send(set, B("19040047")), 8);

  // The unreliable form leaves at once and is never repeated.
  const std::size_t before = set.Received().size();
  EXPECT_EQ(Send(set, B("16043710"), 254), 8);
  farm.WaitUntil(
      [&] {
        for (const auto& r : set.Received(before)) {
          if (r.bytes == B("FFFFFFFF 16043710")) return true;
        }
        return false;
      },
      3s);
  int unreliable = 0;
  for (const auto& r : set.Received(before)) unreliable += r.bytes == B("FFFFFFFF 16043710");
  EXPECT_EQ(unreliable, 1);
}

TEST_F(TransportTest, ASetThatNeverAcknowledgesGetsEachFrameNineTimesAndIsDropped) {
  sim::IpSet& set = *AddSet("s1");
  Reset(set);
  sim::Misbehaviour m;
  m.no_acks = true;
  set.SetMisbehaviour(m);
  const std::size_t before = set.Received().size();
  ASSERT_EQ(Send(set, B("1A040108")), 1);
  ASSERT_TRUE(vorx.WaitLogged("not responding.", 20s));
  const auto dropped_at = sim::Clock::now();
  // A tenth send would come 1.5 s after the ninth.
  EXPECT_FALSE(farm.WaitUntil([&] { return set.Received(before).size() > 9; }, 2s));
  const auto got = set.Received(before);
  ASSERT_EQ(got.size(), 9u);
  using Seconds = std::chrono::duration<double>;
  const Seconds second = got[1].time - got[0].time;
  EXPECT_GE(second.count(), 0.95);
  EXPECT_LE(second.count(), 1.6);
  for (std::size_t i = 2; i < got.size(); ++i) {
    EXPECT_EQ(got[i].bytes, got[0].bytes);
    EXPECT_NEAR(Seconds(got[i].time - got[i - 1].time).count(), 1.5, 0.1) << i;
  }
  const double drop = Seconds(dropped_at - got[0].time).count();
  EXPECT_GE(drop, 12.95);
  EXPECT_LE(drop, 13.6);
  // Dropped: a send to it is refused until it resets again.
  EXPECT_EQ(Send(set, B("1A040108")), 15);
}

TEST_F(TransportTest, TheNinetyThirdPeerOnOneSocketIsRefusedAndTheWarningLoggedOnce) {
  std::vector<sim::IpSet*> sets;
  for (int i = 0; i < 94; ++i) sets.push_back(AddSet("s" + std::to_string(i), 50 + i % 3));
  for (sim::IpSet* s : sets) s->SendRaw(Frame(0xFFFFFFFF, 2, 1));
  ASSERT_TRUE(farm.WaitUntil(
      [&] {
        int answered = 0;
        for (sim::IpSet* s : sets) answered += !s->Received().empty();
        return answered >= 92;
      },
      5s));
  EXPECT_FALSE(farm.WaitUntil(
      [&] {
        int more = 0;
        for (sim::IpSet* s : sets) more += !s->Received().empty();
        return more > 92;
      },
      300ms));
  int answered = 0;
  for (sim::IpSet* s : sets) answered += !s->Received().empty();
  EXPECT_EQ(answered, 92);
  EXPECT_EQ(vorx.Logged("~RUDP: Number of IP clients is greater than maximum."), 1);
}

// Socket k belongs to local address k even when the socket of an earlier
// address could not be made: a set reached through the third address is
// answered from it and its row names it.
TEST(TransportSockets, ASocketThatCannotBeMadeKeepsItsPlace) {
  VorxSide vorx;
  net::Ipv4 foreign = 0;
  ASSERT_EQ(net::ParseIpv4("192.0.2.1", &foreign), 0u);  // not an address of this host
  vorx.Start({Loopback(1), foreign, Loopback(2)});
  sockaddr_in unused{};
  EXPECT_FALSE(vorx::RudpLocalAddress(1, &unused));
  const sockaddr_in third = vorx.Server(2);
  EXPECT_EQ(third.sin_addr.s_addr, Loopback(2));
  EXPECT_TRUE(vorx.WaitLogged("on bind()", 2s));
  EXPECT_EQ(vorx::RUDPsocket(0, 92, 200, 200, 70, 10, 1), vorx::kNoRudpSocket);
  EXPECT_EQ(vorx::RUDPgetLastError(), 17);
  EXPECT_TRUE(vorx.WaitLogged("~RUDPsocket called more than once.", 2s));

  sim::IpSetFarm farm;
  sim::IpSet& set = *farm.Add(vorx.SetOptions("s", Loopback(50), 2));
  set.Boot();
  ASSERT_TRUE(farm.WaitUntil([&] { return set.connected(); }, 3s));
  const Bytes query = B("1A040108");
  EXPECT_EQ(vorx::RUDPsend(0, set.address(), query.data(), 4, 1, 1), 3);
  EXPECT_EQ(vorx::RUDPsend(0, set.address(), query.data(), 4, 1, 3), 3);
  EXPECT_EQ(vorx::RUDPsend(0, set.address(), query.data(), 4, 1, 0), 15);  // another socket's peer table
  set.SendMessages(B("9E0308"));
  ASSERT_TRUE(farm.WaitUntil(
      [&] {
        const auto messages = set.Messages();
        return std::find(messages.begin(), messages.end(), query) != messages.end();
      },
      3s));
  for (const sim::ReceivedDatagram& d : set.Received()) {
    EXPECT_EQ(d.from.sin_addr.s_addr, third.sin_addr.s_addr);
    EXPECT_EQ(d.from.sin_port, third.sin_port);
  }
  {
    vorx::SetTableGuard guard(vorx::SetTableLock);
    EXPECT_EQ(vorx::SetTable[0].nic, 2);
    EXPECT_EQ(vorx::SetTable[0].state, vorx::set_state::kHello);
  }

  vorx.Stop();
  EXPECT_EQ(vorx::RudpOpenSockets({Loopback(1)}, 0, 92, 200, 200, 70, 10, 1), vorx::kNoRudpSocket);
  EXPECT_EQ(vorx::RUDPgetLastError(), 4);  // not started
}

}  // namespace
}  // namespace kvt::ipsets

// The PELIVOX dispatcher behind VORX's transport, driven by emulated sets:
// resume connects, hellos, address conflicts, port-mapping discovery and
// the limit of 92 rows over two local addresses.

#include <gmock/gmock.h>

#include "nettest/netns.h"
#include "vorx_side.h"

namespace kvt::ipsets {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;

const Bytes kResumeConnect = {0x9E, 0x03, 0x08};

class DispatchTest : public ::testing::Test {
 protected:
  void SetUp() override { vorx.Start({Loopback(1)}); }

  sim::IpSet& Connected(sim::IpSetOptions o) {
    sim::IpSet* set = farm.Add(o);
    EXPECT_NE(set, nullptr);
    set->Boot();
    EXPECT_TRUE(farm.WaitUntil([&] { return set->connected() && set->unacknowledged() == 0; }, 3s));
    return *set;
  }
  sim::IpSet& Connected(const std::string& name, int n = 50) {
    return Connected(vorx.SetOptions(name, Loopback(n)));
  }

  bool WaitMessage(sim::IpSet& set, const Bytes& message, std::size_t count = 1) {
    return farm.WaitUntil(
        [&] {
          const auto all = set.Messages();
          return static_cast<std::size_t>(std::count(all.begin(), all.end(), message)) >= count;
        },
        3s);
  }

  VorxSide vorx;
  sim::IpSetFarm farm;
};

TEST_F(DispatchTest, AResumeConnectGetsARowAndTheBasicQueryAndTheFourthInARowResetsTheSet) {
  sim::IpSet& set = Connected("s1");
  for (std::size_t n = 1; n <= 3; ++n) {
    set.SendMessages(kResumeConnect);
    ASSERT_TRUE(WaitMessage(set, B("1A040108"), n)) << n;
    EXPECT_EQ(VorxSide::StateOf(0), vorx::set_state::kHello);
  }
  EXPECT_EQ(vorx.Logged("Number of IP sets being handled is now 1"), 1);
  set.SendMessages(kResumeConnect);
  ASSERT_TRUE(WaitMessage(set, B("1E0302")));
  EXPECT_EQ(VorxSide::StateOf(0), vorx::set_state::kFree);
  EXPECT_EQ(vorx.Logged("* Receiving MULTIPLE RESUME CONNECTs from Set Index 0."), 1);
  // Datagrams of a set without a row, and a bare hello, are not taken.
  set.SendMessages(B("99040081"));
  set.SendMessages(B("9A0D07 00010210203040506002"));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(Handled::Get().Count(), 0u);
}

TEST_F(DispatchTest, TheHelloGivesTheSetItsIndexOrFreesARowWithoutAHardwareId) {
  sim::IpSetOptions o = vorx.SetOptions("s1", Loopback(50));
  o.play = true;
  sim::IpSet& set = Connected(o);  // its reset carried the resume connect
  ASSERT_TRUE(farm.WaitUntil([&] { return set.index() == 0; }, 3s));
  // The index comes with the second message; the watchdog message may still be on its way.
  ASSERT_TRUE(WaitMessage(set, B("1E0512012C")));
  EXPECT_THAT(set.Messages(), ElementsAre(B("1A040108"), B("1A0707 00000000"), B("1E0512012C")));
  // Without ZebManager no signalling port can be had: the row is freed.
  ASSERT_TRUE(vorx.WaitLogged("*** Unable to open signalling port for set.", 3s));
  EXPECT_EQ(VorxSide::StateOf(0), vorx::set_state::kFree);

  o = vorx.SetOptions("s2", Loopback(51));
  o.play = true;
  o.hwid = {1, 2, 0, 0, 0, 0, 0, 8, 9, 10};  // bytes 5 to 9 of its hello are zero
  sim::IpSet& nameless = Connected(o);
  ASSERT_TRUE(WaitMessage(nameless, B("1E05120000")));
  Bytes invalid = B("171D190420");
  for (char c : std::string("Invalid Hardware ID of 0")) invalid.push_back(static_cast<std::uint8_t>(c));
  EXPECT_THAT(nameless.Messages(), Contains(invalid));
  EXPECT_EQ(VorxSide::StateOf(0), vorx::set_state::kFree);
}

TEST_F(DispatchTest, AReturningSetFindsTheRowThatKeptItsPortAndIsDisconnectedUntilItsLossWasAcknowledged) {
  sim::IpSetOptions o = vorx.SetOptions("s", Loopback(50));
  o.play = true;
  {
    vorx::SetTableGuard guard(vorx::SetTableLock);
    vorx::SetDataBlock& old = vorx::SetTable[5];
    old.state = vorx::set_state::kOffline;
    old.maintain_stim_port = 1;
    old.stimPort = 5;
    old.dn = 0x2205;
    std::copy(o.hwid.begin(), o.hwid.end(), old.hwid);
    vorx::HighestSetIndex = 5;
  }
  sim::IpSet& set = Connected(o);
  ASSERT_TRUE(WaitMessage(set, B("1E0302")));
  EXPECT_THAT(set.Messages(), ElementsAre(B("1A040108"), B("1A0707 00000005"), B("1E0512012C"), B("1E0302")));
  EXPECT_EQ(set.index(), 5);
  EXPECT_EQ(vorx.Logged("** Offline set 2205 at ["), 1);
  EXPECT_EQ(VorxSide::StateOf(0), vorx::set_state::kFree);
  EXPECT_EQ(VorxSide::StateOf(5), vorx::set_state::kFree);
}

TEST_F(DispatchTest, AnotherPortOfTheSetsAddressMayOnlySendTheAudioReportAndAnythingElseResetsBoth) {
  sim::IpSetOptions o = vorx.SetOptions("a", Loopback(50));
  o.index = 3;
  sim::IpSet& a = Connected(o);
  VorxSide::PutOnLine(3, a);
  sim::IpSet& b = *farm.Twin(a, "b");
  b.Boot();
  ASSERT_TRUE(farm.WaitUntil([&] { return b.connected() && b.unacknowledged() == 0; }, 3s));

  a.SendMessages(B("99040081 990400C3"));
  ASSERT_TRUE(farm.WaitUntil([&] { return Handled::Get().Count() >= 2; }, 3s));
  b.SendMessages(B("9605120001 99040082"));  // only the first message is taken
  ASSERT_TRUE(farm.WaitUntil([&] { return Handled::Get().Count() >= 3; }, 3s));
  std::this_thread::sleep_for(200ms);
  const auto handled = Handled::Get().Take();
  ASSERT_EQ(handled.size(), 3u);
  EXPECT_EQ(handled[0].set_index, 3);
  EXPECT_EQ(handled[0].message, B("99040081"));
  EXPECT_EQ(handled[1].message, B("990400C3"));
  EXPECT_EQ(handled[2].message, B("9605120001"));
  EXPECT_EQ(VorxSide::StateOf(3), vorx::set_state::kOnLine);

  b.SendMessages(B("99040083"));
  ASSERT_TRUE(WaitMessage(a, B("1E0302")));
  ASSERT_TRUE(WaitMessage(b, B("1E0302")));
  EXPECT_EQ(VorxSide::StateOf(3), vorx::set_state::kFree);
  EXPECT_EQ(vorx.Logged("*** Set 2203 IP address or port conflict. Expecting from  "), 1);
  EXPECT_EQ(vorx.Logged("Sending RESET to both IP addresses."), 1);
  EXPECT_EQ(Handled::Get().Count(), 3u);

  // From another address even the audio report is a conflict.
  o = vorx.SetOptions("c", Loopback(52));
  o.index = 4;
  sim::IpSet& c = Connected(o);
  VorxSide::PutOnLine(4, c);
  o = vorx.SetOptions("d", Loopback(53));
  o.index = 4;
  sim::IpSet& d = Connected(o);
  d.SendMessages(B("9605120001"));
  ASSERT_TRUE(WaitMessage(c, B("1E0302")));
  ASSERT_TRUE(WaitMessage(d, B("1E0302")));
  EXPECT_EQ(Handled::Get().Count(), 3u);
}

TEST_F(DispatchTest, TheMessageWalkHandsOnWhatPrecedesAMessageRunningPastTheDatagramOrItsLimit) {
  sim::IpSetOptions o = vorx.SetOptions("s", Loopback(50));
  o.index = 0;
  sim::IpSet& set = Connected(o);
  VorxSide::PutOnLine(0, set);
  // The second message's length byte reaches past 200 bytes.
  set.SendMessages(B("99040081 99C800 01020304050607"));
  ASSERT_TRUE(vorx.WaitLogged("Incoming packet exceeds MAX_PACKET_SIZE", 3s));
  // This one ends within 200 bytes but past the datagram: not handed on, not logged.
  set.SendMessages(B("990400C3 991400 010203"));
  ASSERT_TRUE(farm.WaitUntil([&] { return Handled::Get().Count() >= 2; }, 3s));
  std::this_thread::sleep_for(200ms);
  const auto handled = Handled::Get().Take();
  ASSERT_EQ(handled.size(), 2u);
  EXPECT_EQ(handled[0].message, B("99040081"));
  EXPECT_EQ(handled[1].message, B("990400C3"));
  EXPECT_EQ(vorx.Logged("Incoming packet exceeds MAX_PACKET_SIZE"), 1);
}

TEST_F(DispatchTest, PortMappingDiscoveryFromTheRtpAndRtcpPortsIsAnsweredWithTwoMessages) {
  sim::IpSetOptions o = vorx.SetOptions("s", Loopback(50));
  o.play = true;
  o.index = 2;
  o.private_address = "192.0.2.33";
  sim::IpSet& set = Connected(o);
  VorxSide::PutOnLine(2, set, vorx::set_state::kPortMapping);
  const sockaddr_in server = vorx.Server();
  vorx::HvoPort = ntohs(server.sin_port);
  const auto* ip = reinterpret_cast<const std::uint8_t*>(&server.sin_addr.s_addr);
  const std::uint8_t port_hi = static_cast<std::uint8_t>(vorx::HvoPort >> 8);
  const std::uint8_t port_lo = static_cast<std::uint8_t>(vorx::HvoPort);
  for (std::uint16_t port : {51004, 51005}) {
    const Bytes request = {0x16,
                           0x0B,
                           0x3B,
                           static_cast<std::uint8_t>(port >> 8),
                           static_cast<std::uint8_t>(port),
                           port_hi,
                           port_lo,
                           ip[0],
                           ip[1],
                           ip[2],
                           ip[3]};
    ASSERT_EQ(vorx::SendPacketToSet(2, request.data(), static_cast<std::uint16_t>(request.size()), 1, 0), 1);
  }
  Bytes rtp_answer = {0x16, 0x09, 0x3C, 0xC7, 0x3C, 192, 0, 2, 33};
  Bytes network = {0x1E, 0x11, 0x16,  0x00,  0xC7,  0x3C,  port_hi, port_lo, 0,
                   0,    4,    ip[0], ip[1], ip[2], ip[3], 0,       0};
  ASSERT_TRUE(WaitMessage(set, rtp_answer));
  ASSERT_TRUE(WaitMessage(set, network));
  rtp_answer[4] = network[5] = 0x3D;
  ASSERT_TRUE(WaitMessage(set, rtp_answer));
  ASSERT_TRUE(WaitMessage(set, network));
  vorx::SetTableGuard guard(vorx::SetTableLock);
  const vorx::SetDataBlock& row = vorx::SetTable[2];
  EXPECT_EQ(row.voice_data_port, 51004);  // no address translation on loopback
  EXPECT_EQ(row.voice_control_port, 51005);
  EXPECT_EQ(std::string(row.pre_nat_local_address, 8), "c0000221");
}

TEST_F(DispatchTest, ABadPortMappingOrAStraightDatagramChangesNothing) {
  sim::IpSet& set = Connected("s");
  VorxSide::PutOnLine(0, set, vorx::set_state::kPortMapping);
  set.SendRaw(B("00000000 9600 11 0001 7F000001"));  // port below the voice ports
  set.SendRaw(B("00000000 9600 11 C7A0 7F000001"));  // the port of set 80, beyond the rows
  set.SendRaw(B("00000000 7700 11 C738 7F000001"));  // not a discovery
  ASSERT_TRUE(vorx.WaitLogged("***VORX is receiving straight UDP msg from IP set ", 3s));
  EXPECT_EQ(vorx.Logged("** Receiving bad port mapping for RTP/RTCP port."), 2);
  vorx::SetTableGuard guard(vorx::SetTableLock);
  EXPECT_EQ(vorx::SetTable[0].voice_data_port, 0);
  EXPECT_EQ(vorx::SetTable[0].state, vorx::set_state::kPortMapping);
}

TEST_F(DispatchTest, ACorruptDatagramFromASetWithDownloadableFirmwareHasItsFirmwareReplaced) {
  sim::IpSet& set = Connected("s");
  VorxSide::PutOnLine(0, set);
  {
    vorx::SetTableGuard guard(vorx::SetTableLock);
    vorx::SetTable[0].setCharacteristics.bDownloadableFirmware = 1;
    vorx::SetTable[0].setCharacteristics.pFirmwareVersionString = "0602B71";
  }
  set.SendPayload(B("00000000 16040000"));  // no message from a set
  Bytes line1 = B("1714190400"), line2 = B("171B190420");
  for (char c : std::string("Set misbehaving")) line1.push_back(static_cast<std::uint8_t>(c));
  for (char c : std::string("Replacing firmware    ")) line2.push_back(static_cast<std::uint8_t>(c));
  ASSERT_TRUE(WaitMessage(set, line1));
  ASSERT_TRUE(WaitMessage(set, line2));
  EXPECT_EQ(vorx.Logged("*** Receiving corrupt PELIVOX msg from set "), 1);
  vorx::SetTableGuard guard(vorx::SetTableLock);
  EXPECT_EQ(vorx::SetTable[0].state, vorx::set_state::kOnLine);
  EXPECT_EQ(vorx::SetTable[0].subState, 1);
  EXPECT_EQ(Handled::Get().Count(), 0u);
}

nettest::Layout TwoAddresses() {
  nettest::Layout layout;
  layout.host_name = "kvt-vorx-host";
  layout.addresses = {{"lo", "10.77.0.1/24"}, {"lo", "10.77.0.2/24"}, {"lo", "10.77.1.1/24"}};
  layout.hosts = {{"10.77.0.1", "kvt-vorx-host"}, {"10.77.0.2", "kvt-vorx-host"}};
  return layout;
}

TEST(DispatchOverTwoAddresses, NinetyThreeSetsGetNinetyTwoRowsAndTheLastIsRejected) {
  KVT_IN_NET_NAMESPACE(TwoAddresses());
  VorxSide vorx;
  vorx.Start({}, 7000, true);
  sim::IpSetFarm farm;
  std::vector<sim::IpSet*> sets;
  for (int i = 0; i < 93; ++i) {
    sim::IpSetOptions o = vorx.SetOptions("s" + std::to_string(i), net::Ipv4{}, i % 2);
    o.address = "10.77.1.1";
    sim::IpSet* set = farm.Add(o);
    ASSERT_NE(set, nullptr);
    set->Boot();
    sets.push_back(set);
  }
  EXPECT_EQ(ntohs(vorx.Server(1).sin_port), 7000);
  ASSERT_TRUE(farm.WaitUntil(
      [&] { return std::all_of(sets.begin(), sets.end(), [](sim::IpSet* s) { return s->connected(); }); },
      10s));
  for (sim::IpSet* s : sets) s->SendMessages(kResumeConnect);
  ASSERT_TRUE(vorx.WaitLogged("*** Set table overflow; rejecting IP set.", 10s));
  ASSERT_TRUE(farm.WaitUntil(
      [&] {
        return std::count_if(sets.begin(), sets.end(),
                             [](sim::IpSet* s) { return !s->Messages().empty(); }) >= 92;
      },
      10s));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(std::count_if(sets.begin(), sets.end(), [](sim::IpSet* s) { return !s->Messages().empty(); }),
            92);
  EXPECT_EQ(vorx.Logged("*** Set table overflow; rejecting IP set."), 1);
  vorx::SetTableGuard guard(vorx::SetTableLock);
  EXPECT_EQ(vorx::HighestSetIndex, 91);
  int on_second_address = 0;
  for (const vorx::SetDataBlock& row : vorx::SetTable) {
    EXPECT_EQ(row.state, vorx::set_state::kHello);
    on_second_address += row.nic == 1;
  }
  EXPECT_GE(on_second_address, 45);
}

}  // namespace
}  // namespace kvt::ipsets

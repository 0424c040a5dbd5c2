// A call's signalling between two emulated sets through the whole chain as
// real processes: off hook and dialling at one set reach the core as
// stimuli, the core's call script rings the other, and both screens follow
// the call from ringing to answer and release as their users would see it;
// with the voice path the BAXTI emulator opens between them, both sets
// send and count RTP until the path is released.

#include <string>
#include <thread>
#include <vector>

#include "chain_fixture.h"
#include "voice_ports.h"

namespace kvt {
namespace {

using namespace std::chrono_literals;
using chain::Bytes;
using chain::Has;
using chain::kOffHook;
using chain::kOnHook;
using chain::Line3;

class CallTest : public chain::ChainTest {
 protected:
  // Sets sharing 127.0.0.1 sit behind a NAT, so that their voice ports are
  // theirs whatever else of the machine holds the numbered ones.
  sim::IpSet* OnLine(const std::string& name, std::uint8_t id, const std::string& dn) {
    sim::IpSetOptions options = SetOptions(name, id);
    options.nat = true;
    return ChainTest::OnLine(options, dn);
  }
  bool Wait(sim::IpSet* set, const std::function<bool(const sim::SetScreen&)>& ready,
            std::chrono::milliseconds timeout = 10s) {
    return WaitForScreen(set, ready, timeout);
  }
  // The one-byte stimuli the core received after journal line `after`.
  std::vector<std::string> Stimuli(std::uint64_t after) {
    std::vector<std::string> out;
    for (const std::string& line : core_control_.Journal(after)) {
      const std::size_t at = line.find(" len=1 data=");
      if (line.find("rx send") != std::string::npos && at != std::string::npos) out.push_back(line.substr(at + 12, 2));
    }
    return out;
  }
};

TEST_F(CallTest, TheCoreRingsTheDialledSetAndBothScreensFollowTheCall) {
  ASSERT_EQ(core_control_.Run("known add dn=2001 hwid=021020304050"), 0u);
  ASSERT_EQ(core_control_.Run("known add dn=2022 hwid=021020304051"), 0u);
  ASSERT_NO_FATAL_FAILURE(StartServers());
  sim::IpSet* a = OnLine("a", 0x50, "2001");
  sim::IpSet* b = OnLine("b", 0x51, "2022");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->screen().context(), "   DN:  2001");
  EXPECT_EQ(b->screen().context(), "   DN:  2022");

  // Off hook: dial tone and the line lamp lit.
  const std::uint64_t before = core_control_.LastSeq();
  a->SendMessages(kOffHook);
  ASSERT_TRUE(Wait(a, [](const sim::SetScreen& s) { return s.line(3) == Line3("Dial a number"); })) << Why(a);
  EXPECT_TRUE(a->screen().tone_on());
  EXPECT_EQ(a->screen().key_lamp(0), 0x24);

  // 2 0 2 2, each press with its release.
  for (std::uint8_t key : {0x02, 0x00, 0x02, 0x02}) {
    a->Key(key);
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(Wait(b, [](const sim::SetScreen& s) { return s.ringing(); })) << Why(b);
  EXPECT_TRUE(Wait(b, [](const sim::SetScreen& s) { return s.line(3) == Line3("Call from 2001"); })) << Why(b);
  EXPECT_EQ(b->screen().key_lamp(0), 0x42) << "flashing";
  EXPECT_TRUE(Wait(a, [](const sim::SetScreen& s) { return s.line(3) == Line3("Calling 2022"); })) << Why(a);
  EXPECT_TRUE(a->screen().tone_on()) << "ringback";
  EXPECT_EQ(Stimuli(before), (std::vector<std::string>{"CF", "82", "C3", "8A", "C3", "82", "C3", "82", "C3"}));

  // B answers.
  b->SendMessages(kOffHook);
  ASSERT_TRUE(Wait(b, [](const sim::SetScreen& s) { return s.line(3) == Line3("Connected to 2001"); })) << Why(b);
  EXPECT_FALSE(b->screen().ringing());
  EXPECT_EQ(b->screen().key_lamp(0), 0x24);
  ASSERT_TRUE(Wait(a, [](const sim::SetScreen& s) { return s.line(3) == Line3("Connected to 2022"); })) << Why(a);
  EXPECT_FALSE(a->screen().tone_on());

  // A hangs up: both are released.
  a->SendMessages(kOnHook);
  ASSERT_TRUE(Wait(b, [](const sim::SetScreen& s) { return s.line(3) == Line3("Call ended"); })) << Why(b);
  EXPECT_TRUE(Wait(a, [](const sim::SetScreen& s) { return s.key_lamp(0) == 0x20; })) << Why(a);
  EXPECT_EQ(a->screen().line(3), Line3(""));
  EXPECT_EQ(b->screen().key_lamp(0), 0x20);
  std::vector<std::string> sets;
  ASSERT_EQ(core_control_.Run("sets", &sets), 0u);
  for (const std::string& line : sets) EXPECT_NE(line.find("call=idle"), std::string::npos) << line;
}

TEST_F(CallTest, TheAnsweredCallsVoicePathCarriesRtpBothWaysUntilItIsReleased) {
  ASSERT_EQ(core_control_.Run("known add dn=2001 hwid=021020304050"), 0u);
  ASSERT_EQ(core_control_.Run("known add dn=2022 hwid=021020304051"), 0u);
  ASSERT_NO_FATAL_FAILURE(StartServers());
  sim::IpSet* a = OnLine("a", 0x50, "2001");
  sim::IpSet* b = OnLine("b", 0x51, "2022");
  ASSERT_TRUE(a && b);
  if (const std::string taken = chain::VoicePortsTaken({a, b}); !taken.empty()) GTEST_SKIP() << taken;
  ASSERT_NO_FATAL_FAILURE(Answered(a, b, "2001", "2022"));
  EXPECT_EQ(a->voice().rtp_sent + b->voice().rtp_sent, 0u) << "no voice before the path";

  std::string out;
  ASSERT_EQ(Baxti({"connect", Stnx("2001"), Stnx("2022")}, &out), 0) << out << VorxLog();
  ASSERT_TRUE(WaitForVoicePath(a, b, true));
  for (sim::IpSet* set : {a, b}) {
    const sim::VoiceReport v = set->voice();
    EXPECT_EQ(v.payload_type, 0) << set->name() << ": codec setting 0 is G.711 mu-law";
    EXPECT_GE(v.frames_per_packet, 1) << set->name();
    EXPECT_TRUE(Has(set->Messages(), {0x16, 0x0A, 0x38, 0x00, 0x00, 0xCB, 0x00, 0xE0, 0x00, 0x50})) << Dump(set);
  }
  // Each far end is the other set's private voice port: what one sends, the other counts.
  for (auto [from, to] : {std::pair{a, b}, std::pair{b, a}}) {
    const sockaddr_in partner = to->voice_address();
    EXPECT_EQ(from->voice().far_address, partner.sin_addr.s_addr) << from->voice().Describe();
    EXPECT_EQ(from->voice().far_port, ntohs(partner.sin_port)) << from->voice().Describe();
  }
  ASSERT_TRUE(farm_.WaitUntil([&] { return a->voice().rtp_received >= 25 && b->voice().rtp_received >= 25; }, 15s))
      << a->voice().Describe() << "\n" << b->voice().Describe();
  EXPECT_EQ(a->voice().last_received_payload_type, 0);
  EXPECT_EQ(b->voice().last_received_payload_type, 0);
  // Paced at one packet time, 10 ms a G.711 frame for the frames per packet
  // each was given (the default payload size, 2: 20 ms): the median of many
  // arrivals, so that a loaded machine's late packets do not count.
  ASSERT_TRUE(farm_.WaitUntil([&] { return a->voice().rtp_received >= 80 && b->voice().rtp_received >= 80; }, 15s));
  for (const auto& [from, to] : {std::pair{a, b}, std::pair{b, a}}) {
    const int fpp = from->voice().frames_per_packet;
    EXPECT_EQ(fpp, 2) << from->name();
    const double median_ms = static_cast<double>(to->voice().MedianReceiveGapUs()) / 1000.0;
    EXPECT_NEAR(median_ms, 10.0 * fpp, 3.0 * fpp) << from->name() << " to " << to->name();
  }

  ASSERT_EQ(Baxti({"release", Stnx("2001")}, &out), 0) << out << VorxLog();
  ASSERT_TRUE(WaitForVoicePath(a, b, false));
  std::this_thread::sleep_for(200ms);  // the last packets in flight
  const sim::VoiceReport va = a->voice(), vb = b->voice();
  for (const auto& [set, v] : {std::pair{a, va}, std::pair{b, vb}}) {
    EXPECT_EQ(v.transmit_opens, 1) << set->name();
    EXPECT_EQ(v.receive_opens, 1) << set->name();
    EXPECT_EQ(v.transmit_closes, 1) << set->name();
    EXPECT_EQ(v.receive_closes, 1) << set->name();
    EXPECT_TRUE(Has(set->Messages(), {0x16, 0x05, 0x31, 0x00, 0xFF})) << Dump(set);
    EXPECT_TRUE(Has(set->Messages(), {0x16, 0x05, 0x31, 0xFF, 0x00})) << Dump(set);
  }
  // Loopback loses nothing: every packet one set sent, the other counted.
  EXPECT_EQ(vb.rtp_received, va.rtp_sent);
  EXPECT_EQ(va.rtp_received, vb.rtp_sent);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(a->voice().rtp_sent, va.rtp_sent) << "nothing sent after the close";
  EXPECT_EQ(b->voice().rtp_sent, vb.rtp_sent);
  for (const char* dn : {"2001", "2022"}) {
    EXPECT_TRUE(WaitForVorxLog(std::string("-") + dn + " Outbound Stream closed", 5s)) << dn;
    EXPECT_TRUE(WaitForVorxLog(std::string("-") + dn + " Inbound Stream closed", 5s)) << dn;
  }

  // The call ends at the core as before.
  a->SendMessages(kOnHook);
  EXPECT_TRUE(Wait(b, [](const sim::SetScreen& s) { return s.line(3) == Line3("Call ended"); })) << Why(b);
}

}  // namespace
}  // namespace kvt

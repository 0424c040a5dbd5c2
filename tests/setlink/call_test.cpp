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

const Bytes kOffHook = {0x99, 0x03, 0x07};
const Bytes kOnHook = {0x99, 0x03, 0x06};
// Line 3 of a phone screen: the core's text from column 4.
std::string Line3(const std::string& text) {
  std::string line = "    " + text;
  line.resize(24, ' ');
  return line;
}

class CallTest : public chain::ChainTest {
 protected:
  sim::IpSet* OnLine(const std::string& name, std::uint8_t id, const std::string& dn) {
    sim::IpSetOptions options;
    options.name = name;
    options.server_address = chain::FirstHostAddress();
    options.server_port = port_;
    options.hwid[7] = id;
    // Sets sharing 127.0.0.1 sit behind a NAT, so that their voice ports
    // are theirs whatever else of the machine holds the numbered ones.
    options.nat = true;
    sim::IpSet* set = farm_.Add(options);
    EXPECT_NE(set, nullptr);
    if (set == nullptr) return nullptr;
    set->Boot();
    EXPECT_TRUE(WaitForVorxLog("DN:  " + dn + " is ON line", 30s)) << VorxLog();
    // The core's idle screen: its soft keys are the last of it but the lamps.
    EXPECT_TRUE(Wait(set, [](const sim::SetScreen& s) { return s.soft_key(4).find("Conf") != std::string::npos; }))
        << Why(set);
    return set;
  }
  bool Wait(sim::IpSet* set, const std::function<bool(const sim::SetScreen&)>& ready,
            std::chrono::milliseconds timeout = 10s) {
    return WaitForScreen(set, ready, timeout);
  }
  // Off hook at `a`, `b_dn` dialled, `b` rings and answers: both connected.
  void Answered(sim::IpSet* a, sim::IpSet* b, const std::string& a_dn, const std::string& b_dn) {
    a->SendMessages(kOffHook);
    ASSERT_TRUE(Wait(a, [](const sim::SetScreen& s) { return s.line(3) == Line3("Dial a number"); })) << Why(a);
    for (char digit : b_dn) {
      a->Key(static_cast<std::uint8_t>(digit - '0'));
      std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(Wait(b, [](const sim::SetScreen& s) { return s.ringing(); })) << Why(b);
    b->SendMessages(kOffHook);
    ASSERT_TRUE(Wait(b, [&](const sim::SetScreen& s) { return s.line(3) == Line3("Connected to " + a_dn); }))
        << Why(b);
    ASSERT_TRUE(Wait(a, [&](const sim::SetScreen& s) { return s.line(3) == Line3("Connected to " + b_dn); }))
        << Why(a);
  }
  // The stnx the core gave the set with the DN, as vorxctl takes it.
  std::string Stnx(const std::string& dn) {
    std::vector<std::string> sets;
    EXPECT_EQ(core_control_.Run("sets", &sets), 0u);
    for (const std::string& line : sets) {
      const std::size_t at = line.find(" stnx=");
      if (line.find(" dn=" + dn + " ") != std::string::npos && at != std::string::npos)
        return "0x" + line.substr(at + 6, 4);
    }
    ADD_FAILURE() << "no stnx for " << dn;
    return "0";
  }
  // vorxctl baxti WORDS: its status, its output into *output.
  int Baxti(const std::vector<std::string>& words, std::string* output) {
    std::vector<std::string> argv = {"vorxctl", "baxti"};
    argv.insert(argv.end(), words.begin(), words.end());
    auto ctl = Start(argv, "baxti.out");
    const int status = ctl->Wait(20s).value_or(-1);
    *output = ctl->Output();
    return status;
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
  auto both_open = [](const sim::VoiceReport& v) { return v.transmitting && v.receiving; };
  ASSERT_TRUE(farm_.WaitUntil([&] { return both_open(a->voice()) && both_open(b->voice()); }, 15s))
      << a->voice().Describe() << "\n" << b->voice().Describe() << "\n" << Dump(a) << Dump(b);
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

  ASSERT_EQ(Baxti({"release", Stnx("2001")}, &out), 0) << out << VorxLog();
  auto both_closed = [](const sim::VoiceReport& v) { return !v.transmitting && !v.receiving; };
  ASSERT_TRUE(farm_.WaitUntil([&] { return both_closed(a->voice()) && both_closed(b->voice()); }, 15s))
      << a->voice().Describe() << "\n" << b->voice().Describe() << "\n" << Dump(a) << Dump(b);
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

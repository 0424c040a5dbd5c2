// A full server's worth of calls at once through the whole chain as real
// processes: 92 emulated sets behind one NAT at 127.0.0.1 go on line, 46 of
// them call the other 46 through the core's call script, the BAXTI emulator
// connects each pair, and every set sends RTP to its partner's private voice
// port and counts what its partner sent, until the releases close every
// stream.

#include <algorithm>
#include <array>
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

constexpr int kSets = 92;
constexpr int kCalls = kSets / 2;
constexpr int kFirstDn = 3000;
const Bytes kOffHook = {0x99, 0x03, 0x07};

std::string Dn(int set) { return std::to_string(kFirstDn + set); }

std::string Line3(const std::string& text) {
  std::string line = "    " + text;
  line.resize(24, ' ');
  return line;
}

std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

class ManyCallsTest : public chain::ChainTest {
 protected:
  void SetUp() override {
    ChainTest::SetUp();
    // A server of IP sets alone: without the VDI multiplexer, whose messaging
    // channel would hold one of the switch link's 92 channels, every set
    // gets its signalling channel.
    registry::Key zbm;
    ASSERT_EQ(registry::CreateKey("SYSTEM\\CurrentControlSet\\Services\\ZebManager\\Configuration", &zbm), 0);
    const std::uint32_t off = 0;
    ASSERT_EQ(zbm.SetValue("StartVdiMux", registry::kDword, &off, sizeof off), 0);
    registry::CloseDatabase();
    for (int i = 0; i < kSets; ++i) {
      char hwid[16];
      std::snprintf(hwid, sizeof hwid, "0210203070%02X", i);
      ASSERT_EQ(core_control_.Run("known add dn=" + Dn(i) + " hwid=" + hwid), 0u);
    }
  }

  // Every set at once until each shows the core's idle screen.
  void AllOnLine() {
    for (int i = 0; i < kSets; ++i) {
      sim::IpSetOptions options;
      options.name = "s" + std::to_string(i);
      options.server_address = chain::FirstHostAddress();
      options.server_port = port_;
      options.nat = true;
      options.hwid[6] = 0x70;
      options.hwid[7] = static_cast<std::uint8_t>(i);
      sim::IpSet* set = farm_.Add(options);
      ASSERT_NE(set, nullptr) << i;
      sets_.push_back(set);
    }
    for (sim::IpSet* set : sets_) set->Boot();
    AllShow([](const sim::SetScreen& s) { return s.soft_key(4).find("Conf") != std::string::npos; }, "idle", 60s);
  }

  // Waits until `ready` holds for sets first, first + step, ... (all by default).
  void AllShow(const std::function<bool(const sim::SetScreen&)>& ready, const char* what,
               std::chrono::milliseconds timeout = 15s, int first = 0, int step = 1) {
    const bool all = farm_.WaitUntil(
        [&] {
          for (int i = first; i < kSets; i += step) {
            if (!ready(sets_[static_cast<std::size_t>(i)]->screen())) return false;
          }
          return true;
        },
        timeout);
    if (all) return;
    for (int i = first; i < kSets; i += step) {
      if (!ready(sets_[static_cast<std::size_t>(i)]->screen())) {
        ADD_FAILURE() << "set " << i << " never " << what << "\n" << Why(sets_[static_cast<std::size_t>(i)]);
        return;
      }
    }
  }
  bool AllVoices(const std::function<bool(const sim::VoiceReport&)>& ready, std::chrono::milliseconds timeout) {
    return farm_.WaitUntil(
        [&] { return std::all_of(sets_.begin(), sets_.end(), [&](sim::IpSet* s) { return ready(s->voice()); }); },
        timeout);
  }
  std::string Voices() const {
    std::string out;
    for (sim::IpSet* s : sets_) out += s->name() + ": " + s->voice().Describe() + "\n";
    return out;
  }

  // The stnx of every DN, from the core's list of its sets.
  std::map<std::string, std::string> Stnxs() {
    std::vector<std::string> lines;
    EXPECT_EQ(core_control_.Run("sets", &lines), 0u);
    std::map<std::string, std::string> out;
    for (const std::string& line : lines) {
      const std::size_t dn = line.find(" dn="), stnx = line.find(" stnx=");
      if (dn == std::string::npos || stnx == std::string::npos) continue;
      out[line.substr(dn + 4, line.find(' ', dn + 4) - dn - 4)] = "0x" + line.substr(stnx + 6, 4);
    }
    return out;
  }
  void Baxti(const std::vector<std::string>& words) {
    std::vector<std::string> argv = {"vorxctl", "baxti"};
    argv.insert(argv.end(), words.begin(), words.end());
    auto ctl = Start(argv, "baxti.out");
    ASSERT_EQ(ctl->Wait(20s).value_or(-1), 0) << words[0] << " " << words[1] << "\n" << ctl->Output();
  }

  sim::IpSet* Caller(int call) const { return sets_[static_cast<std::size_t>(2 * call)]; }
  sim::IpSet* Called(int call) const { return sets_[static_cast<std::size_t>(2 * call + 1)]; }

  std::vector<sim::IpSet*> sets_;
};

TEST_F(ManyCallsTest, FortySixCallsAmongNinetyTwoSetsCarryRtpBothWaysAtOnce) {
  ASSERT_NO_FATAL_FAILURE(StartServers());
  ASSERT_NO_FATAL_FAILURE(AllOnLine());
  if (const std::string taken = chain::VoicePortsTaken(sets_); !taken.empty()) GTEST_SKIP() << taken;
  ASSERT_FALSE(testing::Test::HasFailure());

  // The callers go off hook and dial, the called sets ring and answer.
  for (int c = 0; c < kCalls; ++c) Caller(c)->SendMessages(kOffHook);
  AllShow([](const sim::SetScreen& s) { return s.line(3) == Line3("Dial a number"); }, "had dial tone", 15s, 0, 2);
  ASSERT_FALSE(testing::Test::HasFailure());
  // A digit at every caller, then the next once the core has shown it on
  // every caller's line 3.
  for (std::size_t digit = 0; digit < Dn(0).size(); ++digit) {
    for (int c = 0; c < kCalls; ++c) Caller(c)->Key(static_cast<std::uint8_t>(Dn(2 * c + 1)[digit] - '0'));
    if (digit + 1 == Dn(0).size()) break;
    ASSERT_TRUE(farm_.WaitUntil(
        [&] {
          for (int c = 0; c < kCalls; ++c) {
            if (Caller(c)->screen().line(3).find(Dn(2 * c + 1).substr(0, digit + 1)) == std::string::npos) return false;
          }
          return true;
        },
        15s))
        << "digit " << digit;
  }
  AllShow([](const sim::SetScreen& s) { return s.ringing(); }, "rang", 15s, 1, 2);
  ASSERT_FALSE(testing::Test::HasFailure());
  for (int c = 0; c < kCalls; ++c) Called(c)->SendMessages(kOffHook);
  AllShow([](const sim::SetScreen& s) { return s.line(3).find("Connected to ") != std::string::npos; }, "connected");
  ASSERT_FALSE(testing::Test::HasFailure());
  for (int c = 0; c < kCalls; ++c) {
    EXPECT_EQ(Caller(c)->screen().line(3), Line3("Connected to " + Dn(2 * c + 1)));
    EXPECT_EQ(Called(c)->screen().line(3), Line3("Connected to " + Dn(2 * c)));
  }

  // Every pair's voice path at once.
  const std::map<std::string, std::string> stnx = Stnxs();
  ASSERT_EQ(stnx.size(), static_cast<std::size_t>(kSets));
  for (int c = 0; c < kCalls; ++c) ASSERT_NO_FATAL_FAILURE(Baxti({"connect", stnx.at(Dn(2 * c)), stnx.at(Dn(2 * c + 1))}));
  ASSERT_TRUE(AllVoices([](const sim::VoiceReport& v) { return v.transmitting && v.receiving; }, 15s)) << Voices();
  ASSERT_TRUE(AllVoices([](const sim::VoiceReport& v) { return v.rtp_received >= 25; }, 15s)) << Voices();
  for (int c = 0; c < kCalls; ++c) {
    for (auto [from, to] : {std::pair{Caller(c), Called(c)}, std::pair{Called(c), Caller(c)}}) {
      // Behind one address, each set sends to the other's private voice port.
      const sim::VoiceReport v = from->voice();
      const sockaddr_in partner = to->voice_address();
      EXPECT_EQ(v.far_address, partner.sin_addr.s_addr) << from->name() << " " << v.Describe();
      EXPECT_EQ(v.far_port, ntohs(partner.sin_port)) << from->name() << " " << v.Describe();
      EXPECT_EQ(ntohs(partner.sin_port), 51000 + 2 * to->index()) << to->name();
      EXPECT_EQ(v.payload_type, 0) << from->name();
      EXPECT_EQ(v.last_received_payload_type, 0) << from->name();
    }
  }

  for (int c = 0; c < kCalls; ++c) ASSERT_NO_FATAL_FAILURE(Baxti({"release", stnx.at(Dn(2 * c))}));
  ASSERT_TRUE(AllVoices([](const sim::VoiceReport& v) { return !v.transmitting && !v.receiving; }, 15s)) << Voices();
  std::this_thread::sleep_for(200ms);  // the last packets in flight
  for (int c = 0; c < kCalls; ++c) {
    const sim::VoiceReport a = Caller(c)->voice(), b = Called(c)->voice();
    // What one sent, its partner alone counted: no packet went astray.
    EXPECT_EQ(b.rtp_received, a.rtp_sent) << Caller(c)->name() << " to " << Called(c)->name();
    EXPECT_EQ(a.rtp_received, b.rtp_sent) << Called(c)->name() << " to " << Caller(c)->name();
    for (const auto& [set, v] : {std::pair{Caller(c), a}, std::pair{Called(c), b}}) {
      EXPECT_EQ((std::array{v.transmit_opens, v.receive_opens, v.transmit_closes, v.receive_closes}),
                (std::array{1, 1, 1, 1}))
          << v.Describe();
      EXPECT_TRUE(Has(set->Messages(), {0x16, 0x05, 0x31, 0x00, 0xFF})) << set->name();
      EXPECT_TRUE(Has(set->Messages(), {0x16, 0x05, 0x31, 0xFF, 0x00})) << set->name();
    }
  }
  std::string log;
  for (const auto until = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(50ms)) {
    log = VorxLog();
    if (Count(log, " Stream closed") >= 2u * kSets) break;
  }
  for (int i = 0; i < kSets; ++i) {
    EXPECT_EQ(Count(log, "-" + Dn(i) + " Outbound Stream closed"), 1u) << Dn(i);
    EXPECT_EQ(Count(log, "-" + Dn(i) + " Inbound Stream closed"), 1u) << Dn(i);
  }
  // Every stream took the branch of two sets behind one address.
  EXPECT_EQ(Count(log, "<<< NATED CALL >>>"), static_cast<std::size_t>(2 * kSets));
}

}  // namespace
}  // namespace kvt

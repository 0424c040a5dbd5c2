// A call's signalling between two emulated sets through the whole chain as
// real processes: off hook and dialling at one set reach the core as
// stimuli, the core's call script rings the other, and both screens follow
// the call from ringing to answer and release as their users would see it.

#include <string>
#include <thread>
#include <vector>

#include "chain_fixture.h"

namespace kvt {
namespace {

using namespace std::chrono_literals;
using chain::Bytes;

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

}  // namespace
}  // namespace kvt

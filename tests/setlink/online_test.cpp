// Emulated sets go on line through the whole chain as real processes: the
// set's reports, port mapping and the core's answers bring a known set to
// its idle screen; an unknown one is led through the new-set screens; the
// core's refusals show on the set; its keys reach the core as stimuli.

#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "chain_fixture.h"

namespace kvt {
namespace {

using namespace std::chrono_literals;
using chain::Bytes;

// The core's hardware id of a set with the emulator's default id: bytes 2-7.
constexpr const char* kDefaultCoreHwid = "021020304050";
constexpr const char* kBanner = "    Quorel Networks     ";

// Fixture for sets registering with VORX. It leaves StartServers to each test, so that a test can
// first write its own registration settings or script the core.
class OnLineTest : public chain::ChainTest {
 protected:
  void SetUp() override {
    ChainTest::SetUp();
    // The default for a test is registration on, no password and no automatic assignment. A test
    // that wants something else calls Registration again, which overwrites the same three values,
    // before it starts the servers.
    Registration(true, "", false);
  }
  // VORX's registration settings as VOICECFG stores them.
  static void Registration(bool on, const std::string& password, bool automatic) {
    registry::Key service;
    ASSERT_EQ(registry::CreateKey(chain::kServiceKey, &service), 0);
    const std::uint8_t mode = on ? 1 : 0, assign = automatic ? 1 : 0;
    ASSERT_EQ(service.SetValue("RegistrationMode", registry::kBinary, &mode, 1), 0);
    ASSERT_EQ(service.SetValue("AutoAssignDn", registry::kBinary, &assign, 1), 0);
    // The size counts the terminating null, so an empty password is still written, as a string of
    // one byte.
    ASSERT_EQ(service.SetValue("RegistrationPassword", registry::kSz, password.c_str(), password.size() + 1), 0);
    registry::CloseDatabase();
  }
  // Keys, each pressed and released, then time for a two-second prompt to go.
  void Keys(sim::IpSet* set, std::initializer_list<std::uint8_t> keys) {
    for (std::uint8_t k : keys) set->Key(k);
  }
  // A prompt during DN or password entry blanks line 1 and takes no key until
  // its two seconds end and the entry screen is drawn again.
  void PromptOver(sim::IpSet* set, const std::string& prompt) {
    EXPECT_TRUE(WaitForScreen(set, [&](const sim::SetScreen& s) {
      return s.line(2) != prompt && s.line(1) != std::string(sim::SetScreen::kLineWidth, ' ');
    })) << Why(set);
  }
  bool WaitOnLine(const std::string& dn, std::chrono::milliseconds timeout = 20s) {
    return WaitForVorxLog("DN:  " + dn + " is ON line", timeout);
  }
  // The core received exactly these bytes in one send, after journal line `after`.
  bool CoreReceived(const std::string& data, std::uint64_t after = 0, std::chrono::milliseconds timeout = 10s) {
    // The spaces on both sides make the match exact: looking for 85 finds " data=85 " but not a
    // longer send that merely begins or ends with 85.
    const std::string field = " data=" + data + " ";
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The journal is read before the deadline is tested, so even a zero timeout gets one look.
    // Each pass rereads everything after the given sequence number, so a send that arrived before
    // the call is found too.
    do {
      for (const std::string& line : core_control_.Journal(after)) {
        if (line.find(" rx send ") != std::string::npos && line.find(field) != std::string::npos) return true;
      }
      std::this_thread::sleep_for(50ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
  }
  // The whole journal as one string, for failure messages.
  std::string Journal() {
    std::string out;
    for (const std::string& line : core_control_.Journal()) out += line + "\n";
    return out;
  }
};

TEST_F(OnLineTest, AKnownSetGoesOnLineWithItsIdleScreen) {
  // The core must know the hardware id before the set boots; otherwise the set would be led to the
  // new-set screens instead of going on line.
  ASSERT_EQ(core_control_.Run(std::string("known add dn=2021 hwid=") + kDefaultCoreHwid), 0u);
  ASSERT_NO_FATAL_FAILURE(StartServers());
  sim::IpSet* set = BootSet("known");
  ASSERT_NE(set, nullptr);
  ASSERT_TRUE(WaitOnLine("2021")) << Why(set);
  EXPECT_TRUE(WaitForScreen(set, [](const sim::SetScreen& s) { return s.line(1) == kBanner; })) << Why(set);
  // One snapshot serves both checks below. It is taken after the on-line notice and the banner,
  // when the set's registration is behind it.
  const std::string log = VorxLog();
  EXPECT_NE(log.find("*** CORE RAS received all information - Starting LYM handler."), std::string::npos) << log;
  EXPECT_NE(log.find("    IP set type Q6104 Phase 2. Firmware Version 0602B70."), std::string::npos) << log;
  // The set's watchdog is switched to 30 s once on line (its firmware has one).
  EXPECT_TRUE(WaitForMessage(set, {0x1E, 0x05, 0x12, 0x00, 0x1E})) << Why(set);

  // A key press and its release reach the core on the set's port.
  const std::uint64_t before = core_control_.LastSeq();
  // One Key call stands for a press and a release, which the core receives as two separate sends,
  // 85 and then C3.
  set->Key(0x05);
  EXPECT_TRUE(CoreReceived("85", before)) << Journal();
  EXPECT_TRUE(CoreReceived("C3", before)) << Journal();
  set->SendMessages({0x99, 0x03, 0x03});  // hook
  set->SendMessages({0x96, 0x03, 0x02});  // headset plugged
  // These checks search from the same starting point as the two above, so they prove that each
  // send arrived but not in which order.
  EXPECT_TRUE(CoreReceived("CC", before)) << Journal();
  EXPECT_TRUE(CoreReceived("CB", before)) << Journal();
  // The maintenance sequence shows the version and sends its fifth key nowhere.
  for (std::uint8_t k : {0x0C, 0x0C, 0x0D, 0x0C, 0x03}) set->Key(k);
  // A match at position 0 is a prefix test, so whatever follows the version on the line is left
  // open.
  EXPECT_TRUE(WaitForScreen(set, [](const sim::SetScreen& s) { return s.line(2).rfind("VORX ver. 36.160.50.12", 0) == 0; }))
      << Why(set);
}

TEST_F(OnLineTest, TheCoresStimuliShowOnTheSetAsAUserSeesThem) {
  ASSERT_EQ(core_control_.Run(std::string("known add dn=2021 hwid=") + kDefaultCoreHwid), 0u);
  ASSERT_NO_FATAL_FAILURE(StartServers());
  sim::IpSet* set = BootSet("driven");
  ASSERT_NE(set, nullptr);
  ASSERT_TRUE(WaitOnLine("2021")) << Why(set);
  std::vector<std::string> sets;
  ASSERT_EQ(core_control_.Run("sets", &sets), 0u);
  ASSERT_EQ(sets.size(), 1u);
  // The handle is the first word of the set's line in the core's list. The size check above keeps
  // sets[0] valid and makes sure that the handle can belong to no other set.
  const std::string handle = sets[0].substr(0, sets[0].find(' '));
  struct Step {
    const char* stimulus;
    std::function<bool(const sim::SetScreen&)> shown;
    const char* what;
  };
  // The order matters, because the steps act on one set whose screen keeps its state: "tone off"
  // proves something only after the step before it has turned the tone on.
  const Step steps[] = {
      {"632C", [](const sim::SetScreen& s) { return s.key_lamp(12) == 0x24; }, "key lamp 12 on"},
      {"57", [](const sim::SetScreen& s) { return s.tone_on(); }, "tone on"},
      {"55", [](const sim::SetScreen& s) { return !s.tone_on(); }, "tone off"},
      {"6A0D8048656C6C6F2064656172", [](const sim::SetScreen& s) { return s.line(3).find("Hello dear") != std::string::npos; },
       "a text on line 3"},
  };
  // A stimulus that can't be sent ends the test, while one that doesn't show is reported and the
  // remaining steps still run.
  for (const Step& step : steps) {
    ASSERT_EQ(core_control_.Run("data " + handle + " " + step.stimulus), 0u) << step.what;
    EXPECT_TRUE(WaitForScreen(set, step.shown, 5s)) << step.what << "\n" << Why(set);
  }
}

TEST_F(OnLineTest, AnUnknownSetKeysItsDnAndGoesOnLine) {
  ASSERT_NO_FATAL_FAILURE(StartServers());
  sim::IpSet* set = BootSet("new");
  ASSERT_NE(set, nullptr);
  ASSERT_TRUE(WaitForScreen(set, [](const sim::SetScreen& s) {
    return s.context() == "     NEW SET" && s.line(1).rfind("Select a DN for this set", 0) == 0;
  })) << Why(set);
  EXPECT_TRUE(WaitForScreen(set, [](const sim::SetScreen& s) { return s.line(3).rfind("        DN: ", 0) == 0; }))
      << Why(set);
  // Eleven digits, one more than the entry takes: 4401111111 fills it and the last 1 brings up the
  // prompt.
  Keys(set, {0x04, 0x04, 0x00, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01});
  EXPECT_TRUE(WaitForScreen(set, [](const sim::SetScreen& s) { return s.line(2) == "     DN is too long     "; }))
      << Why(set);
  // The back keys below would be ignored while the prompt is up.
  PromptOver(set, "     DN is too long     ");
  // Ten digits less six leave 4401.
  for (int i = 0; i < 6; ++i) set->Key(0x14);  // back, six times
  ASSERT_TRUE(WaitForScreen(set, [](const sim::SetScreen& s) { return s.line(3).rfind("        DN: 4401", 0) == 0; }))
      << Why(set);
  set->Key(0x17);  // OK
  // This is the exact check of the DN. The screen test above matches a prefix and would also
  // accept 44011, but the log text has " is ON line" straight after the number.
  ASSERT_TRUE(WaitOnLine("4401")) << Why(set);
  EXPECT_TRUE(WaitForScreen(set, [](const sim::SetScreen& s) { return s.line(1) == kBanner; })) << Why(set);
}

TEST_F(OnLineTest, EachRefusalOfTheCoreShowsItsText) {
  ASSERT_NO_FATAL_FAILURE(StartServers());
  sim::IpSet* set = BootSet("refused");
  ASSERT_NE(set, nullptr);
  ASSERT_TRUE(WaitForScreen(set, [](const sim::SetScreen& s) { return s.context() == "     NEW SET"; })) << Why(set);
  // The entry 22 stays in place through all the refusals below, so each round needs just the OK
  // key.
  Keys(set, {0x02, 0x02});
  const std::pair<std::string, std::string> refusals[] = {
      {"refuse=1", "   DN already in use    "}, {"refuse=2", "   DN table is full     "},
      {"refuse=3", "DUPLICATE DEVICE BOOTED "}, {"refuse=4", " DN already registered  "},
      {"refuse=5", "No auto assign DNs left "}, {"refuse=6", "  Invalid Hardware ID   "},
      {"refuse=7", " IP set already booted  "}, {"refuse=8", "Core is busy, try later "},
      {"refuse=9", "   Unknown core reply   "}, {"refuse=invalid", "      INVALID DN        "}};
  for (const auto& [script, text] : refusals) {
    // The reply is scripted before OK is pressed, so that the request which the key sends off
    // meets this refusal.
    ASSERT_EQ(core_control_.Run("setscript 1020304050 " + script), 0u);
    Keys(set, {0x17});
    EXPECT_TRUE(WaitForScreen(set, [&](const sim::SetScreen& s) { return s.line(2) == text; }, 5s))
        << script << "\n" << Why(set);
    // Without this wait the next round's OK could fall into the two seconds in which the set takes
    // no key.
    PromptOver(set, text);
  }
  // The refusal's text goes to the log with its padding: the four spaces after the colon are one
  // separator and the three that begin the text.
  EXPECT_TRUE(WaitForVorxLog("**Set Index 0:    DN already in use    ")) << VorxLog();
  // A DN of the wrong length: the core says how many digits it wants.
  ASSERT_EQ(core_control_.Run("setscript 1020304050 refuse=none"), 0u);
  // The entry still holds 22, two digits where the core now wants four, so the next OK is refused
  // for its length.
  ASSERT_EQ(core_control_.Run("registration dnlength=4"), 0u);
  Keys(set, {0x17});
  EXPECT_TRUE(WaitForScreen(set, [](const sim::SetScreen& s) { return s.line(2) == "  DN length must be 4   "; }, 5s))
      << Why(set);
  PromptOver(set, "  DN length must be 4   ");
  // Two more digits complete the kept 22 to 2222, which has the wanted length.
  Keys(set, {0x02, 0x02, 0x17});
  EXPECT_TRUE(WaitOnLine("2222")) << Why(set);
}

TEST_F(OnLineTest, ThePasswordScreenComesFirstWhenAPasswordIsSet) {
  // Replaces the empty password from SetUp, before the servers start.
  Registration(true, "cab", false);
  ASSERT_NO_FATAL_FAILURE(StartServers());
  sim::IpSet* set = BootSet("guarded");
  ASSERT_NE(set, nullptr);
  ASSERT_TRUE(WaitForScreen(set, [](const sim::SetScreen& s) {
    return s.line(1) == " Registration Password  " && s.line(3).rfind("        PW: ", 0) == 0;
  })) << Why(set);
  // Two digits that don't spell the password. The screen shows a star for each instead of the
  // digit.
  Keys(set, {0x03, 0x03});
  EXPECT_TRUE(WaitForScreen(set, [](const sim::SetScreen& s) { return s.line(3).rfind("        PW: **", 0) == 0; }))
      << Why(set);
  Keys(set, {0x17});
  EXPECT_TRUE(WaitForScreen(set, [](const sim::SetScreen& s) { return s.line(2) == "     WRONG PASSWORD     "; }))
      << Why(set);
  // The two wrong digits are still in the entry afterwards, so the next keys first erase them with
  // two backs. The letters c, a and b all sit on key 2, so "cab" is then keyed as 2, 2, 2 and OK.
  PromptOver(set, "     WRONG PASSWORD     ");
  // Letters of one key group: that key once for each.
  Keys(set, {0x14, 0x14, 0x02, 0x02, 0x02, 0x17});
  EXPECT_TRUE(WaitForScreen(set, [](const sim::SetScreen& s) { return s.line(1) == "Select a DN for this set"; }))
      << Why(set);
  // Searched after a wrong and a right attempt, so the log covers both outcomes.
  EXPECT_EQ(VorxLog().find("cab"), std::string::npos) << "the password is never logged";
}

TEST_F(OnLineTest, AutomaticAssignmentRegistersWithoutAScreen) {
  Registration(true, "", true);
  ASSERT_NO_FATAL_FAILURE(StartServers());
  sim::IpSet* set = BootSet("auto");
  ASSERT_NE(set, nullptr);
  // No key is pressed in this test: the number 3001 comes from the core's side.
  ASSERT_TRUE(WaitOnLine("3001")) << Why(set);
  // The 25-byte request: bytes 23 and 24 are 0.
  EXPECT_TRUE(core_control_.WaitForJournal({" rx send ", " len=25 ", "0000 result"}, 5s)) << Journal();
  EXPECT_TRUE(WaitForScreen(set, [](const sim::SetScreen& s) { return s.line(1) == kBanner; })) << Why(set);
}

TEST_F(OnLineTest, ACoreThatNeverAnswersIsAnInvalidLoadOnce) {
  // Scripted before the set boots, so that its very first request already goes unanswered.
  ASSERT_EQ(core_control_.Run("setscript 1020304050 answer=0"), 0u);
  ASSERT_NO_FATAL_FAILURE(StartServers());
  sim::IpSet* set = BootSet("unanswered");
  ASSERT_NE(set, nullptr);
  ASSERT_TRUE(WaitForVorxLog("*** INVALID CORE LOAD. RAS IS NOT SUPPORTED.", 10s)) << VorxLog();
  // Leaves time for a second notice to be logged, if there were going to be one.
  std::this_thread::sleep_for(2500ms);
  const std::string log = VorxLog();
  // The first and last occurrence coincide when there is just one. Both would also be equal with
  // none at all, which the wait above rules out.
  EXPECT_EQ(log.find("INVALID CORE LOAD"), log.rfind("INVALID CORE LOAD")) << "once per run";
}

TEST_F(OnLineTest, TenSetsGoOnLineAtOnce) {
  for (int i = 0; i < 10; ++i) {
    char hwid[16];
    // The last byte runs from 50 to 59 in hex, so set 0 has the id 021020304050 and DN 5000, and
    // set 9 has 021020304059 and DN 5009.
    std::snprintf(hwid, sizeof hwid, "0210203040%02X", 0x50 + i);
    ASSERT_EQ(core_control_.Run("known add dn=" + std::to_string(5000 + i) + " hwid=" + hwid), 0u);
  }
  ASSERT_NO_FATAL_FAILURE(StartServers());
  std::vector<sim::IpSet*> sets;
  for (int i = 0; i < 10; ++i) {
    sim::IpSetOptions options;
    options.name = "s" + std::to_string(i);
    options.server_address = chain::FirstHostAddress();
    options.server_port = port_;
    // Must follow the same formula as the ids given to the core above, or the core would not know
    // the set.
    options.hwid[7] = static_cast<std::uint8_t>(0x50 + i);
    sim::IpSet* set = farm_.Add(options);
    ASSERT_NE(set, nullptr);
    sets.push_back(set);
  }
  // Booting is kept apart from adding, so that the sets start together and their registrations
  // overlap.
  for (sim::IpSet* set : sets) set->Boot();
  // The sets may come on line in any order, since each wait looks for its own DN in the log.
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(WaitOnLine(std::to_string(5000 + i), 30s)) << i << "\n" << VorxLog();
  for (sim::IpSet* set : sets)
    EXPECT_TRUE(WaitForScreen(set, [](const sim::SetScreen& s) { return s.line(1) == kBanner; })) << Why(set);
}

}  // namespace
}  // namespace kvt

// VOICECFG loaded by helmhost, as the management application loads it,
// against a running VORX whose emulated sets are on line: what the
// administrator changes is what VORX does and what the sets show.

#include <string>
#include <vector>

#include "chain_fixture.h"
#include "plugintest/helm.h"
#include "plugintest/plant.h"

namespace kvt {
namespace {

using namespace std::chrono_literals;

// The screen comparisons take a display line with its blanks, so the text is padded to 24
// characters: 4 blanks, 15 of name, 5 blanks. Trimming it would make them fail.
constexpr const char* kBanner = "    Quorel Networks     ";

class VoicecfgVorxTest : public chain::ChainTest {
 protected:
  // The registration settings are in the registry before a test calls StartServers. The fixture's
  // own SetUp must run first, since root_ and the core's control channel are used from here on.
  void SetUp() override {
    ChainTest::SetUp();
    std::filesystem::create_directories(root_.path() / "config");
    registry::Key service;
    ASSERT_EQ(registry::CreateKey(chain::kServiceKey, &service), 0);
    const std::uint8_t on = 1, manual = 0;
    ASSERT_EQ(service.SetValue("RegistrationMode", registry::kBinary, &on, 1), 0);
    ASSERT_EQ(service.SetValue("AutoAssignDn", registry::kBinary, &manual, 1), 0);
    // The size 1 counts the string's terminating NUL.
    ASSERT_EQ(service.SetValue("RegistrationPassword", registry::kSz, "", 1), 0);
    registry::CloseDatabase();
  }
  // A set the core knows by the last byte of its hardware id.
  void Known(int dn, std::uint8_t last) {
    // Ten fixed digits, two of the last byte and the NUL make 13 characters, which fit. With last
    // = 0x50 the id is 021020304050.
    char hwid[16];
    std::snprintf(hwid, sizeof hwid, "0210203040%02X", last);
    ASSERT_EQ(core_control_.Run("known add dn=" + std::to_string(dn) + " hwid=" + hwid), 0u);
  }
  // helmhost's answer lines, one per call.
  std::vector<std::string> Helm(const std::string& script) {
    // A bad status is recorded but does not stop the test, so the caller still gets the lines and
    // can show what helmhost printed.
    const auto run = plugintest::RunHelm(root_.path(), script, 60s);
    EXPECT_EQ(run.status, 0) << run.output;
    return run.Lines();
  }
  // Runs one helmhost for one call and returns its last line, or an empty string if it printed
  // none. Field and value are put between quotes unescaped, so neither may hold a quote or a line
  // break.
  std::string Call(const std::string& function, const std::string& field, const std::string& value = "") {
    const auto lines = Helm("call VOICECFG " + function + " VORX \"" + field + "\" buf=\"" + value + "\"");
    return lines.empty() ? std::string() : lines.back();
  }
  std::string Get(const std::string& field) { return Call("GetPelivoxInfo", field); }
  std::string Set(const std::string& field, const std::string& value) { return Call("SetPelivoxInfo", field, value); }
  // The buffer helmhost printed after a call.
  static std::string Buffer(const std::string& line) {
    // The opening mark is 6 characters and the closing quote 1, hence the 7. For `X buf="Cab"` at
    // is 1 and the size 11, so 3 characters from position 7 are returned. A line without a buffer
    // comes back marked, which makes the failing comparison show it.
    const auto at = line.find(" buf=\"");
    if (at == std::string::npos || line.back() != '"') return "(no buffer) " + line;
    return line.substr(at + 6, line.size() - at - 7);
  }
  // The answer expected of a call that returns 1, up to the buffer; callers append the `
  // buf="..."` part themselves.
  static std::string Done(const std::string& function) { return plugintest::HelmResult("VOICECFG." + function, 1); }
};

TEST_F(VoicecfgVorxTest, TheSetListComesInChunksAndACodecAndJitterChangeReachVorx) {
  // Two sets on line and ten more that only the core knows: more rows than
  // one reply of VORX's carries.
  for (int i = 0; i < 12; ++i) ASSERT_NO_FATAL_FAILURE(Known(2021 + i, static_cast<std::uint8_t>(0x50 + i)));
  // The core already knows DNs 2021 to 2032, with ids ending in 50 to 5B, before the servers
  // start.
  ASSERT_NO_FATAL_FAILURE(StartServers());
  sim::IpSet* first = BootSet("first", 0x50);
  sim::IpSet* second = BootSet("second", 0x51);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  // Both sets must be on line before the list is read, or their rows would still say Offline.
  ASSERT_TRUE(WaitForVorxLog("DN:  2021 is ON line", 30s)) << VorxLog();
  ASSERT_TRUE(WaitForVorxLog("DN:  2022 is ON line", 30s)) << VorxLog();

  // One helmhost run makes the 13 calls. The list is answer 0, so row Ti is answer i and the loops
  // below can use the same index.
  std::string script = "call VOICECFG GetPelivoxInfo VORX TList1 buf";
  for (int i = 1; i <= 12; ++i) script += "\ncall VOICECFG GetPelivoxInfo VORX T" + std::to_string(i) + " buf";
  const auto lines = Helm(script);
  ASSERT_EQ(lines.size(), 13u);
  std::string list;
  for (int i = 1; i <= 12; ++i) list += (i > 1 ? ",T" : "T") + std::to_string(i);
  EXPECT_EQ(Buffer(lines[0]), list) << lines[0];
  for (int i = 1; i <= 12; ++i) {
    const std::string row = Buffer(lines[static_cast<std::size_t>(i)]);
    const std::string dn = std::to_string(2020 + i);
    // A search that may only match at position 0 tests the start of the row: T2 must begin with
    // "2022,Online," and T3 with "2023,Offline,".
    EXPECT_EQ(row.rfind(dn + (i <= 2 ? ",Online," : ",Offline,"), 0), 0u) << row;
  }

  // Codec is the fifth field of the row and jitter size the seventh; the others stay empty. The
  // row read back further down still says Online, so the empty second field did not wipe the
  // state.
  EXPECT_EQ(Set("2022", "2022,,,,G.729,,LARGE,"), plugintest::HelmResult("VOICECFG.SetPelivoxInfo", 1) +
                                                        " buf=\"2022,,,,G.729,,LARGE,\"");
  EXPECT_TRUE(WaitForVorxLog("Administrator is changing CODEC for IP set 2022 to 5.")) << VorxLog();
  EXPECT_TRUE(WaitForVorxLog("Administrator is changing Jitter buffer size for IP set 2022 to 4.")) << VorxLog();
  // What VORX holds now is what the list shows.
  const std::string row = Buffer(Get("T2"));
  // The row is fetched by a new helmhost process, so it cannot come from something the plug-in
  // remembered of the write.
  EXPECT_EQ(row.rfind("2022,Online,", 0), 0u) << row;
  EXPECT_NE(row.find(",G.729,"), std::string::npos) << row;
  EXPECT_NE(row.find(",LARGE,"), std::string::npos) << row;
}

// The codec is changed while both sets are idle, and then a call is connected, so the messages
// checked at the end show what the stored setting does to a later call.
TEST_F(VoicecfgVorxTest, ACodecChangedForTwoSetsIsTheCodecOfTheirNextCall) {
  ASSERT_NO_FATAL_FAILURE(Known(2061, 0x90));
  ASSERT_NO_FATAL_FAILURE(Known(2062, 0x91));
  ASSERT_NO_FATAL_FAILURE(StartServers());
  sim::IpSet* a = OnLine("a", 0x90, "2061");
  sim::IpSet* b = OnLine("b", 0x91, "2062");
  ASSERT_TRUE(a && b);
  for (const char* dn : {"2061", "2062"}) {
    const std::string row = std::string(dn) + ",,,,G.729,,LARGE,";
    EXPECT_EQ(Set(dn, row), Done("SetPelivoxInfo") + " buf=\"" + row + "\"");
    EXPECT_TRUE(WaitForVorxLog(std::string("Administrator is changing CODEC for IP set ") + dn + " to 5."))
        << VorxLog();
  }
  // The call is answered on both sets before the media connection is made between their two stnx
  // values.
  ASSERT_NO_FATAL_FAILURE(Answered(a, b, "2061", "2062"));
  std::string out;
  ASSERT_EQ(Baxti({"connect", Stnx("2061"), Stnx("2062")}, &out), 0) << out << VorxLog();
  // The messages are inspected only once the voice path is up; before that a set may not have
  // received both of its opens.
  ASSERT_TRUE(WaitForVoicePath(a, b, true));
  for (sim::IpSet* set : {a, b}) {
    // G.729's codec messages, and both opens with its payload type 18.
    EXPECT_TRUE(chain::Has(set->Messages(), {0x16, 0x08, 0x38, 0x00, 0x12, 0x4A, 0x01, 0x40})) << Dump(set);
    EXPECT_TRUE(chain::Has(set->Messages(), {0x16, 0x08, 0x38, 0x00, 0x12, 0x8A, 0x01, 0x80})) << Dump(set);
    // Opens are picked out by their length of 26 bytes and 0x30 in the third byte, and the payload
    // type is read from the seventh. Counting them matters: without a matching message the loop
    // would check nothing and pass.
    int opens = 0;
    for (const chain::Bytes& m : set->Messages()) {
      if (m.size() != 26 || m[2] != 0x30) continue;
      ++opens;
      EXPECT_EQ(m[6], 18) << sim::Hex(m);
    }
    EXPECT_EQ(opens, 2) << Dump(set);
    EXPECT_EQ(set->voice().payload_type, 18) << set->voice().Describe();
  }
}

// The password is set with a capital, while the set's keypad only gives key codes. Reaching the DN
// prompt is the proof that the entry was accepted.
TEST_F(VoicecfgVorxTest, ANewPasswordIsAskedOfTheNextNewSetAndItsCapitalsDoNotLockTheSetOut) {
  ASSERT_NO_FATAL_FAILURE(StartServers());
  EXPECT_EQ(Set("RegPasswd", "Cab"), Done("SetPelivoxInfo") + " buf=\"Cab\"");
  // Reading the field back gives eight asterisks for a password of three characters, so neither
  // the text nor its length shows.
  EXPECT_EQ(Buffer(Get("RegPasswd")), "********");
  sim::IpSet* set = BootSet("guarded", 0x60);
  ASSERT_NE(set, nullptr);
  // Keys are pressed only after the prompt is on the display, so that they count as password
  // entry.
  ASSERT_TRUE(WaitForScreen(set, [](const sim::SetScreen& s) {
    return s.line(1) == " Registration Password  " && s.line(3).rfind("        PW: ", 0) == 0;
  })) << Why(set);
  for (std::uint8_t k : {0x02, 0x02, 0x02, 0x17}) set->Key(k);  // c, a, b on key 2, then OK
  EXPECT_TRUE(WaitForScreen(set, [](const sim::SetScreen& s) { return s.line(1) == "Select a DN for this set"; }))
      << Why(set);
  // The log is read after the password was both set and typed, so it covers the two. It is
  // searched for the spelling as set and for the one in small letters.
  const std::string log = VorxLog();
  EXPECT_EQ(log.find("Cab"), std::string::npos) << "the password is never logged";
  EXPECT_EQ(log.find("cab"), std::string::npos) << "the password is never logged";
}

TEST_F(VoicecfgVorxTest, ANewBannerShowsOnASetOnLine) {
  ASSERT_NO_FATAL_FAILURE(Known(2041, 0x70));
  ASSERT_NO_FATAL_FAILURE(StartServers());
  sim::IpSet* set = BootSet("lobby", 0x70);
  ASSERT_NE(set, nullptr);
  // The old banner has to be seen first; the new one then shows that a set already on line is
  // updated without a restart.
  ASSERT_TRUE(WaitForScreen(set, [](const sim::SetScreen& s) { return s.line(1) == kBanner; })) << Why(set);
  EXPECT_EQ(Set("Logo", "Main Lobby Phone"), Done("SetPelivoxInfo") + " buf=\"Main Lobby Phone\"");
  EXPECT_TRUE(WaitForScreen(set, [](const sim::SetScreen& s) { return s.line(1) == "Main Lobby Phone        "; }))
      << Why(set);
  // The field comes back as written, 16 characters, while the display line above carries 8 blanks
  // more to fill its 24.
  EXPECT_EQ(Buffer(Get("Logo")), "Main Lobby Phone");
}

TEST_F(VoicecfgVorxTest, FeatureRowsWrittenAreReadBackAndTheServicesMenuOfASetShowsThem) {
  ASSERT_NO_FATAL_FAILURE(Known(2051, 0x80));
  ASSERT_NO_FATAL_FAILURE(StartServers());
  sim::IpSet* set = BootSet("desk", 0x80);
  ASSERT_NE(set, nullptr);
  ASSERT_TRUE(WaitForScreen(set, [](const sim::SetScreen& s) { return s.line(1) == kBanner; })) << Why(set);

  // VORX wrote its default table at start; a row changed in place and one
  // added, then read back through the plug-in.
  const auto lines = Helm(
      "call VOICECFG SetPelivoxInfo VORX F2 buf=\"Lobby Page,*77\"\n"
      "call VOICECFG SetPelivoxInfo VORX F# buf=\"Intercom,*50\"\n"
      "call VOICECFG GetPelivoxInfo VORX F2 buf\n"
      "call VOICECFG GetPelivoxInfo VORX FList buf");
  // One answer for each of the four calls; the indexes below depend on it.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], Done("SetPelivoxInfo") + " buf=\"Lobby Page,*77\"");
  EXPECT_EQ(lines[1], Done("SetPelivoxInfo") + " buf=\"Intercom,*50\"");
  EXPECT_EQ(Buffer(lines[2]), "Lobby Page,*77");
  const std::string list = Buffer(lines[3]);
  ASSERT_GE(list.size(), 4u);
  // F# adds a row without telling its number, so the new row's name is taken from the end of
  // FList, after the last comma.
  const std::string last = list.substr(list.rfind(',') + 1);
  EXPECT_EQ(Buffer(Get(last)), "Intercom,*50") << list;

  // The core opens the services menu on the set: the changed row is second.
  std::vector<std::string> sets;
  // With a single set booted the core must list exactly one, and its handle is the text before the
  // first blank. The data command needs that handle to address the set.
  ASSERT_EQ(core_control_.Run("sets", &sets), 0u);
  ASSERT_EQ(sets.size(), 1u);
  const std::string handle = sets[0].substr(0, sets[0].find(' '));
  ASSERT_EQ(core_control_.Run("data " + handle + " 68051F0700"), 0u);
  EXPECT_TRUE(WaitForScreen(set, [](const sim::SetScreen& s) { return s.line(2).find("Lobby Page") != std::string::npos; }))
      << Why(set);
}

}  // namespace
}  // namespace kvt

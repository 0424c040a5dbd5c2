// What a set's messages do: keys to the core over the phone models, the
// maintenance and wideband sequences, the basic and network reports, the
// server-address check, voice quality, relocation and reads bounded by the
// message length.

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "termproxy/config/config.h"
#include "termproxy/pelivox/pelivox.h"
#include "termproxy/registration/dn_registration.h"
#include "termproxy/setmsg/set_messages.h"
#include "termproxy/sets/firmware_files.h"
#include "termproxy/testing/core_test.h"

namespace kvt::vorx {
namespace {

using testing::CoreTest;
using testing::ZbmPeer;
using Bytes = std::vector<std::uint8_t>;

// Port and row index differ, so a mix-up of the two shows in a test.
constexpr std::uint16_t kPort = 12;
constexpr int kIndex = 2;

// The tests feed raw messages to SetHandler and judge the outcome from four sides: the row itself,
// the requests that reach the simulated core, the trace of what went to the set, and the log. The
// table, link, trace and registration settings are shared state, so SetUp and TearDown reset them
// around each test.
class SetMessageTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    ResetZbmLinkForTest();
    RegisterVorxHandlers();
    ResetTemplatesForTest();
    ResetDnRegistrationForTest();
    ASSERT_EQ(RegisterLog(), err::kSuccess);
    OpenTraceWindow();
    // Trace() and the display checks read what is sent to the sets, so the window must be open and
    // the sending of PELIVOX selected before a test starts.
    SetShowState(kShowShown);
    ToggleTraceSelection(kMenuTxPelivox);
    // Registration is enabled here because DN entry drops its keys when the mode is 0.
    RegistrationMode = 1;
    RegistrationPassword[0] = '\0';
    ASSERT_TRUE(zbm_.connected());
  }
  void TearDown() override {
    // The maintenance tests can leave a port filter behind, which would carry over into the next
    // test.
    SetTracePortFilter(0);
    ResetDnRegistrationForTest();
    ResetZbmLinkForTest();
    ResetTemplatesForTest();
    CoreTest::TearDown();
  }

  // An on-line set of the model on port 12, DN 2021.
  SetDataBlock& OnLine(std::uint8_t type = kSetTypeQ6104, int index = kIndex, std::uint16_t port = kPort) {
    // The lock covers the set-up of the row and is released on return; the reference stays valid
    // because the row lives in the table. Fields not named here keep their earlier values, so a
    // test that reuses a row resets those it depends on.
    SetTableGuard guard(SetTableLock);
    SetDataBlock& row = SetTable[static_cast<std::size_t>(index)];
    // Relocation and redirection look no further than HighestSetIndex, so a row above it would not
    // be found.
    if (HighestSetIndex < index) HighestSetIndex = static_cast<std::int16_t>(index);
    row.SetType = type;
    row.phase = 3;
    switch (type) {
      case kSetTypeQ6102: InitCharacteristicsQ6102(&row.setCharacteristics, type, 3); break;
      case kSetTypeQ6101: InitCharacteristicsQ6101(&row.setCharacteristics, type, 3); break;
      case kSetTypeQ6108: InitCharacteristicsQ6108(&row.setCharacteristics, type, 3); break;
      case kSetTypeQ6150: InitCharacteristicsQ6150(&row.setCharacteristics, type, 3); break;
      default: InitCharacteristicsQ6104(&row.setCharacteristics, type, 3); break;
    }
    row.stimPort = port;
    // Row and port vector must agree, as the code finds a set in both directions.
    PortToSetVector[port] = &row;
    // A DN is held as hexadecimal digits, so 0x2021 prints as 2021 with %x.
    row.dn = 0x2021;
    std::strcpy(row.dnString, "2021");
    std::strcpy(row.DNdisplay, "   DN:  2021");
    row.socket_address.sin_family = AF_INET;
    row.socket_address.sin_addr.s_addr = inet_addr("10.1.2.3");
    SetRowState(row, set_state::kOnLine);
    return row;
  }

  static void Send(const Bytes& message, int index = kIndex) {
    std::vector<std::uint8_t> exact(message);  // exactly its bytes: a read past them is a fault
    SetHandler(index, exact.data());
  }
  // A press sets bit 0x40 over the key number, so key 0x05 goes out as 99 04 00 45; a release
  // leaves the top two bits clear.
  static Bytes Press(std::uint8_t key) { return {0x99, 0x04, 0x00, static_cast<std::uint8_t>(0x40 | key)}; }
  static Bytes Release(std::uint8_t key) { return {0x99, 0x04, 0x00, key}; }
  // Presses alone are sent. A release would add its own 0xC3 to the stimuli that the sequence
  // tests compare.
  void Keys(std::initializer_list<std::uint8_t> keys) {
    for (std::uint8_t k : keys) Send(Press(k));
  }

  // The stimuli sent to the core since the last call, port by port.
  std::vector<ZbmPeer::Request> Sends() {
    // Reading empties the queue, which is why tests call this once after their set-up to discard
    // earlier traffic.
    std::vector<ZbmPeer::Request> out;
    while (auto r = zbm_.Next()) out.push_back(*r);
    return out;
  }
  // Requests on other ports and of other kinds are taken from the queue as well and lost, so a
  // test that needs several views of one exchange keeps the result of Sends() instead.
  Bytes StimuliOn(std::uint16_t port) {
    Bytes out;
    for (const ZbmPeer::Request& r : Sends()) {
      if (r.code == zbmwire::req::kSignalingDataSend && r.port == port) out.insert(out.end(), r.data.begin(), r.data.end());
    }
    return out;
  }

  std::string Trace() const { return TraceBufferText(); }
  static bool Has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }
  // What the set was shown on a display header, in order.
  std::vector<std::string> Shown(const std::string& header) const { return testing::ShownOnSets(header); }
  // The latest text on this header, or nothing when none was shown. An earlier prompt still
  // counts, so a test for silence must come before the first prompt.
  std::optional<std::string> Prompt() const {
    const std::vector<std::string> shown = Shown("190420");
    if (shown.empty()) return std::nullopt;
    return shown.back();
  }

  ZbmPeer zbm_;
};

// ---- Keys to the core --------------------------------------------------------------

struct KeyCase {
  // The stimulus below is wider than a byte, so that -1 cannot be mistaken for a value that a key
  // sends.
  std::uint8_t type;
  std::uint8_t key;
  int stimulus;  // -1: nothing sent
};

TEST_F(SetMessageTest, EachModelsKeysBecomeTheirStimuli) {
  const std::uint8_t all_models[] = {kSetTypeQ6104, kSetTypeQ6102, kSetTypeQ6101, kSetTypeQ6108, kSetTypeQ6150};
  std::vector<KeyCase> cases;
  // Keys every model sends alike.
  const std::pair<std::uint8_t, int> common[] = {
      {0x00, 0x8A}, {0x01, 0x81}, {0x05, 0x85}, {0x09, 0x89}, {0x0A, 0x8B}, {0x0B, 0x8C}, {0x0C, 0xC7},
      {0x0D, 0xC8}, {0x0E, 0xC9}, {0x0F, 0xC6}, {0x12, 0xAD}, {0x13, 0xAC}, {0x14, 0x9A}, {0x15, 0x9D},
      {0x16, 0x9E}, {0x17, 0x9F}, {0x1B, 0x9B}, {0x1C, 0x9C}, {0x1D, 0xD7}, {0x1E, 0xD8}, {0x1F, 0xD6}};
  // Twenty-one shared keys over five models give 105 cases, before the keys that differ by model.
  for (std::uint8_t type : all_models) {
    for (const auto& [key, stimulus] : common) cases.push_back({type, key, stimulus});
  }
  // Six line keys, four soft keys and two utility keys.
  for (std::uint8_t type : {kSetTypeQ6104, kSetTypeQ6108, kSetTypeQ6150}) {
    // Line keys 0x20 to 0x25 rise with their stimuli, 0x90 to 0x95, while the soft keys run
    // backwards, from 0x3C as 0x99 to 0x3F as 0x96.
    const std::pair<std::uint8_t, int> keys[] = {{0x10, 0xA0}, {0x11, 0xA1}, {0x20, 0x90}, {0x21, 0x91},
                                                 {0x22, 0x92}, {0x23, 0x93}, {0x24, 0x94}, {0x25, 0x95},
                                                 {0x3C, 0x99}, {0x3D, 0x98}, {0x3E, 0x97}, {0x3F, 0x96}};
    for (const auto& [key, stimulus] : keys) cases.push_back({type, key, stimulus});
  }
  // Four line keys, four soft keys, one utility key.
  for (const auto& [key, stimulus] : std::vector<std::pair<std::uint8_t, int>>{
           {0x10, 0x98}, {0x11, -1}, {0x20, 0x90}, {0x21, 0x91}, {0x22, -1}, {0x23, 0x92}, {0x24, 0x93},
           {0x25, -1}, {0x3C, 0x97}, {0x3D, 0x96}, {0x3E, 0x95}, {0x3F, 0x94}})
    cases.push_back({kSetTypeQ6102, key, stimulus});
  // Two line keys that both answer 0x97, two soft keys (0x3E counts as 0x3D).
  for (const auto& [key, stimulus] : std::vector<std::pair<std::uint8_t, int>>{
           {0x10, -1}, {0x20, 0x97}, {0x21, -1}, {0x23, 0x97}, {0x25, -1}, {0x3C, 0x99}, {0x3D, 0x98},
           {0x3E, 0x98}, {0x3F, -1}})
    cases.push_back({kSetTypeQ6101, key, stimulus});

  for (const KeyCase& c : cases) {
    // A fresh table for each case keeps the keys from adding up to one of the maintenance or
    // wideband sequences, which share keys with this list.
    InitSetTable();
    OnLine(c.type);
    Sends();
    Send(Press(c.key));
    Send(Release(c.key));
    Bytes expected;
    if (c.stimulus >= 0) expected.push_back(static_cast<std::uint8_t>(c.stimulus));
    // The release reaches the core as 0xC3 even when the press itself sent nothing, so an ignored
    // key still leaves one byte.
    expected.push_back(0xC3);
    EXPECT_EQ(StimuliOn(kPort), expected) << "type " << int(c.type) << " key " << std::hex << int(c.key);
  }
}

TEST_F(SetMessageTest, ThreeSoftLabelKeysMapTheirLineKeys) {
  SetDataBlock& row = OnLine();
  // The model's own count is overridden after OnLine. With three keys 0x22 drops out and 0x23
  // moves down to 0x92, where the model's usual layout gives 0x93.
  row.setCharacteristics.numberOfSoftLabelKeys = 3;
  Sends();
  Send(Press(0x23));
  Send(Press(0x22));
  EXPECT_EQ(StimuliOn(kPort), Bytes{0x92});
  EXPECT_FALSE(Prompt()) << "an ignored key shows nothing";
}

TEST_F(SetMessageTest, HookHeadsetAndSanityAnswersGoToTheCore) {
  SetDataBlock& row = OnLine();
  Sends();
  for (const Bytes& m : std::vector<Bytes>{{0x99, 0x03, 0x03}, {0x99, 0x03, 0x04}, {0x99, 0x03, 0x06},
                                           {0x99, 0x03, 0x07}, {0x96, 0x03, 0x02}, {0x96, 0x03, 0x03},
                                           {0x9E, 0x03, 0x01}})
    Send(m);
  // One stimulus per report, in the order sent, so a swapped pair would fail as surely as a
  // missing one.
  EXPECT_EQ(StimuliOn(kPort), (Bytes{0xCC, 0xCD, 0xCE, 0xCF, 0xCB, 0xCA, 0xD3}));
  // The last headset report in the list was 96 03 03, which leaves the flag at 0.
  EXPECT_EQ(row.headset_connected, 0);
  // A model that has no headset jack says nothing of one.
  InitSetTable();
  OnLine(kSetTypeQ6101);
  Send({0x96, 0x03, 0x02});
  EXPECT_TRUE(StimuliOn(kPort).empty());
}

TEST_F(SetMessageTest, UnknownKeysArePromptedInTheSetsLanguage) {
  OnLine();
  Sends();
  for (std::uint8_t key : {0x18, 0x1A, 0x26, 0x30, 0x3A}) {
    // The same prompt is expected for every key, so the trace starts afresh each time and the text
    // must come from the current key. The window and the selection are then set up again as in
    // SetUp.
    ResetTraceForTest();
    OpenTraceWindow();
    SetShowState(kShowShown);
    ToggleTraceSelection(kMenuTxPelivox);
    Send(Press(key));
    EXPECT_EQ(Prompt(), "Key not yet implemented ") << std::hex << int(key);
  }
  EXPECT_TRUE(StimuliOn(kPort).empty());
}

TEST_F(SetMessageTest, KeysOfAnUnknownCommandOrTooShortAreDropped) {
  OnLine();
  Sends();
  // Three kinds of refusal: the first message has a command but no key byte, the second falls
  // under SetHandler's minimum of three bytes, and the third is complete and reaches the model
  // handler, which logs it.
  Send({0x99, 0x03, 0x00});        // a key event without its key
  Send({0x99, 0x02});              // no command
  Send({0x99, 0x04, 0x09, 0x41});  // unknown command
  EXPECT_TRUE(StimuliOn(kPort).empty());
  EXPECT_TRUE(Has(LogText(), "*** Q6104 handler receiving unknown KEY command type: 9"));
}

// ---- Maintenance and wideband -----------------------------------------------------

TEST_F(SetMessageTest, TheMaintenanceSequenceShowsTheVersionAndBuildsThePortFilter) {
  SetDataBlock& row = OnLine();
  Sends();
  // The first four keys still go to the core as ordinary keys; the fifth is taken as the
  // maintenance key and shows the version.
  Keys({0x0C, 0x0C, 0x0D, 0x0C, 0x03});
  EXPECT_EQ(StimuliOn(kPort), (Bytes{0xC7, 0xC7, 0xC8, 0xC7})) << "the fifth key is the maintenance key";
  EXPECT_EQ(Prompt(), "VORX ver. 36.160.50.12");
  // Digits build the filter in decimal: 3 first, then 3 * 10 + 1 = 31.
  Keys({0x03});
  EXPECT_EQ(TracePortFilter(), 3);
  Keys({0x01});
  EXPECT_EQ(TracePortFilter(), 31);
  EXPECT_TRUE(StimuliOn(kPort).empty()) << "maintenance digits are not sent";
  // The maintenance key again clears the filter; the next key is an ordinary one.
  Keys({0x3B});
  EXPECT_EQ(TracePortFilter(), 0);
  // With the last key forgotten, the 0x05 that follows is no longer read as a maintenance digit
  // and goes out as 0x85.
  EXPECT_EQ(row.last_key_pressed, 0);
  Keys({0x05});
  EXPECT_EQ(StimuliOn(kPort), (Bytes{0x85}));
}

TEST_F(SetMessageTest, AKeyOutOfTurnRestartsTheSequence) {
  OnLine();
  Sends();
  // After two 0x0C the sequence wants 0x0D. The extra 0x0C breaks it, so the closing 0x03 is an
  // ordinary digit and is sent as 0x83.
  Keys({0x0C, 0x0C, 0x0C, 0x0D, 0x0C, 0x03});  // the third 0x0C starts it over
  EXPECT_EQ(StimuliOn(kPort), (Bytes{0xC7, 0xC7, 0xC7, 0xC8, 0xC7, 0x83})) << "no maintenance key";
  EXPECT_FALSE(Prompt());
  // The right order works straight after the failed attempt, so no progress is left over from it.
  Keys({0x0C, 0x0C, 0x0D, 0x0C, 0x03});
  EXPECT_EQ(StimuliOn(kPort), (Bytes{0xC7, 0xC7, 0xC8, 0xC7}));
  EXPECT_EQ(Prompt(), "VORX ver. 36.160.50.12");
}

TEST_F(SetMessageTest, MaintenanceFunctionsShowTheDhcpModeAndToggleTheWindow) {
  SetDataBlock& row = OnLine();
  // Both 0x04 and 0x20 are set, the combination reported as partial; these are also the bits that
  // CheckServerAddress tests.
  row.DHCP_mode = 0x24;
  Keys({0x0C, 0x0C, 0x0D, 0x0C, 0x03, 0x3C});
  EXPECT_EQ(Prompt(), "DHCP: PARTIAL");
  EXPECT_EQ(row.display_config_info, 1);
  // Taken before the first toggle, so that the second can be shown to bring the same state back.
  const std::int32_t shown = ShowState();
  Keys({0x0C, 0x0C, 0x0D, 0x0C, 0x03, 0x0A});
  EXPECT_NE(ShowState(), shown);
  EXPECT_TRUE(Has(LogText(), "** VORX window being toggled by set    DN:  2021 [at 10.1.2.3];"));
  Keys({0x0C, 0x0C, 0x0D, 0x0C, 0x03, 0x0A});
  EXPECT_EQ(ShowState(), shown);
  // Discards the stimuli of the three earlier sequences, so that the next check sees those of the
  // last one alone.
  Sends();
  // As an ordinary key 0x16 would send 0x9E; after the maintenance key it is consumed, leaving the
  // four sequence keys.
  Keys({0x0C, 0x0C, 0x0D, 0x0C, 0x03, 0x16});
  EXPECT_EQ(StimuliOn(kPort), (Bytes{0xC7, 0xC7, 0xC8, 0xC7})) << "outside super mode 0x16 does nothing";
}

TEST_F(SetMessageTest, SuperModeChoosesCodecsByKey) {
  SetDataBlock& row = OnLine();
  row.preferred_codec = 5;
  // The sequence's own keys clear the count: only a maintenance key of its own follows three releases.
  Keys({0x1C, 0x1C, 0x1C, 0x0C, 0x0C, 0x0D, 0x0C, 0x03});
  EXPECT_EQ(row.ReleaseMagicKeySequenceLock, 0);
  Keys({0x3B});  // clears the trace filter after the sequence's maintenance key
  // Three releases directly followed by 0x3B set the lock; in the run above the sequence keys
  // stood between them and it stayed 0.
  Keys({0x1C, 0x1C, 0x1C, 0x3B});
  EXPECT_NE(row.ReleaseMagicKeySequenceLock, 0) << "three releases then the maintenance key";
  EXPECT_TRUE(Has(LogText(), "2021 is entering Super mode."));
  Keys({0x16});
  EXPECT_EQ(Prompt(), "         G729+VAD");
  Keys({0x15});
  EXPECT_EQ(Prompt(), "         G711AW") << "the q6104 is wideband-capable";
  // Choosing a codec does not use up the maintenance key, so 0x16 and 0x15 can follow each other
  // without a new sequence.
  EXPECT_EQ(row.last_key_pressed, 0x3B);
  // Three holds and the maintenance key leave super mode.
  Keys({0x3B});
  Keys({0x1B, 0x1B, 0x1B, 0x3B});
  EXPECT_EQ(row.ReleaseMagicKeySequenceLock, 0);
}

TEST_F(SetMessageTest, TheWidebandSequenceTogglesWideband) {
  SetDataBlock& row = OnLine();
  row.preferred_codec = 5;
  // The keys 0x17, 0x16 and 0x15 each follow a 0x1D. The same six keys switch wideband on and then
  // off again.
  Keys({0x1D, 0x17, 0x1D, 0x16, 0x1D, 0x15});
  EXPECT_EQ(Prompt(), "      Wideband ON       ");
  EXPECT_EQ(row.widebandToggleState, 1);
  // The codec in use before the switch is remembered.
  EXPECT_EQ(row.oldPreferredCodec, 5);
  Keys({0x1D, 0x17, 0x1D, 0x16, 0x1D, 0x15});
  EXPECT_EQ(Prompt(), "      Wideband OFF      ");
  EXPECT_EQ(row.widebandToggleState, 0);
  Keys({0x1D, 0x17, 0x1D, 0x16, 0x1D});
  EXPECT_EQ(row.widebandToggleState, 0) << "five of six keys toggle nothing";
}

// ---- DN entry --------------------------------------------------------------------------

TEST_F(SetMessageTest, DuringDnEntryOnlyPressesAreDigits) {
  SetDataBlock& row = OnLine();
  // Puts the row into DN selection, the state in which keys are collected instead of being sent to
  // the core.
  PromptNewSet(kIndex, nullptr);
  ASSERT_EQ(row.state, set_state::kDnSelect);
  Sends();
  Send(Press(0x05));
  // If releases counted as digits, the number would read 552 instead of 52.
  Send(Release(0x05));
  Send(Press(0x02));
  EXPECT_EQ(std::string(row.requested_dn), "52");
  EXPECT_EQ(Shown("190440").back(), "        DN: 52");
  EXPECT_TRUE(StimuliOn(kPort).empty()) << "no key reaches the core during entry";
  // The mode is looked at on each key, so disabling registration in the middle of an entry stops
  // it while the digits already taken remain.
  RegistrationMode = 0;
  Send(Press(0x07));
  EXPECT_EQ(std::string(row.requested_dn), "52") << "registration disabled drops the keys";
}

// ---- Basic reports -----------------------------------------------------------------------

TEST_F(SetMessageTest, TheFirmwareVersionDecidesTheNetworkWatchdog) {
  // The last two versions have a digit where the others have a letter. It sorts below 'A', so the
  // build number alone decides: 45 is under 66 and 69 is not.
  const std::pair<const char*, int> cases[] = {
      {"0602A65", 0}, {"0602A66", 1}, {"0602B00", 1}, {"0603A10", 1}, {"0602045", 0}, {"0602069", 1}};
  for (const auto& [version, support] : cases) {
    SetDataBlock& row = OnLine();
    Bytes m = {0x9A, 0x0A, 0x02};
    // Seven characters without a terminator; with the three leading bytes they make the stated
    // length of 0x0A.
    m.insert(m.end(), version, version + 7);
    Send(m);
    EXPECT_EQ(std::string(row.fw_version), version);
    EXPECT_EQ(row.watchdog_support, support) << version;
  }
}

TEST_F(SetMessageTest, TheTypeReportFillsTheModelAndAsksForTheNetworkReports) {
  SetDataBlock& row = OnLine();
  SetRowState(row, set_state::kPortAssigned);
  // Starts from no model, so that the type found later can have come only from the report.
  row.SetType = 0;
  Send({0x9A, 0x05, 0x00, 0x07, 0x09});
  EXPECT_EQ(row.StaticEeprom, 7);
  EXPECT_EQ(row.DynamicEeprom, 9);
  // 0x83 is type 3 with the non-QUOREL bit on top, hence a Q6102 with the flag set.
  Send({0x9A, 0x04, 0x03, 0x83});
  EXPECT_EQ(row.state, set_state::kTypeKnown);
  EXPECT_EQ(row.SetType, kSetTypeQ6102);
  EXPECT_EQ(row.NonQUORELset, 1);
  EXPECT_EQ(std::string(row.setCharacteristics.pSetTypeName), "Q6102");
  EXPECT_EQ(row.set_type_sent_to_ksu, 1);
  EXPECT_TRUE(Has(Trace(), "=> 1E040D01"));
  EXPECT_TRUE(Has(Trace(), "=> 1E040D02"));
  EXPECT_TRUE(Has(Trace(), "=> 1E040D09"));
  Send({0x9A, 0x04, 0x03, 0x05});
  EXPECT_TRUE(Has(LogText(), "*** SetHandler receiving unknown set type: 5"));
  Send({0x9A, 0x04, 0x0C, 0x05});
  EXPECT_TRUE(Has(LogText(), "*** SetHandler receiving unknown BASIC command type: c"));
  // A row whose model is unknown has no key layout, so even a valid key is refused and answered
  // with a template instead of reaching the core.
  row.SetType = 9;
  Send(Press(0x05));
  EXPECT_TRUE(Has(LogText(), "*** Receiving PELIVOX from unknown set type."));
  EXPECT_TRUE(Has(Trace(), "=> 1A040115"));
}

TEST_F(SetMessageTest, AnOlderFirmwareAsksForAReplacement) {
  FirmwareFile& file = FirmwareFileOf(FirmwareFileId::kQ6104);
  // The firmware record is shared by the whole program, so it is copied here and put back after
  // the loop. The checks between are EXPECTs, which do not leave the test early.
  const FirmwareFile kept = file;
  std::strcpy(file.path, "/nowhere/Q6104.rom");
  std::strcpy(file.version, "0602B70");
  struct Case {
    const char* set_version;
    int sub_state;
  };
  // As numbers the three versions are 379, 387 and 390 against the file's 387. Only the lower one
  // asks for a download; an equal version does not.
  for (const Case& c : {Case{"0602A99", 1}, Case{"0602B70", 0}, Case{"0602C00", 0}}) {
    SetDataBlock& row = OnLine();
    // OnLine has set phase 3, but the type report initialises the characteristics again from
    // row.phase, so this change takes effect with the message.
    row.phase = 1;  // the phase that takes Q6104.rom
    row.SetType = 0;
    // The previous pass has left this flag at 1, which would skip the firmware comparison.
    row.set_type_sent_to_ksu = 0;
    row.subState = 0;
    std::memcpy(row.fw_version, c.set_version, 8);
    row.watchdog_support = 0;
    Send({0x9A, 0x04, 0x03, 0x02});
    EXPECT_EQ(row.subState, c.sub_state) << c.set_version;
    EXPECT_EQ(row.watchdog_support, 0) << "a model with a download file keeps the version's rule";
  }
  file = kept;
  // A model without a download file always has the watchdog.
  SetDataBlock& row = OnLine();
  row.set_type_sent_to_ksu = 0;
  row.subState = 0;
  row.watchdog_support = 0;
  // Type 0x20 has no download file, so the watchdog goes from 0 to 1 whatever the firmware version
  // in the row.
  Send({0x9A, 0x04, 0x03, 0x20});
  EXPECT_EQ(row.subState, 0);
  EXPECT_EQ(row.watchdog_support, 1);
}

TEST_F(SetMessageTest, ASetThatMovedTakesOverItsOfflineRowAndPort) {
  ZbmPeer::Request expected_moved;
  SetDataBlock& old = OnLine(kSetTypeQ6104, 5, 40);
  // Bytes 3 to 7, here 10 20 30 40 50, are the ones compared when a moved set looks for its old
  // row.
  std::memcpy(old.hwid, "\x00\x01\x02\x10\x20\x30\x40\x50\x60\x02", 10);
  std::memcpy(old.v_hwid, "\x11\x22\x33\x44\x55\x66", 6);
  SetRowState(old, set_state::kOffline);
  SetDataBlock& row = OnLine(kSetTypeQ6104, kIndex, kPort);
  // With no DN of its own, the 2021 found in this row afterwards must come from the old one.
  row.dn = 0;
  std::memcpy(row.hwid, old.hwid, 10);
  row.set_type_sent_to_ksu = 0;
  // Unlike the old row's address, so the check below proves that a takeover keeps the address the
  // set now uses.
  row.socket_address.sin_addr.s_addr = inet_addr("10.9.9.9");
  Sends();
  Send({0x9A, 0x04, 0x03, 0x02});
  EXPECT_TRUE(Has(LogText(), " Releasing set index 2. Set reassigned to index 5 [DN 2021]"));
  EXPECT_EQ(row.stimPort, 40);
  EXPECT_EQ(row.dn, 0x2021);
  EXPECT_EQ(row.socket_address.sin_addr.s_addr, inet_addr("10.9.9.9"));
  EXPECT_EQ(PortToSetVector[40], &row);
  EXPECT_EQ(old.state, set_state::kFree);
  EXPECT_EQ(old.stimPort, 0);
  // Kept in a variable because reading empties the queue, and two different requests are searched
  // for in it.
  const std::vector<ZbmPeer::Request> sends = Sends();
  bool released = false, told = false;
  for (const ZbmPeer::Request& r : sends) {
    if (r.code == zbmwire::req::kSignalingChannelClose && r.port == kPort) released = true;
    // The message holds five of the six v_hwid bytes; the last, 0x66, is left out.
    if (r.code == zbmwire::req::kSignalingDataSend && r.port == 40 &&
        r.data == Bytes{0xE8, 0x08, 0x20, 0x11, 0x22, 0x33, 0x44, 0x55})
      told = true;
  }
  EXPECT_TRUE(released) << "its own port goes back";
  EXPECT_TRUE(told) << "the core hears of the move on the inherited port";
}

TEST_F(SetMessageTest, ASecondLiveSetWithTheHardwareIdIsDisconnected) {
  // This row stays on-line, so unlike the offline one in the test above it has no port to give up
  // and is disconnected. The reporting set keeps port 12.
  SetDataBlock& other = OnLine(kSetTypeQ6104, 5, 40);
  std::memcpy(other.hwid, "\x00\x01\x02\x10\x20\x30\x40\x50\x60\x02", 10);
  SetDataBlock& row = OnLine(kSetTypeQ6104, kIndex, kPort);
  std::memcpy(row.hwid, other.hwid, 10);
  row.set_type_sent_to_ksu = 0;
  Send({0x9A, 0x04, 0x03, 0x02});
  EXPECT_TRUE(Has(LogText(), "Disconnecting because of non-free, offline entry in table matching hwid"));
  EXPECT_EQ(other.state, set_state::kFree);
  EXPECT_EQ(row.stimPort, kPort);
}

// ---- Network reports and the server address -----------------------------------------

TEST_F(SetMessageTest, TheNetworkReportEndsInPortMappingDiscovery) {
  SetDataBlock& row = OnLine();
  SetRowState(row, set_state::kTypeKnown);
  row.nic = 0;
  // Set and server share an interface, so the address check lets the set pass and discovery can
  // start.
  PublishedInterface = 0;
  Send({0x9E, 0x08, 0x0B, 0x01, 255, 255, 255, 0});
  Send({0x9E, 0x08, 0x0B, 0x02, 10, 1, 2, 254});
  // Its stated length is 7 where an address needs 8. The gateway must keep the value of the
  // complete report before it.
  Send({0x9E, 0x07, 0x0B, 0x02, 10, 1, 2});  // too short for its address
  EXPECT_EQ(row.NetMask.sin_addr.s_addr, inet_addr("255.255.255.0"));
  EXPECT_EQ(row.Gateway.sin_addr.s_addr, inet_addr("10.1.2.254"));
  // The DHCP report is the one that ends the exchange: it stores the mode, runs the server check
  // and moves the row on.
  Send({0x9E, 0x05, 0x0B, 0x09, 0x04});
  EXPECT_EQ(row.DHCP_mode, 4);
  EXPECT_EQ(row.state, set_state::kPortMapping);
  // 51000 + 2 x 2 = 0xC73C, then 0xC73D.
  const std::string trace = Trace();
  const std::size_t first = trace.find("=> 160B3BC73C");
  const std::size_t second = trace.find("=> 160B3BC73D");
  EXPECT_NE(first, std::string::npos) << trace;
  EXPECT_NE(second, std::string::npos) << trace;
  EXPECT_LT(first, second);
  Send({0x9E, 0x05, 0x0B, 0x07, 0x00});
  EXPECT_TRUE(Has(LogText(), "**Q6104 handler receiving unknown network config report: 7"));
}

TEST_F(SetMessageTest, ASetOnAnotherInterfaceIsToldAndReleased) {
  SetDataBlock& row = OnLine();
  SetRowState(row, set_state::kTypeKnown);
  // Interface 1 against the published 0 makes the address check fail when the DHCP report arrives.
  row.nic = 1;
  PublishedInterface = 0;
  PublishedAddress = inet_addr("192.168.7.1");
  Sends();
  Send({0x9E, 0x05, 0x0B, 0x09, 0x00});
  EXPECT_EQ(row.state, set_state::kFree) << "released, not moved on to state 6";
  EXPECT_EQ(row.stimPort, 0);
  EXPECT_EQ(Shown("190400").back(), "Invalid Server Address");
  // The text has 19 characters and is filled with six blanks to 25.
  EXPECT_EQ(Shown("190420").back(), "Use S1: 192.168.7.1      ");
  EXPECT_TRUE(Has(LogText(), "**Set Index 2 not configured properly; change configuration."));
  // The port mapping requests begin with these bytes, so their absence shows that handling stopped
  // once the set was released.
  EXPECT_FALSE(Has(Trace(), "=> 160B3B"));
  bool released = false;
  for (const ZbmPeer::Request& r : Sends()) released |= r.code == zbmwire::req::kSignalingChannelClose && r.port == kPort;
  EXPECT_TRUE(released);

  // With full DHCP the set is only told to look again.
  SetDataBlock& again = OnLine();
  again.nic = 1;
  Send({0x9E, 0x05, 0x0B, 0x09, 0x04});
  EXPECT_EQ(again.state, set_state::kFree);
  EXPECT_TRUE(Has(Trace(), "=> 1E0303"));
}

TEST_F(SetMessageTest, DiagnosticsAndSuspension) {
  SetDataBlock& row = OnLine();
  // 0x41 has two bits set and two conditions are logged; the overflow of the other buffer, whose
  // bit is clear, must not appear.
  Send({0x9E, 0x04, 0x03, 0x41});
  EXPECT_TRUE(Has(LogText(), "Set Diagnostic for DN 2021 on port 12: RX buffer overflow"));
  EXPECT_TRUE(Has(LogText(), "Set insanity detected"));
  EXPECT_FALSE(Has(LogText(), "TX buffer overflow"));
  Send({0x9E, 0x03, 0x09});
  EXPECT_TRUE(Has(LogText(), "Disconnecting because of U_SUSPEND_CONN"));
  EXPECT_EQ(row.state, set_state::kFree);

  // A set whose port is kept stays as an offline record.
  SetDataBlock& kept = OnLine();
  // With this flag a suspended set goes offline instead of free, the state from which a moved set
  // can later take over its row and port.
  kept.maintain_stim_port = 1;
  std::memcpy(kept.v_hwid, "\x11\x22\x33\x44\x55\x66", 6);
  Sends();
  Send({0x9E, 0x03, 0x09});
  EXPECT_EQ(kept.state, set_state::kOffline);
  // After 0xDB comes the same kind of message as for a relocation, with 0x21 in the place of 0x20.
  EXPECT_EQ(StimuliOn(kPort), (Bytes{0xDB, 0xE8, 0x08, 0x21, 0x11, 0x22, 0x33, 0x44, 0x55}));
}

// ---- Voice quality ------------------------------------------------------------------------

TEST_F(SetMessageTest, PacketLossIsLoggedAndSevereLossWarnsOnce) {
  SetDataBlock& row = OnLine();
  // Loss is logged only in a call, and the far end's address is part of the line, so both are
  // prepared before the first report.
  SetRowState(row, set_state::kInCall);
  row.activeStreams = 1;
  row.FarEnd[0] = static_cast<std::int32_t>(inet_addr("10.7.7.7"));
  auto report = [&](std::uint8_t fraction) {
    Bytes m(13, 0);
    // The loss fraction is the thirteenth byte and counts in 256ths: 26 and 28 both come to 10
    // percent after rounding down, 29 to 11.
    m[0] = 0x96, m[1] = 13, m[2] = 0x0E, m[12] = fraction;
    Send(m);
  };
  report(26);
  report(28);
  // Counts log entries over the whole test so far, so later expectations include the earlier
  // lines.
  auto count = [&](const std::string& what) {
    std::size_t n = 0;
    for (const auto& e : Log()) n += e.text.find(what) != std::string::npos;
    return n;
  };
  EXPECT_EQ(count("**2021 [at 10.1.2.3] experiencing 10 percent voice packet loss from 10.7.7.7"), 2u);
  // The first report at 11 percent adds a warning to its line; the second adds its line alone.
  report(29);
  report(29);
  EXPECT_EQ(count("experiencing 11 percent"), 3u) << "two lines and one warning";
  EXPECT_EQ(row.eventIDsentToSystemLog, 1);
  EXPECT_EQ(row.last_RTCP_error, 2);
  // A report without loss logs the recovery once and clears the error, so the repeat below finds
  // nothing to announce.
  report(0);
  EXPECT_EQ(count("is now receiving 100 percent of voice packets"), 1u);
  EXPECT_EQ(row.last_RTCP_error, 0);
  report(0);
  EXPECT_EQ(count("is now receiving 100 percent"), 1u);
  // Out of a call nothing is logged.
  SetRowState(row, set_state::kOnLine);
  report(200);
  // Two lines at 10 percent and three entries at 11 make five; the report of 200 outside a call
  // adds none.
  EXPECT_EQ(count("percent voice packet loss"), 5u);
}

TEST_F(SetMessageTest, AnAudioStreamThatCannotOpenReleasesTheCall) {
  SetDataBlock& row = OnLine();
  SetRowState(row, set_state::kInCall);
  // The fourth byte is the error condition that the log line repeats.
  Send({0x96, 0x04, 0x0F, 0x07});
  EXPECT_TRUE(Has(LogText(), "***    DN:  2021 is unable to open Audio stream; error condition 7"));
  EXPECT_TRUE(Has(LogText(), "-2021 call release"));
  // The call is given up but the set stays registered, so the row returns to on-line instead of
  // being freed.
  EXPECT_EQ(row.state, set_state::kOnLine);
  EXPECT_TRUE(Has(Trace(), "=> 1605310000"));
  EXPECT_EQ(Prompt(), "CANNOT OPEN AUDIO STREAM");
}

// ---- Hot desking ------------------------------------------------------------------------

TEST_F(SetMessageTest, AHomeSetTakesOnlyItsEndKey) {
  SetDataBlock& home = OnLine();
  SetDataBlock& visited = OnLine(kSetTypeQ6104, 6, 41);
  // The two rows point at each other by index plus one: home row 2 holds 7 and visited row 6 holds
  // 3.
  home.StimRedirectionIndex = 6 + 1;
  visited.SetRedirectionIndex = kIndex + 1;
  Sends();
  Send(Press(0x05));
  EXPECT_TRUE(StimuliOn(kPort).empty());
  // The visited set's keys go out on the home set's port.
  Send(Press(0x05), 6);
  Send(Release(0x05), 6);
  const std::vector<ZbmPeer::Request> sends = Sends();
  ASSERT_EQ(sends.size(), 2u);
  // Port 12 belongs to the home set; the visited set's own port 41 carries nothing.
  EXPECT_EQ(sends[0].port, kPort);
  EXPECT_EQ(sends[0].data, Bytes{0x85});
  // The end key with no media ends the hot desking: no "on a call" prompt.
  Send(Press(0x17));
  EXPECT_EQ(Prompt().value_or("").find("is on a call"), std::string::npos) << Prompt().value_or("");
  // Ending it from the home set clears the link in both rows, so neither set goes on redirecting
  // to the other.
  EXPECT_EQ(home.StimRedirectionIndex, 0);
  EXPECT_EQ(visited.SetRedirectionIndex, 0);
  home.StimRedirectionIndex = 6 + 1;
  visited.SetRedirectionIndex = kIndex + 1;
  // An index outside the rows in use disconnects the visited set.
  visited.SetRedirectionIndex = 80;
  Send(Press(0x05), 6);
  EXPECT_TRUE(Has(LogText(), "*** Invalid redirection index"));
  EXPECT_EQ(visited.state, set_state::kFree);
}

}  // namespace
}  // namespace kvt::vorx

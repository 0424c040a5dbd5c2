// The core's stimuli as the set receives them (on a real socket at the
// set's end of the transport) and as the core gets its replies.

#include "termproxy/stimulus/stimulus_translation.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/bytes.h"
#include "termproxy/config/config.h"
#include "termproxy/pelivox/active_line.h"
#include "termproxy/pelivox/pelivox.h"
#include "termproxy/registration/core_clients.h"
#include "termproxy/registration/dn_registration.h"
#include "termproxy/testing/core_test.h"
#include "termproxy/testing/set_end.h"
#include "termproxy/timing/watchdog.h"

namespace kvt::vorx {
namespace {

using testing::CoreTest;
using testing::SetEnd;
using testing::ZbmPeer;
using Bytes = std::vector<std::uint8_t>;

constexpr int kIndex = 2;
constexpr std::uint16_t kPort = 12;
// Flushed after each stimulus: everything before it has reached the set.
const Bytes kSentinel = {0x1A, 0x04, 0x01, 0x08};

Bytes H(std::string_view hex) {
  Bytes b;
  EXPECT_TRUE(bytes::ParseHex(hex, &b, bytes::Blanks::kAnywhere)) << hex;
  return b;
}
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
std::string Hex(const Bytes& b) { return bytes::Hex(b); }
// A display message: 0x17, length, header, text.
std::string Display(std::string_view header, std::string_view text) {
  Bytes h = H(header);
  Bytes m = {0x17, static_cast<std::uint8_t>(2 + h.size() + text.size())};
  m.insert(m.end(), h.begin(), h.end());
  m.insert(m.end(), text.begin(), text.end());
  return Hex(m);
}
std::string Line3(std::string_view text) {
  std::string line = "    " + std::string(text);
  line.resize(24, ' ');
  return Display("190440", line);
}

class StimulusTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    ResetZbmLinkForTest();
    ResetTemplatesForTest();
    ResetCoreClientsForTest();
    ResetDnRegistrationForTest();
    ASSERT_EQ(RegisterLog(), err::kSuccess);
    ASSERT_TRUE(set_.ok());
    ASSERT_TRUE(zbm_.connected());
    Watchdog.ksv_mode = 0;
    FeatureCount = 0;
    OnLine(InitCharacteristicsQ6104, kSetTypeQ6104);
  }
  void TearDown() override {
    ResetDnRegistrationForTest();
    ResetZbmLinkForTest();
    ResetTemplatesForTest();
    CoreTest::TearDown();
  }

  SetDataBlock& Row() { return SetTable[kIndex]; }
  void OnLine(int (*model)(SetCharacteristics*, std::uint8_t, std::uint8_t), std::uint8_t type,
              std::int16_t state = set_state::kOnLine) {
    SetTableGuard guard(SetTableLock);
    SetDataBlock& row = Row();
    ClearSetRow(row);
    SetRowState(row, state);
    HighestSetIndex = kIndex;
    row.SetType = type;
    model(&row.setCharacteristics, type, 3);
    row.set_type_sent_to_ksu = 1;
    row.socket_address = set_.address();
    row.stimPort = kPort;
    PortToSetVector[kPort] = &row;
    row.dn = 0x2018;
    const std::uint8_t v_hwid[6] = {0x02, 0x10, 0x20, 0x30, 0x40, 0x51};
    std::memcpy(row.v_hwid, v_hwid, sizeof v_hwid);
  }
  // The stimulus on the set's port; the PELIVOX messages the set received
  // for it and the core's replies.
  std::vector<std::string> Stim(const Bytes& stimulus, std::uint16_t port = kPort) {
    HandleStim(stimulus.data(), static_cast<std::uint16_t>(stimulus.size()), port);
    return Received();
  }
  std::vector<std::string> Received() {
    std::vector<std::string> out;
    {
      SetTableGuard guard(SetTableLock);
      if (Row().state == set_state::kFree) return out;
      std::uint8_t sentinel[8] = {};
      std::memcpy(sentinel, kSentinel.data(), kSentinel.size());
      SendTemplate(kIndex, sentinel, true);
    }
    for (;;) {
      const Bytes payload = set_.Next();
      if (payload.empty()) {
        ADD_FAILURE() << "the sentinel never came";
        return out;
      }
      for (std::size_t at = 0; at + 1 < payload.size() && payload[at + 1] > 0; at += payload[at + 1]) {
        const Bytes m(payload.begin() + static_cast<std::ptrdiff_t>(at),
                      payload.begin() + static_cast<std::ptrdiff_t>(std::min(payload.size(), at + payload[at + 1])));
        if (m == kSentinel) return out;
        out.push_back(Hex(m));
      }
    }
  }
  // The core's data sends since the last call, in hex.
  std::vector<std::string> Replies() {
    std::vector<std::string> out;
    while (auto r = zbm_.Next()) {
      if (r->code == ZbmPeer::Send(0, {}).code) out.push_back(Hex(r->data));
      else if (r->code == zbmwire::req::kSignalingChannelDetailsSet) out.push_back("endpoint " + std::to_string(r->port));
      else out.push_back("release " + std::to_string(r->port));
    }
    return out;
  }
  static bool Has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

  SetEnd set_{5, 64};
  ZbmPeer zbm_;
};

using Lines = std::vector<std::string>;

TEST_F(StimulusTest, EachStimulusGivesTheSetItsExactMessages) {
  struct Case {
    const char* what;
    Bytes stimulus;
    Lines set;
  };
  const Case cases[] = {
      {"DN display", H("68 09 1F 02 04 02 00 01 08"), {Display("1902", "   DN:  2018")}},
      {"language", H("68 05 1F 04 00"), {Display("1908", "Feature"), Display("1902", "   DN:  2018")}},
      {"keep the DN alive", H("68 05 1F 06 01"), {}},
      {"key label 1 at position 1", H("68 0A 1F 01 01 04") + Bytes{'P', 'a', 'r', 'k'}, {Display("191001", "Park      ")}},
      {"line-3 text", H("6A 0F 80") + Bytes{'H', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd', '!'},
       {Line3("Hello world!")}},
      {"soft-key texts in their headers",
       H("6A 1B C0") + Bytes{'P', 'a', 'r', 'k', ' ', ' ', 'F', 'w', 'd', ' ', ' ', ' ', 'C', 'o', 'n', 'f', ' ', ' ',
                             ' ', ' ', ' ', ' ', ' ', ' '},
       {Display("1928", " Park  "), Display("1948", "  Fwd  "), Display("1968", " Conf  ")}},
      {"message-waiting lamp on", H("68 03 0C"), {"19040001"}},
      {"message-waiting lamp off", H("68 03 0D"), {"19040000"}},
      {"key lamp 12 lit", H("63 2C"), {"19050F0C24"}},
      {"key lamp 5 off", H("63 05"), {"19050F0520"}},
      {"key lamp 3 state 2", H("63 43"), {"19050F0342"}},
      {"key lamp 31 state 3", H("63 7F"), {"19050F1F46"}},
      {"cursor", H("65 83"), {}},
      {"character at the cursor", H("66 41"), {"170619044741"}},
      {"ringer", H("60 41"), {"1605121107"}},
      {"tone", H("60 05"), {"160613107705"}},
      {"tone on", H("57"), {"16041008"}},
      {"tone off", H("55"), {"16041000"}},
      {"dial tone", H("59"), {"16041001"}},
      {"busy tone", H("5A"), {"16041009"}},
      {"tone definition", H("68 11 1F 03 02 01 02 03 04 05 06 0A 0B 0C 0D 0E 0F"),
       {"16121702010203040506000A0B0C0D0E0F00", "1605141077", "16041002"}},
      {"handsfree", H("50"), {"1605040000"}},
      {"indicators", H("61 05"), {"19040723"}},
      {"clear", H("5D"), {Line3(""), Display("1928", "       "), Display("1948", "       "), Display("1968", "       ")}},
      {"ignored", H("44"), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Stim(c.stimulus), c.set);
    // A DN the core assigns is the set's new media endpoint at ZebManager.
    EXPECT_EQ(Replies(), c.what == std::string("DN display") ? Lines{"endpoint 12"} : Lines{});
  }
  EXPECT_EQ(std::string(Row().DNdisplay), "   DN:  2018");
  EXPECT_EQ(Row().LCDposition, 7);
  EXPECT_EQ(Row().msg_waiting_lamp_on, 0);
  EXPECT_EQ(Row().maintain_stim_port, 1);
}

TEST_F(StimulusTest, TheCoreGetsItsReplies) {
  EXPECT_EQ(Stim(H("41")), Lines{});
  EXPECT_EQ(Replies(), (Lines{"E805100B01", "EA040200"}));
  EXPECT_EQ(Stim(H("5E")), Lines{"160500C000"});
  EXPECT_EQ(Replies(), Lines{"E808000210203040"});
  EXPECT_EQ(Stim(H("40")), Lines{"1E040480"});
  EXPECT_EQ(Replies(), Lines{}) << "the set answers the probe";
  Watchdog.ksv_mode = 1;
  EXPECT_EQ(Stim(H("40")), Lines{});
  EXPECT_EQ(Replies(), Lines{"D3"});
  EXPECT_EQ(Stim(H("43")), Lines{});
  EXPECT_EQ(Replies(), Lines{"CE"}) << "in KSV mode the core hears on hook";
  Watchdog.ksv_mode = 0;
  EXPECT_EQ(Stim(H("43")), Lines{"190301"});
}

TEST_F(StimulusTest, ThreeUnansweredSanitiesDisconnectAnOnLineSet) {
  EXPECT_EQ(Stim(H("40")), Lines{"1E040480"});
  EXPECT_EQ(Stim(H("40")), Lines{"1E040480"});
  // The third probe while two wait unanswered: the port goes back, the set is reset.
  HandleStim(H("40").data(), 1, kPort);
  EXPECT_EQ(Hex(set_.Next()), "1E0302");
  EXPECT_EQ(Row().state, set_state::kFree);
  EXPECT_EQ(Row().stimPort, 0);
  EXPECT_EQ(Replies(), Lines{"release 12"});
  EXPECT_TRUE(Has(LogText(), "Disconnecting because of missed sanity replies"));

  // A set off line is answered at once and gets nothing.
  OnLine(InitCharacteristicsQ6104, kSetTypeQ6104, set_state::kOffline);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(Stim(H("40")), Lines{});
  EXPECT_EQ(Replies(), (Lines{"D3", "D3", "D3", "D3"}));
  EXPECT_EQ(Row().state, set_state::kOffline);
}

TEST_F(StimulusTest, FiveB1ResetsKeepTheBootingSetAndTheSixthDisconnectsIt) {
  OnLine(InitCharacteristicsQ6104, kSetTypeQ6104, set_state::kRegistering);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(Stim(H("5B")), Lines{"19040006"});
    EXPECT_EQ(Replies(), Lines{"DB"});
  }
  EXPECT_EQ(Row().state, set_state::kRegistering);
  // Another stimulus between them starts the count again.
  Stim(H("55"));
  for (int i = 0; i < 5; ++i) Stim(H("5B"));
  Replies();
  EXPECT_EQ(Row().state, set_state::kRegistering);
  HandleStim(H("5B").data(), 1, kPort);
  EXPECT_EQ(Hex(set_.Next()), "1E0302");
  EXPECT_EQ(Row().state, set_state::kFree);
  EXPECT_EQ(Replies(), Lines{"release 12"});
  EXPECT_TRUE(Has(LogText(), "Disconnecting because of 6 consecutive STIM_B1_RESET"));

  // On an on-line set one B1 reset is enough.
  OnLine(InitCharacteristicsQ6104, kSetTypeQ6104);
  HandleStim(H("5B").data(), 1, kPort);
  EXPECT_EQ(Hex(set_.Next()), "19040006");
  EXPECT_EQ(Hex(set_.Next()), "1E0302");
  EXPECT_EQ(Replies(), (Lines{"DB", "release 12"}));
  EXPECT_TRUE(Has(LogText(), "Disconnecting because of STIM_B1_RESET"));
}

TEST_F(StimulusTest, BusyLampFieldKeysAreAssignedAndLitFromWelq) {
  // Keys 0-5 assigned at once, then key 3 to field lamp 8.
  Stim(H("6B 03 00"));
  EXPECT_EQ((std::vector<int>(Row().blf_keys, Row().blf_keys + 6)), (std::vector<int>{1, 2, 3, 4, 5, 6}));
  Stim(H("6B 05 00 07 03"));
  EXPECT_EQ(Row().blf_keys[3], 8);
  Stim(H("6B 05 00 00 84"));
  EXPECT_EQ(Row().blf_keys[4], 0) << "bit 7 clears the key";
  const Bytes on = H("6B 04 00 07"), off = H("6B 04 10 07");
  HandleWelq(on.data(), 4, WelqPort);
  EXPECT_EQ(Received(), Lines{"19050F0324"});
  HandleWelq(off.data(), 4, WelqPort);
  EXPECT_EQ(Received(), Lines{"19050F0300"});
  Stim(H("6B 03 01"));
  EXPECT_EQ((std::vector<int>(Row().blf_keys, Row().blf_keys + 6)), (std::vector<int>(6, 0)));
  HandleWelq(on.data(), 4, WelqPort);
  EXPECT_EQ(Received(), Lines{});

  // A model with two soft-label keys has keys 0 and 1 at positions 0 and 3.
  OnLine(InitCharacteristicsQ6101, kSetTypeQ6101);
  Stim(H("6B 03 00"));
  EXPECT_EQ((std::vector<int>(Row().blf_keys, Row().blf_keys + 6)), (std::vector<int>{1, 0, 0, 4, 0, 0}));
}

TEST_F(StimulusTest, SegmentsLightLinesAndKeepTheActiveLineMask) {
  // Segment 1 (position 1 with six keys), icon 10 with LED state 1: 0x24.
  EXPECT_EQ(Stim(H("68 06 1B 01 A1 00")), (Lines{"17050B0501", "19050F0124"}));
  EXPECT_EQ(Row().activeLines, 0x2);
  EXPECT_EQ(Row().segment_icons[1], 0x24);
  EXPECT_EQ(Stim(H("68 06 1B 01 00 00")), (Lines{"17050B0801", "17050B0201", "17030A", "19050F0100"}));
  EXPECT_EQ(Row().activeLines, 0);
  // Segment 31 is shown and never stored; an unknown icon changes nothing.
  EXPECT_EQ(Stim(H("68 06 1B 80 A1 00")), Lines{"19050F1F24"});
  EXPECT_EQ((std::vector<int>(Row().segment_icons, Row().segment_icons + 6)), (std::vector<int>{0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(Stim(H("68 06 1B 02 31 00")), Lines{});
  EXPECT_TRUE(Has(LogText(), "*** LCD_LED_NAV segment update; Unknown icon."));
  EXPECT_TRUE(Has(LogText(), "***New active line = 00000002"));
  // Indicators: states 1, 15 (no change) and 0.
  EXPECT_EQ(Stim(H("68 06 1B 20 01 0F")), (Lines{"19040009", "19040018"}));
  // Segment 3 on a model with two soft-label keys has no key.
  OnLine(InitCharacteristicsQ6101, kSetTypeQ6101);
  EXPECT_EQ(Stim(H("68 06 1B 03 A1 00")), Lines{});
  EXPECT_EQ(SetActiveLine(&Row(), 31, true), 87);
  EXPECT_EQ(SetActiveLine(nullptr, 1, true), 87);
}

TEST_F(StimulusTest, MalformedOrOutOfRangeStimuliAreBounded) {
  // A display text whose length byte is below 3 is dropped; one longer than
  // what arrived is cut to it.
  EXPECT_EQ(Stim(H("6A 02 80")), Lines{});
  EXPECT_EQ(Stim(H("6A 40 80 41 42")), Lines{Line3("AB")});
  // Without bit 7, or before the set boots, nothing is shown.
  EXPECT_EQ(Stim(H("6A 05 00 41 42")), Lines{});
  // The cursor past the stored line: the character still goes, the stored line is untouched.
  Stim(H("65 9F"));
  EXPECT_EQ(Row().LCDposition, 35);
  EXPECT_EQ(Stim(H("66 5A")), Lines{"17061904635A"});
  // A label longer than its field is cut to ten characters.
  Bytes label = H("68 20 1F 01 00 1A");
  for (int i = 0; i < 26; ++i) label.push_back(static_cast<std::uint8_t>('a' + i));
  EXPECT_EQ(Stim(label), Lines{Display("191000", "abcdefghij")});
  EXPECT_EQ(std::string(Row().ProgramKeyLabels[0]), "abcdefghij");
  // A tone definition promising more entries than it carries.
  EXPECT_EQ(Stim(H("68 0B 1F 03 09 01 02 03 04 05 06")), (Lines{"160B170101020304050600", "1605141077", "16041002"}));
  // ... or than its length byte says.
  EXPECT_EQ(Stim(H("68 0A 1F 03 01 01 02 03 04 05 06")), (Lines{"16041700", "1605141077", "16041002"}));
  // The services: with no feature the set says so.
  EXPECT_EQ(Stim(H("68 05 1F 07 00")),
            (Lines{Display("190420", std::string(24, ' ')), Display("190420", "  Empty Services table  ")}));
  // Unknown opcodes and functions are logged.
  Stim(H("6F"));
  Stim(H("68 03 11"));
  EXPECT_TRUE(Has(LogText(), "*** Receiving unknown STIMULUS msg: 6f"));
  EXPECT_TRUE(Has(LogText(), "*** Receiving unknown STIM_GEN_FORMAT msg: 11"));

  // Ports above 100 are dropped; a port no row holds any more is given back.
  EXPECT_EQ(HandleStim(H("57").data(), 1, 101), 0);
  {
    SetTableGuard guard(SetTableLock);
    Row().stimPort = 13;  // the row moved on; the vector still names it for 12
  }
  EXPECT_EQ(Stim(H("57")), Lines{});
  EXPECT_EQ(Replies(), Lines{"release 12"});
  EXPECT_EQ(PortToSetVector[kPort], nullptr);
  EXPECT_TRUE(Has(LogText(), "*** Lost port detected in HandleStim for port 12; closing port."));
}

TEST_F(StimulusTest, HotDeskingKeepsOrForwardsTheCoresMessages) {
  // This set uses another DN: its own DN's messages are kept, not shown.
  Row().SetRedirectionIndex = 4;
  EXPECT_EQ(Stim(H("40")), Lines{});
  EXPECT_EQ(Stim(H("43")), Lines{});
  EXPECT_EQ(Replies(), (Lines{"D3", "CE"}));
  EXPECT_EQ(Stim(H("6A 06 80 61 62 63")), Lines{});
  EXPECT_EQ(std::string(Row().HijackerLines[0]), "\x6A\x06\x80" "abc");
  EXPECT_EQ(Stim(H("68 03 0C")), Lines{});
  EXPECT_EQ(Row().HIJACKERmsg_waiting_lamp_on, 1);
  EXPECT_EQ(Stim(H("57")), Lines{});
  EXPECT_EQ(Replies(), Lines{});

  // This set's DN is used on set 3: that set shows what the core sends.
  Row().SetRedirectionIndex = 0;
  {
    SetTableGuard guard(SetTableLock);
    SetDataBlock& visited = SetTable[3];
    SetRowState(visited, set_state::kOnLine);
    InitCharacteristicsQ6104(&visited.setCharacteristics, kSetTypeQ6104, 3);
    visited.set_type_sent_to_ksu = 1;
    visited.socket_address = set_.address();
    HighestSetIndex = 3;
    Row().StimRedirectionIndex = 4;
  }
  EXPECT_EQ(Stim(H("57")), Lines{"16041008"});
  EXPECT_EQ(Stim(H("40")), Lines{});
  EXPECT_EQ(Replies(), Lines{"D3"}) << "answered for the set at once";
}

TEST(SplitSoftkeyLabels, CutsACoreLineIntoThreeLabels) {
  struct Case {
    const char* line;
    const char* one;
    const char* two;
    const char* three;
  };
  const Case cases[] = {
      {"Park  Fwd   Conf        ", "Park", "Fwd", "Conf"},
      {"  Hold  Xfer   Drop     ", "Hold", "Xfer", "Drop"},
      {" Call Back Pickup Page  ", "Call", "Back", "Pickup Page"},
      {"Redial Conf Transfer    ", "Redial", "Conf", "Transfer"},
      {"ABCDEFGHIJKLMNOPQRSTUVWX", "AB", "CDEFGHIJKLMNOPQRSTUVWX", ""},
      {"DND    ", "DND", "", ""},
      {"Transfer Park ABCDEFGHIJ", "Tr", "ansfer Park", "ABCDEFGHIJ"},  // no blank where the second may start
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::string a, b, d;
    SplitSoftkeyLabels(c.line, &a, &b, &d);
    EXPECT_EQ(a, c.one);
    EXPECT_EQ(b, c.two);
    EXPECT_EQ(d, c.three);
  }
}

}  // namespace
}  // namespace kvt::vorx

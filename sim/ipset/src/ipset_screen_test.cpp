// The screen model: each message the server sends, as the user sees it.

#include "sim/ipset_screen.h"

#include <gtest/gtest.h>

#include "sim/ipset.h"

namespace kvt::sim {
namespace {

// Appends the text and then writes the real size over the length byte, so the hex may carry 00
// there. The hex must hold at least two bytes, and the total must fit in one byte.
void Show(SetScreen& screen, const std::string& hex, const std::string& text = "") {
  Bytes m;
  ASSERT_TRUE(ParseHex(hex, &m)) << hex;
  m.insert(m.end(), text.begin(), text.end());
  m[1] = static_cast<std::uint8_t>(m.size());
  screen.Apply(m.data(), m.size());
}

TEST(SetScreen, DisplayWritesLandInTheirFields) {
  SetScreen s;
  EXPECT_EQ(s.line(1), std::string(24, ' '));
  Show(s, "17 00 19 04 00", "Welcome to KVT");
  Show(s, "17 00 19 04 20", "  Connecting to server  ");
  Show(s, "17 00 19 04 40", "        DN: ");
  Show(s, "17 06 19 04 4C 35");  // one character at line 3, column 12
  Show(s, "17 00 19 02", "   DN:  2021");
  Show(s, "17 00 19 68", "   OK");
  Show(s, "17 00 19 08", " BACK");
  Show(s, "17 00 19 10 03", "Line 1    ");
  Show(s, "17 00 1B 04 20", "highlighted");
  EXPECT_EQ(s.line(1), "Welcome to KVT          ");
  // The 11 new characters replace the first 11 of the earlier text, and the rest stays from column
  // 11 on.
  EXPECT_EQ(s.line(2), "highlightedg to server  ");
  EXPECT_TRUE(s.highlighted(2));
  EXPECT_EQ(s.line(3), "        DN: 5           ");
  EXPECT_EQ(s.context(), "   DN:  2021");
  EXPECT_EQ(s.soft_key(4), "   OK");
  EXPECT_EQ(s.soft_key(1), " BACK");
  EXPECT_EQ(s.key_label(3), "Line 1    ");
  // A line never grows past 24 characters; 17 03 0A wipes nothing.
  Show(s, "17 00 19 04 14", "0123456789");
  EXPECT_EQ(s.line(1), "Welcome to KVT      0123");
  Show(s, "17 03 0A");
  EXPECT_EQ(s.line(1), "Welcome to KVT      0123");
  EXPECT_EQ(s.refreshes(), 1);
}

// The first round switches things on and the second off, on the same screen, so the second also
// shows that later messages replace earlier state.
TEST(SetScreen, LampsCursorRingerAndTone) {
  SetScreen s;
  struct Step {
    const char* hex;
  };
  for (const char* hex : {"19 04 00 01", "19 05 0F 0C 24", "19 05 0F 00 20", "17 04 10 86", "17 06 10 81 04 4C",
                          "16 05 12 11 07", "16 04 10 08", "17 04 24 05"})
    Show(s, hex);
  EXPECT_EQ(s.message_lamp(), 1);
  EXPECT_EQ(s.key_lamp(12), 0x24);
  EXPECT_EQ(s.key_lamp(0), 0x20);
  // No message named key 5.
  EXPECT_EQ(s.key_lamp(5), -1);
  EXPECT_TRUE(s.cursor_shown());
  EXPECT_EQ(s.cursor_position(), 0x4C);
  EXPECT_TRUE(s.ringing());
  EXPECT_EQ(s.ringer_tone(), 0x11);
  EXPECT_TRUE(s.tone_on());
  EXPECT_EQ(s.contrast(), 5);
  for (const char* hex : {"19 04 00 00", "17 04 10 87", "16 06 13 10 77 00", "16 04 10 00"}) Show(s, hex);
  EXPECT_EQ(s.message_lamp(), 0);
  EXPECT_FALSE(s.cursor_shown());
  EXPECT_FALSE(s.ringing());
  EXPECT_FALSE(s.tone_on());
  const std::vector<std::string> d = s.Describe();
  EXPECT_NE(std::find(d.begin(), d.end(), "lamp 12 0x24"), d.end());
  // The ringer-off message carries 0x10 after its command, yet the tone stays 0x11 from the
  // ringer-on message.
  EXPECT_NE(std::find(d.begin(), d.end(), "ringer off 0x11"), d.end());
}

// Despite the test's name, a shortened display write still shows the characters that came; the
// other two messages raise the count instead.
TEST(SetScreen, ShortOrUnknownMessagesChangeNothing) {
  SetScreen s;
  // The array holds more than Apply is told of, so a read past the given 7 bytes would put a C on
  // the line.
  const std::uint8_t cut[] = {0x17, 0x08, 0x19, 0x04, 0x00, 'A', 'B', 'C', 'D', 'E'};
  s.Apply(cut, 7);  // the length byte says 8, only 7 came
  EXPECT_EQ(s.line(1), "AB                      ");
  // Claims 5 bytes but has 3, so both the key and its state are absent and no lamp entry may
  // appear.
  const std::uint8_t runt[] = {0x19, 0x05, 0x0F};
  s.Apply(runt, sizeof runt);
  EXPECT_EQ(s.key_lamp(0), -1);
  const std::uint8_t unknown[] = {0x1A, 0x04, 0x01, 0x08};
  s.Apply(unknown, sizeof unknown);
  // The shortened display write is not counted, because it was carried out as far as it went.
  EXPECT_EQ(s.unmodelled(), 2u) << "the runt and the basic query";
}

}  // namespace
}  // namespace kvt::sim

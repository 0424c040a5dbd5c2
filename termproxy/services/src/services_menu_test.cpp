// The services menu over feature tables of 1 to 7 entries on one- and
// three-line models: what each key leaves on the screen, the error tone of
// keys that cannot move, and what choosing an entry dials.

#include <gtest/gtest.h>

#include <sstream>

#include "services_fixture.h"
#include "termproxy/zbmlink/zbm_link.h"

namespace kvt::vorx {
namespace {

using testing::Model;
using testing::ServicesTest;
using testing::ZbmPeer;

// Drives the menu as a set would: a test fills a row and the feature table through the fixture,
// opens the menu, presses keys and checks the outcome. The parameterized cases compare the row's
// state, as one string, after each key. The later tests look at the display messages and, through
// a ZbmPeer, at the key codes that reach the core. Sent hands over the messages gathered since its
// last call, so a bare Sent before a key press discards earlier output and lets the next check see
// that step alone.
constexpr int kUp = 0x0C, kDown = 0x0D, kRight = 0x0E, kSelect = 0x14, kNext = 0x15, kPrevious = 0x16, kQuit = 0x17;
constexpr int kIndex = 3;

// Reads at most 8 characters, since a full label need not end in a zero. The "_" keeps a blank
// label visible as a field of its own in the state string.
std::string Trimmed(const char* label) {
  std::string s(label, strnlen(label, 8));
  const auto first = s.find_first_not_of(' ');
  if (first == std::string::npos) return "_";
  return s.substr(first, s.find_last_not_of(' ') - first + 1);
}

// "selected first highlight softkey2 softkey3 up down", labels trimmed,
// "_" for a blank one.
std::string MenuState(const SetDataBlock& row) {
  std::ostringstream out;
  out << row.service_index << ' ' << row.service_index_of_first_line << ' ' << row.services_line_highlight << ' '
      << Trimmed(row.servicesSoftkey[1]) << ' ' << Trimmed(row.servicesSoftkey[2]) << ' ' << row.UpArrowIcon << ' '
      << row.DownArrowIcon;
  return out.str();
}

struct MenuCase {
  const char* name;
  Model model;
  int features;
  // These two lists go together: `after` must be one longer than `keys`, which the test asserts
  // before it indexes them.
  std::vector<int> keys;                 // pressed (and released) one by one
  std::vector<std::string> after;        // the state on entering, then after each key
};

class MenuKeys : public ServicesTest, public ::testing::WithParamInterface<MenuCase> {};

TEST_P(MenuKeys, EachKeyLeavesTheScreenAsExpected) {
  const MenuCase& c = GetParam();
  SetDataBlock& row = Set(kIndex, 2021, c.model);
  NumberedFeatures(c.features);
  EnterServicesMenu(kIndex);
  // These assertions stop the case early: had the menu not opened, each later comparison would
  // fail without telling why.
  ASSERT_EQ(row.mode, 1);
  ASSERT_EQ(row.service_state, 1);
  ASSERT_EQ(c.after.size(), c.keys.size() + 1);
  EXPECT_EQ(MenuState(row), c.after[0]) << "on entering";
  for (std::size_t k = 0; k < c.keys.size(); ++k) {
    Press(kIndex, c.keys[k]);
    EXPECT_EQ(MenuState(row), c.after[k + 1]) << "after key " << k << " (" << std::hex << c.keys[k] << ")";
  }
}

const MenuCase kMenuCases[] = {
    {"OneFeatureThreeLines", InitCharacteristicsQ6104, 1, {kDown, kUp, kNext}, {"0 0 1 _ _ 0 0", "0 0 1 _ _ 0 0", "0 0 1 _ _ 0 0", "0 0 1 _ _ 0 0"}},
    {"TwoFeaturesThreeLines", InitCharacteristicsQ6104, 2, {kDown, kDown, kUp, kUp},
     {"0 0 1 _ _ 0 1", "1 0 2 _ _ 0 1", "1 0 2 _ _ 0 1", "0 0 1 _ _ 0 1", "0 0 1 _ _ 0 1"}},
    {"ThreeFeaturesThreeLines", InitCharacteristicsQ6104, 3, {kNext, kDown, kDown, kDown, kUp, kPrevious},
     {"0 0 1 _ _ 0 1", "0 0 1 _ _ 0 1", "1 0 2 _ _ 0 1", "2 0 3 _ _ 0 1", "2 0 3 _ _ 0 1", "1 0 2 _ _ 0 1",
      "1 0 2 _ _ 0 1"}},
    {"FourFeaturesThreeLines", InitCharacteristicsQ6104, 4, {kDown, kDown, kDown, kUp, kUp, kUp},
     {"0 0 1 Page + _ 0 1", "1 0 2 Page + _ 1 1", "2 0 3 Page + _ 1 1", "3 1 3 _ Page - 1 0", "2 1 2 _ Page - 1 1",
      "1 1 1 _ Page - 1 1", "0 0 1 _ _ 0 1"}},
    {"FiveFeaturesDownToTheEndAndBack", InitCharacteristicsQ6104, 5,
     {kDown, kDown, kDown, kDown, kDown, kUp, kUp, kUp, kUp},
     {"0 0 1 Page + _ 0 1", "1 0 2 Page + _ 1 1", "2 0 3 Page + _ 1 1", "3 1 3 Page + Page - 1 1",
      "4 2 3 _ Page - 1 0", "4 2 3 _ Page - 1 0", "3 2 2 _ Page - 1 1", "2 2 1 _ Page - 1 1",
      "1 1 1 Page + Page - 1 1", "0 0 1 Page + _ 0 1"}},
    {"FiveFeaturesPaged", InitCharacteristicsQ6104, 5, {kNext, kNext, kPrevious, kPrevious},
     {"0 0 1 Page + _ 0 1", "3 3 1 _ Page - 1 1", "3 3 1 _ Page - 1 1", "0 0 1 Page + _ 0 1", "0 0 1 Page + _ 0 1"}},
    {"SixFeaturesPagedToTheLastEntry", InitCharacteristicsQ6104, 6, {kNext, kDown, kDown, kPrevious},
     {"0 0 1 Page + _ 0 1", "3 3 1 _ Page - 1 1", "4 3 2 _ Page - 1 1", "5 3 3 _ Page - 1 0", "0 0 1 Page + _ 0 1"}},
    {"SevenFeaturesPagedAndBack", InitCharacteristicsQ6104, 7, {kNext, kNext, kNext, kPrevious, kPrevious},
     {"0 0 1 Page + _ 0 1", "3 3 1 Page + Page - 1 1", "6 6 1 _ Page - 1 0", "6 6 1 _ Page - 1 0",
      "3 3 1 Page + Page - 1 1", "0 0 1 Page + _ 0 1"}},
    {"OneFeatureOneLine", InitCharacteristicsQ6101, 1, {kDown, kNext}, {"0 0 1 _ _ 0 0", "0 0 1 _ _ 0 0", "0 0 1 _ _ 0 0"}},
    {"FourFeaturesOneLine", InitCharacteristicsQ6101, 4, {kDown, kDown, kNext, kUp, kUp, kUp},
     {"0 0 1 _ _ 0 0", "1 0 1 _ _ 0 0", "2 0 1 _ _ 0 0", "2 0 1 _ _ 0 0", "1 0 1 _ _ 0 0", "0 0 1 _ _ 0 0",
      "0 0 1 _ _ 0 0"}},
    {"SevenFeaturesOneLine", InitCharacteristicsQ6101, 7, {kDown, kDown, kDown, kDown, kDown, kDown, kDown, kPrevious},
     {"0 0 1 _ _ 0 0", "1 0 1 _ _ 0 0", "2 0 1 _ _ 0 0", "3 0 1 _ _ 0 0", "4 0 1 _ _ 0 0", "5 0 1 _ _ 0 0",
      "6 0 1 _ _ 0 0", "6 0 1 _ _ 0 0", "6 0 1 _ _ 0 0"}},
};
// The case name becomes part of the test name, so it must be unique and made of letters, digits
// and underscores, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(Tables, MenuKeys, ::testing::ValuesIn(kMenuCases),
                         [](const ::testing::TestParamInfo<MenuCase>& param_info) { return std::string(param_info.param.name); });

TEST_F(ServicesTest, TheMenuShowsEntriesWithTheHighlightAndSoundsTheToneWhereAKeyCannotMove) {
  Set(kIndex, 2021);
  NumberedFeatures(5);
  EnterServicesMenu(kIndex);
  const std::vector<std::string> entered = Sent();
  EXPECT_TRUE(Has(entered, "1908Select")) << ::testing::PrintToString(entered);
  EXPECT_TRUE(Has(entered, "1B040020Entry 0"));
  EXPECT_TRUE(Has(entered, "190420Entry 1"));
  EXPECT_TRUE(Has(entered, "190440Entry 2"));
  Press(kIndex, kNext);
  const std::vector<std::string> paged = Sent();
  EXPECT_TRUE(Has(paged, "190420Entry 4"));
  EXPECT_TRUE(Has(paged, "1B040020Entry 3"));
  EXPECT_TRUE(Has(paged, "190440                        ")) << "line 3 blank";
  // Right has no move in the menu. Comparing the whole list, rather than searching it, also proves
  // that no line was redrawn.
  Press(kIndex, kRight);
  const std::vector<std::string> tone = Sent();
  EXPECT_EQ(tone, (std::vector<std::string>{"US0D[3]=> 1608170610000318", "US0D[3]=> 1605141077",
                                           "US0D[3]=> 16041002"}))
      << "the error tone alone";
  Press(kIndex, kUp);
  EXPECT_TRUE(Has(Sent(), "1B040020Entry 2")) << "up from line 1 scrolls";
}

TEST_F(ServicesTest, ThreeFeaturesNeverShowPagePlus) {
  Set(kIndex, 2021);
  NumberedFeatures(3);
  EnterServicesMenu(kIndex);
  // Walks to the last entry and back with both page keys in between, which covers the places where
  // a larger table would bring the label up.
  for (int key : {kDown, kDown, kNext, kUp, kUp, kPrevious, kDown}) Press(kIndex, key);
  EXPECT_FALSE(Has(Sent(), "Page +"));
}

TEST_F(ServicesTest, OnlyThePressMovesTheMenu) {
  SetDataBlock& row = Set(kIndex, 2021);
  NumberedFeatures(5);
  EnterServicesMenu(kIndex);
  const std::vector<std::uint8_t> press = Key(kDown, true), release = Key(kDown, false);
  EXPECT_TRUE(IsMenuKey(press.data(), row));
  EXPECT_TRUE(IsMenuKey(release.data(), row)) << "the release is the menu's too";
  HandleServicesKey(kIndex, press.data());
  HandleServicesKey(kIndex, release.data());
  EXPECT_EQ(row.service_index, 1);
  // The second message carries 0x4D, a pressed Down, so nothing but its first byte, 0x97 instead
  // of 0x99, can make it fail.
  const std::vector<std::uint8_t> digit = Key(5), other_manager = {0x97, 0x04, 0x00, 0x4D};
  EXPECT_FALSE(IsMenuKey(digit.data(), row)) << "digits only in a session";
  EXPECT_FALSE(IsMenuKey(other_manager.data(), row));
  // State 2 alone turns the same digit message into a menu key; mode is not touched.
  row.service_state = 2;
  EXPECT_TRUE(IsMenuKey(digit.data(), row));
}

TEST_F(ServicesTest, ChoosingCallForwardShowsItsCodeAndDialsIt) {
  SetDataBlock& row = Set(kIndex, 2021);
  Features({{"Hot Desking", "*999"}, {"Call Forward", "4"}});
  EnterServicesMenu(kIndex);
  Press(kIndex, kDown);
  ZbmPeer zbm;
  ASSERT_TRUE(zbm.connected());
  // Discards what opening the menu and moving down sent, so the code line found below comes from
  // Select.
  Sent();
  Press(kIndex, kSelect);
  EXPECT_TRUE(Has(Sent(), "190420Feature 4"));
  EXPECT_EQ(row.mode, 0);
  EXPECT_EQ(row.service_state, 0);
  EXPECT_EQ(row.timer_reason, 1);
  EXPECT_EQ(row.timer_countdown, 20);
  const std::vector<std::uint8_t> keys = KeysOn(zbm, PortOf(kIndex));
  // Leaving the screen sends two 0x9A; the dialled code adds its own 0x9A and then '4' as 0x84.
  EXPECT_EQ(keys, (std::vector<std::uint8_t>{0x9A, 0x9A, 0x9A, 0x84})) << "the screen's release, then the code";
}

TEST_F(ServicesTest, AVisitedSetMayDialOnlyTheHotDeskingCode) {
  const int home = 1;
  Set(home, 2021);
  SetDataBlock& visited = Set(kIndex, 2022);
  // Stored as index plus one: home 1 gives 2, and the keys are expected on the port of set 1.
  visited.SetRedirectionIndex = home + 1;
  Features({{"Hot Desking", "*999"}, {"Voice Call", "*93"}});
  ZbmPeer zbm;
  ASSERT_TRUE(zbm.connected());

  EnterServicesMenu(kIndex);
  Press(kIndex, kDown);
  Sent();
  Press(kIndex, kSelect);
  const std::vector<std::string> refused = Sent();
  EXPECT_TRUE(Has(refused, "Illegal when hot desking")) << ::testing::PrintToString(refused);
  EXPECT_EQ(visited.service_state, 2) << "a visited set stays in its session";
  // Two codes and no more: the refused *93 added nothing after the release sent on leaving the
  // screen.
  EXPECT_EQ(KeysOn(zbm, PortOf(home)), (std::vector<std::uint8_t>{0x9A, 0x9A})) << "only the screen's release";

  // Opening the menu again sets the choice back to entry 0, which is the *999 code that a
  // redirected set may dial.
  EnterServicesMenu(kIndex);
  visited.service_state = 1;
  Press(kIndex, kSelect);
  // After the release pair comes the code's leading 0x9A, then '*' as 0x8B and each '9' as 0x39 +
  // 0x50 = 0x89.
  EXPECT_EQ(KeysOn(zbm, PortOf(home)), (std::vector<std::uint8_t>{0x9A, 0x9A, 0x9A, 0x8B, 0x89, 0x89, 0x89}))
      << "to the home DN's port";
}

TEST_F(ServicesTest, QuitAndAnEmptyTableLeaveTheServicesScreen) {
  SetDataBlock& row = Set(kIndex, 2021);
  NumberedFeatures(2);
  EnterServicesMenu(kIndex);
  Press(kIndex, kQuit);
  EXPECT_EQ(row.mode, 0);
  EXPECT_EQ(row.service_state, 0);
  EXPECT_TRUE(Has(Sent(), "190400    Quorel Networks     ")) << "the idle banner back";
  // With no features the menu never opens: mode falls back to 0 and the prompt is shown in its
  // place.
  NumberedFeatures(0);
  EnterServicesMenu(kIndex);
  EXPECT_EQ(row.mode, 0);
  EXPECT_TRUE(Has(Sent(), " No registered services"));
}

}  // namespace
}  // namespace kvt::vorx

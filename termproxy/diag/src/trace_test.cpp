/*
 * Checks the trace model through its public functions and through the main window's handlers,
 * comparing buffer text, return codes and flags. Menu commands run at once through OnCommand,
 * while refreshes and the close box travel as messages that a test hands to MainWndProc itself.
 * The model's state is shared by the whole process, so the tests count on the fixture to begin
 * with an empty buffer, nothing selected and output enabled. The fixture also opens the trace
 * window, without which appended text is refused.
 */
#include <gtest/gtest.h>

#include "termproxy/testing/core_test.h"

namespace kvt::vorx {
namespace {

using testing::CoreTest;

class TraceTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    OpenTraceWindow();
  }
  // The menu commands as the main window runs them.
  err::Code Command(std::uintptr_t id) { return OnCommand(id); }
};

// The length includes the CR and LF, so it must be at least 2; anything less would wrap around in
// the subtraction.
std::string Line(char c, std::size_t length) { return std::string(length - 2, c) + "\r\n"; }

TEST_F(TraceTest, AFullBufferDropsTheNewLengthPlus3276AndCutsAfterTheNextLineFeed) {
  // 32 lines of 1000 characters: 32000 held.
  for (int i = 0; i < 32; ++i) ASSERT_EQ(AppendTraceText(Line(static_cast<char>('a' + i % 26), 1000).c_str()), 0);
  ASSERT_EQ(TraceBufferText().size(), 32000u);
  // 1000 more do not fit: at least 4276 go, up to the line feed after them,
  // which ends the fifth line.
  const std::string next = Line('Z', 1000);
  ASSERT_EQ(AppendTraceText(next.c_str()), 0);
  const std::string text = TraceBufferText();
  EXPECT_EQ(text.size(), 32000u - 5000u + 1000u);
  // Five lines, a to e, are gone, so the text now begins with the whole sixth line.
  EXPECT_EQ(text.substr(0, 998), std::string(998, 'f'));
  EXPECT_EQ(text.substr(text.size() - 1000), next);
}

TEST_F(TraceTest, WithoutALineFeedAfterTheCutTheCutStaysWhereItFell) {
  const std::string one_line(32000, 'q');
  ASSERT_EQ(AppendTraceText(one_line.c_str()), 0);
  ASSERT_EQ(AppendTraceText(std::string(1000, 'r').c_str()), 0);
  const std::string text = TraceBufferText();
  // No line feed exists to move the cut, so exactly 1000 + 3276 characters go and 27724 of the old
  // ones stay.
  EXPECT_EQ(text, std::string(32000 - 4276, 'q') + std::string(1000, 'r'));
}

TEST_F(TraceTest, FollowersReadByCountAndPickUpAfterTheCut) {
  ASSERT_EQ(AppendTraceText("first\r\n"), 0);
  std::string got;
  // Reading from 0 gives everything held and returns 7, the length of the first line with its CR
  // and LF.
  std::uint64_t end = ReadTraceText(0, &got);
  EXPECT_EQ(got, "first\r\n");
  // Nothing lies past position 7 yet, so the wait runs out its 10 ms.
  EXPECT_FALSE(WaitForTraceText(end, 10));
  ASSERT_EQ(AppendTraceText("second\r\n"), 0);
  EXPECT_TRUE(WaitForTraceText(end, 10));
  got.clear();
  end = ReadTraceText(end, &got);
  EXPECT_EQ(got, "second\r\n");
  // The window emptied: a follower goes on with what comes next.
  EXPECT_EQ(Command(kMenuClearWindow), 0);
  EXPECT_EQ(TraceBufferText(), "");
  ASSERT_EQ(AppendTraceText("third\r\n"), 0);
  got.clear();
  ReadTraceText(end, &got);
  EXPECT_EQ(got, "third\r\n");
  StopTraceFollowers();
  // Text past 0 exists, but the stop wins, and the call returns without using up its 1000 ms.
  EXPECT_FALSE(WaitForTraceText(0, 1000));
}

TEST_F(TraceTest, OutputFailuresAreSilent) {
  // Tested while the window is still open, because the check for a window comes first and would
  // give 6.
  EXPECT_EQ(AppendTraceText(nullptr), 87);
  CloseTraceWindow();
  EXPECT_EQ(AppendTraceText("x"), 6);
  EXPECT_EQ(TraceLine("x"), 0);
  EXPECT_EQ(TraceBufferText(), "");
  // A null format is refused before the window is looked at, hence -1 even with the window closed.
  EXPECT_EQ(TracePrintf(nullptr), -1);
}

TEST_F(TraceTest, DisableAllTwiceRestoresOutput) {
  ASSERT_EQ(Command(kMenuDisableAll), 0);
  EXPECT_TRUE(TextOutputDisabled());
  EXPECT_TRUE(MenuItemChecked(kMenuDisableAll));
  for (std::uint32_t id = kMenuRxPelivox; id <= kMenuMediaChannel; ++id) EXPECT_FALSE(MenuItemEnabled(id)) << id;
  // Dropped text still counts as success.
  EXPECT_EQ(AppendTraceText("not shown\r\n"), 0);
  LogMessage("not shown either\r\n", kSevInfo);
  std::string text = TraceBufferText();
  EXPECT_EQ(text, "Text output disabled\r\n") << "the last line shown while disabled";

  ASSERT_EQ(Command(kMenuDisableAll), 0);
  EXPECT_FALSE(TextOutputDisabled());
  EXPECT_FALSE(MenuItemChecked(kMenuDisableAll));
  EXPECT_TRUE(MenuItemEnabled(kMenuRxPelivox));
  EXPECT_EQ(TraceBufferText(), "Text output disabled\r\nText output enabled\r\n");
}

TEST_F(TraceTest, EachViewItemFlipsItsOwnTraceSelection) {
  for (std::uint32_t id = kMenuRxPelivox; id <= kMenuMediaChannel; ++id) {
    SCOPED_TRACE(id);
    ASSERT_EQ(Command(id), 0);
    for (std::uint32_t other = kMenuRxPelivox; other <= kMenuMediaChannel; ++other)
      EXPECT_EQ(TraceSelected(other), other == id);
    EXPECT_TRUE(MenuItemChecked(id));
    // The second command clears the selection again, so the next pass starts with none set and the
    // comparison with id holds.
    ASSERT_EQ(Command(id), 0);
    EXPECT_FALSE(TraceSelected(id));
  }
}

TEST_F(TraceTest, UnknownCommandsAreRefusedWholeWordCompared) {
  EXPECT_EQ(Command(276), err::kNotSupported);
  // The low 16 bits are a valid id; a comparison of those alone would have flipped the selection.
  EXPECT_EQ(Command((1u << 16) | kMenuRxPelivox), err::kNotSupported);
  EXPECT_FALSE(TraceSelected(kMenuRxPelivox));
}

TEST_F(TraceTest, FileExitAndTheCloseBoxCloseAWindowAndToggleAService) {
  ASSERT_EQ(Command(kMenuExit), 0);
  EXPECT_TRUE(ClosePosted());

  ServiceModeFlag = 1;
  SetShowState(kShowHidden);
  ASSERT_EQ(Command(kMenuExit), 0);
  EXPECT_EQ(ShowState(), kShowShown);
  ASSERT_EQ(Command(kMenuExit), 0);
  EXPECT_EQ(ShowState(), kShowHidden);
  // The close seen in window mode must not be reported again, and in service mode Exit flips the
  // show state instead of posting one.
  EXPECT_FALSE(ClosePosted());
  // The close box of a service's window hides it too.
  SetShowState(kShowShown);
  MainWndProc({kWmSysCommand, kScClose, 0});
  EXPECT_EQ(ShowState(), kShowHidden);
  // A neighbouring system command must do nothing: if it were taken for the close box, the hidden
  // window would be toggled back to shown.
  MainWndProc({kWmSysCommand, kScClose + 1, 0});
  EXPECT_EQ(ShowState(), kShowHidden);
  EXPECT_FALSE(ClosePosted());
  // In window mode the close box closes.
  ServiceModeFlag = 0;
  MainWndProc({kWmSysCommand, kScClose + 1, 0});
  EXPECT_FALSE(ClosePosted());
  MainWndProc({kWmSysCommand, kScClose, 0});
  EXPECT_TRUE(ClosePosted());
}

TEST_F(TraceTest, ToggleWindowFlipsOnlyHiddenAndShown) {
  // A state that is neither hidden nor shown passes through unchanged.
  SetShowState(kShowNormal);
  ToggleWindow();
  EXPECT_EQ(ShowState(), kShowNormal);
  SetShowState(kShowShown);
  ToggleWindow();
  EXPECT_EQ(ShowState(), kShowHidden);
}

TEST_F(TraceTest, HexTracesNameTheKindDirectionAndPort) {
  // The first byte decides the kind: 0x72 has bits 4 to 6 set and gives FM, while 0x9C has only
  // bit 4 of them and gives SM.
  const std::uint8_t welq[] = {0x72, 0x17, 0xFF};
  const std::uint8_t stim[] = {0x9C};
  SetShowState(kShowHidden);
  EXPECT_EQ(TraceHexMessage(1, 0x21, welq, sizeof welq), 0);
  EXPECT_EQ(TraceBufferText(), "") << "nothing while the window is hidden";

  SetShowState(kShowShown);
  EXPECT_EQ(TraceHexMessage(1, 0x21, welq, sizeof welq), 0);
  EXPECT_EQ(TraceHexMessage(0, 0x0C, stim, sizeof stim), 0);
  // A null pointer and a zero length are each refused, and neither leaves a line in the buffer.
  EXPECT_EQ(TraceHexMessage(0, 0x0C, nullptr, 3), 87);
  EXPECT_EQ(TraceHexMessage(0, 0x0C, stim, 0), 87);
  EXPECT_EQ(TraceBufferText(), "FM21=> 72 17 FF\r\nSM0C<= 9C\r\n");

  EmptyTraceBuffer();
  SetTracePortFilter(0x0C);
  // Filtered out by port, which is no failure, so the result is 0.
  EXPECT_EQ(TraceHexMessage(1, 0x21, welq, sizeof welq), 0);
  EXPECT_EQ(TraceHexMessage(1, 0x0C, stim, sizeof stim), 0);
  EXPECT_EQ(TraceBufferText(), "SM0C=> 9C\r\n");

  // As many bytes as fit a 256-character line.
  EmptyTraceBuffer();
  SetTracePortFilter(0);
  std::vector<std::uint8_t> many(200, 0xAB);
  EXPECT_EQ(TraceHexMessage(0, 1, many.data(), many.size()), 0);
  const std::string line = TraceBufferText();
  // The head SM01<= takes 6 characters, 82 of the 200 bytes take 3 each and the line end 2, which
  // makes 254.
  EXPECT_EQ(line.size(), 6u + 3u * 82u + 2u);
  EXPECT_EQ(line.substr(line.size() - 5), " AB\r\n");
}

TEST_F(TraceTest, TracePrintfCutsAt512AndAStampGoesFirst) {
  const std::string long_word(600, 'w');
  // The line buffer of 512 keeps one place for the closing zero, and the length after the cut is
  // returned.
  EXPECT_EQ(TracePrintf("%s", long_word.c_str()), 511);
  EXPECT_EQ(TraceBufferText(), std::string(511, 'w'));
  EmptyTraceBuffer();
  // The armed stamp is appended ahead of the next line, with no separator added between them.
  ArmTimeStamp(1700000000);
  EXPECT_EQ(OnCliOutput("answer\r\n"), 0);
  EXPECT_EQ(TraceBufferText(), TimeStampText(1700000000) + "answer\r\n");
}

TEST_F(TraceTest, ViewsRefreshOnceForManyAppends) {
  struct CountingView : TraceView {
    int refreshes = 0;
    void Refresh() override { ++refreshes; }
    void Show(std::int32_t) override {}
  } view;
  AddTraceView(&view);
  AppendTraceText("one\r\n");
  // Finds the first append's request still pending and posts nothing.
  AppendTraceText("two\r\n");
  std::vector<msgloop::Message> posted = Drain();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0], (msgloop::Message{kWmCommand, kRefreshCommand, 0}));
  // Running the command clears the pending flag, so the third append can post again.
  MainWndProc(posted[0]);
  EXPECT_EQ(view.refreshes, 1);
  AppendTraceText("three\r\n");
  EXPECT_EQ(Drain().size(), 1u);
  // The view is a local and the model keeps a bare pointer to it, so it must be taken out before
  // the test ends.
  RemoveTraceView(&view);
}

}  // namespace
}  // namespace kvt::vorx

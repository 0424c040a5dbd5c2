#include "mediaserver/gui/stats_figures.h"

#include <gtest/gtest.h>

namespace kvt::zbm::gui {
namespace {

StatsBlock Block(std::uint32_t tick, std::uint32_t base) {
  StatsBlock block;
  block.tick = tick;
  for (std::size_t i = 0; i < kStatsPairs; ++i) block.pairs[i] = {base * static_cast<std::uint32_t>(i + 1), base};
  return block;
}

// Per second: a first sample of 1000 × (i + 1) / 1000 and a second one
// `interval` ms later with 3000 × (i + 1) / 3000, so each difference is
// 2000 × (i + 1) / 2000 before scaling.
TEST(StatsFiguresTest, PerSecondDifferencesAreScaledOutsideNineHundredNinetyToTenTen) {
  struct Case {
    std::uint32_t interval_ms;
    std::string pair0, pair9;  // empty: nothing shown
  };
  const Case cases[] = {
      {1000, "2000/2000", "20000/2000"}, {995, "2000/2000", "20000/2000"},  {990, "2000/2000", "20000/2000"},
      {1010, "2000/2000", "20000/2000"}, {2000, "1000/1000", "10000/1000"}, {500, "4000/4000", "40000/4000"},
      {989, "2022/2022", "20222/2022"},  {0, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.interval_ms);
    StatsFigures figures;
    figures.Reset(0xFFFFFF00, true);  // the tick wraps in between
    EXPECT_FALSE(figures.Update(Block(0xFFFFFF00, 1000)).pairs);  // the first only becomes the previous one
    const StatsTexts texts = figures.Update(Block(0xFFFFFF00 + c.interval_ms, 3000));
    if (c.pair0.empty()) {
      EXPECT_FALSE(texts.pairs);
      continue;
    }
    ASSERT_TRUE(texts.pairs);
    EXPECT_EQ(texts.pair_count, 10u);
    EXPECT_EQ((*texts.pairs)[0], c.pair0);
    EXPECT_EQ((*texts.pairs)[9], c.pair9);
  }
}

TEST(StatsFiguresTest, TotalsShowTheBlockAndWithoutJitterOnlyEightPairs) {
  StatsFigures figures;
  figures.Reset(1000, false);
  figures.SetMode(kStatsTotals);
  const StatsTexts first = figures.Update(Block(1000 + 3723000, 7));
  ASSERT_TRUE(first.pairs);
  EXPECT_EQ(first.pair_count, 8u);
  EXPECT_EQ((*first.pairs)[0], "7/7");
  EXPECT_EQ((*first.pairs)[7], "56/7");
  EXPECT_EQ((*first.pairs)[8], "");
  EXPECT_EQ(first.duration, "1:02:03");

  // Back to per second: the totals sample is the previous one.
  figures.SetMode(kStatsPerSecond);
  StatsBlock next = Block(1000 + 3724000, 7);
  next.pairs[0] = {17, 10};
  const StatsTexts second = figures.Update(next);
  ASSERT_TRUE(second.pairs);
  EXPECT_EQ((*second.pairs)[0], "10/3");
  EXPECT_EQ((*second.pairs)[1], "0/0");
  EXPECT_EQ(second.duration, "1:02:04");
}

}  // namespace
}  // namespace kvt::zbm::gui

/*
 * Checks the lookup against a golden file of index and text pairs, at and beyond the edges of the
 * table, and by the symbols the library exports.
 */
#include "zdrstrings/zdrstrings.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "plugintest/helm.h"
#include "testsupport/temp_root.h"

namespace {

TEST(ZdrStrings, EveryUsedEntryHoldsItsText) {
  std::ifstream golden(kvt::testsupport::SourceDir() / "plugins/zdrstrings/testdata/used_texts.tsv");
  ASSERT_TRUE(golden);
  std::string line;
  int entries = 0;
  while (std::getline(golden, line)) {
    if (line.empty() || line[0] == '#') continue;
    const auto tab = line.find('\t');
    ASSERT_NE(tab, std::string::npos) << line;
    const int index = std::stoi(line.substr(0, tab));
    EXPECT_STREQ(getZDRStr(index), line.substr(tab + 1).c_str()) << index;
    ++entries;
  }
  // Fails when the golden file loses or gains entries, which the loop alone would not notice.
  EXPECT_EQ(entries, 124);
}

TEST(ZdrStrings, IndexesOutsideTheTableGiveTheEmptyTextAndPointersAreStable) {
  // -2147483647 - 1 is the lowest int, written so because 2147483648 alone doesn't fit an int.
  for (int index : {-1, 510, -2147483647 - 1, 2147483647}) {
    ASSERT_NE(getZDRStr(index), nullptr);
    EXPECT_STREQ(getZDRStr(index), "") << index;
  }
  EXPECT_STREQ(getZDRStr(509), "q6211");
  EXPECT_STREQ(getZDRStr(0), "SOFTWARE\\Quorel Networks\\Orvane\\MGMT");
  EXPECT_EQ(getZDRStr(373), getZDRStr(373));
  // Entries 4 and 373 hold equal text, but their pointers needn't be the same.
  EXPECT_STREQ(getZDRStr(4), getZDRStr(373));
  for (int index = 0; index < 510; ++index) EXPECT_NE(getZDRStr(index)[0], '\0') << index;
}

TEST(ZdrStrings, TheLibraryExportsItsLookupAndNothingElse) {
  EXPECT_EQ(kvt::plugintest::ExportedNames(kvt::plugintest::PluginLibrary("ZDRSTRINGS")),
            std::set<std::string>{"getZDRStr"});
}

}  // namespace

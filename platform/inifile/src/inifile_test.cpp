/*
 * Pins down the text editing byte for byte on literal strings, then takes one file through
 * locking, writing and reading in a temporary directory. The text tests mix line ends, letter case
 * and missing final newlines, because those decide where an edit lands.
 */
#include "platform/inifile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

using namespace kvt::inifile;

TEST(IniFileText, FindsTheFirstMatchWithoutRegardToCase) {
  // The comment line contains an "=" and the quoted value is followed by a blank and a CR, so both
  // classifying and trimming are exercised.
  const std::string text = "x=before\r\n[A]\r\n ; k=comment\r\n Key = \"one\" \r\nkey=two\r\n[a]\r\nother=3\r\n[B]\r\n";
  std::string v;
  ASSERT_TRUE(FindValue(text, "a", "KEY", &v));
  EXPECT_EQ(v, "one");
  EXPECT_FALSE(FindValue(text, "A", "other", &v)) << "only the first section of a name is read";
  EXPECT_FALSE(FindValue(text, "A", "k", &v));
  EXPECT_FALSE(FindValue(text, "B", "key", &v));
  EXPECT_FALSE(FindValue(text, "C", "key", &v));
  std::size_t body = 0, end = 0;
  ASSERT_TRUE(FindSection(text, "b", &body, &end));
  // The head of B is the last line, so its body is empty and starts at the end of the text.
  EXPECT_EQ(body, text.size());
  EXPECT_EQ(end, text.size());
}

TEST(IniFileText, ReplacesInPlaceKeepingEveryOtherByte) {
  struct Case {
    const char *text, *section, *key, *value, *expected;
  } cases[] = {
      {"[A]\r\n k = 1 ;x\r\n\r\n[B]\r\n", "a", "K", "2", "[A]\r\nK=2\r\n\r\n[B]\r\n"},
      {"[A]\nk=1\n\n\n[B]\n", "A", "n", "v", "[A]\nk=1\nn=v\n\n\n[B]\n"},
      {"[A]\nk=1", "A", "n", "v", "[A]\nk=1\nn=v\n"},
      {"; only\n", "S", "k", "", "; only\n[S]\nk=\n"},
      {"", "S", "k", "v", "[S]\nk=v\n"},
      {"[A]\nk=1\nm=2\n", "A", "k", nullptr, "[A]\nm=2\n"},
      {"[A]\nm=2\n", "A", "k", nullptr, "[A]\nm=2\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(ReplaceValue(c.text, c.section, c.key, c.value), c.expected) << c.text;
}

TEST(IniFileText, CopySectionTakesTheKeyLinesAndReplacesAnOlderCopy) {
  std::string out = "unchanged";
  const std::string text = "[T]\r\n; note\r\na=1\r\nb=2\r\n[N]\nold=1\n[Z]\nz=1";
  ASSERT_TRUE(CopySection(text, "N", "t", &out));
  // The copied lines keep CR LF while the new head gets a bare "\n", and "z=1" is closed before
  // the head is added.
  EXPECT_EQ(out, "[T]\r\n; note\r\na=1\r\nb=2\r\n[Z]\nz=1\n[N]\na=1\r\nb=2\r\n");
  out = "unchanged";
  EXPECT_FALSE(CopySection(text, "N", "missing", &out));
  EXPECT_FALSE(CopySection("[T]\n; none\n", "N", "T", &out));
  EXPECT_EQ(out, "unchanged");
}

TEST(IniFileDisk, WritesWholeUnderTheLockAndReadsBack) {
  // The process id keeps test programs running at the same time out of each other's directory.
  const auto dir = std::filesystem::temp_directory_path() / ("inifile_test." + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto file = dir / "profile.ini";
  std::string text = "kept";
  EXPECT_EQ(ReadFile(file, &text), kvt::err::kFileNotFound);
  // A failed read must leave the caller's string alone.
  EXPECT_EQ(text, "kept");
  {
    WriteLock lock(file);
    ASSERT_EQ(lock.error(), 0u);
    ASSERT_EQ(WriteFileAtomically(file, "[A]\r\nk=1\r\n"), 0u);
  }
  ASSERT_EQ(ReadFile(file, &text), 0u);
  EXPECT_EQ(text, "[A]\r\nk=1\r\n");
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // mkstemp creates files readable and writable by the owner only, so the group bits show that the
  // mode was set explicitly.
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  // The directory "no" does not exist, so creating the temporary file already fails.
  EXPECT_NE(WriteFileAtomically(dir / "no" / "such.ini", "x"), 0u);
  std::filesystem::remove_all(dir);
}

}  // namespace

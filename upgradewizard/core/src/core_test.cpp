/*
 * Pins down the text helpers, the ini and package readers, the reply parsers, the progress
 * arithmetic and the log writer with GoogleTest. Tests of pure functions feed in literal text and
 * numbers; those that need files use one fixture that hands them a temporary folder. The log path
 * is read from the environment, so a static initialiser points it at the null device before the
 * tests run. The log test changes that variable and has to put it back for whatever runs after it.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "upgradewizard/ini.h"
#include "upgradewizard/log.h"
#include "upgradewizard/package.h"
#include "upgradewizard/progress.h"
#include "upgradewizard/replies.h"
#include "upgradewizard/text.h"

namespace fs = std::filesystem;
using namespace kvt::upgrade;

namespace {

// The parsers log as they go; these tests keep that out of the user's log.
const bool kQuietLog = (setenv("KVT_UPGRADE_LOG", "/dev/null", 1), true);

// GoogleTest builds a new fixture object for each TEST_F, so files written by one test cannot turn
// up in another. FindUpgFile depends on this: it returns the first match in directory order, and a
// stray .upg file could win.
class Folder : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X's in place, so the template must be a writable array and not a
    // pointer to a literal.
    char name[] = "/tmp/kvt-upg-XXXXXX";
    dir_ = mkdtemp(name);
  }
  // remove_all deletes a symlink itself and does not follow it, so the link to /etc that one test
  // creates leaves its target untouched.
  void TearDown() override { fs::remove_all(dir_); }
  // An ofstream does not create folders, hence the parent first. The temporary stream closes at
  // the end of its statement, so the text is flushed before the reader under test opens the file.
  void Write(const std::string& rel, const std::string& text) {
    fs::create_directories((dir_ / rel).parent_path());
    std::ofstream(dir_ / rel, std::ios::binary) << text;
  }
  std::string Read(const std::string& rel) {
    std::ifstream in(dir_ / rel, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  fs::path dir_;
};

TEST(Text, EncodingKeepsFixedEscapesAndEncodesValues) {
  EXPECT_EQ(PercentEncode("a b&c=d%e/\\\"é"), "a%20b%26c%3Dd%25e%2F%5C%22%C3%A9");
  EXPECT_EQ(PercentEncode("Key-1._~"), "Key-1._~");
  // The ready-made %22 must survive while backslashes, blanks and '>' are escaped. PercentEncode
  // would turn it into %2522, which decodes to the text %22 and not to a quote.
  EXPECT_EQ(EscapeFixed("%22e:\\quorel networks\\K\\prepare.bat%22 > c:\\temp"),
            "%22e:%5Cquorel%20networks%5CK%5Cprepare.bat%22%20%3E%20c:%5Ctemp");
  EXPECT_EQ(PercentDecode(EscapeFixed("REG ADD %22HKLM\\x%3D1%22")), "REG ADD \"HKLM\\x=1\"");
  // An escape cut short by the end of the text comes back unchanged.
  EXPECT_EQ(PercentDecode("a%2"), "a%2");
}

// The lengths 64 and 65 sit on either side of the limit. The empty key has to fail as well,
// because that is what Get returns for a package that names no key.
TEST(Text, UpgradeKeys) {
  for (const std::string& good : {std::string("KVT-36.1"), std::string("a"), std::string("A_b.c-9"), std::string(64, 'k')})
    EXPECT_TRUE(IsValidUpgradeKey(good)) << good;
  for (const std::string& bad : {std::string(), std::string("a b"), std::string("..\\x"), std::string("a/b"),
                                 std::string("k%22"), std::string(65, 'k')})
    EXPECT_FALSE(IsValidUpgradeKey(bad)) << bad;
}

TEST(Text, StripControlChars) {
  EXPECT_EQ(StripControlChars("4.2\r"), "4.2");
  // 127 is the upper bound and stays; the tab and the two bytes above 127 go.
  EXPECT_EQ(StripControlChars("a\tb\x80\xffz\x7f"), "abz\x7f");
}

TEST(Ini, ProfileStringSemantics) {
  IniFile ini = IniFile::Parse("[Upgrade]\r\nAction = Release 36 \r\nkey=K1\r\n[upgrade]\naction=second\n[B]\nx=" +
                               std::string(600, 'v') + "\n");
  // Names match in any case and blanks around the value are dropped. Both sections fold to
  // "upgrade", and the earlier action wins over "second".
  EXPECT_EQ(ini.Get("UPGRADE", "ACTION"), "Release 36");
  EXPECT_EQ(ini.Get("upgrade", "missing", "dflt"), "dflt");
  // The 600 characters written are cut to 511.
  EXPECT_EQ(ini.Get("B", "x").size(), 511u);
  EXPECT_EQ(ini.Get("nosuch", "key"), "");
}

TEST_F(Folder, UpgFileDefaultsComponentsAndKeyCheck) {
  // Twelve activities take the index to two digits, so activity1 must not be mixed up with
  // activity10 to activity12.
  Write("config/r36.upg",
        "[UPGRADE]\naction=Release 36\nkey=R36\n[ACTIVITIES]\nactivities=12\n"
        "activity1=Core\nactivityName1=Core software\nactivity10=Ten\nactivityName10=Tenth\n"
        "activity11=Eleven\nactivity12=Twelve\n"
        "[HIGHLEVELCOMPS]\nHLCs=2\nHLC1_Folder=base\nHLC1_Title=Base\nHLC2_Folder=voice\n"
        "[LOWLEVELCOMPS]\nbase=a.dll;b.dll;tail\nvoice=v.dll;\n");
  auto upg = ReadUpgFile(dir_ / "config/r36.upg");
  ASSERT_TRUE(upg);
  EXPECT_EQ(upg->action, "Release 36");
  // The file has no [PREPARATION] or [BUILD] section, so this and the next two values are the
  // reader's defaults.
  EXPECT_EQ(upg->prepfile, "prepfile.lst");
  EXPECT_EQ(upg->prepfolder, "prepdir.lst");
  EXPECT_EQ(upg->build_id, "0");
  EXPECT_EQ(FindUpgFile(dir_), dir_ / "config/r36.upg");

  auto comps = ReadUpgComponents(dir_ / "config/r36.upg");
  ASSERT_TRUE(comps);
  ASSERT_EQ(comps->activities.size(), 12u);
  EXPECT_EQ(comps->activities[0].key, "Core");
  EXPECT_EQ(comps->activities[9].name, "Tenth");
  EXPECT_EQ(comps->activities[11].key, "Twelve");
  // A part counts only when a ';' follows it: "tail" is left out, while "v.dll;" yields v.dll.
  EXPECT_EQ(comps->low_level_parts, (std::vector<std::string>{"a.dll", "b.dll", "v.dll"}));
  EXPECT_EQ(comps->part_component.at("v.dll"), "voice");

  // In turn: no action, a key with backslashes, no key. Both readers apply the same test, so a
  // package refused by one is refused by the other.
  for (const char* bad : {"[UPGRADE]\nkey=R36\n", "[UPGRADE]\naction=x\nkey=..\\..\\etc\n", "[UPGRADE]\naction=x\n"}) {
    Write("config/bad.upg", bad);
    EXPECT_FALSE(ReadUpgFile(dir_ / "config/bad.upg")) << bad;
    EXPECT_FALSE(ReadUpgComponents(dir_ / "config/bad.upg")) << bad;
  }
  EXPECT_FALSE(ReadUpgFile(dir_ / "config/none.upg"));
}

TEST_F(Folder, ProfileNames) {
  Write("config/profiles.ini", "[PROFILES]\r\n7=Hotel\r\n");
  EXPECT_EQ(ProfileName(dir_, "7"), "Hotel");
  // A profile without an entry is shown by its own number.
  EXPECT_EQ(ProfileName(dir_, "8"), "8");
}

TEST_F(Folder, ListSections) {
  // Mixes CRLF and LF endings, and has a '#' inside a head: every '#' is removed before the name
  // is compared, so "#Patch#Files" is PatchFiles.
  Write("files.lst", "#PrepFiles\r\n\\prep\\a.bat\r\n\\prep\\b.dll\r\n#Patch#Files\n\\p\\x\n#Other\n\\o\n");
  EXPECT_EQ(ReadListSection(dir_ / "files.lst", "PrepFiles"),
            (std::vector<std::string>{"\\prep\\a.bat", "\\prep\\b.dll"}));
  EXPECT_EQ(ReadListSection(dir_ / "files.lst", "PatchFiles"), std::vector<std::string>{"\\p\\x"});
  // Unlike ini names, section names here are case-sensitive. A section that is not found gives an
  // empty list, whereas an unreadable file gives no list at all.
  EXPECT_EQ(ReadListSection(dir_ / "files.lst", "prepfiles"), std::vector<std::string>{});
  Write("last.lst", "#A\n\\a\n#Last\n\\l1\n\\l2");
  EXPECT_EQ(ReadListSection(dir_ / "last.lst", "Last"), (std::vector<std::string>{"\\l1", "\\l2"}));
  EXPECT_FALSE(ReadListSection(dir_ / "missing.lst", "A"));
  // A 254-byte fgets buffer holds 253 characters and the terminator, so 300 arrive as 253 and 47.
  Write("long.lst", "#A\n" + std::string(300, 'x') + "\n");
  EXPECT_EQ(ReadListSection(dir_ / "long.lst", "A")->size(), 2u);  // read in two pieces
}

TEST_F(Folder, PackagePathsStayInside) {
  Write("PrepFiles/Prepare.BAT", "echo");
  Write("x/ok.dll", "12345");
  fs::create_symlink("/etc", dir_ / "escape");
  // The wire name differs from the disk in case and separators. The expected side is made
  // canonical because the resolver returns canonical paths.
  EXPECT_EQ(ResolveInPackage(dir_, "\\prepfiles\\prepare.bat"), fs::canonical(dir_ / "PrepFiles/Prepare.BAT"));
  EXPECT_EQ(ResolveInPackage(dir_, "x/../x/ok.dll"), fs::canonical(dir_ / "x/ok.dll"));
  // Covers climbing out with "..", with and without a leading separator, leaving through the
  // symlink, climbing out after a valid folder, names that are empty once separators are stripped,
  // and a file that does not exist.
  for (const char* bad : {"..\\..\\etc\\passwd", "\\..\\x\\ok.dll", "escape\\passwd", "x\\..\\..\\etc", "", "\\",
                          "x\\missing.dll"})
    EXPECT_FALSE(ResolveInPackage(dir_, bad)) << bad;
  Write("files.lst", "#S\n\\x\\ok.dll\n\\prepfiles\\prepare.bat\n\\gone.dll\n");
  // 5 bytes of ok.dll plus 4 of Prepare.BAT; the missing gone.dll adds nothing.
  EXPECT_EQ(CountSectionBytes(dir_, dir_ / "files.lst", "S"), 9);
  // -1 tells an unreadable list from a section that adds up to 0 bytes.
  EXPECT_EQ(CountSectionBytes(dir_, dir_ / "nope.lst", "S"), -1);
}

TEST(Replies, HealthCheck) {
  const std::string all_one = "Version=1\nTGRs=1\nMemory=1\nFreeDiskSpace=1\nCore=1\nProfile=1\nZVQ=1\nTime=1\nServices=1\n";
  EXPECT_EQ(ParsePrepReply(all_one).result, 1);
  // A later line for the same check replaces the earlier value, so Time goes from 1 to 2.
  EXPECT_EQ(ParsePrepReply(all_one + "Time=2\n").result, 2);
  EXPECT_EQ(ParsePrepReply("Version=2\nTGRs=1\n").result, 0);  // one missing: not yet complete
  // Any non-zero value passes; a CR stays in the line; a key is matched at
  // the line's start and its value read one character after the key.
  EXPECT_EQ(ParsePrepReply("Version=1\r\nTGRs=5\nMemory=1\nFreeDiskSpace=1\nCore=1\nProfile=1\nZVQ=1\nTime=1\nServices=1").result, 1);
  // "CoreX=1" matches the key Core, and its value is read from "=1", which atoi turns into 0. That
  // overwrites the good Core value and makes the reply incomplete.
  EXPECT_EQ(ParsePrepReply(all_one + "CoreX=1\n").result, 0);
  // ConfigErr ends the parsing at once with result 2, so the Version line after it is not read.
  PrepReply config = ParsePrepReply("Error=disk slow\n" + all_one + "ConfigErr=Bad profile\nVersion=1\n");
  EXPECT_EQ(config.result, 2);
  EXPECT_EQ(config.messages, (std::vector<std::string>{"disk slow", "Bad profile"}));
  // A plain Error line adds its text but leaves the verdict to the nine checks.
  PrepReply error = ParsePrepReply(all_one + "Error=just a note");
  EXPECT_EQ(error.result, 1);
  EXPECT_EQ(error.messages, std::vector<std::string>{"just a note"});
}

TEST(Replies, UpgradeStatus) {
  const std::string ok = "Version=1 TGRs=1 Memory=1 FreeDiskSpace=1 Core=1 Profile=1 ZVQ=1 Time=1 Services=1";
  EXPECT_EQ(ParseUpgradeStatus(ok + " upgradeStarted=1"), 3);
  // A non-zero Crue cancels the "already started" answer, and the checks decide again.
  EXPECT_EQ(ParseUpgradeStatus(ok + " upgradeStarted=1 Crue=1"), 1);
  // A started upgrade outranks both the failed check and the missing ones.
  EXPECT_EQ(ParseUpgradeStatus("upgradeStarted=1\nTime=2"), 3);
  EXPECT_EQ(ParseUpgradeStatus(ok + "\nTime=2"), 2);
  EXPECT_EQ(ParseUpgradeStatus(""), 0);
}

TEST(Replies, Summary) {
  Summary s = ParseSummaryReply(
      "version=36.1\r\nTGRs=4\nmemory=512MB\nE:drive=2GB\ncoreVer=7.1\ncoreType=CS\nprofile=7\nzvq=ZVQ-2\n"
      "Slot1=TGR\nNotice=Reboot soon\nbuildID=99\n");
  EXPECT_TRUE(s.complete);
  // The CR is kept in the value, since reply lines are split at LF only.
  EXPECT_EQ(s.field[kVersion], "36.1\r");
  EXPECT_EQ(s.field[kCoreType], "CS");  // "coreType" is not taken by "coreVer"
  EXPECT_EQ(s.field[kFileTran], "0");
  EXPECT_EQ(s.field[kBuildId], "99");
  EXPECT_EQ(s.notices, std::vector<std::string>{"Reboot soon"});
  // zvq is the only required field left out, and that alone keeps the summary incomplete.
  EXPECT_FALSE(ParseSummaryReply("version=1\nTGRs=1\nmemory=1\nE:drive=1\ncoreVer=1\nprofile=1\n").complete);
}

TEST(Replies, ProgressGrammar) {
  // The first line stands before any mode line and still counts as a file, because parsing starts
  // in file mode. "no equals here" matches nothing in status mode and is dropped.
  ProgressReply r = ParseProgressReply(
      "\\first.dll\nFILE_TRANSFER\n\\prep\\b.dll\r\nCOMP_STATUS\nProgressWidth=150\nCore=100\nVoice=40\n"
      "ServiceState=0\nupgradeError=6\nErrorMsg=Disk full\nComplete=1\nno equals here\nFILE_TRANSFER\n..\\..\\etc\\passwd\n");
  // The parser hands on names as sent, the climbing path included; keeping paths inside the
  // package is ResolveInPackage's job.
  EXPECT_EQ(r.files, (std::vector<std::string>{"\\first.dll", "\\prep\\b.dll", "..\\..\\etc\\passwd"}));
  EXPECT_EQ(r.progress, std::vector<int>{100});
  EXPECT_EQ(r.states, (std::vector<std::pair<std::string, std::string>>{{"Core", "100"}, {"Voice", "40"}}));
  EXPECT_EQ(r.service_states, std::vector<int>{0});
  EXPECT_EQ(r.error, 6);
  EXPECT_EQ(r.error_message, "Disk full");
  EXPECT_TRUE(r.complete);
  // Only the codes 1 and 6 are taken over; 3 leaves the error at 0.
  EXPECT_EQ(ParseProgressReply("COMP_STATUS\nupgradeError=3\n").error, 0);
  // Only the first 2048 bytes count; a line is cut at 511 characters.
  std::string big = "COMP_STATUS\nA=" + std::string(600, '7') + "\n" + std::string(2048, 'x') + "\nComplete=1\n";
  ProgressReply cut = ParseProgressReply(big);
  EXPECT_FALSE(cut.complete);
  ASSERT_EQ(cut.states.size(), 1u);
  // "A=" uses two of the 511 characters kept, leaving 509 for the value.
  EXPECT_EQ(cut.states[0].second.size(), 511u - 2);
}

TEST(Progress, RowLooks) {
  EXPECT_EQ(LookOf(0)->bar_text, "Not Started Yet");
  // 1 means under way with no known position, unlike 40, which is shown as a position.
  EXPECT_EQ(LookOf(1)->position, std::nullopt);
  EXPECT_EQ(LookOf(40)->position, 40);
  EXPECT_EQ(LookOf(40)->animation.repeat, -1);
  auto done = LookOf(100);
  EXPECT_EQ(done->name_colour, (Rgb{0, 135, 48}));
  EXPECT_EQ(done->bar_text, "Complete");
  EXPECT_EQ(done->animation.first, 120);
  EXPECT_EQ(done->animation.last, 142);
  EXPECT_EQ(LookOf(101)->bar_text, "Error");
  EXPECT_FALSE(LookOf(-1));
  // 253 / 12 = 21: twelve rows are capped and spaced like eleven. Three rows give 253 / 4 = 63.
  EXPECT_EQ(RowPitch(12), 21);
  EXPECT_EQ(RowPitch(3), 63);
  EXPECT_EQ(RowBaseline(3, 0), 161);
}

TEST(Progress, OverallBarOnlyGrows) {
  OverallProgress p;
  auto m = p.Set(20);
  EXPECT_EQ(m.kind, OverallProgress::Move::kAnimate);
  // 6000 ms over 20 steps is 300 ms a step; the move from 20 to 50 has 30 steps of 200 ms.
  EXPECT_EQ(m.step_ms, 300);
  m = p.Set(50);
  EXPECT_EQ(m.from, 20);
  EXPECT_EQ(m.step_ms, 200);
  EXPECT_EQ(p.Set(40).kind, OverallProgress::Move::kIgnore);
  EXPECT_EQ(p.value(), 50);
  EXPECT_EQ(p.Set(100).kind, OverallProgress::Move::kJump);
  EXPECT_EQ(p.value(), 100);
}

TEST(Progress, UploadEstimateHoldsSmallRises) {
  UploadEstimate e;
  // A total of 1000 with the clock at 1000 s, so elapsed time is the second argument of Progress
  // less 1000.
  e.Start(1000, 1000);
  auto a = e.Progress(500, 1020);  // 50 %, 20 s: 20 s left
  EXPECT_EQ(a.percent, 50);
  EXPECT_EQ(a.remaining, "00 minutes 20 seconds");
  EXPECT_FALSE(e.Progress(600, 1020).remaining);          // same clock second
  EXPECT_FALSE(e.Progress(440, 1022).remaining);          // 28 s: rises by 8, held
  EXPECT_EQ(e.Progress(400, 1024).remaining, "00 minutes 36 seconds");  // rises by 16: shown
  // 99 / 1 * 30 s elapsed is 2970 s, which is 49 minutes 30 seconds.
  EXPECT_EQ(e.Progress(0, 1030).remaining, "49 minutes 30 seconds");    // 0 % counts as 1
}

TEST_F(Folder, LogLinesAndLinkRefusal) {
  setenv("KVT_UPGRADE_LOG", (dir_ / "upgrade.log").c_str(), 1);
  ASSERT_TRUE(WriteLog("step one"));
  ASSERT_TRUE(WriteLog(""));
  std::string text = Read("upgrade.log");
  // regex_match needs the whole file to fit: one stamped line, then the bare newline that an empty
  // text writes.
  EXPECT_TRUE(std::regex_match(text, std::regex(R"(\d{4}-[A-Z][a-z]{2}\d{2} \d{2}:\d{2}:\d{2} \| step one\n\n)"))) << text;
  fs::create_symlink(dir_ / "elsewhere", dir_ / "link.log");
  setenv("KVT_UPGRADE_LOG", (dir_ / "link.log").c_str(), 1);
  // The link's target does not exist, so following the link would create it; the next check shows
  // that it was not.
  EXPECT_FALSE(WriteLog("must not follow"));
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere"));
  // The link and its folder are about to be deleted, so later logging must not point there.
  setenv("KVT_UPGRADE_LOG", "/dev/null", 1);
}

}  // namespace

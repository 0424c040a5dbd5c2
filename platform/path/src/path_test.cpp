/*
 * Checks the mapping of roots, drives, variables and pipe names, and the folder functions. The
 * fixture sets KVT_ROOT before each test and clears the variables afterwards, because the
 * environment belongs to the whole process. The mapping tests compare text and need no folder at
 * that root; the IsWithin and EnsureDir tests make real temporary folders and remove them at their
 * end.
 */
#include "platform/path.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

namespace kvt::path {
namespace {

// The mask can only be read by setting it, so it is 0 for a moment; no other thread should create
// files meanwhile.
unsigned GetUmask() {
  mode_t old = ::umask(0);
  ::umask(old);
  return old;
}

class PathTest : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("KVT_ROOT", "/tmp/kvtroot", 1); }
  void TearDown() override {
    ::unsetenv("KVT_ROOT");
    ::unsetenv("QRLogs");
    ::unsetenv("KvtPathTestVar");
  }
};

TEST_F(PathTest, RootFallsBackToTheInstalledFolder) {
  EXPECT_EQ(Root(), "/tmp/kvtroot");
  ::setenv("KVT_ROOT", "", 1);
  EXPECT_EQ(Root(), "/var/lib/kvt");
  ::unsetenv("KVT_ROOT");
  EXPECT_EQ(Root(), "/var/lib/kvt");
  EXPECT_EQ(PipeDir(), "/var/lib/kvt/pipe");
  EXPECT_EQ(RunDir(), "/var/lib/kvt/run");
}

TEST_F(PathTest, DrivesMapIntoTheRoot) {
  struct Case { const char* in; const char* out; };
  // A bare drive and a drive with a backslash give the same folder, without a trailing slash. The
  // last case has no drive, so it stays relative and does not get the root.
  const Case cases[] = {
      {"C:\\Program Files\\KVT\\subsys.cfg", "/tmp/kvtroot/drive_c/Program Files/KVT/subsys.cfg"},
      {"d:\\Temp\\upgrade.log", "/tmp/kvtroot/drive_d/Temp/upgrade.log"},
      {"C:", "/tmp/kvtroot/drive_c"},
      {"C:\\", "/tmp/kvtroot/drive_c"},
      {"ras\\Router.pbk", "ras/Router.pbk"},
  };
  for (const auto& c : cases) EXPECT_EQ(FromWindows(c.in), c.out) << c.in;
}

TEST_F(PathTest, EnvironmentNamesIgnoreCaseAndExpand) {
  ::setenv("QRLogs", "/logs", 1);
  EXPECT_EQ(GetEnv("QRLogs"), "/logs");
  EXPECT_EQ(GetEnv("qrlogs"), "/logs");
  EXPECT_EQ(GetEnv("NoSuchVariableAtAll"), std::nullopt);
  // Expansion leaves the backslash alone; turning separators is FromWindows's work.
  EXPECT_EQ(ExpandEnvironment("%QRLOGS%\\VORX.log"), "/logs\\VORX.log");
  EXPECT_EQ(ExpandEnvironment("100% sure"), "100% sure");
  EXPECT_EQ(ExpandEnvironment("%Unknown%%QRLogs%"), "%Unknown%/logs");
  EXPECT_EQ(ExpandEnvironment("a%%b"), "a%%b");
}

TEST_F(PathTest, PipeNamesStayInThePipeFolder) {
  std::filesystem::path p;
  EXPECT_EQ(PipePath("\\\\.\\pipe\\ZebManagerPipe", &p), 0u);
  EXPECT_EQ(p, "/tmp/kvtroot/pipe/ZebManagerPipe");
  EXPECT_EQ(PipePath("\\\\.\\PIPE\\HVO-PELIVOX", &p), 0u);
  EXPECT_EQ(p, "/tmp/kvtroot/pipe/HVO-PELIVOX");
  // The last two are "..", and nothing at all, once the prefix is gone, so they pass only if names
  // are checked after it is removed.
  for (const char* bad : {"", ".", "..", "../registry.db", "a/b", "\\\\.\\pipe\\..", "\\\\.\\pipe\\"})
    EXPECT_EQ(PipePath(bad, &p), err::kInvalidName) << bad;
  // The explicit length keeps the NUL and the b in the name.
  EXPECT_EQ(PipePath(std::string_view("a\0b", 3), &p), err::kInvalidName);
}

TEST_F(PathTest, PipePathsLongerThanASocketCanHoldAreRefused) {
  std::filesystem::path p;
  // The folder takes 18 bytes, so 89 characters reach the limit of 107 exactly and 90 pass it.
  const std::size_t base = std::string("/tmp/kvtroot/pipe/").size();
  EXPECT_EQ(PipePath(std::string(kMaxSocketPath - base, 'x'), &p), 0u);
  EXPECT_EQ(p.native().size(), kMaxSocketPath);
  EXPECT_EQ(PipePath(std::string(kMaxSocketPath - base + 1, 'x'), &p), err::kFilenameExcedRange);
}

TEST_F(PathTest, IsWithinSeesThroughDotsAndLinks) {
  char tmpl[] = "/tmp/kvt-path-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::filesystem::path root = tmpl;
  std::filesystem::create_directories(root / "logs");
  // This link is spelled below the root but leads out of it, so "away/x" must be judged by its
  // target.
  std::filesystem::create_directory_symlink("/tmp", root / "away");
  struct Case {
    std::filesystem::path p;
    bool within;
  };
  // The "not/yet/made" case shows that a path need not exist, and "-other" that a shared beginning
  // of a name is not enough.
  const Case cases[] = {
      {root, true},
      {root / "logs", true},
      {root / "not" / "yet" / "made", true},
      {root / "logs" / ".." / "logs", true},
      {root / "logs" / ".." / "..", false},
      {root / "away" / "x", false},
      {root.string() + "-other", false},
      {"/tmp", false},
      {"relative/logs", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsWithin(c.p, root), c.within) << c.p;
  EXPECT_TRUE(IsWithin(root / "logs", root.string() + "/"));
  EXPECT_FALSE(IsWithin(root / "logs", ""));
  // Removes the link itself and does not follow it into /tmp.
  std::filesystem::remove_all(root);
}

TEST_F(PathTest, EnsureDirMakesParentsWithTheMode) {
  char tmpl[] = "/tmp/kvt-path-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::filesystem::path dir = std::filesystem::path(tmpl) / "a" / "b";
  ASSERT_EQ(EnsureDir(dir, 0750), 0u);
  // The second call finds the folders in place and must succeed as well.
  ASSERT_EQ(EnsureDir(dir, 0750), 0u);
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // mkdir takes the umask's bits away: 0750 stays 0750 under 022 but becomes 0700 under 077.
  EXPECT_EQ(st.st_mode & 0777, 0750u & ~GetUmask());
  // The empty last element gives a trailing slash, so the same folder is tried twice, which must
  // do no harm.
  EXPECT_EQ(EnsureDir(std::filesystem::path(tmpl) / "a" / "b" / "", 0750), 0u);
  std::filesystem::remove_all(tmpl);
}

}  // namespace
}  // namespace kvt::path

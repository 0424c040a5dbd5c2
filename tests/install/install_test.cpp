#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "testsupport/child_process.h"
#include "testsupport/temp_root.h"

namespace kvt::testsupport {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::vector<std::string> Words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// Key=value lines of a unit (a key may repeat).
std::multimap<std::string, std::string> UnitSettings(const fs::path& unit) {
  std::multimap<std::string, std::string> settings;
  std::ifstream in(unit);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#' || line[0] == '[') continue;
    const auto eq = line.find('=');
    if (eq != std::string::npos) settings.emplace(line.substr(0, eq), line.substr(eq + 1));
  }
  return settings;
}

class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ChildProcess install({{KVT_CMAKE_COMMAND, "--install", BuildDir().string()},
                          {{"DESTDIR", root_.path().string() + "/stage"}},
                          root_.path() / "install.out"});
    ASSERT_EQ(install.Wait(120s), 0) << install.Output();
  }
  static fs::path BuildDir() { return BinDir().parent_path(); }
  // A path of the installed system, inside the staging folder.
  fs::path Staged(const fs::path& installed) const {
    return root_.path() / "stage" / installed.relative_path();
  }

  TempRoot root_;
  const fs::path prefix_ = KVT_INSTALL_PREFIX;
};

TEST_F(InstallTest, LaysOutTheServersToolsRegistryUnitsAndAccount) {
  for (const fs::path program : {"lib/kvt/bin/vorx", "lib/kvt/bin/zebmanager", "bin/kvtreg", "bin/vorxctl"}) {
    const fs::path staged = Staged(prefix_ / program);
    EXPECT_TRUE(fs::is_regular_file(staged)) << staged;
    EXPECT_EQ(::access(staged.c_str(), X_OK), 0) << staged;
  }
  for (const fs::path file : {"share/kvt/default-registry.txt", "lib/systemd/system/vorx.service",
                              "lib/systemd/system/zebmanager.service", "lib/sysusers.d/kvt.conf"}) {
    EXPECT_TRUE(fs::is_regular_file(Staged(prefix_ / file))) << file;
  }
  // Nothing that only tests use is installed.
  for (const auto& entry : fs::recursive_directory_iterator(root_.path() / "stage")) {
    const std::string name = entry.path().filename().string();
    EXPECT_EQ(name.find("_test"), std::string::npos) << entry.path();
    EXPECT_EQ(name.find("probe"), std::string::npos) << entry.path();
    EXPECT_EQ(name.find("kvt-"), std::string::npos) << entry.path();
  }

  // The account and group the units run under come from the sysusers file.
  std::set<std::string> groups, users;
  std::ifstream sysusers(Staged(prefix_ / "lib/sysusers.d/kvt.conf"));
  for (std::string line; std::getline(sysusers, line);) {
    const std::vector<std::string> w = Words(line);
    if (w.size() < 3 || w[0][0] == '#') continue;
    if (w[0] == "g") groups.insert(w[1]);
    if (w[0] == "u") users.insert(w[1] + " " + w[2]);
  }
  EXPECT_EQ(groups, std::set<std::string>{"kvtadmin"});
  EXPECT_EQ(users, std::set<std::string>{"kvt -:kvtadmin"});
}

TEST_F(InstallTest, UnitCommandLinesNameInstalledFiles) {
  for (const char* name : {"vorx", "zebmanager"}) {
    const auto settings = UnitSettings(Staged(prefix_ / "lib/systemd/system" / (std::string(name) + ".service")));
    ASSERT_EQ(settings.count("ExecStart"), 1u) << name;
    ASSERT_EQ(settings.count("ExecStartPre"), 1u) << name;
    EXPECT_EQ(Words(settings.find("ExecStart")->second).at(0), (prefix_ / "lib/kvt/bin" / name).string());
    for (const char* key : {"ExecStart", "ExecStartPre"}) {
      std::string command = settings.find(key)->second;
      // systemd's prefixes: "-" ignore failure, "@" argv[0], "+" "!" privileges.
      while (!command.empty() && std::string("-@+!:").find(command[0]) != std::string::npos) command.erase(0, 1);
      const std::vector<std::string> words = Words(command);
      ASSERT_FALSE(words.empty()) << name << " " << key;
      EXPECT_EQ(::access(Staged(words[0]).c_str(), X_OK), 0) << name << " " << key << ": " << words[0];
      for (std::size_t i = 1; i < words.size(); ++i) {
        if (words[i][0] == '/') {
          EXPECT_TRUE(fs::exists(Staged(words[i]))) << name << " " << key << ": " << words[i];
        }
      }
    }
    const auto user = settings.find("User");
    const auto group = settings.find("Group");
    ASSERT_NE(user, settings.end());
    ASSERT_NE(group, settings.end());
    EXPECT_EQ(user->second, "kvt");
    EXPECT_EQ(group->second, "kvtadmin");
  }
}

// Exit codes of 256 and more all read 255, so a unit that exempted any status
// from restarting would leave a server down after a lost link.
TEST_F(InstallTest, UnitsRestartOnEveryFailure) {
  for (const char* name : {"vorx", "zebmanager"}) {
    SCOPED_TRACE(name);
    const auto settings = UnitSettings(Staged(prefix_ / "lib/systemd/system" / (std::string(name) + ".service")));
    ASSERT_EQ(settings.count("Restart"), 1u);
    EXPECT_TRUE(settings.find("Restart")->second == "on-failure" || settings.find("Restart")->second == "always");
    EXPECT_EQ(settings.count("RestartPreventExitStatus"), 0u);
    // A failure code counted as success would not restart either.
    for (auto [it, end] = settings.equal_range("SuccessExitStatus"); it != end; ++it) ADD_FAILURE() << it->second;
    ASSERT_EQ(settings.count("RestartSec"), 1u);
    EXPECT_GT(std::stoi(settings.find("RestartSec")->second), 0);
    // A unit that gives up after some failures in a row is not restarting on every one.
    EXPECT_EQ(settings.count("StartLimitBurst"), 0u);
  }
}

// systemd's own reading of the file, where it is installed: it would create
// exactly the group and the account.
TEST_F(InstallTest, SysusersCreatesTheGroupAndTheAccount) {
  const fs::path sysusers = "/usr/bin/systemd-sysusers";
  if (!fs::exists(sysusers)) GTEST_SKIP() << "no systemd-sysusers here";
  const fs::path system_root = root_.path() / "system";
  fs::create_directories(system_root / "etc");
  ChildProcess dry({{sysusers.string(), "--dry-run", "--root=" + system_root.string(),
                     Staged(prefix_ / "lib/sysusers.d/kvt.conf").string()},
                    {},
                    root_.path() / "sysusers.out"});
  ASSERT_EQ(dry.Wait(60s), 0) << dry.Output();
  const std::string out = dry.Output();
  EXPECT_NE(out.find("Creating group 'kvtadmin'"), std::string::npos) << out;
  EXPECT_NE(out.find("Creating user 'kvt'"), std::string::npos) << out;
}

}  // namespace
}  // namespace kvt::testsupport

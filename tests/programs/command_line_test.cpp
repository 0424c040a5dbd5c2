// The command line of every program in <build>/bin and <build>/testbin:
// --help prints the usage with status 0, and an unknown option fails with a
// message naming it (the servers and emulators with the invalid-parameter
// code 87) and leaves the root untouched.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>

#include "testsupport/child_process.h"
#include "testsupport/temp_root.h"

namespace kvt::testsupport {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Program {
  const char* name;
  bool test_only;   // in testbin/
  int refused;      // status for an unknown option; -1: not checked here
};

const Program kPrograms[] = {
    {"vorx", false, 87},
    {"zebmanager", false, 87},
    {"kvt-core-emu", false, 87},
    {"kvt-ipset", false, 87},
    {"kvt-h323gw", false, 87},
    {"kvt-oam", false, 87},
    {"kvt-lym", false, 87},
    {"kvt-pxq", false, 87},
    {"kvt-kvtserver-cgi", false, 87},
    // The emulated DHCP tools refuse as the real ones do ("Command failed.
    // Error = 87."), which their own tests check: here only their --help.
    {"dhcpcmd", false, -1},
    {"routemon", false, -1},
    {"kvtreg", false, 2},
    {"vorxctl", false, 2},
    {"helmhost", false, 1},
    {"kvt-upgrade-wizard", false, 2},
    {"zbm-probe", true, 87},
    {"zebapi-probe", true, 87},
    {"kvt-service-testprog", true, 2},
    {"qrvshared-probe", true, 2},
    {"registry_peer", true, 2},
    {"kvt-rtp-peer", true, 2},
    {"kvt-screenshot", true, 2},
    {"kvt-x11", true, 2},
};

struct Outcome {
  int status;
  std::string output;
};

Outcome Start(const TempRoot& temp, const Program& p, const std::string& argument) {
  const fs::path program = (p.test_only ? TestBinDir() : BinDir()) / p.name;
  ChildProcess child({{program.string(), argument},
                      {{"KVT_ROOT", (temp.path() / "root").string()},
                       {"QRLogs", (temp.path() / "root" / "logs").string()},
                       {"QT_QPA_PLATFORM", "offscreen"},
                       {"NOTIFY_SOCKET", ""},
                       {"INVOCATION_ID", ""}},
                      temp.path() / "output"});
  // A program that started instead of refusing is still running here.
  const std::optional<int> status = child.Wait(10s);
  return {status.value_or(-1), child.Output()};
}

bool Has(std::string text, const std::string& part) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text.find(part) != std::string::npos;
}

// A program added to bin/ or testbin/ without a row here would escape the
// check below.
TEST(ProgramCommandLines, EveryBuiltProgramHasARow) {
  for (const auto& [dir, test_only] : {std::pair{BinDir(), false}, std::pair{TestBinDir(), true}}) {
    if (!fs::is_directory(dir)) continue;
    for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
      // A program is an executable file; the run command leaves firmware
      // images beside the programs, where VORX reads them.
      if (!entry.is_regular_file() || (entry.status().permissions() & fs::perms::owner_exec) == fs::perms::none)
        continue;
      const std::string name = entry.path().filename().string();
      bool listed = false;
      for (const Program& p : kPrograms) listed = listed || (name == p.name && p.test_only == test_only);
      EXPECT_TRUE(listed) << name << " in " << dir;
    }
  }
}

TEST(ProgramCommandLines, HelpPrintsTheUsageAndAnUnknownOptionStartsNothing) {
  for (const Program& p : kPrograms) {
    SCOPED_TRACE(p.name);
    if (!fs::exists((p.test_only ? TestBinDir() : BinDir()) / p.name)) continue;  // not in this build
    {
      TempRoot temp;
      const Outcome help = Start(temp, p, "--help");
      EXPECT_EQ(help.status, 0) << help.output;
      EXPECT_TRUE(Has(help.output, "usage: " + std::string(p.name))) << help.output;
      EXPECT_FALSE(fs::exists(temp.path() / "root")) << help.output;
    }
    if (p.refused >= 0) {
      TempRoot temp;
      const Outcome bad = Start(temp, p, "--no-such-option");
      EXPECT_EQ(bad.status, p.refused) << bad.output;
      EXPECT_TRUE(Has(bad.output, "--no-such-option")) << bad.output;
      EXPECT_FALSE(fs::exists(temp.path() / "root")) << bad.output;
    }
  }
}

}  // namespace
}  // namespace kvt::testsupport

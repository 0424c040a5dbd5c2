// The real programs' windows under Xvfb: zebmanager and vorx started as an
// administrator would, their windows found and driven with xdotool, and the
// screen saved by kvt-screenshot under <build>/screenshots/processes.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>

#include "mediaserver/testsupport/client.h"
#include "testsupport/child_process.h"
#include "testsupport/temp_root.h"
#include "testsupport/wait.h"
#include "zbmtest/process.h"

namespace kvt {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::ChildProcess;

fs::path ShotDir() { return testsupport::ScreenshotDir("processes"); }

class WindowsProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // In sanitizer builds the programs meet the window system's libraries,
    // whose caches live as long as the process.
    const fs::path suppressions = root_.path() / "lsan.supp";
    std::ofstream(suppressions) << "leak:libfontconfig.so\nleak:libdbus-1.so\nleak:libX11.so\nleak:libxcb\n";
    ::setenv("LSAN_OPTIONS", ("suppressions=" + suppressions.string()).c_str(), 1);
  }
  void TearDown() override { ::unsetenv("LSAN_OPTIONS"); }

  // A tool's exit status and output.
  std::pair<int, std::string> Run(std::vector<std::string> argv) {
    ChildProcess child({std::move(argv), {}, root_.path() / ("tool-" + std::to_string(++runs_) + ".txt")});
    const int status = child.Wait(20s).value_or(-1);
    return {status, child.Output()};
  }
  // The ids of the visible windows whose title matches `pattern`.
  std::string FindWindow(const std::string& pattern) {
    return Run({"/usr/bin/xdotool", "search", "--onlyvisible", "--name", pattern}).second;
  }
  bool WaitWindow(const std::string& pattern) {
    return testsupport::WaitUntil([&] { return !FindWindow(pattern).empty(); }, 10s);
  }
  void Shot(const std::string& name) {
    const fs::path file = ShotDir() / (name + ".png");
    auto [status, output] = Run({(testsupport::TestBinDir() / "kvt-screenshot").string(), file.string()});
    EXPECT_EQ(status, 0) << output;
    EXPECT_GT(fs::exists(file) ? fs::file_size(file) : 0, 1000u) << file;
  }
  std::string VorxLog() const { return testsupport::ReadFile(root_.log_folder() / "VORX.log"); }

  testsupport::TempRoot root_;
  zbmtest::Processes programs_{root_.path()};
  int runs_ = 0;
};

TEST_F(WindowsProcessTest, ZebManagersWindowShowsItsClientsAndEndsWithZero) {
  ASSERT_TRUE(programs_.StartCore());
  programs_.StartZebManager({"--window"});
  ASSERT_TRUE(programs_.WaitLog("ZBM started", 20s)) << programs_.Log();
  ASSERT_TRUE(WaitWindow("^ZebManager")) << programs_.zebmanager()->Output();
  zbmtest::Client client;
  ASSERT_EQ(client.Connect(), 0);
  ASSERT_EQ(client.Identify("zbmmon"), 0);
  std::this_thread::sleep_for(300ms);  // for the picture only
  Shot("zebmanager-window");
  programs_.zebmanager()->Signal(SIGTERM);
  EXPECT_EQ(programs_.zebmanager()->Wait(20s), std::optional<int>(0))
      << programs_.Log() << programs_.zebmanager()->Output();
}

TEST_F(WindowsProcessTest, VorxsWindowShowsTheBannerAndEndsWithZero) {
  ASSERT_TRUE(programs_.StartCore());
  programs_.StartZebManager({"--service"});
  ASSERT_TRUE(programs_.WaitLog("ZBM started", 20s)) << programs_.Log();
  ChildProcess vorx({{(testsupport::BinDir() / "vorx").string(), "--window"}, {}, root_.path() / "vorx.txt"});
  ASSERT_TRUE(WaitWindow("^PELIVOX Terminal Proxy Server$")) << vorx.Output();
  ASSERT_TRUE(testsupport::WaitForText(root_.log_folder() / "VORX.log", "The trace window is shown on the display", 20s))
      << VorxLog();
  // The trace is in the window, not on the terminal.
  EXPECT_EQ(vorx.Output().find("Running the RELEASE version of VORX"), std::string::npos) << vorx.Output();
  auto [status, output] = Run({(testsupport::BinDir() / "vorxctl").string(), "menu", "290"});
  EXPECT_EQ(status, 0) << output;
  std::this_thread::sleep_for(300ms);
  Shot("vorx-window");
  vorx.Signal(SIGTERM);
  EXPECT_EQ(vorx.Wait(20s), std::optional<int>(0)) << VorxLog() << vorx.Output();
}

TEST_F(WindowsProcessTest, ServiceModeWithADisplayThatIsNotThereRunsAsBefore) {
  ASSERT_TRUE(programs_.StartCore());
  ::setenv("DISPLAY", ":9876", 1);
  programs_.StartZebManager({"--service"});
  ASSERT_TRUE(programs_.WaitLog("ZBM started", 20s)) << programs_.Log();
  ChildProcess vorx({{(testsupport::BinDir() / "vorx").string(), "--service"}, {}, root_.path() / "vorx.txt"});
  ASSERT_TRUE(testsupport::WaitForText(root_.log_folder() / "VORX.log", "VORX is monitoring the following IP addresses", 20s))
      << VorxLog() << vorx.Output();
  vorx.Signal(SIGTERM);
  EXPECT_EQ(vorx.Wait(20s), std::optional<int>(0)) << VorxLog();
  programs_.zebmanager()->Signal(SIGTERM);
  EXPECT_EQ(programs_.zebmanager()->Wait(20s), std::optional<int>(0)) << programs_.Log();
  // Window mode without a display: the terminal shows VORX's trace.
  ChildProcess windowless({{(testsupport::BinDir() / "vorx").string(), "--window"}, {}, root_.path() / "w.txt"});
  EXPECT_EQ(windowless.Wait(20s), std::optional<int>(1));
  EXPECT_NE(windowless.Output().find("Running the RELEASE version of VORX"), std::string::npos) << windowless.Output();
  EXPECT_NE(VorxLog().find("No display: the terminal shows the trace"), std::string::npos);
}

}  // namespace
}  // namespace kvt

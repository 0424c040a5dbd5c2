/*
 * Tests command splitting, name checks, line parsing and the time limit by running small shell
 * scripts. The fixture writes the scripts into a tools directory under a temporary root before
 * each test.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "outside/basekit.h"
#include "testsupport/registry_root.h"

namespace {

class ExternalCmdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tools_ = root_.path() / "tools";
    std::filesystem::create_directories(tools_);
    // Prints its arguments one a line, then exits with the first one.
    Tool("echoargs", "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done\nexit \"$1\"\n");
    // exec replaces the shell, so the process started is the sleep itself.
    Tool("sleeper", "#!/bin/sh\nexec sleep 5\n");
  }
  void Tool(const std::string& name, const std::string& text) {
    // The temporary stream closes at the end of this statement, so the script is no longer open
    // for writing when it is run.
    std::ofstream(tools_ / name) << text;
    ::chmod((tools_ / name).c_str(), 0755);
  }
  kvt::testsupport::RegistryRoot root_;
  std::filesystem::path tools_;
};

int Collect(const char* line, void* context) {
  auto* lines = static_cast<std::vector<std::string>*>(context);
  // Stores a copy, because parse() passes a pointer into a string that lives for one round.
  lines->push_back(line);
  return *line == 's' ? 7 : 0;  // a line starting with 's' stops the parse
}

TEST_F(ExternalCmdTest, RunsWithAnArgumentArrayAndFeedsLinesToTheParser) {
  std::vector<std::string> lines;
  // No shell reads the arguments, so ;rm$(x) must arrive unchanged.
  ExternalCmd cmd("echoargs 3 \"two words\" ;rm$(x)", Collect, &lines);
  ASSERT_EQ(cmd.exec(), 1);
  EXPECT_EQ(cmd.exitCode(), 3);
  ASSERT_EQ(cmd.parse(0), 1);
  EXPECT_EQ(lines, (std::vector<std::string>{"3", "two words", ";rm$(x)"}));

  lines.clear();
  cmd.setCmdLine("echoargs 0 x stop y");
  ASSERT_EQ(cmd.exec(), 1);
  EXPECT_EQ(cmd.parse(0), 7);
  EXPECT_EQ(lines, (std::vector<std::string>{"0", "x", "stop"}));
}

TEST_F(ExternalCmdTest, RefusesNamesOutsideThePlainSetAndMissingTools) {
  // In order: a slash in the name, an absolute path, a semicolon, no arguments, an unclosed quote.
  for (const char* line : {"../tools/echoargs 0", "/bin/sh -c id", "echo;id", "", "echoargs \"open"}) {
    ExternalCmd cmd(line);
    EXPECT_LT(cmd.exec(), 0) << line;
  }
  ExternalCmd missing("notthere 1");
  EXPECT_EQ(ZDR_ERR_ERRCODE(static_cast<unsigned>(missing.exec())), kZdrCategoryNotFound);
}

TEST_F(ExternalCmdTest, KillsAToolThatOutlivesItsTimeOut) {
  ExternalCmd cmd("sleeper");
  cmd.setTimeoutMs(200);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_LT(cmd.exec(), 0);
  // The bound lies between the 200 ms limit and the script's 5 seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

}  // namespace

// scripts/run as an administrator starts it, on the packaged defaults: the
// chain comes up, emulated sets get their stimulus ports, and the timed stop
// ends every program with 0.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "testsupport/child_process.h"
#include "testsupport/temp_root.h"

namespace kvt {
namespace {

using namespace std::chrono_literals;
using testsupport::ChildProcess;

std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

TEST(RunCommand, StartsTheChainWithSetsThatGetPortsAndStopsEveryProgramWithZero) {
  testsupport::TempRoot root;
  ChildProcess::Options options;
  options.argv = {"/bin/bash", (testsupport::SourceDir() / "scripts" / "run").string(), "--for", "8", "--sets", "2"};
  options.env = {{"KVT_ROOT", root.path().string()}, {"KVT_RUN_BIN", testsupport::BinDir().string()}};
  options.output = root.path() / "run.out";
  ChildProcess run(options);
  ASSERT_TRUE(run.started());
  ASSERT_EQ(run.Wait(90s), 0) << run.Output();

  const std::string output = run.Output();
  for (const char* program : {"kvt-core-emu", "zebmanager", "vorx", "kvt-ipset"}) {
    EXPECT_NE(output.find(std::string("run: started ") + program), std::string::npos) << program << "\n" << output;
    EXPECT_NE(output.find(std::string("run: ") + program + " ended with 0"), std::string::npos)
        << program << "\n" << output;
  }
  // Both sets reached VORX at the port the packaged registry gives it.
  const std::string vorx_log = testsupport::ReadFile(root.log_folder() / "VORX.log");
  EXPECT_EQ(Count(vorx_log, "ZBM assigning port"), 2u) << vorx_log;
  EXPECT_NE(vorx_log.find("to set index 0."), std::string::npos) << vorx_log;
  EXPECT_NE(vorx_log.find("to set index 1."), std::string::npos) << vorx_log;
  // The run made the firmware images the defaults name: VORX found each version.
  EXPECT_EQ(Count(vorx_log, "Unable to open the firmware download file"), 0u) << vorx_log;
  EXPECT_EQ(Count(vorx_log, "Unable to extract the FW version"), 0u) << vorx_log;
  EXPECT_EQ(Count(vorx_log, "download file is 0602B70"), 6u) << vorx_log;
}

}  // namespace
}  // namespace kvt

// scripts/run as an administrator starts it, on the packaged defaults: the
// chain comes up, emulated sets go on line with no avoidable problem in the
// log, and the timed stop ends every program with 0.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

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
  // Every default is the packaged one but the transport's port: other runs
  // on this machine (and their sets, with the same numbered hardware ids)
  // may be on 7000.
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in free_port{};
  free_port.sin_family = AF_INET;
  socklen_t size = sizeof free_port;
  ::bind(fd, reinterpret_cast<sockaddr*>(&free_port), sizeof free_port);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&free_port), &size);
  ::close(fd);
  char port[24];
  std::snprintf(port, sizeof port, "dword:%08x", static_cast<unsigned>(ntohs(free_port.sin_port)));
  ChildProcess kvtreg({{(testsupport::BinDir() / "kvtreg").string(), "write",
                        "SYSTEM\\CurrentControlSet\\Services\\VORX\\Configuration", "HVOPort1", port},
                       {{"KVT_ROOT", root.path().string()}},
                       root.path() / "kvtreg.out"});
  ASSERT_EQ(kvtreg.Wait(20s), 0) << kvtreg.Output();
  ChildProcess::Options options;
  options.argv = {"/bin/bash", (testsupport::SourceDir() / "scripts" / "run").string(), "--for", "15", "--sets", "3"};
  options.env = {{"KVT_ROOT", root.path().string()}, {"KVT_RUN_BIN", testsupport::BinDir().string()}};
  options.output = root.path() / "run.out";
  ChildProcess run(options);
  ASSERT_TRUE(run.started());
  ASSERT_EQ(run.Wait(90s), 0) << run.Output() << testsupport::ReadFile(root.path() / "logs" / "vorx.out");

  const std::string output = run.Output();
  for (const char* program : {"kvt-core-emu", "zebmanager", "vorx", "kvt-ipset"}) {
    EXPECT_NE(output.find(std::string("run: started ") + program), std::string::npos) << program << "\n" << output;
    EXPECT_NE(output.find(std::string("run: ") + program + " ended with 0"), std::string::npos)
        << program << "\n" << output;
  }
  // The sets reached VORX at the port the run's registry gives it and went
  // on line with DNs the core assigned.
  const std::string vorx_log = testsupport::ReadFile(root.log_folder() / "VORX.log");
  EXPECT_EQ(Count(vorx_log, "ZBM assigning port"), 3u) << vorx_log;
  for (const char* dn : {"3001", "3002", "3003"})
    EXPECT_NE(vorx_log.find(std::string("DN:  ") + dn + " is ON line"), std::string::npos) << dn << "\n" << vorx_log;
  // Nothing the packaged defaults and the run could have set up is missing.
  for (const char* problem : {"** VORX had problems reading registry data.", "not configured properly",
                              "Invalid Server Address", "**Unable to open FPP Registry data",
                              "Registry contains an invalid published IP address"})
    EXPECT_EQ(vorx_log.find(problem), std::string::npos) << problem << "\n" << vorx_log;
  // The run made the firmware images the defaults name: VORX found each version.
  EXPECT_EQ(Count(vorx_log, "Unable to open the firmware download file"), 0u) << vorx_log;
  EXPECT_EQ(Count(vorx_log, "Unable to extract the FW version"), 0u) << vorx_log;
  EXPECT_EQ(Count(vorx_log, "download file is 0602B70"), 6u) << vorx_log;
}

}  // namespace
}  // namespace kvt

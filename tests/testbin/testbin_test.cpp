// The test-only programs of <build>/testbin: --help answers with the usage
// and status 0, and without KVT_ROOT they refuse to start rather than work
// on the installed root.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "testsupport/child_process.h"
#include "testsupport/temp_root.h"

namespace kvt::testsupport {
namespace {

using namespace std::chrono_literals;

// One row per program. The name is also looked for in the usage text, so it has to match what the
// program prints after "usage: ".
struct Program {
  const char* name;
  std::vector<std::string> run;  // arguments of a command that would touch the root
};

const Program kPrograms[] = {
    {"registry_peer", {"hold", "SOFTWARE\\Probe", "V", "1"}},
    {"kvt-service-testprog", {"probe", "--service"}},
    {"qrvshared-probe", {"shm", "probe", "64", "1", "exit"}},
    {"zebapi-probe", {"exit-only"}},
};

// Starts the program with its full path as argv[0] and waits up to 20 seconds. A run that gives no
// status in that time comes back as -1, which can match neither the 0 nor the 2 the tests expect.
int RunProgram(const std::string& program, const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
        std::string* output) {
  std::vector<std::string> argv{(TestBinDir() / program).string()};
  argv.insert(argv.end(), args.begin(), args.end());
  ChildProcess child({argv, env, {}});
  const std::optional<int> status = child.Wait(20s);
  *output = child.Output();
  return status.value_or(-1);
}

TEST(TestPrograms, AnswerHelpWithTheirUsage) {
  TempRoot root;
  for (const Program& p : kPrograms) {
    std::string output;
    EXPECT_EQ(RunProgram(p.name, {"--help"}, {}, &output), 0) << p.name << ": " << output;
    EXPECT_NE(output.find(std::string("usage: ") + p.name), std::string::npos) << output;
    EXPECT_NE(output.find("KVT_ROOT"), std::string::npos) << output;
  }
}

TEST(TestPrograms, RefuseToRunWithoutARootOfTheirOwn) {
  TempRoot root;
  for (const Program& p : kPrograms) {
    std::string output;
    EXPECT_EQ(RunProgram(p.name, p.run, {{"KVT_ROOT", ""}}, &output), 2) << p.name << ": " << output;
    EXPECT_NE(output.find("KVT_ROOT is not set"), std::string::npos) << output;
  }
}

TEST(TestPrograms, QrvSharedProbeWritesNoLogOutsideTheRoot) {
  TempRoot root;
  const std::string go = (root.path() / "go").string();
  // Each row has one path outside the root. The go file of the first two rows lies inside it, so
  // only the log name can be the cause there; the third has a plain log name and a go file
  // outside.
  const std::vector<std::vector<std::string>> outside = {
      {"log", "../escape.log", "M", "1", "1", go},
      {"log", "/tmp/escape.log", "M", "1", "1", go},
      {"log", "shared.log", "M", "1", "1", "/tmp/go"},
  };
  for (const auto& args : outside) {
    std::string output;
    // args[1] is the log name and args[5] the go file, the two values that tell the rows apart.
    EXPECT_EQ(RunProgram("qrvshared-probe", args, {}, &output), 2) << args[1] << " " << args[5] << ": " << output;
  }
  std::string output;
  // Both paths are acceptable here, so status 2 has to come from the folder named in QRLogs.
  EXPECT_EQ(RunProgram("qrvshared-probe", {"log", "x.log", "M", "1", "1", go}, {{"QRLogs", "/tmp"}}, &output), 2) << output;
}

}  // namespace
}  // namespace kvt::testsupport

/*
 * Runs the built helmhost program as a child process and judges it from outside, by its exit
 * status and by the text it printed. The Helm helper puts the program's path before the given
 * arguments, waits up to 20 seconds and returns both results, which the tests compare. The cases
 * cover the command line, a script file read from a temporary folder, and failures that end a run
 * early with status 1 or 2.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>

#include "testsupport/child_process.h"
#include "testsupport/temp_root.h"

namespace {

using kvt::testsupport::BinDir;
using kvt::testsupport::ChildProcess;

struct Outcome {
  int status;
  std::string output;
};

Outcome Helm(const std::vector<std::string>& args) {
  std::vector<std::string> argv{(BinDir() / "helmhost").string()};
  argv.insert(argv.end(), args.begin(), args.end());
  ChildProcess child({argv, {}, {}});
  auto status = child.Wait(std::chrono::seconds(20));
  // A wait that yields no status becomes -1, which equals none of the statuses expected below, so
  // the comparison fails.
  return {status.value_or(-1), child.Output()};
}

TEST(Helmhost, HelpExitsWithZero) {
  const Outcome o = Helm({"--help"});
  EXPECT_EQ(o.status, 0);
  EXPECT_NE(o.output.find("Usage: helmhost"), std::string::npos);
  EXPECT_EQ(Helm({}).status, 1);
  EXPECT_EQ(Helm({"--bogus"}).status, 1);
}

TEST(Helmhost, RunsAScriptFileAgainstTheRealLibrary) {
  kvt::testsupport::TempRoot root;
  const auto script = root.path() / "texts.helm";
  std::ofstream(script) << "# texts\nresolve ZDRSTRINGS getZDRStr\ntext ZDRSTRINGS getZDRStr 509\n"
                           "text ZDRSTRINGS getZDRStr -1\ntext ZDRSTRINGS getZDRStr 510\n"
                           "text ZDRSTRINGS getZDRStr 0\n";
  const Outcome o = Helm({script.string()});
  EXPECT_EQ(o.status, 0) << o.output;
  // Backslashes are doubled twice here, once by helmhost's quoting and once by the C++ literal:
  // four in this source stand for one in the library's text.
  EXPECT_EQ(o.output,
            "ZDRSTRINGS.getZDRStr resolved\nZDRSTRINGS.getZDRStr = \"q6211\"\nZDRSTRINGS.getZDRStr = \"\"\n"
            "ZDRSTRINGS.getZDRStr = \"\"\nZDRSTRINGS.getZDRStr = \"SOFTWARE\\\\Quorel Networks\\\\Orvane\\\\MGMT\"\n");
}

TEST(Helmhost, StopsAtTheFirstLineThatFails) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* message;
  } cases[] = {
      {{"-e", "text ZDRSTRINGS getZDRStr 1", "-e", "bogus line"}, 1, "unknown verb"},
      {{"-e", "load NOSUCHLIB"}, 2, "cannot load"},
      {{"-e", "resolve ZDRSTRINGS getZDRStr helperThatIsPrivate"}, 2, "does not resolve"},
      {{"/no/such/script"}, 1, "cannot read"},
  };
  for (const auto& c : cases) {
    const Outcome o = Helm(c.args);
    EXPECT_EQ(o.status, c.status) << o.output;
    EXPECT_NE(o.output.find(c.message), std::string::npos) << o.output;
  }
  // Position 0 shows that the first line ran and printed before the second was even parsed.
  const Outcome partial = Helm({"-e", "text ZDRSTRINGS getZDRStr 1", "-e", "bogus"});
  EXPECT_EQ(partial.output.find("ZDRSTRINGS.getZDRStr = \"Root Dir\"\n"), 0u) << partial.output;
}

}  // namespace

// kvtreg as administrators and scripts run it: the real program on a
// private registry.
#include <gtest/gtest.h>

#include <fstream>

#include "platform/registry.h"
#include "testsupport/child_process.h"
#include "testsupport/temp_root.h"

namespace {

using namespace std::chrono_literals;
using kvt::testsupport::ChildProcess;
using kvt::testsupport::ReadFile;

// A status of -1 means that no exit status was had within the time limit, which differs from the
// exit codes 0, 1 and 2 that the tests expect.
struct Result {
  int status = -1;
  std::string output;  // stdout and stderr together
};

// Each test gets a temporary root of its own. The test process also opens the registry there
// through kvt::registry, next to the kvtreg processes it starts, so it can check their work from
// the outside.
class KvtregTest : public ::testing::Test {
 protected:
  // Runs before the members are destroyed, so this process lets go of the database while the
  // temporary root still exists.
  void TearDown() override { kvt::registry::CloseDatabase(); }

  // Starts the built program with args after its own path and waits up to 30 seconds. Failures
  // show up in the Result, so each caller has to check status or output.
  Result Run(std::vector<std::string> args) {
    ChildProcess::Options options;
    options.argv.push_back((kvt::testsupport::BinDir() / "kvtreg").string());
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    ChildProcess child(std::move(options));
    Result r;
    r.status = child.Wait(30s).value_or(-1);
    r.output = child.Output();
    return r;
  }
  std::string File(const std::string& name, const std::string& content) {
    const auto path = root_.path() / name;
    // The stream is a temporary that closes at the end of this statement, so the content is
    // written out before a child process is given the path.
    std::ofstream(path, std::ios::binary) << content;
    return path.string();
  }
  std::string ExportAll() {
    Result r = Run({"export"});
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and cannot stand in
    // a function that returns a string.
    EXPECT_EQ(r.status, 0) << r.output;
    return r.output;
  }

  // Must stay declared before root_, which is bound to its content; members are initialised in the
  // order of declaration.
  std::optional<kvt::testsupport::TempRoot> owned_{std::in_place};
  kvt::testsupport::TempRoot& root_ = *owned_;
};

const char kConfiguration[] = "SYSTEM\\CurrentControlSet\\Services\\VORX\\Configuration";

// The steps build on one another: the later reads, the listing and the deletions rely on the three
// values written first.
TEST_F(KvtregTest, WriteReadListDelete) {
  EXPECT_EQ(Run({"write", kConfiguration, "HVOPort1", "dword:1b58"}).status, 0);
  // Without the C++ escapes the tool gets sz:"  Lobby \"A\"", so the two leading spaces and the
  // inner quotes both have to survive storing and printing.
  EXPECT_EQ(Run({"write", kConfiguration, "AdvertisementLogo", "sz:\"  Lobby \\\"A\\\"\""}).status, 0);
  // The HKLM prefix must lead to the same tree as the bare path, and the empty name sets the
  // default value. Sub also gives Configuration a subkey for the listing below.
  EXPECT_EQ(Run({"write", "HKLM\\SYSTEM\\CurrentControlSet\\Services\\VORX\\Configuration\\Sub", "", "hex:01,02"})
                .status,
            0);

  // Key and value names are asked for in lower case to show that lookup ignores case. The answer
  // is padded to eight digits, so 1b58 comes back as 00001b58.
  Result read = Run({"read", "system\\currentcontrolset\\services\\vorx\\configuration", "hvoport1"});
  EXPECT_EQ(read.status, 0);
  EXPECT_EQ(read.output, "dword:00001b58\n");
  EXPECT_EQ(Run({"read", kConfiguration, "AdvertisementLogo"}).output, "sz:\"  Lobby \\\"A\\\"\"\n");

  Result list = Run({"list", kConfiguration});
  EXPECT_EQ(list.status, 0);
  // The subkey comes first, marked by its backslash. AdvertisementLogo precedes HVOPort1 although
  // it was written second, so the order is not that of writing.
  EXPECT_EQ(list.output, "Sub\\\n\"AdvertisementLogo\"=sz:\"  Lobby \\\"A\\\"\"\n\"HVOPort1\"=dword:00001b58\n");

  // What an API caller sees is what the tool wrote.
  std::uint32_t port = 0;
  EXPECT_EQ(kvt::registry::ReadDword(kConfiguration, "HVOPort1", &port), kvt::err::kSuccess);
  EXPECT_EQ(port, 7000u);

  EXPECT_EQ(Run({"delete", kConfiguration, "HVOPort1"}).status, 0);
  Result missing = Run({"read", kConfiguration, "HVOPort1"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.output.find("error 2"), std::string::npos) << missing.output;

  // VORX still holds Configuration, so --key has to refuse it; further down --key succeeds on Sub,
  // which has nothing below it, and --tree takes the rest.
  Result refused = Run({"delete", "--key", "SYSTEM\\CurrentControlSet\\Services\\VORX"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.output.find("has subkeys"), std::string::npos) << refused.output;
  EXPECT_EQ(Run({"delete", "--key", std::string(kConfiguration) + "\\Sub"}).status, 0);
  EXPECT_EQ(Run({"delete", "--tree", "HKLM\\SYSTEM\\CurrentControlSet\\Services\\VORX"}).status, 0);
  // Services itself must outlive the deletion of its subtree and list as empty.
  EXPECT_EQ(Run({"list", "SYSTEM\\CurrentControlSet\\Services"}).output, "");
}

// The fixture mixes the forms that are easy to lose: a string with embedded zeros, a hex value
// continued on a second line, a list of strings, and an expandable string with a backslash.
TEST_F(KvtregTest, ExportImportRoundTrip) {
  const std::string fixture =
      "[SOFTWARE\\Quorel Networks\\Pelivox Terminal Proxy Server]\n"
      "\"CurrentVersion\"=sz:\"36.160.50.12\\0\\0\"\n"
      "\"HighPriorityEnabled\"=dword:00000001\n"
      "\n"
      "[SOFTWARE\\Quorel Networks\\Pelivox Terminal Proxy Server\\Codecs]\n"
      "\"G711DesiredPayloadSize\"=dword:00000002\n"
      "\n"
      "[SYSTEM\\CurrentControlSet\\Services\\VORX\\Configuration]\n"
      "\"CodecInfo\"=hex:00,00,00,00,03,00,00,00,01,00,00,00,32,00,00,00,21,22,00,00,\\\n"
      "  01,00,00,00\n"
      "\"Names\"=multi_sz:\"one\",\"two\"\n"
      "\"Path\"=expand_sz:\"%QRLogs%\\\\Qrv\"\n";
  ASSERT_EQ(Run({"import", File("in.txt", fixture)}).status, 0);
  const std::string exported = ExportAll();
  // The fixture never names these two parent keys. Import creates them on the way down, and the
  // export shows them as sections without values.
  EXPECT_NE(exported.find("[SOFTWARE]\n\n[SOFTWARE\\Quorel Networks]\n\n"), std::string::npos) << exported;

  Result to_file = Run({"export", "--output", (root_.path() / "out.txt").string()});
  ASSERT_EQ(to_file.status, 0) << to_file.output;
  EXPECT_EQ(ReadFile(root_.path() / "out.txt"), exported);
  // The path is given in lower case and with a prefix, yet the section line must show the stored
  // spelling without it.
  Result part = Run({"export", "HKLM\\software\\quorel networks\\pelivox terminal proxy server\\codecs"});
  EXPECT_EQ(part.output,
            "[SOFTWARE\\Quorel Networks\\Pelivox Terminal Proxy Server\\Codecs]\n"
            "\"G711DesiredPayloadSize\"=dword:00000002\n");

  // Into a fresh registry and out again: the same text.
  const std::string saved = File("saved.txt", exported);
  // The database of the first root is closed before a second root takes over. The saved file lies
  // in the first root, which lives until the test ends, so it can still be read.
  kvt::registry::CloseDatabase();
  kvt::testsupport::TempRoot fresh;
  ASSERT_EQ(Run({"import", saved}).status, 0);
  EXPECT_EQ(ExportAll(), exported);
}

// The bad line comes last, after valid ones that would change HVOPort1 and create SOFTWARE\New.
// Comparing whole exports shows that neither happened.
TEST_F(KvtregTest, AnImportWithAnErrorChangesNothingAndNamesTheLine) {
  ASSERT_EQ(Run({"write", kConfiguration, "HVOPort1", "dword:1b58"}).status, 0);
  const std::string before = ExportAll();
  const std::string bad =
      "[SYSTEM\\CurrentControlSet\\Services\\VORX\\Configuration]\n"
      "\"HVOPort1\"=dword:00000001\n"
      "[SOFTWARE\\New]\n"
      "\"x\"=dword:00000002\n"
      "\"y\"=dword:zz\n";
  Result r = Run({"import", File("bad.txt", bad)});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.output.find("bad.txt:5: a dword takes 1 to 8 hex digits; nothing was imported"), std::string::npos)
      << r.output;
  EXPECT_EQ(ExportAll(), before);
}

// HVOPort1 is in both places and keeps 1b58, while LoggingLevel is only in the file and gets
// added.
TEST_F(KvtregTest, KeepExistingLoadsDefaultsWithoutOverwriting) {
  ASSERT_EQ(Run({"write", kConfiguration, "HVOPort1", "dword:1b58"}).status, 0);
  const std::string defaults = File("defaults.txt",
                                    "[SYSTEM\\CurrentControlSet\\Services\\VORX\\Configuration]\n"
                                    "\"HVOPort1\"=dword:00000000\n"
                                    "\"LoggingLevel\"=dword:0000000a\n");
  ASSERT_EQ(Run({"import", "--keep-existing", defaults}).status, 0);
  EXPECT_EQ(Run({"read", kConfiguration, "HVOPort1"}).output, "dword:00001b58\n");
  EXPECT_EQ(Run({"read", kConfiguration, "LoggingLevel"}).output, "dword:0000000a\n");
}

TEST_F(KvtregTest, HelpAndMistakes) {
  Result help = Run({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.output.find("usage: kvtreg"), std::string::npos);
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  // Status 2 stands for a command line that is refused and 1 for an operation that failed. The
  // last two cases name the root, once by prefix and once by the empty path; it opens, and the
  // deletion is then refused.
  const Case cases[] = {
      {{}, 2, "no command given"},
      {{"frobnicate"}, 2, "unknown command frobnicate"},
      {{"read", "K"}, 2, "wrong number of arguments for read"},
      {{"write", "K", "v", "dword:xyz"}, 2, "bad DATA"},
      {{"import"}, 2, "import takes"},
      {{"import", "/nonexistent/file"}, 1, "cannot read /nonexistent/file"},
      {{"list", "SOFTWARE\\\\Bad"}, 1, "error 161"},
      {{"delete", "--key"}, 2, "delete takes"},
      {{"delete", "--tree", "HKLM"}, 2, "cannot be deleted"},
      {{"delete", "--key", ""}, 2, "cannot be deleted"},
  };
  // Gives the registry something to lose, so that the read after the loop can show that the
  // refused deletions left it alone.
  ASSERT_EQ(Run({"write", kConfiguration, "HVOPort1", "dword:1b58"}).status, 0);
  for (const Case& c : cases) {
    Result r = Run(c.args);
    EXPECT_EQ(r.status, c.status) << r.output;
    EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
  }
  EXPECT_EQ(Run({"read", kConfiguration, "HVOPort1"}).output, "dword:00001b58\n");
}

}  // namespace

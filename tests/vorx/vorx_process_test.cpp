// VORX as a real process: its start-up against ZebManager's pipe (played by
// a fake that keeps a journal of VORX's requests), a second instance, the
// ways it stops, and vorxctl on its control socket.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <sstream>

#include "fake_zebmanager.h"
#include "nettest/netns.h"
#include "outside/zbm_wire.h"
#include "platform/path.h"
#include "platform/registry.h"
#include "testsupport/child_process.h"
#include "testsupport/notify_socket.h"
#include "testsupport/temp_root.h"
#include "testsupport/wait.h"

namespace kvt {
namespace {

using namespace std::chrono_literals;
using testsupport::ChildProcess;
using testsupport::ReadFile;
using testsupport::WaitForText;
namespace req = zbmwire::req;

// The version in this text is also the CurrentVersion value that the first start writes to the
// registry.
constexpr const char* kBanner = "Running the RELEASE version of VORX, version 36.160.50.12";
constexpr const char* kPipeClosed = "***ZBM has closed the pipe to the VORX; shutting down.";

// Each test runs VORX under a temporary root of its own, so log, exit file and registry start
// empty. Tests usually wait for READY=1 before they act, and read the exit file after the process
// has ended.
class VorxProcessTest : public ::testing::Test {
 protected:
  // Tests open the registry in their own process too. It is closed here, while root_ still exists,
  // because members are destroyed only after TearDown.
  void TearDown() override { registry::CloseDatabase(); }

  // Not part of SetUp, because some tests need VORX to find no ZebManager and one runs the real
  // program.
  void StartZebManager() {
    zbm_.emplace();
    ASSERT_TRUE(zbm_->serving());
  }
  // Puts the program in front of the arguments and hands VORX the notify socket, without which
  // NextNotify would have nothing to read. Another program path can be given to run a copy from a
  // different folder.
  std::unique_ptr<ChildProcess> Start(std::vector<std::string> args, const std::string& output,
                                      std::filesystem::path program = testsupport::BinDir() / "vorx") {
    args.insert(args.begin(), program.native());
    return std::make_unique<ChildProcess>(
        ChildProcess::Options{args, {{"NOTIFY_SOCKET", notify_.path()}}, root_.path() / output});
  }
  // Returns while vorxctl is still running, as following the trace needs; RunVorxctl is the
  // variant that waits.
  std::unique_ptr<ChildProcess> Vorxctl(std::vector<std::string> args, const std::string& output) {
    args.insert(args.begin(), "vorxctl");
    return testsupport::StartProgram(std::move(args), root_.path() / output);
  }
  // The exit status and output of a vorxctl that runs to its end.
  std::pair<int, std::string> RunVorxctl(std::vector<std::string> args) {
    // The counter gives each run its own output file, vorxctl-1.txt, vorxctl-2.txt and so on, so a
    // later run cannot be mistaken for an earlier one. A run that is not over in 20 s yields
    // status -1.
    auto child = Vorxctl(std::move(args), "vorxctl-" + std::to_string(++runs_) + ".txt");
    int status = child->Wait(20s).value_or(-1);
    return {status, child->Output()};
  }
  // READY=1 says that VORX has started up.
  std::string NextNotify() { return notify_.Next(30s); }
  std::string Log() const { return ReadFile(root_.log_folder() / "VORX.log"); }
  // The exit code as a decimal number and a newline. It can hold codes that do not fit a process's
  // exit status.
  std::string ExitFile() const { return ReadFile(path::RunDir() / "VORX.exit"); }
  // Entries of the log file with that text: "LEVEL MODULE NUMBER TEXT" after
  // the time and process.
  std::vector<std::string> LogEntries(const std::string& text) const {
    // The text is looked for from the "] " that ends the time and process, and the entry returned
    // starts right after it, for example "1 VORX 3000 ..." for a fatal line. Tests can so compare
    // level, module and number without knowing the time.
    std::vector<std::string> out;
    std::istringstream in(Log());
    for (std::string line; std::getline(in, line);) {
      std::size_t at = line.find("] ");
      if (at != std::string::npos && line.find(text, at) != std::string::npos) out.push_back(line.substr(at + 2));
    }
    return out;
  }
  bool LogHasFatalLine() const {
    std::istringstream in(Log());
    for (std::string line; std::getline(in, line);) {
      std::size_t at = line.find("] ");
      // Level 1 marks a fatal line. The blank is compared as well, so that a level with more
      // digits would not match.
      if (at != std::string::npos && line.compare(at + 2, 2, "1 ") == 0) return true;
    }
    return false;
  }
  std::vector<std::uint16_t> RequestCodes() {
    std::vector<std::uint16_t> codes;
    for (const vorxtest::SeenRequest& r : zbm_->Journal()) codes.push_back(r.code);
    return codes;
  }

  // The order of the members matters: notify_ is built from root_'s path, and members are
  // destroyed in reverse, so the fake ZebManager and the socket are gone before the folder is.
  testsupport::TempRoot root_;
  testsupport::NotifySocket notify_{root_.path() / "notify"};
  std::optional<vorxtest::FakeZebManager> zbm_;
  int runs_ = 0;
};

TEST_F(VorxProcessTest, StartsUpAgainstZebManagerAndStopsOrdinarilyOnSigterm) {
  StartZebManager();
  auto vorx = Start({"--service"}, "vorx.txt");
  ASSERT_EQ(NextNotify(), "READY=1") << vorx->Output() << Log();

  // The banner as a banner line (level 4, event id 0x40FF03E8), the
  // connecting line for an empty command line.
  EXPECT_EQ(LogEntries(kBanner), std::vector<std::string>{std::string("4 VORX 1090454504 ") + kBanner}) << Log();
  EXPECT_EQ(LogEntries("Connecting to the ZebManager.").size(), 1u) << Log();
  // Logged once the service is reported ready.
  EXPECT_TRUE(WaitForText(root_.log_folder() / "VORX.log", "VORX has been started as an NT service.", 10s)) << Log();

  // Identified, then the WELQ channel (request id 0, channel kind 0) and
  // the switch configuration (request id 0).
  ASSERT_TRUE(zbm_->WaitForRequests(req::kSwitchConfiguration, 1, 5000));
  // The switch configuration is the last of the three requests expected, so once it has come the
  // two before it are in the journal as well. The size check protects the fixed indexes used next.
  std::vector<vorxtest::SeenRequest> journal = zbm_->Journal();
  ASSERT_GE(journal.size(), 3u);
  EXPECT_EQ(journal[0].code, req::kClientIdentify);
  zbmwire::ClientIdentification id;
  zbmwire::DecodeClientIdentification(journal[0].payload, &id);
  EXPECT_EQ(id.file_name, "vorx");
  EXPECT_EQ(journal[1].code, req::kSignalingChannelOpen);
  EXPECT_EQ(journal[1].request_id, 0u);
  zbmwire::SignalingChannelOpen open;
  ASSERT_EQ(zbmwire::DecodeSignalingChannelOpen(journal[1].payload, &open), err::kSuccess);
  EXPECT_EQ(open.type, zbmwire::kChannelWelq);
  EXPECT_EQ(journal[2].code, req::kSwitchConfiguration);
  EXPECT_EQ(journal[2].request_id, 0u);

  vorx->Signal(SIGTERM);
  EXPECT_EQ(vorx->Wait(20s), std::optional<int>(0)) << vorx->Output() << Log();
  // The messages are queued, so this one can be read after the process has ended. It being the
  // next one shows that nothing else was told since READY=1.
  EXPECT_EQ(NextNotify(), "STOPPING=1");
  EXPECT_EQ(ExitFile(), "0\n");
  EXPECT_EQ(LogEntries("VORX has received the QUIT msg.").size(), 1u) << Log();
  EXPECT_EQ(LogEntries("***** VORX is being shut down.").size(), 1u) << Log();
  EXPECT_FALSE(LogHasFatalLine()) << Log();
  // The fake's reader thread may still be at work when VORX has exited, hence a wait and not a
  // plain look at the journal.
  ASSERT_TRUE(zbm_->WaitForRequests(req::kClientDisconnect, 1, 5000)) << "VORX said goodbye";

  // A first start on an empty registry wrote what VORX owns.
  registry::CloseDatabase();
  std::string version;
  EXPECT_EQ(registry::ReadString("SOFTWARE\\Quorel Networks\\Pelivox Terminal Proxy Server", "CurrentVersion",
                                 &version),
            err::kSuccess);
  EXPECT_EQ(version, "36.160.50.12");
  std::uint32_t high = 0;
  EXPECT_EQ(registry::ReadDword("SOFTWARE\\Quorel Networks\\Pelivox Terminal Proxy Server", "HighPriorityEnabled",
                                &high),
            err::kSuccess);
  EXPECT_EQ(high, 1u);
  registry::Key service;
  ASSERT_EQ(registry::OpenKey("SYSTEM\\CurrentControlSet\\Services\\VORX\\Configuration", &service), err::kSuccess);
  std::vector<std::uint8_t> features, language;
  registry::Type type = registry::kNone;
  EXPECT_EQ(service.QueryValue("FeatureInfo", &type, &features), err::kSuccess);
  EXPECT_EQ(features.size(), 507u);
  // Building the string from a pointer stops at the first NUL, so only the text at the start of
  // the 507 bytes is compared.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(features.data())), "Hot Desking");
  EXPECT_EQ(service.QueryValue("LanguageCode", &type, &language), err::kSuccess);
  EXPECT_EQ(language, std::vector<std::uint8_t>{0});
}

TEST_F(VorxProcessTest, AFeatureCodeApplicationRegistersOnThePipeAndIsAnswered) {
  StartZebManager();
  auto vorx = Start({"--service"}, "vorx.txt");
  ASSERT_EQ(NextNotify(), "READY=1") << vorx->Output() << Log();
  // kvt-pxq registers for feature 5, then asks for a session on a DN no set
  // has: VORX answers code 2 with no set (255) and result 2.
  const std::string script = "{ echo 'sleep 1'; echo 'session 9999'; echo 'sleep 1'; echo quit; } | " +
                             (testsupport::BinDir() / "kvt-pxq").string() + " --feature 5";
  ChildProcess pxq({{"/bin/sh", "-c", script}, {}, root_.path() / "pxq.txt"});
  ASSERT_TRUE(pxq.started());
  EXPECT_TRUE(WaitForText(root_.log_folder() / "VORX.log", " PXQ application [F*95] registering.", 10s)) << Log();
  ASSERT_EQ(pxq.Wait(20s), std::optional<int>(0)) << pxq.Output();
  // value1 repeats the DN that was asked for. The output is searched only after kvt-pxq has ended,
  // when it is complete.
  EXPECT_NE(pxq.Output().find("code 2 set 255 value1 9999 value2 2"), std::string::npos) << pxq.Output();
  vorx->Signal(SIGTERM);
  EXPECT_EQ(vorx->Wait(20s), std::optional<int>(0)) << vorx->Output() << Log();
}

TEST_F(VorxProcessTest, TheMediaObjectsStartWithVorxAndStopWithNothingLeftOver) {
  StartZebManager();
  // Built by hand because Start has no way to pass the extra variable that turns on the BAXTI
  // journal. The journal's name is relative, and the file is read from the root below.
  auto vorx = std::make_unique<ChildProcess>(
      ChildProcess::Options{{(testsupport::BinDir() / "vorx").native(), "--service"},
                            {{"NOTIFY_SOCKET", notify_.path()}, {"KVT_BAXTI_JOURNAL", "baxti-journal.txt"}},
                            root_.path() / "vorx.txt"});
  ASSERT_EQ(NextNotify(), "READY=1") << vorx->Output() << Log();
  EXPECT_EQ(LogEntries("VORX Media object initialized for 92 clients").size(), 1u) << Log();
  // The emulator's hand names sets by stnx; none has registered yet.
  auto [status, output] = RunVorxctl({"baxti", "connect", "0x120", "0x121"});
  // A well-formed command naming unregistered sets and a command without its sets both end with
  // status 1; only the first is checked for its message.
  EXPECT_EQ(status, 1) << output;
  EXPECT_NE(output.find("no media endpoint registered with stnx 0x120"), std::string::npos) << output;
  EXPECT_EQ(RunVorxctl({"baxti", "connect"}).first, 1);

  vorx->Signal(SIGTERM);
  EXPECT_EQ(vorx->Wait(20s), std::optional<int>(0)) << vorx->Output() << Log();
  EXPECT_EQ(LogEntries("VORX Media object teardown").size(), 1u) << Log();
  EXPECT_FALSE(LogHasFatalLine()) << Log();
  // Read after VORX has exited, so the terminate call is in it. One initialize and one terminate
  // show that the pair is balanced and that neither was repeated.
  const std::string journal = ReadFile(root_.path() / "baxti-journal.txt");
  std::size_t initialize = 0, terminate = 0;
  std::istringstream in(journal);
  for (std::string line; std::getline(in, line);) {
    if (line.find("call BAXTI_Initialize") != std::string::npos) ++initialize;
    if (line.find("call BAXTI_Terminate") != std::string::npos) ++terminate;
  }
  EXPECT_EQ(initialize, 1u) << journal;
  EXPECT_EQ(terminate, 1u) << journal;
  // The leftover message is looked for in each file of the log folder, not just in VORX.log.
  for (const auto& file : std::filesystem::directory_iterator(root_.log_folder())) {
    EXPECT_EQ(ReadFile(file.path()).find("outstanding MP instances"), std::string::npos) << file.path();
  }
}

TEST_F(VorxProcessTest, AZebManagerHostOnTheCommandLineIsNotAnnouncedAsTheLocalOne) {
  StartZebManager();
  auto vorx = Start({"--service", "127.0.0.1"}, "vorx.txt");
  ASSERT_EQ(NextNotify(), "READY=1") << vorx->Output() << Log();
  // VORX still reaches the same fake over the pipe with a host given. Only the line about
  // connecting, which the first test finds once, must be absent.
  EXPECT_TRUE(zbm_->WaitForRequests(req::kSignalingChannelOpen, 1, 5000));
  EXPECT_EQ(LogEntries(kBanner).size(), 1u);
  EXPECT_TRUE(LogEntries("Connecting to the ZebManager.").empty()) << Log();
  vorx->Signal(SIGTERM);
  EXPECT_EQ(vorx->Wait(20s), std::optional<int>(0)) << vorx->Output();
}

TEST_F(VorxProcessTest, ASecondInstanceEndsWith1056AndTheFirstStaysUp) {
  StartZebManager();
  auto first = Start({"--service"}, "first.txt");
  ASSERT_EQ(NextNotify(), "READY=1") << first->Output() << Log();

  auto second = Start({"--service"}, "second.txt");
  // An exit status has only 8 bits, and 1056 would be cut to 32 (1056 - 4 * 256). The second
  // instance therefore exits with 255 and leaves the full code in the exit file and in its output.
  EXPECT_EQ(second->Wait(20s), std::optional<int>(255)) << second->Output();
  EXPECT_EQ(ExitFile(), "1056\n");
  EXPECT_NE(second->Output().find("VORX exit code 1056"), std::string::npos) << second->Output();
  // Both instances would log to the same file, so a second banner would show here.
  EXPECT_EQ(LogEntries(kBanner).size(), 1u) << "the second started nothing";

  // The second asked the first to show itself over the first's control
  // socket; a request refused or left unanswered would be reported here.
  EXPECT_NE(second->Output().find("VORX is already running\n"), std::string::npos) << second->Output();
  EXPECT_EQ(second->Output().find("did not answer"), std::string::npos) << second->Output();

  EXPECT_TRUE(first->Running());
  // A menu request that is answered shows that the first instance still serves its control socket,
  // not merely that its process exists.
  auto [status, output] = RunVorxctl({"menu"});
  EXPECT_EQ(status, 0) << output;
  first->Signal(SIGTERM);
  EXPECT_EQ(first->Wait(20s), std::optional<int>(0)) << first->Output();
  // The second instance left 1056 in this file; the ordinary stop of the first one replaces it.
  EXPECT_EQ(ExitFile(), "0\n");
}

TEST_F(VorxProcessTest, ZebManagerClosingItsPipeShutsVorxDownWithExitCode1) {
  StartZebManager();
  auto vorx = Start({"--service"}, "vorx.txt");
  ASSERT_EQ(NextNotify(), "READY=1") << vorx->Output() << Log();
  // Dropping the pipe waits for the last of VORX's opening requests, so the test covers a running
  // VORX and not a start-up that fails.
  ASSERT_TRUE(zbm_->WaitForRequests(req::kSwitchConfiguration, 1, 5000));

  zbm_->DropClients();
  EXPECT_EQ(vorx->Wait(20s), std::optional<int>(1)) << vorx->Output() << Log();
  EXPECT_EQ(ExitFile(), "1\n");
  // Level 1 and number 3000 mark the fatal line, and it must be there just once.
  EXPECT_EQ(LogEntries(kPipeClosed), std::vector<std::string>{std::string("1 VORX 3000 ") + kPipeClosed}) << Log();
  // The shutdown ran after the fatal line; the quit message left the code at 1.
  const std::string log = Log();
  EXPECT_LT(log.find(kPipeClosed), log.find("***** VORX is being shut down.")) << log;
  // The QUIT line belongs to the stop by SIGTERM. Its absence here tells the two ways of stopping
  // apart.
  EXPECT_TRUE(LogEntries("VORX has received the QUIT msg.").empty()) << log;
  EXPECT_EQ(LogEntries("*** VORX Shutdown condition 1.").size(), 1u) << log;
}

// The names of the process's threads.
std::vector<std::string> ThreadNames(pid_t pid) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::string name = ReadFile(task.path() / "comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    names.push_back(name);
  }
  return names;
}

bool HasThread(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// VORX runs twice on one root: first in the ordinary setting, where the three threads must exist,
// then as a remote gateway, where they must not. Without the first run a misspelt or renamed
// thread would let the second pass.
TEST_F(VorxProcessTest, InTheRemoteGatewaySettingNoTransportIsStarted) {
  StartZebManager();
  const char* const kTransportThreads[] = {"rudp", "rx", "pelivox"};
  {
    auto vorx = Start({"--service"}, "ordinary.txt");
    ASSERT_EQ(NextNotify(), "READY=1") << vorx->Output() << Log();
    const std::vector<std::string> names = ThreadNames(vorx->pid());
    for (const char* name : kTransportThreads) EXPECT_TRUE(HasThread(names, name)) << name;
    vorx->Signal(SIGTERM);
    ASSERT_EQ(vorx->Wait(20s), std::optional<int>(0)) << vorx->Output();
    // Takes the first run's goodbye out of the queue; otherwise the wait for READY=1 of the second
    // run would get it.
    EXPECT_EQ(NextNotify(), "STOPPING=1");
  }
  {
    // The block ends the key's life before the database is closed, and the setting is in place
    // before the second VORX starts.
    registry::Key service;
    ASSERT_EQ(registry::CreateKey("SYSTEM\\CurrentControlSet\\Services\\VORX\\Configuration", &service),
              err::kSuccess);
    ASSERT_EQ(service.SetDword("RemoteGatewayMode", 1), err::kSuccess);
  }
  registry::CloseDatabase();
  auto vorx = Start({"--service"}, "remote.txt");
  ASSERT_EQ(NextNotify(), "READY=1") << vorx->Output() << Log();
  const std::vector<std::string> names = ThreadNames(vorx->pid());
  for (const char* name : kTransportThreads) EXPECT_FALSE(HasThread(names, name)) << name;
  vorx->Signal(SIGTERM);
  EXPECT_EQ(vorx->Wait(20s), std::optional<int>(0)) << vorx->Output() << Log();
  // Both runs append to the same log, so two shutdowns are expected: one of each run.
  EXPECT_EQ(LogEntries("***** VORX is being shut down.").size(), 2u) << Log();
  EXPECT_FALSE(LogHasFatalLine()) << Log();
}

TEST_F(VorxProcessTest, WithoutZebManagerTheStartUpFailsWithExitCode1) {
  // No fake is started, so there is no pipe to connect to. With --window the trace goes to the
  // program's output, where the last checks look for it.
  auto vorx = Start({"--window"}, "vorx.txt");
  EXPECT_EQ(vorx->Wait(20s), std::optional<int>(1)) << vorx->Output() << Log();
  EXPECT_EQ(ExitFile(), "1\n");
  EXPECT_EQ(LogEntries("*** Unable to connect to the ZebManager; error 2").size(), 1u) << Log();
  // The terminal shows the trace, the shutdown's lines included.
  EXPECT_NE(vorx->Output().find(kBanner), std::string::npos) << vorx->Output();
  EXPECT_NE(vorx->Output().find("***** VORX is being shut down."), std::string::npos) << vorx->Output();
}

TEST_F(VorxProcessTest, AServiceWhoseStartUpFailsNeverSaysItIsReady) {
  auto vorx = Start({"--service"}, "vorx.txt");
  // The process has ended before the messages are drained. The loop then reads until a wait of
  // half a second brings nothing, which NextNotify's 30 s would make slow.
  EXPECT_EQ(vorx->Wait(20s), std::optional<int>(1)) << vorx->Output() << Log();
  // Whatever it told has arrived by now.
  for (std::string told = notify_.Next(500ms); !told.empty(); told = notify_.Next(500ms))
    EXPECT_NE(told, "READY=1") << Log();
  EXPECT_TRUE(LogEntries("VORX has been started as an NT service.").empty()) << Log();
}

TEST_F(VorxProcessTest, AFailedStartUpWithoutARegisteredLogStillReportsFailure) {
  // The log folder cannot be made: VORX goes on with the trace alone.
  std::ofstream(root_.path() / "not-a-folder") << "x";
  // QRLogs names a folder below a plain file, so creating it must fail whatever rights the test
  // runs with. Start is not used because it cannot pass this variable.
  auto vorx = std::make_unique<ChildProcess>(ChildProcess::Options{
      {(testsupport::BinDir() / "vorx").native(), "--window"},
      {{"QRLogs", (root_.path() / "not-a-folder" / "logs").native()}},
      root_.path() / "vorx.txt"});
  EXPECT_EQ(vorx->Wait(20s), std::optional<int>(1)) << vorx->Output();
  EXPECT_EQ(ExitFile(), "1\n");
  // There is no log file to read in this setting, so both errors are looked for in the program's
  // own output. Finding the second shows that the start-up went on after the first.
  const std::string trace = vorx->Output();
  EXPECT_NE(trace.find("*** Unable to register with logging sub-system; error"), std::string::npos) << trace;
  EXPECT_NE(trace.find("*** Unable to connect to the ZebManager; error 2"), std::string::npos) << trace;
}

TEST_F(VorxProcessTest, VorxctlFollowsTheTraceAndRunsMenuCommands) {
  StartZebManager();
  auto vorx = Start({"--service"}, "vorx.txt");
  ASSERT_EQ(NextNotify(), "READY=1") << vorx->Output() << Log();

  // The follower is started after READY=1, when the banner has already been written. Seeing the
  // banner in its output therefore proves that earlier trace text is sent too.
  auto trace = Vorxctl({"trace"}, "trace.txt");
  // What the trace held before the follower came, then what comes after.
  ASSERT_TRUE(WaitForText(trace->output_path(), kBanner, 10s)) << trace->Output();
  ASSERT_TRUE(WaitForText(trace->output_path(), "VORX is monitoring the following IP addresses on", 10s));

  // An item can be named or given by its number: rx-stimulus is 291, and 290 is tx-pelivox. Each
  // command switches its item on, and the list below shows both on while 289, which was not
  // touched, stays off.
  auto [status, output] = RunVorxctl({"menu", "rx-stimulus"});
  EXPECT_EQ(status, 0) << output;
  std::tie(status, output) = RunVorxctl({"menu", "290"});
  EXPECT_EQ(status, 0) << output;
  std::tie(status, output) = RunVorxctl({"menu"});
  EXPECT_EQ(status, 0) << output;
  EXPECT_NE(output.find("291 rx-stimulus   on     Received stimulus messages"), std::string::npos) << output;
  EXPECT_NE(output.find("290 tx-pelivox    on     Sent PELIVOX"), std::string::npos) << output;
  EXPECT_NE(output.find("289 rx-pelivox    off    Received PELIVOX"), std::string::npos) << output;

  // The item works as a switch: the first use disables the text output and greys the other item
  // checked here, the second enables it again. The follower gets both announcements.
  std::tie(status, output) = RunVorxctl({"menu", "disable-all"});
  EXPECT_EQ(status, 0) << output;
  EXPECT_TRUE(WaitForText(trace->output_path(), "Text output disabled", 10s)) << trace->Output();
  std::tie(status, output) = RunVorxctl({"menu"});
  EXPECT_NE(output.find("291 rx-stimulus   greyed"), std::string::npos) << output;
  std::tie(status, output) = RunVorxctl({"menu", "disable-all"});
  EXPECT_TRUE(WaitForText(trace->output_path(), "Text output enabled", 10s)) << trace->Output();

  // Two kinds of failure have different codes. Status 1 is a menu item VORX does not have, by
  // number or by name; status 2 is a command line vorxctl does not accept, an unknown command or a
  // wrong word after trace.
  std::tie(status, output) = RunVorxctl({"menu", "999"});
  EXPECT_EQ(status, 1);
  EXPECT_NE(output.find("error 50"), std::string::npos) << output;
  std::tie(status, output) = RunVorxctl({"menu", "no-such-item"});
  EXPECT_EQ(status, 1);
  std::tie(status, output) = RunVorxctl({"frobnicate"});
  EXPECT_EQ(status, 2);
  std::tie(status, output) = RunVorxctl({"trace", "undump"});
  EXPECT_EQ(status, 2) << output;

  // The follower sees the stop and ends with VORX.
  vorx->Signal(SIGTERM);
  EXPECT_EQ(vorx->Wait(20s), std::optional<int>(0)) << vorx->Output();
  // The follower has to end by itself with status 0 when VORX goes; the test sends it no signal.
  EXPECT_EQ(trace->Wait(10s), std::optional<int>(0)) << trace->Output();
  std::tie(status, output) = RunVorxctl({"menu"});
  // With VORX gone the same menu command fails with status 1 and says why.
  EXPECT_EQ(status, 1);
  EXPECT_NE(output.find("cannot reach VORX"), std::string::npos) << output;
}

TEST_F(VorxProcessTest, FirmwareFilesBesideTheProgramGiveTheirVersions) {
  StartZebManager();
  // A copy of the program in a folder of its own, with two download files.
  const std::filesystem::path bin = root_.path() / "bin";
  std::filesystem::create_directories(bin);
  // The files are looked for beside the running program, so VORX is copied to a folder where the
  // test can put its own.
  std::filesystem::copy_file(testsupport::BinDir() / "vorx", bin / "vorx");
  // The marker stands after 1500 other bytes, so it has to be searched for. The 07 in it is the
  // length of the version that follows: "1.23.45" has 7 characters, and in the second file the
  // reading must stop after "9.87.65" and leave out "tail".
  std::ofstream(bin / "q6104.ROM", std::ios::binary) << std::string(1500, '\xAA') << "FW Version Len07" << "1.23.45";
  std::ofstream(bin / "Q6108PHASE2.rom", std::ios::binary) << "FW Version Len07" << "9.87.65" << "tail";
  auto vorx = Start({"--service"}, "vorx.txt", bin / "vorx");
  ASSERT_EQ(NextNotify(), "READY=1") << vorx->Output() << Log();
  EXPECT_EQ(LogEntries("Firmware Version of the Q6104 download file is 1.23.45").size(), 1u) << Log();
  EXPECT_EQ(LogEntries("Firmware Version of the Q6108 Phase 2 download file is 9.87.65").size(), 1u) << Log();
  // No such file was put in the folder. That costs one log line, and the start-up still reached
  // READY=1.
  EXPECT_EQ(LogEntries("*** Unable to extract the FW version from the download file Q6102.ROM").size(), 1u);
  vorx->Signal(SIGTERM);
  EXPECT_EQ(vorx->Wait(20s), std::optional<int>(0)) << vorx->Output();
}

TEST_F(VorxProcessTest, AgainstTheRealZebManagerVorxConnectsAndStopsWhenZebManagerGoes) {
  const std::filesystem::path bin = testsupport::BinDir();
  // These two programs may be absent from a build, and the test is then skipped instead of failed.
  if (!std::filesystem::exists(bin / "zebmanager") || !std::filesystem::exists(bin / "kvt-core-emu"))
    GTEST_SKIP() << "ZebManager or the core emulator is not built";
  // The order is that of the connections: the core makes the switchlink pipe, ZebManager is
  // started once that exists, and VORX once ZebManager listens. Each wait keeps the next program
  // from connecting too early.
  auto core = testsupport::StartProgram({"kvt-core-emu"}, root_.path() / "core.txt");
  ASSERT_TRUE(testsupport::WaitUntil([] { return std::filesystem::exists(path::PipeDir() / "switchlink"); }, 10s));
  auto zebmanager = testsupport::StartProgram({"zebmanager", "--service"}, root_.path() / "zebmanager.txt");
  const std::filesystem::path zbm_log = root_.log_folder() / "ZebManager.log";
  ASSERT_TRUE(WaitForText(zbm_log, "Listen for clients", 30s)) << zebmanager->Output() << ReadFile(zbm_log);

  auto vorx = Start({"--service"}, "vorx.txt");
  ASSERT_EQ(NextNotify(), "READY=1") << vorx->Output() << Log();
  EXPECT_TRUE(WaitForText(zbm_log, "file name set to vorx", 10s)) << ReadFile(zbm_log);
  EXPECT_EQ(LogEntries(kBanner).size(), 1u);
  // The WELQ channel is opened and set up, and the switch configuration is
  // asked for, as ZebManager logs them; the core then gets VORX's DN queries
  // on the WELQ port.
  EXPECT_TRUE(WaitForText(zbm_log, "vorx (0) Req 0: signaling channel open - type = 0", 10s)) << ReadFile(zbm_log);
  EXPECT_TRUE(WaitForText(zbm_log, "vorx (0) Rsp 0: signaling channel configure - result = 0", 10s))
      << ReadFile(zbm_log);
  EXPECT_TRUE(WaitForText(zbm_log, "vorx (0) Rsp 0: switch configuration - result = 0", 10s)) << ReadFile(zbm_log);
  EXPECT_TRUE(WaitForText(root_.logs() / "kvt-core-emu.journal", "rx send handle=FFFF what=0 len=23 data=7217", 10s));

  // ZebManager is stopped while VORX is still connected. The outcome must match that of the fake
  // dropping its clients: exit code 1, one fatal line and one shutdown.
  zebmanager->Signal(SIGTERM);
  EXPECT_EQ(vorx->Wait(30s), std::optional<int>(1)) << vorx->Output() << Log();
  EXPECT_EQ(LogEntries(kPipeClosed), std::vector<std::string>{std::string("1 VORX 3000 ") + kPipeClosed}) << Log();
  EXPECT_EQ(LogEntries("***** VORX is being shut down.").size(), 1u) << Log();
  EXPECT_EQ(ExitFile(), "1\n");
  // Only that ZebManager and the core come to an end is required here, not with which status. The
  // core goes last.
  EXPECT_TRUE(zebmanager->Wait(30s).has_value()) << zebmanager->Output();
  core->Signal(SIGTERM);
  EXPECT_TRUE(core->Wait(30s).has_value());
}

// Seven addresses, in the hosts file in an order of their own.
nettest::Layout SevenAddresses() {
  nettest::Layout layout;
  // The hosts entries below use this same name, so looking up the machine's own name gives the
  // seven addresses.
  layout.host_name = "kvt-vorx-host";
  layout.devices = {"kvt0"};
  layout.addresses = {
      {"lo", "10.7.0.1/24"},     {"lo", "10.7.0.2/24"},   {"lo", "10.9.1.1/16"},   {"lo", "172.20.5.1/12"},
      {"lo", "192.168.77.1/25"}, {"kvt0", "10.8.0.1/16"}, {"kvt0", "10.8.0.2/16"},
  };
  for (const char* a : {"192.168.77.1", "10.8.0.2", "10.7.0.1", "172.20.5.1", "10.9.1.1", "10.8.0.1", "10.7.0.2"})
    layout.hosts.emplace_back(a, "kvt-vorx-host");
  return layout;
}

TEST_F(VorxProcessTest, TheFirstFiveAddressesAreMonitoredInTheResolversOrder) {
  // Must come before the fake and VORX are started, so that they run with this network and not the
  // machine's own.
  KVT_IN_NET_NAMESPACE(SevenAddresses());
  StartZebManager();
  auto vorx = Start({"--service"}, "vorx.txt");
  ASSERT_EQ(NextNotify(), "READY=1") << vorx->Output() << Log();
  std::vector<std::string> monitored;
  std::istringstream in(Log());
  // The addresses are separate log lines with nothing to mark them, so they are collected between
  // the heading and the empty entry that closes the list.
  bool after_heading = false;
  for (std::string line; std::getline(in, line);) {
    if (line.find("VORX is monitoring the following IP addresses on kvt-vorx-host:") != std::string::npos) {
      after_heading = true;
      continue;
    }
    if (!after_heading) continue;
    // The event id and its blank take 11 characters, and what follows is the text. The two blanks
    // after an address belong to it, so the expected values carry them too.
    const std::string text = line.substr(line.find("1090454504 ") + 11);
    if (text.empty()) break;  // the "\r\n" that ends the list
    monitored.push_back(text);
  }
  EXPECT_EQ(monitored, (std::vector<std::string>{"192.168.77.1  ", "10.8.0.2  ", "10.7.0.1  ", "172.20.5.1  ",
                                                 "10.9.1.1  "}))
      << Log();
  EXPECT_NE(Log().find("NIC subnet masks successfully retreived from OS."), std::string::npos);
  vorx->Signal(SIGTERM);
  EXPECT_EQ(vorx->Wait(20s), std::optional<int>(0)) << vorx->Output();
}

}  // namespace
}  // namespace kvt

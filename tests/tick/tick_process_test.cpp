// VORX's tick, watchdog and debug commands in the real chain: kvt-core-emu,
// zebmanager and vorx as services and kvt-ipset's sets, in a private root
// with the packaged registry. What a set gets is read with its delivery
// times; the commands go through vorxctl.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/service.h"
#include "testsupport/child_process.h"
#include "testsupport/host_address.h"
#include "testsupport/notify_socket.h"
#include "testsupport/temp_root.h"
#include "testsupport/wait.h"
#include "zbmtest/process.h"

namespace kvt {
namespace {

using namespace std::chrono_literals;
using testsupport::ChildProcess;
using testsupport::ReadFile;

constexpr const char* kVorxKey = "SYSTEM\\CurrentControlSet\\Services\\VORX\\Configuration";
constexpr const char* kCodecsKey = "SOFTWARE\\Quorel Networks\\PELIVOX Terminal Proxy Server\\Codecs";

// The search goes on one character after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa".
std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Milliseconds of the steady clock, which a change of the wall time does not move. The watchdog
// test compares them with the delivery times kvt-ipset reports, so both have to come from the same
// clock.
std::int64_t MonotonicMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Each test gets its own root, port and processes. StartChain has to come before StartSets,
// because the sets are counted in the log of the running VORX. Commands go in through Cli or
// Vorxctl, and their effects are read back from VORX's log, from kvt-ipset's answers or from the
// dump.
class TickChainTest : public ::testing::Test {
 protected:
  // The port falls between 20000 and 39999; process 41234 gets 21234. A fatal failure here keeps
  // the test body from running.
  void SetUp() override {
    // A transport port of this test's own, so that chains side by side never meet.
    port_ = static_cast<std::uint16_t>(20000 + ::getpid() % 20000);
    // The import comes first, so that the values written after it stand over the packaged ones.
    ASSERT_EQ(Kvtreg({"import", (testsupport::SourceDir() / "packaging" / "default-registry.txt").string()}), 0);
    char dword[32];
    // The value is written as eight hex digits: port 21234 becomes dword:000052f2.
    std::snprintf(dword, sizeof dword, "dword:%08x", port_);
    ASSERT_EQ(Kvtreg({"write", kVorxKey, "HVOPort1", dword}), 0);
    // ZebManager publishes the address the sets reach VORX on.
    std::snprintf(dword, sizeof dword, "dword:%08x", testsupport::FirstHostAddressValue());
    ASSERT_EQ(Kvtreg({"write", "SYSTEM\\CurrentControlSet\\Services\\ZebManager\\Configuration",
                      "PublishedIpAddress", dword}), 0);
  }
  // The sets go before VORX. A test that starts no sets leaves ipset_ null here.
  void TearDown() override { testsupport::StopInOrder({&ipset_, &vorx_}, 20s); }

  // Runs kvtreg to its end and returns its status, or -1 when there is none within 20 seconds. The
  // running number gives each call an output file of its own.
  int Kvtreg(std::vector<std::string> args) {
    args.insert(args.begin(), (testsupport::BinDir() / "kvtreg").string());
    ChildProcess kvtreg({args, {}, root_.path() / ("kvtreg-" + std::to_string(++runs_) + ".txt")});
    return kvtreg.Wait(20s).value_or(-1);
  }

  // The chain up to VORX, which has said it is ready.
  void StartChain() {
    // Each program is started only after the one before it is up: ZebManager after the core, and
    // VORX once ZebManager has logged that it listens for clients.
    ASSERT_TRUE(processes_.StartCore());
    processes_.StartZebManager();
    ASSERT_TRUE(processes_.WaitLog("Listen for clients", 30s)) << processes_.Log();
    vorx_ = testsupport::StartProgram({"vorx", "--service"}, root_.path() / "vorx.out",
                                      {{"NOTIFY_SOCKET", notify_.path()}});
    // VORX reports through the socket named in NOTIFY_SOCKET. Waiting for its message keeps the
    // tests from sending commands to a process that is still starting.
    ASSERT_EQ(notify_.Next(30s), "READY=1") << vorx_->Output() << Log();
  }
  // Waits for two things: kvt-ipset's own ready line, then one port assignment per set in VORX's
  // log. The assignments are counted from the start of the log, so the count fits one call per
  // chain.
  void StartSets(int count) {
    ipset_ = testsupport::StartProgram({"kvt-ipset", "--port", std::to_string(port_), "--sets", std::to_string(count)},
                                       root_.path() / "ipset.out");
    ASSERT_TRUE(testsupport::WaitForText(ipset_->output_path(), "kvt-ipset ready", 10s)) << ipset_->Output();
    ASSERT_TRUE(testsupport::WaitUntil([&] { return Count(Log(), "ZBM assigning port") >= static_cast<std::size_t>(count); },
                                       20s))
        << Log();
  }

  // Reads the whole file anew on each call, so a wait that polls it sees lines added since the
  // last look.
  std::string Log() const { return ReadFile(root_.log_folder() / "VORX.log"); }

  // vorxctl's exit status and what it printed.
  std::pair<int, std::string> Vorxctl(std::vector<std::string> args) {
    args.insert(args.begin(), (testsupport::BinDir() / "vorxctl").string());
    // Shares the counter with Kvtreg; the two differ in the file name's prefix.
    ChildProcess vorxctl({args, {}, root_.path() / ("vorxctl-" + std::to_string(++runs_) + ".txt")});
    const int status = vorxctl.Wait(20s).value_or(-1);
    return {status, vorxctl.Output()};
  }
  // For commands that have to succeed. The line is split at white space, so "setproxy set state 0
  // 12" becomes five words after "cli", and no argument can hold a blank.
  void Cli(const std::string& line) {
    std::vector<std::string> args = {"cli"};
    std::istringstream words(line);
    for (std::string w; words >> w;) args.push_back(w);
    const auto [status, output] = Vorxctl(args);
    ASSERT_EQ(status, 0) << line << ": " << output;
  }

  // One kvt-ipset command's lines.
  std::vector<std::string> IpSet(const std::string& line) {
    service::ControlClient client;
    if (client.Connect("kvt-ipset", 5000) != 0) return {"no kvt-ipset"};
    service::ControlClient::Answer answer;
    if (client.Request(line, 10000, &answer) != 0) return {"no answer"};
    return answer.lines;
  }
  // The delivery times of one message the set got (hex, as kvt-ipset writes it).
  std::vector<std::int64_t> Deliveries(const std::string& set, const std::string& hex) {
    std::vector<std::int64_t> times;
    // A line is the time, a blank and the message. The whole rest has to equal hex, case included:
    // "81234 1E0512001E" gives 81234 for 1E0512001E.
    for (const std::string& line : IpSet("timed " + set)) {
      const std::size_t blank = line.find(' ');
      if (blank != std::string::npos && line.substr(blank + 1) == hex) times.push_back(std::stoll(line.substr(0, blank)));
    }
    return times;
  }
  // The row VORX gave the set, or -1 while the set is not listed or has no index yet.
  int IndexOf(const std::string& set) {
    for (const std::string& line : IpSet("list")) {
      // The blank belongs to the prefix; without it "set1" would also match the line of "set10".
      if (line.rfind(set + " ", 0) != 0) continue;
      const std::size_t at = line.find("index=");
      return at == std::string::npos ? -1 : std::stoi(line.substr(at + 6));
    }
    return -1;
  }

  // Declared first and so destroyed last: the socket, the processes and their output files all lie
  // in this folder.
  testsupport::TempRoot root_;
  testsupport::NotifySocket notify_{root_.path() / "notify"};
  zbmtest::Processes processes_{root_.path()};
  std::unique_ptr<ChildProcess> vorx_, ipset_;
  std::uint16_t port_ = 0;
  int runs_ = 0;
};

TEST_F(TickChainTest, AThreeSecondStopIsStarvationAndAOneSecondStopIsNot) {
  StartChain();
  // SIGSTOP cannot be caught or ignored, so VORX stands still for the whole pause while the clock
  // runs on.
  auto stop_for = [&](std::chrono::milliseconds pause) {
    ::kill(vorx_->pid(), SIGSTOP);
    std::this_thread::sleep_for(pause);
    ::kill(vorx_->pid(), SIGCONT);
  };
  stop_for(1000ms);
  // A missing line can only be shown by waiting, so VORX gets time to write one before the log is
  // checked.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(Count(Log(), "CPU starvation"), 0u) << Log();
  stop_for(3000ms);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return Count(Log(), "CPU starvation") > 0; }, 5s)) << Log();
  const std::string log = Log();
  EXPECT_EQ(Count(log, "CPU starvation"), 1u) << log;
  // The length logged for a three second pause may come out as 3 or 4, so either text will do, but
  // only one of them and only once.
  EXPECT_EQ(Count(log, "*** 3 second CPU starvation ******") + Count(log, "*** 4 second CPU starvation ******"), 1u)
      << log;
  EXPECT_TRUE(vorx_->Running());
}

TEST_F(TickChainTest, AnOnLineSetWithWatchdogSupportIsRefreshedEveryFiveSecondsExceptOffLine) {
  StartChain();
  StartSets(1);
  // The commands below address the set by row, so it has to be in row 0.
  ASSERT_EQ(IndexOf("set1"), 0);
  Cli("setproxy set state 0 12");
  Cli("setproxy set watchdog 0 1");
  // Four deliveries give three intervals, about 15 seconds at one every five, well inside the 25
  // allowed.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return Deliveries("set1", "1E0512001E").size() >= 4; }, 25s));
  const std::vector<std::int64_t> times = Deliveries("set1", "1E0512001E");
  for (std::size_t i = 1; i < times.size(); ++i) {
    EXPECT_NEAR(static_cast<double>(times[i] - times[i - 1]), 5000.0, 300.0) << i;
  }
  // Off line: nothing more.
  Cli("setproxy set state 0 14");
  // Counted after the off-line command has returned. A refresh already on its way may still
  // arrive, hence the one extra message and the 300 ms allowed below. The sleep of 6.5 seconds is
  // longer than one interval, so a refresh that went on would show.
  const std::size_t before = Deliveries("set1", "1E0512001E").size();
  const std::int64_t since = MonotonicMs();
  std::this_thread::sleep_for(6500ms);
  for (std::int64_t t : Deliveries("set1", "1E0512001E")) EXPECT_LT(t, since + 300);
  EXPECT_LE(Deliveries("set1", "1E0512001E").size(), before + 1);
  EXPECT_TRUE(vorx_->Running());
}

TEST_F(TickChainTest, AnIdleLinkToAnOnLineSetIsNoBlockedTransport) {
  StartChain();
  StartSets(1);
  // An empty answer means the command was taken.
  EXPECT_EQ(IpSet("misbehave set1 quiet=1"), std::vector<std::string>{});
  Cli("setproxy set state 0 12");
  // Past the read threshold, with nothing sent either way.
  std::this_thread::sleep_for(150s);
  EXPECT_TRUE(vorx_->Running()) << Log();
  EXPECT_EQ(Count(Log(), "VORX is blocked on socket"), 0u) << Log();
}

TEST_F(TickChainTest, APayloadSizeChangedWhileVorxRunsIsTakenWithinTenSeconds) {
  // Written before VORX starts, so 7 is the value it begins with, and both 4 and 5 are changes for
  // it afterwards.
  ASSERT_EQ(Kvtreg({"write", kCodecsKey, "G711DesiredPayloadSize", "dword:00000007"}), 0);
  StartChain();
  EXPECT_EQ(Count(Log(), "* FPP being overriden; G711"), 0u) << Log();
  for (int frames : {4, 5}) {
    SCOPED_TRACE(frames);
    // Taken before the write, so that the line left by the first pass cannot satisfy the wait of
    // the second.
    const std::size_t changes = Count(Log(), "fpp settings changed");
    // Seven zeros and one digit make up the eight, so frames has to stay below 10.
    ASSERT_EQ(Kvtreg({"write", kCodecsKey, "G711DesiredPayloadSize", "dword:0000000" + std::to_string(frames)}), 0);
    const std::string line = "* FPP being overriden; G711 will use " + std::to_string(frames) + " frames per packet.";
    EXPECT_TRUE(testsupport::WaitUntil([&] { return Count(Log(), "fpp settings changed") > changes; }, 11s)) << Log();
    // The text holds the frame count, so each pass finds its own line once.
    EXPECT_EQ(Count(Log(), line), 1u) << Log();
  }
}

TEST_F(TickChainTest, VorxctlRunsTheSetproxyCommands) {
  StartChain();
  // No sets are running, so showing them all succeeds and prints nothing.
  auto [status, output] = Vorxctl({"cli", "setproxy", "show", "set", "all"});
  EXPECT_EQ(status, 0);
  EXPECT_EQ(output, "");
  // The words follow "setproxy". The answer is compared as a prefix, since an error code is
  // printed after it; an empty answer matches any output and leaves the check to the status and
  // the code.
  struct Case {
    std::vector<std::string> words;
    int status;
    const char* answer;
  } cases[] = {
      {{"show", "set", "92"}, 1, "No argument match\n"},
      {{"set", "state", "-1", "0"}, 1, "Invalid set index\n"},
      {{"set", "watchdog", "0"}, 1, "Usage: <set index> <0:1>\n"},
      {{"set", "state", "0"}, 1, "Usage: <set index> <new state>\n"},
      {{"send", "set", "0", "1E030"}, 1, "Invalid arguments\n"},
      {{"send", "set", "3", "1E0302"}, 0, "Sent 1E0302 to set 3\n"},
      {{"reset", "set", "3"}, 0, "Sent RESET to set 3\n"},
      {{"frobnicate"}, 1, ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"cli", "setproxy"};
    args.insert(args.end(), c.words.begin(), c.words.end());
    SCOPED_TRACE(args.back());
    std::tie(status, output) = Vorxctl(args);
    EXPECT_EQ(status, c.status) << output;
    EXPECT_EQ(output.rfind(c.answer, 0), 0u) << output;
    if (c.status != 0) {
      // An unknown command is answered with error 50, a known one with bad arguments with error
      // 87.
      EXPECT_NE(output.find(c.words[0] == "frobnicate" ? "error 50" : "error 87"), std::string::npos) << output;
    }
  }
  // The trace shows every answer.
  ChildProcess trace({{(testsupport::BinDir() / "vorxctl").string(), "trace"}, {}, root_.path() / "trace.txt"});
  // The trace is started after the commands have run, so it has to show lines written before it
  // was there.
  EXPECT_TRUE(testsupport::WaitForText(trace.output_path(), "Invalid arguments", 10s)) << trace.Output();
  EXPECT_TRUE(testsupport::WaitForText(trace.output_path(), "Sent RESET to set 3", 10s)) << trace.Output();
}

TEST_F(TickChainTest, AStateOfZeroFreesTheRowForTheNextSetAndTheOldSetGetsNothing) {
  StartChain();
  StartSets(6);
  int row5 = -1;
  std::string old_set;
  // Rows are not bound to the order of the names, so the set in row 5, the last of the six, is
  // looked up.
  for (int n = 1; n <= 6; ++n) {
    if (IndexOf("set" + std::to_string(n)) == 5) old_set = "set" + std::to_string(n);
  }
  ASSERT_FALSE(old_set.empty()) << testing::PrintToString(IpSet("list"));
  // Counted before the row is freed, so the comparison at the end also covers anything sent by the
  // freeing itself.
  const std::size_t old_messages = IpSet("messages " + old_set).size();
  Cli("setproxy set state 5 0");
  IpSet("add newcomer hwid=00010210203040FFEE02");
  ASSERT_TRUE(testsupport::WaitUntil([&] { return (row5 = IndexOf("newcomer")) >= 0; }, 10s));
  // Rows 0 to 4 are still taken, so the newcomer gets 5 only if the freed row is used again; a row
  // added at the end would be 6.
  EXPECT_EQ(row5, 5);
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(IpSet("messages " + old_set).size(), old_messages);
}

TEST_F(TickChainTest, TheDumpOfASetWithItsPortNamesItsFieldsInOrder) {
  StartChain();
  StartSets(1);
  // The set the core does not know stops at the new-set screen (state 8:
  // registration is off here).
  int status = -1;
  std::string dump;
  // The set reaches this state some time after its port is assigned, so the dump is fetched again
  // until it shows it. The checks below work on that last dump.
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] {
        std::tie(status, dump) = Vorxctl({"cli", "setproxy", "show", "set", "0"});
        return status == 0 && dump.find("\nstate = 8\n") != std::string::npos;
      },
      15s))
      << dump;
  EXPECT_EQ(dump.rfind("SetProxy 0 data block dump: DN:0\n", 0), 0u) << dump;
  EXPECT_EQ(dump.find("\nstimPort = 0\n"), std::string::npos) << dump;
  EXPECT_NE(dump.find("\nhwid = 00 01 02 10 20 30 00 01 60 02 \n"), std::string::npos) << dump;
  // Each search starts where the last name was found, so a field that is present but out of order
  // fails. The newline before the name ties the match to the start of a line.
  std::size_t at = 0;
  for (const char* name : {"blf_keys[0] =", "activeStreams =", "hwid =", "jitter =", "nic  =", "stimPort =",
                           "v_hwid =", "IPaddress  =", "pre_nat_local_address =", "LastPhoneWrite =",
                           "HijackerLines[2] =", "setCharacteristics.pSetTypeName =",
                           "setCharacteristics.conspicuousKey0Mode ="}) {
    const std::size_t next = dump.find(std::string("\n") + name, at);
    ASSERT_NE(next, std::string::npos) << name << "\n" << dump;
    at = next;
  }
  // The last phone write is the field itself, and the third hijacker line shows it.
  const std::size_t last = dump.find("\nLastPhoneWrite = '");
  const std::size_t third = dump.find("\nHijackerLines[2] = '");
  ASSERT_NE(last, std::string::npos);
  ASSERT_NE(third, std::string::npos);
  // 19 and 21 are the lengths of the two search texts, newline and opening quote included. Each
  // piece runs to the end of its line; the search for that end starts one further on, to pass the
  // newline the match begins with.
  EXPECT_EQ(dump.substr(last + 19, dump.find('\n', last + 1) - last - 19),
            dump.substr(third + 21, dump.find('\n', third + 1) - third - 21));
}

}  // namespace
}  // namespace kvt

// The remote gateway's pipe with the whole chain as real processes:
// kvt-core-emu scripted to answer VORX's registration queries, zebmanager,
// vorx, and kvt-lym as the gateway. With the remote-gateway mode setting off
// the pipe opens once the core has told everything and survives its
// gateway; with it on, the core's clients boot as off-line sets, the last
// one starts the pipe and the transport, and a gateway that never comes, or
// goes, stops VORX.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/path.h"
#include "platform/registry.h"
#include "sim/core_control.h"
#include "testsupport/child_process.h"
#include "testsupport/notify_socket.h"
#include "testsupport/ports.h"
#include "testsupport/temp_root.h"
#include "testsupport/wait.h"

namespace kvt {
namespace {

using namespace std::chrono_literals;
using testsupport::ChildProcess;

constexpr const char* kServiceKey = "SYSTEM\\CurrentControlSet\\Services\\VORX\\Configuration";
// VORX's query of the core's registered DNs, up to the class queried.
constexpr const char* kRasQuery = "7217FFFFC02FFFFFC01000091F";
constexpr const char* kReplyHead = "FFFFC010FFFFC02F000A1F";

// A UDP socket of this host is bound to the port.
bool UdpPortBound(std::uint16_t port) {
  char wanted[8];
  std::snprintf(wanted, sizeof wanted, ":%04X ", port);
  return testsupport::ReadFile("/proc/net/udp").find(wanted) != std::string::npos;
}

std::string Hex2(unsigned v) {
  char t[3];
  std::snprintf(t, sizeof t, "%02X", v & 0xFF);
  return t;
}

// A reply of the core on the WELQ port: kind 72, its length, then `body`.
std::string WelqReply(const std::string& body) {
  const std::string rest = kReplyHead + body + "AA";
  return "72" + Hex2(static_cast<unsigned>(rest.size() / 2 + 2)) + rest;
}

// A registration-information block of class 02 (q6104) with the DNs 2201
// and 2202; their hardware ids 10 11 12 13 14 15 and 20 21 ... 25.
std::string RasBlockWithTwoClients() {
  std::string block = "02000200" "00";
  for (int n = 1; n <= 2; ++n) {
    std::string entry = "220" + std::to_string(n) + "FF" + std::string(10, '0');
    for (int i = 0; i < 6; ++i) entry += Hex2(static_cast<unsigned>(n * 0x10 + i));
    entry += std::string(20, '0');
    block += entry;
  }
  return block;
}

class LymProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = testsupport::FreeUdpPort();
    SetDword("HVOPort1", port_);
    core_ = Start({"kvt-core-emu"}, "core.out");
    ASSERT_EQ(core_control_.Connect(5000), 0u) << core_->Output();
  }
  void TearDown() override {
    testsupport::StopInOrder({&vorx_, &zbm_});
    registry::CloseDatabase();
  }

  static void SetDword(const char* name, std::uint32_t value) {
    registry::Key service;
    ASSERT_EQ(registry::CreateKey(kServiceKey, &service), 0);
    ASSERT_EQ(service.SetValue(name, registry::kDword, &value, sizeof value), 0);
  }
  std::unique_ptr<ChildProcess> Start(std::vector<std::string> argv, const std::string& output,
                                      std::map<std::string, std::string> env = {}) {
    return testsupport::StartProgram(std::move(argv), root_.path() / output, std::move(env));
  }
  // kvt-lym with these arguments, run to its end: exit status and output.
  std::pair<int, std::string> Gateway(std::vector<std::string> args, const std::string& output,
                                      std::vector<std::string> before = {}) {
    std::vector<std::string> argv = before;
    argv.push_back((testsupport::BinDir() / "kvt-lym").string());
    argv.insert(argv.end(), args.begin(), args.end());
    ChildProcess child(ChildProcess::Options{argv, {}, root_.path() / output});
    const int status = child.Wait(30s).value_or(-1);
    return {status, child.Output()};
  }
  void Rule(const std::string& rule) {
    std::vector<std::string> lines;
    ASSERT_EQ(core_control_.Run("rule " + rule, &lines), 0u) << rule;
  }
  void StartServers() {
    registry::CloseDatabase();
    testsupport::NotifySocket zbm_ready(root_.path() / "zbm.notify");
    zbm_ = Start({"zebmanager", "--service"}, "zbm.out", {{"NOTIFY_SOCKET", zbm_ready.path()}});
    ASSERT_EQ(zbm_ready.Next(30s), "READY=1") << zbm_->Output();
    vorx_ = Start({"vorx", "--service"}, "vorx.out");
  }
  std::string Log() const { return testsupport::ReadFile(root_.log_folder() / "VORX.log"); }
  bool WaitForLog(const std::string& text, std::chrono::milliseconds timeout = 20s) const {
    return testsupport::WaitForText(root_.log_folder() / "VORX.log", text, timeout);
  }
  // The log's entry with `text`: "LEVEL MODULE NUMBER TEXT".
  std::string Entry(const std::string& text) const {
    std::istringstream in(Log());
    for (std::string line; std::getline(in, line);) {
      const std::size_t at = line.find("] ");
      if (at != std::string::npos && line.find(text, at) != std::string::npos) return line.substr(at + 2);
    }
    return {};
  }
  // The core answers every registration query with an empty block, so the
  // information is complete at once.
  void CoreKnowsNoClients() { Rule("on=welq match=" + std::string(kRasQuery) + " reply=" + WelqReply("0300000000")); }
  // The core knows 2201 and 2202 and boots them as emulated terminals: each
  // DN query is answered with the set's hardware id, each 0xDB with the
  // on-line notice on the set's own port.
  void CoreBootsTwoOfflineSets() {
    Rule("on=welq match=" + std::string(kRasQuery) + "02 reply=" + WelqReply(RasBlockWithTwoClients()));
    CoreKnowsNoClients();
    for (int n = 0; n < 2; ++n) {
      std::string hwid;
      for (int i = 1; i <= 5; ++i) hwid += Hex2(static_cast<unsigned>((n + 1) * 0x10 + i));
      Rule("on=stim match=7217????C02FFFFFC01000091F" + Hex2(static_cast<unsigned>(n + 33)) + " to=welq reply=" +
           WelqReply(Hex2(static_cast<unsigned>(n + 33)) + "01" + hwid + "000000" + "112233445566" + "00" +
                     "0402020001"));
    }
    Rule("on=stim match=DB reply=740DFFFFC0100007000900" "0C60");
  }

  testsupport::TempRoot root_;
  std::uint16_t port_ = 0;
  sim::CoreControl core_control_;
  std::unique_ptr<ChildProcess> core_, zbm_, vorx_;
};

TEST_F(LymProcessTest, WithTheModeOffTheGatewayIsServedAndAfterItLeavesVorxListensAgain) {
  CoreKnowsNoClients();
  ASSERT_NO_FATAL_FAILURE(StartServers());
  ASSERT_TRUE(WaitForLog("*** CORE RAS received all information - Starting LYM handler.")) << Log();

  auto [status, out] = Gateway({"events", "await 5", "await 8", "await 10", "await 11", "disconnect"}, "lym1.out");
  EXPECT_EQ(status, 0) << out << Log();
  EXPECT_NE(out.find("rx type 5 key -1 extra 1 00000000"), std::string::npos) << "no core clients\n" << out;
  EXPECT_NE(out.find("rx type 8 key -1 extra 2 "), std::string::npos) << out;
  EXPECT_NE(out.find("rx type 10 key -1 extra 3 "), std::string::npos) << out;
  EXPECT_NE(out.find("rx type 11 key -1 extra 4 "), std::string::npos) << out;
  ASSERT_TRUE(WaitForLog("*** LYM pipe failure 0000006d")) << Log();
  EXPECT_EQ(Entry("*** LYM pipe failure 0000006d").rfind("4 VORX", 0), 0u) << Entry("*** LYM pipe failure");
  EXPECT_NE(Log().find("LYM Connection Established"), std::string::npos);

  // The second gateway's bytes for the core reach it on the WELQ port.
  auto [again, out2] = Gateway({"welq 7205AABBCC", "address 9", "await 11", "disconnect"}, "lym2.out");
  EXPECT_EQ(again, 0) << out2 << Log();
  EXPECT_NE(out2.find("rx type 11 key -1 extra 9 "), std::string::npos) << out2;
  EXPECT_TRUE(core_control_.WaitForJournal({"rx send handle=FFFF", "data=7205AABBCC"}, 10s));
  EXPECT_TRUE(vorx_->Running());
}

TEST_F(LymProcessTest, AGatewayUnderAnAccountOutsideTheAccessCheckIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start the gateway under another account";
  CoreKnowsNoClients();
  ASSERT_NO_FATAL_FAILURE(StartServers());
  ASSERT_TRUE(WaitForLog("*** CORE RAS received all information - Starting LYM handler.")) << Log();
  const std::filesystem::path socket = root_.path() / "pipe" / "VorxLymPipe";
  ASSERT_TRUE(testsupport::WaitUntil([&] { return std::filesystem::exists(socket); }, 10s));
  struct stat st {};
  ASSERT_EQ(::stat(socket.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Let the account reach the folder: the socket and the check refuse it.
  std::filesystem::permissions(root_.path(), std::filesystem::perms(0755));
  std::filesystem::permissions(root_.path() / "pipe", std::filesystem::perms(0755));
  auto [status, out] = Gateway({"--wait", "1000", "clients"}, "nobody.out",
                               {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  EXPECT_EQ(status, 1) << out;
  EXPECT_NE(out.find("this account is refused"), std::string::npos) << out;
  // Root is admitted.
  auto [root_status, root_out] = Gateway({"clients 3", "await 5", "disconnect"}, "root.out");
  EXPECT_EQ(root_status, 0) << root_out;
}

TEST_F(LymProcessTest, InRemoteGatewayModeTheCoresClientsBootOfflineAndTheLastStartsThePipeAndTransport) {
  SetDword("RemoteGatewayMode", 1);
  CoreBootsTwoOfflineSets();
  ASSERT_NO_FATAL_FAILURE(StartServers());
  ASSERT_TRUE(WaitForLog(
      "*** All FTE's are fully booted - Starting LYM handler and allowing PELIVOX signalling.", 30s))
      << Log();
  const std::string log = Log();
  EXPECT_NE(log.find("Initiating emulator boot sequence for offline set 2201."), std::string::npos) << log;
  EXPECT_NE(log.find("Initiating emulator boot sequence for offline set 2202."), std::string::npos) << log;
  EXPECT_NE(log.find("Emulator for set    DN:  2201 has completed booting."), std::string::npos) << log;
  EXPECT_NE(log.find("Emulator for set    DN:  2202 has completed booting."), std::string::npos) << log;
  EXPECT_EQ(log.find("LYM process not present"), std::string::npos);
  EXPECT_TRUE(testsupport::WaitUntil([&] { return UdpPortBound(port_); }, 5s)) << "the set transport runs";

  // The pipe listens, the gateway gets the two clients; the transport runs.
  auto [status, out] = Gateway({"clients 6", "await 5", "disconnect"}, "lym.out");
  EXPECT_EQ(status, 0) << out << Log();
  EXPECT_NE(out.find("rx type 5 key -1 extra 6 02000000" "99080000" "01000000" "101112131415"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("9A080000" "01000000" "202122232425"), std::string::npos) << "2202\n" << out;
  // With the mode configured on, the gateway's going is fatal.
  ASSERT_TRUE(WaitForLog("*** LYM pipe failure 0000006d - Terminating")) << Log();
  EXPECT_EQ(Entry("*** LYM pipe failure 0000006d - Terminating").rfind("1 VORX", 0), 0u);
  EXPECT_TRUE(vorx_->Wait(20s).has_value()) << "VORX stops";
}

TEST_F(LymProcessTest, InRemoteGatewayModeAGatewayThatDoesNotComeIn10SecondsStopsVorx) {
  SetDword("RemoteGatewayMode", 1);
  CoreBootsTwoOfflineSets();
  ASSERT_NO_FATAL_FAILURE(StartServers());
  ASSERT_TRUE(WaitForLog("*** All FTE's are fully booted", 30s)) << Log();
  const auto booted = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitForLog("*** LYM process not present - terminating", 20s)) << Log();
  const auto waited = std::chrono::steady_clock::now() - booted;
  EXPECT_GE(waited, 9s);
  EXPECT_EQ(Entry("*** LYM process not present - terminating").rfind("1 VORX", 0), 0u);
  const std::optional<int> exit = vorx_->Wait(20s);
  ASSERT_TRUE(exit.has_value());
  EXPECT_NE(*exit, 0);
}

}  // namespace
}  // namespace kvt

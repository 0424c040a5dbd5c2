// The tools run as real programs on a private root; the registry model and
// the call log are checked after each step.
#include "sim/dhcp/dhcp_server.h"

#include <gtest/gtest.h>

#include "platform/registry.h"
#include "testsupport/child_process.h"
#include "testsupport/temp_root.h"

namespace kvt::sim::dhcp {
namespace {

using testsupport::BinDir;
using testsupport::ChildProcess;

// Exit code and output of one finished tool run.
struct Run {
  int code;
  std::string out;
};

Run Tool(const std::string& tool, const std::vector<std::string>& args) {
  std::vector<std::string> argv;
  argv.push_back((BinDir() / tool).string());
  for (const auto& a : args) argv.push_back(a);
  ChildProcess child({argv, {}, {}});
  // Without an exit code in ten seconds the result is -1, which matches neither the 0 nor the 1
  // that the tests expect.
  auto code = child.Wait(std::chrono::seconds(10));
  return {code.value_or(-1), child.Output()};
}

// Gives each test its own root with the service enabled. The member root_ is built before SetUp
// runs, so the state file is written under that root.
class DhcpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    registry::CloseDatabase();
    SetServiceRunning(true);
  }
  void TearDown() override { registry::CloseDatabase(); }
  std::uint32_t Dword(const std::string& key, const std::string& name) {
    // Starts from a value that no test expects, so a read that leaves v untouched cannot pass for
    // a stored 0.
    std::uint32_t v = 0xDEAD;
    registry::ReadDword(key, name, &v);
    return v;
  }
  testsupport::TempRoot root_;
};

// The steps build on one another: the range, the exclusion and the reservation need the scope made
// first, and the final delete removes them all.
TEST_F(DhcpServerTest, ScopeRangeExclusionAndReservationReachTheRegistry) {
  const std::string scope = SubnetKey("10.1.2.0");
  EXPECT_EQ(Tool("dhcpcmd", {"127.0.0.1", "createsubnet", "10.1.2.0", "255.255.255.0", "DHCPLAN1"}).code, 0);
  EXPECT_EQ(Dword(scope, "SubnetAddress"), 0x0A010200u);
  EXPECT_EQ(Dword(scope, "SubnetMask"), 0xFFFFFF00u);
  EXPECT_EQ(Dword(scope + "\\DHCPServers\\127.0.0.1", "ServerIpAddress"), 0x7F000001u);

  EXPECT_EQ(Tool("dhcpcmd", {"127.0.0.1", "addiprange", "10.1.2.0", "10.1.2.10", "10.1.2.49"}).code, 0);
  // The last byte 0x31 is 49, the end of the range.
  EXPECT_EQ(Dword(scope + "\\IpRanges\\10.1.2.10", "EndAddress"), 0x0A010231u);
  std::vector<std::uint8_t> clusters;
  registry::Key range;
  ASSERT_EQ(registry::OpenKey(scope + "\\IpRanges\\10.1.2.10", &range), 0u);
  range.QueryValue("InUseClusters", nullptr, &clusters);
  // 40 addresses: two clusters, the second with its top 24 bits set.
  ASSERT_EQ(clusters.size(), 20u);
  // Bytes 0 to 3 are the count, then each cluster takes eight: its first address and its map. The
  // second map therefore sits at 4 + 8 + 4 = 16.
  EXPECT_EQ(clusters[16] | clusters[17] << 8 | clusters[18] << 16 | unsigned(clusters[19]) << 24, 0xFFFFFF00u);

  EXPECT_EQ(Tool("dhcpcmd", {"127.0.0.1", "addexcluderange", "10.1.2.0", "10.1.2.20", "10.1.2.25"}).code, 0);
  EXPECT_EQ(Tool("dhcpcmd", {"127.0.0.1", "addreservedip", "10.1.2.0", "10.1.2.30", "001122334455", "lab1",
                             "first set"}).code, 0);
  EXPECT_EQ(Dword(scope + "\\ReservedIps\\10.1.2.30", "IPAddress"), 0x0A01021Eu);
  auto list = Tool("dhcpcmd", {"127.0.0.1", "enumclients", "10.1.2.0", "-v"});
  EXPECT_EQ(list.code, 0);
  // No lease was added by hand: the reservation alone makes the address a client.
  EXPECT_NE(list.out.find("Num Client info read = 1."), std::string::npos);
  EXPECT_NE(list.out.find("HardwareAddress = 00-11-22-33-44-55."), std::string::npos);
  EXPECT_NE(list.out.find("Comment = first set."), std::string::npos);

  auto calls = Calls();
  // Five tools have run so far, and the reservation was the fourth. Its comment keeps its blank
  // because the log parts arguments by tabs.
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[3], (std::vector<std::string>{"dhcpcmd", "127.0.0.1", "addreservedip", "10.1.2.0", "10.1.2.30",
                                                "001122334455", "lab1", "first set"}));

  EXPECT_EQ(Tool("dhcpcmd", {"127.0.0.1", "deletesubnet", "10.1.2.0", "dhcpfullforce"}).code, 0);
  registry::Key gone;
  // OpenKey answers 2 for a key that is not there.
  EXPECT_EQ(registry::OpenKey(scope, &gone), 2u);
}

TEST_F(DhcpServerTest, RefusalsPrintTheirErrorNumber) {
  // Covers a missing scope (259) and bad arguments (87): host bits in the subnet, a quote in the
  // name and an unknown command.
  struct Case {
    std::vector<std::string> args;
    const char* printed;
  } cases[] = {
      {{"127.0.0.1", "enumclients", "10.9.9.0", "-v"}, "Error = 259."},
      {{"127.0.0.1", "createsubnet", "10.1.2.1", "255.255.255.0", "x"}, "Error = 87."},
      {{"127.0.0.1", "createsubnet", "10.1.2.0", "255.255.255.0", "a\"b"}, "Error = 87."},
      {{"127.0.0.1", "deletesubnet", "10.9.9.0", "dhcpfullforce"}, "Error = 259."},
      {{"127.0.0.1", "frobnicate"}, "Error = 87."},
  };
  for (const auto& c : cases) {
    auto r = Tool("dhcpcmd", c.args);
    EXPECT_EQ(r.code, 1) << c.args[1];
    EXPECT_NE(r.out.find(c.printed), std::string::npos) << r.out;
  }
  // The service is checked before the scope is looked up, so 1753 comes out although this scope
  // was never created.
  SetServiceRunning(false);
  EXPECT_NE(Tool("dhcpcmd", {"127.0.0.1", "checkdb", "10.1.2.0", "fix"}).out.find("Error = 1753."),
            std::string::npos);
}

TEST_F(DhcpServerTest, ScriptedFailureIsPlayedOnce) {
  ScriptFailure("dhcpcmd createsubnet fail 5");
  auto first = Tool("dhcpcmd", {"127.0.0.1", "createsubnet", "10.1.2.0", "255.255.255.0", "A"});
  EXPECT_EQ(first.code, 1);
  EXPECT_NE(first.out.find("Error = 5."), std::string::npos);
  // The same call now succeeds, which shows both that the script line was used up and that the
  // failed call left no scope behind; an existing one would have been refused.
  EXPECT_EQ(Tool("dhcpcmd", {"127.0.0.1", "createsubnet", "10.1.2.0", "255.255.255.0", "A"}).code, 0);
}

TEST_F(DhcpServerTest, RoutemonSwitchesTheRelayAgentPerInterface) {
  // Fails because the interface has not been added yet.
  EXPECT_EQ(Tool("routemon", {"ip", "set", "protocol", "bootp", "eth0", "enable"}).code, 1);
  EXPECT_EQ(Tool("routemon", {"ip", "add", "protocol", "proto=", "bootp", "name=", "eth0"}).code, 0);
  EXPECT_EQ(Tool("routemon", {"ip", "set", "protocol", "bootp", "eth0", "disable"}).code, 0);
  EXPECT_EQ(Dword(std::string(kRelayKey) + "\\eth0", "Enabled"), 0u);
  EXPECT_EQ(Tool("routemon", {"ip", "delete", "protocol", "proto=", "bootp", "name=", "eth0"}).code, 0);
  // The slash makes the name invalid, so it is refused before a registry path is opened.
  EXPECT_EQ(Tool("routemon", {"ip", "add", "protocol", "proto=", "bootp", "name=", "../x"}).code, 1);
}

}  // namespace
}  // namespace kvt::sim::dhcp

// LEASECFG.so loaded and driven by helmhost, as the management application
// drives it, over a fresh registry with the DHCP server's tree seeded.
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/registry.h"
#include "plugintest/helm.h"
#include "reg.h"
#include "result.h"
#include "sim/dhcp/dhcp_server.h"
#include "test_seed.h"
#include "testsupport/temp_root.h"
#include "texts.h"
#include "value_block.h"

namespace kvt::leasecfg {
namespace {

// There is no DHCP-LAN1 section: the first start has to create it from DHCP-LAN. One LAN adapter
// is listed, so one such record is expected.
const char* const kSubsys =
    "[IP]\nComponents=IP-LAN1\n"
    "[DHCP]\nFields=OList,DelMulti,Del,Status,Descr,Ver,Mode,ReSync\nOList=O3,O128,O191\n"
    "[DHCP-LAN]\nFields=ScopeInfo,DelScope,Status,RList,EList,OList,Name,Description\nOList=O3\n"
    "[DHCP-RM-GLOBAL]\nFields=Add,Del\nOList=O3,O6,O44,O51\n";

// Tests the plug-in from outside. The test and the host program share no objects, only the
// registry, the configuration file, the environment and the recorded tool calls.
class PluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("KVT_SERVICE_CONTROL", "fake", 1);
    ::setenv("KVT_TOOL_DIR", testsupport::BinDir().c_str(), 1);
    root_.WriteSubsysCfg(kSubsys);
    // Option 128 must be defined for the first start to complete.
    for (int n : {128, 151, 191}) testing::DefineOption(n, block::kString);
    testing::DefineOption(3, block::kAddress, 1);
    testing::SeedVorxSettings();
  }
  void TearDown() override {
    ::unsetenv("KVT_SERVICE_CONTROL");
    ::unsetenv("KVT_TOOL_DIR");
  }
  plugintest::PluginRoot root_;
};

TEST_F(PluginTest, ExportsResolveByName) {
  // Looks the names up without calling them. They are the plug-in's public interface, so a renamed
  // function fails here even if the code still builds.
  auto run = root_.Helm(
      "resolve LEASECFG GetGlobalInfo SetGlobalInfo GetScopeInfo SetScopeInfo DHCPApply GetRemoteGlobalInfo "
      "SetRemoteGlobalInfo GetRemoteScopeInfo SetRemoteScopeInfo getDHCPMode");
  EXPECT_EQ(run.status, 0) << run.output;
}

TEST_F(PluginTest, FirstStartOverAFreshRegistry) {
  // One run executes the lines in order and prints one result line per call. The first line also
  // triggers the first start, on which the O128 line depends.
  auto run = root_.Helm(
      "call LEASECFG GetGlobalInfo DHCP Mode buf\n"
      "call LEASECFG GetGlobalInfo DHCP O128 buf\n"
      "call LEASECFG GetGlobalInfo DHCP Fields buf\n"
      "call LEASECFG SetGlobalInfo DHCP O191 buf=\"VLAN-A:1,x.\"\n"
      "call LEASECFG SetGlobalInfo DHCP Nope buf\n"
      "call LEASECFG GetGlobalInfo DHCP Ver buf");
  ASSERT_EQ(run.status, 0) << run.output;
  auto lines = run.Lines();
  // An assertion, because the checks below index up to lines[5].
  ASSERT_EQ(lines.size(), 6u) << run.output;
  EXPECT_EQ(lines[5], "LEASECFG.GetGlobalInfo = 1 0x00000001 buf=\"36.160.50.12\"");
  // The word holds the two DhcpErr numbers in its low bytes: 0x05 and 0x41 are 5 and 65. The
  // decimal figure is the same 32 bits read as a signed number. The text N/A is returned along
  // with the error.
  EXPECT_EQ(lines[0], "LEASECFG.GetGlobalInfo = -133888703 0xF8050541 buf=\"N/A\"");
  EXPECT_EQ(lines[1],
            "LEASECFG.GetGlobalInfo = 1 0x00000001 buf=\"Quorel-q6104-A,10.1.2.3:7000,1,1;10.1.2.3:7000,1,1.\"");
  EXPECT_EQ(lines[2], "LEASECFG.GetGlobalInfo = 1 0x00000001 buf=\"OList,DelMulti,Del,Status,Descr,Ver,Mode,ReSync\"");
  // 0x04 and 0x7A are 4 and 122, the refusal of a bad option 191 value. The next line ends in
  // 0x3B, which is 59, for an unknown field. A refused set leaves the caller's buffer as it was.
  EXPECT_EQ(lines[3], "LEASECFG.SetGlobalInfo = -133888902 0xF805047A buf=\"VLAN-A:1,x.\"");
  EXPECT_EQ(lines[4], "LEASECFG.SetGlobalInfo = -133888965 0xF805043B buf=\"\"");

  std::uint32_t done = 0;
  // Read from the test's side after the run, so the flag is known to be in the registry and not
  // just in the plug-in's memory.
  reg::ReadDword("SOFTWARE\\Quorel Networks\\Orvane\\MGMT\\DHCP", "SubSysInitDone", &done);
  EXPECT_EQ(done, 1u);
  std::vector<std::uint8_t> stored;
  reg::ReadBinary(FillOption(txt::kGlobalOption, 128), "OptionValue", &stored);
  ASSERT_EQ(stored.size(), 128u);
  EXPECT_EQ(stored[4], 5);
  EXPECT_EQ(stored[16], 104);
  // The section was not in kSubsys, so the plug-in must have written it back to the file.
  EXPECT_NE(root_.ReadSubsysCfg().find("[DHCP-LAN1]"), std::string::npos);
}

TEST_F(PluginTest, WithoutThePhoneOptionTheFirstStartIsNotDone) {
  // Removes the definition made in SetUp, which leaves the first start without the option it has
  // to fill.
  reg::DeleteTree(FillOption(txt::kOptionInfo, 128));
  auto run = root_.Helm("call LEASECFG GetGlobalInfo DHCP O3 buf");
  // The status is that of the host program. It stays 0 although the first start inside the plug-in
  // does not complete.
  ASSERT_EQ(run.status, 0) << run.output;
  std::uint32_t done = 0;
  // The flag must be missing, not 0, so the read itself has to fail. A later get would then try
  // again.
  EXPECT_FALSE(IsSuccess(reg::ReadDword("SOFTWARE\\Quorel Networks\\Orvane\\MGMT\\DHCP", "SubSysInitDone", &done)));
  EXPECT_FALSE(reg::KeyExists(FillOption(txt::kGlobalOption, 128)));
}

TEST_F(PluginTest, AScopeThroughTheRunningServerAndItsTrace) {
  // Set before the run, so that the trace covers the calls from the first one on.
  root_.SetDebugValue("LEASECFG", 1);
  sim::dhcp::SetServiceRunning(true);
  // The Mode call is there for its side effect: the first start creates the DHCP-LAN1 record that
  // the next two calls use.
  auto run = root_.Helm(
      "call LEASECFG GetGlobalInfo DHCP Mode buf\n"
      "call LEASECFG SetScopeInfo DHCP-LAN1 ScopeInfo buf=\"10.1.2.0 255.255.255.0\"\n"
      "call LEASECFG GetScopeInfo DHCP-LAN1 ScopeInfo buf\n"
      "call LEASECFG DHCPApply DHCP null buf");
  ASSERT_EQ(run.status, 0) << run.output;
  auto lines = run.Lines();
  ASSERT_EQ(lines.size(), 4u) << run.output;
  EXPECT_EQ(lines[1], "LEASECFG.SetScopeInfo = 1 0x00000001 buf=\"10.1.2.0 255.255.255.0\"");
  EXPECT_EQ(lines[2], "LEASECFG.GetScopeInfo = 1 0x00000001 buf=\"10.1.2.0 255.255.255.0\"");
  EXPECT_EQ(lines[3], "LEASECFG.DHCPApply = 1 0x00000001 buf=\"\"");
  auto calls = sim::dhcp::Calls();
  ASSERT_FALSE(calls.empty());
  // The subnet call is the last one recorded, so the apply that followed started no tool. No Name
  // was set, and the scope is created as DHCPLAN1, the record name without its hyphen.
  EXPECT_EQ(calls.back(), (std::vector<std::string>{"dhcpcmd", "127.0.0.1", "createsubnet", "10.1.2.0",
                                                    "255.255.255.0", "DHCPLAN1"}));
  const std::string trace = root_.Trace();
  EXPECT_NE(trace.find("event 3 \"DHCP-LAN1\" \"ScopeInfo\""), std::string::npos) << trace;
  EXPECT_NE(trace.find("close 4 result=1"), std::string::npos) << trace;
}

TEST_F(PluginTest, TheLanAdaptersComeFromTheAdapterLibrary) {
  // Extends the adapter record: ServiceName leads to the registry key with the TCP/IP settings,
  // and QoSDrvInst is the interface name expected in the routing calls.
  root_.WriteSubsysCfg(std::string(kSubsys) + "[IP-LAN1]\nServiceName=E100B1\nQoSDrvInst=zdrQoSMP1\n");
  auto list = [](const char* text) { return std::string(text) + '\0' + '\0'; };
  registry::Key tcpip;
  ASSERT_EQ(registry::CreateKey("SYSTEM\\CurrentControlSet\\Services\\E100B1\\Parameters\\Tcpip", &tcpip), 0u);
  for (auto [name, value] : {std::pair{"IPAddress", list("10.1.2.3")}, {"SubnetMask", list("255.255.255.0")}})
    tcpip.SetValue(name, registry::kMultiSz, value.data(), static_cast<std::uint32_t>(value.size()));
  reg::CreateKey("SYSTEM\\CurrentControlSet\\Services\\DHCPServer\\Configuration\\Subnets\\10.1.2.0");
  auto run = root_.Helm(
      "call LEASECFG GetGlobalInfo DHCP Mode buf\n"
      "call LEASECFG SetGlobalInfo DHCP Mode buf=\"DHCPRelayAgent\"");
  ASSERT_EQ(run.status, 0) << run.output;
  const std::string cfg = root_.ReadSubsysCfg();
  // The subnet number was worked out from the registry settings above and saved in the
  // configuration file.
  EXPECT_NE(cfg.find("SubNetNo=10.1.2.0"), std::string::npos) << cfg;
  std::string saved;
  reg::ReadString("SOFTWARE\\Quorel Networks\\Orvane\\MGMT\\DHCP\\DHCP-LAN1", "SubnetMask", &saved);
  EXPECT_EQ(saved, "255.255.255.0");
  auto calls = sim::dhcp::Calls();
  // Two calls in the whole run: the first start used no tool, and the relay switch tried "set" and
  // then fell back to "add".
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], (std::vector<std::string>{"routemon", "ip", "set", "protocol", "bootp", "zdrQoSMP1", "enable"}));
  EXPECT_EQ(calls[1],
            (std::vector<std::string>{"routemon", "ip", "add", "protocol", "proto=", "bootp", "name=", "zdrQoSMP1"}));
}

}  // namespace
}  // namespace kvt::leasecfg

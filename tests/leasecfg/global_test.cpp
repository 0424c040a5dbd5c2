// The global record: the first start, the change count and apply, the
// service state and the relay agent.
#include <gtest/gtest.h>

#include "lease_fixture.h"
#include "reg.h"
#include "sim/dhcp/dhcp_server.h"
#include "test_seed.h"
#include "texts.h"
#include "value_block.h"

namespace kvt::leasecfg {
namespace {

using Argv = std::vector<std::string>;

// Adds two LAN adapters and the settings from which option 128 is built. The host holds a pointer
// to netkit_, so maps filled after the base setup are still seen.
class GlobalTest : public LeaseFixture {
 protected:
  void SetUp() override {
    LeaseFixture::SetUp();
    netkit_.addresses = {{"IP-LAN1", "10.1.2.3"}, {"IP-LAN2", "10.10.11.1"}};
    netkit_.masks = {{"IP-LAN1", "255.255.255.0"}, {"IP-LAN2", "255.255.255.0"}};
    testing::SeedVorxSettings();
  }
  // Kept out of SetUp so that a test can leave option 128 undefined and watch the first start
  // fail.
  void DefineSetOptions() {
    Define(128, block::kString);
    Define(151, block::kString);
    Define(191, block::kString);
  }
  // Copies the value because SetGlobalInfo takes a buffer it may write to.
  int GlobalSet(const std::string& field, const std::string& value) {
    std::string b = value;
    return SetGlobalInfo("DHCP", field, &b);
  }
  std::string GlobalGet(const std::string& field, int* r = nullptr) {
    std::string b;
    int result = GetGlobalInfo("DHCP", field, &b);
    if (r) *r = result;
    return b;
  }
  // Key that holds the SubSysInitDone flag of the first start.
  const std::string init_key_ = std::string(Text(txt::kMgmtRoot)) + "\\DHCP";
};

TEST_F(GlobalTest, FirstStartWritesTheScopeRecordsAndOption128) {
  DefineSetOptions();
  // Has to exist before the first get, since the first start looks through the subnets the server
  // already has.
  reg::CreateKey("SYSTEM\\CurrentControlSet\\Services\\DHCPServer\\Configuration\\Subnets\\10.3.0.0");
  // Reading any field would do here: the first start runs as a side effect of the get.
  EXPECT_EQ(GlobalGet("Mode"), "N/A");
  EXPECT_EQ(Dword(init_key_, "SubSysInitDone"), 1u);
  // "IP" lists a WAN record first: the LAN records still number from 1.
  EXPECT_EQ(Record("DHCP", "Components"), "DHCP-LAN1,DHCP-LAN2");
  EXPECT_EQ(Record("DHCP-LAN1", "ssName"), "IP-LAN1");
  EXPECT_EQ(Record("DHCP-LAN2", "ssName"), "IP-LAN2");
  EXPECT_EQ(Record("DHCP-LAN2", "Fields"), Record("DHCP-LAN", "Fields"));
  std::string saved;
  reg::ReadString(std::string(Text(txt::kMgmtRoot)) + "\\DHCP\\DHCP-LAN1", "IPAddress", &saved);
  EXPECT_EQ(saved, "10.1.2.3");
  // The server's other subnet became the first remote record.
  EXPECT_EQ(Record("DHCP-RM-GLOBAL", "Components"), "RM1");
  EXPECT_EQ(Record("RM1", "SubNetNo"), "10.3.0.0");

  std::vector<std::uint8_t> stored;
  reg::ReadBinary(FillOption(txt::kGlobalOption, 128), "OptionValue", &stored);
  // Built from the seeded settings and the address of the first LAN adapter, which appears in both
  // halves.
  const std::string text = "Quorel-q6104-A,10.1.2.3:7000,1,1;10.1.2.3:7000,1,1.";
  EXPECT_EQ(stored, block::String(text));
  EXPECT_EQ(stored.size(), 128u);
  // Reading the option turns the stored block back into the same text.
  EXPECT_EQ(GlobalGet("O128"), text);

  // A later process finds the flag and creates nothing again.
  ResetGlobalState();
  SetRecord("DHCP", "Components", "");
  GlobalGet("Mode");
  EXPECT_EQ(Record("DHCP", "Components"), "");
}

TEST_F(GlobalTest, FirstStartFailsWithoutThePhoneOptionAndTriesAgain) {
  Define(151, block::kString);
  Define(191, block::kString);
  EXPECT_EQ(HandleInitSS("DHCP"), DhcpErr(4, 74));
  // 0xDEADBEEF is what Dword() returns when the value is missing, so the flag was not written at
  // all, not even as 0.
  EXPECT_EQ(Dword(init_key_, "SubSysInitDone"), 0xDEADBEEFu);
  // The get answers its field all the same.
  int r = 0;
  // The buffer is filled although the result is an error, so a caller cannot treat the text as
  // proof of success.
  EXPECT_EQ(GlobalGet("Mode", &r), "N/A");
  EXPECT_EQ(r, DhcpErr(5, 65));
  // With the flag still missing, the next get repeats the first start, and this time it completes.
  Define(128, block::kString);
  GlobalGet("Mode");
  EXPECT_EQ(Dword(init_key_, "SubSysInitDone"), 1u);
}

TEST_F(GlobalTest, ChangesAreCountedAndAppliedOnce) {
  DefineSetOptions();
  Running(true);
  EXPECT_EQ(Set("DHCP-LAN1", "ScopeInfo", "10.1.2.0 255.255.255.0"), 1);
  EXPECT_EQ(Set("DHCP-LAN1", "Name", "lab"), 1);
  EXPECT_EQ(GlobalSet("O191", "VLAN-A:1,x."), DhcpErr(4, 122));
  EXPECT_EQ(GlobalSet("Bogus", "x"), DhcpErr(4, 59));
  // Four sets were made, but the two refused ones are not counted.
  EXPECT_EQ(PendingChanges(), 2);
  EXPECT_EQ(GlobalSet("Status", "Disabled"), 1);  // applied at once
  EXPECT_FALSE(sim::dhcp::ServiceRunning());
  // Enabling is only noted until the apply, while disabling stopped the service straight away.
  EXPECT_EQ(GlobalSet("Status", "Enabled"), 1);
  EXPECT_FALSE(sim::dhcp::ServiceRunning());  // until the apply
  std::string b;
  EXPECT_EQ(DHCPApply("DHCP", &b), 1);
  EXPECT_TRUE(sim::dhcp::ServiceRunning());
  EXPECT_EQ(PendingChanges(), 0);
  // An apply with nothing pending is a success too.
  EXPECT_EQ(DHCPApply("DHCP", &b), 1);
  EXPECT_EQ(GlobalSet("Status", "Paused"), 1);
  // The field name is accepted in lower case and read back as O191. The value differs from the
  // refused one above in its last part, NONE in place of x.
  EXPECT_EQ(GlobalSet("o191", "VLAN-A:1,NONE."), kStored);
  EXPECT_EQ(GlobalGet("O191"), "VLAN-A:1,NONE.");
}

TEST_F(GlobalTest, RelayAgentModeSwitchesTheLanInterfaces) {
  DefineSetOptions();
  SetRecord("DHCP", "Components", "DHCP-LAN1,DHCP-LAN2");
  // These names, not the record names, are passed to the routing tool.
  netkit_.miniports = {{"IP-LAN1", "eth1"}, {"IP-LAN2", "eth2"}};
  NewCalls();
  // In this spelling the mode is stored and read back, but no interface is touched. The calls
  // below come with the spelling DHCPRelayAgent.
  EXPECT_EQ(GlobalSet("Mode", "dhcprelayagent"), 1);
  EXPECT_TRUE(NewCalls().empty());
  EXPECT_EQ(GlobalGet("Mode"), "dhcprelayagent");
  // Not set up yet: "set" fails on both, "add" takes them on.
  EXPECT_EQ(GlobalSet("Mode", "DHCPRelayAgent"), 1);
  // Both interfaces are tried with "set" before the first "add", so the order of the calls is part
  // of what is checked.
  EXPECT_EQ(NewCalls(), (std::vector<Argv>{
                            {"routemon", "ip", "set", "protocol", "bootp", "eth1", "enable"},
                            {"routemon", "ip", "set", "protocol", "bootp", "eth2", "enable"},
                            {"routemon", "ip", "add", "protocol", "proto=", "bootp", "name=", "eth1"},
                            {"routemon", "ip", "add", "protocol", "proto=", "bootp", "name=", "eth2"},
                        }));
  // Enabling the DHCP server switches the relay agent off on both interfaces.
  EXPECT_EQ(GlobalSet("Status", "Enabled"), 1);
  EXPECT_EQ(NewCalls(), (std::vector<Argv>{
                            {"routemon", "ip", "set", "protocol", "bootp", "eth1", "disable"},
                            {"routemon", "ip", "set", "protocol", "bootp", "eth2", "disable"},
                        }));
}

TEST_F(GlobalTest, ResyncRebuildsOption128AndKeepsItWhenTheSettingsAreGone) {
  DefineSetOptions();
  GlobalGet("Mode");
  // A changed setting does not reach option 128 by itself; the ReSync below makes it do so. The
  // port shows up in both halves of the text.
  reg::WriteDword(Text(txt::kVorxConfig), "HVOPort1", 7010);
  EXPECT_EQ(GlobalSet("ReSync", "1"), 1);
  EXPECT_EQ(GlobalGet("O128"), "Quorel-q6104-A,10.1.2.3:7010,1,1;10.1.2.3:7010,1,1.");
  reg::DeleteTree(Text(txt::kVorxConfig));
  // The rebuild fails before it writes, so the last good text survives.
  EXPECT_EQ(GlobalSet("ReSync", "1"), DhcpErr(4, 75));
  EXPECT_EQ(GlobalGet("O128"), "Quorel-q6104-A,10.1.2.3:7010,1,1;10.1.2.3:7010,1,1.");
  // An empty value succeeds even though the settings are still gone, so it does not start a
  // rebuild.
  EXPECT_EQ(GlobalSet("ReSync", ""), 1);
}

}  // namespace
}  // namespace kvt::leasecfg

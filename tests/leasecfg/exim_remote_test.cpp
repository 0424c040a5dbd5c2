// Export and import of a scope, and remote scopes.
#include <gtest/gtest.h>

#include <fstream>

#include "exim.h"
#include "lease_fixture.h"
#include "platform/path.h"
#include "reg.h"
#include "sim/dhcp/dhcp_server.h"
#include "testsupport/temp_root.h"

namespace kvt::leasecfg {
namespace {

// Drives export and import through the Export and Import fields of a scope record. The data file
// is named after the scope, so tests that share the name "Lab" share one file.
class EximTest : public LeaseFixture {
 protected:
  // Fills a scope with a range, an exclusion, a reservation and two options. A failed ASSERT in
  // here leaves this helper but not the calling test, which then goes on with a half-built scope.
  void BuildScope(const std::string& record, const std::string& subnet) {
    const std::string base = subnet.substr(0, subnet.rfind('.') + 1);
    // ScopeInfo comes first because it creates the subnet that the later fields belong to.
    ASSERT_EQ(Set(record, "ScopeInfo", subnet + " 255.255.255.0"), 1);
    ASSERT_EQ(Set(record, "Name", "Lab"), 1);
    ASSERT_EQ(Set(record, "R1", base + "10 " + base + "99"), 1);
    ASSERT_EQ(Set(record, "E1", base + "30 " + base + "35"), 1);
    ASSERT_EQ(Set(record, "V1", base + "20,00:11:22:33:44:55,lab1,first set"), 1);
    // Setting an option reports kStored, where the other fields report 1.
    ASSERT_EQ(Set(record, "O15", "lab.example"), kStored);
    ASSERT_EQ(Set(record, "O3", base + "1"), kStored);
  }
  std::filesystem::path DataFile() {
    // FromWindows maps the drive path into the test's file tree. "Lab" has to match the Name set
    // in BuildScope.
    return kvt::path::FromWindows("d:\\Data Files\\Quorel Networks\\Helmview") / "Lab.DAT";
  }
};

TEST_F(EximTest, ExportThenImportGivesTheSameScopeAtItsOffsets) {
  Running(true);
  BuildScope("DHCP-LAN1", "192.168.5.0");
  EXPECT_EQ(Set("DHCP-LAN1", "Export", ""), 1);
  const std::string file = testsupport::ReadFile(DataFile());
  EXPECT_NE(file.find("V1=20,00:11:22:33:44:55,lab1,first set"), std::string::npos) << file;
  EXPECT_NE(file.find("R1=10,99"), std::string::npos);
  EXPECT_NE(file.find("E1=30,35"), std::string::npos);
  // Reservation lists without entries are still written, as empty keys.
  EXPECT_NE(file.find("VList10=\n"), std::string::npos);
  // Exporting again keeps one key per name.
  EXPECT_EQ(Set("DHCP-LAN1", "Export", ""), 1);
  EXPECT_EQ(testsupport::ReadFile(DataFile()), file);

  // Another scope of the same name and mask takes it at its own addresses.
  ASSERT_EQ(Set("DHCP-LAN2", "ScopeInfo", "10.1.1.0 255.255.255.0"), 1);
  // The import finds its file by the scope name, so the second scope must be called "Lab" too.
  ASSERT_EQ(Set("DHCP-LAN2", "Name", "Lab"), 1);
  // This range is there to be replaced. After the import R1 holds the file's range and RList names
  // no second one.
  ASSERT_EQ(Set("DHCP-LAN2", "R1", "10.1.1.100 10.1.1.200"), 1);
  EXPECT_EQ(Set("DHCP-LAN2", "Import", ""), 1);
  EXPECT_EQ(Get("DHCP-LAN2", "RList"), "R1");
  // The offsets 10 and 99 are added to the new subnet 10.1.1.0.
  EXPECT_EQ(Get("DHCP-LAN2", "R1"), "10.1.1.10 10.1.1.99");
  EXPECT_EQ(Get("DHCP-LAN2", "E1"), "10.1.1.30 10.1.1.35");
  EXPECT_EQ(Get("DHCP-LAN2", "VList1"), "V1");
  EXPECT_EQ(Get("DHCP-LAN2", "V1"), "10.1.1.20,00:11:22:33:44:55,lab1,first set");
  EXPECT_EQ(Get("DHCP-LAN2", "O15"), "lab.example");
  // Option values are carried over as they are, not as offsets, so the router option still holds
  // an address of the exporting subnet.
  EXPECT_EQ(Get("DHCP-LAN2", "O3"), "192.168.5.1");
  EXPECT_EQ(Get("DHCP-LAN2", "Name"), "Lab");
}

TEST_F(EximTest, ABadFileChangesNothingAndNamesItsLine) {
  Running(true);
  BuildScope("DHCP-LAN1", "192.168.5.0");
  ASSERT_EQ(Set("DHCP-LAN1", "Export", ""), 1);
  std::string good = testsupport::ReadFile(DataFile());
  // One edit of a good file: the first occurrence of "from" is replaced by "to". A null "names"
  // means that no message is checked for that case.
  struct Case {
    std::string from, to;
    int result;
    const char* names;
  } cases[] = {
      {"R1=10,99", "R1=10,x9", DhcpErr(1, 108), "R1: not two offsets"},
      {"RList=R1", "RList=R1,Q7", DhcpErr(1, 108), "bad name"},
      {"V1=20,", "V1=abc,", DhcpErr(1, 108), "V1: not a reservation"},
      {"255.255.255.0", "255.255.0.0", DhcpErr(1, 80), nullptr},
      {"[Exported Resv Data]", "[Other]", DhcpErr(1, 108), nullptr},
  };
  for (const auto& c : cases) {
    std::string bad = good;
    // The "from" text must occur in the exported file. Otherwise find() returns npos and replace()
    // throws std::out_of_range, so a change of the file format shows up here.
    bad.replace(bad.find(c.from), c.from.size(), c.to);
    std::ofstream(DataFile(), std::ios::trunc) << bad;
    std::string buffer;
    // Called directly and not through Set(), because Set() drops the buffer in which the message
    // comes back.
    EXPECT_EQ(SetScopeInfoExport("DHCP-LAN1", "Import", &buffer), c.result) << c.to;
    if (c.names) {
      EXPECT_NE(buffer.find("Lab.DAT: line "), std::string::npos) << buffer;
      EXPECT_NE(buffer.find(c.names), std::string::npos) << buffer;
    }
    // The range and the exclusion are read back after every case, which shows that a file failing
    // in a later line has not been applied in part.
    EXPECT_EQ(Get("DHCP-LAN1", "R1"), "192.168.5.10 192.168.5.99");
    EXPECT_EQ(Get("DHCP-LAN1", "E1"), "192.168.5.30 192.168.5.35");
  }
  // An empty file has a result of its own, different from that of a file with a bad line.
  std::ofstream(DataFile(), std::ios::trunc) << "";
  EXPECT_EQ(Set("DHCP-LAN1", "Import", ""), DhcpErr(1, 107));
  Running(false);
  EXPECT_EQ(Set("DHCP-LAN1", "Export", ""), DhcpErr(16, 99));
}

TEST_F(EximTest, AScopeNameNeverLeavesTheDataFolder) {
  Running(true);
  ASSERT_EQ(Set("DHCP-LAN1", "ScopeInfo", "192.168.5.0 255.255.255.0"), 1);
  EXPECT_EQ(Set("DHCP-LAN1", "Name", "..x"), DhcpErr(1, 83));
  // Even a name written around the plug-in is not taken as a path.
  reg::WriteString("SYSTEM\\CurrentControlSet\\Services\\DHCPServer\\Configuration\\Subnets\\192.168.5.0",
                   "SubnetName", "../../etc");
  // Export takes the name from the server's configuration, where the check made when Name is set
  // does not apply. It therefore has to refuse the name again before building a path.
  EXPECT_EQ(Set("DHCP-LAN1", "Export", ""), DhcpErr(1, 106));
  EXPECT_FALSE(std::filesystem::exists(root_.path() / "etc.DAT"));
}

class RemoteTest : public LeaseFixture {
 protected:
  void SetUp() override {
    LeaseFixture::SetUp();
    // This LAN address is the one expected as option 6 of a new remote scope.
    netkit_.addresses["IP-LAN1"] = "10.1.2.3";
    Running(true);
  }
};

TEST_F(RemoteTest, AddAndDeleteRoundTrip) {
  // The fields are name, service, description, address and mask. The address is that of the remote
  // side, not of the subnet.
  std::string add = "Branch,branch-svc,second site,192.168.5.200,255.255.255.0";
  EXPECT_EQ(SetRemoteGlobalInfo("DHCP-RM-GLOBAL", "Add", &add), 1);
  EXPECT_EQ(Record("DHCP-RM-GLOBAL", "Components"), "RM1");
  EXPECT_EQ(Record("RM1", "SubNetNo"), "192.168.5.0");
  EXPECT_EQ(Record("RM1", "ServiceName"), "branch-svc");
  // The range takes the larger side of the given address: 199 hosts lie below .200 and 54 above
  // it.
  EXPECT_EQ(Get("RM1", "R1"), "192.168.5.1 192.168.5.199");
  EXPECT_EQ(Get("RM1", "Description"), "second site");
  EXPECT_EQ(Get("RM1", "O3"), "192.168.5.200");
  EXPECT_EQ(Get("RM1", "O6"), "10.1.2.3");
  // Option 51 is the lease time in seconds: 3 days of 86400 seconds make 259200.
  EXPECT_EQ(Get("RM1", "O51"), "259200");

  // Refused values, in order: a name like those of the LAN scopes, a zero host part, a bad
  // address, a mask with a gap, a space in the name, a service already used by RM1, and an address
  // in RM1's subnet.
  struct Case {
    std::string value;
    int result;
  } refusals[] = {
      {"DhcpLan2,s2,c,10.9.0.10,255.255.255.0", DhcpErr(5, 123)},
      {"Other,s2,c,10.9.0.0,255.255.255.0", DhcpErr(5, 104)},
      {"Other,s2,c,10.9.0.x,255.255.255.0", DhcpErr(5, 109)},
      {"Other,s2,c,10.9.0.10,255.255.0.255", DhcpErr(5, 110)},
      {"Oth er,s2,c,10.9.0.10,255.255.255.0", DhcpErr(1, 83)},
      {"Other,branch-svc,c,10.9.0.10,255.255.255.0", DhcpErr(5, 100)},
      {"Other,s2,c,192.168.5.9,255.255.255.0", DhcpErr(9, 103)},
  };
  for (auto& c : refusals) {
    std::string v = c.value;
    EXPECT_EQ(SetRemoteGlobalInfo("DHCP-RM-GLOBAL", "Add", &v), c.result) << c.value;
  }
  std::string tiny = "Tiny,s3,,10.9.0.6,255.255.255.254";
  EXPECT_EQ(SetRemoteGlobalInfo("DHCP-RM-GLOBAL", "Add", &tiny), 1);
  // The new record is RM2, so the refused adds used up no number. The expected subnet is 6 AND 252
  // = 4 in the last octet, and the range covers both hosts, .5 and .6.
  EXPECT_EQ(Record("RM2", "SubNetNo"), "10.9.0.4");
  EXPECT_EQ(Get("RM2", "R1"), "10.9.0.5 10.9.0.6");

  // A delete is given a service name, and the adapter library says which record carries it.
  // Without this entry RM1 could not be matched.
  netkit_.services["RM1"] = "branch-svc";
  std::string del = "branch-svc";
  EXPECT_EQ(SetRemoteGlobalInfo("DHCP-RM-GLOBAL", "Del", &del), 1);
  EXPECT_EQ(Record("DHCP-RM-GLOBAL", "Components"), "RM2");
  // The record is not erased: it leaves the Components list and its subnet is overwritten with a
  // marker.
  EXPECT_EQ(Record("RM1", "SubNetNo"), "EE-Deleted");
  EXPECT_FALSE(Exists("SYSTEM\\CurrentControlSet\\Services\\DHCPServer\\Configuration\\Subnets\\192.168.5.0"));
  Running(false);
  EXPECT_EQ(SetRemoteGlobalInfo("DHCP-RM-GLOBAL", "Del", &del), DhcpErr(16, 99));
}

TEST_F(RemoteTest, RecordNumbersFillTheGapsAndThreeOptionsSeedNothing) {
  // Expected outcome: RM0 is dropped from the list, 2 is the lowest free number from 1 up, and the
  // new record goes to the end, not into the gap.
  SetRecord("DHCP-RM-GLOBAL", "Components", "RM1,RM0,RM3");
  // The fixture's list has four options. With three, the new scope gets its range but no option
  // values, so O3 is not found below.
  SetRecord("DHCP-RM-GLOBAL", "OList", "O3,O6,O44");
  std::string add = "Third,svc3,,10.7.0.10,255.255.255.0";
  EXPECT_EQ(SetRemoteGlobalInfo("DHCP-RM-GLOBAL", "Add", &add), 1);
  EXPECT_EQ(Record("DHCP-RM-GLOBAL", "Components"), "RM1,RM3,RM2");
  EXPECT_EQ(Get("RM2", "R1"), "10.7.0.11 10.7.0.254");
  int r = 0;
  Get("RM2", "O3", &r);
  EXPECT_TRUE(IsNotFound(r));

  // A refused delete of a scope already gone changes nothing.
  netkit_.services["RM2"] = "svc3";
  // Removing the key first makes the scope missing while the tool also reports a failure. The
  // delete then returns 1, yet RM2 stays listed.
  reg::DeleteTree("SYSTEM\\CurrentControlSet\\Services\\DHCPServer\\Configuration\\Subnets\\10.7.0.0");
  sim::dhcp::ScriptFailure("dhcpcmd deletesubnet fail 5");
  std::string del = "svc3";
  EXPECT_EQ(SetRemoteGlobalInfo("DHCP-RM-GLOBAL", "Del", &del), 1);
  EXPECT_EQ(Record("DHCP-RM-GLOBAL", "Components"), "RM1,RM3,RM2");
}

}  // namespace
}  // namespace kvt::leasecfg

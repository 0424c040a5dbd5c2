// Scopes, ranges, exclusions, reservations and leases, in both states of the
// service, with the registry model and the tool calls checked after each step.
#include <gtest/gtest.h>

#include "lease_fixture.h"
#include "platform/registry.h"
#include "reg.h"
#include "scopes.h"
#include "sim/dhcp/dhcp_server.h"

namespace kvt::leasecfg {
namespace {

using Argv = std::vector<std::string>;
// The last part of the key is the subnet's own address, so a scope that is given another address
// lives under another key.
const std::string kScope = "SYSTEM\\CurrentControlSet\\Services\\DHCPServer\\Configuration\\Subnets\\10.1.2.0";

// The status of the read is dropped, so callers judge by the bytes alone, through their size or
// through Word.
std::vector<std::uint8_t> Binary(const std::string& key, const std::string& name) {
  std::vector<std::uint8_t> b;
  reg::ReadBinary(key, name, &b);
  return b;
}
// Joins four bytes, lowest first: 00 FF FF FF gives 0xFFFFFF00. The top byte is made unsigned
// before its shift because it could reach the sign bit of an int. Where four bytes don't remain,
// the result is 0xDEAD, which no check here expects, so a short value fails its comparison instead
// of being read past its end.
std::uint32_t Word(const std::vector<std::uint8_t>& b, std::size_t at) {
  return at + 4 <= b.size() ? b[at] | b[at + 1] << 8 | b[at + 2] << 16 | std::uint32_t(b[at + 3]) << 24 : 0xDEAD;
}

class ScopeTest : public LeaseFixture {};

TEST_F(ScopeTest, StoppedServiceWritesTheRegistryItself) {
  // The rows run in order on one scope and build on each other. The first creates it, so the
  // second is refused although its address is proper, and R1 must be stored before the later rows
  // try other numbers. The R2 rows cover a range touching the subnet's first or last address, one
  // with its ends reversed and one outside the subnet. E1 and V1 are refused here for the stopped
  // service, not for their form.
  struct Step {
    const char* field;
    std::string value;
    // Success has two values, kStored and 1, and each row pins which one its field gives.
    int result;
  } steps[] = {
      {"ScopeInfo", "10.1.2.3 255.255.255.0", kStored},
      {"ScopeInfo", "10.1.2.0 255.255.255.0", DhcpErr(9, 103)},
      {"R1", "10.1.2.10 10.1.2.49", 1},
      {"R0", "10.1.2.10 10.1.2.49", DhcpErr(5, 115)},
      {"R33", "10.1.2.10 10.1.2.49", DhcpErr(5, 112)},
      {"E33", "10.1.2.10 10.1.2.12", DhcpErr(5, 113)},
      {"R2", "10.1.2.0 10.1.2.20", DhcpErr(5, 124)},
      {"R2", "10.1.2.60 10.1.2.255", DhcpErr(5, 124)},
      {"R2", "10.1.2.90 10.1.2.80", DhcpErr(5, 101)},
      {"R2", "10.1.3.1 10.1.3.9", DhcpErr(5, 29)},
      {"E1", "10.1.2.20 10.1.2.25", DhcpErr(16, 99)},
      {"V1", "10.1.2.30,001122334455,lab1,x", DhcpErr(16, 99)},
      {"Status", "Paused", DhcpErr(5, 66)},
      {"Status", "enabled", kStored},
      {"Name", "lab 1", DhcpErr(1, 83)},
      {"Name", "lab-1", 1},
      {"Description", "first floor, \"east\"", 1},
      {"Bogus", "", DhcpErr(4, 59)},
      {"O99", "1", DhcpErr(4, 60)},
  };
  for (const auto& s : steps) EXPECT_EQ(Set("DHCP-LAN1", s.field, s.value), s.result) << s.field << " " << s.value;

  EXPECT_EQ(Record("DHCP-LAN1", "SubNetNo"), "10.1.2.0");
  // The first octet is the most significant byte: 10, 1, 2, 0 become 0A 01 02 00.
  EXPECT_EQ(Dword(kScope, "SubnetAddress"), 0x0A010200u);
  // Zero stands for enabled. The refused "Paused" changed nothing, and "enabled" is taken in lower
  // case.
  EXPECT_EQ(Dword(kScope, "SubnetState"), 0u);
  EXPECT_EQ(Dword(kScope + "\\DHCPServers\\127.0.0.1", "ServerIpAddress"), 0x7F000001u);
  EXPECT_EQ(Get("DHCP-LAN1", "ScopeInfo"), "10.1.2.0 255.255.255.0");
  EXPECT_EQ(Get("DHCP-LAN1", "Name"), "lab-1");
  EXPECT_EQ(Get("DHCP-LAN1", "Description"), "first floor, \"east\"");
  // None of the refused R2 rows left a range behind.
  EXPECT_EQ(Get("DHCP-LAN1", "RList"), "R1");
  EXPECT_EQ(Get("DHCP-LAN1", "R1"), "10.1.2.10 10.1.2.49");
  // 40 addresses: two clusters, the second free in its bits 0-7 only.
  auto clusters = Binary(kScope + "\\IpRanges\\10.1.2.10", "InUseClusters");
  // Five words: the cluster count, then an address and a bit map for each of the two clusters.
  ASSERT_EQ(clusters.size(), 20u);
  EXPECT_EQ(Word(clusters, 0), 2u);
  EXPECT_EQ(Word(clusters, 12), 0x0A01022Au);
  EXPECT_EQ(Word(clusters, 16), 0xFFFFFF00u);
  int r = 0;
  EXPECT_EQ(Get("DHCP-LAN1", "R3", &r), "");
  EXPECT_EQ(r, DhcpErr(6, 32));
  // A stopped service refuses to delete a single object, while the whole scope can still be
  // deleted below.
  EXPECT_EQ(Set("DHCP-LAN1", "Del", "R1"), DhcpErr(16, 68));
  EXPECT_TRUE(NewCalls().empty());

  EXPECT_EQ(Set("DHCP-LAN1", "DelScope", "10.1.2.0"), 1);
  EXPECT_FALSE(Exists(kScope));
  EXPECT_EQ(Record("DHCP-LAN1", "SubNetNo"), "");
  EXPECT_EQ(Get("DHCP-LAN1", "ScopeInfo", &r), "");
  EXPECT_FALSE(IsSuccess(r));
}

TEST_F(ScopeTest, ModifiedScopeKeepsItsStateAndPagesCountTheStoredReservations) {
  ASSERT_EQ(Set("DHCP-LAN1", "ScopeInfo", "10.1.2.0 255.255.255.0"), kStored);
  ASSERT_EQ(Set("DHCP-LAN1", "Status", "Enabled"), kStored);
  // The scope moves to a new key and the old one goes; the state set before the move must come
  // along.
  EXPECT_EQ(Set("DHCP-LAN1", "ModScope", "10.1.3.0 255.255.255.0"), kStored);
  const std::string moved = "SYSTEM\\CurrentControlSet\\Services\\DHCPServer\\Configuration\\Subnets\\10.1.3.0";
  EXPECT_FALSE(Exists(kScope));
  EXPECT_EQ(Dword(moved, "SubnetState"), 0u);
  EXPECT_EQ(Get("DHCP-LAN1", "Status"), "Enabled");
  EXPECT_EQ(Get("DHCP-LAN1", "Name"), "DHCPLAN1");

  for (int i = 1; i <= 31; ++i) reg::CreateKey(moved + "\\ReservedIps\\10.1.3." + std::to_string(100 + i));
  EXPECT_EQ(Get("DHCP-LAN1", "VList2"), "");  // before any refresh
  // CList returns no text of its own but refreshes the count that the VList pages use. With 30
  // names a page, 31 reservations fill page 1, leave V31 on page 2 and nothing on page 3.
  EXPECT_EQ(Get("DHCP-LAN1", "CList"), "");
  EXPECT_EQ(Get("DHCP-LAN1", "VList1"), NameList('V', 1, 30));
  EXPECT_EQ(Get("DHCP-LAN1", "VList2"), "V31");
  EXPECT_EQ(Get("DHCP-LAN1", "VList3"), "");
}

TEST_F(ScopeTest, RunningServiceGoesThroughTheTools) {
  Running(true);
  EXPECT_EQ(Set("DHCP-LAN1", "ScopeInfo", "10.1.2.0 255.255.255.0"), 1);
  EXPECT_EQ(Set("DHCP-LAN1", "R1", "10.1.2.10 10.1.2.49"), 1);
  EXPECT_EQ(Set("DHCP-LAN1", "E1", "10.1.2.20 10.1.2.25"), 1);
  EXPECT_EQ(Set("DHCP-LAN1", "E2", "10.1.2.24 10.1.2.30"), DhcpErr(5, 45));
  // Clear of E1, but outside R1, which ends at 10.1.2.49.
  EXPECT_EQ(Set("DHCP-LAN1", "E2", "10.1.2.60 10.1.2.62"), DhcpErr(5, 41));
  EXPECT_EQ(Set("DHCP-LAN1", "V1", "10.1.2.30,00:11:22:33:44:55,lab1,first set"), 1);
  EXPECT_EQ(Set("DHCP-LAN1", "V2", "10.1.2.70,00:11:22:33:44:66,lab2,x"), DhcpErr(5, 102));
  EXPECT_EQ(Set("DHCP-LAN1", "V0", "10.1.2.31,001122334466,lab2,x"), DhcpErr(5, 115));
  EXPECT_EQ(Set("DHCP-LAN1", "V257", "10.1.2.31,001122334466,lab2,x"), DhcpErr(5, 114));
  EXPECT_EQ(Set("DHCP-LAN1", "V2", "10.1.2.31,001122334466,lab 2,x"), DhcpErr(5, 98));
  EXPECT_EQ(Set("DHCP-LAN1", "V2", "10.1.2.31,001122334466,lab2,say \"hi\""), DhcpErr(5, 98));
  EXPECT_EQ(Set("DHCP-LAN1", "V2", "10.1.2.31,001122334466"), DhcpErr(5, 98));
  EXPECT_EQ(Set("DHCP-LAN1", "Reconcile", ""), 1);
  // The list must match in full and in order, so it also proves that no refused exclusion or
  // reservation reached an add command. The hardware address goes to the tool without its colons.
  EXPECT_EQ(NewCalls(), (std::vector<Argv>{
                            {"dhcpcmd", "127.0.0.1", "createsubnet", "10.1.2.0", "255.255.255.0", "DHCPLAN1"},
                            {"dhcpcmd", "127.0.0.1", "addiprange", "10.1.2.0", "10.1.2.10", "10.1.2.49"},
                            {"dhcpcmd", "127.0.0.1", "addexcluderange", "10.1.2.0", "10.1.2.20", "10.1.2.25"},
                            {"dhcpcmd", "127.0.0.1", "enumclients", "10.1.2.0", "-v"},
                            {"dhcpcmd", "127.0.0.1", "addreservedip", "10.1.2.0", "10.1.2.30", "001122334455",
                             "lab1", "first set"},
                            {"dhcpcmd", "127.0.0.1", "enumclients", "10.1.2.0", "-v"},
                            {"dhcpcmd", "127.0.0.1", "enumclients", "10.1.2.0", "-v"},
                            {"dhcpcmd", "127.0.0.1", "enumclients", "10.1.2.0", "-v"},
                            {"dhcpcmd", "127.0.0.1", "enumclients", "10.1.2.0", "-v"},
                            {"dhcpcmd", "127.0.0.1", "checkdb", "10.1.2.0", "fix"},
                        }));
  // The exclusion's addresses are marked in use in the range's map.
  auto clusters = Binary(kScope + "\\IpRanges\\10.1.2.10", "InUseClusters");
  EXPECT_EQ(Word(clusters, 8), 0x3Fu << 10);

  // The lease is put straight into the simulated server. Reading it back turns the dashes into
  // colons, keeps the empty field as two adjacent commas and splits date and time with a comma.
  sim::dhcp::AddLease("10.1.2.0", {"10.1.2.40", "00-aa-bb-cc-dd-ee", "pc7", "", "2026-12-31 10:00:00"});
  EXPECT_EQ(Get("DHCP-LAN1", "CList"), "");
  EXPECT_EQ(Get("DHCP-LAN1", "VList1"), "V1");
  EXPECT_EQ(Get("DHCP-LAN1", "V1"), "10.1.2.30,00:11:22:33:44:55,lab1,first set");
  EXPECT_EQ(Get("DHCP-LAN1", "LList"), "L1");
  EXPECT_EQ(Get("DHCP-LAN1", "L1"), "10.1.2.40,00:aa:bb:cc:dd:ee,pc7,,2026-12-31,10:00:00");
  int r = 0;
  Get("DHCP-LAN1", "L2", &r);
  EXPECT_EQ(r, DhcpErr(17, 118));
  EXPECT_EQ(Get("DHCP-LAN1", "EList"), "E1");
  EXPECT_EQ(Get("DHCP-LAN1", "E1"), "10.1.2.20 10.1.2.25");

  // While stopped, a reservation is read from the registry.
  Running(false);
  // Address and hardware address are still known, but the name and comment read as N/A.
  EXPECT_EQ(Get("DHCP-LAN1", "V1"), "10.1.2.30,00:11:22:33:44:55,N/A,N/A");
  EXPECT_EQ(Get("DHCP-LAN1", "E1"), "10.1.2.20 10.1.2.25");
  Running(true);

  EXPECT_EQ(Set("DHCP-LAN1", "Del", "E1 10.1.2.20 10.1.2.25"), 1);
  // The Get is an argument, so it runs before the delete and supplies the reservation's own text.
  EXPECT_EQ(Set("DHCP-LAN1", "Del", "V1," + Get("DHCP-LAN1", "V1")), 1);
  EXPECT_EQ(Set("DHCP-LAN1", "Del", "R5"), 1);  // nothing there: category 6 is not a failure
  EXPECT_EQ(Set("DHCP-LAN1", "Del", "E5"), DhcpErr(5, 47));
  // Takes the calls made so far, so that the check after DelScope sees only deletesubnet.
  NewCalls();
  EXPECT_FALSE(Exists(kScope + "\\ReservedIps\\10.1.2.30"));
  // The value must still be there with a count of zero; a missing one would give 0xDEAD.
  EXPECT_EQ(Word(Binary(kScope, "ExcludedIpRanges"), 0), 0u);
  EXPECT_EQ(Word(Binary(kScope + "\\IpRanges\\10.1.2.10", "InUseClusters"), 8), 0u);

  EXPECT_EQ(Set("DHCP-LAN1", "DelScope", "10.1.2.0"), 1);
  EXPECT_EQ(NewCalls(), (std::vector<Argv>{{"dhcpcmd", "127.0.0.1", "deletesubnet", "10.1.2.0", "dhcpfullforce"}}));
  EXPECT_FALSE(Exists(kScope));
}

TEST_F(ScopeTest, MultipleDeleteResolvesEveryNameFirst) {
  Running(true);
  Set("DHCP-LAN1", "ScopeInfo", "10.1.2.0 255.255.255.0");
  Set("DHCP-LAN1", "R1", "10.1.2.10 10.1.2.200");
  const char* exclusions[] = {"10.1.2.20 10.1.2.21", "10.1.2.30 10.1.2.31", "10.1.2.40 10.1.2.41"};
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Set("DHCP-LAN1", "E" + std::to_string(i + 1), exclusions[i]), 1);
  const char* reservations[] = {"10.1.2.50,001122334450,a,", "10.1.2.51,001122334451,b,",
                                "10.1.2.52,001122334452,c,"};
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Set("DHCP-LAN1", "V" + std::to_string(i + 1), reservations[i]), 1);
  Get("DHCP-LAN1", "CList");
  // Exclusions are renumbered after a delete: were E1 removed before E2 was looked up, E2 would
  // name the third one. The former E3 must therefore survive, and it is read as E1 afterwards.
  EXPECT_EQ(Set("DHCP-LAN1", "DelMulti", "E1,E2,V2,V3"), 1);
  EXPECT_EQ(Get("DHCP-LAN1", "E1"), "10.1.2.40 10.1.2.41");
  Get("DHCP-LAN1", "CList");
  EXPECT_EQ(Get("DHCP-LAN1", "VList1"), "V1");
  EXPECT_EQ(Get("DHCP-LAN1", "V1"), "10.1.2.50,00:11:22:33:44:50,a,");
  // An unknown object stops nothing; a wrong letter stops before any delete.
  EXPECT_EQ(Set("DHCP-LAN1", "DelMulti", "R9"), 1);
  EXPECT_EQ(Set("DHCP-LAN1", "DelMulti", "E9"), DhcpErr(5, 47));
  EXPECT_EQ(Set("DHCP-LAN1", "DelMulti", "E1,X1"), DhcpErr(4, 60));
}

TEST_F(ScopeTest, ARangeReplaceKeepsTheExclusionsThatStillFit) {
  Set("DHCP-LAN1", "ScopeInfo", "10.1.2.0 255.255.255.0");
  ASSERT_EQ(Set("DHCP-LAN1", "R1", "10.1.2.10 10.1.2.100"), 1);
  sim::dhcp::SetServiceRunning(true);
  ASSERT_EQ(Set("DHCP-LAN1", "E1", "10.1.2.20 10.1.2.25"), 1);
  ASSERT_EQ(Set("DHCP-LAN1", "E2", "10.1.2.90 10.1.2.95"), 1);
  Running(false);
  EXPECT_EQ(Set("DHCP-LAN1", "R1", "10.1.2.10 10.1.2.50"), 1);
  EXPECT_EQ(Get("DHCP-LAN1", "EList"), "E1");
  EXPECT_EQ(Get("DHCP-LAN1", "E1"), "10.1.2.20 10.1.2.25");
  // A failed replace puts the old range back with all it held.
  Running(true);
  ASSERT_EQ(Set("DHCP-LAN1", "E2", "10.1.2.40 10.1.2.45"), 1);
  sim::dhcp::ScriptFailure("dhcpcmd addiprange fail 5");
  // The new range would end below E2, so finding E2 afterwards shows that the exclusions came back
  // along with the old range.
  EXPECT_EQ(Set("DHCP-LAN1", "R1", "10.1.2.10 10.1.2.30"), DhcpErr(5, 29));
  EXPECT_EQ(Get("DHCP-LAN1", "R1"), "10.1.2.10 10.1.2.50");
  EXPECT_EQ(Get("DHCP-LAN1", "EList"), "E1,E2");
}

TEST_F(ScopeTest, OutsideTextsNeverBuildAKeyPathOrACommand) {
  Running(true);
  // Written directly to the record, past the checks that Set makes on a ScopeInfo value.
  SetRecord("DHCP-LAN2", "SubNetNo", "10.1.2.0\\..\\..\\VORX");
  // Most of these values are accepted elsewhere in these tests; here the subnet stored in the
  // record is what makes them fail.
  struct Case {
    const char* field;
    const char* value;
  } cases[] = {{"R1", "10.1.2.10 10.1.2.49"}, {"V1", "10.1.2.30,001122334455,lab1,x"},
               {"E1", "10.1.2.20 10.1.2.25"}, {"Name", "x"},
               {"Status", "Enabled"},         {"O3", "10.0.0.1"},
               {"Reconcile", ""},             {"DelScope", "10.1.2.0\\..\\.."}};
  for (const auto& c : cases) EXPECT_FALSE(IsSuccess(Set("DHCP-LAN2", c.field, c.value))) << c.field;
  EXPECT_TRUE(NewCalls().empty());
  registry::Key services;
  ASSERT_EQ(registry::OpenKey("SYSTEM\\CurrentControlSet\\Services", &services), 0u);
  std::string name;
  for (std::uint32_t i = 0; services.EnumKey(i, &name) == 0; ++i) EXPECT_NE(name, "VORX");

  // The record is emptied first, so the refusal below comes from the quotation mark in the new
  // address and not from the stored text.
  SetRecord("DHCP-LAN2", "SubNetNo", "");
  EXPECT_FALSE(IsSuccess(Set("DHCP-LAN2", "ScopeInfo", "10.1.2.0\" 255.255.255.0")));
  EXPECT_TRUE(NewCalls().empty());
}

}  // namespace
}  // namespace kvt::leasecfg

/*
 * Checks how NETKIT reads, validates and writes the address, mask, gateway and name-server values
 * of an interface. An interface name leads through its subsys.cfg record to a service, whose Tcpip
 * key holds the lists, and to a miniport that may hold a second copy. The tests start from one
 * shared setup, run scripts of calls, then read the registry back to see what was really stored.
 * Results differ by function: plain setters answer 3 on success, the indexed ones 1.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "netkit_fixture.h"

namespace {

using netkit_test::Err;
using netkit_test::Out;
using netkit_test::TcpipKey;
using List = std::vector<std::string>;

// IP-LAN1 has a service and a miniport, IP-LAN2 a service alone, and IP-WAN1 a service whose Tcpip
// key does not exist yet. Many expected answers rest on these differences, so a change to the
// setup touches most tests below.
class Addressing : public netkit_test::NetkitTest {
 protected:
  void SetUp() override {
    root_.WriteSubsysCfg(
        "[IP]\nComponents=IP-LAN1,IP-LAN2,IP-WAN1\n"
        "[IP-LAN1]\nServiceName=E100B1\nQoSDrvInst=zdrQoSMP1\n"
        "[IP-LAN2]\nServiceName=E100B2\n"
        "[IP-WAN1]\nServiceName=Wan1\n"
        "[Dialup-MODEM]\nComponents=Modem1,Modem2\n[Modem1]\nDoDIfName=Office\n[Modem2]\nDoDIfName=Home\n"
        "[DHCP-LAN1]\nSubNetNo=192.168.1.0\n");
    SetList(TcpipKey("E100B1"), "IPAddress", {"192.168.1.10", "010.000.000.005"});
    SetList(TcpipKey("E100B1"), "SubnetMask", {"255.255.255.0", "255.0.0.0"});
    SetList(TcpipKey("E100B1"), "DefaultGateway", {"192.168.1.1", "192.168.1.2"});
    SetList(TcpipKey("zdrQoSMP1"), "IPAddress", {"192.168.1.10", "10.0.0.5"});
    SetList(TcpipKey("zdrQoSMP1"), "SubnetMask", {"255.255.255.0", "255.0.0.0"});
    SetList(TcpipKey("zdrQoSMP1"), "DefaultGateway", {});
    SetList(TcpipKey("E100B2"), "IPAddress", {"172.20.0.1"});
    SetList(TcpipKey("E100B2"), "SubnetMask", {"255.255.0.0"});
    MakeKey("SYSTEM\\CurrentControlSet\\Services\\DHCPServer\\Configuration\\Subnets\\192.168.7.0");
    MakeKey("SYSTEM\\CurrentControlSet\\Services\\DHCPServer\\Configuration\\Subnets\\192.168.1.0");
    const auto book = root_.path() / "drive_c" / "WINDOWS" / "system32" / "ras" / "Router.pbk";
    std::filesystem::create_directories(book.parent_path());
    std::ofstream(book) << "[Office]\nIpAddress=10.9.9.9\n[Home]\nIpAddress=0.0.0.0\n";
  }
  List Stored(const std::string& service, const std::string& value) const { return ReadList(TcpipKey(service), value); }
};

TEST_F(Addressing, ListsReadInStoredOrderInPlainDecimal) {
  // Indexes start at 0, so index 1 is the second entry and index 2 is past the end, with separate
  // codes for addresses (6, 12) and masks (6, 13). getIPAddr and getIPMask give the first entry,
  // getIPGateway the whole list joined by blanks. A service without a Tcpip key counts 0 entries
  // instead of failing.
  EXPECT_EQ(Run("call NETKIT getIPAddr IP-LAN1 buf\n"
                "call NETKIT getIPMask IP-LAN1 buf\n"
                "call NETKIT getIPGateway IP-LAN1 buf\n"
                "call NETKIT getAddrParamCount IP-LAN1 IPAddress\n"
                "call NETKIT getIPAddrAtIndex IP-LAN1 1 buf\n"
                "call NETKIT getIPAddrAtIndex IP-LAN1 2 buf\n"
                "call NETKIT getIPMaskAtIndex IP-LAN1 2 buf\n"
                "call NETKIT getIPAddrMulti IP-LAN1 1 buf\n"
                "call NETKIT getAddrParam IP-LAN1 SubnetMask buf\n"
                "call NETKIT getAddrParamCount IP-WAN1 IPAddress"),
            (List{Out("getIPAddr", 1, "192.168.1.10"), Out("getIPMask", 1, "255.255.255.0"),
                  Out("getIPGateway", 1, "192.168.1.1 192.168.1.2"), Out("getAddrParamCount", 2),
                  Out("getIPAddrAtIndex", 1, "10.0.0.5"), Out("getIPAddrAtIndex", Err(6, 12), ""),
                  Out("getIPMaskAtIndex", Err(6, 13), ""), Out("getIPAddrMulti", 1, "10.0.0.5 255.0.0.0"),
                  Out("getAddrParam", 1, "255.255.255.0 255.0.0.0"), Out("getAddrParamCount", 0)}));
}

TEST_F(Addressing, AStoredEntryThatIsNoAddressStopsTheReadAfterTheEntriesBeforeIt) {
  SetList(TcpipKey("E100B2"), "IPAddress", {"172.20.0.1", "172.20.0", "172.20.0.3"});
  SetList(TcpipKey("E100B2"), "SubnetMask", {"255.255.0.0", "255.0.255.0"});
  EXPECT_EQ(Run("call NETKIT getAddrParam IP-LAN2 IPAddress buf\n"
                "call NETKIT getIPMask IP-LAN2 buf\n"
                "call NETKIT getAddrParam IP-LAN2 SubnetMask buf"),
            (List{Out("getAddrParam", Err(5, 4), "172.20.0.1"), Out("getIPMask", Err(5, 4), ""),
                  Out("getAddrParam", Err(5, 4), "255.255.0.0")}));
}

TEST_F(Addressing, EntriesAreSetAtAnIndexWithinFive) {
  SetList(TcpipKey("E100B2"), "IPAddress", {"1.0.0.1", "1.0.0.2", "1.0.0.3", "1.0.0.4", "1.0.0.5"});
  SetList(TcpipKey("Wan1"), "IPAddress", {"2.0.0.1", "2.0.0.2"});
  SetList(TcpipKey("Wan1"), "SubnetMask", {});
  // An index past the end appends while the list has room: index 7 on two entries stores a third,
  // and index 0 on an empty list stores the first. With five entries already there, 5 and 9 are
  // refused. Malformed addresses and masks have their own codes, 9 and 10, and leave the lists as
  // they were.
  EXPECT_EQ(Run("call NETKIT setIPAddrAtIndex IP-LAN2 5 9.9.9.9 0\n"
                "call NETKIT setIPAddrAtIndex IP-LAN2 9 9.9.9.9 0\n"
                "call NETKIT setIPAddrAtIndex IP-LAN2 2 9.9.9.9 0\n"
                "call NETKIT setIPAddrAtIndex IP-WAN1 7 2.0.0.7 0\n"
                "call NETKIT setIPMaskAtIndex IP-WAN1 0 255.255.255.0 0\n"
                "call NETKIT setIPAddrAtIndex IP-WAN1 0 2.0.0.300 0\n"
                "call NETKIT setIPMaskAtIndex IP-WAN1 0 255.0.255.0 0"),
            (List{Out("setIPAddrAtIndex", Err(5, 11)), Out("setIPAddrAtIndex", Err(5, 11)),
                  Out("setIPAddrAtIndex", 1), Out("setIPAddrAtIndex", 1), Out("setIPMaskAtIndex", 1),
                  Out("setIPAddrAtIndex", Err(5, 9)), Out("setIPMaskAtIndex", Err(5, 10))}));
  EXPECT_EQ(Stored("E100B2", "IPAddress"), (List{"1.0.0.1", "1.0.0.2", "9.9.9.9", "1.0.0.4", "1.0.0.5"}));
  EXPECT_EQ(Stored("Wan1", "IPAddress"), (List{"2.0.0.1", "2.0.0.2", "2.0.0.7"}));
  EXPECT_EQ(Stored("Wan1", "SubnetMask"), (List{"255.255.255.0"}));
}

TEST_F(Addressing, TheMiniportGetsTheSameListAndPppoeWithoutOneStopsThere) {
  // With the last argument 1 the changed list is also written to the miniport's Tcpip key.
  EXPECT_EQ(Run("call NETKIT setIPAddrAtIndex IP-LAN1 1 10.0.0.6 1"), (List{Out("setIPAddrAtIndex", 1)}));
  EXPECT_EQ(Stored("zdrQoSMP1", "IPAddress"), (List{"192.168.1.10", "10.0.0.6"}));
  root_.WriteSubsysCfg("[IP-LAN1]\nServiceName=E100B1\n");
  MakeKey("SYSTEM\\CurrentControlSet\\Services\\ENETNT");
  EXPECT_EQ(Run("call NETKIT setIPAddrAtIndex IP-LAN1 1 10.0.0.7 1"), (List{Out("setIPAddrAtIndex", 1)}));
  EXPECT_EQ(Stored("E100B1", "IPAddress"), (List{"192.168.1.10", "10.0.0.7"}));
  EXPECT_EQ(Stored("zdrQoSMP1", "IPAddress"), (List{"192.168.1.10", "10.0.0.6"}));
}

TEST_F(Addressing, AnAddressInUseIsFoundOnOtherInterfacesAndDialUpConnectionsAsText) {
  EXPECT_EQ(Run("call NETKIT isIPAddrDuplicate IP-LAN1 172.20.0.1 0\n"
                "call NETKIT isIPAddrDuplicate IP-LAN1 192.168.1.10 0\n"
                "call NETKIT isIPAddrDuplicate IP-LAN1 192.168.1.10 1\n"
                "call NETKIT isIPAddrDuplicate IP-LAN1 172.020.0.1 0\n"
                "call NETKIT isIPAddrDuplicate IP-LAN1 10.9.9.9 0\n"
                "call NETKIT isIPAddrDuplicate Modem1 10.9.9.9 0\n"
                "call NETKIT isIPAddrDuplicate IP-LAN1 0.0.0.0 0\n"
                "call NETKIT isIPAddrDuplicate IP-WAN1 6.6.6.6 1\n"
                "call NETKIT isIPAddrDuplicate IP-LAN2 172.20.0.1 0\n"
                "call NETKIT isIPAddrDuplicateMulti IP-LAN1 192.168.1.10\n"
                "call NETKIT isIPAddrDuplicateMulti IP-LAN1 8.8.8.8\n"
                "call NETKIT verifyIPAddrIfUnique IP-LAN1 172.20.0.1"),
            (List{Out("isIPAddrDuplicate", 1), Out("isIPAddrDuplicate", 0), Out("isIPAddrDuplicate", 1),
                  Out("isIPAddrDuplicate", 0), Out("isIPAddrDuplicate", 1), Out("isIPAddrDuplicate", 0),
                  Out("isIPAddrDuplicate", 0), Out("isIPAddrDuplicate", 0), Out("isIPAddrDuplicate", 0),
                  Out("isIPAddrDuplicateMulti", Err(5, 7)), Out("isIPAddrDuplicateMulti", 1),
                  Out("verifyIPAddrIfUnique", Err(9, 20))}));
}

TEST_F(Addressing, AnUnreadableListIsSkippedAndTracedAnUnreadableEntryCountsAsInUse) {
  root_.SetDebugValue("NETKIT", 1);
  // Wan1 has no address list at this point, so the search passes over it and answers 0. The trace
  // event naming IP-WAN1 is the one sign that an interface was not checked.
  EXPECT_EQ(Run("call NETKIT isIPAddrDuplicate IP-LAN2 1.2.3.4 0"), (List{Out("isIPAddrDuplicate", 0)}));
  EXPECT_NE(root_.Trace().find(" 12 event 2 \"IP-WAN1\" "), std::string::npos) << root_.Trace();
  SetList(TcpipKey("Wan1"), "IPAddress", {"5.5.5.5", "5.5.5"});
  EXPECT_EQ(Run("call NETKIT isIPAddrDuplicate IP-LAN2 1.2.3.4 0\ncall NETKIT isIPAddrDuplicate IP-WAN1 1.2.3.4 1"),
            (List{Out("isIPAddrDuplicate", 1), Out("isIPAddrDuplicate", 0)}));
}

TEST_F(Addressing, SubnetsMustDifferWithinAnInterfaceUnlessRedundantIpIsSet) {
  const std::string script =
      "call NETKIT isSubnetNoDuplicate IP-LAN1 10.7.7.7 255.0.0.0 0\n"
      "call NETKIT isSubnetNoDuplicate IP-LAN1 10.7.7.7 255.0.0.0 1\n"
      "call NETKIT isSubnetNoDuplicate IP-LAN1 10.7.7 255.0.0.0 1\n"
      "call NETKIT isSubnetNoDuplicate IP-LAN1 10.7.7.7 255.0.255.0 1";
  EXPECT_EQ(Run(script), (List{Out("isSubnetNoDuplicate", Err(5, 8)), Out("isSubnetNoDuplicate", 1),
                               Out("isSubnetNoDuplicate", Err(5, 9)), Out("isSubnetNoDuplicate", Err(5, 10))}));
  std::string cfg = root_.ReadSubsysCfg();
  // The 5 is the length of "[IP]" with its newline. The closing bracket keeps the search from
  // stopping at records such as [IP-LAN1].
  cfg.replace(cfg.find("[IP]\n"), 5, "[IP]\nRedundantIP=1\n");
  root_.WriteSubsysCfg(cfg);
  EXPECT_EQ(Run(script).front(), Out("isSubnetNoDuplicate", 1));
}

TEST_F(Addressing, APrimaryAddressMayNotMoveIntoAnotherScopesSubnet) {
  EXPECT_EQ(Run("call NETKIT setIPAddrWithQoS IP-LAN1 192.168.7.20\n"
                "call NETKIT setIPAddrWithQoS IP-LAN1 172.20.0.1\n"
                "call NETKIT setIPAddrWithQoS IP-LAN1 192.168.1.20\n"
                "call NETKIT verifyIPMask IP-LAN1 255.255.0.0\n"
                "call NETKIT verifyIPMask IP-LAN1 255.0.255.0\n"
                "call NETKIT setIPMaskWithQoS IP-LAN1 255.255.255.128"),
            (List{Out("setIPAddrWithQoS", Err(5, 8)), Out("setIPAddrWithQoS", Err(5, 29, 4)),
                  Out("setIPAddrWithQoS", 3), Out("verifyIPMask", 1), Out("verifyIPMask", Err(5, 22)),
                  Out("setIPMaskWithQoS", 3)}));
  EXPECT_EQ(Stored("E100B1", "IPAddress"), (List{"192.168.1.20", "10.0.0.5"}));
  EXPECT_EQ(Stored("zdrQoSMP1", "IPAddress"), (List{"192.168.1.20", "10.0.0.5"}));
  EXPECT_EQ(Stored("zdrQoSMP1", "SubnetMask"), (List{"255.255.255.128", "255.0.0.0"}));
}

TEST_F(Addressing, PlainSettersGatewaysAndListWrites) {
  // Gateway setters replace the whole list and accept repeated blanks between addresses.
  // setAddrParam takes a service name, not an interface name, and does not create what is absent:
  // E100B2 has no DefaultGateway value and NoSuchService has no key, and each has its own code.
  EXPECT_EQ(Run("call NETKIT setIPAddr IP-LAN2 172.20.0.9\n"
                "call NETKIT setIPMask IP-LAN2 255.0.255.0\n"
                "call NETKIT setIPGateway IP-LAN1 \"10.0.0.1  10.0.0.2\"\n"
                "call NETKIT setIPGatewayWithQoS IP-LAN1 10.0.0.3\n"
                "call NETKIT setAddrParam E100B2 DefaultGateway 1.1.1.1\n"
                "call NETKIT setAddrParam NoSuchService IPAddress 1.1.1.1"),
            (List{Out("setIPAddr", 3), Out("setIPMask", Err(5, 22)), Out("setIPGateway", 3),
                  Out("setIPGatewayWithQoS", 3), Out("setAddrParam", Err(6, 6)), Out("setAddrParam", Err(6, 1))}));
  EXPECT_EQ(Stored("E100B2", "IPAddress"), (List{"172.20.0.9"}));
  EXPECT_EQ(Stored("E100B1", "DefaultGateway"), (List{"10.0.0.3"}));
  EXPECT_EQ(Stored("zdrQoSMP1", "DefaultGateway"), (List{"10.0.0.3"}));
  kvt::registry::Key key;
  kvt::registry::Type type = 0;
  std::uint32_t size = 0;
  ASSERT_EQ(kvt::registry::OpenKey(TcpipKey("E100B1"), &key), 0u);
  // Passing no data buffer asks for type and size alone. Even a single gateway must stay a
  // multi-string, or list readers would no longer understand the value.
  ASSERT_EQ(key.QueryValue("DefaultGateway", &type, nullptr, &size), 0u);
  EXPECT_EQ(type, kvt::registry::kMultiSz);
}

TEST_F(Addressing, AddressesWithMasksAreAddedAndDeletedTogether) {
  EXPECT_EQ(Run("call NETKIT setIPAddrMulti IP-LAN1 2 172.30.0.1\n"
                "call NETKIT setIPAddrMulti IP-LAN1 2 \"172.20.0.1 255.255.0.0\"\n"
                "call NETKIT setIPAddrMulti IP-LAN1 2 \"10.1.0.1 255.0.0.0\"\n"
                "call NETKIT setIPAddrMulti IP-LAN1 2 \"172.30.0.1   255.255.0.0\"\n"
                "call NETKIT getIPAddrMulti IP-LAN1 2 buf\n"
                "call NETKIT deleteIPAddrMulti IP-LAN1 0 ignored\n"
                "call NETKIT deleteIPAddrMulti IP-LAN1 9 ignored"),
            (List{Out("setIPAddrMulti", Err(5, 14)), Out("setIPAddrMulti", Err(5, 7)),
                  Out("setIPAddrMulti", Err(5, 8)), Out("setIPAddrMulti", 3),
                  Out("getIPAddrMulti", 1, "172.30.0.1 255.255.0.0"), Out("deleteIPAddrMulti", 3),
                  Out("deleteIPAddrMulti", 3)}));
  EXPECT_EQ(Stored("E100B1", "IPAddress"), (List{"10.0.0.5", "172.30.0.1"}));
  EXPECT_EQ(Stored("E100B1", "SubnetMask"), (List{"255.0.0.0", "255.255.0.0"}));
  EXPECT_EQ(Stored("zdrQoSMP1", "IPAddress"), (List{"10.0.0.5", "172.30.0.1"}));
}

TEST_F(Addressing, NameServersLiveUnderTheMiniportsNetBTKey) {
  SetString("SYSTEM\\CurrentControlSet\\Services\\NetBT\\Adapters\\zdrQoSMP1", "NameServer", "10.1.1.1");
  // A missing value is an error of module 4, whereas an interface without a miniport, IP-LAN2,
  // answers 0 with an empty text. Setting an empty text is allowed and clears the server: the next
  // read succeeds and returns nothing. Three or five number groups are refused.
  EXPECT_EQ(Run("call NETKIT getPrimaryWins IP-LAN1 buf\n"
                "call NETKIT getSecondaryWins IP-LAN1 buf\n"
                "call NETKIT setSecondaryWins IP-LAN1 10.1.1.2\n"
                "call NETKIT getSecondaryWins IP-LAN1 buf\n"
                "call NETKIT setPrimaryWins IP-LAN1 1.2.3.4.5\n"
                "call NETKIT setPrimaryWins IP-LAN1 1.2.3\n"
                "call NETKIT setPrimaryWins IP-LAN1 \"\"\n"
                "call NETKIT getPrimaryWins IP-LAN1 buf\n"
                "call NETKIT getPrimaryWins IP-LAN2 buf"),
            (List{Out("getPrimaryWins", 1, "10.1.1.1"), Out("getSecondaryWins", Err(12, 30, 4), ""),
                  Out("setSecondaryWins", 3), Out("getSecondaryWins", 1, "10.1.1.2"),
                  Out("setPrimaryWins", Err(5, 9)), Out("setPrimaryWins", Err(5, 9)), Out("setPrimaryWins", 3),
                  Out("getPrimaryWins", 1, ""), Out("getPrimaryWins", 0, "")}));
}

}  // namespace

/*
 * Checks NETKIT's adapter queries by their printed answers. Each test plants registry values or
 * subsys.cfg records in its private root, runs a script of calls and compares the lines in call
 * order. Calls that depend on names NETKIT has already looked up share one script, because those
 * names must outlive a change made between two calls.
 */
#include <gtest/gtest.h>

#include <string>

#include "netkit_fixture.h"

namespace {

using netkit_test::Err;
using netkit_test::NetkitTest;
using netkit_test::Out;

constexpr const char* kLinkage = "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Linkage";

TEST_F(NetkitTest, AdapterListIsSortedByNameThenNumber) {
  SetList(kLinkage, "Bind",
          {"\\Device\\E100B10", "\\Device\\NdisWan4", "\\Device\\E100B2", "\\Device\\ndiswan3", "A3", "\\Device\\A12"});
  EXPECT_EQ(Run("call NETKIT getAdapterList buf int"),
            (std::vector<std::string>{"NETKIT.getAdapterList = 1 0x00000001 "
                                      "buf=\"A12\\0A3\\0E100B2\\0E100B10\\0ndiswan3\\0NdisWan4\" int=6"}));
}

TEST_F(NetkitTest, AdapterListAnswersTheReadError) {
  // No Bind value is planted, so the read fails with an error of module 1 rather than NETKIT's 13,
  // and the count goes from 9 to 0.
  const auto lines = Run("call NETKIT getAdapterList buf int=9");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], Out("getAdapterList", Err(6, 1, 1), "") + " int=0");
}

TEST_F(NetkitTest, ServiceNamesComeFromTheRecordAndStayCachedUntilCleared) {
  root_.WriteSubsysCfg(
      "[IP-LAN1]\nFields=ServiceName\nServiceName=E100B1\nQoSDrvInst=zdrQoSMP1\n[IP-WAN1]\nDoDIfName=Modem1\n"
      "[IP-LAN2]\nQoSDrvInst=\n");
  // Names match without regard to case. A record without ServiceName answers with its DoDIfName
  // (Modem1), and one with neither gives 0 and an empty text. After the record changes to E200B1
  // the held E100B1 is still answered, until clearService4 drops it.
  EXPECT_EQ(Run("call NETKIT getService ip-lan1 buf\n"
                "call NETKIT getQoSMPName IP-LAN1 buf\n"
                "call NETKIT getService IP-WAN1 buf\n"
                "call NETKIT getQoSMPName IP-WAN1 buf\n"
                "call NETKIT getService IP-LAN2 buf\n"
                // PROBEA changes the record while NETKIT holds its names.
                "call PROBEA ProbeSetInfo IP-LAN1 ServiceName buf=\"E200B1\"\n"
                "call NETKIT getService IP-LAN1 buf\n"
                "call NETKIT clearService4 IP-Lan1\n"
                "call NETKIT getService IP-LAN1 buf"),
            (std::vector<std::string>{Out("getService", 1, "E100B1"), Out("getQoSMPName", 1, "zdrQoSMP1"),
                                      Out("getService", 1, "Modem1"), Out("getQoSMPName", 0, ""),
                                      Out("getService", 0, ""),
                                      "PROBEA.ProbeSetInfo = 1 0x00000001 buf=\"E200B1\"",
                                      Out("getService", 1, "E100B1"), Out("clearService4", 1),
                                      Out("getService", 1, "E200B1")}));
}

// NETKIT holds the names of 128 interfaces. IF1 is among them and keeps S1 after its record
// changes, while IF129 found no room and answers the new N129.
TEST_F(NetkitTest, TheHundredTwentyNinthInterfaceIsReadFromItsRecordEveryTime) {
  std::string cfg;
  std::string script;
  for (int i = 1; i <= 129; ++i) {
    const std::string n = std::to_string(i);
    cfg += "[IF" + n + "]\nFields=ServiceName\nServiceName=S" + n + "\n";
    script += "call NETKIT getService IF" + n + " buf\n";
  }
  root_.WriteSubsysCfg(cfg);
  script +=
      "call PROBEA ProbeSetInfo IF1 ServiceName buf=N1\n"
      "call PROBEA ProbeSetInfo IF129 ServiceName buf=N129\n"
      "call NETKIT getService IF1 buf\n"
      "call NETKIT getService IF129 buf";
  const auto lines = Run(script);
  // 129 lookups, 2 record changes and 2 repeated lookups make 133 lines, so index 128 is IF129's
  // first answer and 131 and 132 are the repeats.
  ASSERT_EQ(lines.size(), 133u);
  EXPECT_EQ(lines[128], Out("getService", 1, "S129"));
  EXPECT_EQ(lines[131], Out("getService", 1, "S1"));
  EXPECT_EQ(lines[132], Out("getService", 1, "N129"));
}

TEST_F(NetkitTest, InterfaceBitsFollowTheAdapterMap) {
  root_.WriteSubsysCfg("[IP]\nAdapterMap=1:IP-LAN1,2:IP-LAN2,16:IP-WAN1\n");
  // The map's numbers are bit values, not positions: 0x13 is 16+2+1 and names all three
  // interfaces, while 0x4 and 0x20 match none. An unknown name answers -1 and leaves the caller's
  // 77 alone.
  EXPECT_EQ(Run("call NETKIT getIFName2BitMap IP-LAN2 int=77\n"
                "call NETKIT getIFName2BitMap IP-WAN9 int=77\n"
                "call NETKIT getBitMap2IFName buf 0x13\n"
                "call NETKIT getBitMap2IFName buf 0x4\n"
                "call NETKIT getBitMap2IFName buf 0x20\n"
                "call NETKIT getAdptrMap buf"),
            (std::vector<std::string>{Out("getIFName2BitMap", 1) + " int=2", Out("getIFName2BitMap", -1) + " int=77",
                                      Out("getBitMap2IFName", 0, "IP-LAN1|IP-LAN2|IP-WAN1"),
                                      Out("getBitMap2IFName", 0, ""), Out("getBitMap2IFName", 0, ""),
                                      Out("getAdptrMap", 1, "1:IP-LAN1,2:IP-LAN2,16:IP-WAN1")}));
}

TEST_F(NetkitTest, WithoutAnAdapterMapTheBitIsLeftAsItWas) {
  root_.WriteSubsysCfg("[IP]\nComponents=IP-LAN1\n");
  // With no map at all the name lookup still answers 1, so a caller cannot tell from the result
  // that its number was not set.
  EXPECT_EQ(Run("call NETKIT getIFName2BitMap IP-LAN1 int=77\ncall NETKIT getBitMap2IFName buf 0x1"),
            (std::vector<std::string>{Out("getIFName2BitMap", 1) + " int=77", Out("getBitMap2IFName", 1, "")}));
}

TEST_F(NetkitTest, CardNumbersMiniportsAndFixedAnswers) {
  root_.WriteSubsysCfg("[IP-LAN1]\nServiceName=E100B1\nQoSDrvInst=zdrQoSMP7\n[IP-LAN2]\nServiceName=E100B9\n");
  const std::string cards = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\NetworkCards";
  SetString(cards + "\\2", "ServiceName", "E100B2");
  SetString(cards + "\\10", "ServiceName", "e100b1");
  SetString("SYSTEM\\CurrentControlSet\\Services\\zdrQoS\\qosreg", "SelectedAdapter", "E100B1,Elnk3");
  SetDword("SYSTEM\\CurrentControlSet\\Services\\Elnk3\\Parameters\\zdrQoS", "InstanceNumber", 4);
  // Card 10 matches E100B1 despite its lower case, and E100B9 has no card. The prefix elnk finds
  // Elnk3 in SelectedAdapter, whose InstanceNumber 4 gives zdrQoSMP4. E100 finds E100B1, which has
  // no such number, and Tok finds nothing, so the two fail with different codes.
  EXPECT_EQ(Run("call NETKIT getCardNo IP-LAN1 buf\n"
                "call NETKIT getCardNo IP-LAN2 buf\n"
                "call NETKIT discoverQoSMPName elnk buf\n"
                "call NETKIT discoverQoSMPName E100 buf\n"
                "call NETKIT discoverQoSMPName Tok buf\n"
                "call NETKIT getIsdnQoSMPName IP-LAN1 buf\n"
                "call NETKIT getIsWanForWAN IP-LAN1 buf\n"
                "call NETKIT getIsWanForLAN IP-LAN1 buf"),
            (std::vector<std::string>{Out("getCardNo", 1, "10"), Out("getCardNo", 1, ""),
                                      Out("discoverQoSMPName", 1, "zdrQoSMP4"),
                                      Out("discoverQoSMPName", Err(6, 1, 1), ""),
                                      Out("discoverQoSMPName", Err(6, 21), ""),
                                      Out("getIsdnQoSMPName", 1, "zdrQoSMP7"), Out("getIsWanForWAN", 1, "1"),
                                      Out("getIsWanForLAN", 1, "0")}));
}

}  // namespace

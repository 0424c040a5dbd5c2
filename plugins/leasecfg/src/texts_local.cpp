// The texts LEASECFG uses, until the message-text library is linked.
#include <map>

#include "texts.h"

namespace kvt::leasecfg {

// Answers from a table that is built on the first call and not changed afterwards. The pointers
// lead to string literals, so they stay valid for the whole run and must not be freed. A new index
// in texts.h needs its entry here too: without one the answer is "", which quietly turns into an
// empty key path or value name. Paths have to keep their "%s" and "%03d" exactly, since the
// fillers search for those characters. The function has the same signature as the one in
// texts.cpp, so one program can hold only one of the two.
const char* Text(int index) {
  static const std::map<int, const char*> table = {
      {0, "SOFTWARE\\Quorel Networks\\Orvane\\MGMT"},
      {14, "ServiceName"},
      {16, "IPAddress"},
      {17, "SubnetMask"},
      {21, "Components"},
      {41, "SubSysInitDone"},
      {50, "SYSTEM\\CurrentControlSet\\Services\\DHCPServer\\Configuration\\OptionInfo\\%03d"},
      {51, "OptionName"},
      {52, "OptionValue"},
      {53, "OptionType"},
      {54, "SYSTEM\\CurrentControlSet\\Services\\DHCPServer\\Configuration\\GlobalOptionValues\\%03d"},
      {55, "SYSTEM\\CurrentControlSet\\Services\\DHCPServer\\Configuration\\Subnets\\%s\\SubnetOptions\\%03d"},
      {56, "SYSTEM\\CurrentControlSet\\Services\\DHCPServer\\Configuration\\Subnets\\%s"},
      {57, "DHCPServers\\127.0.0.1"},
      {58, "Role"},
      {59, "ServerIpAddress"},
      {60, "ServerHostName"},
      {61, "ServerNetBiosName"},
      {62, "SubnetAddress"},
      {63, "SubnetName"},
      {64, "SubnetComment"},
      {65, "SubnetState"},
      {66, "ExcludedIpRanges"},
      {67, "SYSTEM\\CurrentControlSet\\Services\\DHCPServer\\Configuration\\Subnets\\%s\\IpRanges"},
      {68, "StartAddress"},
      {69, "EndAddress"},
      {70, "InUseClusters"},
      {71, "UsedClusters"},
      {72, "R"},
      {73, "E"},
      {74, "V"},
      {75, "O"},
      {76, "SYSTEM\\CurrentControlSet\\Services\\DHCPServer\\Configuration\\Subnets\\%s\\ReservedIps"},
      {77, "ClientUID"},
      {79, "SYSTEM\\CurrentControlSet\\Services\\DHCPServer\\Configuration\\Subnets\\%s\\SubnetOptions"},
      {80, "SYSTEM\\CurrentControlSet\\Services\\DHCPServer\\Configuration\\GlobalOptionValues"},
      {81, "SubNetNo"},
      {82, "DHCPServer"},
      {118, "Disabled"},
      {121, "N/A"},
      {125, "Enabled"},
      {190, "ssName"},
      {339, "SYSTEM\\CurrentControlSet\\Services\\VORX\\Configuration"},
      {344, "HVOAddress1"},
      {345, "HVOPort1"},
      {346, "HVORetry1"},
      {354, "IdString"},
      {355, "HVOAction1"},
      {356, "127.0.0.1"},
      {357, "d:\\Data Files\\Quorel Networks\\Helmview"},
      {382, "DHCP-LAN1"},
      {383, "DHCP-LAN2"},
      {384, "IP-LAN1"},
      {385, "IP-LAN2"},
      {386, "SOFTWARE\\Quorel Networks\\Orvane\\MGMT\\DHCP\\%s"},
      {389, "L"},
      {390, "SYSTEM\\CurrentControlSet\\Services\\DHCPServer"},
  };
  // Searching leaves the constant table alone and lets an unknown index end in an empty text
  // instead of a null pointer, which callers could not turn into a std::string.
  auto it = table.find(index);
  return it == table.end() ? "" : it->second;
}

}  // namespace kvt::leasecfg

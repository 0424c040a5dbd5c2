// Addresses, masks, gateways and name servers of an interface, and the
// checks that keep an address unique.

#include <strings.h>

#include <cstring>
#include <string>
#include <vector>

#include "netkit_internal.h"
#include "platform/path.h"
#include "netkit/value_blocks.h"

using namespace netkit;

namespace {

// Limit on appending in SetEntryAtIndex; entries already in the list can be replaced whatever its
// length.
constexpr int kMaxListEntries = 5;

std::string TcpipKey(const std::string& name) { return FillIn(kTcpipKeyFormat, name); }

// Tells ReadList to check entries as masks instead of addresses; the value name is compared
// without regard to case.
bool IsMaskValue(const char* value_name) { return value_name != nullptr && EqualNoCase(value_name, T(kSubnetMask)); }

// The service name, or getService's answer when it is not above 0.
int Service(const char* interface_name, std::string* service) {
  char name[kNameField];
  const int rc = getService(interface_name, name);
  if (rc > 0) *service = name;
  return rc;
}

// False means that the interface has no miniport name, which callers treat as a normal case and
// not as an error.
bool Miniport(const char* interface_name, std::string* miniport) {
  char name[kNameField];
  if (getQoSMPName(interface_name, name) <= 0) return false;
  *miniport = name;
  return true;
}

// The shown list of a value of a service's (or miniport's) TCP/IP key.
int ReadList(const std::string& name, const char* value_name, std::string* text) {
  text->clear();
  std::vector<unsigned char> block(kFieldValueMax);
  std::size_t size = block.size();
  const int rc = getRegBinVal(RegRoot::LocalMachine, TcpipKey(name).c_str(), value_name, block.data(), &size);
  if (rc <= 0) return rc;
  // An invalid entry gives (5,4), and the text then still holds the entries before it.
  // isIPAddrDuplicate relies on that partial list, so it must not be cleared on this error.
  return FormatStoredList(MultiSzEntries(block.data(), size), IsMaskValue(value_name), text);
}

// Goes from the interface to its service name and on to that service's TCP/IP key. ReadList takes
// the service or miniport name directly, so the two kinds of name must not be mixed up.
int ReadInterfaceList(const char* interface_name, const char* value_name, std::string* text) {
  text->clear();
  std::string service;
  const int rc = Service(interface_name, &service);
  if (rc <= 0) return rc;
  return ReadList(service, value_name, text);
}

// Picks one entry of a list, counted from 0. The caller supplies the code for an index outside the
// list, so that a missing address and a missing mask can be told apart. An invalid entry anywhere
// in the list fails the read, even when the entry asked for is a good one.
int EntryAt(const char* interface_name, const char* value_name, int index, std::string* entry, int missing) {
  entry->clear();
  std::string list;
  const int rc = ReadInterfaceList(interface_name, value_name, &list);
  if (rc <= 0) return rc;
  const auto entries = ShownEntries(list);
  if (index < 0 || static_cast<std::size_t>(index) >= entries.size()) return missing;
  *entry = entries[static_cast<std::size_t>(index)];
  return 1;
}

bool ValidAddress(const char* text) { return text != nullptr && IpAddress(text).isOk(); }
bool ValidMask(const char* text) { return text != nullptr && IpAddress(text, true).isOk(); }

// getSubnetNoFor: (5,9) invalid address, (5,10) invalid mask.
int getSubnetNoFor(const char* address, const char* mask, std::string* subnet) {
  if (!ValidAddress(address)) return TCPIP_ERR(5, 9);
  if (!ValidMask(mask)) return TCPIP_ERR(5, 10);
  *subnet = static_cast<const char*>(IpAddress(address).subnetBase(IpAddress(mask, true)));
  return 1;
}

// The DHCP record bound to an IP-LAN interface, "" for other interfaces.
std::string DhcpRecordFor(const std::string& interface_name) {
  if (interface_name == "IP-LAN1") return "DHCP-LAN1";
  // The rest of the name must be one or more digits, so IP-LAN3 gets DHCP-LAN2 while a bare
  // "IP-LAN" or "IP-LANX" gets no record.
  if (StartsWith(interface_name, "IP-LAN") && interface_name.size() > 6 &&
      interface_name.find_first_not_of("0123456789", 6) == std::string::npos)
    return "DHCP-LAN2";
  return std::string();
}

std::string subnetNoForSS(const std::string& interface_name) {
  const std::string record = DhcpRecordFor(interface_name);
  return record.empty() ? std::string() : RecordValue(record.c_str(), T(kSubNetNo));
}

// True when a DHCP scope key for this subnet exists. It does not tell whose scope it is;
// check4DupScope sorts that out.
bool isSNoDuplicate(const std::string& subnet) {
  RegKey key;
  return openRegKey(RegRoot::LocalMachine, FillIn(kScopeKeyFormat, subnet).c_str(), &key, false) > 0;
}

// Checks whether a new address or mask would move the interface into a subnet that already has a
// DHCP scope. The new value is combined with the first stored entry of the other kind, so an
// address cannot be checked while no mask is stored, and the reverse.
int check4DupScope(const char* interface_name, const char* value, bool is_address) {
  const std::string recorded = subnetNoForSS(interface_name);
  std::string address, mask;
  if (is_address) {
    address = value != nullptr ? value : "";
    const int rc = EntryAt(interface_name, T(kSubnetMask), 0, &mask, TCPIP_ERR(6, 13));
    if (rc <= 0) return rc;
  } else {
    mask = value != nullptr ? value : "";
    const int rc = EntryAt(interface_name, T(kIPAddress), 0, &address, TCPIP_ERR(6, 12));
    if (rc <= 0) return rc;
  }
  std::string subnet;
  const int rc = getSubnetNoFor(address.c_str(), mask.c_str(), &subnet);
  if (rc <= 0) return rc;
  if (subnet != recorded && isSNoDuplicate(subnet)) return TCPIP_ERR(5, 8);
  return 1;
}

bool isPPPoEInstalled() {
  RegKey key;
  const std::string path = std::string(T(kServicesKey)) + "\\ENETNT";
  // The presence of the ENETNT service key is taken as the sign of an installation.
  return openRegKey(RegRoot::LocalMachine, path.c_str(), &key, false) > 0;
}

// The router phone book: ras\Router.pbk under the system folder.
std::filesystem::path PhoneBook() {
  char drive[260];
  // Without a system drive the path is empty.
  if (GetSystemDrive(drive) <= 0) return {};
  return kvt::path::FromWindows(std::string(drive) + "\\WINDOWS\\system32\\ras\\Router.pbk");
}

// Counts the dots of the text; a null text has none.
int getSepCount(const char* text) {
  int count = 0;
  for (const char* p = text; p != nullptr && *p != '\0'; ++p) count += *p == '.';
  return count;
}

std::string NetBTKey(const std::string& miniport) { return FillIn(kNetBTKeyFormat, miniport); }

// Reads one of the two name server values from the NetBT key of the interface's miniport, not from
// the service's key. An interface without a miniport therefore gets getQoSMPName's result, with
// the text empty.
int getWinsParam(const char* interface_name, const char* value_name, char* text) {
  if (text == nullptr) return TCPIP_ERR(4, 1);
  text[0] = '\0';
  std::string miniport;
  char name[kNameField];
  const int rc = getQoSMPName(interface_name, name);
  if (rc <= 0) return rc;
  miniport = name;
  if (getRegStrVal(RegRoot::LocalMachine, NetBTKey(miniport).c_str(), value_name, text, kOut) <= 0) {
    // Cleared again because the failed read was given the caller's own buffer. The registry's
    // error is replaced by one fixed code.
    text[0] = '\0';
    return ZDR_ERR(kOtherModule, 12, 30);
  }
  return 1;
}

// Stores a name server in the miniport's NetBT key. A null or empty address is allowed and empties
// the setting; other text must be a valid address with at most three dots. The checks come before
// the key is opened, so a refused address changes nothing.
int setWinsParam(const char* interface_name, const char* value_name, const char* address) {
  const char* text = address == nullptr ? "" : address;
  if (getSepCount(text) > 3) return TCPIP_ERR(5, 9);
  if (*text != '\0' && !ValidAddress(text)) return TCPIP_ERR(5, 9);
  char name[kNameField];
  const int rc = getQoSMPName(interface_name, name);
  if (rc <= 0) return rc;
  RegKey key;
  if (openRegKey(RegRoot::LocalMachine, NetBTKey(name).c_str(), &key, false) <= 0 ||
      setRegStrVal(key, value_name, text) <= 0)
    return ZDR_ERR(kOtherModule, 12, 30);
  return 3;
}

// Writes a list to the service's TCP/IP key and, with quality of service, to
// the miniport's too.
int WriteEntryList(const char* interface_name, const std::string& service, const char* value_name,
                   const std::string& list, bool with_qos) {
  // The service's key is written first, and a failure there leaves the miniport alone. Without a
  // miniport the service's result stands; with one, the result is that of the second write, so a
  // failure there is reported although the service's list has already changed.
  int rc = setAddrParam(service.c_str(), value_name, list.c_str());
  if (rc <= 0 || !with_qos) return rc;
  std::string miniport;
  const bool found = Miniport(interface_name, &miniport);
  if (std::strcmp(interface_name, "IP-LAN1") == 0 && isPPPoEInstalled() && !found) return 1;
  if (found) rc = setAddrParam(miniport.c_str(), value_name, list.c_str());
  return rc;
}

std::string Join(const std::vector<std::string>& entries) {
  std::string text;
  // One space between entries and none at the ends, the form that StoredListFromText splits again.
  for (const auto& e : entries) text += (text.empty() ? "" : " ") + e;
  return text;
}

// Replaces or appends one entry by reading the whole list, changing it and writing it back. The
// value is checked first, and a list that cannot be read in full is not rewritten, as that would
// lose the entries behind the bad one.
int SetEntryAtIndex(const char* interface_name, int index, const char* value, bool with_qos, const char* value_name,
                    bool mask) {
  if (mask ? !ValidMask(value) : !ValidAddress(value)) return TCPIP_ERR(5, mask ? 10 : 9);
  std::string service;
  int rc = Service(interface_name, &service);
  if (rc <= 0) return rc;
  std::string list;
  rc = ReadList(service, value_name, &list);
  if (rc <= 0) return rc;
  auto entries = ShownEntries(list);
  const bool inside = index >= 0 && static_cast<std::size_t>(index) < entries.size();
  // An index outside the list, negative ones included, means append, and the position asked for is
  // not kept: index 7 on a list of two makes a third entry. A list of five can still have entries
  // 0 to 4 replaced, while an append gives (5,11).
  if (entries.size() >= kMaxListEntries && !inside) return TCPIP_ERR(5, 11);
  if (inside) {
    entries[static_cast<std::size_t>(index)] = value;
  } else {
    entries.push_back(value);
  }
  return WriteEntryList(interface_name, service, value_name, Join(entries), with_qos);
}

}  // namespace

NETKIT_EXPORT int getAddrParam(const char* interface_name, const char* value_name, char* text) {
  int result = 1;
  FunctionTrace trace(37, &result, "ss", interface_name, value_name);
  if (text == nullptr || value_name == nullptr) return result = TCPIP_ERR(4, 1);
  std::string list;
  result = ReadInterfaceList(interface_name, value_name, &list);
  // The text is filled on failure too: after (5,4) it holds the entries before the invalid one, so
  // the result must be checked before the list is used.
  Put(text, list);
  return result;
}

NETKIT_EXPORT int getAddrParamCount(const char* interface_name, const char* value_name) {
  int result = 0;
  FunctionTrace trace(30, &result, "ss", interface_name, value_name);
  std::string list;
  // A failed read also counts as 0, so 0 does not prove that the stored list is empty.
  if (value_name == nullptr || ReadInterfaceList(interface_name, value_name, &list) <= 0) return result = 0;
  return result = static_cast<int>(ShownEntries(list).size());
}

NETKIT_EXPORT int getIPAddrAtIndex(const char* interface_name, int index, char* text) {
  int result = 1;
  FunctionTrace trace(32, &result, "sd", interface_name, index);
  if (text == nullptr) return result = TCPIP_ERR(4, 1);
  std::string entry;
  result = EntryAt(interface_name, T(kIPAddress), index, &entry, TCPIP_ERR(6, 12));
  // EntryAt empties the entry before it reads, so the caller's text is empty after a failure.
  Put(text, entry);
  return result;
}

NETKIT_EXPORT int getIPMaskAtIndex(const char* interface_name, int index, char* text) {
  int result = 1;
  FunctionTrace trace(33, &result, "sd", interface_name, index);
  if (text == nullptr) return result = TCPIP_ERR(4, 1);
  std::string entry;
  result = EntryAt(interface_name, T(kSubnetMask), index, &entry, TCPIP_ERR(6, 13));
  Put(text, entry);
  return result;
}

NETKIT_EXPORT int getIPAddr(const char* interface_name, char* text) {
  int result = 1;
  FunctionTrace trace(12, &result, "s", interface_name);
  return result = getIPAddrAtIndex(interface_name, 0, text);
}

NETKIT_EXPORT int getIPMask(const char* interface_name, char* text) {
  int result = 1;
  FunctionTrace trace(13, &result, "s", interface_name);
  return result = getIPMaskAtIndex(interface_name, 0, text);
}

NETKIT_EXPORT int getIPGateway(const char* interface_name, char* text) {
  int result = 1;
  FunctionTrace trace(14, &result, "s", interface_name);
  // Returns the whole gateway list separated by spaces, unlike getIPAddr and getIPMask, which
  // return entry 0.
  return result = getAddrParam(interface_name, T(kDefaultGateway), text);
}

NETKIT_EXPORT int getIPAddrMulti(const char* interface_name, int index, char* text) {
  int result = 1;
  FunctionTrace trace(39, &result, "sd", interface_name, index);
  if (text == nullptr) return result = TCPIP_ERR(4, 1);
  std::string address, mask;
  result = EntryAt(interface_name, T(kIPAddress), index, &address, TCPIP_ERR(6, 12));
  if (result <= 0) {
    Put(text, "");
    return result;
  }
  // Address and mask are paired by position in their two lists. When the mask is missing the text
  // holds the address alone, and the result is the mask's error.
  result = EntryAt(interface_name, T(kSubnetMask), index, &mask, TCPIP_ERR(6, 13));
  Put(text, result > 0 ? address + " " + mask : address);
  return result;
}

// Replaces a whole address list in the TCP/IP key of a service or miniport. The name is used in
// the key path as it is, so an interface name has to be resolved by the caller. Entries are not
// validated here.
NETKIT_EXPORT int setAddrParam(const char* name, const char* value_name, const char* list) {
  int result = 1;
  FunctionTrace trace(36, &result, "sss", name, value_name, list);
  if (name == nullptr || value_name == nullptr) return result = TCPIP_ERR(4, 1);
  kvt::registry::Key key;
  unsigned rc = kvt::registry::OpenKey(TcpipKey(name), &key);
  if (rc != 0) return result = TCPIP_SYSERR(rc, 1);
  kvt::registry::Type type = 0;
  std::uint32_t size = 0;
  // Asks for the type alone, with no buffer, so that the new data is stored under the type the
  // value already has. The value must therefore exist; a missing one fails here and is not
  // created.
  rc = key.QueryValue(value_name, &type, nullptr, &size);
  if (rc != 0) return result = TCPIP_SYSERR(rc, 6);
  // A null list is stored like an empty one, which clears the setting.
  const std::string block = StoredListFromText(list == nullptr ? "" : list);
  rc = key.SetValue(value_name, type, block.data(), static_cast<std::uint32_t>(block.size()));
  if (rc != 0) return result = TCPIP_SYSERR(rc, 5);
  return result = 1;
}

NETKIT_EXPORT int setIPAddrAtIndex(const char* interface_name, int index, const char* address, int with_qos) {
  int result = 1;
  FunctionTrace trace(41, &result, "sdsd", interface_name, index, address, with_qos);
  // The index rules are those of SetEntryAtIndex: outside the list means append.
  return result = SetEntryAtIndex(interface_name, index, address, with_qos != 0, T(kIPAddress), false);
}

NETKIT_EXPORT int setIPMaskAtIndex(const char* interface_name, int index, const char* mask, int with_qos) {
  int result = 1;
  FunctionTrace trace(42, &result, "sdsd", interface_name, index, mask, with_qos);
  return result = SetEntryAtIndex(interface_name, index, mask, with_qos != 0, T(kSubnetMask), true);
}

NETKIT_EXPORT int verifyIPMask(const char* interface_name, const char* mask) {
  int result = 1;
  FunctionTrace trace(46, &result, "ss", interface_name, mask);
  // The form is checked first to give (5,22) for a bad mask, where the scope check would answer
  // (5,10).
  if (!ValidMask(mask)) return result = TCPIP_ERR(5, 22);
  return result = check4DupScope(interface_name, mask, false);
}

NETKIT_EXPORT int setIPAddr(const char* interface_name, const char* address) {
  int result = 3;
  FunctionTrace trace(15, &result, "ss", interface_name, address);
  // Checks the form of the address and writes the service's key, not the miniport's. The duplicate
  // and scope checks are made by verifyIPAddrIfUnique and setIPAddrWithQoS.
  const int rc = setIPAddrAtIndex(interface_name, 0, address, 0);
  // The write helpers report 1 for success, while the setters report 3 for a stored value; errors
  // pass unchanged.
  return result = rc > 0 ? 3 : rc;
}

NETKIT_EXPORT int setIPMask(const char* interface_name, const char* mask) {
  int result = 3;
  FunctionTrace trace(16, &result, "ss", interface_name, mask);
  // The scope check needs a stored address at entry 0, so the mask cannot be set through here
  // before one exists.
  int rc = verifyIPMask(interface_name, mask);
  if (rc > 0) rc = setIPMaskAtIndex(interface_name, 0, mask, 0);
  return result = rc > 0 ? 3 : rc;
}

NETKIT_EXPORT int setIPGateway(const char* interface_name, const char* gateways) {
  int result = 3;
  FunctionTrace trace(17, &result, "ss", interface_name, gateways);
  std::string service;
  int rc = Service(interface_name, &service);
  // Replaces the whole gateway list, and a null list clears it.
  if (rc > 0) rc = setAddrParam(service.c_str(), T(kDefaultGateway), gateways);
  return result = rc > 0 ? 3 : rc;
}

// Looks for the address among the interfaces' stored lists and then in the phone book entries of
// the dial-up components. The pair of interface name and index names the slot about to be set,
// which is passed over so that storing the same address again is no conflict. Addresses are
// compared as text, so the caller's must have the plain dotted form of the stored lists. A null
// argument counts as a duplicate.
NETKIT_EXPORT int isIPAddrDuplicate(const char* interface_name, const char* address, int index) {
  int result = 0;
  FunctionTrace trace(23, &result, "ssd", interface_name, address, index);
  if (interface_name == nullptr || address == nullptr) return result = 1;
  SSInfo info;
  char components[kOut];
  if (info.isOK() && info.getComponents("IP", components, sizeof components) > 0) {
    TokenList list(components, ",");
    for (const char* component = list.first(); component != nullptr; component = list.next()) {
      const std::string name = component;
      // Other components of the "IP" list are not searched.
      if (!StartsWith(name, "IP-LAN") && !StartsWith(name, "IP-WAN") && !StartsWith(name, "IP-UTWAN")) continue;
      std::string shown;
      const int rc = ReadInterfaceList(component, T(kIPAddress), &shown);
      // (5,4) still leaves the entries before the invalid one, and these are compared as usual.
      // The invalid entry's index equals their number: with two good entries before it, it is
      // entry 2. It counts as a possible duplicate unless that is the very slot being set.
      const bool bad_entry = rc == TCPIP_ERR(5, 4);
      if (rc <= 0 && !bad_entry) {
        // A list that cannot be read at all says nothing of the address.
        traceEvent(2, "sd", component, rc);
        continue;
      }
      const auto entries = ShownEntries(shown);
      for (std::size_t i = 0; i < entries.size(); ++i) {
        if (name == interface_name && static_cast<int>(i) == index) continue;
        if (entries[i] == address) return result = 1;
      }
      // An entry that cannot be read may be the address itself.
      if (bad_entry && !(name == interface_name && static_cast<int>(entries.size()) == index)) return result = 1;
    }
  }
  const std::filesystem::path book = PhoneBook();
  for (const char* kind : {"Dialup-MODEM", "Dialup-ISDN", "Dialup-PPPoE", "PPTP"}) {
    if (!info.isOK() || info.getComponents(kind, components, sizeof components) <= 0) continue;
    TokenList list(components, ",");
    for (const char* component = list.first(); component != nullptr; component = list.next()) {
      // The component being configured may keep its own phone book address.
      if (::strcasecmp(component, interface_name) == 0) continue;
      char dod[kOut];
      if (getDoDIfName(component, dod) <= 0 || dod[0] == '\0') continue;
      std::string phone_address;
      // The DoD interface name serves as the section name in the phone book; components without
      // one, or without an IpAddress there, are passed over.
      if (iniGetValue(book, dod, "IpAddress", &phone_address) <= 0) continue;
      if (phone_address != "0.0.0.0" && phone_address == address) return result = 1;
    }
  }
  return result = 0;
}

NETKIT_EXPORT int isIPAddrDuplicateMulti(const char* interface_name, const char* address) {
  int result = 0;
  FunctionTrace trace(34, &result, "ss", interface_name, address);
  if (isIPAddrDuplicate(interface_name, address, 0) == 1) return result = 1;
  const int count = getAddrParamCount(interface_name, T(kIPAddress));
  result = 0;
  // The scan above passes over entry 0 of this interface, so its own list is walked here from
  // entry 0 on, and a match gives (5,7).
  for (int i = 0; i < count; ++i) {
    char entry[kOut];
    result = getIPAddrAtIndex(interface_name, i, entry);
    if (address != nullptr && std::strcmp(entry, address) == 0) return result = TCPIP_ERR(5, 7);
  }
  return result;
}

// Checks that the new pair does not share a subnet with another entry of the same interface; other
// interfaces are not looked at. Despite the name, 1 means that there is no clash.
NETKIT_EXPORT int isSubnetNoDuplicate(const char* interface_name, const char* address, const char* mask, int index) {
  int result = 1;
  FunctionTrace trace(35, &result, "sssd", interface_name, address, mask, index);
  const std::string redundant = RecordValue("IP", "RedundantIP");
  // A non-zero RedundantIP setting permits shared subnets. This returns before address and mask
  // are parsed, so a result of 1 does not show that they are valid.
  if (!redundant.empty() && std::strtol(redundant.c_str(), nullptr, 10) != 0) return result = 1;
  std::string subnet;
  result = getSubnetNoFor(address, mask, &subnet);
  if (result <= 0) return result;
  const int count = getAddrParamCount(interface_name, T(kSubnetMask));
  for (int i = 0; i < count; ++i) {
    if (i == index) continue;
    std::string other_address, other_mask, other_subnet;
    // Entries pair up by position, so a mask without an address at the same index ends the check
    // with (6,12).
    result = EntryAt(interface_name, T(kIPAddress), i, &other_address, TCPIP_ERR(6, 12));
    if (result <= 0) return result;
    result = EntryAt(interface_name, T(kSubnetMask), i, &other_mask, TCPIP_ERR(6, 13));
    if (result <= 0) return result;
    result = getSubnetNoFor(other_address.c_str(), other_mask.c_str(), &other_subnet);
    if (result <= 0) return result;
    if (other_subnet == subnet) return result = TCPIP_ERR(5, 8);
  }
  return result = 1;
}

NETKIT_EXPORT int verifyIPAddrIfUnique(const char* interface_name, const char* address) {
  int result = 1;
  FunctionTrace trace(43, &result, "ss", interface_name, address);
  // Index 0 is exempt, as this checks a value meant for the first entry. The duplicate check comes
  // before the scope check, so its code wins when both would fail.
  if (isIPAddrDuplicate(interface_name, address, 0) == 1) return result = TCPIP_ERR(9, 20);
  return result = check4DupScope(interface_name, address, true);
}

NETKIT_EXPORT int setIPAddrWithQoS(const char* interface_name, const char* address) {
  int result = 3;
  FunctionTrace trace(18, &result, "ss", interface_name, address);
  // The three checks come before the write, so a refused address leaves both keys unchanged: first
  // use elsewhere, then a foreign DHCP scope, then a shared subnet on this interface. A duplicate
  // gives a different code here than in verifyIPAddrIfUnique.
  if (isIPAddrDuplicate(interface_name, address, 0) == 1) return result = ZDR_ERR(kOtherModule, 5, 29);
  result = check4DupScope(interface_name, address, true);
  if (result <= 0) return result;
  std::string mask;
  // The subnet check needs a full pair, so the new address is joined with the mask now stored at
  // entry 0.
  result = EntryAt(interface_name, T(kSubnetMask), 0, &mask, TCPIP_ERR(6, 13));
  if (result <= 0) return result;
  result = isSubnetNoDuplicate(interface_name, address, mask.c_str(), 0);
  if (result <= 0) return result;
  result = setIPAddrAtIndex(interface_name, 0, address, 1);
  return result = result > 0 ? 3 : result;
}

NETKIT_EXPORT int setIPMaskWithQoS(const char* interface_name, const char* mask) {
  int result = 3;
  FunctionTrace trace(19, &result, "ss", interface_name, mask);
  // Follows the order of setIPAddrWithQoS without the search for duplicate addresses, since the
  // address stays the same.
  result = verifyIPMask(interface_name, mask);
  if (result <= 0) return result;
  std::string address;
  result = EntryAt(interface_name, T(kIPAddress), 0, &address, TCPIP_ERR(6, 12));
  if (result <= 0) return result;
  result = isSubnetNoDuplicate(interface_name, address.c_str(), mask, 0);
  if (result <= 0) return result;
  result = setIPMaskAtIndex(interface_name, 0, mask, 1);
  return result = result > 0 ? 3 : result;
}

NETKIT_EXPORT int setIPGatewayWithQoS(const char* interface_name, const char* gateways) {
  int result = 3;
  FunctionTrace trace(20, &result, "ss", interface_name, gateways);
  std::string service;
  result = Service(interface_name, &service);
  if (result <= 0) return result;
  result = setAddrParam(service.c_str(), T(kDefaultGateway), gateways);
  std::string miniport;
  // An interface without a miniport is complete after the first write. With one, a failed second
  // write is reported although the service already has the new gateways.
  if (result > 0 && Miniport(interface_name, &miniport)) result = setAddrParam(miniport.c_str(), T(kDefaultGateway), gateways);
  return result = result > 0 ? 3 : result;
}

NETKIT_EXPORT int setIPAddrMulti(const char* interface_name, int index, const char* address_and_mask) {
  int result = 3;
  FunctionTrace trace(38, &result, "sds", interface_name, index, address_and_mask);
  const auto parts = ShownEntries(address_and_mask == nullptr ? "" : address_and_mask);
  // The text is "address mask"; parts after the second are ignored.
  if (parts.size() < 2) return result = TCPIP_ERR(5, 14);
  const char* address = parts[0].c_str();
  const char* mask = parts[1].c_str();
  // The index is passed on so that the entry may keep its address while its mask changes.
  if (isIPAddrDuplicate(interface_name, address, index) == 1) return result = TCPIP_ERR(5, 7);
  result = isSubnetNoDuplicate(interface_name, address, mask, index);
  if (result <= 0) return result;
  // These checks are still needed after the subnet check, which skips its own validation when
  // RedundantIP is set.
  if (!ValidAddress(address)) return result = TCPIP_ERR(5, 9);
  if (!ValidMask(mask)) return result = TCPIP_ERR(5, 10);
  // Address and mask are separate lists, and the index must pick the same position in both. An
  // index outside the lists appends to each, which keeps the pair together as long as both have
  // the same length.
  result = setIPAddrAtIndex(interface_name, index, address, 1);
  if (result <= 0) return result;
  result = setIPMaskAtIndex(interface_name, index, mask, 1);
  return result = result > 0 ? 3 : result;
}

// Removes one address and its mask from the service's lists and writes the shortened lists to the
// miniport too. The entry is chosen by index alone; the text is just traced.
NETKIT_EXPORT int deleteIPAddrMulti(const char* interface_name, int index, const char* text) {
  int result = 3;
  FunctionTrace trace(40, &result, "sds", interface_name, index, text);
  std::string service;
  result = Service(interface_name, &service);
  if (result <= 0) return result;
  std::string miniport;
  const bool has_miniport = Miniport(interface_name, &miniport);
  // The same index is erased from both lists, because the entries behind it would otherwise be
  // paired with the wrong masks.
  for (Text value : {kIPAddress, kSubnetMask}) {
    std::string list;
    result = ReadList(service, T(value), &list);
    if (result <= 0) return result;
    auto entries = ShownEntries(list);
    // An index outside the list removes nothing; the list is written back with the same entries
    // and the result is still 3.
    if (index >= 0 && static_cast<std::size_t>(index) < entries.size())
      entries.erase(entries.begin() + index);
    const std::string joined = Join(entries);
    // The service's write must succeed before the miniport is touched. The miniport gets the
    // service's shortened list, so earlier differences between the two are overwritten.
    result = setAddrParam(service.c_str(), T(value), joined.c_str());
    if (result <= 0) return result;
    // The miniport's copy follows when it can; a failure there stops nothing.
    if (has_miniport) setAddrParam(miniport.c_str(), T(value), joined.c_str());
  }
  return result = 3;
}

NETKIT_EXPORT int getPrimaryWins(const char* interface_name, char* text) {
  int result = 1;
  FunctionTrace trace(24, &result, "s", interface_name);
  return result = getWinsParam(interface_name, T(kNameServerText), text);
}

NETKIT_EXPORT int getSecondaryWins(const char* interface_name, char* text) {
  int result = 1;
  FunctionTrace trace(49, &result, "s", interface_name);
  return result = getWinsParam(interface_name, T(kNameServerBackup), text);
}

NETKIT_EXPORT int setPrimaryWins(const char* interface_name, const char* address) {
  int result = 3;
  FunctionTrace trace(25, &result, "ss", interface_name, address);
  // An empty address removes the server, as setWinsParam accepts it without a check.
  return result = setWinsParam(interface_name, T(kNameServerText), address);
}

NETKIT_EXPORT int setSecondaryWins(const char* interface_name, const char* address) {
  int result = 3;
  FunctionTrace trace(50, &result, "ss", interface_name, address);
  return result = setWinsParam(interface_name, T(kNameServerBackup), address);
}

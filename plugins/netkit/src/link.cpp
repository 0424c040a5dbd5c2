// Adapter queries, link state and administrative state.

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "link_facts.h"
#include "netkit_internal.h"
#include "platform/net.h"

using namespace netkit;

// `info->flags` carries the request in and the outcome back: it is saved, cleared, then rebuilt as
// items are obtained, while the return value counts them. An unknown device gives 0, and a
// requested item that the facts lack leaves its fields as the caller set them.
NETKIT_EXPORT int getNetCardInfo(const char* device, MAC_INFO* info) {
  int result = 0;
  FunctionTrace trace(8, &result, "s", device);
  if (info == nullptr) return result;
  const std::uint32_t wanted = info->flags;
  info->flags = 0;
  if (device == nullptr || *device == '\0') return result;
  const LinkFacts facts = ReadLinkFacts(device);
  if (!facts.exists) return result;
  auto obtained = [&](std::uint32_t flag) {
    info->flags |= flag;
    ++result;
  };
  if ((wanted & kMacItemAddress) && facts.ethernet && facts.hardware_address.size() == 6) {
    std::memcpy(info->address, facts.hardware_address.data(), 6);
    info->addressLength = 6;
    obtained(kMacItemAddress);
  }
  if ((wanted & kMacItemWanAddress) && !facts.ethernet && !facts.hardware_address.empty()) {
    // Non-Ethernet addresses may have other lengths, so the copy is capped at the field and
    // addressLength records how many bytes count.
    const std::size_t n = std::min<std::size_t>(facts.hardware_address.size(), sizeof info->address);
    std::memcpy(info->address, facts.hardware_address.data(), n);
    info->addressLength = static_cast<std::uint32_t>(n);
    obtained(kMacItemAddress);
  }
  if ((wanted & kMacItemSpeed) && facts.has_speed) {
    info->linkSpeed = facts.speed_bps;
    obtained(kMacItemSpeed);
  }
  if ((wanted & kMacItemDriver) && facts.has_driver) {
    Put(info->description, facts.driver, sizeof info->description);
    obtained(kMacItemDriver);
  }
  if ((wanted & kMacItemVersion) && facts.has_version) {
    info->driverMajor = facts.version_major;
    info->driverMinor = facts.version_minor;
    obtained(kMacItemVersion);
  }
  if ((wanted & kMacItemConnected) && facts.has_carrier) {
    // The status is inverted: 0 stands for connected and 1 for disconnected, which getLinkState
    // relies on.
    info->mediaConnectStatus = facts.carrier ? 0 : 1;
    obtained(kMacItemConnected);
  }
  if ((wanted & kMacItemDuplex) && facts.has_duplex) {
    info->duplex = facts.full_duplex ? 1 : 0;
    obtained(kMacItemDuplex);
  }
  return result;
}

namespace {

// The interface's adapter asked for one item; the service name's failure is
// the answer when it is not above 0.
int Query(const char* interface_name, std::uint32_t item, MAC_INFO* info, int* items) {
  char service[kNameField];
  const int rc = getService(interface_name, service);
  if (rc <= 0) return rc;
  // Zeroing must come before the flag is set. It also gives the formatters zeros, not stack
  // contents, for an item that was not obtained.
  std::memset(info, 0, sizeof *info);
  info->flags = item;
  *items = getNetCardInfo(service, info);
  return 1;
}

std::string FormatMac(const std::uint8_t* bytes, std::size_t length) {
  std::string text;
  for (std::size_t i = 0; i < length; ++i) {
    // Room for a dash, two hex digits and the terminator; bytes 00 1A 2B become "00-1A-2B".
    char part[4];
    std::snprintf(part, sizeof part, "%s%02X", i == 0 ? "" : "-", bytes[i]);
    text += part;
  }
  return text;
}

}  // namespace

namespace netkit {

// A positive return from Query only says that the adapter was asked, so `items` is tested
// separately to tell a missing address from a failed name lookup. Either failure leaves an empty
// string.
int getMACAddr(const char* interface_name, char* out, std::uint32_t item) {
  if (out == nullptr) return TCPIP_ERR(4, 1);
  out[0] = '\0';
  MAC_INFO info;
  int items = 0;
  const int rc = Query(interface_name, item, &info, &items);
  if (rc <= 0) return rc;
  if (items <= 0) return TCPIP_ERR(1, 3);
  Put(out, FormatMac(info.address, info.addressLength));
  return 1;
}

}  // namespace netkit

NETKIT_EXPORT int getEtherMACAddr(const char* interface_name, char* text) {
  int result = 1;
  FunctionTrace trace(47, &result, "s", interface_name);
  // Returns assign to `result` because the trace was given its address; a plain return would leave
  // it at the starting value.
  return result = getMACAddr(interface_name, text, kMacItemAddress);
}

NETKIT_EXPORT int getWANMACAddr(const char* interface_name, char* text) {
  int result = 1;
  FunctionTrace trace(6, &result, "s", interface_name);
  return result = getMACAddr(interface_name, text, kMacItemWanAddress);
}

namespace {

// A text export over one adapter item: the text cleared; the service name's
// failure answered; with nothing obtained, `missing` when it is an error,
// else `format`'s text (told that nothing was obtained) and `answer`.
template <typename Format>
int AnswerText(const char* interface_name, char* text, std::uint32_t item, int answer, int missing, Format format) {
  if (text == nullptr) return TCPIP_ERR(4, 1);
  text[0] = '\0';
  MAC_INFO info;
  int items = 0;
  const int rc = Query(interface_name, item, &info, &items);
  if (rc <= 0) return rc;
  // A positive `missing` never passes this test, so the formatter runs with nothing obtained and
  // picks the fallback text itself.
  if (items <= 0 && missing <= 0) return missing;
  Put(text, format(info, items > 0));
  return answer;
}

// Passed as `missing` by the queries that report unavailable data as text and still answer
// success.
constexpr int kNotAnError = 1;

}  // namespace

NETKIT_EXPORT int getDriverName(const char* interface_name, char* text) {
  int result = 1;
  FunctionTrace trace(7, &result, "s", interface_name);
  return result = AnswerText(interface_name, text, kMacItemDriver, 1, TCPIP_ERR(1, 1),
                             [](const MAC_INFO& info, bool) { return std::string(info.description); });
}

NETKIT_EXPORT int getDriverVer(const char* interface_name, char* text) {
  int result = 1;
  FunctionTrace trace(9, &result, "s", interface_name);
  return result = AnswerText(interface_name, text, kMacItemVersion, 1, TCPIP_ERR(1, 2), [](const MAC_INFO& info, bool) {
           return std::to_string(info.driverMajor) + "." + std::to_string(info.driverMinor);
         });
}

NETKIT_EXPORT int getLinkState(const char* interface_name, char* text) {
  int result = 5;
  FunctionTrace trace(10, &result, "s", interface_name);
  return result = AnswerText(interface_name, text, kMacItemConnected, 5, kNotAnError,
                             [](const MAC_INFO& info, bool obtained) {
                               if (!obtained || info.mediaConnectStatus > 1) return std::string(T(kNotAvailable));
                               return std::string(info.mediaConnectStatus == 0 ? T(kUp) : T(kDown));
                             });
}

NETKIT_EXPORT int getLinkSpeed(const char* interface_name, char* text) {
  int result = 1;
  FunctionTrace trace(11, &result, "s", interface_name);
  return result = AnswerText(interface_name, text, kMacItemSpeed, 1, kNotAnError, [](const MAC_INFO& info, bool obtained) {
           // The speed is printed in bits per second, so a 100 Mb/s link gives "100000000".
           return obtained ? std::to_string(info.linkSpeed) : std::string(T(kNotAvailable));
         });
}

NETKIT_EXPORT int getDuplexType(const char* interface_name, char* text) {
  int result = 1;
  FunctionTrace trace(48, &result, "s", interface_name);
  return result = AnswerText(interface_name, text, kMacItemDuplex, 1, kNotAnError, [](const MAC_INFO& info, bool obtained) {
           return std::string(!obtained ? T(kNotAvailable) : info.duplex != 0 ? "Full Duplex" : "Half Duplex");
         });
}

// Returns the index of the first interface with this hardware address, 1000 when no row matches,
// or -1 when the table can't be read, which leaves `status` untouched. Status is 1 for up and 2
// for down; no match also stores 2. A null address matches nothing.
NETKIT_EXPORT int GetIFInstanceIndexAndAdminStatus(const char* hardware_address, std::uint32_t* status) {
  int result = 1000;
  FunctionTrace trace(51, &result, "s", hardware_address);
  std::vector<kvt::net::InterfaceRow> rows;
  if (kvt::net::InterfaceTable(&rows) != 0) return result = -1;
  for (const auto& row : rows) {
    if (row.hardware_address.size() < 6 || hardware_address == nullptr) continue;
    char text[18];
    const auto& a = row.hardware_address;
    // Six pairs, five dashes and the terminator fill the 18 bytes exactly. The digits are lower
    // case while FormatMac writes upper case, so the comparison has to ignore case.
    std::snprintf(text, sizeof text, "%02x-%02x-%02x-%02x-%02x-%02x", a[0], a[1], a[2], a[3], a[4], a[5]);
    if (::strcasecmp(text, hardware_address) != 0) continue;
    if (status != nullptr) *status = row.up ? 1 : 2;
    return result = static_cast<int>(row.index);
  }
  if (status != nullptr) *status = 2;
  return result = 1000;
}

NETKIT_EXPORT int getLinkAdminState(const char* interface_name, char* text) {
  int result = 5;
  FunctionTrace trace(52, &result, "s", interface_name);
  if (text == nullptr) return result = TCPIP_ERR(4, 1);
  text[0] = '\0';
  char mac[kOut];
  const int rc = getMACAddr(interface_name, mac, kMacItemAddress);
  if (rc <= 0) return result = rc;
  std::uint32_t status = 0;
  const int index = GetIFInstanceIndexAndAdminStatus(mac, &status);
  // An address found in no row arrives as index 1000 with status 2 and so reads as down; an
  // unreadable table gives a negative index and reads as not available.
  Put(text, index < 0 ? T(kNotAvailable) : status == 1 ? T(kUp) : status == 2 ? T(kDown) : T(kNotAvailable));
  // Needs `text` to be at least kOut bytes, as it writes the last of them whatever the text's
  // length.
  text[kOut - 1] = '\0';
  return result = 5;
}

// Resolves the adapter's registry key, MAC address and index before changing the interface, so a
// failure in those steps returns with the interface untouched. Success is 5.
NETKIT_EXPORT int setLinkAdminState(const char* interface_name, const char* state) {
  int result = 5;
  FunctionTrace trace(53, &result, "ss", interface_name, state);
  if (interface_name == nullptr || state == nullptr) return result = TCPIP_ERR(4, 1);
  const bool enable = std::strcmp(state, "Enabled") == 0;
  // Only the two state words have a meaning here; anything else changes nothing.
  if (!enable && std::strcmp(state, "Disabled") != 0) return result = TCPIP_ERR(5, 31);
  // Interfaces with this prefix can't be disabled while their link reads up; enabling them is
  // unaffected.
  if (StartsWith(interface_name, "IP-LAN")) {
    char link[kOut];
    if (getLinkState(interface_name, link) > 0 && std::strcmp(link, T(kUp)) == 0 && !enable)
      return result = TCPIP_ERR(5, 30);
  }
  char service[kNameField];
  result = getService(interface_name, service);
  if (result <= 0) return result;
  RegKey key;
  result = openRegKey(RegRoot::LocalMachine, FillIn(kZdrQosKeyFormat, service).c_str(), &key, false);
  if (result <= 0) return result;
  char mac[kOut];
  result = getMACAddr(interface_name, mac, kMacItemAddress);
  if (result <= 0) return result;
  std::uint32_t current = 0;
  int index = GetIFInstanceIndexAndAdminStatus(mac, &current);
  if (index < 0) return result = TCPIP_ERR(7, 32);
  std::uint32_t stored = 0;
  // IfIndex remembers the index for times when no table row has this MAC. A found index is used
  // directly and stored only if none was there before. For example, index 3 with nothing stored
  // writes 3, and a later lookup yielding 1000 then acts on 3.
  const bool has_stored = getRegDWordVal(key, "IfIndex", &stored) > 0;
  if (index == 1000) {
    if (!has_stored) return result = TCPIP_ERR(6, 32);
    index = static_cast<int>(stored);
  } else if (!has_stored) {
    result = setRegDWordVal(key, "IfIndex", static_cast<std::uint32_t>(index));
    if (result <= 0) return result;
  }
  const unsigned rc = SetAdminUp(static_cast<unsigned>(index), enable);
  if (rc != 0) return result = TCPIP_SYSERR(rc, 33);
  // Recorded after the change succeeds, so a refused change isn't stored as done. The values match
  // the statuses of GetIFInstanceIndexAndAdminStatus.
  result = setRegDWordVal(key, "AdminStatus", enable ? 1u : 2u);
  if (result <= 0) return result;
  if (enable) {
    // A failed notification is only traced: the interface is already up and recorded, so the call
    // still succeeds.
    const int sent = zdrControlService(T(kLinkWarden), 129);
    if (sent <= 0) traceEvent(1, "sd", T(kLinkWarden), sent);
  }
  return result = 5;
}

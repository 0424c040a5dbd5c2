#pragma once
// What NETKIT's units share.

#include <cstddef>
#include <cstdint>
#include <string>

#include "netkit/netkit.h"
#include "plugins/plugin.h"
#include "zdrstrings/zdrstrings.h"

#define NETKIT_EXPORT KVT_PLUGIN_EXPORT

namespace netkit {

inline constexpr int kModule = 13;
inline constexpr int kOtherModule = 4;  // the module a few name-server and address answers carry
inline constexpr std::size_t kOut = kFieldValueMax + 1;
inline constexpr std::size_t kNameField = 32;

constexpr int TCPIP_ERR(int category, int code) { return ZDR_ERR(kModule, category, code); }
inline int TCPIP_SYSERR(unsigned system_error, int code) { return ZDR_ERR_MAP_SYSERROR(system_error, kModule, code); }

// Texts of the message table by index.
enum Text : int {
  kNameServerText = 10,
  kLinkageKey = 11,
  kBind = 12,
  kNetworkCardsKey = 13,
  kServiceName = 14,
  kTcpipKeyFormat = 15,
  kIPAddress = 16,
  kSubnetMask = 17,
  kDefaultGateway = 18,
  kScopeKeyFormat = 56,
  kSubNetNo = 81,
  kUp = 119,
  kDown = 120,
  kNotAvailable = 121,
  kQoSDrvInst = 137,
  kQosRegKey = 184,
  kSelectedAdapter = 185,
  kZdrQosKeyFormat = 186,
  kDoDIfName = 188,
  kInstanceNumber = 211,
  kLinkWarden = 241,
  kNetBTKeyFormat = 349,
  kServicesKey = 367,
  kNameServerBackup = 406,
};

inline const char* T(Text index) { return getZDRStr(index); }

// A key path of the message table with its "%s" filled in (the texts are
// never used as a format).
std::string FillIn(Text format, const std::string& value);

// Copies a text into a caller's buffer of `size` bytes, cut to fit.
void Put(char* out, const std::string& text, std::size_t size = kOut);

// A record's key straight from subsys.cfg; "" when it is missing.
std::string RecordValue(const char* record, const char* key);

bool StartsWith(const std::string& text, const std::string& prefix);
bool EqualNoCase(const std::string& a, const std::string& b);

// getDoDIfName: a record's DoDIfName straight from the configuration file.
int getDoDIfName(const char* interface_name, char* out);

// The interface's 802.3 address as "XX-XX-..." (upper case), or the WAN
// address with kMacItemWanAddress.
int getMACAddr(const char* interface_name, char* out, std::uint32_t item);

}  // namespace netkit

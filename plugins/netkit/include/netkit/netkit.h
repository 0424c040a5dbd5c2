#pragma once
// NETKIT: the TCP/IP adapter functions of the configuration plug-ins.
//
// An interface is a record of subsys.cfg ("IP-LAN1"); its ServiceName (or
// DoDIfName) names the adapter's network service, which is also the name of
// its network interface here, and its QoSDrvInst the quality-of-service
// miniport over it. Addresses, masks, gateways and name servers live in the
// registry's TCP/IP settings of those names; the link facts (hardware
// address, carrier, speed, duplex, driver, administrative state) are read
// from the system.
//
// Results: above 0 is success (1 done, 3 stored, 5 link state read or set);
// errors are ZDR_ERR codes of module 13 (a few of module 4). Text outputs are
// the caller's buffers of 2048 bytes, cleared before they are filled; the
// names of getService and getQoSMPName are at most 31 characters.

#include <cstdint>

extern "C" {

// ---- Adapters, interface names and link state ---------------------------

inline constexpr std::uint32_t kMacItemAddress = 0x01;     // 802.3 address
inline constexpr std::uint32_t kMacItemSpeed = 0x02;       // link speed
inline constexpr std::uint32_t kMacItemDriver = 0x04;      // driver description
inline constexpr std::uint32_t kMacItemVersion = 0x08;     // driver version
inline constexpr std::uint32_t kMacItemConnected = 0x10;   // media connect status
inline constexpr std::uint32_t kMacItemWanAddress = 0x20;  // WAN address (reported back as 0x01)
inline constexpr std::uint32_t kMacItemDuplex = 0x40;      // duplex

struct MAC_INFO {
  std::uint32_t flags;  // on entry the items wanted, on return the items obtained
  std::uint8_t address[32];
  std::uint32_t addressLength;
  std::uint64_t linkSpeed;  // bits per second (wide enough for links past 4 Gb/s)
  char description[80];
  std::uint32_t driverMajor;
  std::uint32_t driverMinor;
  std::uint32_t mediaConnectStatus;  // 0 connected, 1 disconnected
  std::uint32_t duplex;              // non-zero: full duplex
};

int getAdapterList(char* list, int* count);
int getService(const char* interface_name, char* name);
int getQoSMPName(const char* interface_name, char* name);
int getCardNo(const char* interface_name, char* card);
int getWANMACAddr(const char* interface_name, char* text);
int getDriverName(const char* interface_name, char* text);
int getNetCardInfo(const char* device, MAC_INFO* info);
int getDriverVer(const char* interface_name, char* text);
int getLinkState(const char* interface_name, char* text);
int getLinkSpeed(const char* interface_name, char* text);
int getIsWanForWAN(const char* interface_name, char* text);
int getIsWanForLAN(const char* interface_name, char* text);
int getIFName2BitMap(const char* interface_name, std::uint32_t* bit);
int getBitMap2IFName(char* names, std::uint32_t mask);
int getAdptrMap(char* text);
int clearService4(const char* interface_name);
int discoverQoSMPName(const char* prefix, char* name);
int getIsdnQoSMPName(const char* interface_name, char* name);
int getEtherMACAddr(const char* interface_name, char* text);
int getDuplexType(const char* interface_name, char* text);
int GetIFInstanceIndexAndAdminStatus(const char* hardware_address, std::uint32_t* status);
int getLinkAdminState(const char* interface_name, char* text);
int setLinkAdminState(const char* interface_name, const char* state);

// ---- Addressing ------------------------------------------------------------

int getIPAddr(const char* interface_name, char* text);
int getIPMask(const char* interface_name, char* text);
int getIPGateway(const char* interface_name, char* text);
int setIPAddr(const char* interface_name, const char* address);
int setIPMask(const char* interface_name, const char* mask);
int setIPGateway(const char* interface_name, const char* gateways);
int setIPAddrWithQoS(const char* interface_name, const char* address);
int setIPMaskWithQoS(const char* interface_name, const char* mask);
int setIPGatewayWithQoS(const char* interface_name, const char* gateways);
int isIPAddrDuplicate(const char* interface_name, const char* address, int index);
int getPrimaryWins(const char* interface_name, char* text);
int setPrimaryWins(const char* interface_name, const char* address);
int getAddrParamCount(const char* interface_name, const char* value_name);
int getIPAddrAtIndex(const char* interface_name, int index, char* text);
int getIPMaskAtIndex(const char* interface_name, int index, char* text);
int isIPAddrDuplicateMulti(const char* interface_name, const char* address);
int isSubnetNoDuplicate(const char* interface_name, const char* address, const char* mask, int index);
int setAddrParam(const char* name, const char* value_name, const char* list);
int getAddrParam(const char* interface_name, const char* value_name, char* text);
int setIPAddrMulti(const char* interface_name, int index, const char* address_and_mask);
int getIPAddrMulti(const char* interface_name, int index, char* text);
int deleteIPAddrMulti(const char* interface_name, int index, const char* text);
int setIPAddrAtIndex(const char* interface_name, int index, const char* address, int with_qos);
int setIPMaskAtIndex(const char* interface_name, int index, const char* mask, int with_qos);
int verifyIPAddrIfUnique(const char* interface_name, const char* address);
int verifyIPMask(const char* interface_name, const char* mask);
int getSecondaryWins(const char* interface_name, char* text);
int setSecondaryWins(const char* interface_name, const char* address);

}  // extern "C"

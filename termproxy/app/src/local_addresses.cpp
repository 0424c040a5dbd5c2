/*
 * Fills the NIC table at start-up with this machine's IPv4 addresses and their subnet masks. The
 * OS is reached through the functions of a NetworkProbe, so a caller can replace the network and
 * the waiting. The adapter table supplies masks only: which addresses are listed, and in what
 * order, comes from resolving the host name, and the two are joined by address under the set-table
 * lock. A missing host name is the one failure that returns 1.
 */
#include "termproxy/app/local_addresses.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/bytes.h"
#include "platform/clock.h"
#include "termproxy/diag/log.h"
#include "termproxy/sets/set_table.h"

namespace kvt::vorx {
namespace {

// The mask a row takes when the table was read but holds no row of its address.
constexpr net::Ipv4 kFallbackMask = 0x00FFFFFF;  // 255.255.255.0 in network order

}  // namespace

NetworkProbe SystemNetworkProbe() {
  return NetworkProbe{
      [](std::vector<net::AddressRow>* rows) { return net::AddressTable(rows); },
      [](std::string* name) { return net::HostName(name); },
      [](const std::string& name, std::vector<net::Ipv4>* out) { return net::ResolveIpv4(name, out); },
      [](std::chrono::milliseconds wait) { clock::Default().SleepMs(static_cast<std::uint64_t>(wait.count())); },
  };
}

int DiscoverLocalAddresses(const NetworkProbe& probe) {
  LogMessage("* Waiting for OS to report Network Adaptors data.\r\n", kSevInfo);
  std::vector<net::AddressRow> table;
  bool masks_known = false;
  err::Code last_error = 0;
  for (int attempt = 1; attempt <= kAddressTableAttempts; ++attempt) {
    last_error = probe.address_table(&table);
    if (last_error == 0) {
      masks_known = true;
      break;
    }
    // No wait follows the last attempt, so n failed reads sleep n - 1 times.
    if (attempt < kAddressTableAttempts) probe.sleep(kAddressTableRetry);
  }
  if (!masks_known) {
    LogPrintf(kSevInfo, "*** Unable to determine the NIC subnet masks; error %d.\r\n", static_cast<int>(last_error));
  } else {
    LogMessage("NIC subnet masks successfully retreived from OS.\r\n", kSevInfo);
  }

  std::string host;
  if (probe.host_name(&host) != 0) {
    LogMessage("*** Unable to resolve the KVT host name; Check the IP address.\r\n", kSevFatal);
    return 1;
  }
  std::vector<net::Ipv4> addresses;
  if (err::Code rc = probe.resolve(host, &addresses); rc != 0) {
    LogPrintf(kSevInfo, "*** Unable to obtain the list of IP addresses from KVT; error %d.\r\n", static_cast<int>(rc));
    return 0;
  }
  LogPrintf(kSevInfo, "VORX is monitoring the following IP addresses on %s:\r\n", host.c_str());
  SetTableGuard guard(SetTableLock);
  // Reset only here, so the early returns above leave the earlier count and rows as they were.
  LocalAddressCount = 0;
  for (net::Ipv4 address : addresses) {
    if (LocalAddressCount >= kMaxNics) break;
    NicEntry& row = NicTable[static_cast<std::size_t>(LocalAddressCount++)];
    LogPrintf(kSevInfo, "%s  ", net::FormatIpv4(address).c_str());
    row.address = address;
    const auto* octets = reinterpret_cast<const std::uint8_t*>(&address);
    *bytes::WriteHex(row.hex, {octets, 4}, bytes::Case::kLower) = '\0';
    // Without a table the mask is not written at all; the row keeps what it held, not the
    // fallback.
    if (masks_known) {
      auto match = std::find_if(table.begin(), table.end(),
                                [&](const net::AddressRow& r) { return r.address == address; });
      row.mask = match != table.end() ? match->mask : kFallbackMask;
    }
  }
  if (LocalAddressCount > 0) std::snprintf(ServerAddressText, sizeof ServerAddressText, "%s", NicTable[0].hex);
  LogMessage("\r\n", kSevInfo);
  return 0;
}

}  // namespace kvt::vorx

#pragma once
// The local IPv4 addresses VORX serves: at start-up it waits up to a minute
// for the system's address table (for the subnet masks), then takes the
// host name's addresses in the resolver's order, at most five, into the NIC
// table.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "platform/net.h"

namespace kvt::vorx {

inline constexpr int kAddressTableAttempts = 12;
inline constexpr std::chrono::milliseconds kAddressTableRetry{5000};

// Where the step reads the machine from; the system's by default, a test's
// own to try the minute of waiting without waiting it.
struct NetworkProbe {
  std::function<err::Code(std::vector<net::AddressRow>*)> address_table;
  std::function<err::Code(std::string*)> host_name;
  std::function<err::Code(const std::string&, std::vector<net::Ipv4>*)> resolve;
  std::function<void(std::chrono::milliseconds)> sleep;
};
NetworkProbe SystemNetworkProbe();

// Fills the NIC table, LocalAddressCount and ServerAddressText under the
// set-table lock. 0, or 1 after the fatal line when the host has no name.
int DiscoverLocalAddresses(const NetworkProbe& probe);

}  // namespace kvt::vorx

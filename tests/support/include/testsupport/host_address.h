#pragma once
// The address emulated sets reach VORX on: the first address of this host's
// name, in the resolver's order, as VORX takes its first socket's. ZebManager
// must publish the same one (its PublishedIpAddress), or VORX turns the sets
// away as reaching it on another interface. Needs kvt_net.

#include <arpa/inet.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/net.h"

namespace kvt::testsupport {

inline std::string FirstHostAddress() {
  std::string name;
  std::vector<net::Ipv4> addresses;
  if (net::HostName(&name) != 0 || net::ResolveIpv4(name, &addresses) != 0 || addresses.empty()) return "127.0.0.1";
  return net::FormatIpv4(addresses[0]);
}

// FirstHostAddress as ZebManager's PublishedIpAddress value (host order).
inline std::uint32_t FirstHostAddressValue() { return ntohl(inet_addr(FirstHostAddress().c_str())); }

}  // namespace kvt::testsupport

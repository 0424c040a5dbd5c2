#pragma once
// The host's name, its IPv4 addresses and the tables of its interfaces,
// addresses and routes, read from the system on every call.
//
// An IPv4 address is a u32 in network byte order, as the socket library
// keeps it (in_addr.s_addr): 10.1.2.3 is the bytes 0A 01 02 03 in memory.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors.h"

namespace kvt::net {

using Ipv4 = std::uint32_t;

// "10.1.2.3" into an address. Exactly four parts of one to three decimal
// digits (leading zeros read as decimal, never octal), each at most 255,
// joined by single dots and nothing else: no blanks, signs, hexadecimal or
// short forms. 87 otherwise, and *out is left alone.
err::Code ParseIpv4(std::string_view text, Ipv4* out);

// "%u.%u.%u.%u", first octet first.
std::string FormatIpv4(Ipv4 address);

// The host name (gethostname).
err::Code HostName(std::string* out);

// The IPv4 addresses of a name in the resolver's order: the hosts file's
// lines as they stand, then the name service's answer, never re-sorted.
// 87 for an empty name or one holding NUL; 11001 unknown name, 11002
// temporary failure, 11003 failure, 11004 a name without an IPv4 address.
err::Code ResolveIpv4(std::string_view name, std::vector<Ipv4>* out);

// One IPv4 address of an interface.
struct AddressRow {
  Ipv4 address = 0;
  Ipv4 mask = 0;
  unsigned index = 0;  // interface index; 0 when the interface is gone
  std::string name;    // the interface's name (an address label "lo:1" reads "lo")
  bool up = false;
  bool loopback = false;
};

// Every IPv4 address of every interface, each interface's primary address
// first, in the system's order.
err::Code AddressTable(std::vector<AddressRow>* out);

// One network interface.
struct InterfaceRow {
  unsigned index = 0;
  std::string name;
  std::vector<std::uint8_t> hardware_address;  // empty when it has none
  bool ethernet = false;                       // an Ethernet-type link (hardware type 1)
  bool up = false;                             // administratively up
  bool running = false;                        // link up
  bool loopback = false;
};

// Every interface, by index.
err::Code InterfaceTable(std::vector<InterfaceRow>* out);

// One row of the IPv4 routing table.
struct Route {
  std::string interface;
  unsigned index = 0;  // 0 when no interface of that name is known here
  Ipv4 destination = 0;
  Ipv4 gateway = 0;
  Ipv4 mask = 0;
  unsigned flags = 0;  // RTF_* bits
  unsigned metric = 0;
  bool up() const;
  bool via_gateway() const;  // reaches its destination through a gateway
};

// The text of the kernel's IPv4 routing table (/proc/net/route): a header
// line, then one row per route. 13 when the header or any row is not in
// the kernel's form; then *out holds nothing.
err::Code ParseRouteTable(std::string_view text, std::vector<Route>* out);

// Reads <root>/proc/net/route; tests plant a table under a root of their
// own. 2 when the file is missing, 13 as ParseRouteTable.
err::Code ReadRoutes(std::vector<Route>* out, const std::filesystem::path& root = "/");

// The first route that is up, has destination 0 and mask 0 and goes
// through a gateway. 1168 when there is none.
err::Code DefaultGateway(Route* out, const std::filesystem::path& root = "/");

}  // namespace kvt::net

/*
 * Asks the system for the host's name, addresses, interfaces and routes, and converts IPv4
 * addresses to and from text. The calls share no state and cache nothing, so two of them may see
 * different moments. Routes pass through a chain: DefaultGateway calls ReadRoutes, which hands the
 * file's text to ParseRouteTable, which reads each line with ParseRouteRow. Results are built
 * aside and handed over on success; on failure ReadRoutes and ParseRouteTable leave an empty list,
 * while the others leave *out as it was.
 */
#include "platform/net.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <limits.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <net/route.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "platform/bytes.h"

namespace kvt::net {
namespace {

// Longest name the resolver is asked about; DNS names stop at 253.
constexpr std::size_t kMaxNameLength = 1024;
// Room for a resolver answer grows up to this before we give up.
constexpr std::size_t kMaxResolverBuffer = 1 << 20;
// A routing-table row of the kernel is 127 characters; anything far longer
// is not one.
constexpr std::size_t kMaxRouteLine = 4096;

// Gives 0 for a missing address or another family, so an interface without a netmask gets mask 0.
Ipv4 FromSockaddr(const sockaddr* sa) {
  if (sa == nullptr || sa->sa_family != AF_INET) return 0;
  return reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr;
}

// The interface an address label belongs to: "eth0:1" is on "eth0".
std::string InterfaceOfLabel(const char* label) {
  // A null label becomes an empty name, for which IndexOf gives 0.
  std::string name(label != nullptr ? label : "");
  std::size_t colon = name.find(':');
  if (colon != std::string::npos) name.resize(colon);
  return name;
}

// if_nametoindex also gives 0 for a name it does not know, so 0 means "no such interface" in both
// cases.
unsigned IndexOf(const std::string& name) { return name.empty() ? 0 : ::if_nametoindex(name.c_str()); }

err::Code FromResolverError(int h_error) {
  switch (h_error) {
    case HOST_NOT_FOUND:
      return err::kHostNotFound;
    case TRY_AGAIN:
      return err::kTryAgain;
    case NO_DATA:
      return err::kNoAddressData;
    case NO_RECOVERY:
      return err::kNoRecovery;
    // A code not listed here counts as a lasting failure, so callers are not told to try again.
    default:
      return err::kNoRecovery;
  }
}


bool ParseDecimal(std::string_view text, std::uint32_t* out) {
  // Nine digits reach at most 999999999, which fits in 32 bits, so the loop needs no overflow
  // check. Ten digits could pass 4294967295.
  if (text.empty() || text.size() > 9) return false;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  *out = value;
  return true;
}

// A run of blanks or tabs counts as one separator, and blanks at either end make no empty field.
// The fields are views into the line and last only as long as its text.
std::vector<std::string_view> SplitBlanks(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

// One row: Iface Destination Gateway Flags RefCnt Use Metric Mask MTU Window IRTT.
bool ParseRouteRow(std::string_view line, Route* route) {
  std::vector<std::string_view> f = SplitBlanks(line);
  // The eight fields up to Mask are needed; those after it are neither required nor checked.
  if (f.size() < 8) return false;
  // IFNAMSIZ counts the closing NUL, so a name must be shorter than it.
  if (f[0].empty() || f[0].size() >= IFNAMSIZ) return false;
  std::uint32_t destination, gateway, flags, metric, mask, unused;
  // RefCnt and Use go to the same throwaway variable: they must be decimal for the row to be
  // accepted, but their values are dropped.
  if (!bytes::ParseHexNumber(f[1], 8, 8, &destination) || !bytes::ParseHexNumber(f[2], 8, 8, &gateway) ||
      !bytes::ParseHexNumber(f[3], 1, 8, &flags) || !ParseDecimal(f[4], &unused) || !ParseDecimal(f[5], &unused) ||
      !ParseDecimal(f[6], &metric) || !bytes::ParseHexNumber(f[7], 8, 8, &mask)) {
    return false;
  }
  route->interface = std::string(f[0]);
  // The kernel prints each address as the u32 it stores, which is already
  // in network byte order.
  route->destination = destination;
  route->gateway = gateway;
  route->flags = flags;
  route->metric = metric;
  route->mask = mask;
  return true;
}

}  // namespace

// Reads the four parts from left to right, with pos on the next unread character. *out is written
// only after the whole text has passed.
err::Code ParseIpv4(std::string_view text, Ipv4* out) {
  std::uint8_t octets[4];
  std::size_t pos = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (pos >= text.size() || text[pos] != '.') return err::kInvalidParameter;
      ++pos;
    }
    std::size_t start = pos;
    unsigned value = 0;
    // Stops after three digits, which keeps value at 999 or less. Leading zeros have no effect:
    // "010" gives 10.
    while (pos < text.size() && pos - start < 3 && text[pos] >= '0' && text[pos] <= '9') {
      value = value * 10 + static_cast<unsigned>(text[pos] - '0');
      ++pos;
    }
    // Refuses an empty part, as in "1..2.3", and a part such as 256.
    if (pos == start || value > 255) return err::kInvalidParameter;
    // For "1234.0.0.1" the loop stops after 123, and the waiting 4 refuses the text here.
    if (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') return err::kInvalidParameter;
    octets[part] = static_cast<std::uint8_t>(value);
  }
  if (pos != text.size()) return err::kInvalidParameter;
  Ipv4 address;
  // Copying the octets in reading order gives network byte order on any machine.
  std::memcpy(&address, octets, sizeof address);
  *out = address;
  return err::kSuccess;
}

std::string FormatIpv4(Ipv4 address) {
  std::uint8_t o[4];
  std::memcpy(o, &address, sizeof o);
  return std::to_string(o[0]) + "." + std::to_string(o[1]) + "." + std::to_string(o[2]) + "." +
         std::to_string(o[3]);
}

err::Code HostName(std::string* out) {
  char name[HOST_NAME_MAX + 1];
  if (::gethostname(name, sizeof name) != 0) return err::LastError();
  // gethostname need not end a name it had to cut short with a NUL, so the last byte is set by
  // hand.
  name[sizeof name - 1] = '\0';
  *out = name;
  return err::kSuccess;
}

err::Code ResolveIpv4(std::string_view name, std::vector<Ipv4>* out) {
  // The resolver takes a C string, so an embedded NUL would make it look up just the part before
  // it.
  if (name.empty() || name.size() > kMaxNameLength || name.find('\0') != std::string_view::npos) {
    return err::kInvalidParameter;
  }
  const std::string host(name);
  std::vector<char> buffer(2048);
  for (;;) {
    hostent entry{};
    hostent* result = nullptr;
    int h_error = 0;
    int rc = ::gethostbyname_r(host.c_str(), &entry, buffer.data(), buffer.size(), &result, &h_error);
    // The buffer was too small for the answer. It doubles from 2048 bytes, reaches the limit of
    // 1048576 after nine rounds, and one more ERANGE there ends the search.
    if (rc == ERANGE) {
      if (buffer.size() >= kMaxResolverBuffer) return err::kNotEnoughMemory;
      buffer.resize(buffer.size() * 2);
      continue;
    }
    // NETDB_INTERNAL means the cause is a system error, held in rc. Otherwise h_error tells why
    // the name gave no answer.
    if (result == nullptr)
      return rc != 0 && h_error == NETDB_INTERNAL ? err::FromErrno(rc) : FromResolverError(h_error);
    // The length check also protects the copy below, which reads four bytes from each entry.
    if (result->h_addrtype != AF_INET || result->h_length != 4) return err::kNoAddressData;
    std::vector<Ipv4> addresses;
    for (char** a = result->h_addr_list; a != nullptr && *a != nullptr; ++a) {
      Ipv4 address;
      // The list points into buffer, so the addresses are copied out before it goes away.
      std::memcpy(&address, *a, sizeof address);
      addresses.push_back(address);
    }
    if (addresses.empty()) return err::kNoAddressData;
    *out = std::move(addresses);
    return err::kSuccess;
  }
}

err::Code AddressTable(std::vector<AddressRow>* out) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return err::LastError();
  std::vector<AddressRow> rows;
  for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    // getifaddrs lists an interface with no address under a null ifa_addr, and it mixes the
    // families, so both must be tested before the cast.
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
    AddressRow row;
    row.address = FromSockaddr(a->ifa_addr);
    row.mask = FromSockaddr(a->ifa_netmask);
    row.name = InterfaceOfLabel(a->ifa_name);
    // Looked up after the list was taken. An interface removed in between keeps its row, with
    // index 0.
    row.index = IndexOf(row.name);
    row.up = (a->ifa_flags & IFF_UP) != 0;
    row.loopback = (a->ifa_flags & IFF_LOOPBACK) != 0;
    rows.push_back(std::move(row));
  }
  ::freeifaddrs(list);
  *out = std::move(rows);
  return err::kSuccess;
}

err::Code InterfaceTable(std::vector<InterfaceRow>* out) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return err::LastError();
  // The map gives the order by index that callers get. Should an index appear twice, the later row
  // replaces the earlier one.
  std::map<unsigned, InterfaceRow> by_index;
  for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    // AF_PACKET entries carry the link's own data, such as the hardware address and type. The IP
    // entries of the same interface are skipped.
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_PACKET) continue;
    const auto* link = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
    InterfaceRow row;
    row.index = static_cast<unsigned>(link->sll_ifindex);
    row.name = a->ifa_name != nullptr ? a->ifa_name : "";
    // sll_halen may be greater than the room in sll_addr. A longer address is cut to what the
    // structure holds.
    std::size_t length = std::min<std::size_t>(link->sll_halen, sizeof link->sll_addr);
    row.hardware_address.assign(link->sll_addr, link->sll_addr + length);
    row.ethernet = link->sll_hatype == ARPHRD_ETHER;
    row.up = (a->ifa_flags & IFF_UP) != 0;
    row.running = (a->ifa_flags & IFF_RUNNING) != 0;
    row.loopback = (a->ifa_flags & IFF_LOOPBACK) != 0;
    by_index[row.index] = std::move(row);
  }
  ::freeifaddrs(list);
  out->clear();
  for (auto& [index, row] : by_index) out->push_back(std::move(row));
  return err::kSuccess;
}

bool Route::up() const { return (flags & RTF_UP) != 0; }
bool Route::via_gateway() const { return (flags & RTF_GATEWAY) != 0; }

err::Code ParseRouteTable(std::string_view text, std::vector<Route>* out) {
  out->clear();
  std::vector<Route> routes;
  bool header = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    // For a last line without a newline this steps past the end of the text, which also ends the
    // loop.
    pos = end + 1;
    if (line.size() > kMaxRouteLine) return err::kInvalidData;
    // Blank lines are passed over anywhere, even before the header.
    if (SplitBlanks(line).empty()) continue;
    if (!header) {
      std::vector<std::string_view> names = SplitBlanks(line);
      if (names.size() < 8 || names[0] != "Iface" || names[1] != "Destination" || names[2] != "Gateway" ||
          names[7] != "Mask") {
        return err::kInvalidData;
      }
      header = true;
      continue;
    }
    Route route;
    // One bad row refuses the whole table. The rows read so far are in routes, not in *out, so
    // callers never see part of a table.
    if (!ParseRouteRow(line, &route)) return err::kInvalidData;
    route.index = IndexOf(route.interface);
    routes.push_back(std::move(route));
  }
  // Text with no lines at all is an error, while a header alone is a valid table with no routes.
  if (!header) return err::kInvalidData;
  *out = std::move(routes);
  return err::kSuccess;
}

err::Code ReadRoutes(std::vector<Route>* out, const std::filesystem::path& root) {
  out->clear();
  // The path is relative on purpose: joining a root with "/proc/net/route" would throw the root
  // away.
  std::ifstream in(root / "proc/net/route", std::ios::binary);
  if (!in) return err::kFileNotFound;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return err::kReadFault;
  return ParseRouteTable(text.str(), out);
}

err::Code DefaultGateway(Route* out, const std::filesystem::path& root) {
  std::vector<Route> routes;
  if (err::Code rc = ReadRoutes(&routes, root); rc != err::kSuccess) return rc;
  for (Route& route : routes) {
    // Takes the first match in table order and does not compare metrics. A default route without a
    // gateway, such as one straight onto a device, is passed over.
    if (route.up() && route.via_gateway() && route.destination == 0 && route.mask == 0) {
      *out = std::move(route);
      return err::kSuccess;
    }
  }
  return err::kNotFound;
}

}  // namespace kvt::net

/*
 * Gathers what the kernel reports about one network interface and switches an interface up or
 * down. ReadLinkFacts takes existence, address and carrier from the interface table, then asks
 * ethtool for speed, duplex and driver over one short-lived socket. Each has_ flag is set only
 * when its value was obtained, so callers must expect partial facts. SetAdminUp works apart from
 * it, by index, and returns 0 or an error code.
 */
#include "link_facts.h"

#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "platform/net.h"

namespace netkit {

namespace {

// Owns a descriptor used only as a handle for ioctl calls. Copying is deleted because two owners
// would close it twice.
class Socket {
 public:
  Socket() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

bool Ethtool(const Socket& s, const std::string& name, void* command) {
  ifreq request{};
  // The zeroed request and the IFNAMSIZ - 1 limit keep the name terminated.
  std::memcpy(request.ifr_name, name.c_str(), name.size() < IFNAMSIZ ? name.size() : IFNAMSIZ - 1);
  request.ifr_data = static_cast<char*>(command);
  return ::ioctl(s.fd(), SIOCETHTOOL, &request) == 0;
}

void ReadSpeedAndDuplex(const Socket& s, const std::string& name, LinkFacts* facts) {
  ethtool_cmd cmd{};
  cmd.cmd = ETHTOOL_GSET;
  if (!Ethtool(s, name, &cmd)) return;
  const std::uint32_t mbps = ethtool_cmd_speed(&cmd);
  if (mbps != 0 && mbps != static_cast<std::uint32_t>(SPEED_UNKNOWN)) {
    facts->has_speed = true;
    // Widened before multiplying: 10000 Mb/s is 10000000000, too large for 32 bits.
    facts->speed_bps = static_cast<std::uint64_t>(mbps) * 1000000u;
  }
  if (cmd.duplex == DUPLEX_FULL || cmd.duplex == DUPLEX_HALF) {
    facts->has_duplex = true;
    facts->full_duplex = cmd.duplex == DUPLEX_FULL;
  }
}

void ReadDriver(const Socket& s, const std::string& name, LinkFacts* facts) {
  ethtool_drvinfo info{};
  info.cmd = ETHTOOL_GDRVINFO;
  if (!Ethtool(s, name, &info)) return;
  info.driver[sizeof info.driver - 1] = '\0';
  info.version[sizeof info.version - 1] = '\0';
  if (info.driver[0] != '\0') {
    facts->has_driver = true;
    facts->driver = info.driver;
  }
  // "major.minor..." as the driver reports its version.
  char* end = nullptr;
  const unsigned long major = std::strtoul(info.version, &end, 10);
  // "5.15.0" gives 5 and 15 and the rest is ignored; "7" has no dot and "2023.1" exceeds 255, so
  // neither sets a version.
  if (end != info.version && *end == '.') {
    char* minor_end = nullptr;
    const unsigned long minor = std::strtoul(end + 1, &minor_end, 10);
    if (minor_end != end + 1 && major <= 255 && minor <= 255) {
      facts->has_version = true;
      facts->version_major = static_cast<std::uint32_t>(major);
      facts->version_minor = static_cast<std::uint32_t>(minor);
    }
  }
}

}  // namespace

LinkFacts ReadLinkFacts(const std::string& name) {
  LinkFacts facts;
  if (name.empty() || name.size() >= IFNAMSIZ) return facts;
  std::vector<kvt::net::InterfaceRow> rows;
  if (kvt::net::InterfaceTable(&rows) != 0) return facts;
  for (const auto& row : rows) {
    if (row.name != name) continue;
    facts.exists = true;
    facts.hardware_address = row.hardware_address;
    facts.ethernet = row.ethernet;
    facts.has_carrier = true;
    facts.carrier = row.running;
  }
  if (!facts.exists) return facts;
  Socket s;
  // The table facts still stand without a socket.
  if (s.fd() < 0) return facts;
  ReadSpeedAndDuplex(s, name, &facts);
  ReadDriver(s, name, &facts);
  return facts;
}

kvt::err::Code SetAdminUp(unsigned index, bool up) {
  char name[IF_NAMESIZE] = {};
  if (::if_indextoname(index, name) == nullptr) return kvt::err::LastError();
  Socket s;
  if (s.fd() < 0) return kvt::err::LastError();
  ifreq request{};
  std::memcpy(request.ifr_name, name, sizeof name < IFNAMSIZ ? sizeof name : IFNAMSIZ);
  request.ifr_name[IFNAMSIZ - 1] = '\0';
  // SIOCSIFFLAGS replaces the whole flag word, so the current flags are read first and only IFF_UP
  // is altered.
  if (::ioctl(s.fd(), SIOCGIFFLAGS, &request) != 0) return kvt::err::LastError();
  if (up) {
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
  } else {
    request.ifr_flags = static_cast<short>(request.ifr_flags & ~IFF_UP);
  }
  if (::ioctl(s.fd(), SIOCSIFFLAGS, &request) != 0) return kvt::err::LastError();
  return 0;
}

}  // namespace netkit

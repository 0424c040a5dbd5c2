/*
 * Sends one ICMP echo request to a numeric IPv4 address and waits up to three seconds for the
 * matching reply. The packet is built by hand, checksummed, sent once, and incoming packets are
 * then filtered until one fits or time runs out.
 */
#include "upgradewizard/ping.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

namespace kvt::upgrade {
namespace {

// Sums big-endian 16-bit words, padding an odd last byte with zero. Folding loops because adding
// the carry can carry again: 0x1FFFE becomes 0x10000, then 1, giving 0xFFFE.
std::uint16_t Checksum(const unsigned char* data, std::size_t n) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < n; i += 2) sum += static_cast<std::uint32_t>(data[i] << 8 | data[i + 1]);
  if (n % 2) sum += static_cast<std::uint32_t>(data[n - 1] << 8);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

}  // namespace

// Returns 0 on a reply, 1 on a failed send or no reply, 5 without a socket, 6 if the text is not
// dotted IPv4.
int PingHost(const std::string& dotted) {
  in_addr address{};
  if (inet_pton(AF_INET, dotted.c_str(), &address) != 1) return 6;
  bool raw = false;
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (fd < 0) {
    fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    raw = true;
  }
  if (fd < 0) return 5;
  const std::uint16_t id = static_cast<std::uint16_t>(::getpid());
  unsigned char packet[8 + 64];
  std::memset(packet, 0xAA, sizeof packet);
  packet[0] = ICMP_ECHO;
  packet[1] = 0;
  // The checksum field must be zero while the sum is taken.
  packet[2] = packet[3] = 0;
  packet[4] = static_cast<unsigned char>(id >> 8);
  packet[5] = static_cast<unsigned char>(id);
  packet[6] = 0;
  packet[7] = 1;
  std::uint16_t sum = Checksum(packet, sizeof packet);
  packet[2] = static_cast<unsigned char>(sum >> 8);
  packet[3] = static_cast<unsigned char>(sum);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr = address;
  int result = 1;
  if (::sendto(fd, packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) >= 0) {
    // One fixed deadline, so unrelated packets cannot prolong the wait.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(3000);
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      unsigned char reply[1500];
      sockaddr_in from{};
      socklen_t from_len = sizeof from;
      ssize_t n = ::recvfrom(fd, reply, sizeof reply, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
      if (n <= 0 || from.sin_addr.s_addr != address.s_addr) continue;
      const unsigned char* icmp = reply;
      if (raw) {
        // Raw sockets deliver the IP header too; its length counts 4-byte words, so 5 means 20
        // bytes.
        std::size_t header = static_cast<std::size_t>(reply[0] & 0x0F) * 4;
        if (static_cast<std::size_t>(n) < header + 8) continue;
        icmp = reply + header;
        if (icmp[4] != packet[4] || icmp[5] != packet[5]) continue;
      }
      if (icmp[0] == ICMP_ECHOREPLY) {
        result = 0;
        break;
      }
    }
  }
  ::close(fd);
  return result;
}

}  // namespace kvt::upgrade

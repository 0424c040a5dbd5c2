// kvt-rtp-peer: the far end of a call for tests. Binds a UDP port, sends N
// RTP packets at a rate to a destination, then reports what arrived.
//
//   kvt-rtp-peer PORT [--to ADDR:PORT] [--send N] [--every MS] [--wait MS]
//
// Prints "received COUNT pt PT first HEX" (PT -1 and no bytes when nothing
// came), the first 16 bytes of the first datagram.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/bytes.h"

namespace {

constexpr const char* kUsage = "usage: kvt-rtp-peer PORT [--to ADDR:PORT] [--send N] [--every MS] [--wait MS]\n";

int Usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

// Takes a whole decimal number from 0 to max. Empty text, trailing characters as in "20ms", and
// negative numbers fail and leave `out` unchanged; a value too large for long is clamped by strtol
// and then fails the max test.
bool Number(const char* text, long max, long* out) {
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || v < 0 || v > max) return false;
  *out = v;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  using Clock = std::chrono::steady_clock;
  if (argc == 2 && std::string(argv[1]) == "--help") return std::fputs(kUsage, stdout), 0;
  if (argc < 2) return Usage();
  long port = 0, count = 0, every = 20, wait = 1000;
  if (!Number(argv[1], 65535, &port)) return std::fprintf(stderr, "kvt-rtp-peer: unknown argument %s\n", argv[1]), Usage();
  sockaddr_in to{};
  to.sin_family = AF_INET;
  // Options come in pairs; a last one without its value is not looked at here but refused by the
  // parity test below.
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string opt = argv[i];
    const char* value = argv[i + 1];
    if (opt == "--to") {
      const std::string v = value;
      const std::size_t colon = v.rfind(':');
      long to_port = 0;
      if (colon == std::string::npos || inet_pton(AF_INET, v.substr(0, colon).c_str(), &to.sin_addr) != 1 ||
          !Number(v.c_str() + colon + 1, 65535, &to_port))
        return Usage();
      to.sin_port = htons(static_cast<std::uint16_t>(to_port));
    } else if (opt == "--send" ? !Number(value, 1000000, &count)
               : opt == "--every" ? !Number(value, 60000, &every)
               : opt == "--wait" ? !Number(value, 600000, &wait)
               : true) {
      // Reached for an unknown option as well as for a bad number, since the condition above is
      // true in both cases.
      std::fprintf(stderr, "kvt-rtp-peer: cannot take %s %s\n", opt.c_str(), value);
      return Usage();
    }
  }
  // Sending needs a destination port other than 0; without --send the program only listens.
  if ((argc - 2) % 2 != 0 || (count > 0 && to.sin_port == 0)) return Usage();

  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(static_cast<std::uint16_t>(port));
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
    std::perror("kvt-rtp-peer: bind");
    return 1;
  }
  long received = 0;
  int payload_type = -1;
  std::vector<std::uint8_t> first;
  // A 12-byte RTP header and 160 payload bytes, which is 20 ms of G.711 and matches the default
  // --every.
  std::vector<std::uint8_t> packet(12 + 160, 0xFF);
  long sent = 0;
  Clock::time_point next = Clock::now();
  // The wait is added to the sending time: --send 50 with the defaults runs for 1000 + 50 * 20 =
  // 2000 ms.
  Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(wait + count * every);
  while (Clock::now() < deadline) {
    if (sent < count && Clock::now() >= next) {
      packet[0] = 0x80;
      packet[1] = 0x00;
      // The sequence number wraps to 0 after 65535, as RTP expects.
      kvt::bytes::WriteBe16(&packet[2], static_cast<std::uint16_t>(sent));
      // The timestamp advances by the 160 samples of a packet whatever --every says.
      kvt::bytes::WriteBe32(&packet[4], static_cast<std::uint32_t>(sent * 160));
      kvt::bytes::WriteBe32(&packet[8], 0x50454552);
      ::sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      ++sent;
      // Counted from the planned time, not from now, so a late packet does not push back those
      // after it.
      next += std::chrono::milliseconds(every);
    }
    pollfd p{fd, POLLIN, 0};
    // The short poll returns to the sending check after at most about 5 ms when nothing arrives.
    if (::poll(&p, 1, 5) != 1) continue;
    std::vector<std::uint8_t> b(2048);
    const ssize_t n = ::recv(fd, b.data(), b.size(), 0);
    if (n <= 0) continue;
    // Only the first datagram is examined; later ones are just counted.
    if (received++ == 0) {
      b.resize(static_cast<std::size_t>(n));
      // The mask drops the RTP marker bit: 0x88 gives payload type 8.
      if (b.size() >= 2) payload_type = b[1] & 0x7F;
      first.assign(b.begin(), b.begin() + static_cast<long>(std::min<std::size_t>(16, b.size())));
    }
  }
  std::printf("received %ld pt %d first %s\n", received, payload_type, kvt::bytes::Hex(first).c_str());
  ::close(fd);
  // The status is 0 even when nothing arrived, so a test has to read the printed line.
  return 0;
}

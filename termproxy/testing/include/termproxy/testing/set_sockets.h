#pragma once
// The sets' end of the transport for tests: VORX's transport on loopback,
// and one plain UDP socket per set that takes the datagrams sent to it, so
// that a test sees what a set gets datagram by datagram. Frames are never
// acknowledged; the window is wide enough that none waits for one.

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include "termproxy/transport/rudp.h"

namespace kvt::vorx::testing {

class SetSockets {
 public:
  using Bytes = std::vector<std::uint8_t>;

  explicit SetSockets(int count) {
    ok_ = RUDPinit(60000, 3, 0) == 1 && RudpOpenSockets({htonl(INADDR_LOOPBACK)}, 0, 8, 200, 200, 64, 2, 0) == 0;
    for (int i = 0; i < count; ++i) {
      End end;
      end.address.sin_family = AF_INET;
      end.address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t size = sizeof end.address;
      end.fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      ok_ = ok_ && end.fd >= 0 &&
            ::bind(end.fd, reinterpret_cast<const sockaddr*>(&end.address), sizeof end.address) == 0 &&
            ::getsockname(end.fd, reinterpret_cast<sockaddr*>(&end.address), &size) == 0;
      ends_.push_back(end);
    }
  }
  ~SetSockets() {
    RUDPshutdown();
    for (const End& end : ends_) {
      if (end.fd >= 0) ::close(end.fd);
    }
  }
  SetSockets(const SetSockets&) = delete;
  SetSockets& operator=(const SetSockets&) = delete;

  bool ok() const { return ok_; }
  const sockaddr_in& address(int set) const { return ends_[static_cast<std::size_t>(set)].address; }

  // The payload of the set's next data frame; empty when none came within
  // `wait_ms`.
  Bytes Next(int set, int wait_ms = 2000) {
    const int fd = ends_[static_cast<std::size_t>(set)].fd;
    const timeval wait{wait_ms / 1000, (wait_ms % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    for (;;) {
      std::uint8_t frame[512];
      const ssize_t n = ::recv(fd, frame, sizeof frame, 0);
      if (n < static_cast<ssize_t>(rudp::kHeaderSize)) return {};
      if (frame[4] == rudp::kTypeData) return Bytes(frame + rudp::kHeaderSize, frame + n);
    }
  }
  // Every datagram the set got until none came for `quiet_ms`.
  std::vector<Bytes> Drain(int set, int quiet_ms = 150) {
    std::vector<Bytes> got;
    for (Bytes b; !(b = Next(set, quiet_ms)).empty();) got.push_back(b);
    return got;
  }

 private:
  struct End {
    int fd = -1;
    sockaddr_in address{};
  };
  std::vector<End> ends_;
  bool ok_ = false;
};

}  // namespace kvt::vorx::testing

#pragma once
// The set's end of the transport for unit tests: VORX's transport on
// loopback, and a plain UDP socket in the set's place that takes the
// datagrams sent to it and acknowledges each data frame.

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include "termproxy/transport/rudp.h"
#include "termproxy/transport/rudp_engine.h"

namespace kvt::vorx::testing {

class SetEnd {
 public:
  using Bytes = std::vector<std::uint8_t>;
  // `window`: frames in flight before VORX's sends are refused as a full
  // queue; a test sending many messages at once needs room for them.
  explicit SetEnd(int wait_seconds = 5, std::uint16_t window = 8) {
    address_.sin_family = AF_INET;
    address_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address_;
    const timeval wait{wait_seconds, 0};
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Retransmission is far beyond the test: each frame arrives once.
    ok_ = RUDPinit(60000, 3, 0) == 1 &&
          RudpOpenSockets({htonl(INADDR_LOOPBACK)}, 0, 2, 200, 200, window, 2, 0) == 0 && fd_ >= 0 &&
          ::bind(fd_, reinterpret_cast<const sockaddr*>(&address_), sizeof address_) == 0 &&
          ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address_), &size) == 0 &&
          ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) == 0;
  }
  ~SetEnd() {
    RUDPshutdown();
    if (fd_ >= 0) ::close(fd_);
  }
  SetEnd(const SetEnd&) = delete;
  SetEnd& operator=(const SetEnd&) = delete;
  bool ok() const { return ok_; }
  const sockaddr_in& address() const { return address_; }
  // The payload of the next data frame; empty when none came in time.
  Bytes Next() {
    std::uint8_t frame[512];
    sockaddr_in from{};
    socklen_t from_size = sizeof from;
    const ssize_t n = ::recvfrom(fd_, frame, sizeof frame, 0, reinterpret_cast<sockaddr*>(&from), &from_size);
    if (n < static_cast<ssize_t>(rudp::kHeaderSize) || frame[4] != rudp::kTypeData) return {};
    // The acknowledgement keeps the window open for the next frames.
    const std::uint8_t ack[rudp::kHeaderSize] = {frame[0], frame[1], frame[2], frame[3], rudp::kTypeAck, frame[5]};
    ::sendto(fd_, ack, sizeof ack, 0, reinterpret_cast<const sockaddr*>(&from), from_size);
    return Bytes(frame + rudp::kHeaderSize, frame + n);
  }

 private:
  int fd_ = -1;
  sockaddr_in address_{};
  bool ok_ = false;
};

}  // namespace kvt::vorx::testing

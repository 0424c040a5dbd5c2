#pragma once
// What the connection, the server and the client of a pipe share.

#include <poll.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "platform/bytes.h"
#include "platform/pipe.h"

namespace kvt::pipe {
namespace detail {

// A server's instances: `in_use` counts live connections and the Accept
// calls that hold a free instance while they wait for a client.
struct Instances {
  std::mutex mutex;
  std::condition_variable changed;
  unsigned max = 1;
  unsigned in_use = 0;
  unsigned connected = 0;
  unsigned accepting = 0;
  bool cancelled = false;

  void Release(bool was_connected) {
    std::lock_guard<std::mutex> lock(mutex);
    --in_use;
    if (was_connected) --connected;
    changed.notify_all();
  }
};

// The first bytes the server sends on every accepted socket, consumed by
// Connect: the magic, then the admission result (0, or 5 for a refusal).
inline constexpr unsigned char kHandshakeMagic[4] = {'K', 'V', 'T', 'P'};
inline constexpr std::size_t kHandshakeSize = 8;

inline void EncodeHandshake(err::Code code, unsigned char out[kHandshakeSize]) {
  std::memcpy(out, kHandshakeMagic, 4);
  bytes::WriteLe32(out + 4, code);
}

inline bool DecodeHandshake(const unsigned char in[kHandshakeSize], err::Code* code) {
  if (std::memcmp(in, kHandshakeMagic, 4) != 0) return false;
  *code = bytes::ReadLe32(in + 4);
  return true;
}

// A time-out in milliseconds as a deadline; kInfinite (any negative) has none.
class Deadline {
 public:
  explicit Deadline(int timeout_ms)
      : infinite_(timeout_ms < 0),
        at_(std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms)) {}
  bool infinite() const { return infinite_; }
  // Milliseconds left for poll: -1 without a deadline, 0 once it has passed.
  int RemainingMs() const {
    if (infinite_) return -1;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(at_ - std::chrono::steady_clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
  }
  std::chrono::steady_clock::time_point at() const { return at_; }

 private:
  bool infinite_;
  std::chrono::steady_clock::time_point at_;
};

// Waits until `fd` shows one of `events` or `cancel_fd` becomes readable.
// 0, 995 when cancelled, `timeout_code` when the deadline passed.
err::Code PollOne(int fd, short events, int cancel_fd, const Deadline& deadline, err::Code timeout_code);

// Sets SO_SNDBUF and SO_RCVBUF to at least the given sizes.
void RaiseBuffers(int fd, std::size_t in_buffer, std::size_t out_buffer);

}  // namespace detail
}  // namespace kvt::pipe

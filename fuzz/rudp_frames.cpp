// The transport's protocol core under any datagrams, sends and timer
// expiries from four peers: nothing it sends, stores or hands out may break
// the wire format or the bounds of its windows, buffers and ring.
//
// Input: records of {u8 what, u8 length, bytes}. what % 4: 0 a datagram
// from peer (what / 4) % 4, 1 a frame queued towards that peer on channel
// byte 0, 2 a timer expiry, 3 the socket thread's sends and the receive
// thread's reads.

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>

#include "platform/bytes.h"
#include "termproxy/transport/rudp_engine.h"

namespace rudp = kvt::vorx::rudp;

namespace {

class Environment final : public rudp::Environment {
 public:
  int SendDatagram(int, const sockaddr_in&, const std::uint8_t* data, std::size_t length) override {
    // Acknowledgements and data frames, or the unreliable form.
    if (length < rudp::kUnreliableHeaderSize) std::abort();
    if (kvt::bytes::ReadBe32(data) != rudp::kResetSequence &&
        (length < rudp::kHeaderSize || data[4] > rudp::kTypeData)) {
      std::abort();
    }
    if (length > rudp::kHeaderSize + rudp::kFirmwarePayloadLimit) std::abort();
    return 0;
  }
  int ArmTimer() override { return 0; }
  void CancelTimer() override {}
  void Log(const char* text, std::uint16_t) override {
    if (!text || std::strlen(text) > 300) std::abort();
  }
  void LogOnce(const char* text) override { Log(text, 0); }
  std::uint32_t Random() override { return seed_ = seed_ * 1103515245 + 12345, (seed_ >> 16) & 0x7FFF; }
  // Time runs fast, so the table ages peers out between frames too.
  std::uint64_t NowMs() override { return now_ms_ += 7000; }
  bool HeldBySet(int, const sockaddr_in& a) override { return (ntohs(a.sin_port) & 1) == 0; }

 private:
  std::uint32_t seed_ = 1;
  std::uint64_t now_ms_ = 0;
};

sockaddr_in Peer(int n) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(0x0A070032u + static_cast<unsigned>(n % 2));
  a.sin_port = htons(static_cast<std::uint16_t>(51500 + n / 2));
  return a;
}

void CheckPeers(rudp::Engine& engine) {
  rudp::PeerTable& table = engine.record(0).peers;
  for (int slot = 0; slot < table.max_peers(); ++slot) {
    const rudp::Peer& p = table.peer(slot);
    if (p.head >= table.window_slots() || p.tail >= table.window_slots()) std::abort();
    if (p.front >= table.buffer_size() || p.back > table.buffer_size()) std::abort();
    for (std::uint16_t i = p.head; i != p.tail;
         i = static_cast<std::uint16_t>((i + 1) % table.window_slots())) {
      const rudp::WindowSlot& s = p.window[i];
      if (s.end < s.start || s.end >= table.buffer_size()) std::abort();
      if (kvt::bytes::ReadBe32(&p.buffer[s.start]) != s.sequence || p.buffer[s.start + 4] != rudp::kTypeData)
        std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Environment env;
  rudp::Engine engine(env, 9);
  sockaddr_in local{};
  // Three peers and a small ring and window, so that limits are reached.
  if (engine.OpenRecord(0, local, 3, 3, 200, 200, 8, 2, 0) != 0) return 0;
  std::size_t pos = 0;
  while (pos + 2 <= size) {
    const std::uint8_t what = data[pos];
    std::size_t length = data[pos + 1];
    pos += 2;
    if (length > size - pos) length = size - pos;
    const std::uint8_t* bytes = data + pos;
    pos += length;
    const sockaddr_in peer = Peer((what >> 2) % 4);
    switch (what % 4) {
      case 0: {
        // A datagram longer than its bytes stands for one cut by the read.
        const std::size_t full = (what & 0x80) ? length + 300 : length;
        engine.OnDatagram(0, peer, bytes, length, full);
        break;
      }
      case 1: {
        const std::uint8_t channel = length ? bytes[0] : 1;
        static std::uint8_t block[rudp::kFirmwarePayloadLimit + 1];
        const std::size_t n = (what & 0x80) ? sizeof block : length;
        engine.Send(0, peer, n == length ? bytes : block, n, channel);
        break;
      }
      case 2:
        engine.OnTimer();
        break;
      default: {
        engine.ServiceSends(0);
        std::uint8_t buffer[200];
        rudp::ReceivedRecord record;
        std::int32_t error = 0;
        for (int n; (n = engine.Receive(0, buffer, sizeof buffer, &record, &error)) > 0;) {
          if (n > 200 || record.type == rudp::kTypeNack || record.type == rudp::kTypeAck) std::abort();
        }
        break;
      }
    }
    CheckPeers(engine);
  }
  return 0;
}

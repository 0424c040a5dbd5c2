// The receive path of VORX's transport: messages per second and processor
// time per message from 92 sets through the sockets, the socket thread, the
// receive ring, the receive queue and the dispatcher; the protocol core's
// own cost per frame; and, in the same run, the raw cost of a UDP datagram
// sent and read on loopback, for comparison.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/bytes.h"
#include "termproxy/app/vorx.h"
#include "termproxy/pelivox/dispatch.h"
#include "termproxy/sets/set_table.h"
#include "termproxy/transport/rudp.h"
#include "termproxy/transport/rudp_engine.h"

namespace {

namespace rudp = kvt::vorx::rudp;
namespace vorx = kvt::vorx;

constexpr int kSets = 92;
// A set's datagram: the prefix with its index and one key message.
constexpr std::size_t kPayload = 8;

double ProcessCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

sockaddr_in Loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

int BoundSocket(sockaddr_in* local) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = Loopback(0);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  if (local) *local = a;
  return fd;
}

void Drain(int fd) {
  std::uint8_t buffer[256];
  while (::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
  }
}

// ---- The protocol core alone ---------------------------------------------------------

class NullEnvironment final : public rudp::Environment {
 public:
  int SendDatagram(int, const sockaddr_in&, const std::uint8_t*, std::size_t) override { return 0; }
  int ArmTimer() override { return 0; }
  void CancelTimer() override {}
  void Log(const char*, std::uint16_t) override {}
  void LogOnce(const char*) override {}
  std::uint32_t Random() override { return 1000; }
  std::uint64_t NowMs() override { return 0; }
};

// One in-order data frame from one of 92 peers: taken, acknowledged,
// stored, and read out of the ring.
void BM_CoreFrame(benchmark::State& state) {
  NullEnvironment env;
  rudp::Engine engine(env, 9);
  engine.OpenRecord(0, Loopback(7000), 3, kSets, 200, 200, 70, 10, 1);
  std::vector<sockaddr_in> peers;
  std::vector<std::uint32_t> next(kSets, 1000);
  std::uint8_t frame[rudp::kHeaderSize + kPayload] = {};
  for (int i = 0; i < kSets; ++i) {
    peers.push_back(Loopback(static_cast<std::uint16_t>(40000 + i)));
    kvt::bytes::WriteBe32(frame, rudp::kResetSequence);
    frame[4] = rudp::kTypeData;
    frame[5] = 1;
    engine.OnDatagram(0, peers.back(), frame, rudp::kHeaderSize, rudp::kHeaderSize);
  }
  std::uint8_t buffer[200];
  rudp::ReceivedRecord record;
  std::int32_t error = 0;
  int i = 0;
  for (auto _ : state) {
    kvt::bytes::WriteBe32(frame, next[i]++);
    frame[6] = 0x99;
    engine.OnDatagram(0, peers[i], frame, sizeof frame, sizeof frame);
    benchmark::DoNotOptimize(engine.Receive(0, buffer, sizeof buffer, &record, &error));
    i = (i + 1) % kSets;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CoreFrame);

// ---- A raw datagram --------------------------------------------------------------------

// The floor under every frame: one datagram of a frame's size sent and read
// on loopback.
void BM_RawUdpDatagram(benchmark::State& state) {
  sockaddr_in to{};
  const int receiver = BoundSocket(&to);
  const int sender = BoundSocket(nullptr);
  std::uint8_t frame[rudp::kHeaderSize + kPayload] = {};
  std::uint8_t buffer[256];
  for (auto _ : state) {
    ::sendto(sender, frame, sizeof frame, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    benchmark::DoNotOptimize(::recv(receiver, buffer, sizeof buffer, 0));
  }
  state.SetItemsProcessed(state.iterations());
  ::close(sender);
  ::close(receiver);
}
BENCHMARK(BM_RawUdpDatagram);

// ---- The whole receive path ------------------------------------------------------------

std::atomic<std::uint64_t> g_dispatched{0};
void Count(int, const std::uint8_t*) { g_dispatched.fetch_add(1, std::memory_order_relaxed); }

// 92 sets, each a socket of the benchmark that speaks the set's side by
// hand, send bursts of data frames; a burst is done when the dispatcher has
// handed every message to the set handler.
void BM_ReceivePath92Sets(benchmark::State& state) {
  vorx::InitSetTable();
  vorx::RegisterSetMessageHandler(&Count);
  vorx::RUDPinit(500, 9, 0);
  vorx::RudpOpenSockets({htonl(INADDR_LOOPBACK)}, 0, kSets, 200, 200, 70, 10, 1);
  vorx::StartRxDispatch(0);
  vorx::StartPelivoxDispatcher();
  sockaddr_in server{};
  vorx::RudpLocalAddress(0, &server);

  struct Set {
    int fd;
    sockaddr_in address;
    std::uint32_t next;
  };
  std::vector<Set> sets(kSets);
  for (int i = 0; i < kSets; ++i) {
    Set& s = sets[i];
    s.fd = BoundSocket(&s.address);
    std::uint8_t reset[rudp::kHeaderSize] = {0xFF, 0xFF, 0xFF, 0xFF, rudp::kTypeData, 1};
    ::sendto(s.fd, reset, sizeof reset, 0, reinterpret_cast<const sockaddr*>(&server), sizeof server);
    pollfd p{s.fd, POLLIN, 0};
    std::uint8_t nack[64] = {};
    if (::poll(&p, 1, 2000) != 1 || ::recv(s.fd, nack, sizeof nack, 0) != rudp::kHeaderSize) {
      state.SkipWithError("a set got no answer to its reset");
      break;
    }
    s.next = kvt::bytes::ReadBe32(nack);
    vorx::SetTableGuard guard(vorx::SetTableLock);
    vorx::SetDataBlock& row = vorx::SetTable[static_cast<std::size_t>(i)];
    row.socket_address = s.address;
    vorx::SetRowState(row, vorx::set_state::kOnLine);
    vorx::HighestSetIndex = static_cast<std::int16_t>(i);
  }

  // Eight frames per set in flight at a time: well within the ring.
  const int burst = 8;
  std::uint64_t messages = 0;
  const double cpu_before = ProcessCpuSeconds();
  for (auto _ : state) {
    const std::uint64_t target = g_dispatched.load() + static_cast<std::uint64_t>(kSets) * burst;
    for (int b = 0; b < burst; ++b) {
      for (int i = 0; i < kSets; ++i) {
        Set& s = sets[i];
        std::uint8_t frame[rudp::kHeaderSize + kPayload] = {
            0, 0, 0, 0, rudp::kTypeData, 1, 0, 0, 0, static_cast<std::uint8_t>(i), 0x99, 0x04, 0x00, 0x81};
        kvt::bytes::WriteBe32(frame, s.next++);
        ::sendto(s.fd, frame, sizeof frame, 0, reinterpret_cast<const sockaddr*>(&server), sizeof server);
      }
    }
    while (g_dispatched.load() < target) std::this_thread::sleep_for(std::chrono::microseconds(100));
    for (Set& s : sets) Drain(s.fd);  // the acknowledgements
    messages += static_cast<std::uint64_t>(kSets) * burst;
  }
  const double cpu = ProcessCpuSeconds() - cpu_before;
  state.SetItemsProcessed(static_cast<std::int64_t>(messages));
  if (messages) state.counters["cpu_us_per_msg"] = cpu * 1e6 / static_cast<double>(messages);

  vorx::ReceiveWakeEvent.Set();
  vorx::WakeRudpThread();
  vorx::EndPelivoxDispatcher();
  vorx::RUDPshutdown();
  vorx::StopRxDispatch();
  vorx::RegisterSetMessageHandler(nullptr);
  for (Set& s : sets) ::close(s.fd);
}
BENCHMARK(BM_ReceivePath92Sets)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

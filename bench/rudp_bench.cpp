// The receive path of VORX's transport: messages per second and processor
// time per message from 92 sets through the sockets, the socket thread, the
// receive ring, the receive queue and the dispatcher; the protocol core's
// own cost per frame; and, in the same run, the raw cost of a UDP datagram
// sent and read on loopback, for comparison.
//
//   rudp_bench [--benchmark_filter=...]
//   rudp_bench --load [ROUNDS]   92 sets each sending a data frame and waiting
//                                for its acknowledgement, interleaved with a
//                                raw UDP answerer: median and p99, the
//                                ratios, frames refused for want of room and
//                                frames sent again, and how busy the machine
//                                and this process were
//
// The transport runs in this process, with its socket thread, receive
// thread and dispatcher, so the raw answerer is a thread of this process
// too, and the 92 sets are this process's threads on both sides alike. The
// soak (soak_bench) runs a real vorx.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "load_rounds.h"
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

// A set of the benchmark: a socket of its own that speaks the set's side by hand.
struct BenchSet {
  int fd = -1;
  sockaddr_in address{};
  std::uint32_t next = 0;  // the sequence of its next data frame
};

// VORX's transport, the receive thread and the dispatcher in this process,
// and 92 sets that have reset their link with it and are on line.
class VorxUnderTest {
 public:
  VorxUnderTest() : sets(kSets) {
    vorx::InitSetTable();
    vorx::RegisterSetMessageHandler(&Count);
    vorx::RUDPinit(500, 9, 0);
    vorx::RudpOpenSockets({htonl(INADDR_LOOPBACK)}, 0, kSets, 200, 200, 70, 10, 1);
    vorx::StartRxDispatch(0);
    vorx::StartPelivoxDispatcher();
    vorx::RudpLocalAddress(0, &server);
    ready = true;
    for (int i = 0; i < kSets && ready; ++i) ready = Reset(i);
  }
  ~VorxUnderTest() {
    vorx::ReceiveWakeEvent.Set();
    vorx::WakeRudpThread();
    vorx::EndPelivoxDispatcher();
    vorx::RUDPshutdown();
    vorx::StopRxDispatch();
    vorx::RegisterSetMessageHandler(nullptr);
    for (BenchSet& s : sets) ::close(s.fd);
  }
  VorxUnderTest(const VorxUnderTest&) = delete;
  VorxUnderTest& operator=(const VorxUnderTest&) = delete;

  sockaddr_in server{};
  std::vector<BenchSet> sets;
  bool ready = false;  // every set got its answer to the reset

 private:
  bool Reset(int i) {
    BenchSet& s = sets[static_cast<std::size_t>(i)];
    s.fd = BoundSocket(&s.address);
    std::uint8_t reset[rudp::kHeaderSize] = {0xFF, 0xFF, 0xFF, 0xFF, rudp::kTypeData, 1};
    ::sendto(s.fd, reset, sizeof reset, 0, reinterpret_cast<const sockaddr*>(&server), sizeof server);
    pollfd p{s.fd, POLLIN, 0};
    std::uint8_t nack[64] = {};
    if (::poll(&p, 1, 2000) != 1 || ::recv(s.fd, nack, sizeof nack, 0) != rudp::kHeaderSize) return false;
    s.next = kvt::bytes::ReadBe32(nack);
    vorx::SetTableGuard guard(vorx::SetTableLock);
    vorx::SetDataBlock& row = vorx::SetTable[static_cast<std::size_t>(i)];
    row.socket_address = s.address;
    vorx::SetRowState(row, vorx::set_state::kOnLine);
    vorx::HighestSetIndex = static_cast<std::int16_t>(i);
    return true;
  }
};

// 92 sets, each a socket of the benchmark that speaks the set's side by
// hand, send bursts of data frames; a burst is done when the dispatcher has
// handed every message to the set handler.
void BM_ReceivePath92Sets(benchmark::State& state) {
  VorxUnderTest vorx_side;
  if (!vorx_side.ready) state.SkipWithError("a set got no answer to its reset");
  std::vector<BenchSet>& sets = vorx_side.sets;
  const sockaddr_in server = vorx_side.server;

  // Eight frames per set in flight at a time: well within the ring.
  const int burst = 8;
  std::uint64_t messages = 0;
  const double cpu_before = ProcessCpuSeconds();
  for (auto _ : state) {
    const std::uint64_t target = g_dispatched.load() + static_cast<std::uint64_t>(kSets) * burst;
    for (int b = 0; b < burst; ++b) {
      for (int i = 0; i < kSets; ++i) {
        BenchSet& s = sets[static_cast<std::size_t>(i)];
        std::uint8_t frame[rudp::kHeaderSize + kPayload] = {
            0, 0, 0, 0, rudp::kTypeData, 1, 0, 0, 0, static_cast<std::uint8_t>(i), 0x99, 0x04, 0x00, 0x81};
        kvt::bytes::WriteBe32(frame, s.next++);
        ::sendto(s.fd, frame, sizeof frame, 0, reinterpret_cast<const sockaddr*>(&server), sizeof server);
      }
    }
    while (g_dispatched.load() < target) std::this_thread::sleep_for(std::chrono::microseconds(100));
    for (BenchSet& s : sets) Drain(s.fd);  // the acknowledgements
    messages += static_cast<std::uint64_t>(kSets) * burst;
  }
  const double cpu = ProcessCpuSeconds() - cpu_before;
  state.SetItemsProcessed(static_cast<std::int64_t>(messages));
  if (messages) state.counters["cpu_us_per_msg"] = cpu * 1e6 / static_cast<double>(messages);
}
BENCHMARK(BM_ReceivePath92Sets)->UseRealTime()->Unit(benchmark::kMillisecond);

// ---- Load: acknowledged frames by 92 sets at once ------------------------------------

// One UDP socket that answers every datagram with an acknowledgement's worth
// of bytes: the floor under VORX's transport.
class RawAnswerer {
 public:
  RawAnswerer() : fd_(BoundSocket(&address_)) {
    thread_ = std::thread([this] {
      std::uint8_t buffer[256];
      for (;;) {
        sockaddr_in from{};
        socklen_t length = sizeof from;
        const ssize_t n = ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
        if (n <= 0 || stop_.load()) return;
        ::sendto(fd_, buffer, rudp::kHeaderSize, 0, reinterpret_cast<const sockaddr*>(&from), length);
      }
    });
  }
  ~RawAnswerer() {
    stop_ = true;
    const int poke = BoundSocket(nullptr);
    ::sendto(poke, "x", 1, 0, reinterpret_cast<const sockaddr*>(&address_), sizeof address_);
    thread_.join();
    ::close(poke);
    ::close(fd_);
  }
  const sockaddr_in& address() const { return address_; }

 private:
  sockaddr_in address_{};
  int fd_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Frames a set had to send again because no acknowledgement came within
// kResendMs: a frame VORX had no room for (counted apart by the transport)
// or an acknowledgement late on a busy machine.
std::atomic<std::uint64_t> g_sent_again{0};
constexpr int kResendMs = 50;
constexpr int kResends = 40;

// Sends one data frame of set `i` to `to` and waits for its answer, sending
// it again as a set would when none comes.
bool AcknowledgedFrame(BenchSet& s, int i, const sockaddr_in& to, bool sequenced) {
  std::uint8_t frame[rudp::kHeaderSize + kPayload] = {
      0, 0, 0, 0, rudp::kTypeData, 1, 0, 0, 0, static_cast<std::uint8_t>(i), 0x99, 0x04, 0x00, 0x81};
  const std::uint32_t sequence = sequenced ? s.next : 0;
  kvt::bytes::WriteBe32(frame, sequence);
  std::uint8_t answer[64] = {};
  for (int attempt = 0; attempt <= kResends; ++attempt) {
    if (attempt > 0) g_sent_again.fetch_add(1, std::memory_order_relaxed);
    if (::sendto(s.fd, frame, sizeof frame, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0) return false;
    for (;;) {
      pollfd p{s.fd, POLLIN, 0};
      if (::poll(&p, 1, kResendMs) != 1) break;
      const ssize_t n = ::recv(s.fd, answer, sizeof answer, 0);
      if (n < static_cast<ssize_t>(rudp::kHeaderSize)) return false;
      // VORX acknowledges a frame by its own sequence.
      if (!sequenced || (answer[4] == rudp::kTypeAck && kvt::bytes::ReadBe32(answer) == sequence)) {
        if (sequenced) ++s.next;
        return true;
      }
    }
  }
  return false;
}

// The machine's processor time in clock ticks: busy and all, from /proc/stat.
struct MachineTicks {
  unsigned long long busy = 0, total = 0;
};
MachineTicks ReadMachineTicks() {
  MachineTicks t;
  FILE* f = std::fopen("/proc/stat", "r");
  if (f == nullptr) return t;
  unsigned long long v[8] = {};
  if (std::fscanf(f, "cpu %llu %llu %llu %llu %llu %llu %llu %llu", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6],
                  &v[7]) == 8) {
    for (unsigned long long x : v) t.total += x;
    t.busy = t.total - v[3] - v[4];  // less idle and waiting for I/O
  }
  std::fclose(f);
  return t;
}

// The processor time, in seconds, of this process's threads named `name`
// (VORX names its socket, receive and dispatcher threads).
double ThreadCpuSeconds(const char* name) {
  double ticks = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    FILE* f = std::fopen((it->path() / "stat").c_str(), "r");
    if (f == nullptr) continue;
    char line[1024] = {};
    const bool read = std::fgets(line, sizeof line, f) != nullptr;
    std::fclose(f);
    const char* open = std::strchr(line, '(');
    const char* close = std::strrchr(line, ')');
    if (!read || open == nullptr || close == nullptr ||
        std::string(open + 1, close) != name)
      continue;
    // After the name: state, then fields 4 to 13, then utime and stime.
    unsigned long utime = 0, stime = 0;
    if (std::sscanf(close + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) == 2)
      ticks += static_cast<double>(utime + stime);
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

constexpr const char* kTransportThreads[] = {"rudp", "rx", "pelivox"};

// 92 sets against VORX's transport and against the raw answerer, rounds
// interleaved.
int RunLoad(int rounds) {
  VorxUnderTest vorx_side;
  if (!vorx_side.ready) {
    std::fprintf(stderr, "rudp_bench: a set got no answer to its reset\n");
    return 1;
  }
  std::vector<BenchSet>& sets = vorx_side.sets;
  const sockaddr_in server = vorx_side.server;
  RawAnswerer raw;
  const sockaddr_in raw_address = raw.address();
  std::vector<kvt::bench::LoadSide> sides = {
      {"raw UDP answerer",
       [&](std::size_t w) { return AcknowledgedFrame(sets[w], static_cast<int>(w), raw_address, false); }},
      {"VORX acknowledged frame",
       [&](std::size_t w) { return AcknowledgedFrame(sets[w], static_cast<int>(w), server, true); }},
  };
  const std::uint64_t refused_before = vorx::RudpRefusedForRoom();
  const MachineTicks machine_before = ReadMachineTicks();
  const double cpu_before = ProcessCpuSeconds();
  std::vector<double> threads_before;
  for (const char* name : kTransportThreads) threads_before.push_back(ThreadCpuSeconds(name));
  const std::uint64_t dispatched_before = g_dispatched.load();
  const auto started = std::chrono::steady_clock::now();
  const auto r = kvt::bench::RunInterleaved(sides, kSets, 1000, rounds);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const double cpu = ProcessCpuSeconds() - cpu_before;
  const MachineTicks machine_after = ReadMachineTicks();
  kvt::bench::PrintLoad("92 sets, a data frame and its acknowledgement:", sides, r);
  std::printf("  dispatched %ju messages; frames refused for want of room %ju; frames sent again for want of an "
              "acknowledgement %ju\n",
              static_cast<std::uintmax_t>(g_dispatched.load()),
              static_cast<std::uintmax_t>(vorx::RudpRefusedForRoom() - refused_before),
              static_cast<std::uintmax_t>(g_sent_again.load()));
  const unsigned long long total = machine_after.total - machine_before.total;
  const long cores = ::sysconf(_SC_NPROCESSORS_ONLN);
  std::printf("  over the run: this process used %.1f of %ld processors, the machine was %.0f%% busy\n",
              wall > 0 ? cpu / wall : 0.0, cores,
              total > 0 ? 100.0 * static_cast<double>(machine_after.busy - machine_before.busy) /
                              static_cast<double>(total)
                        : 0.0);
  // The transport works only in VORX's rounds: their length from the
  // messages they carried at their median rate.
  const double vorx_seconds =
      r[1].per_second > 0 ? static_cast<double>(g_dispatched.load() - dispatched_before) / r[1].per_second : 0;
  std::printf("  over VORX's rounds (about %.1f s) each transport thread was busy:", vorx_seconds);
  for (std::size_t i = 0; i < std::size(kTransportThreads); ++i) {
    const double busy = ThreadCpuSeconds(kTransportThreads[i]) - threads_before[i];
    std::printf(" %s %.0f%%", kTransportThreads[i], vorx_seconds > 0 ? 100.0 * busy / vorx_seconds : 0.0);
  }
  std::printf("\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc >= 2 ? argv[1] : "";
  const int n = argc >= 3 ? std::atoi(argv[2]) : 0;
  if (mode == "--load") return RunLoad(n > 0 ? n : 5);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

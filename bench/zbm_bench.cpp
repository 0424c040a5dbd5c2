// Round trips through a running zebmanager (with kvt-core-emu behind it), by
// 1 and by 31 clients at once. Each benchmark also times a raw seqpacket
// ping-pong of the same size by as many pairs of sockets in the same run; the
// counter x_raw is a client's mean round trip divided by a raw one. Every
// request here logs a line, so the log's lock is part of what is measured.
//
//   zbm_bench [--benchmark_filter=...]
//   zbm_bench --load [ROUNDS]     31 clients, interleaved with raw servers in
//                                 processes of their own: median and p99
//   zbm_bench --load ROUNDS data  only the data to the core and back
//   zbm_bench --soak SECONDS      the same load for that long, zebmanager's
//                                 memory, descriptors and log size sampled

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "load_rounds.h"
#include "mediaserver/testsupport/client.h"
#include "sim/core_control.h"
#include "testsupport/child_process.h"
#include "testsupport/temp_root.h"
#include "testsupport/wait.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using kvt::testsupport::ChildProcess;
using kvt::zbmtest::Client;

constexpr std::uint16_t kUnknown = 0x99;
constexpr std::size_t kMaxClients = 31;
constexpr std::uint8_t kEchoMark = 0x42;
constexpr const char* kEchoMarkHex = "42";
constexpr std::size_t kEchoDataSize = 16;
// What zebmanager sends back for one data send: its answer (the handle) and
// the core's echo as a data notice (handle, length, data).
constexpr std::size_t kDataAnswerSize = kvt::zbmwire::kResponsePayloadOffset + 2;
constexpr std::size_t kDataNoticeSize = kvt::zbmwire::kNoticePayloadOffset + 4 + kEchoDataSize;

// kvt-core-emu and zebmanager in a private root, and one connected client
// per benchmark thread.
struct Harness {
  kvt::testsupport::TempRoot root;
  std::unique_ptr<ChildProcess> core, zbm;
  std::array<Client, kMaxClients> clients;
  // Each client's stimulus channel, on which the core echoes what comes.
  std::array<std::uint16_t, kMaxClients> channels{};
  bool ready = false;
  bool channels_open = false;

  std::unique_ptr<ChildProcess> Start(std::vector<std::string> argv) {
    argv[0] = (kvt::testsupport::BinDir() / argv[0]).string();
    ChildProcess::Options options;
    options.argv = std::move(argv);
    options.output = root.path() / (std::filesystem::path(options.argv[0]).filename().string() + ".out");
    return std::make_unique<ChildProcess>(std::move(options));
  }

  bool Up() {
    core = Start({"kvt-core-emu"});
    if (!kvt::testsupport::WaitUntil(
            [this] { return std::filesystem::exists(root.path() / "pipe" / "switchlink"); }, 5s)) {
      std::fprintf(stderr, "zbm_bench: kvt-core-emu did not come up\n");
      return false;
    }
    zbm = Start({"zebmanager", "--service"});
    for (Client& client : clients) {
      // Each connect waits for the server's hand-shake; one that gave up at
      // once would drop the connection the server had just accepted.
      if (!kvt::testsupport::WaitUntil([&client] { return client.Connect(1000) == 0; }, 10s)) {
        std::fprintf(stderr, "zbm_bench: cannot connect: %s\n%s\n", zbm->Output().c_str(), kvt::testsupport::ReadFile(root.path() / "logs/Qrv/ZebManager.log").c_str());
        return false;
      }
      if (client.Request(kUnknown, 0) != 0 || !client.WaitResponse(kvt::zbmwire::ResponseCode(kUnknown), 0, 5000)) {
        std::fprintf(stderr, "zbm_bench: no answer\n");
        return false;
      }
    }
    ready = true;
    channels_open = OpenEchoChannels();
    return true;
  }

  // The core answers every message that begins with kEchoMark on a stimulus
  // channel with the message itself.
  bool OpenEchoChannels() {
    kvt::sim::CoreControl control;
    if (control.Connect(5000) != 0 || control.Run("rule on=stim match=" + std::string(kEchoMarkHex) + " reply=echo") != 0)
      return false;
    for (std::size_t i = 0; i < clients.size(); ++i) {
      kvt::zbmwire::SignalingChannelOpen open{kvt::zbmwire::kChannelStimulus, std::nullopt};
      std::vector<std::uint8_t> payload;
      kvt::zbmwire::EncodeSignalingChannelOpen(open, &payload);
      if (clients[i].Request(kvt::zbmwire::req::kSignalingChannelOpen, 1, payload) != 0) return false;
      std::optional<std::vector<std::uint8_t>> answer =
          clients[i].WaitResponse(kvt::zbmwire::ResponseCode(kvt::zbmwire::req::kSignalingChannelOpen), 1, 5000);
      kvt::zbmtest::Answer parsed;
      kvt::zbmwire::SignalingChannelOpenReply reply;
      if (!answer || !kvt::zbmtest::ParseResponse(*answer, &parsed) || parsed.result != 0 ||
          kvt::zbmwire::DecodeSignalingChannelOpenReply(parsed.payload, &reply) != 0)
        return false;
      channels[i] = reply.handle;
      clients[i].Drain(50);  // the channel's status notice
    }
    return true;
  }

  ~Harness() {
    for (Client& client : clients) client.Close();
    if (zbm) {
      zbm->Signal(SIGTERM);
      zbm->Wait(10s);
    }
    if (core) {
      core->Signal(SIGTERM);
      core->Wait(5s);
    }
  }
};

Harness* g_harness = nullptr;

// One seqpacket pair whose far end answers every message with itself.
class EchoPair {
 public:
  EchoPair() {
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds_) != 0) fds_[0] = fds_[1] = -1;
    if (fds_[1] >= 0) echo_ = std::thread(&EchoPair::Answer, fds_[1]);
  }
  ~EchoPair() {
    if (fds_[0] >= 0) ::shutdown(fds_[0], SHUT_RDWR);
    if (echo_.joinable()) echo_.join();
    for (int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
  }
  EchoPair(const EchoPair&) = delete;
  EchoPair& operator=(const EchoPair&) = delete;

  // One message out and its echo back.
  bool RoundTrip(const std::vector<char>& message, std::vector<char>* echo) const {
    return fds_[0] >= 0 && ::write(fds_[0], message.data(), message.size()) == static_cast<ssize_t>(message.size()) &&
           ::read(fds_[0], echo->data(), echo->size()) == static_cast<ssize_t>(message.size());
  }

 private:
  static void Answer(int fd) {
    std::array<char, 4096> message;
    ssize_t got = 0;
    while ((got = ::read(fd, message.data(), message.size())) > 0 && ::write(fd, message.data(), got) == got) {
    }
  }

  int fds_[2] = {-1, -1};
  std::thread echo_;
};

// The mean round trip of `size` bytes over `pairs` echo pairs at once, in
// nanoseconds: the baseline of the ratios.
double RawRoundTripNs(std::size_t size, std::size_t pairs) {
  constexpr int kRounds = 10000;
  std::vector<double> means(pairs, 0);
  std::vector<std::thread> threads;
  for (double& mean : means) {
    threads.emplace_back([size, &mean] {
      EchoPair pair;
      std::vector<char> message(size, 'r'), echo(4096);
      const auto started = Clock::now();
      for (int i = 0; i < kRounds && pair.RoundTrip(message, &echo); ++i) {
      }
      mean = std::chrono::duration<double, std::nano>(Clock::now() - started).count() / kRounds;
    });
  }
  for (std::thread& t : threads) t.join();
  double sum = 0;
  for (double m : means) sum += m;
  return sum / static_cast<double>(pairs);
}

// The raw round trips by 1 and by 31 pairs, taken before the benchmarks run
// so that no client of zebmanager disturbs them.
double g_raw_one_ns = 0;
double g_raw_all_ns = 0;

// Runs `round_trip` on this thread's client and reports the mean time of one
// against the raw ping-pong of as many pairs as there are clients.
template <typename RoundTrip>
void Measure(benchmark::State& state, RoundTrip round_trip) {
  const double raw_ns = state.threads() == 1 ? g_raw_one_ns : g_raw_all_ns;
  if (g_harness == nullptr || !g_harness->ready) {
    state.SkipWithError("zebmanager is not running");
    return;
  }
  Client& client = g_harness->clients[static_cast<std::size_t>(state.thread_index())];
  std::uint32_t id = 1;
  const auto started = Clock::now();
  for (auto _ : state) {
    if (!round_trip(client, id++)) {
      state.SkipWithError("round trip failed");
      break;
    }
  }
  const double ns = std::chrono::duration<double, std::nano>(Clock::now() - started).count() /
                    static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
  if (raw_ns > 0) state.counters["x_raw"] = benchmark::Counter(ns / raw_ns, benchmark::Counter::kAvgThreads);
  state.counters["round_trips"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                     benchmark::Counter::kIsRate);
}

// A request the table does not know, and its answer 0x1099 with 50: the pipe,
// the instance thread, the dispatcher and the write path, nothing more.
void BM_UnknownRequest(benchmark::State& state) {
  Measure(state, [](Client& client, std::uint32_t id) {
    return client.Request(kUnknown, id) == 0 &&
           client.WaitResponse(kvt::zbmwire::ResponseCode(kUnknown), id, 5000).has_value();
  });
}

// An identification (no answer of its own: it names the client, updates its
// tree item and logs a line) followed by the unknown request that shows it
// was handled.
void BM_IdentifyAndAsk(benchmark::State& state) {
  Measure(state, [](Client& client, std::uint32_t id) {
    return client.Identify("zbm_bench") == 0 && client.Request(kUnknown, id) == 0 &&
           client.WaitResponse(kvt::zbmwire::ResponseCode(kUnknown), id, 5000).has_value();
  });
}

// Data through zebmanager to the core on a stimulus channel (request 0x15)
// and the core's echo back as the channel's data notice: the data path of a
// terminal proxy's sets.
void BM_DataSendEcho(benchmark::State& state) {
  if (g_harness == nullptr || !g_harness->channels_open) {
    state.SkipWithError("no stimulus channels");
    return;
  }
  const std::uint16_t handle = g_harness->channels[static_cast<std::size_t>(state.thread_index())];
  std::vector<std::uint8_t> data(kEchoDataSize, 0x5A);
  data[0] = kEchoMark;
  std::vector<std::uint8_t> payload;
  kvt::zbmwire::EncodeSignalingDataSend(handle, data, &payload);
  Measure(state, [&](Client& client, std::uint32_t id) {
    if (client.Request(kvt::zbmwire::req::kSignalingDataSend, id, payload) != 0) return false;
    std::optional<std::vector<std::uint8_t>> sent =
        client.WaitResponse(kvt::zbmwire::ResponseCode(kvt::zbmwire::req::kSignalingDataSend), id, 5000);
    kvt::zbmtest::Answer answer;
    if (!sent || !kvt::zbmtest::ParseResponse(*sent, &answer) || answer.result != 0) return false;
    return client.WaitNotice(kvt::zbmwire::notice::kSignalingData, 5000).has_value();
  });
}

// The answer of one request on the client: its result, or -1 when none came.
long Ask(Client& client, std::uint16_t code, std::uint32_t id, const std::vector<std::uint8_t>& payload,
         std::vector<std::uint8_t>* answer_payload = nullptr) {
  if (client.Request(code, id, payload) != 0) return -1;
  std::optional<std::vector<std::uint8_t>> message = client.WaitResponse(kvt::zbmwire::ResponseCode(code), id, 5000);
  kvt::zbmtest::Answer answer;
  if (!message || !kvt::zbmtest::ParseResponse(*message, &answer)) return -1;
  if (answer_payload != nullptr) *answer_payload = answer.payload;
  return static_cast<long>(answer.result);
}

// A media channel's whole life as a client sets one up for a call: open
// (0x21), a voice task loaded (0x24, the resource manager answering at
// once), close (0x22). The counter x_0x01 is one set-up against a 0x01
// round trip on the same connection, measured just before.
void BM_MediaSetUp(benchmark::State& state) {
  if (g_harness == nullptr || !g_harness->ready) {
    state.SkipWithError("zebmanager is not running");
    return;
  }
  Client& client = g_harness->clients[static_cast<std::size_t>(state.thread_index())];
  constexpr int kBaseRounds = 200;
  std::uint32_t id = 0x10000;
  const auto base_started = Clock::now();
  for (int i = 0; i < kBaseRounds; ++i) {
    if (Ask(client, kvt::zbmwire::req::kSwitchConfiguration, id++, {}) < 0) {
      state.SkipWithError("0x01 failed");
      return;
    }
  }
  const double base_ns = std::chrono::duration<double, std::nano>(Clock::now() - base_started).count() / kBaseRounds;
  std::vector<std::uint8_t> open(8, 0);
  open[0] = 64;
  std::vector<std::uint8_t> handle;
  const auto started = Clock::now();
  for (auto _ : state) {
    if (Ask(client, kvt::zbmwire::req::kMediaChannelOpen, id++, open, &handle) != 0 || handle.size() != 2) {
      state.SkipWithError("open failed");
      break;
    }
    std::vector<std::uint8_t> configure = handle;
    configure.insert(configure.end(), {2, 0, 0, 0, 0, 0, 0, 0, 2, 0});  // G.711 u-law, decoding
    configure.resize(83, 0);
    if (Ask(client, kvt::zbmwire::req::kMediaChannelConfigure, id++, configure) != 0 ||
        Ask(client, kvt::zbmwire::req::kMediaChannelClose, id++, handle) != 0) {
      state.SkipWithError("configure or close failed");
      break;
    }
  }
  const double ns = std::chrono::duration<double, std::nano>(Clock::now() - started).count() /
                    static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
  state.counters["x_0x01"] = benchmark::Counter(ns / base_ns, benchmark::Counter::kAvgThreads);
  state.counters["set_ups"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_DataSendEcho)->Threads(1)->Threads(31)->UseRealTime();
BENCHMARK(BM_MediaSetUp)->Threads(1)->Threads(31)->UseRealTime();
BENCHMARK(BM_UnknownRequest)->Threads(1)->Threads(31)->UseRealTime();
BENCHMARK(BM_IdentifyAndAsk)->Threads(1)->Threads(31)->UseRealTime();


// ---- Load against raw servers in processes of their own ----------------------------

// A seqpacket server of its own process: a thread per connection, as the
// pipe server has. With `forward_to` set each connection opens one to that
// path and relays both ways (the second hop), and answers the client as
// zebmanager answers a data send: an answer the size of a response, then
// what came back the size of the data notice. Else it echoes.
[[noreturn]] void RawServerProcess(const std::string& path, const std::string& forward_to) {
  const int listener = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 64) != 0)
    ::_exit(1);
  for (;;) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::thread([fd, forward_to] {
      int next = -1;
      if (!forward_to.empty()) {
        next = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un to{};
        to.sun_family = AF_UNIX;
        std::snprintf(to.sun_path, sizeof to.sun_path, "%s", forward_to.c_str());
        if (::connect(next, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) next = -1;
      }
      std::array<char, 4096> message;
      for (;;) {
        ssize_t got = ::recv(fd, message.data(), message.size(), 0);
        if (got <= 0) break;
        if (next >= 0) {
          if (::send(next, message.data(), got, MSG_NOSIGNAL) != got ||
              ::recv(next, message.data(), message.size(), 0) <= 0 ||
              ::send(fd, message.data(), kDataAnswerSize, MSG_NOSIGNAL) != static_cast<ssize_t>(kDataAnswerSize))
            break;
          got = static_cast<ssize_t>(kDataNoticeSize);
        }
        if (::send(fd, message.data(), got, MSG_NOSIGNAL) != got) break;
      }
      ::close(fd);
      if (next >= 0) ::close(next);
    }).detach();
  }
}

// Raw servers forked before any thread of the benchmark runs.
struct RawServers {
  std::string dir, echo_path, relay_path;
  pid_t echo = -1, relay = -1;

  bool Start() {
    char templ[] = "/tmp/kvtraw-XXXXXX";
    if (::mkdtemp(templ) == nullptr) return false;
    dir = templ;
    echo_path = dir + "/echo";
    relay_path = dir + "/relay";
    echo = ::fork();
    if (echo == 0) RawServerProcess(echo_path, "");
    relay = ::fork();
    if (relay == 0) RawServerProcess(relay_path, echo_path);
    return echo > 0 && relay > 0;
  }
  ~RawServers() {
    for (pid_t pid : {echo, relay}) {
      if (pid > 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    }
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
};

int ConnectRaw(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un to{};
  to.sun_family = AF_UNIX;
  std::snprintf(to.sun_path, sizeof to.sun_path, "%s", path.c_str());
  for (int tries = 0; tries < 200; ++tries) {
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) return fd;
    std::this_thread::sleep_for(10ms);
  }
  ::close(fd);
  return -1;
}

// One message out, `answers` messages back, on a bare blocking descriptor:
// the same client cost, system call for system call, on every side.
bool Exchange(int fd, const std::vector<std::uint8_t>& message, int answers) {
  if (fd < 0 || ::send(fd, message.data(), message.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(message.size()))
    return false;
  std::array<std::uint8_t, kvt::zbmwire::kMaxMessage> in;
  for (int i = 0; i < answers;) {
    const ssize_t got = ::recv(fd, in.data(), in.size(), 0);
    if (got > 0) {
      ++i;
      continue;
    }
    if (got == 0 || errno != EINTR) return false;
  }
  return true;
}

// The pipe's descriptors are made non-blocking (its own calls never block on
// them); a load client blocks in recv as the raw clients do, instead of
// paying a failed recv and a poll for every answer.
bool MakeBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

struct LoadSet {
  std::vector<kvt::bench::LoadSide> unknown, data;
  std::vector<int> raw_echo, raw_relay;
  ~LoadSet() {
    for (int fd : raw_echo) ::close(fd);
    for (int fd : raw_relay) ::close(fd);
  }
};

// The two comparisons: the unknown request (one hop) against the raw echo,
// data through to the core and back against the raw relay's two hops.
bool MakeLoad(Harness& harness, RawServers& raw, LoadSet* load) {
  for (std::size_t i = 0; i < kMaxClients; ++i) {
    load->raw_echo.push_back(ConnectRaw(raw.echo_path));
    load->raw_relay.push_back(ConnectRaw(raw.relay_path));
    if (load->raw_echo.back() < 0 || load->raw_relay.back() < 0) return false;
    if (!MakeBlocking(harness.clients[i].connection()->fd())) return false;
  }
  std::vector<std::uint8_t> unknown;
  kvt::zbmwire::EncodeRequest(kUnknown, 7, {}, &unknown);
  // The raw answer is as long as the server's: a response's header.
  const std::vector<std::uint8_t> raw_unknown(kvt::zbmwire::kResponsePayloadOffset, 0x11);
  std::vector<std::vector<std::uint8_t>> sends(kMaxClients);
  for (std::size_t i = 0; i < kMaxClients; ++i) {
    std::vector<std::uint8_t> data(kEchoDataSize, 0x5A);
    data[0] = kEchoMark;
    std::vector<std::uint8_t> payload;
    kvt::zbmwire::EncodeSignalingDataSend(harness.channels[i], data, &payload);
    kvt::zbmwire::EncodeRequest(kvt::zbmwire::req::kSignalingDataSend, 9, payload, &sends[i]);
  }
  const std::vector<std::uint8_t> raw_data(sends[0].size(), 0x22);
  Harness* h = &harness;
  LoadSet* l = load;
  load->unknown = {
      {"raw seqpacket echo", [l, raw_unknown](std::size_t w) { return Exchange(l->raw_echo[w], raw_unknown, 1); }},
      {"zebmanager unknown request",
       [h, unknown](std::size_t w) { return Exchange(h->clients[w].connection()->fd(), unknown, 1); }},
  };
  // The server answers the send and then passes on the core's echo; the
  // raw relay sends the same two messages.
  load->data = {
      {"raw two hops", [l, raw_data](std::size_t w) { return Exchange(l->raw_relay[w], raw_data, 2); }},
      {"zebmanager data to core",
       [h, sends](std::size_t w) { return Exchange(h->clients[w].connection()->fd(), sends[w], 2); }},
  };
  return harness.channels_open;
}

int RunLoad(Harness& harness, RawServers& raw, int rounds, bool data_only) {
  LoadSet load;
  if (!MakeLoad(harness, raw, &load)) {
    std::fprintf(stderr, "zbm_bench: the load cannot start\n");
    return 1;
  }
  if (data_only) {
    const auto data = kvt::bench::RunInterleaved(load.data, kMaxClients, 500, rounds);
    kvt::bench::PrintLoad("31 clients, data to the core and back:", load.data, data);
    return 0;
  }
  const auto unknown = kvt::bench::RunInterleaved(load.unknown, kMaxClients, 2000, rounds);
  kvt::bench::PrintLoad("31 clients, a request the server answers itself:", load.unknown, unknown);
  const auto data = kvt::bench::RunInterleaved(load.data, kMaxClients, 500, rounds);
  kvt::bench::PrintLoad("31 clients, data to the core and back:", load.data, data);
  return 0;
}

std::size_t DirectoryEntries(const std::filesystem::path& dir) {
  std::error_code ec;
  std::size_t n = 0;
  for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec))
    ++n;
  return n;
}

long RssKb(pid_t pid) {
  const std::string status = kvt::testsupport::ReadFile("/proc/" + std::to_string(pid) + "/status");
  const auto at = status.find("VmRSS:");
  return at == std::string::npos ? -1 : std::strtol(status.c_str() + at + 6, nullptr, 10);
}

// The load for `seconds`, a sample line every ten seconds: a person reads
// that memory, descriptors and the log's growth stay flat.
int RunSoak(Harness& harness, RawServers& raw, int seconds) {
  LoadSet load;
  if (!MakeLoad(harness, raw, &load)) return 1;
  const std::filesystem::path log = harness.root.path() / "logs/Qrv/ZebManager.log";
  const std::filesystem::path fds = "/proc/" + std::to_string(harness.zbm->pid()) + "/fd";
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  std::size_t failed = 0;
  std::printf("soak: seconds rss_kb fds log_bytes failed\n");
  for (auto next_sample = Clock::now(); Clock::now() < end;) {
    const auto u = kvt::bench::RunInterleaved({load.unknown[1]}, kMaxClients, 1000, 1);
    const auto d = kvt::bench::RunInterleaved({load.data[1]}, kMaxClients, 100, 1);
    failed += u[0].failed + d[0].failed;
    if (Clock::now() >= next_sample) {
      std::error_code ec;
      std::printf("soak: %6.0f %8ld %4zu %12ju %zu\n",
                  std::chrono::duration<double>(Clock::now() - (end - std::chrono::seconds(seconds))).count(),
                  RssKb(harness.zbm->pid()), DirectoryEntries(fds),
                  static_cast<std::uintmax_t>(std::filesystem::file_size(log, ec)), failed);
      std::fflush(stdout);
      next_sample += 10s;
    }
  }
  return failed == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // The raw servers are forked first, while this process has one thread.
  const std::string mode = argc >= 2 ? argv[1] : "";
  RawServers raw;
  if ((mode == "--load" || mode == "--soak") && !raw.Start()) return 1;
  if (mode == "--load" || mode == "--soak") {
    Harness harness;
    if (!harness.Up()) return 1;
    const int n = argc >= 3 ? std::atoi(argv[2]) : 0;
    const bool data_only = argc >= 4 && std::string(argv[3]) == "data";
    return mode == "--load" ? RunLoad(harness, raw, n > 0 ? n : 5, data_only) : RunSoak(harness, raw, n > 0 ? n : 600);
  }
  benchmark::Initialize(&argc, argv);
  {
    Harness harness;
    if (!harness.Up()) std::fprintf(stderr, "zbm_bench: zebmanager did not come up in %s\n", harness.root.path().c_str());
    g_harness = &harness;
    g_raw_one_ns = RawRoundTripNs(kvt::zbmwire::kRequestPayloadOffset, 1);
    g_raw_all_ns = RawRoundTripNs(kvt::zbmwire::kRequestPayloadOffset, kMaxClients);
    benchmark::RunSpecifiedBenchmarks();
    g_harness = nullptr;
  }
  benchmark::Shutdown();
  return 0;
}

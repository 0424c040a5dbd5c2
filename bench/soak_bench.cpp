// The soak: the server as real processes in a private root (kvt-core-emu
// behind the switch link, zebmanager, and vorx, which is one of
// zebmanager's clients) with 30 more clients on zebmanager's pipe, so that
// all 31 of its instances serve, and 92 emulated IP sets on line with vorx,
// all under steady load for the run's length. Every exchange is answered or
// counted lost:
//  - each pipe client asks, one after another, a request unknown to
//    zebmanager's table (0x99: result 50 and a warning in its log), the
//    switch configuration (0x01), and two UDP ports taken from the resource
//    manager and freed (0x41, 0x42);
//  - each set presses key 5 and, once the core's "tone on" shows on it,
//    releases it until the core's "tone off" shows: the set's transport,
//    vorx's dispatcher and stimulus translation, the pipe and the switch
//    link, and back: vorx's data to the core and the core's to it, on the
//    sets' stimulus channels; sanity probes and the rest that keeps a set
//    on line run beside.
// A line every few seconds samples each process's resident memory and open
// descriptors (from /proc), the logs' sizes and the answers so far. At the
// end the servers stop as at an ordinary exit and their logs are read:
// every request of the pipe clients must be logged once, each client's in
// the order it asked them, and every other line is counted by its kind.
// A set refused for want of a signalling port is reported and left out of
// the load, and fails the soak: all 92 must come on line.
//
//   soak_bench [--seconds N] [--every S] [--keep]
//
// Exit 0 when every set came on line, nothing was lost, every process
// lived to the end, no server's descriptors grew over the soak, and the
// log holds the load's lines; 1 otherwise; 2 on a bad option.

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "mediaserver/testsupport/client.h"
#include "proc_sample.h"
#include "process_chain.h"
#include "sim/core_control.h"
#include "sim/ipset.h"
#include "testsupport/child_process.h"
#include "testsupport/temp_root.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using kvt::testsupport::ChildProcess;
namespace wire = kvt::zbmwire;

constexpr int kSets = 92;
constexpr int kPipeClients = 30;  // vorx holds the 31st instance
constexpr std::uint16_t kUnknown = 0x99;
constexpr std::uint8_t kKey = 0x05;  // pressed: stimulus 85, released: C3
// An answer later than this is lost: far beyond any round trip of the load.
constexpr int kAnswerMs = 20000;
constexpr const char* kBanner = "    Quorel Networks     ";
constexpr const char* kNoPortsLeft = " SERVER: NO PORTS LEFT  ";
constexpr const char* kUnknownWarning = "Unrecognized request 0099";

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

struct Tally {
  std::atomic<std::uint64_t> sent{0}, answered{0}, lost{0};
  void Add(bool answered_in_time) { (answered_in_time ? answered : lost).fetch_add(1, std::memory_order_relaxed); }
};

// kvt-core-emu, zebmanager and vorx in a private root; sets register by
// automatic DN assignment, and no VDI multiplexer holds the switch-link
// channel that the 92nd set needs.
struct Chain : kvt::bench::ProcessChain {
  bool Up() { return UpWithAutoDn(/*vdi_mux=*/false); }
  std::filesystem::path ZbmLog() const { return root.log_folder() / "ZebManager.log"; }
  std::filesystem::path VorxLog() const { return root.log_folder() / "VORX.log"; }

  // Stops one program as at an ordinary exit: its exit status, -1 when it
  // outlived the wait.
  static int Stop(std::unique_ptr<ChildProcess>& child) {
    if (!child || !child->Running()) return child ? child->Wait(0ms).value_or(-1) : -1;
    child->Signal(SIGTERM);
    return child->Wait(30s).value_or(-1);
  }
};

// ---- The pipe clients ------------------------------------------------------------------

struct PipeLoad {
  Tally unknown, configuration, ports;
  std::atomic<std::uint64_t> unexpected{0};  // messages nobody asked for
  std::atomic<bool> stop{false};
};

// A client of the pipe. The core's stimulus channels are the sets' (one
// each, and no more than sets), so the clients ask what needs none: a
// request unknown to the table, the switch configuration, and UDP ports
// taken from the resource manager and given back.
struct PipeClient {
  kvt::zbmtest::Client client;

  bool Ask(std::uint16_t code, std::uint32_t id, const std::vector<std::uint8_t>& payload, std::uint32_t result,
           std::vector<std::uint8_t>* answer_payload = nullptr) {
    kvt::zbmtest::Answer answer;
    if (client.Request(code, id, payload) != 0) return false;
    const auto message = client.WaitResponse(wire::ResponseCode(code), id, kAnswerMs);
    if (!message || !kvt::zbmtest::ParseResponse(*message, &answer) || answer.result != result) return false;
    if (answer_payload != nullptr) *answer_payload = answer.payload;
    return true;
  }
  // Two UDP ports taken from the resource manager and given back.
  bool UdpPorts(std::uint32_t id) {
    const std::vector<std::uint8_t> assign = {0, 0, 0, 0, 2, 0};  // not premium, two ports
    std::vector<std::uint8_t> answer;
    if (!Ask(wire::req::kUdpPortsAssign, id, assign, 0, &answer) || answer.size() < 10) return false;
    const std::vector<std::uint8_t> free = {2, 0, answer[6], answer[7], answer[8], answer[9]};
    return (answer[6] | answer[7]) != 0 && (answer[8] | answer[9]) != 0 &&
           Ask(wire::req::kUdpPortsFree, id + 1, free, 0);
  }

  void Run(PipeLoad& load) {
    for (std::uint32_t n = 0, id = 2; !load.stop.load(std::memory_order_relaxed); ++n, id += 3) {
      Tally& tally = n % 10 == 0 ? load.ports : n % 10 == 5 ? load.configuration : load.unknown;
      tally.sent.fetch_add(1, std::memory_order_relaxed);
      const bool ok = &tally == &load.ports            ? UdpPorts(id)
                      : &tally == &load.configuration ? Ask(wire::req::kSwitchConfiguration, id, {}, 0)
                                                      : Ask(kUnknown, id, {}, 50);
      tally.Add(ok);
      // What came besides the answers: nothing should, but it must not pile up.
      if (!ok || n % 128 == 0) load.unexpected.fetch_add(client.Drain(0).size(), std::memory_order_relaxed);
    }
  }
};

// ---- The sets --------------------------------------------------------------------------

struct SetLoop {
  kvt::sim::IpSet* set = nullptr;
  bool pressed = false;  // waiting for the tone to come on, else to go off
  bool done = false;     // answered after the load stopped
  Clock::time_point since{};
  std::size_t seen = 0;  // deliveries looked at
};

class SetLoad {
 public:
  Tally keys;

  explicit SetLoad(std::uint16_t port) {
    for (int n = 1; n <= kSets; ++n) {
      kvt::sim::IpSetOptions o;
      o.name = "set" + std::to_string(n);
      o.server_port = port;
      o.hwid[6] = static_cast<std::uint8_t>(n >> 8);
      o.hwid[7] = static_cast<std::uint8_t>(n);
      kvt::sim::IpSet* set = farm_.Add(o);
      if (set != nullptr) loops_.push_back({set});
    }
  }
  // Boots every set and waits until each is on line or refused for want
  // of a signalling port; the load runs on those on line.
  bool Boot(std::chrono::seconds timeout) {
    if (loops_.size() != kSets) return false;
    for (SetLoop& l : loops_) l.set->Boot();
    const bool settled = farm_.WaitUntil(
        [&] {
          return std::all_of(loops_.begin(), loops_.end(), [](const SetLoop& l) {
            const std::string shown = l.set->screen().line(1);
            return shown == kBanner || shown == kNoPortsLeft;
          });
        },
        timeout);
    std::erase_if(loops_, [&](const SetLoop& l) {
      const std::string shown = l.set->screen().line(1);
      refused_ += shown == kNoPortsLeft ? 1 : 0;
      return shown != kBanner;
    });
    return settled;
  }
  std::size_t on_line() const { return loops_.size(); }
  std::size_t refused() const { return refused_; }

  // Keys go until `until`; then each set's last key is waited for.
  void Run(Clock::time_point until) {
    for (SetLoop& l : loops_) Next(l, Clock::now());
    while (Clock::now() < until) farm_.WaitUntil([&] { return Step(false); }, 100ms);
    farm_.WaitUntil([&] { return Step(true); }, std::chrono::milliseconds(kAnswerMs + 1000));
    for (const SetLoop& l : loops_) {
      if (!l.done) keys.Add(false);
    }
  }

 private:
  void Next(SetLoop& l, Clock::time_point now) {
    l.pressed = !l.pressed;
    Send(l, now);
  }
  void Send(SetLoop& l, Clock::time_point now) {
    l.pressed ? l.set->PressKey(kKey) : l.set->ReleaseKey(kKey);
    keys.sent.fetch_add(1, std::memory_order_relaxed);
    l.since = now;
  }
  // Runs under the farm's lock after every datagram: each set whose answer
  // has come sends its next key (after the end, none); a key unanswered
  // too long counts lost and goes again. True when every set is done.
  bool Step(bool ending) {
    const auto now = Clock::now();
    const bool forget = now - last_forget_ > 1s;
    bool all_done = true;
    for (SetLoop& l : loops_) {
      if (l.done) continue;
      const std::size_t delivered = l.set->delivered_count();
      const bool late = now - l.since > std::chrono::milliseconds(kAnswerMs);
      if (delivered != l.seen || late) {
        l.seen = delivered;
        if (l.set->screen().tone_on() == l.pressed) {
          keys.Add(true);
          if (ending) {
            l.done = true;
          } else {
            Next(l, now);
          }
        } else if (late) {
          keys.Add(false);
          if (ending) {
            l.done = true;
          } else {
            Send(l, now);
          }
        }
      }
      all_done = all_done && l.done;
      if (forget) {
        l.set->ForgetHistory();
        l.seen = 0;
      }
    }
    if (forget) last_forget_ = now;
    return ending && all_done;
  }

  kvt::sim::IpSetFarm farm_;
  std::vector<SetLoop> loops_;
  Clock::time_point last_forget_ = Clock::now();
  std::size_t refused_ = 0;
};

// ---- Samples and the logs --------------------------------------------------------------

struct Sample {
  double at = 0;
  kvt::bench::ProcessSample zbm, vorx, core;
  std::uintmax_t zbm_log = 0, vorx_log = 0;
};

std::uintmax_t FileSize(const std::filesystem::path& file) {
  std::error_code ec;
  const std::uintmax_t n = std::filesystem::file_size(file, ec);
  return ec ? 0 : n;
}

// A leak keeps what it took: the fewest descriptors of the later half of the
// samples stay above the fewest of the earlier half. A descriptor open for a
// moment (a client coming or going at a sample) is no leak.
template <typename Field>
bool DescriptorsGrew(const std::vector<Sample>& samples, Field field) {
  if (samples.size() < 2) return false;
  const std::size_t half = samples.size() / 2;
  long earlier = field(samples.front()), later = field(samples.back());
  for (std::size_t i = 0; i < samples.size(); ++i) {
    long& least = i < half ? earlier : later;
    least = std::min(least, field(samples[i]));
  }
  return later > earlier;
}

// A line the load must log once per answer: every part, in order, on one line.
struct ExpectedLine {
  const char* what;
  std::vector<std::string> parts;
  std::uintmax_t want = 0;
  std::uintmax_t lines = 0, bytes = 0;
};

bool Holds(const std::string& line, const std::vector<std::string>& parts) {
  std::size_t at = 0;
  for (const std::string& part : parts) {
    at = line.find(part, at);
    if (at == std::string::npos) return false;
    at += part.size();
  }
  return true;
}

// A word that is a number: it holds a digit, or is short hex.
bool NumberWord(std::string_view word) {
  const bool hex = std::all_of(word.begin(), word.end(), [](char ch) { return std::isxdigit(static_cast<unsigned char>(ch)); });
  const bool digit = std::any_of(word.begin(), word.end(), [](char ch) { return std::isdigit(static_cast<unsigned char>(ch)); });
  return digit || (hex && word.size() <= 4 && std::all_of(word.begin(), word.end(), [](char ch) { return std::isupper(static_cast<unsigned char>(ch)); }));
}

// A log's lines counted by kind (every number word as '#', so that lines
// differing only in numbers count together) and against the lines the
// load must log. The requests of the unnamed clients (" (index) Req id:")
// must come in the order each client asked them.
struct LogCount {
  std::uintmax_t bytes = 0, lines = 0, expected_bytes = 0, out_of_order = 0;
  std::map<std::string, std::pair<std::uintmax_t, std::uintmax_t>> kinds;  // lines, bytes
};

LogCount CountLog(const std::filesystem::path& file, std::vector<ExpectedLine>* expected) {
  LogCount c;
  const std::string text = kvt::testsupport::ReadFile(file);
  std::map<unsigned long, unsigned long> last_id;  // per client index
  c.bytes = text.size();
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    end = end == std::string::npos ? text.size() : end + 1;
    const std::string line = text.substr(at, end - at);
    at = end;
    ++c.lines;
    for (ExpectedLine& e : *expected) {
      if (!Holds(line, e.parts)) continue;
      ++e.lines;
      e.bytes += line.size();
      c.expected_bytes += line.size();
      break;
    }
    if (const std::size_t open = line.find(" ZBM -  ("); open != std::string::npos) {
      char* next = nullptr;
      const unsigned long index = std::strtoul(line.c_str() + open + 9, &next, 10);
      if (std::strncmp(next, ") Req ", 6) == 0) {
        const unsigned long id = std::strtoul(next + 6, nullptr, 16);
        if (last_id.count(index) && id <= last_id[index]) ++c.out_of_order;
        last_id[index] = id;
      }
    }
    std::string kind;
    for (std::size_t i = 0; i < line.size();) {
      std::size_t j = i;
      while (j < line.size() && std::isalnum(static_cast<unsigned char>(line[j]))) ++j;
      if (j == i) {
        if (line[i] != '\r' && line[i] != '\n') kind += line[i];
        ++i;
      } else {
        kind += NumberWord(std::string_view(line).substr(i, j - i)) ? std::string("#") : line.substr(i, j - i);
        i = j;
      }
    }
    if (kind.size() > 100) kind.resize(100);
    auto& [lines, bytes] = c.kinds[kind];
    ++lines;
    bytes += line.size();
  }
  return c;
}

void PrintLog(const char* name, const LogCount& c, double seconds) {
  std::printf("%s: %ju bytes, %ju lines, %.0f bytes/s over the load\n", name, c.bytes, c.lines,
              seconds > 0 ? static_cast<double>(c.bytes) / seconds : 0.0);
  std::vector<std::pair<std::string, std::pair<std::uintmax_t, std::uintmax_t>>> kinds(c.kinds.begin(),
                                                                                        c.kinds.end());
  std::sort(kinds.begin(), kinds.end(), [](const auto& a, const auto& b) { return a.second.first > b.second.first; });
  const std::size_t shown = std::min<std::size_t>(kinds.size(), 12);
  for (std::size_t i = 0; i < shown; ++i) {
    std::printf("  %9ju lines %11ju bytes  %s\n", kinds[i].second.first, kinds[i].second.second,
                kinds[i].first.c_str());
  }
  if (kinds.size() > shown) std::printf("  ... %zu kinds more\n", kinds.size() - shown);
}

struct Options {
  int seconds = 600;
  int every = 10;
  bool keep = false;
};

int Usage(FILE* to, int rc) {
  std::fprintf(to,
               "usage: soak_bench [--seconds N] [--every S] [--keep]\n"
               "  --seconds N  length of the load (default 600)\n"
               "  --every S    seconds between samples (default 10)\n"
               "  --keep       keep the private root with the logs\n");
  return rc;
}

int Soak(const Options& options) {
  Chain chain;
  if (options.keep) chain.root.Keep();
  std::printf("soak: root %s\n", chain.root.path().c_str());
  if (!chain.Up()) {
    std::fprintf(stderr, "soak_bench: the chain did not come up (outputs in %s)\n", chain.root.path().c_str());
    chain.root.Keep();
    return 1;
  }
  kvt::sim::CoreControl control;
  if (control.Connect(10000) != 0 || control.Run("rule on=stim match=85 reply=57") != 0 ||
      control.Run("rule on=stim match=C3 reply=55") != 0) {
    std::fprintf(stderr, "soak_bench: the core took no rule\n");
    return 1;
  }
  std::vector<std::unique_ptr<PipeClient>> clients;
  for (int i = 0; i < kPipeClients; ++i) {
    clients.push_back(std::make_unique<PipeClient>());
    if (clients.back()->client.Connect(10000) != 0) {
      std::fprintf(stderr, "soak_bench: pipe client %d found no instance\n", i + 1);
      return 1;
    }
  }
  SetLoad sets(chain.port);
  if (!sets.Boot(120s)) {
    std::fprintf(stderr, "soak_bench: of %d sets %zu came on line and %zu were refused; the rest never settled\n",
                 kSets, sets.on_line(), sets.refused());
    chain.root.Keep();
    return 1;
  }
  std::printf("soak: %d pipe clients and vorx on zebmanager's pipe; %zu sets on line, %zu refused for want of a "
              "signalling port; %d s of load\n",
              kPipeClients, sets.on_line(), sets.refused(), options.seconds);

  PipeLoad pipe;
  const auto started = Clock::now();
  const auto until = started + std::chrono::seconds(options.seconds);
  std::vector<std::thread> threads;
  for (auto& c : clients) threads.emplace_back([&c, &pipe] { c->Run(pipe); });
  std::thread keys([&] { sets.Run(until); });

  std::vector<Sample> samples;
  auto sample = [&] {
    Sample s;
    s.at = Seconds(Clock::now() - started);
    s.zbm = kvt::bench::SampleProcess(chain.zbm->pid());
    s.vorx = kvt::bench::SampleProcess(chain.vorx->pid());
    s.core = kvt::bench::SampleProcess(chain.core->pid());
    s.zbm_log = FileSize(chain.ZbmLog());
    s.vorx_log = FileSize(chain.VorxLog());
    samples.push_back(s);
    std::printf("soak: %6.0f s  zebmanager %7ld kB %4ld fds %11ju log  vorx %7ld kB %4ld fds %9ju log  core %7ld kB"
                "  answers: pipe %10ju  keys %9ju  lost %ju\n",
                s.at, s.zbm.rss_kb, s.zbm.fds, s.zbm_log, s.vorx.rss_kb, s.vorx.fds, s.vorx_log, s.core.rss_kb,
                pipe.unknown.answered.load() + pipe.configuration.answered.load() + pipe.ports.answered.load(),
                sets.keys.answered.load(),
                pipe.unknown.lost.load() + pipe.configuration.lost.load() + pipe.ports.lost.load() +
                    sets.keys.lost.load());
    std::fflush(stdout);
    return s.zbm.alive && s.vorx.alive && s.core.alive;
  };
  std::printf("soak: time    memory, descriptors and log bytes of each process; answers so far\n");
  bool alive = true;
  for (auto next = started + std::chrono::seconds(options.every); alive && next < until;
       next += std::chrono::seconds(options.every)) {
    std::this_thread::sleep_until(next);
    alive = sample();
  }
  if (alive) {
    std::this_thread::sleep_until(until - 100ms);
    alive = sample();
  }
  const double load_seconds = Seconds(Clock::now() - started);
  pipe.stop = true;
  for (std::thread& t : threads) t.join();
  keys.join();

  std::vector<std::string> rules;
  control.Run("rules", &rules);
  const int vorx_exit = Chain::Stop(chain.vorx);
  const int zbm_exit = Chain::Stop(chain.zbm);
  const int core_exit = Chain::Stop(chain.core);

  // Figures and the verdict.
  const Sample& first = samples.front();
  const Sample& last = samples.back();
  auto range = [&](auto field) {
    long lo = field(first), hi = lo;
    for (const Sample& s : samples) {
      lo = std::min(lo, field(s));
      hi = std::max(hi, field(s));
    }
    return std::pair{lo, hi};
  };
  const auto zbm_rss = range([](const Sample& s) { return s.zbm.rss_kb; });
  const auto vorx_rss = range([](const Sample& s) { return s.vorx.rss_kb; });
  const auto zbm_fds = range([](const Sample& s) { return s.zbm.fds; });
  const auto vorx_fds = range([](const Sample& s) { return s.vorx.fds; });
  const double span_min = (last.at - first.at) / 60.0;
  auto per_min = [&](long a, long b) { return span_min > 0 ? static_cast<double>(b - a) / span_min : 0.0; };
  std::printf("\nsoak: %.0f s of load, %zu samples\n", load_seconds, samples.size());
  std::printf("zebmanager: memory %ld..%ld kB (first %ld, last %ld: %+.1f kB/min), descriptors %ld..%ld\n",
              zbm_rss.first, zbm_rss.second, first.zbm.rss_kb, last.zbm.rss_kb,
              per_min(first.zbm.rss_kb, last.zbm.rss_kb), zbm_fds.first, zbm_fds.second);
  std::printf("vorx:       memory %ld..%ld kB (first %ld, last %ld: %+.1f kB/min), descriptors %ld..%ld\n",
              vorx_rss.first, vorx_rss.second, first.vorx.rss_kb, last.vorx.rss_kb,
              per_min(first.vorx.rss_kb, last.vorx.rss_kb), vorx_fds.first, vorx_fds.second);
  auto tally = [&](const char* what, const Tally& t) {
    std::printf("%-44s sent %10ju answered %10ju lost %ju (%.0f/s)\n", what, t.sent.load(), t.answered.load(),
                t.lost.load(), static_cast<double>(t.answered.load()) / load_seconds);
  };
  tally("pipe clients, request 0x99:", pipe.unknown);
  tally("pipe clients, request 0x01:", pipe.configuration);
  tally("pipe clients, two UDP ports taken and freed:", pipe.ports);
  tally("sets, key to the core and its tone back:", sets.keys);
  std::printf("messages nobody asked for on the pipe clients: %ju\n", pipe.unexpected.load());
  if (sets.refused() != 0) {
    std::printf("short: %zu of %d sets refused for want of a signalling port (the core's channels are 1 to 92)\n",
                sets.refused(), kSets);
  }
  std::printf("core's rules (used = arrived at the core):\n");
  for (const std::string& r : rules) std::printf("  %s\n", r.c_str());
  std::printf("exit statuses: vorx %d, zebmanager %d, kvt-core-emu %d\n", vorx_exit, zbm_exit, core_exit);

  // What the load must have logged: a warning per 0x99, and the request
  // and answer lines of the others, once each.
  const std::uintmax_t unknown = pipe.unknown.answered, configuration = pipe.configuration.answered,
                       ports = pipe.ports.answered;
  std::vector<ExpectedLine> expected = {
      {"0x99 warning", {"ZBM - ", kUnknownWarning}, unknown},
      {"0x01 request", {"ZBM -  (", ") Req ", ": switch configuration"}, configuration},
      {"0x01 answer", {"ZBM -  (", ") Rsp ", ": switch configuration - result = 0"}, configuration},
      {"0x41 request", {"ZBM -  (", ") Req ", ": UDP ports assign - 2"}, ports},
      {"0x41 answer", {"ZBM -  (", ") Rsp ", ": UDP ports assign - result = 0"}, ports},
      {"0x42 request", {"ZBM -  (", ") Req ", ": UDP ports free - 2"}, ports},
      {"0x42 answer", {"ZBM -  (", ") Rsp ", ": UDP ports free - result = 0"}, ports},
  };
  const LogCount zbm_log = CountLog(chain.ZbmLog(), &expected);
  std::vector<ExpectedLine> none;
  const LogCount vorx_log = CountLog(chain.VorxLog(), &none);
  PrintLog("ZebManager.log", zbm_log, load_seconds);
  bool log_complete = zbm_log.out_of_order == 0;
  for (const ExpectedLine& e : expected) {
    std::printf("  %-13s %10ju lines for %10ju answers, %5.1f bytes each\n", e.what, e.lines, e.want,
                e.lines ? static_cast<double>(e.bytes) / static_cast<double>(e.lines) : 0.0);
    log_complete = log_complete && e.lines == e.want;
  }
  std::printf("  the pipe clients' lines: %ju bytes; the rest: %ju bytes; requests out of order: %ju\n",
              zbm_log.expected_bytes, zbm_log.bytes - zbm_log.expected_bytes, zbm_log.out_of_order);
  PrintLog("VORX.log", vorx_log, load_seconds);
  std::printf("  grew %ju bytes while the keys went (first sample to last)\n", last.vorx_log - first.vorx_log);

  std::vector<std::string> faults;
  if (sets.on_line() != kSets) faults.push_back("a set stayed off line");
  if (!alive) faults.push_back("a process died during the load");
  if (pipe.unknown.lost || pipe.configuration.lost || pipe.ports.lost || sets.keys.lost) faults.push_back("messages were lost");
  if (DescriptorsGrew(samples, [](const Sample& s) { return s.zbm.fds; }) ||
      DescriptorsGrew(samples, [](const Sample& s) { return s.vorx.fds; }))
    faults.push_back("descriptors grew");
  if (!log_complete) faults.push_back("the log lacks lines of the load, or holds them out of order");
  for (const std::string& f : faults) std::printf("FAULT: %s\n", f.c_str());
  if (!faults.empty()) chain.root.Keep();
  std::printf("soak: %s\n", faults.empty() ? "passed" : "FAILED");
  return faults.empty() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help") return Usage(stdout, 0);
    if (a == "--keep") {
      options.keep = true;
    } else if ((a == "--seconds" || a == "--every") && i + 1 < argc) {
      const int n = std::atoi(argv[++i]);
      if (n <= 0) return Usage(stderr, 2);
      (a == "--seconds" ? options.seconds : options.every) = n;
    } else {
      return Usage(stderr, 2);
    }
  }
  options.every = std::min(options.every, options.seconds);
  return Soak(options);
}

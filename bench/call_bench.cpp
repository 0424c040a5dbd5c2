// Connect to open stream with 46 calls among 92 sets, through the whole
// chain as real processes (kvt-core-emu, zebmanager, vorx; 92 emulated sets
// behind one NAT, each pair in a call the core's script answered): from the
// `baxti connect A B` request on VORX's control socket until a set has both
// its stream-open messages (transmit and receive), per set. The calls are
// connected one after another while the earlier ones carry RTP, and all 46
// at once; every round releases them all again. Beside it, in the same run,
// the raw hop it cannot go below: the same request refused at once (no
// such set) on the same control connection. (The datagram hop to a set,
// a few microseconds on loopback, is left out of the floor.)
//
//   call_bench [ROUNDS]   (default 5); prints p50 and p99 of each, in ms

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/registry.h"
#include "platform/service.h"
#include "process_chain.h"
#include "sim/core_control.h"
#include "sim/ipset.h"
#include "testsupport/host_address.h"
#include "testsupport/wait.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kSets = 92;
constexpr int kCalls = kSets / 2;
constexpr int kFirstDn = 3000;
constexpr int kAnswerWaitMs = 10000;
// VORX serves eight control sessions at a time.
constexpr std::size_t kConnections = 6;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5))];
}

std::string Dn(int set) { return std::to_string(kFirstDn + set); }

// The three programs in a private root, with 92 known sets and no VDI
// multiplexer (its channel would hold one of the sets' 92).
struct Chain : kvt::bench::ProcessChain {
  kvt::sim::CoreControl core_control;

  bool Up() {
    namespace registry = kvt::registry;
    registry::Key vorx_key, zbm_key;
    const std::uint32_t hvo = port, published = kvt::testsupport::FirstHostAddressValue(), off = 0;
    if (registry::CreateKey("SYSTEM\\CurrentControlSet\\Services\\VORX\\Configuration", &vorx_key) != 0 ||
        registry::CreateKey("SYSTEM\\CurrentControlSet\\Services\\ZebManager\\Configuration", &zbm_key) != 0 ||
        vorx_key.SetValue("HVOPort1", registry::kDword, &hvo, sizeof hvo) != 0 ||
        zbm_key.SetValue("PublishedIpAddress", registry::kDword, &published, sizeof published) != 0 ||
        zbm_key.SetValue("StartVdiMux", registry::kDword, &off, sizeof off) != 0)
      return false;
    registry::CloseDatabase();
    core = Start({"kvt-core-emu"}, "core.out");
    if (core_control.Connect(5000) != 0) return false;
    for (int i = 0; i < kSets; ++i) {
      char hwid[16];
      std::snprintf(hwid, sizeof hwid, "0210203070%02X", i);
      if (core_control.Run("known add dn=" + Dn(i) + " hwid=" + hwid) != 0) return false;
    }
    if (!StartZebManager("zebmanager.out")) return false;
    vorx = Start({"vorx", "--service"}, "vorx.out");
    return kvt::testsupport::WaitForText(root.log_folder() / "VORX.log", "CORE RAS received all information", 30s);
  }
};

// VORX's control socket; one connection per thread that asks.
struct Control {
  kvt::service::ControlClient client;
  bool Connect() { return client.Connect("VORX", 3000) == 0; }
  // The request's command code; -1 when no answer came.
  int Ask(const std::string& request) {
    kvt::service::ControlClient::Answer answer;
    if (client.Request(request, kAnswerWaitMs, &answer) != 0) return -1;
    return static_cast<int>(answer.code);
  }
};

struct Calls {
  explicit Calls(Chain& c) : chain(c) {}
  Chain& chain;
  kvt::sim::IpSetFarm farm;
  std::vector<kvt::sim::IpSet*> sets;
  std::map<std::string, std::string> stnx;  // by DN

  kvt::sim::IpSet* Caller(int c) const { return sets[static_cast<std::size_t>(2 * c)]; }
  kvt::sim::IpSet* Called(int c) const { return sets[static_cast<std::size_t>(2 * c + 1)]; }
  bool All(const std::function<bool(kvt::sim::IpSet*)>& ready, std::chrono::milliseconds timeout, int first = 0,
           int step = 1) {
    return farm.WaitUntil(
        [&] {
          for (int i = first; i < kSets; i += step) {
            if (!ready(sets[static_cast<std::size_t>(i)])) return false;
          }
          return true;
        },
        timeout);
  }
  static bool Line3Has(kvt::sim::IpSet* s, const char* text) {
    return s->screen().line(3).find(text) != std::string::npos;
  }

  // 92 sets on line, 46 calls answered.
  bool Set() {
    for (int i = 0; i < kSets; ++i) {
      kvt::sim::IpSetOptions o;
      o.name = "s" + std::to_string(i);
      o.server_address = kvt::testsupport::FirstHostAddress();
      o.server_port = chain.port;
      o.nat = true;
      o.hwid[6] = 0x70;
      o.hwid[7] = static_cast<std::uint8_t>(i);
      kvt::sim::IpSet* set = farm.Add(o);
      if (set == nullptr) return false;
      sets.push_back(set);
    }
    for (kvt::sim::IpSet* s : sets) s->Boot();
    auto idle = [](kvt::sim::IpSet* s) { return s->screen().soft_key(4).find("Conf") != std::string::npos; };
    if (!All(idle, 60s)) {
      for (kvt::sim::IpSet* s : sets) {
        if (idle(s)) continue;
        std::fprintf(stderr, "call_bench: %s never came on line:\n", s->name().c_str());
        for (const std::string& line : s->screen().Describe()) std::fprintf(stderr, "  %s\n", line.c_str());
        break;
      }
      return false;
    }
    for (int c = 0; c < kCalls; ++c) Caller(c)->SendMessages({0x99, 0x03, 0x07});
    if (!All([](kvt::sim::IpSet* s) { return Line3Has(s, "Dial a number"); }, 15s, 0, 2)) return false;
    // A digit at every caller, then the next once the core has shown it.
    for (std::size_t digit = 0; digit < Dn(0).size(); ++digit) {
      for (int c = 0; c < kCalls; ++c) Caller(c)->Key(static_cast<std::uint8_t>(Dn(2 * c + 1)[digit] - '0'));
      auto shown = [&](kvt::sim::IpSet* s) {
        const int c = std::stoi(s->name().substr(1)) / 2;
        return s->screen().line(3).find(Dn(2 * c + 1).substr(0, digit + 1)) != std::string::npos;
      };
      if (digit + 1 < Dn(0).size() && !All(shown, 15s, 0, 2)) return false;
    }
    if (!All([](kvt::sim::IpSet* s) { return s->screen().ringing(); }, 15s, 1, 2)) return false;
    for (int c = 0; c < kCalls; ++c) Called(c)->SendMessages({0x99, 0x03, 0x07});
    if (!All([](kvt::sim::IpSet* s) { return Line3Has(s, "Connected to"); }, 15s))
      return std::fprintf(stderr, "call_bench: not every call was answered\n"), false;
    std::vector<std::string> lines;
    if (chain.core_control.Run("sets", &lines) != 0) return false;
    for (const std::string& line : lines) {
      const std::size_t dn = line.find(" dn="), id = line.find(" stnx=");
      if (dn != std::string::npos && id != std::string::npos)
        stnx[line.substr(dn + 4, line.find(' ', dn + 4) - dn - 4)] = "0x" + line.substr(id + 6, 4);
    }
    return stnx.size() == static_cast<std::size_t>(kSets);
  }

  std::string Connect(int c) const { return "baxti connect " + stnx.at(Dn(2 * c)) + " " + stnx.at(Dn(2 * c + 1)); }

  // The time from `start` until the set's last stream-open message of the
  // round (its `opens`-th transmit and receive open).
  static double OpenedAfter(kvt::sim::IpSet* set, Clock::time_point start) {
    Clock::time_point tx{}, rx{};
    for (const kvt::sim::TimedMessage& m : set->TimedMessages()) {
      const kvt::sim::Bytes& b = m.message;
      if (m.time < start || b.size() < 26 || b[0] != 0x16 || b[2] != 0x30) continue;
      if (b[3] == 0xFF) tx = std::max(tx, m.time);
      if (b[4] == 0xFF) rx = std::max(rx, m.time);
    }
    return tx == Clock::time_point{} || rx == Clock::time_point{} ? -1 : Ms(std::max(tx, rx) - start);
  }
  bool Opened(int opens) {
    return All([&](kvt::sim::IpSet* s) {
      const kvt::sim::VoiceReport v = s->voice();
      return v.transmit_opens >= opens && v.receive_opens >= opens;
    }, 20s);
  }

  // One after another: each call's two sets, from its request on.
  bool OneByOne(Control& control, int round, std::vector<double>* out) {
    for (int c = 0; c < kCalls; ++c) {
      const Clock::time_point start = Clock::now();
      if (control.Ask(Connect(c)) != 0) return false;
      const bool both = farm.WaitUntil(
          [&] {
            for (kvt::sim::IpSet* s : {Caller(c), Called(c)}) {
              const kvt::sim::VoiceReport v = s->voice();
              if (v.transmit_opens < round || v.receive_opens < round) return false;
            }
            return true;
          },
          20s);
      if (!both) return false;
      for (kvt::sim::IpSet* s : {Caller(c), Called(c)}) out->push_back(OpenedAfter(s, start));
    }
    return true;
  }
  // All 46 requests at once, as fast as VORX's control sessions take them:
  // each connection sends its share back to back.
  bool AtOnce(std::vector<Control>& controls, int round, std::vector<double>* out) {
    std::vector<Clock::time_point> starts(kCalls);
    std::vector<int> codes(kCalls, -1);
    std::vector<std::thread> threads;
    for (std::size_t w = 0; w < controls.size(); ++w) {
      threads.emplace_back([&, w] {
        for (std::size_t c = w; c < static_cast<std::size_t>(kCalls); c += controls.size()) {
          starts[c] = Clock::now();
          codes[c] = controls[w].Ask(Connect(static_cast<int>(c)));
        }
      });
    }
    for (std::thread& t : threads) t.join();
    if (std::any_of(codes.begin(), codes.end(), [](int code) { return code != 0; }) || !Opened(round)) return false;
    for (int c = 0; c < kCalls; ++c) {
      for (kvt::sim::IpSet* s : {Caller(c), Called(c)}) out->push_back(OpenedAfter(s, starts[static_cast<std::size_t>(c)]));
    }
    return true;
  }
  bool ReleaseAll(Control& control, int round) {
    for (int c = 0; c < kCalls; ++c) {
      if (control.Ask("baxti release " + stnx.at(Dn(2 * c))) != 0) return false;
    }
    return All([&](kvt::sim::IpSet* s) {
      const kvt::sim::VoiceReport v = s->voice();
      return !v.transmitting && !v.receiving && v.transmit_closes >= round && v.receive_closes >= round;
    }, 20s);
  }
};

void Print(const char* what, const std::vector<double>& ms, double floor_ms) {
  const auto missing = std::count(ms.begin(), ms.end(), -1.0);
  std::printf("  %-44s p50 %7.2f ms   p99 %7.2f ms   over %zu sets%s   (p50 %.0f x the raw floor)\n", what,
              Percentile(ms, 0.5), Percentile(ms, 0.99), ms.size(), missing ? " (some never opened)" : "",
              floor_ms > 0 ? Percentile(ms, 0.5) / floor_ms : 0);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  Chain chain;
  if (!chain.Up()) return std::fprintf(stderr, "call_bench: the chain did not come up\n"), 1;
  Calls calls(chain);
  if (!calls.Set()) return std::fprintf(stderr, "call_bench: the 46 calls were not set up\n"), 1;
  std::vector<Control> controls(kConnections);
  for (Control& c : controls) {
    if (!c.Connect()) return std::fprintf(stderr, "call_bench: VORX's control socket did not answer\n"), 1;
  }

  std::vector<double> refused, one_by_one, at_once;
  int round = 0;
  for (int r = 0; r < rounds; ++r) {
    // The raw floor, in turn with the calls so that the machine's load falls on both.
    for (int i = 0; i < 200; ++i) {
      const Clock::time_point start = Clock::now();
      if (controls[0].Ask("baxti connect 0xFFFF 0xFFFE") <= 0) return std::fprintf(stderr, "call_bench: no refusal\n"), 1;
      refused.push_back(Ms(Clock::now() - start));
    }
    if (!calls.OneByOne(controls[0], ++round, &one_by_one) || !calls.ReleaseAll(controls[0], round))
      return std::fprintf(stderr, "call_bench: round %d one by one failed\n", round), 1;
    if (!calls.AtOnce(controls, ++round, &at_once) || !calls.ReleaseAll(controls[0], round))
      return std::fprintf(stderr, "call_bench: round %d at once failed\n", round), 1;
  }
  const double floor_ms = Percentile(refused, 0.5);
  std::printf("connect to both stream-open messages at the set, %d calls among %d sets, %d rounds:\n", kCalls,
              kSets, rounds);
  Print("one call after another (the others in RTP)", one_by_one, floor_ms);
  Print("all 46 requests at once (6 connections)", at_once, floor_ms);
  std::printf("raw floor: a refused baxti request on the same control connection p50 %.3f ms, p99 %.3f ms\n",
              Percentile(refused, 0.5), Percentile(refused, 0.99));
  return 0;
}

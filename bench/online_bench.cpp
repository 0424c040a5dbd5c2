// Emulated sets brought on line through the whole chain (kvt-core-emu,
// zebmanager and vorx as real processes): the time from a set's hello to its
// idle screen (the banner on line 1 and its network watchdog), one set at a
// time, then for 92 sets that say hello at once; and a key's loop: pressed at
// an on-line set, its stimulus at the core, which answers "tone on", until
// the set's tone is on. Beside them the raw hops measured in the same run:
// a loopback UDP datagram's round trip and a seqpacket pipe's.
//
//   online_bench [SETS_ONE_BY_ONE]   (default 10)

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
#include <thread>
#include <vector>

#include "process_chain.h"
#include "sim/core_control.h"
#include "sim/ipset.h"
#include "testsupport/wait.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kBanner = "    Quorel Networks     ";
constexpr int kAllSets = 92;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5))];
}

// The raw hop: a datagram of a set's size to an echoing socket on loopback
// and back, in microseconds per round trip.
std::vector<double> RawRoundTrips(int count) {
  const int echo = ::socket(AF_INET, SOCK_DGRAM, 0), client = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  ::bind(echo, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(echo, reinterpret_cast<sockaddr*>(&a), &n);
  std::thread echoer([echo, count] {
    std::uint8_t buffer[256];
    for (int i = 0; i < count; ++i) {
      sockaddr_in from{};
      socklen_t size = sizeof from;
      const ssize_t got = ::recvfrom(echo, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &size);
      if (got > 0) ::sendto(echo, buffer, static_cast<std::size_t>(got), 0, reinterpret_cast<sockaddr*>(&from), size);
    }
  });
  std::vector<double> out;
  std::uint8_t datagram[14] = {0, 0, 0, 1, 2, 1, 0, 0, 0, 0, 0x99, 0x04, 0x00, 0x45};
  for (int i = 0; i < count; ++i) {
    const auto start = Clock::now();
    ::sendto(client, datagram, sizeof datagram, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    pollfd p{client, POLLIN, 0};
    if (::poll(&p, 1, 1000) == 1) ::recv(client, datagram, sizeof datagram, 0);
    out.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  echoer.join();
  ::close(echo);
  ::close(client);
  return out;
}

using Chain = kvt::bench::ProcessChain;

bool Idle(kvt::sim::IpSet* set) {
  if (set->screen().line(1) != kBanner) return false;
  const kvt::sim::Bytes watchdog = {0x1E, 0x05, 0x12, 0x00, 0x1E};
  for (const kvt::sim::Bytes& m : set->Messages()) {
    if (m == watchdog) return true;
  }
  return false;
}

kvt::sim::IpSet* AddSet(kvt::sim::IpSetFarm& farm, const Chain& chain, int n) {
  kvt::sim::IpSetOptions o;
  o.name = "set" + std::to_string(n);
  o.address = "127.0.0.1";
  o.server_address = "127.0.0.1";
  o.server_port = chain.port;
  o.hwid[6] = static_cast<std::uint8_t>(n >> 8);
  o.hwid[7] = static_cast<std::uint8_t>(n);
  return farm.Add(o);
}

void PrintRaw(const char* when, const std::vector<double>& raw) {
  std::printf("raw UDP loopback round trip (%s): p50 %.1f us, p99 %.1f us over %zu\n", when, Percentile(raw, 0.5),
              Percentile(raw, 0.99), raw.size());
}

}  // namespace

int main(int argc, char** argv) {
  const int one_by_one = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  const std::vector<double> raw_before = RawRoundTrips(2000);
  PrintRaw("before", raw_before);
  const double raw_ms = Percentile(raw_before, 0.5) / 1000.0;

  std::vector<double> single, loop;
  {
    Chain chain;
    if (!chain.UpWithAutoDn()) return std::fprintf(stderr, "online_bench: the chain did not come up\n"), 1;
    kvt::sim::IpSetFarm farm;
    for (int i = 1; i <= one_by_one; ++i) {
      kvt::sim::IpSet* set = AddSet(farm, chain, i);
      if (set == nullptr) return 1;
      const auto start = Clock::now();
      set->Boot();
      if (!farm.WaitUntil([&] { return Idle(set); }, 30s)) {
        for (const std::string& line : set->screen().Describe()) std::fprintf(stderr, "%s\n", line.c_str());
        std::fprintf(stderr, "%s\n", kvt::testsupport::ReadFile(chain.root.log_folder() / "VORX.log").c_str());
        return std::fprintf(stderr, "online_bench: set %d never reached its idle screen\n", i), 1;
      }
      single.push_back(Ms(Clock::now() - start));
    }
    // The key loop on the last set: its key 5 (0x85) is answered with tone
    // on (0x57), its release (0xC3) with tone off (0x55).
    kvt::sim::CoreControl control;
    if (control.Connect(5000) != 0 || control.Run("rule on=stim match=85 reply=57") != 0 ||
        control.Run("rule on=stim match=C3 reply=55") != 0)
      return std::fprintf(stderr, "online_bench: the core took no rule\n"), 1;
    kvt::sim::IpSet* set = farm.Find("set" + std::to_string(one_by_one));
    for (int i = 0; i < 300 && set != nullptr; ++i) {
      const auto start = Clock::now();
      set->PressKey(0x05);
      if (!farm.WaitUntil([&] { return set->screen().tone_on(); }, 5s)) break;
      loop.push_back(Ms(Clock::now() - start) * 1000.0);
      set->ReleaseKey(0x05);
      if (!farm.WaitUntil([&] { return !set->screen().tone_on(); }, 5s)) break;
    }
  }
  std::printf("hello to idle screen, one set at a time: p50 %.1f ms, max %.1f ms over %zu sets (%.0f raw round trips)\n",
              Percentile(single, 0.5), Percentile(single, 1.0), single.size(), Percentile(single, 0.5) / raw_ms);
  const std::vector<double> pipe = kvt::bench::RawSeqpacketRoundTrips(2000, 24);
  const double hops = Percentile(raw_before, 0.5) + Percentile(pipe, 0.5);
  std::printf("raw seqpacket pipe round trip: p50 %.1f us, p99 %.1f us\n", Percentile(pipe, 0.5),
              Percentile(pipe, 0.99));
  std::printf("key at the set to the core's answer on the set: p50 %.0f us, p99 %.0f us over %zu presses "
              "(%.1f x the raw UDP and pipe round trips, %.0f us)\n",
              Percentile(loop, 0.5), Percentile(loop, 0.99), loop.size(), Percentile(loop, 0.5) / hops, hops);

  {
    Chain chain;
    if (!chain.UpWithAutoDn()) return std::fprintf(stderr, "online_bench: the chain did not come up\n"), 1;
    kvt::sim::IpSetFarm farm;
    std::vector<kvt::sim::IpSet*> sets;
    for (int i = 1; i <= kAllSets; ++i) {
      kvt::sim::IpSet* set = AddSet(farm, chain, i);
      if (set == nullptr) return 1;
      sets.push_back(set);
    }
    const auto start = Clock::now();
    for (kvt::sim::IpSet* set : sets) set->Boot();
    std::vector<double> each(sets.size(), 0);
    const bool all = farm.WaitUntil(
        [&] {
          bool done = true;
          for (std::size_t i = 0; i < sets.size(); ++i) {
            if (each[i] == 0 && Idle(sets[i])) each[i] = Ms(Clock::now() - start);
            done = done && each[i] != 0;
          }
          return done;
        },
        120s);
    const auto idle = static_cast<std::size_t>(std::count_if(each.begin(), each.end(), [](double v) { return v != 0; }));
    std::printf("%d sets at once: %zu idle; each p50 %.1f ms, p99 %.1f ms, all %.1f ms%s\n", kAllSets, idle,
                Percentile(each, 0.5), Percentile(each, 0.99), Percentile(each, 1.0), all ? "" : " (some never)");
  }
  PrintRaw("after", RawRoundTrips(2000));
  return 0;
}

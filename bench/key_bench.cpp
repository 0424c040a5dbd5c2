// A key press at an emulated set until its stimulus arrives at the core,
// through the whole chain as real processes (the set's UDP datagram, VORX's
// transport, dispatcher and set handler, the pipe to zebmanager, the switch
// link to kvt-core-emu), beside the raw hops measured in the same run: one
// UDP datagram on loopback and one round trip on a Unix seqpacket pair (the
// two pipe hops). The core stamps each stimulus with the steady clock on
// arrival, which is the same clock in every process of the machine.
//
//   key_bench [ROUNDS]     default 300; prints p50 and p99 of each, in µs

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/net.h"
#include "platform/registry.h"
#include "process_chain.h"
#include "sim/core_control.h"
#include "sim/ipset.h"
#include "testsupport/host_address.h"
#include "testsupport/wait.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

struct Figures {
  double p50 = 0, p99 = 0;
};
Figures Percentiles(std::vector<double> us) {
  if (us.empty()) return {};
  std::sort(us.begin(), us.end());
  auto at = [&](double q) { return us[std::min(us.size() - 1, static_cast<std::size_t>(q * static_cast<double>(us.size())))]; };
  return {at(0.50), at(0.99)};
}

// One UDP datagram on loopback: sent with its time, read on the other socket.
std::vector<double> RawUdp(int rounds) {
  const int a = ::socket(AF_INET, SOCK_DGRAM, 0), b = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof to;
  ::bind(b, reinterpret_cast<sockaddr*>(&to), sizeof to);
  ::getsockname(b, reinterpret_cast<sockaddr*>(&to), &size);
  std::vector<double> out;
  for (int i = 0; i < rounds; ++i) {
    std::int64_t sent = NowNs(), got = 0;
    ::sendto(a, &sent, sizeof sent, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    if (::recv(b, &got, sizeof got, 0) == static_cast<ssize_t>(sizeof got)) out.push_back((NowNs() - got) / 1000.0);
  }
  ::close(a);
  ::close(b);
  return out;
}

struct Chain : kvt::bench::ProcessChain {
  kvt::sim::CoreControl core_control;
  kvt::sim::IpSetFarm farm;

  bool Up() {
    kvt::registry::Key service, zbm_key;
    const std::uint32_t value = port;
    const std::uint32_t published = kvt::testsupport::FirstHostAddressValue();
    if (kvt::registry::CreateKey("SYSTEM\\CurrentControlSet\\Services\\VORX\\Configuration", &service) != 0 ||
        service.SetValue("HVOPort1", kvt::registry::kDword, &value, sizeof value) != 0 ||
        kvt::registry::CreateKey("SYSTEM\\CurrentControlSet\\Services\\ZebManager\\Configuration", &zbm_key) != 0 ||
        zbm_key.SetValue("PublishedIpAddress", kvt::registry::kDword, &published, sizeof published) != 0) {
      return false;
    }
    kvt::registry::CloseDatabase();
    core = Start({"kvt-core-emu"}, "core.out");
    if (core_control.Connect(5000) != 0 || core_control.Run("known add dn=2001 hwid=021020304050") != 0) return false;
    if (!StartZebManager("zbm.out")) return false;
    vorx = Start({"vorx", "--window"}, "vorx.out");
    return kvt::testsupport::WaitForText(vorx->output_path(), "WELQ signaling channel successfully opened.", 30s);
  }
};

}  // namespace

int main(int argc, char** argv) {
  int rounds = 300;
  if (argc > 1) {
    rounds = std::atoi(argv[1]);
    if (rounds <= 0 || argc > 2) {
      std::fprintf(stderr, "usage: key_bench [ROUNDS]\n");
      return 2;
    }
  }
  Chain chain;
  if (!chain.Up()) {
    std::fprintf(stderr, "key_bench: the chain did not come up (outputs in %s)\n", chain.root.path().c_str());
    return 1;
  }
  kvt::sim::IpSetOptions options;
  options.name = "bench";
  options.server_address = kvt::testsupport::FirstHostAddress();
  options.server_port = chain.port;
  kvt::sim::IpSet* set = chain.farm.Add(options);
  if (set == nullptr) return 1;
  set->Boot();
  if (!kvt::testsupport::WaitForText(chain.root.log_folder() / "VORX.log", "is ON line", 30s)) {
    std::fprintf(stderr, "key_bench: the set did not come on line\n%s\n",
                 kvt::testsupport::ReadFile(chain.root.log_folder() / "VORX.log").c_str());
    for (const std::string& line : chain.core_control.Journal()) std::fprintf(stderr, "%s\n", line.c_str());
    for (const auto& m : set->Messages()) std::fprintf(stderr, "set got %s\n", kvt::sim::Hex(m).c_str());
    return 1;
  }
  std::vector<std::string> sets;
  if (chain.core_control.Run("sets", &sets) != 0 || sets.empty()) return 1;
  const std::string handle = sets[0].substr(0, 4);

  // The latest stimulus the core stamped: its time and byte.
  auto latest = [&](std::int64_t* ns, std::string* byte) {
    std::vector<std::string> lines;
    if (chain.core_control.Run("stimuli " + handle, &lines) != 0 || lines.empty()) return false;
    const std::string& last = lines.back();
    *ns = std::strtoll(last.c_str(), nullptr, 10);
    *byte = last.substr(last.find(' ') + 1);
    return true;
  };
  std::vector<double> key_us;
  for (int i = 0; i < rounds; ++i) {
    for (bool press : {true, false}) {
      const std::int64_t start = NowNs();
      if (press) {
        set->PressKey(0x05);
      } else {
        set->ReleaseKey(0x05);
      }
      const std::string wanted = press ? "85" : "C3";
      std::int64_t at = 0;
      std::string byte;
      const bool arrived = kvt::testsupport::WaitUntil(
          [&] { return latest(&at, &byte) && at >= start && byte == wanted; }, 5s);
      if (!arrived) {
        std::fprintf(stderr, "key_bench: stimulus %s did not arrive\n", wanted.c_str());
        return 1;
      }
      if (press) key_us.push_back((at - start) / 1000.0);
    }
  }
  const Figures key = Percentiles(key_us);
  const Figures udp = Percentiles(RawUdp(rounds));
  const Figures pipe = Percentiles(kvt::bench::RawSeqpacketRoundTrips(rounds, 16));
  std::printf("key press at the set -> stimulus at the core  p50 %8.1f us  p99 %8.1f us  (%d presses)\n", key.p50,
              key.p99, rounds);
  std::printf("raw UDP datagram on loopback                  p50 %8.1f us  p99 %8.1f us\n", udp.p50, udp.p99);
  std::printf("raw seqpacket round trip (two pipe hops)      p50 %8.1f us  p99 %8.1f us\n", pipe.p50, pipe.p99);
  std::printf("raw hops together                             p50 %8.1f us  x_raw %.1f\n", udp.p50 + pipe.p50,
              (udp.p50 + pipe.p50) > 0 ? key.p50 / (udp.p50 + pipe.p50) : 0.0);
  return 0;
}

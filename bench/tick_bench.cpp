// VORX's 100-ms tick with 92 sets on line and a watchdog refresh due, as a
// ratio to one PELIVOX send measured in the same run; and the deadlock
// watchdog's calls in a minute of its own thread (600 expected; set
// KVT_BENCH_WATCHDOG_SECONDS for a shorter run, the count scales).
//
// Sends go through the real transport on loopback to a socket that drains
// them, so a send costs what it costs in VORX.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "termproxy/pelivox/pelivox.h"
#include "termproxy/sets/set_table.h"
#include "termproxy/timing/tick.h"
#include "termproxy/timing/watchdog.h"
#include "termproxy/transport/rudp.h"

#include "datagram_sink.h"

namespace vorx = kvt::vorx;

namespace {

using Clock = std::chrono::steady_clock;

using Sink = DatagramSink;

// 92 rows on line with watchdog support, all sent to the sink.
void OnLineRows(const Sink& sink) {
  vorx::InitSetTable();
  vorx::SetTableGuard guard(vorx::SetTableLock);
  for (int i = 0; i < vorx::kMaxSets; ++i) {
    vorx::SetDataBlock& row = vorx::SetTable[static_cast<std::size_t>(i)];
    row.socket_address = sink.address;
    row.watchdog_support = 1;
    row.set_type_sent_to_ksu = 1;
    vorx::SetRowState(row, vorx::set_state::kOnLine);
  }
  vorx::HighestSetIndex = static_cast<std::int16_t>(vorx::kMaxSets - 1);
}

void BM_TickWithARefreshDueAgainstOneSend(benchmark::State& state) {
  Sink sink;
  // No acknowledgements come: a window wide enough that the sends of the
  // run all go out.
  if (vorx::RUDPinit(600000, 3, 0) != 1 ||
      vorx::RudpOpenSockets({htonl(INADDR_LOOPBACK)}, 0, 2, 200, 200, 4000, 10, 1) != 0) {
    state.SkipWithError("no transport");
    return;
  }
  OnLineRows(sink);
  constexpr int kSends = 2000;
  const auto send_start = Clock::now();
  for (int i = 0; i < kSends; ++i) vorx::SendTemplate(0, vorx::Tpl::k1E_05_12_00_1E, true);
  const double send_ns =
      std::chrono::duration<double, std::nano>(Clock::now() - send_start).count() / kSends;

  std::int64_t ticks = 0;
  Clock::duration ticking{};
  for (auto _ : state) {
    vorx::Watchdog.refresh_flag = 1;
    const auto start = Clock::now();
    vorx::OnTimerTick(vorx::kTickTimerId);
    ticking += Clock::now() - start;
    ++ticks;
  }
  const double tick_ns = std::chrono::duration<double, std::nano>(ticking).count() / static_cast<double>(ticks);
  state.counters["send_ns"] = send_ns;
  state.counters["tick_ns"] = tick_ns;
  state.counters["sends_per_tick"] = tick_ns / send_ns;
  vorx::RUDPshutdown();
}
BENCHMARK(BM_TickWithARefreshDueAgainstOneSend)->Iterations(20);

struct CountingHooks final : vorx::DeadlockWatchdog::Hooks {
  bool LinkBusy() override { return false; }
  void PostKsvOff() override {}
  void EndProcess(std::int32_t) override {}
};

void BM_WatchdogCallsPerMinute(benchmark::State& state) {
  const char* seconds_text = std::getenv("KVT_BENCH_WATCHDOG_SECONDS");
  const int seconds = seconds_text ? std::max(1, std::atoi(seconds_text)) : 60;
  for (auto _ : state) {
    CountingHooks hooks;
    vorx::DeadlockWatchdog watchdog(hooks, kvt::clock::RealClock());
    std::atomic<bool> stop{false};
    std::thread thread([&] { vorx::RunWatchdogLoop(watchdog, stop); });
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const std::uint64_t calls = watchdog.calls();
    stop = true;
    thread.join();
    state.counters["calls"] = static_cast<double>(calls);
    state.counters["calls_per_60s"] = static_cast<double>(calls) * 60.0 / seconds;
  }
}
BENCHMARK(BM_WatchdogCallsPerMinute)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

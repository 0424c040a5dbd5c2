// The set-table lock is taken on every message and events hand work between
// the transport's threads: both beside the raw primitives they wrap.

#include <sys/eventfd.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <mutex>
#include <thread>

#include "platform/sync.h"

namespace {

void BM_RecursiveLock(benchmark::State& state) {
  kvt::sync::RecursiveLock lock;
  for (auto _ : state) {
    lock.Lock();
    benchmark::DoNotOptimize(lock.OwnerThread());
    lock.Unlock();
  }
}
BENCHMARK(BM_RecursiveLock);

void BM_RawRecursiveMutex(benchmark::State& state) {
  std::recursive_mutex lock;
  for (auto _ : state) {
    lock.lock();
    benchmark::ClobberMemory();
    lock.unlock();
  }
}
BENCHMARK(BM_RawRecursiveMutex);

// One round trip: Set on one side, Wait on the other, and back.
void BM_EventPingPong(benchmark::State& state) {
  kvt::sync::Event ping, pong;
  ping.Init(kvt::sync::Event::ResetMode::kAuto, false);
  pong.Init(kvt::sync::Event::ResetMode::kAuto, false);
  std::atomic<bool> stop{false};
  std::thread echo([&] {
    while (ping.Wait(kvt::sync::kInfinite) == 0 && !stop.load()) pong.Set();
  });
  for (auto _ : state) {
    ping.Set();
    pong.Wait(kvt::sync::kInfinite);
  }
  stop = true;
  ping.Set();
  echo.join();
}
BENCHMARK(BM_EventPingPong)->UseRealTime();

void BM_RawEventfdPingPong(benchmark::State& state) {
  int ping = ::eventfd(0, EFD_CLOEXEC), pong = ::eventfd(0, EFD_CLOEXEC);
  std::atomic<bool> stop{false};
  std::thread echo([&] {
    std::uint64_t v = 0, one = 1;
    while (::read(ping, &v, sizeof v) == sizeof v && !stop.load()) {
      if (::write(pong, &one, sizeof one) != sizeof one) break;
    }
  });
  std::uint64_t v = 0, one = 1;
  for (auto _ : state) {
    if (::write(ping, &one, sizeof one) != sizeof one || ::read(pong, &v, sizeof v) != sizeof v) break;
  }
  stop = true;
  if (::write(ping, &one, sizeof one) != sizeof one) state.SkipWithError("wake failed");
  echo.join();
  ::close(ping);
  ::close(pong);
}
BENCHMARK(BM_RawEventfdPingPong)->UseRealTime();

// The transport's wait: eleven objects, the last one signalled.
void BM_WaitAnyOfEleven(benchmark::State& state) {
  kvt::sync::Event events[11];
  kvt::sync::Waitable* list[11];
  for (int i = 0; i < 11; ++i) {
    events[i].Init(kvt::sync::Event::ResetMode::kAuto, false);
    list[i] = &events[i];
  }
  for (auto _ : state) {
    events[10].Set();
    benchmark::DoNotOptimize(kvt::sync::WaitAny(list, 0));
  }
}
BENCHMARK(BM_WaitAnyOfEleven);

}  // namespace

BENCHMARK_MAIN();

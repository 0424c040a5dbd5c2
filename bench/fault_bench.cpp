// Every C++ throw passes the interposed throw routine: unarmed it must cost
// no more than a thread-local read, armed it walks the stack.

#include <benchmark/benchmark.h>

#include <stdexcept>

#include "platform/fault.h"

namespace {

__attribute__((noinline)) void Throw() { throw std::runtime_error("bench"); }

void ThrowAndCatch() {
  try {
    Throw();
  } catch (const std::runtime_error& e) {
    benchmark::DoNotOptimize(e.what());
  }
}

void BM_Throw(benchmark::State& state) {
  for (auto _ : state) ThrowAndCatch();
}
BENCHMARK(BM_Throw);

void BM_ThrowWhileCaptureArmed(benchmark::State& state) {
  kvt::fault::ScopedThrowCapture arm;
  for (auto _ : state) ThrowAndCatch();
  benchmark::DoNotOptimize(kvt::fault::CapturedStack().count);
}
BENCHMARK(BM_ThrowWhileCaptureArmed);

}  // namespace

BENCHMARK_MAIN();

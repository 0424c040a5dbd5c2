#pragma once
// Interleaved load rounds: a server and its raw baseline take turns, each
// round driven by the same number of workers doing the same number of round
// trips, so that the machine's noise falls on both alike. Prints, per side,
// the median of the rounds' round trips per second and the p50 and p99 of
// every round trip, and the server's ratios to the baseline.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <latch>
#include <string>
#include <thread>
#include <vector>

namespace kvt::bench {

struct LoadSide {
  std::string name;
  // One round trip by worker `worker`; false stops that worker's round.
  std::function<bool(std::size_t worker)> round_trip;
};

struct LoadSummary {
  double per_second = 0;  // median over the rounds
  double p50_us = 0, p99_us = 0;
  std::size_t failed = 0;  // round trips that did not come back
};

namespace detail {

inline double Percentile(std::vector<double>& values, double fraction) {
  if (values.empty()) return 0;
  const auto at = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1));
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(at), values.end());
  return values[at];
}

}  // namespace detail

// The middle value of a handful of rounds' figures (the upper middle of an even count).
inline double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// `rounds` rounds of every side in turn; side 0 is the baseline.
inline std::vector<LoadSummary> RunInterleaved(const std::vector<LoadSide>& sides, std::size_t workers,
                                               std::size_t per_worker, int rounds) {
  using Clock = std::chrono::steady_clock;
  std::vector<std::vector<double>> rates(sides.size()), latencies(sides.size());
  std::vector<std::size_t> failed(sides.size(), 0);
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t s = 0; s < sides.size(); ++s) {
      std::vector<std::vector<double>> mine(workers);
      std::vector<std::size_t> done(workers, 0);
      std::latch start(static_cast<std::ptrdiff_t>(workers) + 1);
      std::vector<std::thread> threads;
      for (std::size_t w = 0; w < workers; ++w) {
        threads.emplace_back([&, w] {
          mine[w].reserve(per_worker);
          start.arrive_and_wait();
          for (std::size_t i = 0; i < per_worker; ++i) {
            const auto t0 = Clock::now();
            if (!sides[s].round_trip(w)) break;
            mine[w].push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
            ++done[w];
          }
        });
      }
      start.arrive_and_wait();
      const auto began = Clock::now();
      for (std::thread& t : threads) t.join();
      const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
      std::size_t total = 0;
      for (std::size_t w = 0; w < workers; ++w) {
        total += done[w];
        failed[s] += per_worker - done[w];
        latencies[s].insert(latencies[s].end(), mine[w].begin(), mine[w].end());
      }
      rates[s].push_back(seconds > 0 ? static_cast<double>(total) / seconds : 0);
    }
  }
  std::vector<LoadSummary> out(sides.size());
  for (std::size_t s = 0; s < sides.size(); ++s) {
    out[s].per_second = detail::Percentile(rates[s], 0.5);
    out[s].p50_us = detail::Percentile(latencies[s], 0.5);
    out[s].p99_us = detail::Percentile(latencies[s], 0.99);
    out[s].failed = failed[s];
  }
  return out;
}

// One line per side and, for every side after the baseline, its ratios.
inline void PrintLoad(const char* title, const std::vector<LoadSide>& sides, const std::vector<LoadSummary>& r) {
  std::printf("%s\n", title);
  for (std::size_t s = 0; s < sides.size(); ++s) {
    std::printf("  %-28s %10.0f round trips/s   p50 %8.1f us   p99 %9.1f us   failed %zu\n", sides[s].name.c_str(),
                r[s].per_second, r[s].p50_us, r[s].p99_us, r[s].failed);
  }
  for (std::size_t s = 1; s < sides.size(); ++s) {
    const LoadSummary& raw = r[0];
    std::printf("  ratio %s / %s: throughput %.2f   p50 %.2fx   p99 %.2fx\n", sides[s].name.c_str(),
                sides[0].name.c_str(), raw.per_second > 0 ? r[s].per_second / raw.per_second : 0,
                raw.p50_us > 0 ? r[s].p50_us / raw.p50_us : 0, raw.p99_us > 0 ? r[s].p99_us / raw.p99_us : 0);
  }
  std::fflush(stdout);
}

}  // namespace kvt::bench

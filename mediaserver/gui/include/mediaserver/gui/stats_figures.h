#pragma once
// What the voice transport statistics dialog shows of one channel, without
// the dialog: the duration since the session's start and the counter pairs,
// as totals or per second. Kept apart from Qt so the arithmetic is tested
// on its own.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace kvt::zbm::gui {

// Counter pairs of a sample: four of the KX64 channel, four of the RTP
// channel, two of the jitter buffer.
inline constexpr std::size_t kStatsPairs = 10;
inline constexpr std::size_t kStatsPairsWithoutJitter = 8;

struct StatsPair {
  std::uint32_t first = 0;
  std::uint32_t second = 0;
};

// One sample: its tick (milliseconds, wrapping) and the pairs.
struct StatsBlock {
  std::uint32_t tick = 0;
  std::array<StatsPair, kStatsPairs> pairs{};
};

// The two display modes, by the ids of their radio buttons.
inline constexpr int kStatsPerSecond = 574;
inline constexpr int kStatsTotals = 575;

// A sample's texts. `pairs` is empty when the sample shows no counters (the
// first sample per second, or an interval of 0).
struct StatsTexts {
  std::string duration;
  std::optional<std::array<std::string, kStatsPairs>> pairs;
  std::size_t pair_count = 0;  // 8 without a jitter buffer, else 10
};

class StatsFigures {
 public:
  // A new channel, or the dialog opened again: no previous sample.
  void Reset(std::uint32_t start_tick, bool jitter_buffer);
  void SetMode(int mode) { mode_ = mode == kStatsTotals ? kStatsTotals : kStatsPerSecond; }
  int mode() const { return mode_; }

  // The texts of `block`, which then becomes the previous sample. Per second,
  // the differences to the previous sample are scaled to one second when the
  // interval lies outside 990 to 1010 ms.
  StatsTexts Update(const StatsBlock& block);

 private:
  std::uint32_t start_tick_ = 0;
  bool jitter_buffer_ = false;
  int mode_ = kStatsPerSecond;
  std::optional<StatsBlock> previous_;
};

// "%d:%02d:%02d" of the milliseconds from `start` to `now` (wrap-safe).
std::string StatsDuration(std::uint32_t start, std::uint32_t now);

}  // namespace kvt::zbm::gui

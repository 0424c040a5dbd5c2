/*
 * Turns successive statistics blocks into the duration and pair texts to display. Reset sets the
 * start tick and forgets the last sample; each Update then stores its block and formats either the
 * counters themselves or their change since the stored block. Ticks and counters are subtracted
 * unsigned, so one wrap between samples still gives the right difference.
 */
#include "mediaserver/gui/stats_figures.h"

#include <cstdio>
#include <utility>

namespace kvt::zbm::gui {
namespace {

constexpr std::uint32_t kExactLowMs = 990;
constexpr std::uint32_t kExactHighMs = 1010;

std::string PairText(std::uint32_t first, std::uint32_t second) {
  char text[32];
  std::snprintf(text, sizeof text, "%d/%d", static_cast<int>(first), static_cast<int>(second));
  return text;
}

// A difference of a counter that may have wrapped, scaled to one second
// when the interval is not close enough to one.
std::uint32_t PerSecond(std::uint32_t now, std::uint32_t before, std::uint32_t interval_ms) {
  const std::uint32_t diff = now - before;
  if (interval_ms >= kExactLowMs && interval_ms <= kExactHighMs) return diff;
  // The product needs 64 bits, as a difference above 4294967 times 1000 overflows 32. A difference
  // of 2000 over 989 ms gives 2022, rounded down. The interval must not be 0, which Update rules
  // out first.
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(diff) * 1000 / interval_ms);
}

}  // namespace

std::string StatsDuration(std::uint32_t start, std::uint32_t now) {
  const std::uint32_t seconds = (now - start) / 1000;
  char text[32];
  std::snprintf(text, sizeof text, "%d:%02d:%02d", static_cast<int>(seconds / 3600),
                static_cast<int>(seconds / 60 % 60), static_cast<int>(seconds % 60));
  return text;
}

void StatsFigures::Reset(std::uint32_t start_tick, bool jitter_buffer) {
  start_tick_ = start_tick;
  jitter_buffer_ = jitter_buffer;
  previous_.reset();
}

StatsTexts StatsFigures::Update(const StatsBlock& block) {
  StatsTexts out;
  out.duration = StatsDuration(start_tick_, block.tick);
  out.pair_count = jitter_buffer_ ? kStatsPairs : kStatsPairsWithoutJitter;
  // Stored in totals mode too, so that a switch to per second has a sample to subtract at once.
  const std::optional<StatsBlock> previous = std::exchange(previous_, block);
  if (mode_ == kStatsTotals) {
    std::array<std::string, kStatsPairs> pairs;
    for (std::size_t i = 0; i < out.pair_count; ++i) pairs[i] = PairText(block.pairs[i].first, block.pairs[i].second);
    out.pairs = std::move(pairs);
    return out;
  }
  if (!previous) return out;
  const std::uint32_t interval = block.tick - previous->tick;
  if (interval == 0) return out;
  std::array<std::string, kStatsPairs> pairs;
  for (std::size_t i = 0; i < out.pair_count; ++i) {
    pairs[i] = PairText(PerSecond(block.pairs[i].first, previous->pairs[i].first, interval),
                        PerSecond(block.pairs[i].second, previous->pairs[i].second, interval));
  }
  out.pairs = std::move(pairs);
  return out;
}

}  // namespace kvt::zbm::gui

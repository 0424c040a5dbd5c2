/*
 * A fixed table of periodic callbacks driven by TimerProc, which counts one tick per call for each
 * active slot. Slots are added but not removed singly; a period of 0 parks one, and
 * TimerTableClear empties the whole table.
 */
#include "mediaserver/core/timers.h"

#include <array>
#include <atomic>
#include <mutex>


namespace kvt::zbm {
namespace {

struct TimerSlot {
  std::atomic<std::uint32_t> period{0};
  std::atomic<std::uint32_t> counter{0};
  std::atomic<TimerCallback> callback{nullptr};
};

std::array<TimerSlot, kTimerSlots> g_slots;
std::atomic<std::size_t> g_count{0};
std::mutex g_add_mutex;  // slots are added from the main thread, but tests add from others
std::atomic<int> g_gateway_watch_slot{-1};

bool InUse(int slot) { return slot >= 0 && static_cast<std::size_t>(slot) < g_count.load(); }

}  // namespace

int TimerSlotAdd(TimerCallback callback, std::uint32_t period, std::uint32_t counter) {
  std::lock_guard<std::mutex> lock(g_add_mutex);
  const std::size_t index = g_count.load();
  if (index >= kTimerSlots) return -1;
  TimerSlot& slot = g_slots[index];
  slot.period.store(period);
  // A counter that starts at the period makes the slot fire at the first tick: with 10 and 10, 11
  // >= 10.
  slot.counter.store(counter);
  slot.callback.store(callback);
  // Raised last, so TimerProc does not reach a slot before its fields are filled.
  g_count.store(index + 1);
  return static_cast<int>(index);
}

int TimerSlotSet(int slot, std::uint32_t period, bool reset_counter) {
  if (!InUse(slot)) return 87;
  // Without the reset the ticks counted so far apply to the new period.
  if (reset_counter) g_slots[static_cast<std::size_t>(slot)].counter.store(0);
  g_slots[static_cast<std::size_t>(slot)].period.store(period);
  return 0;
}

std::uint32_t TimerSlotPeriod(int slot) {
  return InUse(slot) ? g_slots[static_cast<std::size_t>(slot)].period.load() : 0;
}

std::size_t TimerSlotCount() { return g_count.load(); }

void TimerTableClear() {
  std::lock_guard<std::mutex> lock(g_add_mutex);
  g_count.store(0);
  for (TimerSlot& slot : g_slots) {
    slot.period.store(0);
    slot.counter.store(0);
    slot.callback.store(nullptr);
  }
  g_gateway_watch_slot.store(-1);
}

void TimerProc() {
  const std::size_t count = g_count.load();
  for (std::size_t i = 0; i < count; ++i) {
    TimerSlot& slot = g_slots[i];
    const std::uint32_t period = slot.period.load();
    TimerCallback callback = slot.callback.load();
    // A parked slot is skipped before its counter moves, so it gathers no ticks.
    if (period == 0 || callback == nullptr) continue;
    // A period lowered below the count so far fires at once.
    if (slot.counter.fetch_add(1) + 1 >= period) {
      // Reset before the call, so a callback that changes its own slot is not overwritten
      // afterwards.
      slot.counter.store(0);
      callback();
    }
  }
}

int GatewayWatchSlot() { return g_gateway_watch_slot.load(); }
void GatewayWatchSlotSet(int slot) { g_gateway_watch_slot.store(slot); }

}  // namespace kvt::zbm

#include "mediaserver/core/settings.h"

#include <chrono>
#include <mutex>
#include <thread>

#include "platform/registry.h"

namespace kvt::zbm {

#ifndef KVT_VERSION_TEXT
#define KVT_VERSION_TEXT "0.0.0.0"
#endif

const char* VersionText() { return KVT_VERSION_TEXT; }

std::atomic<std::uint32_t> g_log_options{kLogOptionsDefault};
std::atomic<std::uint32_t> g_t38_unload_delay{kT38UnloadDelayDefault};
std::atomic<std::uint32_t> g_use_resource_manager{kUseResourceManagerDefault};
std::atomic<std::uint32_t> g_published_address{0};
std::atomic<bool> g_service{false};
std::atomic<bool> g_window_mode{true};
std::atomic<bool> g_link_lost{false};
std::atomic<std::uint32_t> g_api_mutex_wait_ms{kApiMutexWaitDefaultMs};

// ---- The RTP trace trigger ------------------------------------------------------

namespace {
std::atomic<bool> g_rtp_by_trigger{false};
std::atomic<std::uint64_t> g_rtp_trigger_tick{0};
}  // namespace

void RtpTraceTrigger() {
  g_rtp_trigger_tick.store(TickCount());
  std::uint32_t before = g_log_options.fetch_or(kLogRtp);
  if ((before & kLogRtp) == 0) g_rtp_by_trigger.store(true);
}

void RtpTraceTriggerExpire() {
  if (!g_rtp_by_trigger.load()) return;
  if (TickCount() - g_rtp_trigger_tick.load() < kRtpTraceTriggerMs) return;
  if (g_rtp_by_trigger.exchange(false)) g_log_options.fetch_and(~kLogRtp);
}

void LogOptionsSet(std::uint32_t bits) {
  g_rtp_by_trigger.store(false);
  g_log_options.store(bits);
}

std::uint32_t LogOptionsToStore() {
  std::uint32_t bits = g_log_options.load();
  if (g_rtp_by_trigger.load()) bits &= ~kLogRtp;
  return bits;
}

// ---- Registry ----------------------------------------------------------------------

int RegReadDword(std::string_view value_name, std::uint32_t* value) {
  if (value_name.empty() || value == nullptr) return err::kInvalidParameter;
  registry::Key key;
  if (err::Code rc = registry::OpenKey(kConfigKey, &key); rc != 0) return static_cast<int>(rc);
  std::uint32_t read = 0;
  err::Code rc = key.ReadDword(value_name, &read);
  if (rc == 0) *value = read;
  return static_cast<int>(rc);
}

int RegWriteDword(std::string_view value_name, std::uint32_t value) {
  if (value_name.empty()) return err::kInvalidParameter;
  registry::Key key;
  if (err::Code rc = registry::OpenKey(kConfigKey, &key); rc != 0) return static_cast<int>(rc);
  return static_cast<int>(key.SetDword(value_name, value));
}

// ---- Start-up abort ----------------------------------------------------------------

namespace {
std::mutex g_abort_mutex;
StartupAbort g_abort;  // guarded by g_abort_mutex
}  // namespace

void StartupAbortSet(std::uint32_t code, std::uint32_t event_id, std::string_view text) {
  std::lock_guard<std::mutex> lock(g_abort_mutex);
  g_abort.code = code;
  g_abort.event_id = event_id;
  g_abort.text = std::string(text);
}

StartupAbort StartupAbortGet() {
  std::lock_guard<std::mutex> lock(g_abort_mutex);
  return g_abort;
}

void StartupAbortClear() {
  std::lock_guard<std::mutex> lock(g_abort_mutex);
  g_abort = {};
}

// ---- Clock --------------------------------------------------------------------------

namespace {

std::uint64_t SystemNowMs() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

void SystemSleepMs(std::uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

std::mutex g_clock_mutex;
Clock g_clock{SystemNowMs, SystemSleepMs};  // guarded by g_clock_mutex

}  // namespace

void SetClock(Clock clock) {
  std::lock_guard<std::mutex> lock(g_clock_mutex);
  g_clock.now_ms = clock.now_ms ? std::move(clock.now_ms) : SystemNowMs;
  g_clock.sleep_ms = clock.sleep_ms ? std::move(clock.sleep_ms) : SystemSleepMs;
}

std::uint64_t TickCount() {
  std::function<std::uint64_t()> now;
  {
    std::lock_guard<std::mutex> lock(g_clock_mutex);
    now = g_clock.now_ms;
  }
  return now();
}

void SleepMs(std::uint32_t ms) {
  std::function<void(std::uint32_t)> sleep;
  {
    std::lock_guard<std::mutex> lock(g_clock_mutex);
    sleep = g_clock.sleep_ms;
  }
  sleep(ms);
}

}  // namespace kvt::zbm

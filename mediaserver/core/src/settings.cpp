/*
 * Holds the server's settings in atomics, reads and writes DWORD values under one registry key,
 * and keeps the start-up abort record under a mutex. The RTP trace trigger shares g_log_options
 * with the operator: g_rtp_by_trigger tells whether the trigger set the RTP bit, so that expiry
 * clears, and LogOptionsToStore leaves out, only a bit the trigger added.
 */
#include "mediaserver/core/settings.h"

#include <mutex>

#include "platform/clock.h"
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
  // The tick is stored before the flag is raised, or an expiry in between could measure from an
  // old tick and clear the bit at once.
  g_rtp_trigger_tick.store(clock::Default().NowMs());
  std::uint32_t before = g_log_options.fetch_or(kLogRtp);
  if ((before & kLogRtp) == 0) g_rtp_by_trigger.store(true);
}

void RtpTraceTriggerExpire() {
  if (!g_rtp_by_trigger.load()) return;
  // A repeated trigger moves the tick, so the full time counts from the latest one.
  if (clock::Default().NowMs() - g_rtp_trigger_tick.load() < kRtpTraceTriggerMs) return;
  if (g_rtp_by_trigger.exchange(false)) g_log_options.fetch_and(~kLogRtp);
}

void LogOptionsSet(std::uint32_t bits) {
  // Gives up the trigger's claim, so a later expiry does not clear an RTP bit contained in the new
  // options.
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
  // Written only on success, so the caller's default survives a missing value or one of another
  // type.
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

}  // namespace kvt::zbm

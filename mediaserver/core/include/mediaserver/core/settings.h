#pragma once
// ZebManager's program-wide settings and state: the values kept under its
// service key, the log selection, the published address, the run mode, the
// start-up abort.
//
// All of ZebManager is plain functions over global tables; these globals are
// read from any thread, so the ones changed at run time are atomics.

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/errors.h"

namespace kvt::zbm {

// ---- Names -------------------------------------------------------------------

// The window class name: names the log file, the single-instance lock, the
// exit report and the control socket.
inline constexpr const char* kClassName = "ZebManager";
// The window title before the published address is appended.
inline constexpr const char* kWindowTitle = "ZebManager";
// The program's version, four dotted numbers ("36.160.50.12").
const char* VersionText();

// ---- LogOptions ---------------------------------------------------------------

// Bit i selects a class of log lines (and is check box 528 + i of the
// log-options dialog). Bits 9, 10 and 12 are read only by the outside
// libraries, which get the address of LogOptions.
inline constexpr std::uint32_t kLogErrors = 1u << 0;
inline constexpr std::uint32_t kLogWarnings = 1u << 1;  // also keeps the processor sampler running
inline constexpr std::uint32_t kLogInformation = 1u << 2;
inline constexpr std::uint32_t kLogWelq = 1u << 3;      // hex dumps of WELQ data
inline constexpr std::uint32_t kLogStimulus = 1u << 4;  // hex dumps of stimulus data
inline constexpr std::uint32_t kLogVdi = 1u << 5;
inline constexpr std::uint32_t kLogRequests = 1u << 6;   // "Req" lines
inline constexpr std::uint32_t kLogResponses = 1u << 7;  // "Rsp" lines
inline constexpr std::uint32_t kLogDetails = 1u << 8;
inline constexpr std::uint32_t kLogChannels = 1u << 9;
inline constexpr std::uint32_t kLogCostTables = 1u << 10;
inline constexpr std::uint32_t kLogReservations = 1u << 11;
inline constexpr std::uint32_t kLogDspTasks = 1u << 12;
inline constexpr std::uint32_t kLogRtp = 1u << 13;  // RTP statistics into the RTP log
inline constexpr std::uint32_t kLogOptionBits = 14;
inline constexpr std::uint32_t kLogOptionsDefault = 0x1C7;

extern std::atomic<std::uint32_t> g_log_options;

// Whether any of `bits` is set in LogOptions now.
inline bool LogOn(std::uint32_t bits) { return (g_log_options.load(std::memory_order_relaxed) & bits) != 0; }

// The key-system trigger (feature 9*9 from a set) turns the RTP bit on for
// 60 seconds. RtpTraceTrigger sets it when it is clear and remembers that
// the trigger did; RtpTraceTriggerExpire clears it again once 60 s have
// passed since the last trigger, and only when the trigger set it.
inline constexpr std::uint64_t kRtpTraceTriggerMs = 60000;
void RtpTraceTrigger();
void RtpTraceTriggerExpire();
// The operator's choice (the log-options dialog): the bits as given, and the
// trigger's claim on the RTP bit is forgotten.
void LogOptionsSet(std::uint32_t bits);
// The bits to store at exit: LogOptions without an RTP bit that only the
// trigger set.
std::uint32_t LogOptionsToStore();

// ---- Settings under the service key --------------------------------------------

// HKEY_LOCAL_MACHINE\...; ZebManager never creates the key and writes only
// LogOptions.
inline constexpr const char* kConfigKey = "SYSTEM\\CurrentControlSet\\Services\\ZebManager\\Configuration";

inline constexpr std::uint32_t kT38UnloadDelayDefault = 500;
extern std::atomic<std::uint32_t> g_t38_unload_delay;  // ms; 0: unload at once, no timer slot
inline constexpr std::uint32_t kUseResourceManagerDefault = 1;
extern std::atomic<std::uint32_t> g_use_resource_manager;  // bit 0: signalling channels reserve too

// 87 for an empty name or a null address; else the registry's result. The u32
// changes only when a REG_DWORD of 4 bytes was read.
int RegReadDword(std::string_view value_name, std::uint32_t* value);
// 87 for an empty name; 2 when the key is missing (it is never created).
int RegWriteDword(std::string_view value_name, std::uint32_t value);

// ---- Published address ------------------------------------------------------------

// IPv4 in network byte order (first octet in the lowest byte); 0 none. Set
// once at start-up by PublishedIpCheck.
extern std::atomic<std::uint32_t> g_published_address;
// Reads PublishedIpAddress and checks it against the local addresses; without
// a valid value the first local address is published. 13 after an invalid
// value, else the registry read's result.
int PublishedIpCheck();

// ---- Run mode and state ---------------------------------------------------------------

extern std::atomic<bool> g_service;      // ZebApi said we run as a service
extern std::atomic<bool> g_window_mode;  // false: no visible window
extern std::atomic<bool> g_link_lost;    // the switch link lost the key system unit

// Recorded by the hardware check while start-up waits for the resource
// manager; code 0 means none.
struct StartupAbort {
  std::uint32_t code = 0;
  std::uint32_t event_id = 0;
  std::string text;
};
void StartupAbortSet(std::uint32_t code, std::uint32_t event_id, std::string_view text);
StartupAbort StartupAbortGet();
void StartupAbortClear();

// ---- Time ---------------------------------------------------------------------------

// ZebManager keeps no clock of its own: what measures time takes
// clock::Default(), and every wait that may pass a second (start-up's 20 s
// for the resource manager, the switch query's 5-s waits, the slot scan's
// second) takes a clock::Clock from its caller, so unit tests run them on a
// fake clock without waiting.
//
// How long the dispatcher and the client release wait for an API mutex;
// 30,000 ms, lowered by tests.
inline constexpr std::uint32_t kApiMutexWaitDefaultMs = 30000;
extern std::atomic<std::uint32_t> g_api_mutex_wait_ms;

}  // namespace kvt::zbm

#pragma once
// The 100-ms tick of the main window: the periodic jobs (firmware download,
// the audio poll, the feature-code application audit, the payload-size
// watch), the remote-gateway start-up countdown, and every set's
// countdowns (the watchdog refresh, the registration time-out, the display
// sequences). It runs on the main thread and holds the set-table lock while
// it walks the rows; it is the only writer of the rows' countdown fields.

#include <cstdint>

namespace kvt::vorx {

// Window timers: the tick, and the registration-answer timer that a set's
// DN query starts.
inline constexpr std::uintptr_t kTickTimerId = 0;
inline constexpr std::uintptr_t kRegistrationAnswerTimerId = 1;

// Periods of the jobs, in ticks.
inline constexpr std::uint32_t kFirmwareCheckTicks = 300;
inline constexpr std::uint32_t kFirmwareScheduleTicks = 50;
inline constexpr std::uint32_t kAudioPollTicks = 100;
inline constexpr std::uint32_t kPxqAuditTicks = 50;
inline constexpr std::uint32_t kFppWatchTicks = 100;
inline constexpr std::int32_t kRemoteGatewayStartTicks = 3000;  // five minutes
// A registering set: the core is reminded at two minutes left, and the
// registration ends at 0 (restarts at four minutes with the remote gateway).
inline constexpr std::int16_t kFteReminderTicks = 1200;
inline constexpr std::int16_t kFteRestartTicks = 2400;

// Why a row's timer_countdown runs, and what its end does.
namespace timer_reason {
inline constexpr std::int16_t kPrompt = 1;         // a prompt's end: the screen comes back
inline constexpr std::int16_t kNavArrows = 2;      // the navigation arrows go
inline constexpr std::int16_t kFirmwareBurst = 3;  // the next burst of firmware blocks
inline constexpr std::int16_t kPxqLine = 4;        // a line an application overwrote comes back
inline constexpr std::int16_t kPxqRelease = 5;     // the application's session ends
}  // namespace timer_reason

// The main window's timer handler: id 0 is the tick; id 1 is logged and
// killed; any other id is logged.
void OnTimerTick(std::uintptr_t timer_id);

// Back to the state of a fresh run (tests).
void ResetTickForTest();

}  // namespace kvt::vorx

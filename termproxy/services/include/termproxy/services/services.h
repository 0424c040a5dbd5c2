#pragma once
// The services menu, the feature-code (PXQ) applications, administration
// (codec and jitter choices, deregistration) and hot desking. The lower
// libraries reach them through the entry points of config/services.h, which
// app points at ServicesHandlers() at start-up.
//
// Everything here runs under the set-table lock (it is recursive: each
// entry point takes it again).

#include <array>
#include <cstdint>

#include "termproxy/config/services.h"

namespace kvt::vorx {

ServicesCalls ServicesHandlers();

// ---- The feature-code applications' slots -----------------------------------------

inline constexpr int kPxqSlots = 15;
inline constexpr int kHotDeskFeature = 99;
inline constexpr std::size_t kPxqMessageSize = 29;

struct PxqSlot {
  std::int32_t feature = 0;      // n of "*9n"; 0 in a free slot
  int instance = -1;             // the OAM pipe instance; -1 none
  std::int32_t missed_audits = 0;
  std::int32_t audit_exempt = 0;
};
// Under the set-table lock.
extern std::array<PxqSlot, kPxqSlots> PxqSlots;
extern int PxqSlotCount;  // one past the highest slot ever taken
extern std::array<std::int32_t, kMaxSets> PxqAudioOpen;

// Notification codes to an application.
namespace pxq {
inline constexpr std::uint8_t kTableFull = 1;
inline constexpr std::uint8_t kSession = 2;
inline constexpr std::uint8_t kSessionEnd = 3;
inline constexpr std::uint8_t kKey = 4;
inline constexpr std::uint8_t kDropped = 7;
inline constexpr std::uint8_t kHotDeskAnswer = 12;
inline constexpr std::uint8_t kAudit = 13;
inline constexpr std::uint8_t kSetInfo = 14;
inline constexpr std::uint8_t kAddress = 17;
inline constexpr std::uint8_t kDisplay = 20;
inline constexpr std::uint8_t kPasswordCleared = 21;
}  // namespace pxq

// Free slots, no audio (tests).
void ResetServicesForTest();

}  // namespace kvt::vorx

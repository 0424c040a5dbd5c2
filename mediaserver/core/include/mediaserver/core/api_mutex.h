#pragma once
// The API mutexes that serialise the request handlers: named, recursive
// (a VDI start re-enters the dispatcher on the thread that holds them) and
// waited for with a time-out. A request row names at most two by index.
//
// Lock order: a request's mutex A, then B, then mutex 0 around any call into
// the resource manager that can complete a pending request; the per-client
// write lock last. A client release takes 4 alone, then 3 and 1.

#include <cstdint>

#include "platform/errors.h"

namespace kvt::zbm {

inline constexpr std::uint16_t kMutexRmDsp = 0;      // "ZbmRmDspApiMutex"
inline constexpr std::uint16_t kMutexPorts = 1;      // "ZbmPortsApiMutex"
inline constexpr std::uint16_t kMutexSignaling = 2;  // "ZbmSignalingApiMutex"
inline constexpr std::uint16_t kMutexMedia = 3;      // "ZbmMediaApiMutex"
inline constexpr std::uint16_t kMutexClientId = 4;   // "ZbmClientIdApiMutex"
inline constexpr std::uint16_t kMutexUdpPort = 5;    // "ZbmUdpPortApiMutex"
inline constexpr std::uint16_t kMutexRmOam = 6;      // "ZbmRmOamApiMutex"
inline constexpr std::uint16_t kMutexNone = 7;       // no mutex
inline constexpr std::uint16_t kApiMutexCount = 8;

// The name of a mutex index; "" for 7 and beyond.
const char* ApiMutexName(std::uint16_t index);

// Creates the named mutexes in index order up to the first without a name.
// On a failure logs "Failed to create %s", closes them all and returns the
// error.
int ApiMutexesCreate();
// Closes every mutex that is set; the last close error or 0.
int ApiMutexesClose();

// Whether index names a mutex that exists now.
bool ApiMutexPresent(std::uint16_t index);
// 0 once the calling thread holds it (again), 258 when `timeout_ms` passed
// first (sync::kInfinite: no limit), 6 for an index without a mutex.
int ApiMutexLock(std::uint16_t index, std::uint32_t timeout_ms);
// 288 when the calling thread does not hold it, 6 without a mutex.
int ApiMutexUnlock(std::uint16_t index);

}  // namespace kvt::zbm

#pragma once
// The system's result codes are the Windows error numbers its Parts name;
// this is the one place where Linux errno values become those numbers.

#include <cstdint>
#include <string>

namespace kvt::err {

using Code = std::uint32_t;

inline constexpr Code kSuccess = 0;
inline constexpr Code kInvalidFunction = 1;
inline constexpr Code kFileNotFound = 2;
inline constexpr Code kPathNotFound = 3;
inline constexpr Code kTooManyOpenFiles = 4;
inline constexpr Code kAccessDenied = 5;
inline constexpr Code kInvalidHandle = 6;
inline constexpr Code kNotEnoughMemory = 8;
inline constexpr Code kInvalidData = 13;
inline constexpr Code kOutOfMemory = 14;
inline constexpr Code kNoMoreFiles = 18;
inline constexpr Code kNotReady = 21;  // a device or link that is not up
inline constexpr Code kWriteFault = 29;
inline constexpr Code kReadFault = 30;
inline constexpr Code kGenFailure = 31;
inline constexpr Code kHandleEof = 38;
inline constexpr Code kNotSupported = 50;
inline constexpr Code kFileExists = 80;
inline constexpr Code kInvalidParameter = 87;
inline constexpr Code kBrokenPipe = 109;
inline constexpr Code kOpenFailed = 110;
inline constexpr Code kBufferOverflow = 111;
inline constexpr Code kDiskFull = 112;
inline constexpr Code kInsufficientBuffer = 122;
inline constexpr Code kInvalidName = 123;
inline constexpr Code kSemTimeout = 121;
inline constexpr Code kBadPathname = 161;
inline constexpr Code kBusy = 170;
inline constexpr Code kAlreadyExists = 183;
inline constexpr Code kFilenameExcedRange = 206;  // the platform's own spelling
inline constexpr Code kPipeBusy = 231;
inline constexpr Code kNoData = 232;
inline constexpr Code kPipeNotConnected = 233;
inline constexpr Code kMoreData = 234;
inline constexpr Code kWaitTimeout = 258;
inline constexpr Code kNoMoreItems = 259;
inline constexpr Code kStillActive = 259;  // thread exit code while it runs
inline constexpr Code kNotOwner = 288;
inline constexpr Code kPipeConnected = 535;
inline constexpr Code kPipeListening = 536;
inline constexpr Code kOperationAborted = 995;
inline constexpr Code kIoIncomplete = 996;
inline constexpr Code kIoPending = 997;
inline constexpr Code kServiceAlreadyRunning = 1056;
inline constexpr Code kFailedServiceControllerConnect = 1063;  // not started as a service
inline constexpr Code kInvalidWindowHandle = 1400;
inline constexpr Code kTimeout = 1460;
inline constexpr Code kNotEnoughQuota = 1816;  // a message queue is full
inline constexpr Code kConnectionRefused = 1225;
inline constexpr Code kConnectionAborted = 1236;
inline constexpr Code kServiceDisabled = 1058;  // also: not started
inline constexpr Code kDeviceNotConnected = 1167;
inline constexpr Code kNotFound = 1168;
inline constexpr Code kCancelled = 1223;
inline constexpr Code kConnectionInvalid = 1229;  // not in use
inline constexpr Code kConnectionActive = 1230;   // already in use
inline constexpr Code kAlreadyRegistered = 1242;  // an address already assigned
inline constexpr Code kAlreadyInitialized = 1247;  // also: already open
inline constexpr Code kNoSystemResources = 1450;
inline constexpr Code kInvalidHandleState = 1609;  // not connected, or nothing loaded
inline constexpr Code kInvalidState = 5023;        // not running
inline constexpr Code kRegistryCorrupt = 1015;
inline constexpr Code kRegistryIoFailed = 1016;
inline constexpr Code kKeyDeleted = 1018;  // a registry key deleted while open
inline constexpr Code kUnsupportedType = 1630;
inline constexpr Code kAddressInUse = 10048;  // as sockets report it
inline constexpr Code kNetworkUnreachable = 10051;
// Name resolution, as the socket library reports it.
inline constexpr Code kHostNotFound = 11001;
inline constexpr Code kTryAgain = 11002;
inline constexpr Code kNoRecovery = 11003;
inline constexpr Code kNoAddressData = 11004;  // the name is known but has no address

// Maps an errno value to the system's number. Unlisted values map to 31
// (general failure) so that no failure can read as success.
Code FromErrno(int errno_value);

// FromErrno(errno) for the calling thread's last failure.
Code LastError();

// A short English text for logs: "error 234 (more data is available)".
std::string Describe(Code code);

}  // namespace kvt::err

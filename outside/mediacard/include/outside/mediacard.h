#pragma once
// The media card's kernel drivers (KX64 link, RTP, UDP, jitter buffer) as
// the server uses them: open a device by its name, send it control requests
// that complete before the call returns, close it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "platform/errors.h"

namespace kvt::mediacard {

using Handle = int;  // > 0 while open
inline constexpr Handle kInvalidHandle = -1;

// Device type 0x8323, write access, buffered, functions 0x801 to 0x806.
inline constexpr std::uint32_t kIoctlAllocate = 0x8323A004;       // -> u16 id
inline constexpr std::uint32_t kIoctlConfigure = 0x8323A008;      // 32-byte channel configuration
inline constexpr std::uint32_t kIoctlStats = 0x8323A00C;          // u16 2, u16 id -> 32-byte statistics
inline constexpr std::uint32_t kIoctlFlags = 0x8323A010;          // u16 id, u16 first, u16 second
inline constexpr std::uint32_t kIoctlFree = 0x8323A014;           // u16 id
inline constexpr std::uint32_t kIoctlLocalAddress = 0x8323A018;   // u32 address (network order), 36 x 0

inline constexpr std::size_t kChannelConfigSize = 32;
inline constexpr std::size_t kChannelStatsSize = 32;
inline constexpr std::size_t kLocalAddressSize = 40;
inline constexpr std::uint16_t kChannelIdLimit = 394;  // valid ids are below

class IDeviceIo {
 public:
  virtual ~IDeviceIo() = default;
  // `path` is "\\.\" and the device name. 2 for an unknown device, 32 when
  // it is already open (no sharing).
  virtual err::Code Open(std::string_view path, Handle* handle) = 0;
  // *returned gets the bytes written to `out`.
  virtual err::Code Ioctl(Handle handle, std::uint32_t code, std::span<const std::uint8_t> in,
                          std::span<std::uint8_t> out, std::size_t* returned) = 0;
  virtual err::Code Close(Handle handle) = 0;
};

// The device interface of code that is given none: an emulator made on first
// use (journal and faults from the environment), unless a test set another.
IDeviceIo& Default();
// nullptr puts the emulator back. The object must outlive its use.
void SetDefault(IDeviceIo* io);

// The emulator. Every open, request and close is journalled as a line
// "<code> <device> <input hex>" (open and close as "open"/"close") in
// `journal` (empty path: none). Faults, "DEVICE:op=N[,DEVICE:op=N...]":
// op "open" fails the open with N; "alloc" makes the allocation return id N;
// "configure", "flags", "stats", "free" and "address" fail those requests
// with N. RTP and UDP channels bind a UDP socket on (local address, local
// port) at configure (a taken port: 10048); with the first flag on they send
// a packet every frames-per-packet x 10 ms to the remote, with the second
// they count what arrives.
std::unique_ptr<IDeviceIo> MakeEmulator(std::string_view journal, std::string_view faults);
// The journal the default emulator writes: $KVT_ROOT/logs/drivers.journal.
std::string JournalPath();

}  // namespace kvt::mediacard

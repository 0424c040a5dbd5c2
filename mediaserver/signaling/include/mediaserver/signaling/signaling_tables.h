#pragma once
// The tables behind the signalling channels: the switch-link channels that
// signalling and media channels share, the stimulus channels with their
// owners and details, the line-dial channel and the last WELQ status. The
// functions of signaling.h change them; these give copies for the texts,
// the media channels and tests.

#include <array>
#include <cstddef>
#include <cstdint>

#include "mediaserver/server/client.h"
#include "outside/zbm_wire.h"

namespace kvt::zbm {

inline constexpr std::size_t kCsiChannels = 92;  // switch-link handles 1 to 92

// Flags of a switch-link channel.
inline constexpr std::uint16_t kCsiOpenedAsType2 = 0x1;  // opened by a type-2 signalling open
inline constexpr std::uint16_t kCsiHeldBySignaling = 0x2;
inline constexpr std::uint16_t kCsiHeldByMedia = 0x4;

// Handles other than the switch-link ones.
inline constexpr std::uint16_t kVdiFirstHandle = 0xF000;
inline constexpr std::uint16_t kVdiLastHandle = 0xF03D;
inline bool IsVdiHandle(std::uint16_t handle) { return handle >= kVdiFirstHandle && handle <= kVdiLastHandle; }

// Entry h - 1 belongs to switch-link handle h; handle 0 means free. An entry
// is closed on the link only when neither a signalling nor a media channel
// holds it.
struct CsiChannelEntry {
  std::uint16_t handle = 0;
  std::uint16_t tn = 0;             // as the link gave it
  std::uint16_t channel_class = 0;  // as the link gave it
  std::uint16_t requested_type = 0;
  std::uint16_t flags = 0;
};

// Entry h - 1 describes stimulus channel handle h.
struct StimChannelEntry {
  ClientRecord* owner = nullptr;  // null when free
  std::uint32_t owner_generation = 0;
  std::uint16_t reserved = 0;  // 1: reserved at the resource manager as a kind-6 client
  zbmwire::StimDetails details{};
  std::array<char, kNameSize> name{};  // NUL-terminated
};

// Copies of one entry; a free entry for a handle outside 1 to 92.
CsiChannelEntry CsiChannelEntryGet(std::uint16_t handle);
StimChannelEntry StimChannelEntryGet(std::uint16_t handle);

// The line-dial channel's handle (0 when there is none) and owner.
std::uint16_t LineDialHandle();
ClientRecord* LineDialOwner();

// The status the switch link reported last for the WELQ channel.
std::uint16_t WelqStatus();

// Forgets every channel without touching the link (start-up, and tests).
void SignalingTablesReset();

}  // namespace kvt::zbm

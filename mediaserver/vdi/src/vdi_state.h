#pragma once
// What the multiplexer and the channels share: the channel table and the
// lock around every send to the core.

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>

#include "mediaserver/server/client.h"
#include "mediaserver/vdi/vdi_channels.h"
#include "outside/zbm_wire.h"

namespace kvt::zbm {

struct VdiChannelEntry {
  ClientRecord* owner = nullptr;  // null: free
  zbmwire::StimDetails details;
  std::array<char, kNameSize> name{};
  bool line_block = false;  // the details are a "Line..." block kept as it came
  std::array<std::uint8_t, zbmwire::kStimDetailsSize> block{};
};

// Guards the table; never held across a send or a tree call.
extern std::mutex g_vdi_table_lock;
extern std::array<VdiChannelEntry, kVdiChannels> g_vdi_channels;

// "VdiMuxStimMutex": recursive, since a reply to the core can be sent from
// inside a send's own dispatch on the same thread.
inline constexpr std::chrono::milliseconds kVdiStimWait{500};
std::recursive_timed_mutex& VdiStimMutex();

}  // namespace kvt::zbm

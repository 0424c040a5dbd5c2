#pragma once
// The media channel table, shared by the requests and the connection code.
// Each row has its own lock (recursive: a completion that comes inside a
// task start on the same thread takes it again). It is held across calls
// into the switch link and the drivers, never across a pipe write.

#include <array>
#include <cstdint>
#include <mutex>

#include "mediaserver/media/media_channels.h"

namespace kvt::zbm {

struct MediaChannelRecord {
  ClientRecord* owner = nullptr;  // null: free
  ClientRef owner_ref;            // the connection that opened it
  std::uint32_t generation = 0;   // raised at every open of the row
  std::array<std::uint16_t, kMaxCsiPerChannel> csi{};
  std::uint16_t csi_count = 0;
  std::uint16_t category = 0;
  MediaChannelConfig config;
  zebresmgr::TaskInformation task_info{};
  std::uint32_t resources = 0;
  std::uint16_t pending = 0;
  RequestTag pending_tag = 0;  // the request a start or stop runs for
  std::array<char, kDetailsSize> details{};

  bool HasTask() const { return config.task_type != 0; }
};

extern std::array<MediaChannelRecord, kMediaRows> g_media_rows;
using RowLock = std::unique_lock<std::recursive_mutex>;
RowLock LockRow(std::size_t row);

bool IsMediaHandle(std::uint16_t handle);
// Sends a notice to each of clients 0 to 30 among the owner's resource
// monitors.
void SendToMonitors(const ClientRecord* owner, std::uint16_t code, const std::vector<std::uint8_t>& payload);
// Closes the row's connection (RTP, UDP or pipe); the close's result.
// Called with the row locked.
int CloseConnection(std::size_t row);

}  // namespace kvt::zbm

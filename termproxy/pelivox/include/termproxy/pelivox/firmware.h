#pragma once
// The firmware download, not built yet: until it is, no download ever waits
// for a set and the sets' transfer messages are dropped.

#include <cstddef>
#include <cstdint>

namespace kvt::vorx {

// 1 when a firmware download waits for this hardware id (10 bytes), after
// freeing the slots whose transfer the set abandoned; else 0.
int FindDownloadSlot(const std::uint8_t* hwid);
// One firmware-transfer message from a set (channel 3, no PELIVOX header).
void HandlePftpMsg(int set_index, const std::uint8_t* message, std::size_t length);
// The tick's jobs: the progress check every 30 s, the scheduler every 5 s,
// and the next burst of blocks of a set whose transfer paused.
void CheckDownloadProgress();
void ScheduleFirmwareDownloads();
void SendDownloadBlocks(int set_index);

}  // namespace kvt::vorx

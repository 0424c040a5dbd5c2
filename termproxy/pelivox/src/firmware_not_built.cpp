// The firmware download is not built: no slot ever waits.

#include "termproxy/pelivox/firmware.h"

namespace kvt::vorx {

// "No download waits": the set is asked for its type as usual.
int FindDownloadSlot(const std::uint8_t*) {
  constexpr int kNoDownloadWaiting = 0;
  return kNoDownloadWaiting;
}
void HandlePftpMsg(int, const std::uint8_t*, std::size_t) {}
void CheckDownloadProgress() {}
void ScheduleFirmwareDownloads() {}
void SendDownloadBlocks(int) {}

}  // namespace kvt::vorx

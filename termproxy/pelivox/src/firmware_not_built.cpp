// The firmware download is not built: no slot ever waits.

#include "termproxy/pelivox/firmware.h"

namespace kvt::vorx {

int FindDownloadSlot(const std::uint8_t*) { return 0; }
void HandlePftpMsg(int, const std::uint8_t*, std::size_t) {}
void CheckDownloadProgress() {}
void ScheduleFirmwareDownloads() {}
void SendDownloadBlocks(int) {}

}  // namespace kvt::vorx

#pragma once
// The firmware download to the sets. The scheduler starts at most five
// downloads at a time; the set's loader then drives the transfer on
// transport channel 3 (no PELIVOX header): it announces itself (0x80, which
// VORX answers 0x00), asks for blocks of a size and a burst count (0x81,
// size high byte first, burst) and for each further burst (0x82); VORX sends
// each block as 0x02 and the data, a shorter block ending the file (one of
// no data when the file is a multiple of the block size).
//
// Every operation takes the set-table lock itself (it is recursive, so a
// caller may hold it); every line it writes is an information line.

#include <cstddef>
#include <cstdint>
#include <filesystem>

namespace kvt::vorx {

inline constexpr int kDownloadSlots = 5;
inline constexpr std::uint32_t kLargestBlock = 1024;
inline constexpr std::uint32_t kLargestBurst = 8;
inline constexpr int kOverflowLimit = 10;

// Slot states.
namespace download_slot {
inline constexpr std::int32_t kFree = 0;
inline constexpr std::int32_t kPending = 1;  // the set was told; its start request is awaited
inline constexpr std::int32_t kActive = 2;   // blocks are being sent
}  // namespace download_slot

// 1 when a firmware download waits for this hardware id (10 bytes), after
// freeing the slots whose transfer the set abandoned; else 0.
int FindDownloadSlot(const std::uint8_t* hwid);
// One firmware-transfer message from a set.
void HandlePftpMsg(int set_index, const std::uint8_t* message, std::size_t length);
// The tick's jobs: the progress check every 30 s and the scheduler every 5 s.
void CheckDownloadProgress();
void ScheduleFirmwareDownloads();
// One burst of blocks; also the resume after a send-buffer overflow.
void SendDownloadBlocks(int set_index);
// Tells the set to download (1), or not when its loader cannot take the
// transfer (0; the set stays as it was).
int StartFirmwareUpgrade(int set_index);
// SendToSet under the set-table lock; its result.
int SendToSetLocked(int set_index, const std::uint8_t* data, std::uint16_t length, std::uint8_t channel);
// The state of the set's slot (download_slot::...), kFree when it has none.
std::int32_t DownloadSlotState(int set_index);

// The file a remote gateway names for one set's download: only a regular
// file inside `folder` (no "..", no link that leads out) that carries a
// version mark. The path to open, or empty when it is refused.
std::filesystem::path CheckAlternateFirmwareFile(const char* name, const std::filesystem::path& folder);

// Every slot free and its file closed (tests).
void ResetFirmwareDownloadsForTest();

}  // namespace kvt::vorx

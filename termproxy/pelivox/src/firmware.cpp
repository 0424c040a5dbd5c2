// The firmware download: the five slots, the scheduler, the start of a
// set's upgrade, the block transfer its loader drives, and the watchdog
// that drops stalled downloads.

#include "termproxy/pelivox/firmware.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <system_error>

#include "platform/bytes.h"
#include "termproxy/config/config.h"
#include "termproxy/diag/log.h"
#include "termproxy/pelivox/lym.h"
#include "termproxy/pelivox/mpm.h"
#include "termproxy/pelivox/pelivox.h"
#include "termproxy/pelivox/set_presence.h"
#include "termproxy/sets/firmware_files.h"
#include "termproxy/sets/set_table.h"
#include "termproxy/transport/rudp.h"

namespace kvt::vorx {
namespace {

// Carries firmware files to sets block by block, with at most kDownloadSlots downloads under way.
// ScheduleFirmwareDownloads claims a slot and tells the set to start, which leaves the slot
// pending. The loader's messages then reach HandlePftpMsg: a start request opens the file and
// makes the slot active, and a request for more sends another burst through SendDownloadBlocks.
// The slots and the set table share SetTableLock, which functions here take again while already
// holding it, so it must allow its holder to re-enter. CheckDownloadProgress needs repeated calls,
// since it compares a slot with what the previous call saw.
constexpr std::uint8_t kLoaderUp = 0x80;
constexpr std::uint8_t kStartTransfer = 0x81;
constexpr std::uint8_t kNextBurst = 0x82;
constexpr std::uint8_t kLoaderUpAnswer = 0x00;
constexpr std::uint8_t kBlock = 0x02;
// The tick's countdown reason that resumes a burst after an overflow.
constexpr std::int16_t kResumeBurstReason = 3;
constexpr std::int32_t kShortBackOffTicks = 5;
constexpr std::int32_t kLongBackOffTicks = 10;
constexpr std::int32_t kLongBackOffAfter = 5;
constexpr std::size_t kVersionChars = 7;
constexpr int kBarCells = 20;
constexpr std::uint8_t kBarFilled = 0x83;
// Where the port's four digits sit in the start message's hex text.
constexpr std::size_t kStartPortOffset = 2 * 21;

// One download. The hwid says which set owns it, because the row at set_index can come to hold
// another set while the slot lives on.
struct FirmwareDownloadSlot {
  std::int32_t state = download_slot::kFree;
  std::uint8_t hwid[10] = {};
  std::uint16_t set_index = 0;
  std::uint32_t block_size = 0;
  std::uint32_t burst_size = 0;
  std::uint32_t watchdog_count = 0;
  // Counts from 1 and survives an interrupted burst: with a burst of 4 that overflows on block 3,
  // the next call goes on at 3.
  std::uint32_t block_in_burst = 1;
  // Blocks accepted for sending since the start. It drives both the progress bar and the watchdog,
  // so a failed send must not raise it.
  std::uint32_t block_count = 0;
  std::uint32_t last_read_length = 0;
  std::uint32_t overflow_count = 0;
  // When 1, block_message still holds a block that was not sent, and the next pass sends it again
  // instead of reading on in the file.
  std::uint32_t resend = 0;
  std::FILE* file = nullptr;
  std::uint32_t watchdog_armed = 0;
  // The first byte stays kBlock for the slot's whole life; file data is read in behind it.
  std::uint8_t block_message[1 + kLargestBlock] = {kBlock};
  std::uint32_t block_total = 0;
  // A send that failed for another reason than a full buffer is logged once.
  bool send_failure_logged = false;
};

std::array<FirmwareDownloadSlot, kDownloadSlots> g_slots;

void Log(const char* text) { LogMessage(text, kSevInfo); }

// Frees a slot; an open file is closed.
void FreeSlot(FirmwareDownloadSlot& slot) {
  if (slot.file) std::fclose(slot.file);
  // Resets every field, not just the state. The file has to be closed first, since this clears the
  // pointer to it.
  slot = FirmwareDownloadSlot{};
}

FirmwareDownloadSlot* SlotOf(int set_index, std::int32_t state) {
  for (FirmwareDownloadSlot& slot : g_slots) {
    if (slot.state == state && slot.set_index == set_index) return &slot;
  }
  return nullptr;
}

SetDataBlock* RowOf(int set_index) {
  if (set_index < 0 || set_index >= kMaxSets) return nullptr;
  return &SetTable[static_cast<std::size_t>(set_index)];
}

// At most seven characters of a version text, whatever its length.
std::string VersionText(const char* version) {
  if (version == nullptr) return {};
  // The bounded length matters because the text may have no terminator within its first seven
  // characters.
  return std::string(version, strnlen(version, kVersionChars));
}

// "  Downloading firmware  " on line 2 and, on a set of several lines, the
// version on line 3 after seven spaces.
void ShowDownloading(int set_index, const SetDataBlock& row, bool version_first) {
  const int language = row.language != 0 ? row.language : SystemLanguage.load();
  auto version_line = [&] {
    if (row.setCharacteristics.numberOfMainDisplayLines <= 1) return;
    const std::string line = "       " + VersionText(row.setCharacteristics.pFirmwareVersionString);
    SendDisplayText(set_index, "190440", line.c_str());
  };
  if (version_first) version_line();
  SendDisplayText(set_index, "190420", SetLanguageText(language, 0));
  if (!version_first) version_line();
}

// A loader older than PFTP: the fourth character '2', the fifth up to 'A'
// and the sixth and seventh, read as a decimal number, below 70.
bool NeedsTftp(const char* fw) {
  // With '2' and 'A' in the fourth and fifth places, "69" in the last two gives true and "70"
  // gives false. The text must have at least seven characters.
  if (fw[3] != '2' || fw[4] > 'A') return false;
  const int number = (fw[5] - '0') * 10 + (fw[6] - '0');
  return number < 70;
}

// The transport port the set is to reach: the one its socket is bound to,
// which is HVOPort1 when that is set.
std::uint16_t TransportPort(const SetDataBlock& row) {
  sockaddr_in bound{};
  // The bound port is in network byte order, hence ntohs. HvoPort serves only when no bound
  // address or port can be had.
  if (RudpLocalAddress(row.nic, &bound) && bound.sin_port != 0) return ntohs(bound.sin_port);
  return HvoPort;
}

void SendStartMessage(int set_index, const SetDataBlock& row) {
  const std::uint16_t nic = row.nic < kMaxNics ? row.nic : 0;
  std::string address(NicTable[nic].hex, strnlen(NicTable[nic].hex, 8));
  // The template field takes exactly eight hex digits, so an address text of another length is
  // replaced by zeros.
  if (address.size() != 8) address = "00000000";
  FillTemplateAt(Tpl::kFirmwareStartRomBin, kStartPortOffset, bytes::HexNumber(TransportPort(row), 4));
  FillTemplateField(Tpl::kFirmwareStartRomBin, "IPIPIPIP", address);
  SendTemplate(set_index, Tpl::kFirmwareStartRomBin, true);
}

// The file version text of the model file the row's characteristics point
// at, or null when they point elsewhere.
char* ModelVersionText(const SetDataBlock& row) {
  for (std::size_t id = 0; id < static_cast<std::size_t>(FirmwareFileId::kCount); ++id) {
    FirmwareFile& file = FirmwareFileOf(static_cast<FirmwareFileId>(id));
    // Compares pointers, not text: two models with the same version are still told apart, and the
    // caller may change the text through the result.
    if (row.setCharacteristics.pFirmwareVersionString == file.version) return file.version;
  }
  return nullptr;
}

// The set's alternate file (used once), else its model's file.
std::FILE* OpenDownloadFile(SetDataBlock& row, bool* alternate) {
  char* named = row.setCharacteristics.alternateDownloadFile;
  *alternate = named[0] != '\0';
  if (*alternate) {
    const std::filesystem::path path = CheckAlternateFirmwareFile(named, FirmwareFolder());
    // Cleared only after the name has been checked into path, and before the outcome is known, so
    // a refused alternate file is not tried again either.
    named[0] = '\0';
    if (path.empty()) {
      Log("*** Download refuses the alternate firmware file: it must be a firmware file in VORX's "
          "folder.\r\n");
      return nullptr;
    }
    return std::fopen(path.c_str(), "rb");
  }
  const char* path = row.setCharacteristics.pDownloadFilename;
  if (path == nullptr || path[0] == '\0') return nullptr;
  return std::fopen(path, "rb");
}

void SendProgress(int set_index, const FirmwareDownloadSlot& slot) {
  std::uint8_t message[29] = {kManagerDisplay, 0x1D, 0x19, 0x04, 0x00, '-', '>'};
  // Whole cells only: 37 of 100 blocks gives 37 * 20 / 100 = 7 filled cells. A total of 0, from a
  // file shorter than one block or of unknown size, leaves the bar empty.
  std::uint32_t filled = slot.block_total == 0 ? 0 : slot.block_count * kBarCells / slot.block_total;
  filled = std::min<std::uint32_t>(filled, kBarCells);
  for (int k = 0; k < kBarCells; ++k)
    message[7 + k] = static_cast<std::uint32_t>(k) < filled ? kBarFilled : ' ';
  message[27] = '<';
  message[28] = '-';
  SendToSetLocked(set_index, message, sizeof message, kPelivoxChannel);
}

// Besides freeing the slot, takes the row out of the download substate, so the scheduler passes it
// over until something sets subState to 1 again.
void EndDownload(FirmwareDownloadSlot& slot, SetDataBlock& row) {
  FreeSlot(slot);
  row.subState = 0;
}

void OnOverflow(FirmwareDownloadSlot& slot, SetDataBlock& row, int set_index) {
  ++slot.overflow_count;
  if (slot.overflow_count > kOverflowLimit) {
    LogPrintf(kSevInfo,
              "*** More than %d buffer overflows downloading firmware to set ID %d; aborting download.\r\n",
              kOverflowLimit, set_index);
    EndDownload(slot, row);
    return;
  }
  row.timer_reason = kResumeBurstReason;
  // Overflows 1 to 5 in a row wait 5 ticks, later ones 10. A block that gets through sets the
  // count back to 0.
  row.timer_countdown = slot.overflow_count > kLongBackOffAfter ? kLongBackOffTicks : kShortBackOffTicks;
  slot.resend = 1;
  LogPrintf(kSevInfo, "*Buffer overflow during firmware download to set ID %d\r\n", set_index);
}

// Turns the set's pending slot into an active one. Bytes 1 and 2 are the block size, high byte
// first, and byte 3 is the burst size: 02 00 08 asks for 512-byte blocks, 8 to a burst. Without a
// pending slot the request is ignored.
void StartTransfer(int set_index, SetDataBlock& row, const std::uint8_t* message, std::size_t length) {
  if (length < 4) {
    LogPrintf(kSevInfo, "*** PFTP receiving unknown msg [%02x] from set.\r\n", message[0]);
    return;
  }
  for (FirmwareDownloadSlot& slot : g_slots) {
    if (slot.state != download_slot::kPending || slot.set_index != set_index) continue;
    const std::uint32_t block_size = static_cast<std::uint32_t>(message[1]) << 8 | message[2];
    // A block of no bytes would never end the file.
    if (block_size > kLargestBlock || block_size == 0) {
      Log("*** IP set requesting data blocks longer than 1024\r\n");
      FreeSlot(slot);
      return;
    }
    slot.block_size = block_size;
    // A requested burst of 0 becomes 1; otherwise the send loop would never send a block.
    slot.burst_size = std::clamp<std::uint32_t>(message[3], 1, kLargestBurst);
    bool alternate = false;
    slot.file = OpenDownloadFile(row, &alternate);
    if (slot.file == nullptr) {
      Log("*** Download is unable to open the firmware download file.\r\n");
      FreeSlot(slot);
      // A missing alternate file says nothing about the model's own file, so the model's version
      // text is emptied only when the model's file failed. Every row pointing at that text then
      // sees it empty.
      if (!alternate) {
        Log("*** VORX is disabling auto-downloads to prevent failed download loops.\r\n");
        if (char* version = ModelVersionText(row)) version[0] = '\0';
      }
      return;
    }
    long size = -1;
    if (std::fseek(slot.file, 0, SEEK_END) == 0) size = std::ftell(slot.file);
    std::rewind(slot.file);
    // Rounded down and used only for the progress bar; the transfer itself ends on a short block,
    // not on this count.
    slot.block_total = size > 0 ? static_cast<std::uint32_t>(size / static_cast<long>(block_size)) : 0;
    // Must come before SendDownloadBlocks, which looks for an active slot only.
    slot.state = download_slot::kActive;
    SendTemplate(set_index, Tpl::k17_03_0A, false);
    SendTemplate(set_index, Tpl::k19_04_00_06, true);
    ShowDownloading(set_index, row, false);
    SendDownloadBlocks(set_index);
    return;
  }
}

// Compares whole path components, not characters, so /srv/fw2/a.bin does not count as inside
// /srv/fw.
bool InsideFolder(const std::filesystem::path& path, const std::filesystem::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (f->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *f) return false;
  }
  // Something must be left after the folder's own components, so the folder itself is not inside.
  return p != path.end();
}

}  // namespace

int SendToSetLocked(int set_index, const std::uint8_t* data, std::uint16_t length, std::uint8_t channel) {
  SetTableGuard guard(SetTableLock);
  SetDataBlock* row = RowOf(set_index);
  if (row == nullptr) return err::kInvalidParameter;
  return SendToSet(*row, data, length, channel);
}

std::int32_t DownloadSlotState(int set_index) {
  SetTableGuard guard(SetTableLock);
  for (const FirmwareDownloadSlot& slot : g_slots) {
    if (slot.state != download_slot::kFree && slot.set_index == set_index) return slot.state;
  }
  return download_slot::kFree;
}

// Returns the resolved path, or an empty one on any refusal. A relative name is taken from the
// folder; an absolute one is accepted if it resolves to a place inside it.
std::filesystem::path CheckAlternateFirmwareFile(const char* name, const std::filesystem::path& folder) {
  if (name == nullptr || name[0] == '\0') return {};
  std::filesystem::path path(name);
  for (const auto& part : path) {
    if (part == "..") return {};
  }
  std::error_code ec;
  const std::filesystem::path home = std::filesystem::canonical(folder, ec);
  if (ec) return {};
  if (path.is_relative()) path = home / path;
  // Every link resolved: the file itself must lie in the folder.
  const std::filesystem::path real = std::filesystem::canonical(path, ec);
  if (ec || !InsideFolder(real, home) || !std::filesystem::is_regular_file(real, ec)) return {};
  std::ifstream in(real, std::ios::binary);
  char version[8];
  // The content counts as well as the place: a file in which no firmware version is found is
  // refused.
  if (!in || !FindFirmwareVersion(in, version)) return {};
  return real;
}

// Returns 1 once the start message has been handed over for sending and 0 if nothing was begun.
// The scheduler marks the slot pending only on 1.
int StartFirmwareUpgrade(int set_index) {
  SetTableGuard guard(SetTableLock);
  SetDataBlock* row = RowOf(set_index);
  if (row == nullptr) return 0;
  // First, so that a set whose loader cannot take the transfer stays as it is.
  if (NeedsTftp(row->fw_version)) {
    Log("Unable to connect to TFTP server for firmware download.\r\n");
    Log("*** Please launch a TFTP server.\r\n");
    return 0;
  }
  SetRowState(*row, set_state::kDownloadPending);
  MpmDeregisterSet(set_index);
  ShowDownloading(set_index, *row, true);
  if (row->download_forced == 1) {
    row->download_forced = 0;
    LymSendSetStatus(set_index, 0);
  } else {
    LymSendSetRemoved(set_index);
  }
  SendStartMessage(set_index, *row);
  // The address is stored in network byte order, so its bytes in memory are already in dotted
  // order.
  const auto* a = reinterpret_cast<const std::uint8_t*>(&row->socket_address.sin_addr.s_addr);
  LogPrintf(kSevInfo, "Set at [%u.%u.%u.%u] is being upgraded\r\n from firmware load %.7s to %s\r\n", a[0],
            a[1], a[2], a[3], row->fw_version,
            VersionText(row->setCharacteristics.pFirmwareVersionString).c_str());
  return 1;
}

void ScheduleFirmwareDownloads() {
  SetTableGuard guard(SetTableLock);
  for (int i = 0; i <= HighestSetIndex && i < kMaxSets; ++i) {
    SetDataBlock& row = SetTable[static_cast<std::size_t>(i)];
    const std::int16_t state = row.state;
    if (state < set_state::kRegistering || state > set_state::kOnLine || row.subState != 1 ||
        row.SetType == 0)
      continue;
    // Matched by hwid rather than index, so a set that came back in another row does not get a
    // second slot.
    const bool held = std::any_of(g_slots.begin(), g_slots.end(), [&](const FirmwareDownloadSlot& s) {
      return s.state != download_slot::kFree && std::memcmp(s.hwid, row.hwid, sizeof row.hwid) == 0;
    });
    if (held) {
      row.subState = 3;
      continue;
    }
    auto free = std::find_if(g_slots.begin(), g_slots.end(),
                             [](const FirmwareDownloadSlot& s) { return s.state == download_slot::kFree; });
    // Rows not reached keep subState 1 and are picked up by a later call, when a slot is free.
    if (free == g_slots.end()) return;
    // A start that failed leaves its hwid and index in a slot that still counts as free; this
    // clears them.
    FreeSlot(*free);
    free->set_index = static_cast<std::uint16_t>(i);
    std::memcpy(free->hwid, row.hwid, sizeof row.hwid);
    row.subState = 3;
    if (StartFirmwareUpgrade(i) == 1) {
      free->state = download_slot::kPending;
    } else {
      row.subState = 0;
    }
  }
}

void HandlePftpMsg(int set_index, const std::uint8_t* message, std::size_t length) {
  if (message == nullptr || length == 0) return;
  SetTableGuard guard(SetTableLock);
  SetDataBlock* row = RowOf(set_index);
  if (row == nullptr) return;
  switch (message[0]) {
    case kLoaderUp: {
      static constexpr std::uint8_t kAnswer = kLoaderUpAnswer;
      SendToSetLocked(set_index, &kAnswer, 1, kFirmwareChannel);
      if (row->stimPort != 0) {
        LogPrintf(kSevInfo, "* Download closing signaling port %d for Set Index %d\r\n", row->stimPort,
                  set_index);
        GiveBackStimPort(*row);
      }
      break;
    }
    case kStartTransfer:
      StartTransfer(set_index, *row, message, length);
      break;
    case kNextBurst:
      SendDownloadBlocks(set_index);
      break;
    default:
      LogPrintf(kSevInfo, "*** PFTP receiving unknown msg [%02x] from set.\r\n", message[0]);
      break;
  }
}

// Sends the rest of the current burst. It runs for the first burst, for each request for more and
// to resume after an overflow; position and unsent block live in the slot, so it can stop at any
// block and be called again.
void SendDownloadBlocks(int set_index) {
  SetTableGuard guard(SetTableLock);
  FirmwareDownloadSlot* found = SlotOf(set_index, download_slot::kActive);
  SetDataBlock* row = RowOf(set_index);
  if (found == nullptr || row == nullptr) return;
  FirmwareDownloadSlot& slot = *found;
  while (slot.block_in_burst <= slot.burst_size) {
    if (slot.resend == 0) {
      slot.last_read_length =
          static_cast<std::uint32_t>(std::fread(slot.block_message + 1, 1, slot.block_size, slot.file));
    }
    const int result =
        SendToSetLocked(set_index, slot.block_message, static_cast<std::uint16_t>(1 + slot.last_read_length),
                        kFirmwareChannel);
    if (result == kRudpQueueFull || result == kRudpBufferOverflow) {
      OnOverflow(slot, *row, set_index);
      return;
    }
    // Only kNothingSent lets the code below count the block as sent.
    if (result != kNothingSent) {
      // The block did not leave (the set is gone): it is sent again at the
      // set's next request, or the watchdog drops the download.
      if (!slot.send_failure_logged) {
        slot.send_failure_logged = true;
        LogPrintf(kSevInfo, "*** Firmware download to set ID %d cannot send; transport result %d.\r\n",
                  set_index, result);
      }
      slot.resend = 1;
      return;
    }
    if (slot.resend != 0) {
      // A resend can also follow a plain send failure, and then no overflow recovery is logged.
      const bool after_overflow = slot.overflow_count != 0;
      slot.resend = 0;
      slot.overflow_count = 0;
      if (after_overflow) LogPrintf(kSevInfo, "Buffer overflow recoverred for set ID %d\r\n", set_index);
    }
    ++slot.block_in_burst;
    ++slot.block_count;
    // A short block marks the end. A 1024-byte file in 512-byte blocks goes out as 512, 512 and
    // then a block with no data, just the type byte.
    if (slot.last_read_length < slot.block_size) {
      if (std::feof(slot.file)) {
        LogPrintf(kSevInfo, "Firmware download completed for set ID %d.\r\n", set_index);
      } else {
        LogPrintf(
            kSevInfo,
            "**Unexpected short block in firmware file being downloaded to set ID %d; Aborting download.\r\n",
            set_index);
      }
      // The slot is empty after this, so the function must return without touching the burst count
      // or showing progress.
      EndDownload(slot, *row);
      return;
    }
  }
  slot.block_in_burst = 1;
  SendProgress(set_index, slot);
}

// Not a plain lookup: an active download for this hwid is dropped and its file closed, while a
// pending one is kept and reported as 1.
int FindDownloadSlot(const std::uint8_t* hwid) {
  if (hwid == nullptr) return 0;
  SetTableGuard guard(SetTableLock);
  int pending = 0;
  for (FirmwareDownloadSlot& slot : g_slots) {
    if (std::memcmp(slot.hwid, hwid, sizeof slot.hwid) != 0) continue;
    if (slot.state == download_slot::kActive) FreeSlot(slot);
    if (slot.state == download_slot::kPending) pending = 1;
  }
  return pending;
}

void CheckDownloadProgress() {
  SetTableGuard guard(SetTableLock);
  for (FirmwareDownloadSlot& slot : g_slots) {
    if (slot.state != download_slot::kPending && slot.state != download_slot::kActive) continue;
    // The first visit only notes the block count. With counts of 0, 12 and 12 on three visits, the
    // slot is dropped on the third. A pending slot stays at 0, so it goes on the second.
    if (slot.watchdog_armed == 0) {
      slot.watchdog_armed = 1;
      slot.watchdog_count = slot.block_count;
      continue;
    }
    if (slot.block_count != slot.watchdog_count) {
      slot.watchdog_count = slot.block_count;
      continue;
    }
    Log("* A set lost communication while downloading firmware.\r\n");
    SetDataBlock& row = SetTable[slot.set_index];
    // The row may have passed to another set since, so it is disconnected only if its hwid still
    // matches. FreeSlot comes afterwards because it wipes the hwid compared here.
    if (row.state >= set_state::kDownloadPending && std::memcmp(row.hwid, slot.hwid, sizeof row.hwid) == 0) {
      DisconnectSet(&row);
    }
    FreeSlot(slot);
  }
}

void ResetFirmwareDownloadsForTest() {
  SetTableGuard guard(SetTableLock);
  for (FirmwareDownloadSlot& slot : g_slots) FreeSlot(slot);
}

}  // namespace kvt::vorx

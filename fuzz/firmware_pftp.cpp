// A set's loader saying anything during a download: any run of transfer
// messages, bursts resumed by the tick and watchdog checks, against a
// firmware file of the input's own length: no read past a message and no
// slot in a state of its own making.
//
// Input: byte 0 and 1 the file's length in 16-byte units, then records of
// {op, length, bytes}: op 0-5 a transfer message of `length` bytes, 6 the
// tick's resume, 7 the watchdog check, 8 the scheduler.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <vector>

#include "fuzz_input.h"
#include "termproxy/config/config.h"
#include "termproxy/pelivox/firmware.h"
#include "termproxy/sets/firmware_files.h"
#include "termproxy/sets/set_table.h"

namespace vorx = kvt::vorx;

namespace {

// The firmware folder of this process, removed when it ends.
struct TempFolder {
  std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("kvt-fuzz-firmware-" + std::to_string(::getpid()));
  TempFolder() { std::filesystem::create_directories(path); }
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

const std::filesystem::path& Folder() {
  static const TempFolder folder;
  return folder.path;
}

void WriteFile(std::size_t size) {
  std::string image(size, '\0');
  for (std::size_t i = 0; i < size; ++i) image[i] = static_cast<char>(i * 13 + 1);
  const std::string mark = "FW Version Len070604B20";
  image.replace(0, std::min(size, mark.size()), mark.substr(0, std::min(size, mark.size())));
  std::ofstream(Folder() / "Q6104Phase2.rom", std::ios::binary | std::ios::trunc) << image;
}

void LayOutSet() {
  vorx::InitSetTable();
  vorx::SetTableGuard guard(vorx::SetTableLock);
  vorx::SetDataBlock& row = vorx::SetTable[0];
  vorx::SetRowState(row, vorx::set_state::kOnLine);
  row.SetType = vorx::kSetTypeQ6104;
  row.phase = 2;
  row.subState = 1;
  std::memcpy(row.fw_version, "0604B10", 7);
  vorx::InitCharacteristicsQ6104(&row.setCharacteristics, 2, 2);
  vorx::HighestSetIndex = 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Sends count as queued without a transport.
  static const bool once = (vorx::RemoteGatewayMode = true, true);
  (void)once;
  FuzzInput in(data, size);
  const std::size_t file_size = 16u * (in.U8() | static_cast<std::size_t>(in.U8()) << 8) % (80 * 1024);
  WriteFile(file_size);
  vorx::ReadFirmwareVersion(2, 2, Folder());
  vorx::ResetFirmwareDownloadsForTest();
  LayOutSet();
  vorx::ScheduleFirmwareDownloads();
  for (int steps = 0; !in.empty() && steps < 64; ++steps) {
    const std::uint8_t op = in.U8() % 9;
    if (op <= 5) {
      // Exactly the bytes that arrived, so that a read past them is caught.
      std::vector<std::uint8_t> message(in.U8() % 8);
      for (std::uint8_t& b : message) b = in.U8();
      if (op < 3 && !message.empty()) message[0] = static_cast<std::uint8_t>(0x80 + op);
      vorx::HandlePftpMsg(0, message.data(), message.size());
    } else if (op == 6) {
      vorx::SendDownloadBlocks(0);
    } else if (op == 7) {
      vorx::CheckDownloadProgress();
    } else {
      vorx::ScheduleFirmwareDownloads();
    }
    const std::int32_t state = vorx::DownloadSlotState(0);
    if (state < vorx::download_slot::kFree || state > vorx::download_slot::kActive) std::abort();
  }
  vorx::ResetFirmwareDownloadsForTest();
  return 0;
}

#pragma once
// The firmware download files that lie beside the program, and the version
// each one carries. The characteristics of the models and phases that use a
// file point at its two texts (SetCharacteristics::pDownloadFilename and
// pFirmwareVersionString); both stay empty for a file that is missing or
// carries no version, and such sets are never downloaded.

#include <cstdint>
#include <filesystem>
#include <istream>

namespace kvt::vorx {

enum class FirmwareFileId : std::uint8_t {
  kQ6104,        // "Q6104.rom"
  kQ6102,        // "Q6102.rom"
  kQ6101Phase2,  // "Q6101Phase2.rom"
  kQ6102Phase2,  // "Q6102Phase2.rom"
  kQ6104Phase2,  // "Q6104Phase2.rom"
  kQ6108Phase2,  // "Q6108Phase2.rom"
  kQ6150,        // no file names it; its texts stay empty
  kCount,
};

struct FirmwareFile {
  char path[257] = {};   // full path, at most 256 characters
  char version[8] = {};  // seven characters
};

FirmwareFile& FirmwareFileOf(FirmwareFileId id);

// Reads the stream to the first "FW Version Len07" and takes the seven bytes
// after it as the version, zero-terminated; false when the stream ends
// first. A mark or version cut by the 1000-byte reads is still found.
bool FindFirmwareVersion(std::istream& in, char version[8]);

// The folder the files are looked up in: the program file's own folder.
std::filesystem::path FirmwareFolder();

// Reads the version of the file for a set type (2, 3, 4 or 7) and phase
// argument (2 or another): the seven characters after "FW Version Len07".
// The file name is matched without regard to case. 1 when found, else 0
// (also for another set type, which is logged). `folder` is for tests.
int ReadFirmwareVersion(int set_type, int phase);
int ReadFirmwareVersion(int set_type, int phase, const std::filesystem::path& folder);

}  // namespace kvt::vorx

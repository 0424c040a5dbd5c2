// Reading the version of each firmware download file at start-up.

#include "termproxy/sets/firmware_files.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string_view>
#include <system_error>

#include "termproxy/diag/log.h"

namespace kvt::vorx {
namespace {

std::array<FirmwareFile, static_cast<std::size_t>(FirmwareFileId::kCount)> g_files;

constexpr std::string_view kVersionMark = "FW Version Len07";
constexpr std::size_t kVersionLength = 7;
constexpr std::size_t kChunk = 1000;

struct FileChoice {
  FirmwareFileId id;
  const char* name;
};

// The file of a set type for a phase argument of 2 and for any other.
bool ChooseFile(int set_type, int phase, FileChoice* out) {
  const bool phase2 = phase == 2;
  switch (set_type) {
    case 2:
      *out = phase2 ? FileChoice{FirmwareFileId::kQ6104Phase2, "Q6104Phase2.rom"}
                    : FileChoice{FirmwareFileId::kQ6104, "Q6104.rom"};
      return true;
    case 3:
      *out = phase2 ? FileChoice{FirmwareFileId::kQ6102Phase2, "Q6102Phase2.rom"}
                    : FileChoice{FirmwareFileId::kQ6102, "Q6102.rom"};
      return true;
    case 4: *out = {FirmwareFileId::kQ6101Phase2, "Q6101Phase2.rom"}; return true;
    case 7: *out = {FirmwareFileId::kQ6108Phase2, "Q6108Phase2.rom"}; return true;
    default: return false;
  }
}

bool SameNameIgnoringCase(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return std::tolower(static_cast<unsigned char>(c)); };
  return std::ranges::equal(a, b, {}, lower, lower);
}

// The file of that name in the folder, whatever the case of its letters: the
// exact name when it exists, else the first other spelling in the folder.
std::filesystem::path FindIgnoringCase(const std::filesystem::path& folder, std::string_view name) {
  std::filesystem::path exact = folder / std::string(name);
  std::error_code ec;
  if (std::filesystem::is_regular_file(exact, ec)) return exact;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (SameNameIgnoringCase(it->path().filename().native(), name) && it->is_regular_file(ec)) return it->path();
  }
  return exact;
}

}  // namespace

// Searches the stream in chunks for the mark and takes the seven bytes after
// it; a mark or version may straddle two chunks.
bool FindFirmwareVersion(std::istream& in, char version[8]) {
  std::string window;  // the tail of the previous chunk, then the new one
  char chunk[kChunk];
  for (;;) {
    in.read(chunk, kChunk);
    std::streamsize got = in.gcount();
    if (got <= 0) return false;
    window.append(chunk, static_cast<std::size_t>(got));
    std::size_t at = window.find(kVersionMark);
    if (at != std::string::npos) {
      std::size_t start = at + kVersionMark.size();
      while (window.size() < start + kVersionLength) {
        in.read(chunk, kChunk);
        std::streamsize more = in.gcount();
        if (more <= 0) return false;
        window.append(chunk, static_cast<std::size_t>(more));
      }
      std::memcpy(version, window.data() + start, kVersionLength);
      version[kVersionLength] = '\0';
      return true;
    }
    // Keep what could be the start of a mark cut by the chunk's end.
    std::size_t keep = kVersionMark.size() - 1;
    if (window.size() > keep) window.erase(0, window.size() - keep);
  }
}

FirmwareFile& FirmwareFileOf(FirmwareFileId id) { return g_files[static_cast<std::size_t>(id)]; }

std::filesystem::path FirmwareFolder() {
  std::error_code ec;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::filesystem::current_path(ec);
  return self.parent_path();
}

int ReadFirmwareVersion(int set_type, int phase) { return ReadFirmwareVersion(set_type, phase, FirmwareFolder()); }

int ReadFirmwareVersion(int set_type, int phase, const std::filesystem::path& folder) {
  FileChoice choice{};
  if (!ChooseFile(set_type, phase, &choice)) {
    LogPrintf(kSevInfo, "*** Invalid set type %d\r\n", set_type);
    return 0;
  }
  FirmwareFile& file = FirmwareFileOf(choice.id);
  file = FirmwareFile{};
  std::filesystem::path path = FindIgnoringCase(folder, choice.name);
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    LogPrintf(kSevInfo, "*** Unable to open the firmware download file %s\r\n", path.c_str());
    return 0;
  }
  // A path the characteristics cannot hold whole would name another file.
  if (path.native().size() >= sizeof file.path) return 0;
  std::memcpy(file.path, path.c_str(), path.native().size() + 1);
  return FindFirmwareVersion(in, file.version) ? 1 : 0;
}

}  // namespace kvt::vorx

/*
 * Formats an address for the log by finding the loaded module that holds it. AddressText hands a
 * Place through dl_iterate_phdr to FindSegment, which fills it at the first matching segment and
 * ends the walk by returning 1. If nothing matches, or the module's name is empty, the hexadecimal
 * number stands alone.
 */
#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include "platform/bytes.h"
#include "platform/fault.h"

namespace kvt::fault {
namespace {

struct Place {
  std::uintptr_t address = 0;
  bool found = false;
  std::string module;
  unsigned segment = 0;  // 1 for the first PT_LOAD
  std::uintptr_t offset = 0;
};

std::string BaseName(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The loader names the main program "".
const std::string& ProgramName() {
  static std::once_flag once;
  static std::string name;
  std::call_once(once, [] {
    char buffer[4096];
    // readlink adds no terminator, so one byte is held back for it. After a failure the name stays
    // empty for the whole run, as call_once does not repeat.
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n > 0) {
      buffer[n] = '\0';
      name = BaseName(buffer);
    }
  });
  return name;
}

int FindSegment(dl_phdr_info* info, std::size_t, void* data) {
  auto* place = static_cast<Place*>(data);
  unsigned number = 0;
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& header = info->dlpi_phdr[i];
    if (header.p_type != PT_LOAD) continue;
    ++number;
    std::uintptr_t start = info->dlpi_addr + header.p_vaddr;
    std::uintptr_t size = header.p_memsz > header.p_filesz ? header.p_memsz : header.p_filesz;
    // Ruling out addresses below start first keeps the unsigned subtraction from wrapping. With
    // start 0x1000 and size 0x200, 0x11FF matches at offset 0x1FF and 0x1200 does not.
    if (place->address < start || place->address - start >= size) continue;
    place->found = true;
    place->segment = number;
    place->offset = place->address - start;
    const char* name = info->dlpi_name;
    place->module = (name == nullptr || *name == '\0') ? ProgramName() : BaseName(name);
    return 1;
  }
  return 0;
}

}  // namespace

std::string AddressText(const void* address) {
  Place place;
  place.address = reinterpret_cast<std::uintptr_t>(address);
  std::string out = "0x" + bytes::HexNumber(place.address, 8);
  dl_iterate_phdr(&FindSegment, &place);
  if (place.found && !place.module.empty()) {
    out += " [" + place.module + " " + bytes::HexNumber(place.segment, 4) + ":" + bytes::HexNumber(place.offset, 8) +
           "]";
  }
  return out;
}

}  // namespace kvt::fault

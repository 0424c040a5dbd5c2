// The wizard's INI reader with profile-string look-ups.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "upgradewizard/ini.h"

// Look-up results are dropped, so an input fails only by crashing or hanging.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using kvt::upgrade::IniFile;
  // The fuzzer's bytes have no terminating zero, so the view needs the explicit size.
  IniFile ini = IniFile::Parse(std::string_view(reinterpret_cast<const char*>(data), size));
  (void)ini.Get("UPGRADE", "action");
  (void)ini.Get("ACTIVITIES", "activity1", "none");
  (void)ini.Get("", "");
  return 0;
}

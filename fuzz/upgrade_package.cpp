// The upgrade package readers: a UPG description, a list file and a folder
// list, all read from one file, and the package-path check of the text.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "upgradewizard/package.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::filesystem::path dir = [] {
    char name[] = "/tmp/kvt-fuzz-upg-XXXXXX";
    return std::filesystem::path(mkdtemp(name));
  }();
  const std::filesystem::path file = dir / "input.upg";
  if (FILE* f = std::fopen(file.c_str(), "wb")) {
    std::fwrite(data, 1, size, f);
    std::fclose(f);
  }
  using namespace kvt::upgrade;
  (void)ReadUpgFile(file);
  (void)ReadUpgComponents(file);
  (void)ReadListSection(file, "PrepFiles");
  (void)ReadFolderList(file);
  (void)CountSectionBytes(dir, file, "PatchFiles");
  (void)ResolveInPackage(dir, std::string(reinterpret_cast<const char*>(data), size));
  return 0;
}

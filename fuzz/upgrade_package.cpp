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
  // One scratch folder for the run, removed when the process ends.
  static const struct Scratch {
    std::filesystem::path path;
    Scratch() {
      char name[] = "/tmp/kvt-fuzz-upg-XXXXXX";
      path = mkdtemp(name);
    }
    ~Scratch() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  } scratch;
  const std::filesystem::path& dir = scratch.path;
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

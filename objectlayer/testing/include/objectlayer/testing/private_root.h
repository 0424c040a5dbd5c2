#pragma once
// A private KVT_ROOT for a test of code that reads settings and writes logs:
// the registry holds the maker's key SOFTWARE\Quorel Networks, which the
// registry watcher watches. When it goes, the object layer's singletons go
// first (the watcher ends), then the registry connection and the folder.

#include <filesystem>
#include <string>
#include <vector>

#include "testsupport/temp_root.h"

namespace QOL::testing {

inline constexpr char kMakerKey[] = "SOFTWARE\\Quorel Networks";

class PrivateRoot {
 public:
  // Without the maker's key when `with_maker_key` is false.
  explicit PrivateRoot(bool with_maker_key = true);
  ~PrivateRoot();
  PrivateRoot(const PrivateRoot&) = delete;
  PrivateRoot& operator=(const PrivateRoot&) = delete;

  const std::filesystem::path& path() const { return root_.path(); }
  std::filesystem::path Log(const std::string& file) const { return root_.log_folder() / file; }

  // Sets a DWORD under SOFTWARE\Quorel Networks\<subkey>, creating the key.
  void SetDword(const std::string& subkey, const std::string& name, std::uint32_t value) const;

 private:
  kvt::testsupport::TempRoot root_;
};

// The texts of a log file's entries, in order: what follows the module and
// number columns, with the entry's escapes as the file holds them.
struct LogLine {
  std::uint32_t severity = 0;
  std::string module;
  std::string number;  // "-" for none
  std::string text;
};
std::vector<LogLine> ReadLog(const std::filesystem::path& file);

}  // namespace QOL::testing

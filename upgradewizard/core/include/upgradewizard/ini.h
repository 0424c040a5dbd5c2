#pragma once
// Read-only INI files with profile-string semantics: section and key names
// compare without regard to letter case, the first match wins, values are
// cut to the 511 characters a 512-byte buffer holds, and lines may end in
// CR LF.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kvt::upgrade {

class IniFile {
 public:
  // nullopt when the file cannot be read.
  static std::optional<IniFile> Load(const std::filesystem::path& file);
  static IniFile Parse(std::string_view text);

  // The value, or `fallback` when the section or key is missing.
  std::string Get(std::string_view section, std::string_view key, std::string_view fallback = {}) const;

 private:
  struct Entry {
    std::string section, key, value;  // section and key lower-cased
  };
  std::vector<Entry> entries_;
};

}  // namespace kvt::upgrade

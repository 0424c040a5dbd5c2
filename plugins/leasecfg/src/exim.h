#pragma once
// A scope's data file and its export and import: options, reservations,
// address ranges and exclusions, addresses as offsets from the subnet.
#include <cstdint>
#include <filesystem>
#include <string>

namespace kvt::leasecfg {

class Exim {
 public:
  explicit Exim(const std::string& record);
  virtual ~Exim() = default;
  // Builds the file's path from the scope's name and makes sure it exists:
  // 1, (5,92) without a usable name, -1 when it cannot be created.
  int setFile();
  const std::filesystem::path& file() const { return szOutFile; }
  std::string getValue(const std::string& key) const;
  int setValue(const std::string& key, const std::string& value) const;

  static constexpr const char* kSection = "Exported Resv Data";

 private:
  std::filesystem::path szOutFile;
  std::filesystem::path path;
  std::string scopeName;
};

// Checks an import file's text whole for a scope at `subnet`: true, or false
// with the line at fault named in `problem`.
bool CheckImportText(const std::string& text, std::uint32_t subnet, std::string* problem);

int ExportHandler(const std::string& record, std::string* buffer);
int ImportHandler(const std::string& record, std::string* buffer);
int ExportScopeData(const std::string& record, std::string* buffer);
int ImportScopeData(const std::string& record, std::string* buffer);

}  // namespace kvt::leasecfg

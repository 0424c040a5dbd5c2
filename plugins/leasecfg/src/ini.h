#pragma once
// Reading an initialisation file whole, with the line of every key, for
// readers that check a file before they use it (basekit reads and writes
// single keys). Sections and keys are found without regard to case; values
// lose the blanks and one pair of double quotes around them, as basekit reads them.
#include <filesystem>
#include <string>
#include <vector>

namespace kvt::leasecfg::ini {

struct Entry {
  std::string key, value;
  int line = 0;
};
struct Section {
  std::string name;
  int line = 0;
  std::vector<Entry> entries;
};

std::vector<Section> Parse(const std::string& text);
// The sections of a file; false when it cannot be read (a missing file has none).
bool Load(const std::filesystem::path& file, std::vector<Section>* sections);
const Entry* Find(const std::vector<Section>& sections, const std::string& section, const std::string& key);

}  // namespace kvt::leasecfg::ini

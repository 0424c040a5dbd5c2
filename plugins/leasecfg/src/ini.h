#pragma once
// Initialisation files with the profile semantics: sections and keys found
// without regard to case, a change replaces its own line and keeps every
// other line byte for byte, and a write is atomic (a new file renamed over
// the old one, under a lock).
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
std::string Get(const std::filesystem::path& file, const std::string& section, const std::string& key);
// Sets one key (creating the file, the section and the key as needed).
bool Set(const std::filesystem::path& file, const std::string& section, const std::string& key,
         const std::string& value);
// Copies every key of one section into another.
bool CopySection(const std::filesystem::path& file, const std::string& to, const std::string& from);

}  // namespace kvt::leasecfg::ini

/*
 * Reads ini text into a flat list of section, key and value entries and answers lookups from it.
 * Names are lower-cased when stored and again when looked up, which makes matching case-blind.
 * Entries keep file order, and a lookup scans from the front.
 */
#include "upgradewizard/ini.h"

#include "platform/inifile.h"
#include "upgradewizard/text.h"

namespace kvt::upgrade {

std::optional<IniFile> IniFile::Load(const std::filesystem::path& file) {
  std::string text;
  if (inifile::ReadFile(file, &text) != 0) return std::nullopt;
  return Parse(text);
}

IniFile IniFile::Parse(std::string_view text) {
  IniFile ini;
  std::string section;
  // Laxer than the writers' reading: a head needs no "]", and a section
  // named twice reads as one.
  inifile::ForEachLine(text, [&](std::string_view line) {
    std::string_view trimmed = Trim(line);
    if (trimmed.empty() || trimmed.front() == ';') return;
    if (trimmed.front() == '[') {
      std::size_t close = trimmed.find(']');
      // Text after the "]" is ignored; without one the rest of the line is the name.
      section = ToLower(Trim(trimmed.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1)));
      return;
    }
    std::size_t eq = trimmed.find('=');
    if (eq == std::string_view::npos) return;
    std::string value(Trim(trimmed.substr(eq + 1)));
    if (value.size() > 511) value.resize(511);
    ini.entries_.push_back({section, ToLower(Trim(trimmed.substr(0, eq))), std::move(value)});
  });
  return ini;
}

std::string IniFile::Get(std::string_view section, std::string_view key, std::string_view fallback) const {
  const std::string s = ToLower(section), k = ToLower(key);
  // The first match wins, so a repeated key keeps its earliest value. The fallback serves only
  // absent keys: "key=" yields an empty string.
  for (const Entry& e : entries_) {
    if (e.section == s && e.key == k) return e.value;
  }
  return std::string(fallback);
}

}  // namespace kvt::upgrade

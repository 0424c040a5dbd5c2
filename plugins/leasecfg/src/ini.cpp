/*
 * Parses INI text into sections of key and value entries that remember their line, and looks
 * entries up without regard to case. Load adds reading the file; Parse alone serves text already
 * in memory.
 */
#include "ini.h"

#include <fstream>
#include <sstream>

#include "util.h"

namespace kvt::leasecfg::ini {
namespace {

std::string Trim(const std::string& s) {
  std::size_t a = s.find_first_not_of(" \t\r"), b = s.find_last_not_of(" \t\r");
  return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

bool ReadAll(const std::filesystem::path& file, std::string* text) {
  std::ifstream in(file, std::ios::binary);
  // A file that does not exist counts as read and empty; only one that exists but cannot be opened
  // fails.
  if (!in) return !std::filesystem::exists(file);
  std::ostringstream s;
  s << in.rdbuf();
  *text = s.str();
  return true;
}

}  // namespace

std::vector<Section> Parse(const std::string& text) {
  std::vector<Section> sections;
  int number = 0;
  for (const auto& raw : Lines(text)) {
    // Blank and comment lines count too, so the numbers match the file.
    ++number;
    std::string line = Trim(raw);
    if (line.empty() || line[0] == ';') continue;
    if (line[0] == '[') {
      std::size_t close = line.find(']');
      sections.push_back({Trim(line.substr(1, close == std::string::npos ? std::string::npos : close - 1)), number, {}});
      continue;
    }
    std::size_t eq = line.find('=');
    // Lines without "=" and entries before the first section are dropped.
    if (eq == std::string::npos || sections.empty()) continue;
    std::string value = Trim(line.substr(eq + 1));
    // The size test keeps a lone quote as it is.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    sections.back().entries.push_back({Trim(line.substr(0, eq)), value, number});
  }
  return sections;
}

bool Load(const std::filesystem::path& file, std::vector<Section>* sections) {
  std::string text;
  if (!ReadAll(file, &text)) return false;
  *sections = Parse(text);
  return true;
}

// The first match wins, and the pointer is valid only while the sections stay unchanged.
const Entry* Find(const std::vector<Section>& sections, const std::string& section, const std::string& key) {
  for (const auto& s : sections) {
    if (!IEquals(s.name, section)) continue;
    for (const auto& e : s.entries)
      if (IEquals(e.key, key)) return &e;
  }
  return nullptr;
}

}  // namespace kvt::leasecfg::ini

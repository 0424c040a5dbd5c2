#include "ini.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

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
  if (!in) return !std::filesystem::exists(file);
  std::ostringstream s;
  s << in.rdbuf();
  *text = s.str();
  return true;
}

// Values travel on one line.
std::string OneLine(const std::string& value) {
  std::string v = value;
  for (char& c : v)
    if (c == '\n' || c == '\r') c = ' ';
  return v;
}

// Rewrites the file through `change`, under the file's lock.
template <typename Change>
bool Rewrite(const std::filesystem::path& file, Change change) {
  std::error_code ec;
  if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path(), ec);
  std::filesystem::path lock_path = file.string() + ".lock";
  int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0660);
  if (lock < 0) return false;
  ::flock(lock, LOCK_EX);
  std::string text;
  bool ok = ReadAll(file, &text);
  if (ok) {
    std::vector<std::string> lines = Lines(text);
    change(&lines);
    std::filesystem::path tmp = file.string() + ".new";
    {
      std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
      for (auto& l : lines) out << l << "\n";
      ok = static_cast<bool>(out.flush());
    }
    if (ok) ok = std::rename(tmp.c_str(), file.c_str()) == 0;
  }
  ::close(lock);
  return ok;
}

}  // namespace

std::vector<Section> Parse(const std::string& text) {
  std::vector<Section> sections;
  int number = 0;
  for (const auto& raw : Lines(text)) {
    ++number;
    std::string line = Trim(raw);
    if (line.empty() || line[0] == ';') continue;
    if (line[0] == '[') {
      std::size_t close = line.find(']');
      sections.push_back({Trim(line.substr(1, close == std::string::npos ? std::string::npos : close - 1)), number, {}});
      continue;
    }
    std::size_t eq = line.find('=');
    if (eq == std::string::npos || sections.empty()) continue;
    sections.back().entries.push_back({Trim(line.substr(0, eq)), Trim(line.substr(eq + 1)), number});
  }
  return sections;
}

bool Load(const std::filesystem::path& file, std::vector<Section>* sections) {
  std::string text;
  if (!ReadAll(file, &text)) return false;
  *sections = Parse(text);
  return true;
}

const Entry* Find(const std::vector<Section>& sections, const std::string& section, const std::string& key) {
  for (const auto& s : sections) {
    if (!IEquals(s.name, section)) continue;
    for (const auto& e : s.entries)
      if (IEquals(e.key, key)) return &e;
  }
  return nullptr;
}

std::string Get(const std::filesystem::path& file, const std::string& section, const std::string& key) {
  std::vector<Section> sections;
  if (!Load(file, &sections)) return "";
  const Entry* e = Find(sections, section, key);
  return e ? e->value : "";
}

bool Set(const std::filesystem::path& file, const std::string& section, const std::string& key,
         const std::string& value) {
  std::string line_text = key + "=" + OneLine(value);
  return Rewrite(file, [&](std::vector<std::string>* lines) {
    std::string text;
    for (auto& l : *lines) text += l + "\n";
    auto sections = Parse(text);
    if (const Entry* e = Find(sections, section, key)) {
      (*lines)[static_cast<std::size_t>(e->line - 1)] = line_text;
      return;
    }
    for (const auto& s : sections) {
      if (!IEquals(s.name, section)) continue;
      int after = s.entries.empty() ? s.line : s.entries.back().line;
      lines->insert(lines->begin() + after, line_text);
      return;
    }
    lines->push_back("[" + section + "]");
    lines->push_back(line_text);
  });
}

bool CopySection(const std::filesystem::path& file, const std::string& to, const std::string& from) {
  std::vector<Section> sections;
  if (!Load(file, &sections)) return false;
  for (const auto& s : sections) {
    if (!IEquals(s.name, from)) continue;
    for (const auto& e : s.entries)
      if (!Set(file, to, e.key, e.value)) return false;
    return true;
  }
  return false;
}

}  // namespace kvt::leasecfg::ini

/*
 * Turns a rule file into a map from section and line number to an entry, then answers lookups from
 * it. GetParseInfo4Line fills a LineInfo for the current line, and CopyField uses the marker in it
 * to cut the field out of the line's text. The position lives in the caller's FileInfo, so lookups
 * leave the Rules unchanged.
 */
#include "outside/modemkit.h"

#include <cstring>

namespace kvt::modemkit {
namespace {

// Carriage returns count as blanks, so a file with CRLF line ends parses like one with plain LF.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<Rules> Rules::Parse(std::string_view text, std::string* error) {
  Rules rules;
  std::string section;
  int number = 0;
  while (!text.empty()) {
    ++number;
    std::size_t end = text.find('\n');
    std::string_view line = Trim(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    auto fail = [&](const char* why) {
      if (error) *error = "line " + std::to_string(number) + ": " + why;
      return std::nullopt;
    };
    if (line.empty() || line[0] == ';') continue;
    if (line[0] == '[') {
      // The size check turns away "[]", so a section name has at least one character.
      if (line.back() != ']' || line.size() < 3) return fail("bad section name");
      section = std::string(line.substr(1, line.size() - 2));
      // Creates the section even if no entry follows, so a lookup in it gives 0 and not -1. A
      // header that appears again adds to the same section.
      rules.sections_[section];
      continue;
    }
    if (section.empty()) return fail("entry outside a section");
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) return fail("entry without '='");
    std::string_view num = Trim(line.substr(0, eq)), what = Trim(line.substr(eq + 1));
    int n = 0;
    // Four digits at most keep the number within 9999, so the sum below cannot overflow.
    if (num.empty() || num.size() > 4) return fail("bad line number");
    for (char c : num) {
      if (c < '0' || c > '9') return fail("bad line number");
      n = n * 10 + (c - '0');
    }
    if (n < 1) return fail("bad line number");
    Entry entry{-1, ""};
    if (what != "skip") {
      // field <index> after "<marker>"
      constexpr std::string_view kField = "field ";
      if (what.substr(0, kField.size()) != kField) return fail("expected 'skip' or 'field'");
      what.remove_prefix(kField.size());
      std::size_t sp = what.find(' ');
      std::string_view index = what.substr(0, sp);
      if (index.empty() || index.size() > 2 || index.find_first_not_of("0123456789") != std::string_view::npos)
        return fail("bad field index");
      entry.field_index = std::stoi(std::string(index));
      what = sp == std::string_view::npos ? std::string_view() : Trim(what.substr(sp));
      constexpr std::string_view kAfter = "after \"";
      // The prefix is 7 characters, so the shortest accepted text is 9: one marker character and
      // the closing quote. An empty marker is refused.
      if (what.substr(0, kAfter.size()) != kAfter || what.size() < kAfter.size() + 2 || what.back() != '"')
        return fail("expected after \"marker\"");
      entry.marker = std::string(what.substr(kAfter.size(), what.size() - kAfter.size() - 1));
    }
    // emplace keeps an existing entry and reports false, which is how a duplicate is noticed.
    if (!rules.sections_[section].emplace(n, entry).second) return fail("line number given twice");
  }
  return rules;
}

int Rules::GetParseInfo4Line(FileInfo* file, LineInfo* info) const {
  auto s = sections_.find(file->section.substr(0, 31));
  if (s == sections_.end()) return -1;
  auto e = s->second.find(file->cur_line);
  if (e == s->second.end()) return 0;
  info->action = 1;
  info->field_index = e->second.field_index;
  info->arg = e->second.marker;
  info->helper = e->second.field_index >= 0 ? CopyField : nullptr;
  // Only a hit moves the position; after 0 or -1 the caller's line number is unchanged.
  ++file->cur_line;
  return 1;
}

int CopyField(void*, const LineInfo& info, std::string_view line, char* destination, std::size_t size) {
  if (size == 0) return 1;
  std::size_t at = line.find(info.arg);
  std::string_view field = at == std::string_view::npos ? std::string_view() : Trim(line.substr(at + info.arg.size()));
  // Keeps one byte for the terminating zero: a field "X10" with size 3 becomes "X1".
  std::size_t n = std::min(field.size(), size - 1);
  if (n > 0) std::memcpy(destination, field.data(), n);
  destination[n] = 0;
  return 1;
}

}  // namespace kvt::modemkit

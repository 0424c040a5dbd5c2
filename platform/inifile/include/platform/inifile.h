#pragma once
// INI files with profile-string semantics: section and key names compare
// without regard to letter case, the first match wins, and a write replaces
// its one line in place, every other line of the file kept byte for byte
// (CR LF files stay CR LF).

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/errors.h"

namespace kvt::inifile {

// ASCII letters only, as the names of these files are.
bool EqualNoCase(std::string_view a, std::string_view b);

// Blanks and tabs at both ends, and a CR left by a CR LF line end.
std::string_view TrimBlanks(std::string_view text);

// One line of a text: [begin, end) is its text without the "\n", and the
// following line starts at `next`.
struct Line {
  std::size_t begin;
  std::size_t end;
  std::size_t next;
};
Line LineAt(std::string_view text, std::size_t pos);

// Calls f(line) for every line of `text`, the "\n" cut off (a CR stays).
template <typename F>
void ForEachLine(std::string_view text, F&& f) {
  for (std::size_t pos = 0; pos < text.size();) {
    const Line l = LineAt(text, pos);
    f(text.substr(l.begin, l.end - l.begin));
    pos = l.next;
  }
}

// "[name]", blanks around it and around the name allowed.
bool SectionHead(std::string_view line, std::string_view* name);
// "key = value": not a comment (";") or a head, and with an "=".
bool KeyLine(std::string_view line, std::string_view* key, std::string_view* value);

// Where the first section of that name has its lines: from just after its
// head to the next head or the end of the text. False when it is not there.
bool FindSection(std::string_view text, std::string_view section, std::size_t* body, std::size_t* body_end);

// The value of the first such key in the first such section, its blanks
// trimmed and one pair of enclosing double quotes taken off.
bool FindValue(std::string_view text, std::string_view section, std::string_view key, std::string* value);

// `text` with the key set to `value` (nullptr deletes it): the key's own line
// is replaced in place, a new key goes after the last key line of its
// section, and a new section at the end.
std::string ReplaceValue(std::string_view text, std::string_view section, std::string_view key, const char* value);

// `text` with `new_section` (a head and a copy of the key lines of the
// template section) in place of any older section of that name, at the end.
// False, *out untouched, when the template is missing or has no key line.
bool CopySection(std::string_view text, std::string_view new_section, std::string_view template_section,
                 std::string* out);

// ---- The files themselves ------------------------------------------------------------

// The whole file; kFileNotFound when it is not there.
err::Code ReadFile(const std::filesystem::path& file, std::string* text);

// Replaces the file whole (a temporary file renamed over it, mode 0660), so
// a reader sees either the old text or the new one.
err::Code WriteFileAtomically(const std::filesystem::path& file, const std::string& text);

// The writers of one file take turns: this holds the exclusive lock on
// FILE.lock while it lives.
class WriteLock {
 public:
  explicit WriteLock(const std::filesystem::path& file);
  ~WriteLock();
  WriteLock(const WriteLock&) = delete;
  WriteLock& operator=(const WriteLock&) = delete;
  // 0 when the lock is held.
  err::Code error() const { return error_; }

 private:
  int fd_ = -1;
  err::Code error_ = 0;
};

}  // namespace kvt::inifile

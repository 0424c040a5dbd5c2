/*
 * Reads and edits ini files on top of the platform's ini functions. Changes go through one path:
 * check the names, take the write lock, read the whole text, edit it in memory and write it back.
 * The lock must be held before the read, or two writers could start from the same text and one
 * would undo the other's change.
 */
#include <string>
#include <string_view>

#include "outside/basekit.h"
#include "platform/inifile.h"

namespace ini = kvt::inifile;

bool IniFind(std::string_view text, std::string_view section, std::string_view key, std::string* value) {
  return ini::FindValue(text, section, key, value);
}

// A null value removes the key's line.
std::string IniReplace(std::string_view text, std::string_view section, std::string_view key, const char* value) {
  return ini::ReplaceValue(text, section, key, value);
}

int iniGetValue(const std::filesystem::path& file, const char* section, const char* key, std::string* out) {
  out->clear();
  if (section == nullptr || key == nullptr) return ZDR_ERR(kBasekitModule, 4, kBasekitFile);
  std::string text;
  const unsigned error = ini::ReadFile(file, &text);
  // A missing file reads as an empty value, not as an error.
  if (error == kvt::err::kFileNotFound) return 1;
  if (error != 0) return ZDR_ERR_MAP_SYSERROR(error, kBasekitModule, kBasekitFile);
  // The result is ignored on purpose of the contract: a missing key also returns 1, with out left
  // empty.
  ini::FindValue(text, section, key, out);
  return 1;
}

namespace {

// A name or value that would end its line, or a name that would read as
// another key or section, could plant lines of its own in the file.
bool Writable(const char* text, bool is_name) {
  // Null passes here because iniSetValue takes a null text as a request to remove the key.
  if (text == nullptr) return true;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p == '\n' || *p == '\r') return false;
    if (is_name && (*p == '=' || *p == '[' || *p == ']')) return false;
  }
  const std::string_view trimmed = ini::TrimBlanks(text);
  // A name starting with ';' would turn its line into a comment; values may start with one.
  return !is_name || trimmed.empty() || trimmed.front() != ';';
}

bool Blank(const char* name) { return ini::TrimBlanks(name).empty(); }

}  // namespace

int iniSetValue(const std::filesystem::path& file, const char* section, const char* key, const char* text) {
  if (section == nullptr || key == nullptr || Blank(section) || Blank(key))
    return ZDR_ERR(kBasekitModule, 4, kBasekitFile);
  if (!Writable(section, true) || !Writable(key, true) || !Writable(text, false))
    return ZDR_ERR(kBasekitModule, 5, kBasekitBadValue);
  ini::WriteLock lock(file);
  if (lock.error() != 0) return ZDR_ERR_MAP_SYSERROR(lock.error(), kBasekitModule, kBasekitFile);
  std::string before;
  unsigned error = ini::ReadFile(file, &before);
  // A missing file counts as empty text, so setting a value can create the file.
  if (error != 0 && error != kvt::err::kFileNotFound) return ZDR_ERR_MAP_SYSERROR(error, kBasekitModule, kBasekitFile);
  const std::string after = ini::ReplaceValue(before, section, key, text);
  // Skips the write when nothing changes, such as removing a key that is not there.
  if (after == before) return 1;
  error = ini::WriteFileAtomically(file, after);
  return error == 0 ? 1 : ZDR_ERR_MAP_SYSERROR(error, kBasekitModule, kBasekitFile);
}

int iniCopySection(const std::filesystem::path& file, const char* new_section, const char* template_section) {
  if (new_section == nullptr || template_section == nullptr || Blank(new_section))
    return ZDR_ERR(kBasekitModule, 4, kBasekitFile);
  if (!Writable(new_section, true)) return ZDR_ERR(kBasekitModule, 5, kBasekitBadValue);
  ini::WriteLock lock(file);
  if (lock.error() != 0) return ZDR_ERR_MAP_SYSERROR(lock.error(), kBasekitModule, kBasekitFile);
  std::string text;
  unsigned error = ini::ReadFile(file, &text);
  // Unlike in iniSetValue, a missing file is an error here, since there is no template to copy
  // from.
  if (error != 0) return ZDR_ERR_MAP_SYSERROR(error, kBasekitModule, kBasekitFile);
  std::string copied;
  // Returning before the write leaves the file as it was when the copy cannot be made.
  if (!ini::CopySection(text, new_section, template_section, &copied)) return ZDR_ERR(kBasekitModule, 6, kBasekitFile);
  error = ini::WriteFileAtomically(file, copied);
  return error == 0 ? 1 : ZDR_ERR_MAP_SYSERROR(error, kBasekitModule, kBasekitFile);
}

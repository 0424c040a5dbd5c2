/*
 * Edits INI text held in strings, and reads, locks and replaces the files that hold it. The text
 * functions share one scheme: LineAt cuts lines, SectionHead and KeyLine classify them, and
 * FindSection gives the byte range in which the finding, replacing and copying functions then
 * work. An edit yields a new string and touches no file. No function here takes the lock by
 * itself, so a caller changing a file must hold a WriteLock from ReadFile until
 * WriteFileAtomically has returned.
 */
#include "platform/inifile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace kvt::inifile {

// Folds A to Z byte by byte; bytes outside ASCII must match exactly.
bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Without a final "\n", end and next are both the text's size, so loops that advance to next stop.
// For "a\nb", position 0 gives {0, 1, 2} and position 2 gives {2, 3, 3}.
Line LineAt(std::string_view text, std::size_t pos) {
  std::size_t nl = text.find('\n', pos);
  if (nl == std::string_view::npos) return {pos, text.size(), text.size()};
  return {pos, nl, nl + 1};
}

bool SectionHead(std::string_view line, std::string_view* name) {
  line = TrimBlanks(line);
  if (line.size() < 2 || line.front() != '[') return false;
  // Whatever follows the first "]" is ignored, so "[A] x" still opens section A.
  std::size_t close = line.find(']');
  if (close == std::string_view::npos) return false;
  *name = TrimBlanks(line.substr(1, close - 1));
  return true;
}

bool KeyLine(std::string_view line, std::string_view* key, std::string_view* value) {
  std::string_view t = TrimBlanks(line);
  if (t.empty() || t.front() == ';' || t.front() == '[') return false;
  // The first "=" splits the line, so a value may contain more of them. A ";" after it belongs to
  // the value: " k = 1 ;x" gives "k" and "1 ;x".
  std::size_t eq = line.find('=');
  if (eq == std::string_view::npos) return false;
  *key = TrimBlanks(line.substr(0, eq));
  *value = TrimBlanks(line.substr(eq + 1));
  return true;
}

bool FindSection(std::string_view text, std::string_view section, std::size_t* body, std::size_t* body_end) {
  std::size_t pos = 0;
  bool in = false;
  while (pos < text.size()) {
    Line l = LineAt(text, pos);
    std::string_view name;
    if (SectionHead(text.substr(l.begin, l.end - l.begin), &name)) {
      // Any head ends the section, even one that repeats its name, so a second section of that
      // name is not merged in.
      if (in) {
        *body_end = l.begin;
        return true;
      }
      if (EqualNoCase(name, section)) {
        in = true;
        *body = l.next;
      }
    }
    pos = l.next;
  }
  if (in) *body_end = text.size();
  return in;
}

bool FindValue(std::string_view text, std::string_view section, std::string_view key, std::string* value) {
  std::size_t body = 0, body_end = 0;
  if (!FindSection(text, section, &body, &body_end)) return false;
  for (std::size_t pos = body; pos < body_end;) {
    Line l = LineAt(text, pos);
    std::string_view k, v;
    if (KeyLine(text.substr(l.begin, l.end - l.begin), &k, &v) && EqualNoCase(k, key)) {
      // The size check keeps a lone quote from counting as a pair. Blanks inside the quotes
      // survive, as trimming came earlier.
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      value->assign(v);
      return true;
    }
    pos = l.next;
  }
  return false;
}

std::string ReplaceValue(std::string_view text, std::string_view section, std::string_view key, const char* value) {
  // Offsets are found in `text` and applied to this identical copy, which works because each path
  // makes one edit there and returns.
  std::string result(text);
  const std::string line = value == nullptr ? std::string() : std::string(key) + "=" + value;
  // The file's own line ends are kept for the lines it adds.
  const std::string eol = text.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
  std::size_t body = 0, body_end = 0;
  if (!FindSection(text, section, &body, &body_end)) {
    if (value == nullptr) return result;
    if (!result.empty() && result.back() != '\n') result += eol;
    result += "[" + std::string(section) + "]" + eol + line + eol;
    return result;
  }
  std::size_t last_content_end = body;  // just past the last key line of the section
  for (std::size_t pos = body; pos < body_end;) {
    Line l = LineAt(text, pos);
    std::string_view k, v;
    std::string_view whole = text.substr(l.begin, l.end - l.begin);
    if (KeyLine(whole, &k, &v) && EqualNoCase(k, key)) {
      // Deletes up to next, taking the line end along so that no blank line remains.
      if (value == nullptr) return result.erase(l.begin, l.next - l.begin);
      std::string replaced = line;
      // The "\n" lies outside the replaced range and stays, but the CR is inside it and has to be
      // put back.
      if (!whole.empty() && whole.back() == '\r') replaced += '\r';
      return result.replace(l.begin, l.end - l.begin, replaced);
    }
    // Comment lines move the mark too; only blank ones do not. In "[A]\nk=1\n\n\n[B]\n" it stops
    // at 8, so a new key goes before the blank lines.
    if (!TrimBlanks(whole).empty()) last_content_end = l.next;
    pos = l.next;
  }
  if (value == nullptr) return result;
  std::string insert = line + eol;
  // The text ends in an unfinished line, which must be closed first: "[A]\nk=1" plus n=v becomes
  // "[A]\nk=1\nn=v\n".
  if (last_content_end > 0 && last_content_end == text.size() && text.back() != '\n') insert = eol + insert;
  return result.insert(last_content_end, insert);
}

bool CopySection(std::string_view text, std::string_view new_section, std::string_view template_section,
                 std::string* out) {
  std::size_t body = 0, body_end = 0;
  if (!FindSection(text, template_section, &body, &body_end)) return false;
  std::string lines;
  for (std::size_t pos = body; pos < body_end;) {
    Line l = LineAt(text, pos);
    std::string_view k, v;
    // Copies up to next, so each line brings its own line end with it.
    if (KeyLine(text.substr(l.begin, l.end - l.begin), &k, &v)) lines += text.substr(l.begin, l.next - l.begin);
    pos = l.next;
  }
  if (lines.empty()) return false;
  if (lines.back() != '\n') lines += '\n';
  std::string result(text);
  // The new section replaces an older one of that name, head and all.
  std::size_t old_body = 0, old_end = 0;
  if (FindSection(result, new_section, &old_body, &old_end)) {
    std::size_t head_end = old_body;  // just past the head line's text
    // Steps back over the head's own "\n" so that rfind meets the one before the head. In
    // "[T]\na=1\n[N]\n" the body of N is at 12, head_end becomes 11, rfind gives 7 and the head
    // starts at 8.
    if (head_end > 0 && result[head_end - 1] == '\n') --head_end;
    std::size_t head = head_end == 0 ? std::string::npos : result.rfind('\n', head_end - 1);
    head = head == std::string::npos ? 0 : head + 1;
    result.erase(head, old_end - head);
  }
  if (!result.empty() && result.back() != '\n') result += '\n';
  result += "[" + std::string(new_section) + "]\n" + lines;
  *out = std::move(result);
  return true;
}

err::Code ReadFile(const std::filesystem::path& file, std::string* text) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return errno == ENOENT ? err::kFileNotFound : err::FromErrno(errno);
  std::ostringstream s;
  s << in.rdbuf();
  *text = s.str();
  return 0;
}

err::Code WriteFileAtomically(const std::filesystem::path& file, const std::string& text) {
  // Beside the target, because rename cannot move a file to another file system.
  std::string tmp = file.string() + ".XXXXXX";
  const int fd = ::mkstemp(tmp.data());
  if (fd < 0) return err::LastError();
  std::size_t done = 0;
  while (done < text.size()) {
    // write may take only part of the data, so the loop goes on from done; a call interrupted by a
    // signal is repeated.
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before the cleanup calls, which could overwrite errno.
      err::Code error = err::LastError();
      ::close(fd);
      ::unlink(tmp.c_str());
      return error;
    }
    done += static_cast<std::size_t>(n);
  }
  ::fchmod(fd, 0660);
  // The order matters: the data is flushed before the rename, so the file's name does not come to
  // stand for unwritten contents after a crash.
  if (::fsync(fd) != 0 || ::close(fd) != 0 || ::rename(tmp.c_str(), file.c_str()) != 0) {
    err::Code error = err::LastError();
    ::unlink(tmp.c_str());
    return error;
  }
  return 0;
}

WriteLock::WriteLock(const std::filesystem::path& file) {
  // A separate file is locked because each write renames a new file over the data file; a lock on
  // that would stay with the replaced one.
  fd_ = ::open((file.string() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0660);
  if (fd_ >= 0 && ::flock(fd_, LOCK_EX) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (fd_ < 0) error_ = err::LastError();
}

WriteLock::~WriteLock() {
  // Closing releases the lock. The lock file stays, since removing it could let two writers lock
  // different files of the same name.
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace kvt::inifile

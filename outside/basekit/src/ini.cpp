#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "outside/basekit.h"

namespace {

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

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// One line of the file without its line end, and where it starts.
struct Line {
  std::size_t begin;
  std::size_t end;       // end of the text, before "\n"
  std::size_t next;      // start of the following line
};

Line LineAt(std::string_view text, std::size_t pos) {
  std::size_t nl = text.find('\n', pos);
  if (nl == std::string_view::npos) return {pos, text.size(), text.size()};
  return {pos, nl, nl + 1};
}

// "[name]" (blanks around it allowed): the name, else nullopt-like empty
// with false.
bool SectionName(std::string_view line, std::string_view* name) {
  line = Trim(line);
  if (line.size() < 2 || line.front() != '[') return false;
  std::size_t close = line.find(']');
  if (close == std::string_view::npos) return false;
  *name = Trim(line.substr(1, close - 1));
  return true;
}

bool KeyLine(std::string_view line, std::string_view* key, std::string_view* value) {
  std::string_view t = Trim(line);
  if (t.empty() || t.front() == ';' || t.front() == '[') return false;
  std::size_t eq = line.find('=');
  if (eq == std::string_view::npos) return false;
  *key = Trim(line.substr(0, eq));
  *value = Trim(line.substr(eq + 1));
  return true;
}

// Where a section's lines start (after its head) and end (the next head or
// the end of the text). False when the section is not there.
bool FindSection(std::string_view text, std::string_view section, std::size_t* body, std::size_t* body_end) {
  std::size_t pos = 0;
  bool in = false;
  while (pos < text.size()) {
    Line l = LineAt(text, pos);
    std::string_view name;
    if (SectionName(text.substr(l.begin, l.end - l.begin), &name)) {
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

}  // namespace

bool IniFind(std::string_view text, std::string_view section, std::string_view key, std::string* value) {
  std::size_t body = 0, body_end = 0;
  if (!FindSection(text, section, &body, &body_end)) return false;
  for (std::size_t pos = body; pos < body_end;) {
    Line l = LineAt(text, pos);
    std::string_view k, v;
    if (KeyLine(text.substr(l.begin, l.end - l.begin), &k, &v) && EqualNoCase(k, key)) {
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      value->assign(v);
      return true;
    }
    pos = l.next;
  }
  return false;
}

std::string IniReplace(std::string_view text, std::string_view section, std::string_view key, const char* value) {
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
      if (value == nullptr) return result.erase(l.begin, l.next - l.begin);
      std::string replaced = line;
      if (!whole.empty() && whole.back() == '\r') replaced += '\r';
      return result.replace(l.begin, l.end - l.begin, replaced);
    }
    if (!Trim(whole).empty()) last_content_end = l.next;
    pos = l.next;
  }
  if (value == nullptr) return result;
  std::string insert = line + eol;
  if (last_content_end > 0 && last_content_end == text.size() && text.back() != '\n') insert = eol + insert;
  return result.insert(last_content_end, insert);
}

namespace {

bool ReadWhole(const std::filesystem::path& file, std::string* text, unsigned* error) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    *error = errno == ENOENT ? kvt::err::kFileNotFound : kvt::err::FromErrno(errno);
    return false;
  }
  std::ostringstream s;
  s << in.rdbuf();
  *text = s.str();
  return true;
}

// Holds the exclusive lock of a file's writers while it lives.
class WriteLock {
 public:
  explicit WriteLock(const std::filesystem::path& file) {
    fd_ = ::open((file.string() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0660);
    if (fd_ >= 0 && ::flock(fd_, LOCK_EX) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
    if (fd_ < 0) error_ = kvt::err::LastError();
  }
  ~WriteLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  WriteLock(const WriteLock&) = delete;
  WriteLock& operator=(const WriteLock&) = delete;
  unsigned error() const { return error_; }

 private:
  int fd_ = -1;
  unsigned error_ = 0;
};

unsigned WriteAtomically(const std::filesystem::path& file, const std::string& text) {
  std::string tmp = file.string() + ".XXXXXX";
  const int fd = ::mkstemp(tmp.data());
  if (fd < 0) return kvt::err::LastError();
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      unsigned error = kvt::err::LastError();
      ::close(fd);
      ::unlink(tmp.c_str());
      return error;
    }
    done += static_cast<std::size_t>(n);
  }
  ::fchmod(fd, 0660);
  if (::fsync(fd) != 0 || ::close(fd) != 0 || ::rename(tmp.c_str(), file.c_str()) != 0) {
    unsigned error = kvt::err::LastError();
    ::unlink(tmp.c_str());
    return error;
  }
  return 0;
}

}  // namespace

int iniGetValue(const std::filesystem::path& file, const char* section, const char* key, std::string* out) {
  out->clear();
  if (section == nullptr || key == nullptr) return ZDR_ERR(kBasekitModule, 4, kBasekitFile);
  std::string text;
  unsigned error = 0;
  if (!ReadWhole(file, &text, &error)) {
    if (error == kvt::err::kFileNotFound) return 1;
    return ZDR_ERR_MAP_SYSERROR(error, kBasekitModule, kBasekitFile);
  }
  IniFind(text, section, key, out);
  return 1;
}

namespace {

// A name or value that would end its line, or a name that would read as
// another key or section, could plant lines of its own in the file.
bool Writable(const char* text, bool is_name) {
  if (text == nullptr) return true;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p == '\n' || *p == '\r') return false;
    if (is_name && (*p == '=' || *p == '[' || *p == ']')) return false;
  }
  const std::string_view trimmed = Trim(text);
  return !is_name || trimmed.empty() || trimmed.front() != ';';
}

}  // namespace

int iniSetValue(const std::filesystem::path& file, const char* section, const char* key, const char* text) {
  if (section == nullptr || key == nullptr || Trim(section).empty() || Trim(key).empty())
    return ZDR_ERR(kBasekitModule, 4, kBasekitFile);
  if (!Writable(section, true) || !Writable(key, true) || !Writable(text, false))
    return ZDR_ERR(kBasekitModule, 5, kBasekitBadValue);
  WriteLock lock(file);
  if (lock.error() != 0) return ZDR_ERR_MAP_SYSERROR(lock.error(), kBasekitModule, kBasekitFile);
  std::string before;
  unsigned error = 0;
  if (!ReadWhole(file, &before, &error) && error != kvt::err::kFileNotFound)
    return ZDR_ERR_MAP_SYSERROR(error, kBasekitModule, kBasekitFile);
  std::string after = IniReplace(before, section, key, text);
  if (after == before) return 1;
  error = WriteAtomically(file, after);
  return error == 0 ? 1 : ZDR_ERR_MAP_SYSERROR(error, kBasekitModule, kBasekitFile);
}

int iniCopySection(const std::filesystem::path& file, const char* new_section, const char* template_section) {
  if (new_section == nullptr || template_section == nullptr || Trim(new_section).empty())
    return ZDR_ERR(kBasekitModule, 4, kBasekitFile);
  if (!Writable(new_section, true)) return ZDR_ERR(kBasekitModule, 5, kBasekitBadValue);
  WriteLock lock(file);
  if (lock.error() != 0) return ZDR_ERR_MAP_SYSERROR(lock.error(), kBasekitModule, kBasekitFile);
  std::string text;
  unsigned error = 0;
  if (!ReadWhole(file, &text, &error)) return ZDR_ERR_MAP_SYSERROR(error, kBasekitModule, kBasekitFile);
  std::size_t body = 0, body_end = 0;
  if (!FindSection(text, template_section, &body, &body_end)) return ZDR_ERR(kBasekitModule, 6, kBasekitFile);
  std::string lines;
  for (std::size_t pos = body; pos < body_end;) {
    Line l = LineAt(text, pos);
    std::string_view k, v;
    if (KeyLine(std::string_view(text).substr(l.begin, l.end - l.begin), &k, &v))
      lines += std::string(text, l.begin, l.next - l.begin);
    pos = l.next;
  }
  if (lines.empty()) return ZDR_ERR(kBasekitModule, 6, kBasekitFile);
  if (lines.back() != '\n') lines += '\n';
  // The new section replaces an older one of that name, head and all.
  std::size_t old_body = 0, old_end = 0;
  if (FindSection(text, new_section, &old_body, &old_end)) {
    std::size_t head_end = old_body;  // just past the head line's text
    if (head_end > 0 && text[head_end - 1] == '\n') --head_end;
    std::size_t head = head_end == 0 ? std::string::npos : text.rfind('\n', head_end - 1);
    head = head == std::string::npos ? 0 : head + 1;
    text.erase(head, old_end - head);
  }
  if (!text.empty() && text.back() != '\n') text += '\n';
  text += "[" + std::string(new_section) + "]\n" + lines;
  error = WriteAtomically(file, text);
  return error == 0 ? 1 : ZDR_ERR_MAP_SYSERROR(error, kBasekitModule, kBasekitFile);
}

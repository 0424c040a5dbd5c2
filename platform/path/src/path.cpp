/*
 * Derives paths from one root, looks up and expands environment variables, and tests and creates
 * folders. Root reads KVT_ROOT on each call and nothing is cached, so a change takes effect at the
 * next call of RunDir, PipeDir, PipePath or FromWindows with a drive. The environment is read
 * without a lock, so no other thread may change it meanwhile. EnsureDir is the one function here
 * that changes the file system.
 */
#include "platform/path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace kvt::path {
namespace {

bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // tolower is undefined for negative values other than EOF, which a plain char above 127 may
    // be; hence the casts.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

}  // namespace

std::filesystem::path Root() {
  const char* root = std::getenv("KVT_ROOT");
  if (root == nullptr || *root == '\0') return kDefaultRoot;
  return root;
}

std::optional<std::filesystem::path> ExplicitRoot() {
  const char* root = std::getenv("KVT_ROOT");
  if (root == nullptr || *root == '\0') return std::nullopt;
  return std::filesystem::path(root);
}

std::filesystem::path RunDir() { return Root() / "run"; }
std::filesystem::path PipeDir() { return Root() / "pipe"; }

std::filesystem::path FromWindows(std::string_view windows_path) {
  std::string rest(windows_path);
  for (char& c : rest) {
    if (c == '\\') c = '/';
  }
  if (rest.size() >= 2 && std::isalpha(static_cast<unsigned char>(rest[0])) && rest[1] == ':') {
    std::string drive = "drive_";
    drive += static_cast<char>(std::tolower(static_cast<unsigned char>(rest[0])));
    // An absolute right-hand side of /= would discard the root and the drive, so leading slashes
    // must go. An empty tail is not appended, as it would leave a trailing slash.
    std::string tail = rest.substr(2);
    while (!tail.empty() && tail.front() == '/') tail.erase(0, 1);
    std::filesystem::path out = Root() / drive;
    if (!tail.empty()) out /= tail;
    return out;
  }
  return rest;
}

std::optional<std::string> GetEnv(std::string_view name) {
  // ExpandEnvironment asks for an empty name when it meets "%%"; finding nothing here keeps "a%%b"
  // as it is.
  if (name.empty()) return std::nullopt;
  std::string exact(name);
  if (const char* v = std::getenv(exact.c_str())) return std::string(v);
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const char* eq = std::strchr(*e, '=');
    if (eq == nullptr) continue;
    // The name ends at the first '=', so a value may hold more of them. Among names that differ
    // only in case, the first in the environment wins.
    if (EqualNoCase(std::string_view(*e, static_cast<std::size_t>(eq - *e)), name)) return std::string(eq + 1);
  }
  return std::nullopt;
}

// Values are copied without being expanded again, so a variable that names itself cannot loop. In
// "%Unknown%%QRLogs%" the first lookup fails and copying stops before index 8; the empty name
// between 8 and 9 fails too, and the '%' at 9 then opens QRLogs.
std::string ExpandEnvironment(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '%') {
      out += text[i++];
      continue;
    }
    std::size_t end = text.find('%', i + 1);
    if (end == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    std::string_view name = text.substr(i + 1, end - i - 1);
    if (auto value = GetEnv(name)) {
      out += *value;
      i = end + 1;
    } else {
      // Keep the unknown reference and go on from its closing '%', which may
      // open the next one.
      out.append(text.substr(i, end - i));
      i = end;
    }
  }
  return out;
}

err::Code PipePath(std::string_view name, std::filesystem::path* out) {
  constexpr std::string_view kPrefix = "\\\\.\\pipe\\";
  // The prefix goes before the checks, so that "\\.\pipe\.." is judged as "..".
  if (name.size() >= kPrefix.size() && EqualNoCase(name.substr(0, kPrefix.size()), kPrefix))
    name.remove_prefix(kPrefix.size());
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos)
    return err::kInvalidName;
  std::filesystem::path p = PipeDir() / std::string(name);
  // The limit is on the whole path, so a name that fits under a short root may fail under a longer
  // one. `out` is left alone on failure.
  if (p.native().size() > kMaxSocketPath) return err::kFilenameExcedRange;
  if (out) *out = std::move(p);
  return err::kSuccess;
}

bool IsWithin(const std::filesystem::path& p, const std::filesystem::path& root) {
  std::error_code ec;
  const std::filesystem::path inner = std::filesystem::weakly_canonical(p, ec);
  if (ec) return false;
  std::filesystem::path outer = std::filesystem::weakly_canonical(root, ec);
  // An empty root has no elements and would match every path.
  if (ec || outer.empty()) return false;
  // "/a/b/" ends in an empty element that "/a/b/c" does not have.
  if (!outer.has_filename()) outer = outer.parent_path();
  // Compares whole elements, so "/a/b-other" is not within "/a/b". Both ends are passed because
  // `inner` may be the shorter one.
  return std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end()).first == outer.end();
}

err::Code EnsureDir(const std::filesystem::path& dir, unsigned mode) {
  if (dir.empty()) return err::kInvalidParameter;
  std::string partial;
  const std::string& full = dir.native();
  for (std::size_t i = 0; i <= full.size(); ++i) {
    // For "/a/b" this makes "/a" and then "/a/b"; i > 0 skips the empty text before the leading
    // slash. Folders that exist are accepted and keep their mode.
    if (i == full.size() || (full[i] == '/' && i > 0)) {
      partial = full.substr(0, i);
      if (::mkdir(partial.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) return err::LastError();
    }
  }
  struct stat st {};
  // mkdir also reports EEXIST for a plain file, so the type still has to be checked.
  if (::stat(full.c_str(), &st) != 0) return err::LastError();
  return S_ISDIR(st.st_mode) ? err::kSuccess : err::kAlreadyExists;
}

}  // namespace kvt::path

/*
 * Gives a test a folder of its own by changing the process environment, and finds the build's
 * folders and files. TempRoot saves KVT_ROOT and QRLogs, points them into a fresh folder and puts
 * them back when it ends, so nested roots must end in reverse order. Children started meanwhile
 * inherit the values.
 */
#include "testsupport/temp_root.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

namespace kvt::testsupport {
namespace {

// The value is copied because a later setenv may invalidate getenv's pointer. An unset variable
// stays apart from an empty one, so Restore can unset it again.
std::optional<std::string> Env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

void Restore(const char* name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

}  // namespace

TempRoot::TempRoot() : old_root_(Env("KVT_ROOT")), old_logs_(Env("QRLogs")) {
  char tmpl[] = "/tmp/kvt-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) throw std::system_error(errno, std::generic_category(), "mkdtemp");
  root_ = tmpl;
  std::filesystem::create_directories(root_ / "run");
  std::filesystem::create_directories(root_ / "pipe");
  std::filesystem::create_directories(root_ / "logs");
  std::filesystem::permissions(root_ / "pipe", std::filesystem::perms(0750));
  ::setenv("KVT_ROOT", root_.c_str(), 1);
  ::setenv("QRLogs", (root_ / "logs").c_str(), 1);
}

TempRoot::~TempRoot() {
  Restore("KVT_ROOT", old_root_);
  Restore("QRLogs", old_logs_);
  if (!keep_) {
    // With an error_code remove_all reports a failed removal there instead of throwing out of the
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
}

namespace {

std::filesystem::path BuildDir() {
  // An empty variable counts as unset.
  if (const char* build = std::getenv("KVT_BUILD_DIR"); build != nullptr && *build != '\0') return build;
  // Every executable of the build sits one folder below it (bin, tests, bench...).
  return std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path();
}

}  // namespace

std::filesystem::path BinDir() { return BuildDir() / "bin"; }
std::filesystem::path TestBinDir() { return BuildDir() / "testbin"; }

std::filesystem::path ScreenshotDir(const std::string& name) {
  const std::filesystem::path dir = BuildDir() / "screenshots" / name;
  std::filesystem::create_directories(dir);
  return dir;
}

std::filesystem::path SourceDir() {
  if (const char* src = std::getenv("KVT_SOURCE_DIR"); src != nullptr && *src != '\0') return src;
  return KVT_TESTSUPPORT_SOURCE_DIR;
}

std::string ReadFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  // For a missing file nothing is inserted and the result stays "".
  out << in.rdbuf();
  return out.str();
}

}  // namespace kvt::testsupport

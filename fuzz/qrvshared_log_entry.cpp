// Any module name and text written through a log module must come out as
// exactly one line in the real file. Input: module name, NUL, text.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "outside/qrvshared.h"

namespace {

char g_root[] = "/tmp/kvt-fuzz-XXXXXX";

// A private root for the run, which is also the log folder; the entries go
// to its Qrv folder.
std::string LogFile() {
  static const std::string file = [] {
    if (::mkdtemp(g_root) == nullptr) std::abort();
    ::setenv("KVT_ROOT", g_root, 1);
    ::setenv("QRLogs", g_root, 1);
    std::atexit([] {
      ::rmdir((std::string(g_root) + "/Qrv").c_str());
      ::rmdir(g_root);
    });
    return "entry.log";
  }();
  return file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  std::string module = "F", text = input;
  if (std::size_t nul = input.find('\0'); nul != std::string::npos) {
    module = input.substr(0, nul);
    text = input.substr(nul + 1);
    text.resize(text.find('\0') == std::string::npos ? text.size() : text.find('\0'));
  }
  const std::string file = LogFile();
  QrvHandle handle = 0;
  if (QrvDiagRegisterModule("fuzz", module.c_str(), "fuzz", file.c_str(), &handle) != 0) std::abort();
  std::uint32_t severity = size > 0 ? data[0] : 0;
  if (QrvDiagAddLogEntry(handle, kQrvLogToFile, severity, static_cast<std::uint32_t>(size), text.c_str()) != 0)
    std::abort();
  QrvDiagDeregisterModule(handle);
  std::string written;
  if (std::FILE* in = std::fopen((std::string(g_root) + "/Qrv/" + file).c_str(), "rb")) {
    char chunk[4096];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, in)) > 0;) written.append(chunk, n);
    std::fclose(in);
  }
  ::unlink((std::string(g_root) + "/Qrv/" + file).c_str());
  if (written.empty() || written.back() != '\n' || written.find('\n') != written.size() - 1 ||
      written.find('\r') != std::string::npos)
    std::abort();
  return 0;
}

// A second process for the tests:
//   qrvshared-probe log FILE MODULE COUNT LENGTH GO_FILE
//     waits for GO_FILE, then writes COUNT entries "MODULE i xxx...\r\n"
//     (LENGTH x's) through its own module on FILE;
//   qrvshared-probe shm NAME SIZE FILL hold|exit|close
//     opens the section, prints "first=N" (its first byte), fills it with
//     FILL, prints "ready", then waits for SIGTERM, ends without closing,
//     or closes it.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "outside/qrvshared.h"
#include "platform/path.h"

namespace {

// Registers before it waits, so that writing starts as soon as the go file appears. The wait has
// no time limit: the parent must create that file or end the process.
int Log(const char* file, const char* module, int count, int length, const char* go_file) {
  QrvHandle handle = 0;
  if (kvt::err::Code rc = QrvDiagRegisterModule("probe", module, "probe", file, &handle); rc != 0) {
    std::printf("register failed %u\n", rc);
    return 1;
  }
  while (!std::filesystem::exists(go_file)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::string padding(static_cast<std::size_t>(length), 'x');
  for (int i = 0; i < count; ++i) {
    std::string text = std::string(module) + " " + std::to_string(i) + " " + padding + "\r\n";
    if (kvt::err::Code rc = QrvDiagAddLogEntry(handle, kQrvLogToFile, 4, kQrvNoEventId, text.c_str()); rc != 0) {
      std::printf("write failed %u\n", rc);
      return 1;
    }
  }
  QrvDiagDeregisterModule(handle);
  std::printf("done\n");
  return 0;
}

int Shm(const char* name, std::uint32_t size, int fill, const char* mode) {
  QrvHandle handle = 0;
  void* view = nullptr;
  if (kvt::err::Code rc = QrvSharedMemOpen(name, size, &handle, &view); rc != 0) {
    std::printf("open failed %u\n", rc);
    return 1;
  }
  auto* bytes = static_cast<unsigned char*>(view);
  // Read before the fill below, so it shows what the section held when it was opened.
  std::printf("first=%d\n", bytes[0]);
  std::memset(bytes, fill, size);
  std::printf("ready\n");
  // Needed before the endings below: _exit does not flush stdio buffers, and a process that pauses
  // would keep back unwritten output.
  std::fflush(stdout);
  if (std::strcmp(mode, "hold") == 0) {
    // pause returns after a handled signal, hence the loop. This program installs no handler for
    // SIGTERM, so that signal ends it here.
    for (;;) ::pause();
  }
  // _exit skips exit handlers and static destructors, so the section is left without a close, as
  // when a process dies.
  if (std::strcmp(mode, "exit") == 0) ::_exit(0);
  return QrvSharedMemClose(handle, view) == 0 ? 0 : 1;
}

constexpr const char* kUsage =
    "usage: qrvshared-probe log FILE MODULE COUNT LENGTH GO_FILE\n"
    "       qrvshared-probe shm NAME SIZE FILL hold|exit|close\n"
    "A second process for the QrvShared tests. Works only under $KVT_ROOT, which must be set:\n"
    "FILE is a file name in the log folder, GO_FILE lies under the root.\n";

// Everything the log command touches stays under the root.
bool LogPlaces(const std::filesystem::path& root, const char* file, const char* go_file) {
  // Registering takes a drive or absolute path as given, and separators could lead out of the log
  // folder, so a name like C:\Temp\a.log is refused. "." and ".." contain no separator but name
  // folders.
  const std::string_view name(file);
  if (name.empty() || name == "." || name == ".." || name.find_first_of("/\\:") != std::string_view::npos)
    return false;
  // An unset or empty QRLogs passes, because the log folder then lies under the root by default.
  if (const char* logs = std::getenv("QRLogs"); logs != nullptr && *logs != '\0' && !kvt::path::IsWithin(logs, root))
    return false;
  return kvt::path::IsWithin(go_file, root);
}

}  // namespace

int main(int argc, char** argv) {
  // Output to a pipe would otherwise be fully buffered, and a parent would not see a line until
  // the buffer fills or is flushed.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  // Checked before either command runs, and after --help, which therefore works without a root.
  // Exit code 2 stands for a refused or wrong call, 1 for a command that failed.
  const std::optional<std::filesystem::path> root = kvt::path::ExplicitRoot();
  if (!root) {
    std::fputs("qrvshared-probe: KVT_ROOT is not set; refusing to touch the installed root\n", stderr);
    return 2;
  }
  // Seven counts the program's name, the command and its five arguments.
  if (argc == 7 && std::strcmp(argv[1], "log") == 0) {
    if (!LogPlaces(*root, argv[2], argv[6])) {
      std::fputs("qrvshared-probe: FILE must be a file name and GO_FILE lie under $KVT_ROOT\n", stderr);
      return 2;
    }
    return Log(argv[2], argv[3], std::atoi(argv[4]), std::atoi(argv[5]), argv[6]);
  }
  if (argc == 6 && std::strcmp(argv[1], "shm") == 0)
    return Shm(argv[2], static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 10)), std::atoi(argv[4]),
               argv[5]);
  std::fprintf(stderr, "qrvshared-probe: unknown command or arguments: %s\n", argc > 1 ? argv[1] : "(none)");
  std::fputs(kUsage, stderr);
  return 2;
}

// Runs ZebApi's service helpers in a process of its own, for the tests: the
// results on standard output, the exit status from the exit-code report.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "outside/zebapi.h"

namespace {

constexpr const char* kUsage =
    "usage: zebapi-probe [--service | --window | --tray] [exit-only]\n"
    "Runs ZebApi's service helpers and prints their results: the service query, the hook-up,\n"
    "the stop report and the About line; then reports exit code 1056 under $KVT_ROOT/run.\n"
    "\"exit-only\" reports the exit code without naming the program first.\n"
    "KVT_ROOT must name the root to report under; nothing is written anywhere else.\n";

}  // namespace

int main(int argc, char** argv) {
  bool exit_only = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    }
  }
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--service" || arg == "--window" || arg == "--tray") continue;  // ZebApi reads the mode itself
    if (arg != "exit-only") {
      std::fprintf(stderr, "zebapi-probe: unknown argument %s\n%s", argv[i], kUsage);
      return 87;
    }
    exit_only = true;
  }
  // A probe is for tests: it never falls back to the installed root.
  const char* root = std::getenv("KVT_ROOT");
  if (root == nullptr || *root == '\0') {
    std::fputs("zebapi-probe: KVT_ROOT is not set; it names the only root the probe may write under\n", stderr);
    return 2;
  }
  if (!exit_only) {
    std::printf("query=%u\n", ZebApiServiceQuery("VORX"));
    std::printf("hookup=%u\n", ZebApiServiceHookUp(1, nullptr));
    std::printf("stop=%u\n", ZebApiServiceStopReport());
    std::fflush(stdout);
    ZebApiAboutBox(nullptr, "PELIVOX Terminal Proxy Server", "36.160.50.12", nullptr, 1);
  }
  return ZebApiExitCode(1056);
}

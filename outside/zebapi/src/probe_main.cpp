// Runs ZebApi's service helpers in a process of its own, for the tests: the
// results on standard output, the exit status from the exit-code report.
//   zebapi-probe [--service | --window | --tray] [exit-only]
// "exit-only" reports the exit code without naming the program first.

#include <cstdio>
#include <cstring>

#include "outside/zebapi.h"

int main(int argc, char** argv) {
  bool exit_only = false;
  for (int i = 1; i < argc; ++i) exit_only = exit_only || std::strcmp(argv[i], "exit-only") == 0;
  if (!exit_only) {
    std::printf("query=%u\n", ZebApiServiceQuery("VORX"));
    std::printf("hookup=%u\n", ZebApiServiceHookUp(1, nullptr));
    std::printf("stop=%u\n", ZebApiServiceStopReport());
    std::fflush(stdout);
    ZebApiAboutBox(nullptr, "PELIVOX Terminal Proxy Server", "36.160.50.12", nullptr, 1);
  }
  return ZebApiExitCode(1056);
}

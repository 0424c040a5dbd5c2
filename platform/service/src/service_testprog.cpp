// A program that lives as the platform's services make it live: the tests
// start it, stop it with signals and start a second instance beside it.
// Usage: kvt-service-testprog NAME [--service | --window | --tray] [args...]

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>

#include "platform/path.h"
#include "platform/service.h"

namespace {

void Print(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  // Flushed line by line, since output to a pipe is otherwise held back and a waiting reader would
  // not see it in time.
  std::fflush(stdout);
}

}  // namespace

constexpr const char* kUsage =
    "usage: kvt-service-testprog NAME [--service | --window | --tray] [args...]\n"
    "Lives as a service named NAME until it is stopped; for the service tests. Keeps its lock,\n"
    "control socket and exit report under $KVT_ROOT, which must be set.\n";

int main(int argc, char** argv) {
  const std::string first = argc > 1 ? argv[1] : "";
  if (first == "--help" || first == "-h") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  // Catches a forgotten NAME: "--tray" alone would otherwise become the program's name. The count
  // is tested first, as argv[1] is null without arguments.
  if (argc < 2 || argv[1][0] == '-') {
    if (argc >= 2) std::fprintf(stderr, "kvt-service-testprog: %s is an option, not a NAME\n", argv[1]);
    std::fputs(kUsage, stderr);
    return 2;
  }
  if (!kvt::path::ExplicitRoot()) {
    std::fputs("kvt-service-testprog: KVT_ROOT is not set; refusing to touch the installed root\n", stderr);
    return 2;
  }
  std::mutex mutex;
  std::condition_variable changed;
  bool closing = false;
  kvt::service::ProgramOptions options;
  options.name = argv[1];
  options.allow_tray = true;
  options.log = Print;
  options.on_close = [&] {
    // The flag changes under the mutex, so the change cannot slip in between the main thread's
    // test and its sleep.
    std::lock_guard<std::mutex> lock(mutex);
    closing = true;
    changed.notify_all();
  };
  options.on_show = [] { Print("show received"); };
  kvt::service::Program program(options);
  // Shifted by one, NAME takes the place of the program: "NAME --tray x" is parsed as a program
  // with two arguments. A failed start still goes through Finish, which reports the code.
  if (kvt::err::Code rc = program.Start(argc - 1, argv + 1); rc != 0) return program.Finish(rc);

  // Indexed by the mode's number, so the order must follow the enumerators of RunMode.
  static const char* const kModes[] = {"service", "window", "tray"};
  std::string line = std::string("mode ") + kModes[static_cast<int>(program.mode())];
  for (const auto& arg : program.args()) line += " " + arg;
  Print(line);
  program.Ready();
  {
    std::unique_lock<std::mutex> lock(mutex);
    // The condition is tested before sleeping, so a close that came during start-up is not missed.
    changed.wait(lock, [&] { return closing; });
  }
  Print("close received");
  return program.Finish(0);
}

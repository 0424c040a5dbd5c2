/*
 * Sorts a program's arguments into one run mode and the rest, which keep their order.
 * ParseCommandLine builds the result that FirstUnknownOption later searches, while WantsHelp reads
 * the raw arguments and so works without a parse.
 */
#include <cstdlib>

#include "internal.h"

namespace kvt::service {
namespace {

// A variable that is set but empty does not count.
bool StartedBySystemd() {
  for (const char* name : {"NOTIFY_SOCKET", "INVOCATION_ID"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
}

}  // namespace

// Fills a local result and moves it out at the end, so `out` is unchanged on failure.
err::Code ParseCommandLine(int argc, const char* const* argv, bool allow_tray, CommandLine* out) {
  if (out == nullptr || argc < 0 || (argc > 0 && argv == nullptr)) return err::kInvalidParameter;
  CommandLine parsed;
  bool mode_given = false;
  bool options_end = false;
  for (int i = 1; i < argc; ++i) {
    if (argv[i] == nullptr) return err::kInvalidParameter;
    std::string_view arg = argv[i];
    RunMode mode;
    if (options_end) {
      parsed.args.emplace_back(arg);
      continue;
    }
    if (arg == "--") {
      options_end = true;
      // The "--" itself stays in the list, because FirstUnknownOption needs it to know where to
      // stop.
      parsed.args.emplace_back(arg);
      continue;
    }
    if (arg == "--service") {
      mode = RunMode::kService;
    } else if (arg == "--window") {
      mode = RunMode::kWindow;
    } else if (arg == "--tray" && allow_tray) {
      mode = RunMode::kTray;
    } else if (arg == "--tray") {
      return err::kInvalidParameter;
    } else {
      parsed.args.emplace_back(arg);
      continue;
    }
    // Repeating the same mode fails too, as in "--service --service".
    if (mode_given) return err::kInvalidParameter;
    mode_given = true;
    parsed.mode = mode;
  }
  if (!mode_given) parsed.mode = StartedBySystemd() ? RunMode::kService : RunMode::kWindow;
  *out = std::move(parsed);
  return err::kSuccess;
}

bool WantsHelp(int argc, const char* const* argv) {
  for (int i = 1; i < argc && argv != nullptr && argv[i] != nullptr; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--") return false;
    if (arg == "--help" || arg == "-h") return true;
  }
  return false;
}

// The pointer leads into `command_line.args` and lasts only as long as that list is unchanged. A
// lone "-" counts as an option.
const std::string* FirstUnknownOption(const CommandLine& command_line) {
  for (const std::string& arg : command_line.args) {
    if (arg == "--") return nullptr;
    if (!arg.empty() && arg[0] == '-') return &arg;
  }
  return nullptr;
}

}  // namespace kvt::service

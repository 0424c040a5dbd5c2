/*
 * Runs a named tool from one tool directory and hands its captured output to a callback line by
 * line. exec() splits the command line, checks the tool name and fills the output and exit code;
 * parse() then walks that stored output, so exec() comes first.
 */
#include <cstdlib>
#include <string>
#include <vector>

#include "outside/basekit.h"
#include "platform/path.h"
#include "run_program.h"

namespace {

// Quotes group blanks and are dropped: a"b c"d becomes the one argument ab cd. There is no escape
// character, and an unclosed quote fails.
bool SplitCommandLine(const std::string& line, std::vector<std::string>* args) {
  std::string current;
  bool in_quotes = false, have = false;
  for (char c : line) {
    if (c == '"') {
      in_quotes = !in_quotes;
      // Marks the argument as present even if nothing is inside the quotes, so "" gives an empty
      // argument.
      have = true;
    } else if ((c == ' ' || c == '\t') && !in_quotes) {
      if (have) args->push_back(current);
      current.clear();
      have = false;
    } else {
      current += c;
      have = true;
    }
  }
  if (in_quotes) return false;
  if (have) args->push_back(current);
  return !args->empty();
}

// Without slashes or a bare "..", the name cannot lead out of the tool directory.
bool PlainName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::filesystem::path ToolDir() {
  const char* dir = std::getenv("KVT_TOOL_DIR");
  if (dir != nullptr && *dir != '\0') return dir;
  return kvt::path::Root() / "tools";
}

int CommandError(unsigned system_error) {
  return ZDR_ERR_MAP_SYSERROR(system_error, kBasekitModule, kBasekitCommand);
}

}  // namespace

ExternalCmd::ExternalCmd(const char* cmd_line, CmdParser parser, void* context)
    : cmd_line_(cmd_line == nullptr ? "" : cmd_line), parser_(parser), context_(context) {}

ExternalCmd::~ExternalCmd() = default;

void ExternalCmd::setCmdLine(const char* cmd_line) { cmd_line_ = cmd_line == nullptr ? "" : cmd_line; }

void ExternalCmd::setParser(CmdParser parser, void* context) {
  parser_ = parser;
  context_ = context;
}

int ExternalCmd::exec() {
  output_.clear();
  exit_code_ = -1;
  std::vector<std::string> args;
  if (!SplitCommandLine(cmd_line_, &args) || !PlainName(args[0])) return ZDR_ERR(kBasekitModule, 4, kBasekitCommand);
  // Must be built before args is moved away below.
  const std::string program = (ToolDir() / args[0]).string();

  const unsigned rc = basekit_detail::RunProgram(program, std::move(args), timeout_ms_, &output_, &exit_code_);
  // 1 means the tool ran; its own exit status, even a nonzero one, is kept in exit_code_.
  return rc == 0 ? 1 : CommandError(rc);
}

int ExternalCmd::parse(int /*flags*/) {
  if (parser_ == nullptr) return 1;
  std::size_t pos = 0;
  while (pos < output_.size()) {
    std::size_t nl = output_.find('\n', pos);
    // Serves a last line without a newline; npos + 1 would wrap to 0 and restart the loop.
    if (nl == std::string::npos) nl = output_.size();
    std::string line = output_.substr(pos, nl - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const int answer = parser_(line.c_str(), context_);
    if (answer != 0) return answer;
    pos = nl + 1;
  }
  return 1;
}

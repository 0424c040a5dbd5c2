/*
 * Builds file and pipe names from a program name, which callers first pass through the name check,
 * and sends log lines to the caller's function or else to standard error.
 */
#include <cstdio>

#include "internal.h"
#include "platform/path.h"

namespace kvt::service::detail {

err::Code CheckName(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.size() > 64) return err::kInvalidName;
  for (char c : name)
    if (c == '/' || c == '\\' || c == '\0') return err::kInvalidName;
  return err::kSuccess;
}

std::filesystem::path RunFile(std::string_view name, std::string_view ending) {
  return path::RunDir() / (std::string(name) + std::string(ending));
}

std::string ControlPipeName(std::string_view program) { return std::string(program) + ".ctl"; }

void WriteLog(const LogFn& log, std::string_view line) {
  if (log) {
    log(line);
    return;
  }
  // Written by length, since a string_view need not end in a NUL.
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fputc('\n', stderr);
}

}  // namespace kvt::service::detail

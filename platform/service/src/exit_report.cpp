/*
 * Logs how a program ended, leaves the full code in a file in the run folder and turns it into an
 * exit status; a failure to write the file changes neither the log line nor the status.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "internal.h"
#include "platform/path.h"

namespace kvt::service {

// The system keeps only the low 8 bits of a status, so 256 would come out as 0, success; codes
// from 256 up give 255 instead.
int ExitStatus(err::Code code) { return code < 256 ? static_cast<int>(code) : 255; }

int ReportExit(std::string_view name, err::Code code, const LogFn& log) {
  std::string line = std::string(name) + " exit code " + std::to_string(code);
  if (code != 0) line += " - " + err::Describe(code);
  detail::WriteLog(log, line);
  if (detail::CheckName(name) != 0 || path::EnsureDir(path::RunDir()) != 0) return ExitStatus(code);
  // Written aside and renamed, so a reader never sees half a number.
  const std::filesystem::path file = detail::RunFile(name, ".exit");
  const std::filesystem::path temp = detail::RunFile(name, ".exit.tmp");
  const std::string text = std::to_string(code) + "\n";
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
  if (fd >= 0) {
    bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    if (!written || ::rename(temp.c_str(), file.c_str()) != 0) ::unlink(temp.c_str());
  }
  return ExitStatus(code);
}

}  // namespace kvt::service

/*
 * Formats set-side log lines into a stack buffer, cut at 1023 characters, dropping those above
 * LoggingLevel; on media failure sets ShutdownCondition before asking the main window to close.
 */
#include "termproxy/setmedia/set_side_log.h"

#include <cstdarg>
#include <cstdio>

#include "termproxy/diag/log.h"
#include "termproxy/diag/run_state.h"

namespace kvt::vorx {

void SetSideLog(std::int32_t level, std::uint16_t severity, const char* format, ...) {
  if (LoggingLevel < level) return;
  char line[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  LogMessage(line, severity);
}

void EndVorxForMediaFailure() {
  ShutdownCondition = 1;
  MainWindow().PostClose();
}

}  // namespace kvt::vorx

#pragma once
// What the parts of ZebApi share.

#include <string>
#include <string_view>

#include "platform/service.h"

namespace kvt::zebapi {

// Whether a host text names this machine: empty, "127.0.0.1", "localhost",
// the host's name (any case) or one of its IPv4 addresses in dotted form.
bool IsLocalHost(std::string_view host);

// The executable's file name without its folder ("vorx"); empty when it
// cannot be had.
std::string ExecutableName();

// The run mode given on the program's command line (or by systemd's
// environment); a window when the command line cannot be read or holds two
// modes.
service::RunMode ProgramRunMode();

// One line on standard error. Never a format.
void LogLine(std::string_view line);

}  // namespace kvt::zebapi

#pragma once
// The setproxy command tree of the command-line strip. Not built yet: until
// it is, no command is registered and every command line is refused as one
// the strip does not know.

#include <string>

#include "platform/errors.h"

namespace kvt::vorx {

// Registers the setproxy command tree; the number of rows registered.
int RegisterSetProxyCommands();
// Runs one typed command line and puts its answer text in `output`: 0, 87
// for a bad argument, 50 for a command the strip does not know.
err::Code ExecuteDebugCommand(const std::string& line, std::string* output);

}  // namespace kvt::vorx

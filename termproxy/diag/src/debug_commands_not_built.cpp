// The command tree is not built: nothing is registered and no line runs.

#include "termproxy/diag/debug_commands.h"

namespace kvt::vorx {

int RegisterSetProxyCommands() { return 0; }
err::Code ExecuteDebugCommand(const std::string&, std::string*) { return err::kNotSupported; }

}  // namespace kvt::vorx

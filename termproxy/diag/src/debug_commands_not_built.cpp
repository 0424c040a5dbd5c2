// The command tree is not built: nothing is registered and no line runs.

#include "termproxy/diag/debug_commands.h"

namespace kvt::vorx {

// The count of rows registered: none.
int RegisterSetProxyCommands() {
  constexpr int kNoRows = 0;
  return kNoRows;
}
err::Code ExecuteDebugCommand(const std::string&, std::string*) { return err::kNotSupported; }

}  // namespace kvt::vorx

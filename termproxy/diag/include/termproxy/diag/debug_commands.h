#pragma once
// The debug command tree: the command-line strip of the trace window, the
// terminal and the control socket (vorxctl cli ...) all run their lines
// through it. A line's words are split on blanks and walk the tree from a
// root by name; the first command with a handler takes the rest of the line
// as its arguments, and its answer also goes to the trace. VORX registers
// one tree, setproxy; its handlers work on the set rows and send to sets, so
// they live above this library and app hands them in at start-up.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors.h"

namespace kvt::vorx {

// A command's handler: the rest of the line, the answer, the command's id.
// 0 done, 87 bad argument.
using CliHandler = err::Code (*)(std::string_view arguments, std::string* output, std::int32_t id);

class CommandTree {
 public:
  // A command under `parent` (-1 for a root): 0; 183 for an id that is
  // taken, 87 for no name or a parent that is not there.
  err::Code Register(std::int32_t id, std::int32_t parent, const char* name, CliHandler handler);
  // The handler's result and answer; 50 when the words name no command
  // with a handler.
  err::Code Execute(std::string_view line, std::string* output) const;
  void Clear() { nodes_.clear(); }
  std::size_t size() const { return nodes_.size(); }

 private:
  struct Node {
    std::int32_t id;
    std::int32_t parent;
    std::string name;
    CliHandler handler;
  };
  const Node* Find(std::int32_t parent, std::string_view name) const;
  std::vector<Node> nodes_;
};

// The process's tree, as the command-line strip holds it.
CommandTree& DebugCommandTree();

// The handlers of the setproxy commands. One left null registers its
// command without a handler: a line reaching it answers 50.
struct SetProxyCommandHandlers {
  CliHandler show_set = nullptr;      // show set (index or "all"), show dn (number)
  CliHandler send_set = nullptr;      // send set (index) (message)
  CliHandler reset_set = nullptr;     // reset set (index)
  CliHandler set_watchdog = nullptr;  // set watchdog (index) (0 or 1)
  CliHandler set_state = nullptr;     // set state (index) (state)
};
void RegisterSetProxyCommandHandlers(const SetProxyCommandHandlers& handlers);

// Registers the setproxy rows in order; stops at the first the tree
// refuses and returns the number registered.
int RegisterSetProxyCommands();
// Runs one typed line; its answer goes to `output` and to the trace. 0, 87
// for a bad argument, 50 for a command the tree does not know.
err::Code ExecuteDebugCommand(const std::string& line, std::string* output);

}  // namespace kvt::vorx

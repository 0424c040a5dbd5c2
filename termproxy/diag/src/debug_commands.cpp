// The debug command tree and the setproxy rows.

#include "termproxy/diag/debug_commands.h"

#include "termproxy/diag/trace.h"

namespace kvt::vorx {
namespace {

// A parent of -1 puts the row at the top level, otherwise it is the id of another row. The handler
// is a pointer to member, so the table can be constant while the real functions are looked up in
// g_handlers at registration.
struct CommandRow {
  const char* name;
  std::int32_t id;
  std::int32_t parent;
  CliHandler SetProxyCommandHandlers::*handler;  // null: a command without one
};

// A parent must stand above its children, because Register refuses a parent it does not know and
// the loop below stops at the first refusal.
constexpr CommandRow kSetProxyCommands[] = {
    {"setproxy", 0, -1, nullptr},
    {"show", 1, 0, nullptr},
    {"set", 2, 1, &SetProxyCommandHandlers::show_set},
    {"dn", 9, 1, &SetProxyCommandHandlers::show_set},
    {"send", 10, 0, nullptr},
    {"set", 11, 10, &SetProxyCommandHandlers::send_set},
    {"reset", 12, 0, nullptr},
    {"set", 13, 12, &SetProxyCommandHandlers::reset_set},
    {"set", 14, 0, nullptr},
    {"watchdog", 15, 14, &SetProxyCommandHandlers::set_watchdog},
    {"state", 16, 14, &SetProxyCommandHandlers::set_state},
    {"mpm", 3, -1, nullptr},
    {"pftp", 4, -1, nullptr},
    {"rudp", 5, -1, nullptr},
    {"oam", 6, -1, nullptr},
    {"pxq", 7, -1, nullptr},
    {"services", 8, -1, nullptr},
};

SetProxyCommandHandlers g_handlers;

}  // namespace

// ---- The tree ---------------------------------------------------------------------

const CommandTree::Node* CommandTree::Find(std::int32_t parent, std::string_view name) const {
  for (const Node& node : nodes_) {
    if (node.parent == parent && node.name == name) return &node;
  }
  return nullptr;
}

// Ids are unique over the whole tree, while a name may recur under different parents, as "set"
// does here.
err::Code CommandTree::Register(std::int32_t id, std::int32_t parent, const char* name, CliHandler handler) {
  if (name == nullptr || name[0] == '\0') return err::kInvalidParameter;
  for (const Node& node : nodes_) {
    if (node.id == id) return err::kAlreadyExists;
  }
  if (parent != -1) {
    bool found = false;
    for (const Node& node : nodes_) found = found || node.id == parent;
    if (!found) return err::kInvalidParameter;
  }
  nodes_.push_back({id, parent, name, handler});
  return 0;
}

// Walks down one word at a time. For "setproxy show set 3" it finds ids 0, 1 and 2, then calls
// show_set with "3" and id 2. A line that ends before a node with a handler, such as "setproxy
// show", gives kNotSupported.
err::Code CommandTree::Execute(std::string_view line, std::string* output) const {
  output->clear();
  std::int32_t parent = -1;
  std::size_t at = 0;
  for (;;) {
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
    std::size_t end = at;
    while (end < line.size() && line[end] != ' ' && line[end] != '\t') ++end;
    if (end == at) return err::kNotSupported;
    const Node* node = Find(parent, line.substr(at, end - at));
    if (node == nullptr) return err::kNotSupported;
    // The id goes along because rows can share a handler: show_set serves both id 2 and id 9.
    if (node->handler != nullptr) {
      std::string_view rest = line.substr(end);
      while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
      return node->handler(rest, output, node->id);
    }
    parent = node->id;
    at = end;
  }
}

CommandTree& DebugCommandTree() {
  static CommandTree tree;
  return tree;
}

void RegisterSetProxyCommandHandlers(const SetProxyCommandHandlers& handlers) { g_handlers = handlers; }

int RegisterSetProxyCommands() {
  int registered = 0;
  for (const CommandRow& row : kSetProxyCommands) {
    // The handler is copied into the tree here, so RegisterSetProxyCommandHandlers has to run
    // first.
    const CliHandler handler = row.handler != nullptr ? g_handlers.*row.handler : nullptr;
    // A second call stops at the first row, whose id is taken, and returns 0.
    if (DebugCommandTree().Register(row.id, row.parent, row.name, handler) != 0) break;
    ++registered;
  }
  return registered;
}

err::Code ExecuteDebugCommand(const std::string& line, std::string* output) {
  const err::Code rc = DebugCommandTree().Execute(line, output);
  // Output is shown whatever the result code says.
  if (!output->empty()) TraceLine(output->c_str());
  return rc;
}

}  // namespace kvt::vorx

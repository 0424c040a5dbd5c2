// The terminal and the control socket: command lines, the menu, and the
// trace followed from outside.

#include "termproxy/app/console.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "termproxy/app/vorx.h"
#include "termproxy/diag/debug_commands.h"
#include "termproxy/diag/trace.h"
#include "termproxy/setmedia/baxti_commands.h"

namespace kvt::vorx {
namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

bool IsMenuLine(std::string_view line) {
  line = Trim(line);
  return line == "menu" || line.substr(0, 5) == "menu ";
}

// "E&xit PELIVOX..." as a line shows it: no accelerator marks, no shortcut.
std::string PlainText(const char* text) {
  std::string out;
  for (const char* p = text; *p != '\0' && *p != '\t'; ++p) {
    if (*p != '&') out += *p;
  }
  return out;
}

std::string MenuListing() {
  std::string out;
  for (const MenuItem& item : MenuItems()) {
    const bool toggles = item.id == kMenuDisableAll || (item.id >= kMenuRxPelivox && item.id <= kMenuMediaChannel);
    const char* state = !toggles ? "" : MenuItemChecked(item.id) ? "on" : "off";
    if (!MenuItemEnabled(item.id)) state = "greyed";
    char line[160];
    std::snprintf(line, sizeof line, "%u %-13s %-6s %s\r\n", item.id, item.name, state, PlainText(item.text).c_str());
    out += line;
  }
  return out;
}

err::Code RunMenuCommand(std::string_view item, std::string* output) {
  item = Trim(item);
  if (item.empty()) {
    *output = MenuListing();
    return 0;
  }
  std::uint32_t id = 0;
  auto [end, ec] = std::from_chars(item.data(), item.data() + item.size(), id);
  if (ec != std::errc() || end != item.data() + item.size()) {
    const MenuItem* found = FindMenuItem(item);
    if (found == nullptr) return err::kNotSupported;
    id = found->id;
  }
  return OnCommand(id);
}

// Splits the text into whole lines without their line ends; a last piece
// without a line feed waits in `partial` for the rest.
template <typename Fn>
void ForEachLine(const std::string& text, std::string* partial, Fn&& fn) {
  for (char c : text) {
    if (c == '\n') {
      fn(*partial);
      partial->clear();
    } else if (c != '\r') {
      *partial += c;
    }
  }
}

// ---- Trace followers -------------------------------------------------------

struct Follower {
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> done;
};
std::mutex g_followers_mutex;
std::list<Follower> g_followers;  // guarded by g_followers_mutex

void FollowTrace(const std::shared_ptr<service::ControlSession>& session) {
  std::uint64_t from = 0;  // from the oldest text held
  std::string partial;
  while (session->open() && !TraceFollowersStopped()) {
    std::string text;
    from = ReadTraceText(from, &text);
    bool sent = true;
    ForEachLine(text, &partial, [&](const std::string& line) { sent = sent && session->Send(line); });
    if (!sent) return;
    WaitForTraceText(from, 250);
  }
}

// An answer's text, line by line, to the session; a last piece without its
// line end too.
void SendAnswer(service::ControlSession& session, const std::string& output) {
  std::string partial;
  ForEachLine(output, &partial, [&](const std::string& text) { session.Send(text); });
  if (!partial.empty()) session.Send(partial);
}

// "trace": the held trace, then every new line until VORX stops; "trace
// dump": the held trace only.
err::Code OnTraceCommand(service::ControlSession& session, std::string_view args) {
  args = Trim(args);
  if (args == "dump") {
    std::string held;
    ReadTraceText(0, &held);
    SendAnswer(session, held);
    return 0;
  }
  if (!args.empty()) return err::kInvalidParameter;
  std::shared_ptr<service::ControlSession> kept = session.shared_from_this();
  std::lock_guard<std::mutex> lock(g_followers_mutex);
  if (TraceFollowersStopped()) return err::kNotReady;
  for (auto it = g_followers.begin(); it != g_followers.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = g_followers.erase(it);
    } else {
      ++it;
    }
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  g_followers.push_back({std::thread([kept, done] {
                           FollowTrace(kept);
                           *done = true;
                         }),
                         done});
  return 0;
}

// Runs a console line on the main thread and sends its answer as lines.
err::Code OnMainThreadCommand(service::ControlSession& session, std::string line) {
  auto output = std::make_shared<std::string>();
  err::Code rc = RunOnMainThread([line, output] { return RunConsoleCommand(line, output.get()); }, kMainThreadWaitMs);
  if (rc == err::kTimeout) return rc;
  SendAnswer(session, *output);
  return rc;
}

// ---- The terminal --------------------------------------------------------------

class TerminalView : public TraceView {
 public:
  void Refresh() override {
    std::string text;
    const std::uint64_t end = ReadTraceText(shown_, &text);
    const bool hidden = ShowState() == kShowHidden;
    shown_ = end;
    if (hidden || text.empty()) return;
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
      if (c != '\r') out += c;
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
  }
  void Show(std::int32_t) override {}

 private:
  std::uint64_t shown_ = 0;
};

TerminalView g_terminal;
bool g_terminal_started = false;

// Reads command lines until standard input ends; each runs on the main
// thread and answers in the trace. Left running at exit: nothing else reads
// standard input, and a read cannot be woken.
void ReadCommandLines() {
  std::string pending;
  char buffer[512];
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    std::string text(buffer, static_cast<std::size_t>(n));
    ForEachLine(text, &pending, [](const std::string& line) {
      if (Trim(line).empty()) return;
      PostToMainThread([line] { RunCommandLineIntoTrace(line); });
    });
  }
}

}  // namespace

err::Code RunConsoleCommand(std::string_view line, std::string* output) {
  line = Trim(line);
  if (IsMenuLine(line)) return RunMenuCommand(line.substr(4), output);
  return ExecuteDebugCommand(std::string(line), output);
}

void RunCommandLineIntoTrace(std::string_view line) {
  std::string output;
  err::Code rc = RunConsoleCommand(line, &output);
  // A debug command's answer is in the trace already.
  if (!output.empty() && IsMenuLine(line)) OnCliOutput(output.c_str());
  if (rc != 0) TracePrintf("%s\r\n", err::Describe(rc).c_str());
}

void AddControlCommands(service::ControlServer& control) {
  control.AddCommand("trace", OnTraceCommand);
  control.AddCommand("menu", [](service::ControlSession& session, std::string_view args) {
    return OnMainThreadCommand(session, "menu " + std::string(args));
  });
  // Waits for BAXTI's callbacks, which take the set-table lock: not on the
  // main thread, which may want the lock meanwhile.
  control.AddCommand("baxti", [](service::ControlSession& session, std::string_view args) {
    std::string output;
    const err::Code rc = RunBaxtiCommand(args, &output);
    SendAnswer(session, output);
    return rc;
  });
  control.AddCommand("cli", [](service::ControlSession& session, std::string_view args) {
    if (Trim(args).empty()) return err::kInvalidParameter;
    return OnMainThreadCommand(session, std::string(args));
  });
}

void StopControlCommands() {
  StopTraceFollowers();
  std::list<Follower> followers;
  {
    std::lock_guard<std::mutex> lock(g_followers_mutex);
    followers.swap(g_followers);
  }
  for (Follower& f : followers) f.thread.join();
}

void StartTerminal(bool read_commands) {
  if (g_terminal_started) return;
  g_terminal_started = true;
  AddTraceView(&g_terminal);
  if (read_commands) std::thread(ReadCommandLines).detach();
}

void StopTerminal() {
  if (!g_terminal_started) return;
  RemoveTraceView(&g_terminal);
  g_terminal_started = false;
}

}  // namespace kvt::vorx

#include "host_default.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "ini.h"
#include "platform/path.h"
#include "reg.h"
#include "result.h"
#include "texts.h"
#include "util.h"

extern char** environ;

namespace kvt::leasecfg {
namespace {

std::filesystem::path StateFile() { return kvt::path::RunDir() / "services" / "DHCPServer"; }

bool WriteWord(const std::filesystem::path& file, const std::string& word) {
  kvt::path::EnsureDir(file.parent_path());
  std::ofstream out(file, std::ios::trunc);
  out << word << "\n";
  return static_cast<bool>(out.flush());
}

std::string ReadWord(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string word;
  in >> word;
  return word;
}

std::string SettingsKey() { return std::string(Text(txt::kMgmtRoot)) + "\\DHCP"; }

}  // namespace

Host& TheHost() {
  static Host host;
  return host;
}

std::string IniRecords::Get(const std::string& record, const std::string& key) { return ini::Get(file_, record, key); }
int IniRecords::Set(const std::string& record, const std::string& key, const std::string& value) {
  return ini::Set(file_, record, key, value) ? 1 : -1;
}
int IniRecords::Copy(const std::string& record, const std::string& templ) {
  return ini::CopySection(file_, record, templ) ? 1 : -1;
}
int IniRecords::StandardField(const std::string&, const std::string&, std::string*) { return 0; }

int StateFileService::GetStatus(const std::string&, std::string* word) {
  *word = ReadWord(StateFile()) == Text(txt::kEnabled) ? Text(txt::kEnabled) : Text(txt::kDisabled);
  return 1;
}

int StateFileService::SetStatus(const std::string&, const std::string& state) {
  if (state != Text(txt::kEnabled) && state != Text(txt::kDisabled)) return DhcpErr(5, 66);
  return WriteWord(StateFile().string() + ".wanted", state)
             ? 1
             : MapSysError(5);
}

int StateFileService::Apply(const std::string&, const std::string&) {
  std::filesystem::path wanted = StateFile().string() + ".wanted";
  std::string word = ReadWord(wanted);
  if (word.empty()) return 1;
  if (!WriteWord(StateFile(), word)) return MapSysError(5);
  std::error_code ec;
  std::filesystem::remove(wanted, ec);
  return 5;
}

CommandOutcome SpawnRunner::Run(const std::vector<std::string>& argv) {
  CommandOutcome outcome;
  outcome.run = -1;
  if (argv.empty() || !folder_.is_absolute() || argv[0].find('/') != std::string::npos) return outcome;
  std::string program = (folder_ / argv[0]).string();
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return outcome;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  std::vector<char*> args;
  args.push_back(program.data());
  std::vector<std::string> copy(argv.begin() + 1, argv.end());
  for (auto& a : copy) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (spawned != 0) {
    ::close(fds[0]);
    return outcome;
  }
  std::string output;
  auto deadline = std::chrono::steady_clock::now() + timeout_;
  bool timed_out = false;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) continue;
    char buf[4096];
    ssize_t got = ::read(fds[0], buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    // A tool that floods its output is cut; what it printed first is kept.
    if (output.size() < (1u << 20)) output.append(buf, static_cast<std::size_t>(got));
  }
  ::close(fds[0]);
  if (timed_out) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timed_out || !WIFEXITED(status)) return outcome;
  outcome.run = 1;
  outcome.exit_code = WEXITSTATUS(status);
  for (auto& l : Split(output, '\n')) {
    if (!l.empty() && l.back() == '\r') l.pop_back();
    outcome.lines.push_back(l);
  }
  if (!outcome.lines.empty() && outcome.lines.back().empty()) outcome.lines.pop_back();
  return outcome;
}

std::filesystem::path SubsysCfg() {
  std::string root;
  if (IsSuccess(reg::ReadString(Text(txt::kMgmtRoot), "Root Dir", &root)) && !root.empty())
    return kvt::path::FromWindows(root) / "config" / "subsys.cfg";
  return kvt::path::Root() / "config" / "subsys.cfg";
}

std::filesystem::path ToolFolder() {
  if (auto dir = kvt::path::GetEnv("KVT_TOOL_DIR"); dir && !dir->empty()) return *dir;
  return kvt::path::Root() / "tools";
}

std::chrono::milliseconds CommandTimeout() {
  std::uint32_t seconds = 0;
  if (IsSuccess(reg::ReadDword(SettingsKey(), "CommandTimeout", &seconds)) && seconds > 0 && seconds <= 600)
    return std::chrono::seconds(seconds);
  return std::chrono::seconds(30);
}

void UseDefaultHost() {
  static IniRecords* records = nullptr;
  static StateFileService service;
  static NoNetkit netkit;
  static SpawnRunner* runner = nullptr;
  delete records;
  delete runner;
  records = new IniRecords(SubsysCfg());
  runner = new SpawnRunner(ToolFolder(), CommandTimeout());
  TheHost() = Host{records, &service, &netkit, runner};
}

}  // namespace kvt::leasecfg

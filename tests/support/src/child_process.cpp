/*
 * Starts a program with posix_spawn and follows it by pid until waitpid has collected its end. The
 * constructor prepares environment, arguments and redirections before it spawns; Wait then keeps
 * the collected result in status_, which Signal, Running and the destructor consult before they
 * touch the pid. Output goes to a file and not a pipe, so a chatty child cannot block on a reader
 * that is late. StartProgram and StopInOrder build on the class for programs of the build and for
 * groups of children.
 */
#include "testsupport/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <thread>

#include "testsupport/temp_root.h"

extern char** environ;

namespace kvt::testsupport {

ChildProcess::ChildProcess(Options options) : options_(std::move(options)) {
  if (options_.argv.empty()) throw std::invalid_argument("ChildProcess needs a program");
  if (options_.output.empty()) {
    char tmpl[] = "/tmp/kvt-out-XXXXXX";
    int fd = ::mkstemp(tmpl);
    if (fd < 0) throw std::runtime_error("mkstemp failed");
    ::close(fd);
    // The made-up name is stored back into the options, because Output() and the destructor's
    // unlink take the path from there.
    options_.output = tmpl;
    owns_output_ = true;
  }

  // A map lets a name occur once: the inherited entries go in first, then those of the options
  // overwrite them.
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const char* eq = std::strchr(*e, '=');
    if (eq != nullptr) env[std::string(*e, static_cast<size_t>(eq - *e))] = eq + 1;
  }
  for (const auto& [k, v] : options_.env) env[k] = v;
  std::vector<std::string> env_text;
  for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
  // These hold pointers into env_text and options_.argv, so they are filled only once those
  // vectors are complete; a later push_back could move the strings. The closing nullptr ends each
  // list for the child.
  std::vector<char*> envp, argv;
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);
  for (auto& s : options_.argv) argv.push_back(s.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, options_.output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND,
                                   0644);
  // Descriptor 2 becomes a copy of the already opened 1, so both streams share one file offset and
  // neither overwrites the other. The open must come first.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A fresh signal mask and dispositions: the test runner's must not leak in.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  int rc = ::posix_spawn(&pid_, argv[0], &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns its error number instead of setting errno.
  if (rc != 0) {
    pid_ = -1;
    throw std::runtime_error("cannot start " + options_.argv[0] + ": " + std::strerror(rc));
  }
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    Wait(std::chrono::seconds(5));
  }
  if (owns_output_) ::unlink(options_.output.c_str());
}

void ChildProcess::Signal(int sig) {
  // Once the child is reaped the system may give its pid to another process, so nothing is sent
  // after status_ is set.
  if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds timeout) {
  if (status_ || pid_ <= 0) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    // The child is asked before the clock, so a time-out of 0 still makes one check; Running()
    // depends on that.
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // An exit code of 3 gives 3, and a death by SIGTERM (15) gives 128 + 15 = 143.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool ChildProcess::Running() { return pid_ > 0 && !Wait(std::chrono::milliseconds(0)); }

std::string ChildProcess::Output() const { return ReadFile(options_.output); }

std::unique_ptr<ChildProcess> StartProgram(std::vector<std::string> argv, const std::filesystem::path& output,
                                           std::map<std::string, std::string> env) {
  argv[0] = (BinDir() / argv[0]).string();
  return std::make_unique<ChildProcess>(ChildProcess::Options{std::move(argv), std::move(env), output});
}

void StopInOrder(std::initializer_list<std::unique_ptr<ChildProcess>*> children, std::chrono::milliseconds each) {
  for (std::unique_ptr<ChildProcess>* child : children) {
    if (*child && (*child)->Running()) {
      (*child)->Signal(SIGTERM);
      (*child)->Wait(each);
    }
  }
}

}  // namespace kvt::testsupport

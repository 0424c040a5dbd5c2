/*
 * Runs the current test again in a child process started through the script and turns the child's
 * exit status into an Outcome. RunCurrentTestInside tries the script with --probe first, then
 * starts it with the layout's arguments, "--" and this same program filtered to one test. The
 * child reaches the same call, but there Inside is true, so it gets kInside and goes on with the
 * checks instead of starting another child.
 */
#include "nettest/netns.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace kvt::nettest {
namespace {

// The exit status that turns a probe or a run into a skip instead of a failure.
constexpr int kCannotMakeNamespaces = 77;

// Runs argv and waits; its exit status, or 128 + the signal that ended it,
// or -1 when it could not start. With `errors`, its stderr is collected there.
int Run(const std::vector<std::string>& args, std::string* errors) {
  std::vector<char*> argv;
  // The pointers borrow from `args`, which outlives the spawn.
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int pipe_fds[2] = {-1, -1};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (errors != nullptr) {
    if (pipe(pipe_fds) != 0) return -1;
    // The child performs these in order: the copy to stderr has to come before the pipe's own
    // descriptors are closed.
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[1]);
  }
  // Puts our buffered output ahead of the child's, as both may write to the same place.
  std::fflush(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (errors != nullptr) {
    // Our write end must be closed first, or the read below would never see the end of the pipe.
    // Reading comes before waitpid because a child blocked on a full pipe would not exit.
    close(pipe_fds[1]);
    if (rc == 0) {
      char buffer[512];
      ssize_t n;
      while ((n = read(pipe_fds[0], buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
        if (n > 0) errors->append(buffer, static_cast<std::size_t>(n));
      }
    }
    close(pipe_fds[0]);
  }
  if (rc != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  // A child ended by SIGSEGV (11) gives 139.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

std::string SelfPath() {
  char buffer[4096];
  // readlink adds no NUL, so one byte is kept free for it.
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return {};
  buffer[n] = '\0';
  return buffer;
}

}  // namespace

std::vector<std::string> Arguments(const Layout& layout) {
  std::vector<std::string> args;
  if (!layout.host_name.empty()) args.insert(args.end(), {"--hostname", layout.host_name});
  for (const std::string& device : layout.devices) args.insert(args.end(), {"--device", device});
  for (const auto& [device, address] : layout.addresses) args.insert(args.end(), {"--addr", device, address});
  for (const auto& [address, name] : layout.hosts) args.insert(args.end(), {"--host", address, name});
  // The device follows even when it is empty, so the option keeps its two values.
  if (!layout.gateway.empty()) args.insert(args.end(), {"--gateway", layout.gateway, layout.gateway_device});
  return args;
}

std::filesystem::path Script() { return KVT_NETNS_SCRIPT; }

bool Inside() {
  const char* flag = std::getenv("KVT_NETNS");
  return flag != nullptr && std::strcmp(flag, "1") == 0;
}

Outcome RunCurrentTestInside(const Layout& layout) {
  if (Inside()) return {Outcome::kInside, {}};
  std::string why;
  // Only the probe has its stderr collected, to explain a skip or a failure; the real run writes
  // straight to our output.
  int probe = Run({Script().string(), "--probe"}, &why);
  if (probe == kCannotMakeNamespaces) return {Outcome::kSkipped, why};
  if (probe != 0) return {Outcome::kFailed, "cannot run " + Script().string() + ": " + why};

  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  std::vector<std::string> args = {Script().string()};
  for (std::string& a : Arguments(layout)) args.push_back(std::move(a));
  args.insert(args.end(), {"--", SelfPath(),
                           std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name()});
  int status = Run(args, nullptr);
  if (status == 0) return {Outcome::kPassed, {}};
  if (status == kCannotMakeNamespaces) return {Outcome::kSkipped, "namespaces cannot be made here"};
  return {Outcome::kFailed, "the test failed inside its namespace (status " + std::to_string(status) +
                                "); its output is above"};
}

}  // namespace kvt::nettest

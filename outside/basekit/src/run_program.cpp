/*
 * Starts a child process with its output going to a pipe, collects that output, then waits for the
 * child to exit. One deadline covers both the reading and the waiting; a child that passes it is
 * killed and reaped before the function returns.
 */
#include "run_program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "platform/errors.h"

extern char** environ;

namespace basekit_detail {

unsigned RunProgram(const std::string& program, std::vector<std::string> args, int timeout_ms, std::string* output,
                    int* exit_code) {
  output->clear();
  *exit_code = -1;
  int fds[2];
  // Close-on-exec keeps the original pipe ends out of the child; the copies made onto descriptors
  // 1 and 2 do not carry the flag and stay open.
  if (::pipe2(fds, O_CLOEXEC) != 0) return kvt::err::LastError();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  std::vector<char*> argv;
  // The pointers lead into the strings of args, which must stay unchanged until the spawn has
  // returned.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  // The parent's write end is closed right after this. While it stayed open, the read loop would
  // never see end of file.
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    // posix_spawn returns its error number directly, so errno is not consulted.
    return kvt::err::FromErrno(rc);
  }

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  auto left_ms = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
  };
  bool timed_out = false;
  char chunk[4096];
  for (;;) {
    if (left_ms() <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left_ms()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      // Zero means the wait ran out; a negative value is a poll error, which ends the reading
      // without counting as a time-out.
      timed_out = ready == 0;
      break;
    }
    const ssize_t n = ::read(fds[0], chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    // Zero bytes means that every write end is closed.
    if (n <= 0) break;
    output->append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  // A program that closed its output may still run: it gets what is left of
  // the time-out.
  int status = 0;
  for (;;) {
    // After a kill the wait below blocks, so the child is reaped and leaves no zombie. Before that
    // it only polls, in steps of 2 ms.
    if (timed_out) ::kill(pid, SIGKILL);
    const pid_t done = ::waitpid(pid, &status, timed_out ? 0 : WNOHANG);
    if (done == pid) break;
    if (done < 0) {
      if (errno == EINTR) continue;
      return kvt::err::LastError();
    }
    if (left_ms() <= 0) {
      // The next turn of the loop does the killing.
      timed_out = true;
    } else {
      ::usleep(2000);
    }
  }
  // The exit code stays at -1 here, while the output read so far is kept.
  if (timed_out) return kvt::err::kTimeout;
  *exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return 0;
}

}  // namespace basekit_detail

#pragma once
// A real program started for a test, with its output captured in a file.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kvt::testsupport {

class ChildProcess {
 public:
  struct Options {
    std::vector<std::string> argv;           // argv[0] is the program path
    std::map<std::string, std::string> env;  // added to (or replacing in) the current environment
    std::filesystem::path output;            // stdout and stderr; empty: a temporary file
  };

  explicit ChildProcess(Options options);
  ~ChildProcess();  // kills the child when it still runs
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  void Signal(int sig);
  // Exit status, or 128 + signal number when it died of a signal;
  // std::nullopt when it is still running at the deadline.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  bool Running();
  std::string Output() const;
  const std::filesystem::path& output_path() const { return options_.output; }

 private:
  Options options_;
  pid_t pid_ = -1;
  std::optional<int> status_;
  bool owns_output_ = false;
};

// A program of the build's bin/, named by argv[0], with its output in `output`.
std::unique_ptr<ChildProcess> StartProgram(std::vector<std::string> argv, const std::filesystem::path& output,
                                           std::map<std::string, std::string> env = {});

// SIGTERM to each child still running, one after the other, each given up to
// `each` to end before the next is asked (a peer stopped first sees the
// others still there). Empty pointers are passed over.
void StopInOrder(std::initializer_list<std::unique_ptr<ChildProcess>*> children,
                 std::chrono::milliseconds each = std::chrono::seconds(15));

}  // namespace kvt::testsupport

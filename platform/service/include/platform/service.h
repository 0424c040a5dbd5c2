#pragma once
// How a server program lives: its mode (service, window or tray), the stop
// signals that arrive as its close message, one instance at a time, its
// control socket, the systemd notifications and the exit-code report.
//
// Files of a program NAME: $KVT_ROOT/run/NAME.lock (single instance),
// $KVT_ROOT/run/NAME.exit (the last exit code, in full), and the control
// socket NAME.ctl in the pipe folder.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/errors.h"
#include "platform/pipe.h"

namespace kvt::service {

using LogFn = std::function<void(std::string_view line)>;

// ---- Command line ----------------------------------------------------------

enum class RunMode {
  kService,  // no window
  kWindow,   // a window, or the terminal where there is no display
  kTray,     // no main window shown, a tray icon stands for the program
};

struct CommandLine {
  RunMode mode = RunMode::kWindow;
  std::vector<std::string> args;  // everything else, in order, without argv[0]
};

// Takes --service, --window and, where `allow_tray`, --tray out of the
// arguments; at most one of them. Without one the program runs as a service
// when systemd started it ($NOTIFY_SOCKET or $INVOCATION_ID set), else with a
// window. Arguments after "--" are never modes. 87 for a second mode or for
// --tray where it is not allowed.
err::Code ParseCommandLine(int argc, const char* const* argv, bool allow_tray, CommandLine* out);

// True when an argument before "--" is --help or -h.
bool WantsHelp(int argc, const char* const* argv);
// The first of the remaining arguments before "--" that starts with '-' (an
// option the program does not know), or null.
const std::string* FirstUnknownOption(const CommandLine& command_line);

// ---- Stop signals ----------------------------------------------------------

// SIGTERM and SIGINT, handed to `on_close` on a thread of their own (the
// handler itself only writes a byte to a pipe). One per process.
class CloseSignals {
 public:
  CloseSignals() = default;
  ~CloseSignals() { Stop(); }
  CloseSignals(const CloseSignals&) = delete;
  CloseSignals& operator=(const CloseSignals&) = delete;

  // 183 when another CloseSignals of the process is running.
  err::Code Start(std::function<void(int signal)> on_close);
  // Puts the previous handlers back and ends the thread.
  void Stop();

 private:
  std::thread thread_;
  int read_fd_ = -1;
  bool started_ = false;
};

// For a program whose main thread has nothing to do but wait for its stop
// (the emulators): takes the stop signals and sleeps until one comes.
class CloseWaiter {
 public:
  // CloseSignals::Start's result.
  err::Code Start();
  // Returns once SIGTERM or SIGINT has arrived (at once if one already has).
  void Wait();
  void Stop() { signals_.Stop(); }

 private:
  CloseSignals signals_;
  std::mutex mutex_;
  std::condition_variable closed_;
  bool closing_ = false;
};

// ---- Exit report -----------------------------------------------------------

// The process exit status for an exit code: the code when below 256, else 255.
int ExitStatus(err::Code code);

// Reports the exit code in full: a log line through `log` (standard error
// when empty) and $KVT_ROOT/run/NAME.exit. Returns ExitStatus(code).
int ReportExit(std::string_view name, err::Code code, const LogFn& log);

// ---- Single instance -------------------------------------------------------

class InstanceLock {
 public:
  InstanceLock() = default;
  ~InstanceLock() { Release(); }
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  // flock on $KVT_ROOT/run/NAME.lock: 0 when we hold it, 1056 when another
  // instance does. The lock ends with the process, however it ends.
  err::Code Acquire(std::string_view name);
  void Release();

 private:
  int fd_ = -1;
};

// Asks the running instance of NAME to show itself ("show" on its control
// socket), waiting up to `wait_ms` for it to answer. 0 when it did.
err::Code ShowFirstInstance(std::string_view name, int wait_ms);

// ---- systemd ---------------------------------------------------------------

// Sends `state` ("READY=1", "STOPPING=1") to $NOTIFY_SOCKET; 0 and nothing
// sent when it is not set.
err::Code Notify(std::string_view state);

// ---- Control socket --------------------------------------------------------
// A message pipe NAME.ctl with the pipes' access check. A request is one
// message: a text command, a blank, its arguments. The answer is any number of
// output messages "> text" and one closing message "= CODE" or
// "= CODE text". The connection stays open for more requests; a command may
// keep the session and send more output lines later (a trace to follow).

// Shared: a command that keeps sending holds it with shared_from_this().
class ControlSession : public std::enable_shared_from_this<ControlSession> {
 public:
  ~ControlSession();
  ControlSession(const ControlSession&) = delete;
  ControlSession& operator=(const ControlSession&) = delete;

  // One output line, from any thread. false once the client has gone. A
  // client that does not take a line within 250 ms is dropped.
  bool Send(std::string_view line);
  bool open() const { return !closed_.load(); }
  // Runs once when the session ends (at once when it already has).
  void OnClose(std::function<void()> hook);
  const std::string& user() const { return user_; }

 private:
  friend class ControlServer;
  explicit ControlSession(std::unique_ptr<pipe::Connection> connection);
  bool WriteMessage(const std::string& message);
  void End();

  std::unique_ptr<pipe::Connection> connection_;
  std::string user_;
  std::atomic<bool> closed_{false};  // no more writes
  std::mutex mutex_;
  bool ended_ = false;  // the hooks have run
  std::vector<std::function<void()>> hooks_;
};

class ControlServer {
 public:
  // Runs on the session's thread and returns promptly (Stop waits for it).
  // Output lines go through session.Send; the result is the answer's code.
  using Handler = std::function<err::Code(ControlSession& session, std::string_view args)>;
  struct Options {
    LogFn log;                      // empty: standard error
    std::function<void()> on_show;  // the built-in "show"
    unsigned max_sessions = 8;
  };

  ControlServer();
  ~ControlServer();  // Stop()
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  err::Code Start(std::string_view program, Options options);
  // Adds or replaces a command; `name` compares exactly.
  void AddCommand(const std::string& name, Handler handler);
  // Ends every session and removes the socket.
  void Stop();

 private:
  struct Impl;
  void AcceptLoop();
  void Serve(const std::shared_ptr<ControlSession>& session);
  // The closing message of the answer to one request.
  std::string Handle(ControlSession& session, std::string_view request);
  void ReapFinished();

  std::unique_ptr<Impl> impl_;
};

// The client end, for a second instance and the administrators' tools.
class ControlClient {
 public:
  struct Answer {
    err::Code code = 0;
    std::string text;
    std::vector<std::string> lines;
  };

  // Waits up to `wait_ms` for the program's control socket.
  err::Code Connect(std::string_view program, int wait_ms);
  // Sends one request and collects its answer. The result is the pipe's (0
  // when an answer came, 13 for a malformed message); the command's own code
  // is answer->code.
  err::Code Request(std::string_view line, int timeout_ms, Answer* answer);
  // A later output line of a command that keeps sending; 109 when the
  // program closed the connection.
  err::Code ReadLine(std::string* line, int timeout_ms);
  void Close() { connection_.reset(); }

 private:
  std::unique_ptr<pipe::Connection> connection_;
};

// ---- A whole program -------------------------------------------------------

struct ProgramOptions {
  std::string name;  // "VORX", "ZebManager": names the lock, exit and control files
  bool allow_tray = false;
  LogFn log;                       // empty: standard error
  std::function<void()> on_close;  // SIGTERM or SIGINT: post the close message
  std::function<void()> on_show;   // a second instance asked us to show ourselves
};

class Program {
 public:
  explicit Program(ProgramOptions options);
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // In order: the command line (87), the stop signals, the single instance
  // (1056 after the first instance was asked to show itself) and the control
  // socket. 0 when the program may run.
  err::Code Start(int argc, const char* const* argv);
  RunMode mode() const { return command_line_.mode; }
  const std::vector<std::string>& args() const { return command_line_.args; }
  ControlServer& control() { return control_; }
  // READY=1 for systemd, once the program serves.
  void Ready();
  // STOPPING=1, the control socket and the signal thread go, the exit code is
  // reported, the instance lock freed. Returns the process exit status.
  int Finish(err::Code code);

 private:
  void Log(const std::string& line) const;

  ProgramOptions options_;
  CommandLine command_line_;
  CloseSignals signals_;
  InstanceLock lock_;
  ControlServer control_;
};

}  // namespace kvt::service

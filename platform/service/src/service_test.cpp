#include "platform/service.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "platform/path.h"

extern char** environ;

namespace kvt::service {
namespace {

using namespace std::chrono_literals;

std::string Slurp(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kvts-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    ::setenv("KVT_ROOT", tmpl, 1);
    ::unsetenv("NOTIFY_SOCKET");
    ::unsetenv("INVOCATION_ID");
  }
  void TearDown() override {
    ::unsetenv("KVT_ROOT");
    ::unsetenv("NOTIFY_SOCKET");
    ::unsetenv("INVOCATION_ID");
    if (notify_fd_ >= 0) ::close(notify_fd_);
    std::filesystem::remove_all(root_);
  }

  // A datagram socket that plays systemd's notify socket.
  void ListenForNotify() {
    notify_fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string where = (root_ / "notify").native();
    std::strcpy(addr.sun_path, where.c_str());
    ASSERT_EQ(::bind(notify_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ::setenv("NOTIFY_SOCKET", where.c_str(), 1);
  }
  std::string NextNotify(int timeout_ms = 5000) {
    pollfd p{notify_fd_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) != 1) return "";
    char buf[256];
    ssize_t n = ::recv(notify_fd_, buf, sizeof(buf), 0);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
  }

  std::filesystem::path root_;
  int notify_fd_ = -1;
};

TEST_F(ServiceTest, CommandLineModes) {
  struct Case {
    std::vector<const char*> argv;
    bool allow_tray;
    err::Code rc;
    RunMode mode;
    std::vector<std::string> rest;
  };
  const Case cases[] = {
      {{"vorx"}, false, 0, RunMode::kWindow, {}},
      {{"vorx", "--service", "10.1.2.3"}, false, 0, RunMode::kService, {"10.1.2.3"}},
      {{"vorx", "10.1.2.3", "--window"}, false, 0, RunMode::kWindow, {"10.1.2.3"}},
      {{"zebmanager", "--tray"}, true, 0, RunMode::kTray, {}},
      {{"vorx", "--tray"}, false, err::kInvalidParameter, RunMode::kWindow, {}},
      {{"vorx", "--service", "--window"}, false, err::kInvalidParameter, RunMode::kWindow, {}},
      {{"vorx", "--help", "--", "--service"}, false, 0, RunMode::kWindow, {"--help", "--", "--service"}},
  };
  for (const auto& c : cases) {
    CommandLine parsed;
    err::Code rc = ParseCommandLine(static_cast<int>(c.argv.size()), c.argv.data(), c.allow_tray, &parsed);
    EXPECT_EQ(rc, c.rc) << c.argv.back();
    if (rc != 0) continue;
    EXPECT_EQ(parsed.mode, c.mode) << c.argv.back();
    EXPECT_EQ(parsed.args, c.rest) << c.argv.back();
  }
  // Under systemd no flag means no window.
  ::setenv("INVOCATION_ID", "0123", 1);
  const char* bare[] = {"vorx"};
  CommandLine parsed;
  ASSERT_EQ(ParseCommandLine(1, bare, false, &parsed), 0u);
  EXPECT_EQ(parsed.mode, RunMode::kService);
}

TEST_F(ServiceTest, ExitReportKeepsTheFullCode) {
  struct Case {
    err::Code code;
    int status;
  };
  for (const Case& c : {Case{0, 0}, Case{1, 1}, Case{255, 255}, Case{256, 255}, Case{1056, 255}}) {
    std::vector<std::string> lines;
    int status = ReportExit("VORX", c.code, [&](std::string_view line) { lines.emplace_back(line); });
    EXPECT_EQ(status, c.status) << c.code;
    EXPECT_EQ(Slurp(root_ / "run" / "VORX.exit"), std::to_string(c.code) + "\n");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("VORX exit code " + std::to_string(c.code)), std::string::npos) << lines[0];
  }
  EXPECT_EQ(ReportExit("../escape", 7, [](std::string_view) {}), 7);
  EXPECT_FALSE(std::filesystem::exists(root_ / "escape.exit"));
}

TEST_F(ServiceTest, NotifyReachesTheNotifySocket) {
  EXPECT_EQ(Notify("READY=1"), 0u);  // not under systemd: nothing to do
  ListenForNotify();
  ASSERT_EQ(Notify("READY=1"), 0u);
  EXPECT_EQ(NextNotify(), "READY=1");

  // systemd may name a socket in the abstract namespace.
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string name = "kvt-notify-" + std::to_string(::getpid());
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr),
                   static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())),
            0);
  ::setenv("NOTIFY_SOCKET", ("@" + name).c_str(), 1);
  ASSERT_EQ(Notify("STOPPING=1"), 0u);
  char buf[64];
  ssize_t n = ::recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0), "STOPPING=1");
  ::close(fd);
}

TEST_F(ServiceTest, OnlyOneInstanceHoldsTheLock) {
  InstanceLock first, second;
  ASSERT_EQ(first.Acquire("ZebManager"), 0u);
  EXPECT_EQ(second.Acquire("ZebManager"), err::kServiceAlreadyRunning);
  EXPECT_EQ(Slurp(root_ / "run" / "ZebManager.lock"), std::to_string(::getpid()) + "\n");
  first.Release();
  EXPECT_EQ(second.Acquire("ZebManager"), 0u);
  EXPECT_EQ(first.Acquire("../x"), err::kInvalidName);
}

TEST_F(ServiceTest, ControlSocketAnswersCommandsAndStreamsLines) {
  std::mutex mutex;
  std::condition_variable changed;
  int shows = 0;
  std::shared_ptr<ControlSession> follower;
  bool follower_gone = false;

  ControlServer server;
  server.AddCommand("sum", [](ControlSession& session, std::string_view args) {
    session.Send("args " + std::string(args));
    session.Send("user " + session.user());
    return err::Code{0};
  });
  server.AddCommand("fail", [](ControlSession&, std::string_view) { return err::kAccessDenied; });
  ControlServer::Options options;
  options.on_show = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    ++shows;
  };
  ASSERT_EQ(server.Start("VORX", options), 0u);
  // A command that keeps its session and sends it lines later, as a trace does.
  server.AddCommand("follow", [&](ControlSession& session, std::string_view) {
    session.OnClose([&] {
      std::lock_guard<std::mutex> lock(mutex);
      follower_gone = true;
      changed.notify_all();
    });
    std::lock_guard<std::mutex> lock(mutex);
    follower = session.shared_from_this();
    changed.notify_all();
    return err::Code{0};
  });

  ControlClient client;
  ASSERT_EQ(client.Connect("VORX", 2000), 0u);
  ControlClient::Answer answer;
  ASSERT_EQ(client.Request("show", 2000, &answer), 0u);
  EXPECT_EQ(answer.code, 0u);
  ASSERT_EQ(client.Request("sum  1 2 3\r\n", 2000, &answer), 0u);
  EXPECT_EQ(answer.code, 0u);
  EXPECT_EQ(answer.lines, (std::vector<std::string>{"args 1 2 3", "user " + pipe::AccountName(::geteuid())}));
  ASSERT_EQ(client.Request("fail", 2000, &answer), 0u);
  EXPECT_EQ(answer.code, err::kAccessDenied);
  ASSERT_EQ(client.Request("nonsense here", 2000, &answer), 0u);
  EXPECT_EQ(answer.code, err::kInvalidFunction);
  ASSERT_EQ(client.Request(std::string(1024, 'x'), 2000, &answer), 0u);
  EXPECT_EQ(answer.code, err::kInvalidFunction);
  EXPECT_EQ(client.Request(std::string(1025, 'x'), 2000, &answer), err::kInvalidParameter);

  // A request longer than the server takes is answered, and the session goes on.
  std::unique_ptr<pipe::Connection> raw;
  ASSERT_EQ(pipe::Connect("VORX.ctl", pipe::Mode::kMessage, 2000, &raw), 0u);
  const std::string huge(5000, 'y');
  ASSERT_EQ(raw->Write(huge.data(), huge.size()), 0u);
  char buf[128];
  std::size_t got = 0;
  ASSERT_EQ(raw->Read(buf, sizeof(buf), &got, 2000), 0u);
  EXPECT_EQ(std::string(buf, got), "= 87 request too long");
  ASSERT_EQ(raw->Write("show", 4), 0u);
  ASSERT_EQ(raw->Read(buf, sizeof(buf), &got, 2000), 0u);
  EXPECT_EQ(std::string(buf, got), "= 0");
  raw.reset();

  ASSERT_EQ(client.Request("follow", 2000, &answer), 0u);
  EXPECT_EQ(answer.code, 0u);
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 2s, [&] { return follower != nullptr; }));
    EXPECT_EQ(shows, 2);
  }
  std::thread pusher([&] {
    for (int i = 0; i < 3; ++i) follower->Send("trace " + std::to_string(i));
  });
  pusher.join();
  for (int i = 0; i < 3; ++i) {
    std::string line;
    ASSERT_EQ(client.ReadLine(&line, 2000), 0u);
    EXPECT_EQ(line, "trace " + std::to_string(i));
  }
  client.Close();
  std::unique_lock<std::mutex> lock(mutex);
  EXPECT_TRUE(changed.wait_for(lock, 2s, [&] { return follower_gone; }));
}

// ---- The test program, as a real process ----------------------------------

class Child {
 public:
  Child(const std::vector<std::string>& args, const std::filesystem::path& output) : output_(output) {
    std::vector<std::string> argv = {KVT_SERVICE_TESTPROG};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    if (::posix_spawn(&pid_, raw[0], &actions, &attr, raw.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  ~Child() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      Wait(5s);
    }
  }
  bool started() const { return pid_ > 0; }
  void Signal(int sig) { ::kill(pid_, sig); }
  std::optional<int> Wait(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!status_ && std::chrono::steady_clock::now() < deadline) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        break;
      }
      std::this_thread::sleep_for(5ms);
    }
    return status_;
  }
  std::string Output() const { return Slurp(output_); }

 private:
  std::filesystem::path output_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

TEST_F(ServiceTest, StopSignalsArriveAsTheCloseMessageAndTheExitIsReported) {
  ListenForNotify();
  for (int sig : {SIGTERM, SIGINT}) {
    Child child({"svc", "--service", "extra"}, root_ / "out.txt");
    ASSERT_TRUE(child.started());
    ASSERT_EQ(NextNotify(), "READY=1") << child.Output();
    EXPECT_NE(child.Output().find("mode service extra"), std::string::npos) << child.Output();
    child.Signal(sig);
    EXPECT_EQ(child.Wait(10s), std::optional<int>(0)) << child.Output();
    EXPECT_EQ(NextNotify(), "STOPPING=1");
    EXPECT_NE(child.Output().find("close received"), std::string::npos) << child.Output();
    EXPECT_NE(child.Output().find("svc exit code 0"), std::string::npos) << child.Output();
    EXPECT_EQ(Slurp(root_ / "run" / "svc.exit"), "0\n");
    // Nothing of the program is left listening.
    EXPECT_FALSE(std::filesystem::exists(path::PipeDir() / "svc.ctl"));
  }
}

TEST_F(ServiceTest, ASecondInstanceShowsTheFirstAndEndsWith1056) {
  ListenForNotify();
  Child first({"svc", "--window"}, root_ / "first.txt");
  ASSERT_TRUE(first.started());
  ASSERT_EQ(NextNotify(), "READY=1") << first.Output();

  Child second({"svc", "--window"}, root_ / "second.txt");
  ASSERT_TRUE(second.started());
  EXPECT_EQ(second.Wait(10s), std::optional<int>(255)) << second.Output();
  EXPECT_EQ(Slurp(root_ / "run" / "svc.exit"), "1056\n");
  EXPECT_NE(second.Output().find("svc exit code 1056"), std::string::npos) << second.Output();
  EXPECT_NE(first.Output().find("show received"), std::string::npos) << first.Output();

  // The first goes on and still ends cleanly.
  first.Signal(SIGTERM);
  EXPECT_EQ(first.Wait(10s), std::optional<int>(0)) << first.Output();
  EXPECT_EQ(Slurp(root_ / "run" / "svc.exit"), "0\n");
}

TEST_F(ServiceTest, ABadCommandLineEndsWithItsCode) {
  Child child({"svc", "--service", "--window"}, root_ / "out.txt");
  ASSERT_TRUE(child.started());
  EXPECT_EQ(child.Wait(10s), std::optional<int>(87)) << child.Output();
  EXPECT_EQ(Slurp(root_ / "run" / "svc.exit"), "87\n");
}

}  // namespace
}  // namespace kvt::service

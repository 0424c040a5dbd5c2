/*
 * Tests the service library against real files, sockets and threads, in a fresh folder for each
 * test. The fixture points KVT_ROOT at that folder and clears the variables systemd sets, so that
 * neither an installed root nor the way the tests were started shows in the results. The cases
 * cover run modes, exit reports, notifications, the instance lock, and a control server with its
 * clients in the same process.
 */
#include "platform/service.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/path.h"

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
    // mkdtemp fills in the X's in place, so this must be a writable array. The short path also
    // leaves room for the socket names bound below it, as sun_path is small.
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
    std::filesystem::remove_all(root_);
  }

  std::filesystem::path root_;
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
    // A refused command line gives no mode or arguments to compare, so those columns are not
    // looked at in such rows.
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
  // 255 and 256 end in the same status, so only the file and the log line can tell them apart.
  for (const Case& c : {Case{0, 0}, Case{1, 1}, Case{255, 255}, Case{256, 255}, Case{1056, 255}}) {
    std::vector<std::string> lines;
    int status = ReportExit("VORX", c.code, [&](std::string_view line) { lines.emplace_back(line); });
    EXPECT_EQ(status, c.status) << c.code;
    EXPECT_EQ(Slurp(root_ / "run" / "VORX.exit"), std::to_string(c.code) + "\n");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("VORX exit code " + std::to_string(c.code)), std::string::npos) << lines[0];
  }
  // A refused name still gives its status. Had it been used, run/../escape.exit would have landed
  // right in root_, which is where the next line looks.
  EXPECT_EQ(ReportExit("../escape", 7, [](std::string_view) {}), 7);
  EXPECT_FALSE(std::filesystem::exists(root_ / "escape.exit"));
}

// A datagram socket at `where`; "@name" is one in the abstract namespace, as
// systemd may give it.
int BoundDatagram(const std::string& where) {
  // Non-blocking, so that a lost message fails the test at once instead of hanging it in recv.
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, where.data(), where.size());
  if (where[0] == '@') addr.sun_path[0] = '\0';
  // Must be worked out as Notify does it: an abstract name of another length is another socket,
  // and the message would not arrive.
  auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + where.size());
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), length), 0) << where;
  return fd;
}

TEST_F(ServiceTest, NotifyReachesTheNotifySocket) {
  EXPECT_EQ(Notify("READY=1"), 0u);  // not under systemd: nothing to do
  // Abstract names are not under root_ but shared with other processes, so the process id keeps
  // parallel test runs apart.
  const std::string abstract = "@kvt-notify-" + std::to_string(::getpid());
  for (const std::string& where : {(root_ / "notify").native(), abstract}) {
    int fd = BoundDatagram(where);
    ::setenv("NOTIFY_SOCKET", where.c_str(), 1);
    ASSERT_EQ(Notify("READY=1"), 0u) << where;
    char buf[64];
    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    EXPECT_EQ(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0), "READY=1") << where;
    ::close(fd);
  }
  ::setenv("NOTIFY_SOCKET", "relative/path", 1);
  EXPECT_EQ(Notify("READY=1"), err::kBadPathname);
}

TEST_F(ServiceTest, OnlyOneInstanceHoldsTheLock) {
  // Two objects in one process are enough for the clash, as flock belongs to the opened file and
  // each Acquire opens it anew.
  InstanceLock first, second;
  ASSERT_EQ(first.Acquire("ZebManager"), 0u);
  EXPECT_EQ(second.Acquire("ZebManager"), err::kServiceAlreadyRunning);
  EXPECT_EQ(Slurp(root_ / "run" / "ZebManager.lock"), std::to_string(::getpid()) + "\n");
  first.Release();
  EXPECT_EQ(second.Acquire("ZebManager"), 0u);
  // first has let go of its lock, so Acquire goes on to check the name.
  EXPECT_EQ(first.Acquire("../x"), err::kInvalidName);
}

TEST_F(ServiceTest, ControlSocketAnswersCommandsAndStreamsLines) {
  std::mutex mutex;
  std::condition_variable changed;
  int shows = 0;
  std::shared_ptr<ControlSession> follower;
  bool follower_gone = false;

  // Declared after the mutex, the condition and the counters, and so destroyed before them: its
  // destructor joins the session threads while what their handlers and hooks use still exists.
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
    // Registered before the test's mutex is taken: on a session that has already ended OnClose
    // runs the hook right here, and the hook locks that same mutex.
    session.OnClose([&] {
      std::lock_guard<std::mutex> lock(mutex);
      follower_gone = true;
      changed.notify_all();
    });
    std::lock_guard<std::mutex> lock(mutex);
    // Shared ownership keeps the session object alive after the handler returns, so the test can
    // send through it later.
    follower = session.shared_from_this();
    changed.notify_all();
    return err::Code{0};
  });

  ControlClient client;
  ASSERT_EQ(client.Connect("VORX", 2000), 0u);
  ControlClient::Answer answer;
  ASSERT_EQ(client.Request("show", 2000, &answer), 0u);
  EXPECT_EQ(answer.code, 0u);
  // The double blank and the line end are trimmed by the server, hence "args 1 2 3" below.
  ASSERT_EQ(client.Request("sum  1 2 3\r\n", 2000, &answer), 0u);
  EXPECT_EQ(answer.code, 0u);
  EXPECT_EQ(answer.lines, (std::vector<std::string>{"args 1 2 3", "user " + pipe::AccountName(::geteuid())}));
  ASSERT_EQ(client.Request("fail", 2000, &answer), 0u);
  EXPECT_EQ(answer.code, err::kAccessDenied);
  ASSERT_EQ(client.Request("nonsense here", 2000, &answer), 0u);
  EXPECT_EQ(answer.code, err::kInvalidFunction);
  // Exactly the limit: it reaches the server, which knows no such command. One byte more is
  // refused by the client before anything is sent, so the session stays usable.
  ASSERT_EQ(client.Request(std::string(1024, 'x'), 2000, &answer), 0u);
  EXPECT_EQ(answer.code, err::kInvalidFunction);
  EXPECT_EQ(client.Request(std::string(1025, 'x'), 2000, &answer), err::kInvalidParameter);

  // A request longer than the server takes is answered, and the session goes on.
  std::unique_ptr<pipe::Connection> raw;
  // A bare connection, as ControlClient would not send a request this long. The name is what
  // ControlPipeName makes of "VORX".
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
    // One "show" came from the client and one over the bare connection, which proves that the
    // latter still worked after its refused request.
    EXPECT_EQ(shows, 2);
  }
  std::thread pusher([&] {
    for (int i = 0; i < 3; ++i) follower->Send("trace " + std::to_string(i));
  });
  // The lines are all sent before the first is read; they wait in the pipe and come out in order.
  pusher.join();
  for (int i = 0; i < 3; ++i) {
    std::string line;
    ASSERT_EQ(client.ReadLine(&line, 2000), 0u);
    EXPECT_EQ(line, "trace " + std::to_string(i));
  }
  // The server's pending read now fails, which leads Serve to End and so to the hook.
  client.Close();
  std::unique_lock<std::mutex> lock(mutex);
  EXPECT_TRUE(changed.wait_for(lock, 2s, [&] { return follower_gone; }));
}

}  // namespace
}  // namespace kvt::service

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "platform/path.h"
#include "testsupport/child_process.h"
#include "testsupport/temp_root.h"
#include "testsupport/wait.h"

namespace kvt {
namespace {

using namespace std::chrono_literals;
using testsupport::ChildProcess;
using testsupport::ReadFile;

class ServiceProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Plays systemd's notify socket, so the test knows when a program serves.
    notify_fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    notify_path_ = (root_.path() / "notify").native();
    std::strcpy(addr.sun_path, notify_path_.c_str());
    ASSERT_EQ(::bind(notify_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  }
  void TearDown() override { ::close(notify_fd_); }

  std::unique_ptr<ChildProcess> Start(std::vector<std::string> args, const std::string& output) {
    args.insert(args.begin(), (testsupport::BinDir() / "kvt-service-testprog").native());
    return std::make_unique<ChildProcess>(
        ChildProcess::Options{args, {{"NOTIFY_SOCKET", notify_path_}}, root_.path() / output});
  }
  std::string NextNotify() {
    pollfd p{notify_fd_, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) return "";
    char buf[256];
    ssize_t n = ::recv(notify_fd_, buf, sizeof(buf), 0);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
  }
  std::string ExitFile() const { return ReadFile(path::RunDir() / "svc.exit"); }

  testsupport::TempRoot root_;
  std::string notify_path_;
  int notify_fd_ = -1;
};

TEST_F(ServiceProcessTest, StopSignalsArriveAsTheCloseMessageAndTheExitIsReported) {
  for (int sig : {SIGTERM, SIGINT}) {
    auto child = Start({"svc", "--service", "extra"}, "out.txt");
    ASSERT_EQ(NextNotify(), "READY=1") << child->Output();
    EXPECT_NE(child->Output().find("mode service extra"), std::string::npos) << child->Output();
    child->Signal(sig);
    EXPECT_EQ(child->Wait(10s), std::optional<int>(0)) << child->Output();
    EXPECT_EQ(NextNotify(), "STOPPING=1");
    EXPECT_NE(child->Output().find("close received"), std::string::npos) << child->Output();
    EXPECT_NE(child->Output().find("svc exit code 0"), std::string::npos) << child->Output();
    EXPECT_EQ(ExitFile(), "0\n");
    // Nothing of the program is left listening.
    EXPECT_FALSE(std::filesystem::exists(path::PipeDir() / "svc.ctl"));
  }
}

TEST_F(ServiceProcessTest, ASecondInstanceShowsTheFirstAndEndsWith1056) {
  auto first = Start({"svc", "--window"}, "first.txt");
  ASSERT_EQ(NextNotify(), "READY=1") << first->Output();

  auto second = Start({"svc", "--window"}, "second.txt");
  EXPECT_EQ(second->Wait(10s), std::optional<int>(255)) << second->Output();
  EXPECT_EQ(ExitFile(), "1056\n");
  EXPECT_NE(second->Output().find("svc exit code 1056"), std::string::npos) << second->Output();
  EXPECT_NE(first->Output().find("show received"), std::string::npos) << first->Output();

  // The first goes on and still ends cleanly.
  first->Signal(SIGTERM);
  EXPECT_EQ(first->Wait(10s), std::optional<int>(0)) << first->Output();
  EXPECT_EQ(ExitFile(), "0\n");
}

TEST_F(ServiceProcessTest, ABadCommandLineEndsWithItsCode) {
  auto child = Start({"svc", "--service", "--window"}, "out.txt");
  EXPECT_EQ(child->Wait(10s), std::optional<int>(87)) << child->Output();
  EXPECT_EQ(ExitFile(), "87\n");
}

}  // namespace
}  // namespace kvt

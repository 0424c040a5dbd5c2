/*
 * Runs kvt-service-testprog as a real child process and checks how it starts, stops and reports
 * its exit code. Where a test needs a serving program, it first waits for READY=1 on the notify
 * socket, then signals it or starts a rival. The end is judged from the process status and the
 * svc.exit file, read only after the wait. Children of one test share the socket and that file, so
 * the order of reads matters.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include "platform/path.h"
#include "testsupport/child_process.h"
#include "testsupport/notify_socket.h"
#include "testsupport/temp_root.h"
#include "testsupport/wait.h"

namespace kvt {
namespace {

using namespace std::chrono_literals;
using testsupport::ChildProcess;
using testsupport::ReadFile;

class ServiceProcessTest : public ::testing::Test {
 protected:
  // The program's path goes in front, so the caller's first word, svc, becomes argv[1].
  std::unique_ptr<ChildProcess> Start(std::vector<std::string> args, const std::string& output) {
    args.insert(args.begin(), (testsupport::TestBinDir() / "kvt-service-testprog").native());
    return std::make_unique<ChildProcess>(
        ChildProcess::Options{args, {{"NOTIFY_SOCKET", notify_.path()}}, root_.path() / output});
  }
  // Says when a program serves.
  std::string NextNotify() { return notify_.Next(); }
  std::string ExitFile() const { return ReadFile(path::RunDir() / "svc.exit"); }

  testsupport::TempRoot root_;
  // Built from root_, so it must stay declared after it.
  testsupport::NotifySocket notify_{root_.path() / "notify"};
};

TEST_F(ServiceProcessTest, StopSignalsArriveAsTheCloseMessageAndTheExitIsReported) {
  for (int sig : {SIGTERM, SIGINT}) {
    auto child = Start({"svc", "--service", "extra"}, "out.txt");
    ASSERT_EQ(NextNotify(), "READY=1") << child->Output();
    EXPECT_NE(child->Output().find("mode service extra"), std::string::npos) << child->Output();
    child->Signal(sig);
    EXPECT_EQ(child->Wait(10s), std::optional<int>(0)) << child->Output();
    // Taking this message here keeps the next round's first read from getting it instead of
    // READY=1.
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
  // Without this wait the two instances could race to be first.
  ASSERT_EQ(NextNotify(), "READY=1") << first->Output();

  auto second = Start({"svc", "--window"}, "second.txt");
  // A process status keeps 8 bits, which would cut 1056 to 32; the status is 255 and the file
  // holds the full code.
  EXPECT_EQ(second->Wait(10s), std::optional<int>(255)) << second->Output();
  EXPECT_EQ(ExitFile(), "1056\n");
  EXPECT_NE(second->Output().find("svc exit code 1056"), std::string::npos) << second->Output();
  EXPECT_NE(first->Output().find("show received"), std::string::npos) << first->Output();

  // The first goes on and still ends cleanly.
  first->Signal(SIGTERM);
  EXPECT_EQ(first->Wait(10s), std::optional<int>(0)) << first->Output();
  // The first instance's 0 replaces the 1056 the second left in the same file.
  EXPECT_EQ(ExitFile(), "0\n");
}

TEST_F(ServiceProcessTest, ABadCommandLineEndsWithItsCode) {
  auto child = Start({"svc", "--service", "--window"}, "out.txt");
  // 87 fits in a status byte, so status and file agree.
  EXPECT_EQ(child->Wait(10s), std::optional<int>(87)) << child->Output();
  EXPECT_EQ(ExitFile(), "87\n");
}

}  // namespace
}  // namespace kvt

/*
 * Checks the support library on real processes: the private root and its removal, exit results,
 * ordered stopping and waiting for output. Small system programs such as sh and sleep serve as
 * children.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>

#include "testsupport/child_process.h"
#include "testsupport/temp_root.h"
#include "testsupport/wait.h"

namespace kvt::testsupport {
namespace {

TEST(TestSupport, TempRootIsPrivateAndGoesAway) {
  std::filesystem::path kept;
  {
    TempRoot root;
    kept = root.path();
    EXPECT_EQ(std::string(std::getenv("KVT_ROOT")), root.path().string());
    EXPECT_TRUE(std::filesystem::is_directory(root.path() / "pipe"));
    // "/tmp/kvt-XXXXXX" has 15 characters; the bound keeps room for socket names below the root.
    EXPECT_LT(root.path().native().size(), 30u);
  }
  EXPECT_FALSE(std::filesystem::exists(kept));
}

TEST(TestSupport, ChildProcessReportsExitAndSignal) {
  TempRoot root;
  // Shows both sources of the environment: KVT_ROOT is inherited from the TempRoot, X comes from
  // the options.
  ChildProcess ok({{"/bin/sh", "-c", "echo \"root=$KVT_ROOT x=$X\"; exit 3"}, {{"X", "1"}}, {}});
  EXPECT_EQ(ok.Wait(std::chrono::seconds(10)), 3);
  EXPECT_EQ(ok.Output(), "root=" + root.path().string() + " x=1\n");

  ChildProcess sleeper({{"/bin/sleep", "30"}, {}, {}});
  EXPECT_TRUE(sleeper.Running());
  // A time-out returns nullopt and leaves the child running, so the same object can be signalled
  // and waited for again.
  EXPECT_EQ(sleeper.Wait(std::chrono::milliseconds(50)), std::nullopt);
  sleeper.Signal(SIGTERM);
  EXPECT_EQ(sleeper.Wait(std::chrono::seconds(10)), 128 + SIGTERM);
}

TEST(TestSupport, StopInOrderEndsEachRunningChildAndPassesOverTheRest) {
  TempRoot root;
  auto first = std::make_unique<ChildProcess>(ChildProcess::Options{{"/bin/sleep", "30"}, {}, {}});
  auto ended = std::make_unique<ChildProcess>(ChildProcess::Options{{"/bin/true"}, {}, {}});
  // Collects the end before StopInOrder runs, so this child is passed over and its status must
  // still be 0 afterwards.
  ASSERT_EQ(ended->Wait(std::chrono::seconds(10)), 0);
  std::unique_ptr<ChildProcess> none;
  auto last = std::make_unique<ChildProcess>(ChildProcess::Options{{"/bin/sleep", "30"}, {}, {}});
  StopInOrder({&first, &ended, &none, &last}, std::chrono::seconds(10));
  EXPECT_FALSE(first->Running());
  EXPECT_FALSE(last->Running());
  EXPECT_EQ(first->Wait(std::chrono::milliseconds(0)), 128 + SIGTERM);
  EXPECT_EQ(ended->Wait(std::chrono::milliseconds(0)), 0);
}

TEST(TestSupport, WaitForTextSeesLateOutput) {
  TempRoot root;
  // The delay makes the text appear after the first look at the file, so the polling itself is
  // tested.
  ChildProcess late({{"/bin/sh", "-c", "sleep 0.2; echo ready"}, {}, {}});
  EXPECT_TRUE(WaitForText(late.output_path(), "ready", std::chrono::seconds(10)));
  EXPECT_FALSE(WaitForText(late.output_path(), "never", std::chrono::milliseconds(50)));
}

}  // namespace
}  // namespace kvt::testsupport

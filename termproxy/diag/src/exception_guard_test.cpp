// The exception guard: what escapes it is logged, reported and ends the process.

#include <gtest/gtest.h>

#include <stdexcept>

#include "termproxy/testing/core_test.h"

namespace kvt::vorx {
namespace {

using testing::CoreTest;

using ExceptionGuardDeathTest = CoreTest;

TEST_F(ExceptionGuardDeathTest, AnExceptionIsLoggedAndReportedAndEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "fast");
  ASSERT_EQ(RegisterLog(), err::kSuccess);
  // Past the guard the exception ends the process, as it does past main.
  auto guarded = []() noexcept { RunInExceptionGuard([] { throw std::runtime_error("escaped"); }); };
  EXPECT_DEATH(guarded(), "exit code 1");
  std::vector<testing::LogEntry> log = Log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].text, "*** VORX has trapped exception e06d7363");
  EXPECT_EQ(log[0].level, 1u);
}

}  // namespace
}  // namespace kvt::vorx

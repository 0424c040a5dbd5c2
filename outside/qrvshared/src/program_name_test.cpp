/*
 * Checks the lookup against the test binary's own name, then its refusals: a buffer too short, a
 * module that is not null, and a null buffer.
 */
#include <gtest/gtest.h>

#include <string>

#include "outside/qrvshared.h"

namespace {

TEST(ProgramFileName, IsTheRunningProgramsNameWithoutItsFolder) {
  char name[260];
  ASSERT_EQ(QrvGetProgramFileName(nullptr, name, sizeof name), 0u);
  EXPECT_EQ(std::string(name), "qrvshared_test");

  char small[14];  // one short of the name and its terminator
  EXPECT_EQ(QrvGetProgramFileName(nullptr, small, sizeof small), 122u);
  int other_module = 0;
  EXPECT_EQ(QrvGetProgramFileName(&other_module, name, sizeof name), 87u);
  EXPECT_EQ(QrvGetProgramFileName(nullptr, nullptr, 260), 87u);
}

}  // namespace

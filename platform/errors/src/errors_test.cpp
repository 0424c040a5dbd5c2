/*
 * Pins the errno mapping and the log text to fixed values, including errno values without a case
 * and a code without a text.
 */
#include "platform/errors.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace kvt::err {
namespace {

TEST(Errors, ErrnoMapsToTheSystemsNumbers) {
  struct Case { int e; Code code; };
  // Plain numbers rather than the named constants, so that a changed constant in the header fails
  // here too.
  const Case cases[] = {
      {0, 0},           {ENOENT, 2},      {EACCES, 5},         {EPERM, 5},
      {EBADF, 6},       {ENOMEM, 8},      {EEXIST, 183},       {EINVAL, 87},
      {ETIMEDOUT, 1460}, {EPIPE, 232},    {ECONNRESET, 109},   {ENOTCONN, 233},
      {ENAMETOOLONG, 206},
  };
  for (const auto& c : cases) EXPECT_EQ(FromErrno(c.e), c.code) << "errno " << c.e;
}

TEST(Errors, UnlistedErrnoIsNeverSuccess) {
  EXPECT_EQ(FromErrno(EXDEV), kGenFailure);
  EXPECT_EQ(FromErrno(12345), kGenFailure);
}

TEST(Errors, DescribeNamesTheNumber) {
  EXPECT_EQ(Describe(234), "error 234 (more data is available)");
  EXPECT_EQ(Describe(4242), "error 4242");
}

}  // namespace
}  // namespace kvt::err

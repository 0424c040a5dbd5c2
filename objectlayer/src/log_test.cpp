/*
 * Checks numbering, the sharing of public names and the handling of missing handles by reading
 * back the log files that the entries went to. Each test declares its PrivateRoot first, so that
 * its logs are destroyed before it. The sequence counter and the public names belong to the
 * process and not to a Log, so what one test leaves in them is seen by the next.
 */
#include <gtest/gtest.h>

#include "objectlayer/exception.h"
#include "objectlayer/log.h"
#include "objectlayer/testing/private_root.h"

namespace {

using QOL::Log;
using QOL::testing::PrivateRoot;
using QOL::testing::ReadLog;

// Expects the counter at its starting value, so no numbered log may have written in this process
// before.
TEST(Log, ANumberedLogCountsFrom1001AndWrapsAfter9999) {
  PrivateRoot root;
  Log log(Log::Private, true);
  ASSERT_EQ(log.Register("TEST", "Numbered(TEST)", "TEST", "numbered.log"), 0);
  EXPECT_EQ(log.File(), "numbered.log");
  for (int i = 0; i < 9001; ++i) ASSERT_EQ(log.AddEntry(Log::kToFile, 4, 0, "entry"), 0);
  auto lines = ReadLog(root.Log("numbered.log"));
  ASSERT_EQ(lines.size(), 9001u);
  // Entry i carries 1001 + i up to i = 8998, which gives 9999. The next one falls back to 1000, a
  // number that the first round did not use.
  EXPECT_EQ(lines[0].number, "1001");
  EXPECT_EQ(lines[8998].number, "9999");
  EXPECT_EQ(lines[8999].number, "1000");
  EXPECT_EQ(lines[9000].number, "1001");
  EXPECT_EQ(lines[0].module, "Numbered(TEST)");
  EXPECT_EQ(lines[0].severity, 4u);
}

TEST(Log, OtherLogsCarryNoNumberUnlessTheCallerGivesOne) {
  PrivateRoot root;
  Log plain(Log::Private, false);
  ASSERT_EQ(plain.Register("TEST", "Plain(TEST)", "TEST", "plain.log"), 0);
  // The 77 is dropped here, because the flags lack kToEventLog and the log is not numbered.
  ASSERT_EQ(plain.AddEntry(Log::kToFile, 2, 77, "no number"), 0);
  // Bit 0 keeps the caller's number (it goes to the system log as well).
  ASSERT_EQ(plain.AddEntry(Log::kToFile | Log::kToEventLog, 2, 77, "given number"), 0);
  auto lines = ReadLog(root.Log("plain.log"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].number, "-");
  EXPECT_EQ(lines[0].text, "no number");
  EXPECT_EQ(lines[1].number, "77");
}

TEST(Log, OnePublicLogWhoseNamesSharedLogsTake) {
  PrivateRoot root;
  Log first(Log::Public, false);
  ASSERT_EQ(first.Register("TEST", "Public(TEST)", "PUBLIC", "public.log"), 0);
  Log second(Log::Public, false);
  // Both are refused, the second log because the names are taken and the first because it holds
  // them itself. The refusal comes before the old handle is let go, so the first log stays
  // registered.
  for (Log* again : {&second, &first}) {
    try {
      again->Register("TEST", "Second(TEST)", "SECOND", "second.log");
      FAIL() << "a second public registration was taken";
    } catch (const QOL::Assertion& assertion) {
      EXPECT_STREQ(assertion.what(),
                   "assertion failure ( ( m_type != Public ) || ( !publicRegistered ) ) at line 118 in file \"Log\"");
    }
  }
  EXPECT_TRUE(first.Registered());
  Log shared(Log::Shared, false);
  ASSERT_EQ(shared.Register("TEST", "Shared(TEST)", "OWN", "own.log"), 0);
  // The shared log's own component and file names were passed over in favour of the public ones,
  // while its module name was kept.
  EXPECT_EQ(shared.File(), "public.log");
  ASSERT_EQ(shared.AddEntry(Log::kToFile, 4, 0, "from the shared log"), 0);
  auto lines = ReadLog(root.Log("public.log"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].module, "Shared(TEST)");

  // Once the public log is gone, another may take its place.
  EXPECT_EQ(first.Deregister(), 0);
  EXPECT_EQ(second.Register("TEST", "Second(TEST)", "SECOND", "second.log"), 0);
  EXPECT_EQ(second.Deregister(), 0);
}

TEST(Log, AnUnregisteredLogLosesItsEntriesQuietly) {
  PrivateRoot root;
  Log log(Log::Private, false);
  EXPECT_FALSE(log.Registered());
  // The entry goes out with handle 0, and the failure comes back as a code, not as an exception.
  EXPECT_NE(log.AddEntry(Log::kToFile, 4, 0, "lost"), 0);
  EXPECT_NE(log.Deregister(), 0);
  // Registering again replaces the module instead of leaking it.
  ASSERT_EQ(log.Register("TEST", "A(TEST)", "TEST", "a.log"), 0);
  ASSERT_EQ(log.Register("TEST", "B(TEST)", "TEST", "b.log"), 0);
  ASSERT_EQ(log.AddEntry(Log::kToFile, 4, 0, "into b"), 0);
  EXPECT_TRUE(ReadLog(root.Log("a.log")).empty());
  EXPECT_EQ(ReadLog(root.Log("b.log")).size(), 1u);
}

}  // namespace

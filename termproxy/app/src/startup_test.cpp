// The pieces of the start-up and the shutdown that can be tried alone: the
// local addresses, the shutdown's sets and the exit handler.

#include <errno.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/clock.h"
#include "platform/path.h"
#include "termproxy/app/local_addresses.h"
#include "termproxy/testing/core_test.h"

namespace kvt::vorx {
namespace {

using testing::CoreTest;

// A text that does not parse fails the test and is printed, but the test runs on with whatever is
// in out.
net::Ipv4 Address(const char* text) {
  net::Ipv4 out = 0;
  EXPECT_EQ(net::ParseIpv4(text, &out), err::kSuccess) << text;
  return out;
}

// Gives DiscoverLocalAddresses a probe whose functions read the fixture's members when they are
// called, so a test can set tables and failure flags after SetUp, or change them between two
// calls.
class LocalAddressesTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    ASSERT_EQ(RegisterLog(), err::kSuccess);
    probe_.address_table = [this](std::vector<net::AddressRow>* rows) {
      ++table_reads_;
      if (table_fails_) return err::kNotSupported;
      *rows = table_;
      return err::kSuccess;
    };
    probe_.host_name = [this](std::string* name) {
      *name = "kvt-host";
      return name_fails_ ? err::kGenFailure : err::kSuccess;
    };
    probe_.resolve = [this](const std::string& name, std::vector<net::Ipv4>* out) {
      // Checks that the name reported by the host_name step is the one handed to the resolver.
      EXPECT_EQ(name, "kvt-host");
      if (resolve_fails_) return err::kHostNotFound;
      *out = resolved_;
      return err::kSuccess;
    };
    // Records the wait instead of sleeping, so the full run of retries takes no real time.
    probe_.sleep = [this](std::chrono::milliseconds wait) { waited_.push_back(wait); };
  }

  NetworkProbe probe_;
  std::vector<net::AddressRow> table_;
  std::vector<net::Ipv4> resolved_;
  bool table_fails_ = false, name_fails_ = false, resolve_fails_ = false;
  int table_reads_ = 0;
  std::vector<std::chrono::milliseconds> waited_;
};

TEST_F(LocalAddressesTest, AtMostFiveAddressesInTheResolversOrderWithTheirMasks) {
  // Seven addresses against a limit of five, and unsorted, so that both a missing cut-off and a
  // reordering would show.
  for (const char* a : {"192.168.77.1", "10.8.0.2", "10.7.0.1", "172.20.5.1", "10.9.1.1", "10.8.0.1", "10.7.0.2"})
    resolved_.push_back(Address(a));
  auto row = [](const char* address, const char* mask) {
    net::AddressRow r;
    r.address = Address(address);
    r.mask = Address(mask);
    return r;
  };
  // The order differs from the resolver's and two of the five kept addresses have no row, so masks
  // taken by position instead of by address would come out wrong.
  table_ = {row("10.7.0.1", "255.255.255.0"), row("192.168.77.1", "255.255.255.128"),
            row("10.8.0.2", "255.255.0.0")};
  ASSERT_EQ(DiscoverLocalAddresses(probe_), 0);
  EXPECT_EQ(LocalAddressCount, 5);
  struct Row {
    const char* hex;
    const char* mask;
  };
  const Row expected[] = {{"c0a84d01", "255.255.255.128"},
                          {"0a080002", "255.255.0.0"},
                          {"0a070001", "255.255.255.0"},
                          {"ac140501", "255.255.255.0"},  // no row in the table: the fallback
                          {"0a090101", "255.255.255.0"}};
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_STREQ(NicTable[i].hex, expected[i].hex) << i;
    EXPECT_EQ(net::FormatIpv4(NicTable[i].mask), expected[i].mask) << i;
  }
  EXPECT_STREQ(ServerAddressText, "c0a84d01");
  // The first read succeeds, which ends the retry loop at once.
  EXPECT_EQ(table_reads_, 1);
  const std::string log = LogText();
  EXPECT_NE(log.find("* Waiting for OS to report Network Adaptors data.\n"
                     "NIC subnet masks successfully retreived from OS.\n"
                     "VORX is monitoring the following IP addresses on kvt-host:\n"
                     "192.168.77.1  \n10.8.0.2  \n10.7.0.1  \n172.20.5.1  \n10.9.1.1  \n\n"),
            std::string::npos)
      << log;
  // The sixth address: the limit is checked before an address is logged, so it must not appear
  // even in the log.
  EXPECT_EQ(log.find("10.8.0.1"), std::string::npos);
}

TEST_F(LocalAddressesTest, WithoutAnAddressTableForAMinuteTheRowsHaveNoMasks) {
  table_fails_ = true;
  resolved_ = {Address("10.7.0.1")};
  ASSERT_EQ(DiscoverLocalAddresses(probe_), 0);
  EXPECT_EQ(table_reads_, kAddressTableAttempts);
  // Eleven waits go with twelve reads, as none follows the last failure; at 5000 ms each that is
  // 55 seconds.
  EXPECT_EQ(waited_, std::vector<std::chrono::milliseconds>(11, kAddressTableRetry));
  EXPECT_EQ(LocalAddressCount, 1);
  // Stays 0 because the mask is never written when the table could not be read; the fallback is
  // only for a table that lacks the address.
  EXPECT_EQ(NicTable[0].mask, 0u);
  // The 50 is err::kNotSupported from the fixture's address_table, kept from the last attempt.
  EXPECT_NE(LogText().find("*** Unable to determine the NIC subnet masks; error 50."), std::string::npos);
}

TEST_F(LocalAddressesTest, AHostWithoutANameStopsTheStartUpOneWithoutAddressesGoesOn) {
  resolve_fails_ = true;
  // A failed resolve returns 0, so InitApplication carries on with no local addresses.
  ASSERT_EQ(DiscoverLocalAddresses(probe_), 0);
  EXPECT_EQ(LocalAddressCount, 0);
  EXPECT_NE(LogText().find("*** Unable to obtain the list of IP addresses from KVT; error 11001."),
            std::string::npos);

  // The host name is asked for before the resolver, so resolve_fails_ can stay set without
  // affecting this second run.
  name_fails_ = true;
  EXPECT_EQ(DiscoverLocalAddresses(probe_), 1);
  EXPECT_NE(LogText().find("*** Unable to resolve the KVT host name; Check the IP address."), std::string::npos);
  // DiscoverLocalAddresses does not set the condition itself; it comes from logging a line at
  // kSevFatal.
  EXPECT_EQ(ShutdownCondition.load(), 1);
}

// Sets up one row exactly at kHwidKnown and two past it, the boundary that decides which sets
// Shutdown takes out.
class ShutdownTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    ASSERT_EQ(RegisterLog(), err::kSuccess);
    // The index is inclusive: Shutdown's loop visits rows 0, 1 and 2.
    HighestSetIndex = 2;
    SetRowState(SetTable[0], set_state::kHwidKnown);
    SetRowState(SetTable[1], set_state::kDownloadPending);
    SetRowState(SetTable[2], set_state::kOnLine);
    SetTable[1].stnx = 0x101;
    SetTable[2].stnx = 0x102;
  }
  void TearDown() override {
    // The wait is a global that a test may shorten, so it is put back for the tests that follow.
    ShutdownSetTableWait = std::chrono::milliseconds(5000);
    CoreTest::TearDown();
  }
};

TEST_F(ShutdownTest, SetsPastTheHardwareIdAreTakenOutAndFreed) {
  EXPECT_EQ(Shutdown(), 0);
  EXPECT_EQ(ShutdownFlag.load(), 1);
  // The comparison is strictly greater, so a set that has only reached kHwidKnown is left alone.
  EXPECT_EQ(SetTable[0].state, set_state::kHwidKnown);
  EXPECT_EQ(SetTable[1].state, set_state::kFree);
  EXPECT_EQ(SetTable[2].state, set_state::kFree);
  // Each set taken out says so; without media objects (none were made
  // here) the deregistration is refused, and says that too.
  std::vector<testing::LogEntry> log = Log();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log[0].text, "***** VORX is being shut down.");
  // Each line after the first must be one of three expected kinds; any other line fails the test.
  for (std::size_t i = 1; i < log.size(); ++i) {
    EXPECT_TRUE(log[i].text.find("not initialized") != std::string::npos ||
                log[i].text.find("*** EPF set deregistration failed for set 0") == 0 ||
                log[i].text.find("VORX Media object teardown") == 0)
        << log[i].text;
  }
}

TEST_F(ShutdownTest, ASetTableLockedForGoodDoesNotStopTheShutdown) {
  // This test waits on the real clock, so the five seconds are cut to 50 ms, a few polls of 10 ms.
  ShutdownSetTableWait = std::chrono::milliseconds(50);
  {
    testing::SetTableHolder holder;
    EXPECT_EQ(Shutdown(), 0);
  }
  EXPECT_EQ(SetTable[2].state, set_state::kOnLine) << "left as it was";
  EXPECT_NE(LogText().find("*** The set table stays locked; the sets, the media objects and the transport are left "
                           "as they are."),
            std::string::npos)
      << LogText();
}

TEST_F(ShutdownTest, TheWaitForALockedSetTableRunsOnTheProcesssClock) {
  clock::FakeClock fake;
  // Each sleep moves the fake time on, so the poll loop reaches its deadline: 500 polls of 10 ms
  // make the 5000 ms. Without this the time would stand still and the loop would not end.
  fake.SetAdvanceOnSleep(true);
  clock::ScopedDefault in_use(fake);
  {
    testing::SetTableHolder holder;
    EXPECT_EQ(Shutdown(), 0);
  }
  // At least, not exactly, since other code may also sleep on this clock. Shutdown's own 100 ms
  // pause uses std::this_thread and does not count here.
  EXPECT_GE(fake.NowMs(), 5000u) << "the whole five seconds went by on the clock";
  EXPECT_EQ(SetTable[2].state, set_state::kOnLine);
}

TEST_F(LocalAddressesTest, TheSystemsProbeWaitsOnTheProcesssClock) {
  clock::FakeClock fake;
  fake.SetAdvanceOnSleep(true);
  clock::ScopedDefault in_use(fake);
  // The probe's sleep asks for clock::Default() when it is called, so it finds the fake put in
  // place above.
  SystemNetworkProbe().sleep(kAddressTableRetry);
  EXPECT_EQ(fake.NowMs(), 5000u);
}

using ExitHandlerTest = CoreTest;

TEST_F(ExitHandlerTest, AnExitWithoutTheQuitMessageReports666) {
  ASSERT_EQ(RegisterLog(), err::kSuccess);
  // Condition 0 is what the message loop leaves after an ordinary quit; the handler then returns
  // before it logs or sets an exit code.
  ShutdownCondition = 0;
  ReportShutdownCondition();
  EXPECT_TRUE(Log().empty()) << "an ordinary stop reports nothing more";
  // The start value, 666, is still there when the process exits without the loop having handled a
  // quit.
  ShutdownCondition = kShutdownConditionAtStart;
  ReportShutdownCondition();
  std::vector<testing::LogEntry> log = Log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].text, "*** VORX Shutdown condition 666.");
  EXPECT_EQ(log[0].level, 1u);
  // The condition is also passed to ZebApiExitCode, and is expected in the run directory in a file
  // named after the program.
  EXPECT_EQ(testsupport::ReadFile(path::RunDir() / (std::string(program_invocation_short_name) + ".exit")), "666\n");
}

}  // namespace
}  // namespace kvt::vorx

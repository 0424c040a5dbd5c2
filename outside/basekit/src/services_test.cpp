/*
 * Tests the service functions against the fake control, which leaves its calls in a log file and
 * its states in one file per service. The tests compare return values with those files to show
 * when a call really reaches the control.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "outside/basekit.h"
#include "testsupport/registry_root.h"

namespace {

using kvt::testsupport::ReadFile;

class ServicesTest : public ::testing::Test {
 protected:
  // The control is chosen on each call, so setting the variable here is early enough.
  void SetUp() override { ::setenv("KVT_SERVICE_CONTROL", "fake", 1); }
  void TearDown() override { ::unsetenv("KVT_SERVICE_CONTROL"); }
  std::string Log() const { return ReadFile(root_.path() / "run" / "services.log"); }
  kvt::testsupport::RegistryRoot root_;
};

TEST_F(ServicesTest, ASetIsRecordedAndTakesEffectAtTheApply) {
  char state[2048] = {};
  ASSERT_EQ(getServiceStatus("DHCP-LAN1", "DHCPServer", state), 1);
  EXPECT_STREQ(state, "Disabled");
  ASSERT_EQ(setServiceStatus("DHCP-LAN1", "DHCPServer", "Enabled"), 1);
  ASSERT_EQ(getServiceStatus("DHCP-LAN1", "DHCPServer", state), 1);
  EXPECT_STREQ(state, "Enabled");
  // Both the set and the status read after it were answered from the record, so the control has
  // seen only the first query.
  EXPECT_EQ(Log().find("enable"), std::string::npos);

  // An empty state makes the apply use the recorded "Enabled" and then drop the record.
  ASSERT_EQ(applyServiceStatus("DHCP", "DHCPServer", ""), 1);
  EXPECT_NE(Log().find("enable DHCPServer\n"), std::string::npos);
  EXPECT_EQ(ReadFile(root_.path() / "run" / "services" / "DHCPServer"), "Enabled\n");
  // Nothing recorded any more: an apply does nothing.
  const std::string before = Log();
  ASSERT_EQ(applyServiceStatus("DHCP", "DHCPServer", ""), 1);
  EXPECT_EQ(Log(), before);
}

TEST_F(ServicesTest, PauseContinueControlCodesAndRefusals) {
  char state[2048] = {};
  // Works without a record because the state is given explicitly.
  ASSERT_EQ(applyServiceStatus("PELIVOX", "VORX", "Enabled"), 1);
  ASSERT_EQ(setServiceStatusEx("PELIVOX", "VORX", "Paused"), 1);
  // No record exists, so this answer comes from the fake's state file and adds the "query" line.
  ASSERT_EQ(getServiceStatus("PELIVOX", "VORX", state), 1);
  EXPECT_STREQ(state, "Paused");
  ASSERT_EQ(setServiceStatusEx("PELIVOX", "VORX", "Continue"), 1);
  ASSERT_EQ(zdrControlService("LinkWarden", 129), 1);
  // The whole log is compared, so extra, missing or reordered calls fail the test. "Continue"
  // appears as "resume".
  EXPECT_EQ(Log(), "enable VORX\npause VORX\nquery VORX\nresume VORX\ncontrol LinkWarden 129\n");

  // Each refusal has its own cause: wrong case, a word the function does not take, and two names
  // with forbidden characters.
  EXPECT_LT(setServiceStatus("PELIVOX", "VORX", "paused"), 0);
  EXPECT_LT(setServiceStatusEx("PELIVOX", "VORX", "Enabled"), 0);
  EXPECT_LT(setServiceStatus("PELIVOX", "../x", "Enabled"), 0);
  EXPECT_LT(zdrControlService("a b", 129), 0);
}

}  // namespace

/*
 * Tests the command classes without starting a tool: a recorder takes the place of the host's
 * command runner, keeps every argument vector and answers with a prepared outcome. The tests
 * compare the vectors, show that refused values never get as far as the runner, and follow exit
 * codes and printed error numbers to the result of execute(). Client lists are parsed directly
 * from lines given in the test.
 */
#include "commands.h"

#include <gtest/gtest.h>

#include "host.h"
#include "result.h"

namespace kvt::leasecfg {
namespace {

class Recorder : public CommandRunner {
 public:
  CommandOutcome Run(const std::vector<std::string>& argv) override {
    calls.push_back(argv);
    return next;
  }
  std::vector<std::vector<std::string>> calls;
  // By default a run answers 1 with exit code 0 and no lines. A test's own outcome stays in force
  // for all later calls until it sets another.
  CommandOutcome next{1, 0, {}};
};

class CommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The whole host is saved and put back in TearDown, since it would otherwise keep a pointer to
    // a recorder that is destroyed with the fixture.
    saved_ = TheHost();
    TheHost().commands = &recorder_;
  }
  void TearDown() override { TheHost() = saved_; }
  Recorder recorder_;
  Host saved_;
};

TEST_F(CommandsTest, ArgumentVectorsOfTheCommands) {
  using V = std::vector<std::string>;
  EXPECT_EQ(SetResvCmd("10.0.0.0", "10.0.0.5,00:11:22:33:44:55,lab1,first set").execute(), 1);
  EXPECT_EQ(DeleteScope("10.0.0.0").execute(), 1);
  EXPECT_EQ(SetAddressRange("10.0.0.0", "10.0.0.1 10.0.0.9").execute(), 1);
  EXPECT_EQ(SetIFCmd("eth1", "enable").execute(), 1);
  EXPECT_EQ(InterfaceDelCmd("eth1").execute(), 1);
  EXPECT_EQ(Reconcile("10.0.0.0").execute(), 1);
  // This has to stop the test on failure, because the lines below index calls directly.
  ASSERT_EQ(recorder_.calls.size(), 6u);
  // The colons are gone from the hardware address, and "first set" arrives as one argument without
  // its quotes.
  EXPECT_EQ(recorder_.calls[0], (V{"dhcpcmd", "127.0.0.1", "addreservedip", "10.0.0.0", "10.0.0.5", "001122334455",
                                   "lab1", "first set"}));
  EXPECT_EQ(recorder_.calls[1], (V{"dhcpcmd", "127.0.0.1", "deletesubnet", "10.0.0.0", "dhcpfullforce"}));
  EXPECT_EQ(recorder_.calls[2], (V{"dhcpcmd", "127.0.0.1", "addiprange", "10.0.0.0", "10.0.0.1", "10.0.0.9"}));
  EXPECT_EQ(recorder_.calls[3], (V{"routemon", "ip", "set", "protocol", "bootp", "eth1", "enable"}));
  EXPECT_EQ(recorder_.calls[4], (V{"routemon", "ip", "delete", "protocol", "proto=", "bootp", "name=", "eth1"}));
  EXPECT_EQ(recorder_.calls[5], (V{"dhcpcmd", "127.0.0.1", "checkdb", "10.0.0.0", "fix"}));
}

// The values break different rules, among them a quote, a backslash, "..", a non-hex digit, a
// blank in a name and an unknown state. The empty call list at the end shows that -1 came from the
// checks and not from a tool.
TEST_F(CommandsTest, UnsafeValuesNeverReachACommand) {
  EXPECT_EQ(SetResvCmd("10.0.0.0", "10.0.0.5,001122334455,lab1,say \"hi\"").execute(), -1);
  EXPECT_EQ(SetResvCmd("10.0.0.0", "10.0.0.5,001122334455,lab1,a\\b").execute(), -1);
  EXPECT_EQ(SetResvCmd("10.0.0.0", "10.0.0.5,001122334455,..,x").execute(), -1);
  EXPECT_EQ(SetResvCmd("10.0.0.0", "10.0.0.5,00112233445G,lab1,x").execute(), -1);
  EXPECT_EQ(CreateScope("a b", "10.0.0.0", "255.0.0.0").execute(), -1);
  EXPECT_EQ(CreateScope("lab", "10.0.0.0;", "255.0.0.0").execute(), -1);
  EXPECT_EQ(DeleteScope("..\\x").execute(), -1);
  EXPECT_EQ(InterfaceAddCmd("../eth0").execute(), -1);
  EXPECT_EQ(SetIFCmd("eth0", "maybe").execute(), -1);
  EXPECT_TRUE(recorder_.calls.empty());
}

TEST_F(CommandsTest, ExitCodesAndErrorNumbers) {
  // The same exit code 1 gives different answers: DelResvCmd accepts 87 but not 5, and DeleteScope
  // and GetRSVInfoCmd accept 259.
  recorder_.next = {1, 1, {"Command failed. Error = 87."}};
  EXPECT_EQ(DelResvCmd("10.0.0.0", "10.0.0.5,001122334455,lab1,x").execute(), 1);
  recorder_.next = {1, 1, {"Command failed. Error = 5."}};
  EXPECT_EQ(DelResvCmd("10.0.0.0", "10.0.0.5,001122334455,lab1,x").execute(), -1);
  recorder_.next = {1, 1, {"Command failed. Error = 259."}};
  EXPECT_EQ(DeleteScope("10.0.0.0").execute(), 1);
  EXPECT_EQ(GetRSVInfoCmd("10.0.0.0").execute(), 1);
  recorder_.next = {1, 1, {"Command failed. Error = 1753."}};
  EXPECT_EQ(GetRSVInfoCmd("10.0.0.0").execute(), -1);
  EXPECT_EQ(CreateScope("lab", "10.0.0.0", "255.0.0.0").execute(), -1);
  // Here the run itself fails although the exit code is 0, and its -1 must come through.
  recorder_.next = {-1, 0, {}};
  EXPECT_EQ(SetIFCmd("eth0", "enable").execute(), -1);
  EXPECT_EQ(ReadErrorNumber({"Command failed. Error = 12"}, "DHCP-ERR-CODE"), 12);
  EXPECT_EQ(ReadErrorNumber({"garbage"}, "DHCP-ERR-CODE"), 0);
}

// Stands in for the registry lookup and sees the address with its final dot already removed.
bool ReservedAt20(const std::string&, const char* address) { return std::string(address) == "10.0.0.20"; }

// The first two lines are the header, then come two clients of six lines each. The last line
// closes the second client and must not add a third.
TEST_F(CommandsTest, ClientListSplitsReservationsFromLeases) {
  std::vector<std::string> lines = {"Num Client info read = 2.",     "Total Elements = 2.",
                                    "ClientInfo :",                  "\tIP Address = 10.0.0.20.",
                                    "\tHardwareAddress = 00-11-22-33-44-55.", "\tName = lab1.",
                                    "\tComment = first set.",        "\tExpires = RESERVATION INACTIVE",
                                    "ClientInfo :",                  "\tIP Address = 10.0.0.50.",
                                    "\tHardwareAddress = 00-aa-bb-cc-dd-ee.", "\tName = pc.",
                                    "\tComment = .",                 "\tExpires = 2026-12-31 10:00:00",
                                    "Command successful."};
  std::vector<ClientInfo> resv, leases;
  EXPECT_EQ(GetRSVInfoCmd::ParseClients(lines, ReservedAt20, "10.0.0.0", &resv, &leases), 1);
  ASSERT_EQ(resv.size(), 1u);
  ASSERT_EQ(leases.size(), 1u);
  EXPECT_STREQ(resv[0].chaddr, "00:11:22:33:44:55");
  EXPECT_STREQ(resv[0].descr, "first set");
  EXPECT_STREQ(leases[0].ipaddr, "10.0.0.50");
  EXPECT_STREQ(leases[0].cname, "pc");
  EXPECT_STREQ(leases[0].leaseinfo, "2026-12-31 10:00:00");

  // 300 reservations: every one is kept; a flood beyond the bound is cut.
  std::vector<std::string> many = {"Num Client info read = 300.", "Total Elements = 300."};
  // Each block has the six lines of one client, and the filler lines only keep the positions
  // right. The lists still hold two clients from above, so 4094 more fit before the parser gives
  // up.
  for (int i = 0; i < 5000; ++i) {
    many.push_back("ClientInfo :");
    many.push_back("\tIP Address = 10.0.0.20.");
    for (int k = 0; k < 4; ++k) many.push_back("\tx = y");
  }
  EXPECT_EQ(GetRSVInfoCmd::ParseClients(many, ReservedAt20, "10.0.0.0", &resv, &leases), DhcpErr(5, 77));
  EXPECT_EQ(resv.size() + leases.size(), GetRSVInfoCmd::kMaxClients);
}

}  // namespace
}  // namespace kvt::leasecfg

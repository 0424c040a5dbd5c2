/*
 * Runs the command objects against a simulated DHCP tool and a simulated routing tool, then checks
 * the argument vectors they send and the results they return. The fixture supplies the fake
 * server, and NewCalls() hands over the tool calls made since it was last asked, so a test can
 * drop its setup calls before it counts. ScriptFailure() makes a named tool verb fail or hang,
 * which shows how exit codes turn into 1 or -1. The client list parser is fed prepared text lines
 * directly and needs no tool.
 */
#include "commands.h"

#include <gtest/gtest.h>

#include "lease_fixture.h"
#include "reg.h"
#include "sim/dhcp/dhcp_server.h"

namespace kvt::leasecfg {
namespace {

class CommandsTest : public LeaseFixture {
 protected:
  void SetUp() override {
    // The base setup has to run first: it ends by marking the service stopped, which would undo
    // the Running(true) below.
    LeaseFixture::SetUp();
    Running(true);
  }
};

TEST_F(CommandsTest, ArgumentVectorsOfTheCommands) {
  using V = std::vector<std::string>;
  ASSERT_EQ(CreateScope("lab", "10.0.0.0", "255.255.255.0").execute(), 1);
  // Throws away the call made by CreateScope, so that index 0 below is the reservation.
  NewCalls();
  // The second argument is one comma-separated value: address, hardware address, name, comment.
  // The colons are removed from the hardware address before it is sent, and "first set" stays a
  // single argument despite its space.
  EXPECT_EQ(SetResvCmd("10.0.0.0", "10.0.0.5,00:11:22:33:44:55,lab1,first set").execute(), 1);
  EXPECT_EQ(SetAddressRange("10.0.0.0", "10.0.0.1 10.0.0.9").execute(), 1);
  EXPECT_EQ(InterfaceAddCmd("eth1").execute(), 1);
  EXPECT_EQ(SetIFCmd("eth1", "enable").execute(), 1);
  EXPECT_EQ(InterfaceDelCmd("eth1").execute(), 1);
  EXPECT_EQ(DeleteScope("10.0.0.0").execute(), 1);
  auto calls = NewCalls();
  // Six executed commands give six calls, so none of them starts a helper call or a retry when its
  // tool succeeds.
  ASSERT_EQ(calls.size(), 6u);
  EXPECT_EQ(calls[0], (V{"dhcpcmd", "127.0.0.1", "addreservedip", "10.0.0.0", "10.0.0.5", "001122334455",
                                   "lab1", "first set"}));
  EXPECT_EQ(calls[1], (V{"dhcpcmd", "127.0.0.1", "addiprange", "10.0.0.0", "10.0.0.1", "10.0.0.9"}));
  // "proto=" and "name=" are arguments of their own, apart from their values. The set form below
  // takes the bare values without these keys.
  EXPECT_EQ(calls[2], (V{"routemon", "ip", "add", "protocol", "proto=", "bootp", "name=", "eth1"}));
  EXPECT_EQ(calls[3], (V{"routemon", "ip", "set", "protocol", "bootp", "eth1", "enable"}));
  EXPECT_EQ(calls[4], (V{"routemon", "ip", "delete", "protocol", "proto=", "bootp", "name=", "eth1"}));
  EXPECT_EQ(calls[5], (V{"dhcpcmd", "127.0.0.1", "deletesubnet", "10.0.0.0", "dhcpfullforce"}));
}

TEST_F(CommandsTest, UnsafeValuesNeverReachACommand) {
  // A hardware address without colons is a valid form, so the refusal here comes from the quotes
  // in the comment. The cases that follow also spoil one field at a time: a backslash, a name of
  // dots, a G among hex digits, a space, a semicolon.
  EXPECT_EQ(SetResvCmd("10.0.0.0", "10.0.0.5,001122334455,lab1,say \"hi\"").execute(), -1);
  EXPECT_EQ(SetResvCmd("10.0.0.0", "10.0.0.5,001122334455,lab1,a\\b").execute(), -1);
  EXPECT_EQ(SetResvCmd("10.0.0.0", "10.0.0.5,001122334455,..,x").execute(), -1);
  EXPECT_EQ(SetResvCmd("10.0.0.0", "10.0.0.5,00112233445G,lab1,x").execute(), -1);
  EXPECT_EQ(CreateScope("a b", "10.0.0.0", "255.0.0.0").execute(), -1);
  EXPECT_EQ(CreateScope("lab", "10.0.0.0;", "255.0.0.0").execute(), -1);
  EXPECT_EQ(DeleteScope("..\\x").execute(), -1);
  EXPECT_EQ(InterfaceAddCmd("../eth0").execute(), -1);
  EXPECT_EQ(SetIFCmd("eth0", "maybe").execute(), -1);
  // A result of -1 could also come from a tool that ran and failed. The empty call list proves
  // that the values were refused before any tool started.
  EXPECT_TRUE(NewCalls().empty());
}

TEST_F(CommandsTest, ExitCodesAndErrorNumbers) {
  // A reservation that is not there (87) and a scope that is not there (259).
  ASSERT_EQ(CreateScope("lab", "10.0.0.0", "255.255.255.0").execute(), 1);
  EXPECT_EQ(DelResvCmd("10.0.0.0", "10.0.0.5,001122334455,lab1,x").execute(), 1);
  // The first delete removes the scope. The second finds nothing and still returns 1, so deleting
  // can be repeated; listing the clients of the missing scope returns 1 as well.
  EXPECT_EQ(DeleteScope("10.0.0.0").execute(), 1);
  EXPECT_EQ(DeleteScope("10.0.0.0").execute(), 1);
  EXPECT_EQ(GetRSVInfoCmd("10.0.0.0").execute(), 1);
  ASSERT_EQ(CreateScope("lab", "10.0.0.0", "255.255.255.0").execute(), 1);
  // Error 5 is not one of the "not there" numbers, so the same delete that was forgiven above now
  // returns -1.
  sim::dhcp::ScriptFailure("dhcpcmd removereservedip fail 5");
  EXPECT_EQ(DelResvCmd("10.0.0.0", "10.0.0.5,001122334455,lab1,x").execute(), -1);
  Running(false);
  EXPECT_EQ(GetRSVInfoCmd("10.0.0.0").execute(), -1);
  EXPECT_EQ(CreateScope("lab", "10.0.0.0", "255.0.0.0").execute(), -1);
  Running(true);
  sim::dhcp::ScriptFailure("routemon set fail 2");
  EXPECT_EQ(SetIFCmd("eth0", "enable").execute(), -1);
  // A tool that outlives its time is stopped.
  reg::WriteDword("SOFTWARE\\Quorel Networks\\Orvane\\MGMT\\DHCP", "CommandTimeout", 1);
  // The limit of 4 seconds below is shorter than the scripted hang of 5, so the test passes only
  // if the command gives up before the tool ends by itself.
  sim::dhcp::ScriptFailure("dhcpcmd checkdb hang 5");
  auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(IsSuccess(Reconcile("10.0.0.0").execute()));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
  // The number is taken from the "Error = 12" wording even though the given tag does not occur in
  // the line. Text without a number gives 0.
  EXPECT_EQ(ReadErrorNumber({"Command failed. Error = 12"}, "DHCP-ERR-CODE"), 12);
  EXPECT_EQ(ReadErrorNumber({"garbage"}, "DHCP-ERR-CODE"), 0);
}

// Takes the place of the reservation lookup, so the parser can be tested without a server
// configuration. It ignores the scope.
bool ReservedAt20(const std::string&, const char* address) { return std::string(address) == "10.0.0.20"; }

TEST_F(CommandsTest, ClientListSplitsReservationsFromLeases) {
  // After two count lines, a client takes six lines. The closing period belongs to the tool's
  // output and is dropped from the values, while the Expires line has none.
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
  // The dashes in the tool's output become colons, the form that reservations use elsewhere.
  EXPECT_STREQ(resv[0].chaddr, "00:11:22:33:44:55");
  EXPECT_STREQ(resv[0].descr, "first set");
  EXPECT_STREQ(leases[0].ipaddr, "10.0.0.50");
  EXPECT_STREQ(leases[0].cname, "pc");
  EXPECT_STREQ(leases[0].leaseinfo, "2026-12-31 10:00:00");

  // 300 reservations: every one is kept; a flood beyond the bound is cut.
  std::vector<std::string> many = {"Num Client info read = 300.", "Total Elements = 300."};
  // Builds 5000 clients under a header that announces 300. The four filler lines keep the six
  // lines per client of the real layout.
  for (int i = 0; i < 5000; ++i) {
    many.push_back("ClientInfo :");
    many.push_back("\tIP Address = 10.0.0.20.");
    for (int k = 0; k < 4; ++k) many.push_back("\tx = y");
  }
  // Going past the bound returns an error, but the clients gathered up to the bound are still
  // handed back.
  EXPECT_EQ(GetRSVInfoCmd::ParseClients(many, ReservedAt20, "10.0.0.0", &resv, &leases), DhcpErr(5, 77));
  EXPECT_EQ(resv.size() + leases.size(), GetRSVInfoCmd::kMaxClients);
}

}  // namespace
}  // namespace kvt::leasecfg

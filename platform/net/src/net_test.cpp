/*
 * Checks IPv4 text conversion, the route table reader, name resolution and the local address and
 * interface tables. The route tests plant their own proc/net/route under a temporary root and pass
 * that root to ReadRoutes and DefaultGateway, or hand text straight to ParseRouteTable, so the
 * machine's real routes do not matter. The host name, resolution and loopback tests ask the
 * running system instead, so they need a localhost entry and a loopback device called lo.
 */
#include "platform/net.h"

#include <gtest/gtest.h>
#include <net/if.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

namespace kvt::net {
namespace {

Ipv4 Address(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  const std::uint8_t bytes[4] = {a, b, c, d};
  Ipv4 out;
  std::memcpy(&out, bytes, sizeof out);
  return out;
}

TEST(Ipv4Text, WellFormedAddressesParseInWireOrder) {
  struct Case {
    const char* text;
    Ipv4 address;
  };
  const Case cases[] = {
      {"10.1.2.3", Address(10, 1, 2, 3)},
      {"0.0.0.0", 0},
      {"255.255.255.255", Address(255, 255, 255, 255)},
      {"010.001.000.9", Address(10, 1, 0, 9)},  // decimal, never octal
  };
  for (const Case& c : cases) {
    Ipv4 out = 0x12345678;
    EXPECT_EQ(ParseIpv4(c.text, &out), err::kSuccess) << c.text;
    EXPECT_EQ(out, c.address) << c.text;
  }
  EXPECT_EQ(FormatIpv4(Address(192, 168, 0, 1)), "192.168.0.1");
  EXPECT_EQ(FormatIpv4(0), "0.0.0.0");
}

TEST(Ipv4Text, MalformedTextIsRefusedAndLeavesTheOutputAlone) {
  // The last entry states its length of 8 so that the NUL belongs to the text; without it the view
  // would stop after 7 characters and hold a valid address. "1.2.3.0004" is refused for its four
  // digits although the value is in range, while three digits with leading zeros pass above.
  const std::string_view cases[] = {
      "",
      "1.2.3",
      "1.2.3.4.5",
      "256.1.1.1",
      "1.2.3.256",
      "1..2.3",
      " 1.2.3.4",
      "1.2.3.4 ",
      "+1.2.3.4",
      "-1.2.3.4",
      "0x1.2.3.4",
      "1.2.3.0004",
      "a.b.c.d",
      "1.2.3.",
      ".1.2.3",
      "1,2,3,4",
      std::string_view("1.2.3.4\0", 8),
  };
  for (std::string_view text : cases) {
    Ipv4 out = 0x12345678;
    EXPECT_EQ(ParseIpv4(text, &out), err::kInvalidParameter) << "'" << text << "'";
    EXPECT_EQ(out, 0x12345678u);
  }
}

// As the kernel prints it: each u32 as it is stored, rows padded with blanks.
constexpr const char* kRouteHeader =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT"
    "                                                       \n";

class RouteTable : public ::testing::Test {
 protected:
  void SetUp() override {
    char folder[] = "/tmp/kvt-routes-XXXXXX";
    // mkdtemp writes the chosen name over the X's, so the template has to be a writable array.
    ASSERT_NE(mkdtemp(folder), nullptr);
    root_ = folder;
    std::filesystem::create_directories(root_ / "proc/net");
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  // Replaces the whole table. The stream is a temporary, so the file is flushed and closed before
  // a test reads it.
  void Plant(const std::string& rows) {
    std::ofstream(root_ / "proc/net/route", std::ios::binary) << kRouteHeader << rows;
  }
  std::filesystem::path root_;
};

TEST_F(RouteTable, TheDefaultGatewayIsTheFirstUpDefaultRouteThroughAGateway) {
  // Addresses are stored words printed as hex, so on a little-endian machine the bytes read
  // backwards: 0101A8C0 is C0 A8 01 01 in memory, 192.168.1.1. In the flags 1 means up and 2 means
  // through a gateway, so of the default routes only the two with 0003 qualify, and eth0 comes
  // first.
  Plant(
      "eth1\t0000A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
      "ppp0\t00000000\t00000000\t0001\t0\t0\t0\t00000000\t0\t0\t0\n"  // default without a gateway
      "eth2\t00000000\t0100000A\t0002\t0\t0\t0\t00000000\t0\t0\t0\n"  // not up
      "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
      "eth1\t00000000\t0201A8C0\t0003\t0\t0\t200\t00000000\t0\t0\t0\n");
  std::vector<Route> routes;
  ASSERT_EQ(ReadRoutes(&routes, root_), err::kSuccess);
  // ReadRoutes keeps rows that are down or have no gateway; choosing among them is left to
  // DefaultGateway.
  ASSERT_EQ(routes.size(), 5u);
  EXPECT_EQ(routes[0].interface, "eth1");
  EXPECT_EQ(routes[0].destination, Address(192, 168, 0, 0));
  EXPECT_EQ(routes[0].mask, Address(255, 255, 255, 0));
  EXPECT_FALSE(routes[0].via_gateway());

  Route route;
  ASSERT_EQ(DefaultGateway(&route, root_), err::kSuccess);
  EXPECT_EQ(route.interface, "eth0");
  EXPECT_EQ(FormatIpv4(route.gateway), "192.168.1.1");
  EXPECT_EQ(route.metric, 100u);
}

TEST_F(RouteTable, NoDefaultRouteAndNoTableHaveTheirOwnErrors) {
  // A subnet route alone: the table reads well but holds no default route, which must differ from
  // a table that is not there.
  Plant("eth0\t0000A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n");
  Route route;
  EXPECT_EQ(DefaultGateway(&route, root_), err::kNotFound);
  std::filesystem::remove(root_ / "proc/net/route");
  EXPECT_EQ(DefaultGateway(&route, root_), err::kFileNotFound);
}

TEST(RouteText, RowsNotInTheKernelsFormAreRefused) {
  const std::string good = "eth0\t00000000\t0101A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n";
  std::vector<Route> routes;
  // The good row has to pass alone, so that each refusal below can only come from the row put
  // after it.
  ASSERT_EQ(ParseRouteTable(std::string(kRouteHeader) + good, &routes), err::kSuccess);
  ASSERT_EQ(routes.size(), 1u);

  const std::string bad_rows[] = {
      "eth0\t0000000\t0101A8C0\t0003\t0\t0\t0\t00000000\n",    // seven hex digits
      "eth0\t0000000G\t0101A8C0\t0003\t0\t0\t0\t00000000\n",   // not hex
      "eth0\t00000000\t0101A8C0\t0003\t0\t0\t0\n",             // no mask
      "eth0\t00000000\t0101A8C0\t0003\t0\t0\t-1\t00000000\n",  // signed metric
      "averyveryverylongname\t00000000\t0101A8C0\t0003\t0\t0\t0\t00000000\n",
      "eth0\t00000000\t0101A8C0\t0003\t0\t0\t0\t00000000" + std::string(5000, ' ') + "\n",
  };
  for (const std::string& row : bad_rows) {
    // A stale route goes in first, so the empty check proves that the output is cleared. As the
    // good row is parsed before the bad one, it also proves that no partial table is handed back.
    routes.assign(1, Route{});
    EXPECT_EQ(ParseRouteTable(std::string(kRouteHeader) + good + row, &routes), err::kInvalidData) << row;
    EXPECT_TRUE(routes.empty());
  }
  EXPECT_EQ(ParseRouteTable(good, &routes), err::kInvalidData);  // no header
  EXPECT_EQ(ParseRouteTable("", &routes), err::kInvalidData);
}

TEST(HostNames, TheHostNameAndItsResolution) {
  std::string name;
  ASSERT_EQ(HostName(&name), err::kSuccess);
  char expected[256] = {};
  // The size leaves out the last byte, which stays zero, so the name is terminated even if it was
  // cut.
  gethostname(expected, sizeof expected - 1);
  EXPECT_EQ(name, expected);

  std::vector<Ipv4> addresses;
  ASSERT_EQ(ResolveIpv4("localhost", &addresses), err::kSuccess);
  // localhost may have several addresses, so only membership is checked. A numeric address must
  // give exactly one, replacing the earlier result.
  EXPECT_NE(std::find(addresses.begin(), addresses.end(), Address(127, 0, 0, 1)), addresses.end());
  ASSERT_EQ(ResolveIpv4("10.1.2.3", &addresses), err::kSuccess);
  EXPECT_EQ(addresses, std::vector<Ipv4>{Address(10, 1, 2, 3)});

  addresses = {1};
  EXPECT_EQ(ResolveIpv4("", &addresses), err::kInvalidParameter);
  // The length of 11 takes in the NUL and the x; read as a C string this would be plain localhost
  // and would resolve. The marker address must survive both refusals.
  EXPECT_EQ(ResolveIpv4(std::string_view("localhost\0x", 11), &addresses), err::kInvalidParameter);
  EXPECT_EQ(addresses, std::vector<Ipv4>{1});
}

TEST(LocalTables, LoopbackIsInTheAddressAndInterfaceTables) {
  std::vector<AddressRow> rows;
  ASSERT_EQ(AddressTable(&rows), err::kSuccess);
  auto lo = std::find_if(rows.begin(), rows.end(),
                         [](const AddressRow& r) { return r.address == Address(127, 0, 0, 1); });
  ASSERT_NE(lo, rows.end());
  EXPECT_EQ(lo->mask, Address(255, 0, 0, 0));
  EXPECT_EQ(lo->name, "lo");
  // The index is asked of the system, not assumed, because each network namespace numbers its own
  // devices.
  EXPECT_EQ(lo->index, if_nametoindex("lo"));
  EXPECT_TRUE(lo->loopback);
  EXPECT_TRUE(lo->up);

  std::vector<InterfaceRow> interfaces;
  ASSERT_EQ(InterfaceTable(&interfaces), err::kSuccess);
  auto it = std::find_if(interfaces.begin(), interfaces.end(),
                         [](const InterfaceRow& r) { return r.name == "lo"; });
  ASSERT_NE(it, interfaces.end());
  EXPECT_TRUE(it->loopback);
  EXPECT_FALSE(it->ethernet);
  EXPECT_EQ(it->index, if_nametoindex("lo"));
}

}  // namespace
}  // namespace kvt::net

// The host's name, addresses and routes as a private namespace lays them out.

#include <gtest/gtest.h>
#include <net/if.h>

#include <algorithm>

#include "nettest/netns.h"
#include "platform/net.h"

namespace kvt::net {
namespace {

// Serves both as the host name and as the name in the hosts entries, so what HostName returns can
// be resolved.
constexpr const char* kHost = "kvt-ns-host";

// Seven addresses on two devices, in the hosts file in an order of their own.
nettest::Layout SevenAddresses() {
  nettest::Layout layout;
  layout.host_name = kHost;
  layout.devices = {"kvt0"};
  layout.addresses = {
      {"lo", "10.7.0.1/24"},     {"lo", "10.7.0.2/24"},   {"lo", "10.9.1.1/16"},   {"lo", "172.20.5.1/12"},
      {"lo", "192.168.77.1/25"}, {"kvt0", "10.8.0.1/16"}, {"kvt0", "10.8.0.2/16"},
  };
  // This order follows neither the devices nor the numbers, so a resolver answer that was sorted
  // on the way would not match it.
  for (const char* a :
       {"192.168.77.1", "10.8.0.2", "10.7.0.1", "172.20.5.1", "10.9.1.1", "10.8.0.1", "10.7.0.2"}) {
    layout.hosts.emplace_back(a, kHost);
  }
  layout.gateway = "10.8.0.254";
  layout.gateway_device = "kvt0";
  return layout;
}

// A text that does not parse fails the test but does not stop it, and the result is then 0.
Ipv4 Parsed(const char* text) {
  Ipv4 out = 0;
  EXPECT_EQ(ParseIpv4(text, &out), err::kSuccess) << text;
  return out;
}

// Looks up the name that HostName gave and compares the answer as text, so a mismatch prints
// readable addresses. The second lookup uses the reserved .invalid domain, which must not exist.
TEST(NetNamespace, TheResolverKeepsTheHostsFileOrder) {
  KVT_IN_NET_NAMESPACE(SevenAddresses());
  std::string name;
  ASSERT_EQ(HostName(&name), err::kSuccess);
  EXPECT_EQ(name, kHost);

  std::vector<Ipv4> addresses;
  ASSERT_EQ(ResolveIpv4(name, &addresses), err::kSuccess);
  std::vector<std::string> texts;
  for (Ipv4 a : addresses) texts.push_back(FormatIpv4(a));
  EXPECT_EQ(texts, (std::vector<std::string>{"192.168.77.1", "10.8.0.2", "10.7.0.1", "172.20.5.1", "10.9.1.1",
                                             "10.8.0.1", "10.7.0.2"}));
  EXPECT_EQ(ResolveIpv4("no-such-host.invalid", &addresses), err::kHostNotFound);
}

TEST(NetNamespace, TheAddressTableHasEveryAddressWithItsMask) {
  KVT_IN_NET_NAMESPACE(SevenAddresses());
  std::vector<AddressRow> rows;
  ASSERT_EQ(AddressTable(&rows), err::kSuccess);
  struct Expected {
    const char* address;
    const char* mask;
    const char* device;
  };
  const Expected expected[] = {
      {"127.0.0.1", "255.0.0.0", "lo"},    {"10.7.0.1", "255.255.255.0", "lo"},
      {"10.7.0.2", "255.255.255.0", "lo"}, {"10.9.1.1", "255.255.0.0", "lo"},
      {"172.20.5.1", "255.240.0.0", "lo"}, {"192.168.77.1", "255.255.255.128", "lo"},
      {"10.8.0.1", "255.255.0.0", "kvt0"}, {"10.8.0.2", "255.255.0.0", "kvt0"},
  };
  EXPECT_EQ(rows.size(), std::size(expected));
  for (const Expected& e : expected) {
    auto row = std::find_if(rows.begin(), rows.end(),
                            [&](const AddressRow& r) { return r.address == Parsed(e.address); });
    // Must stop the test here, because the checks below read through row.
    ASSERT_NE(row, rows.end()) << e.address;
    EXPECT_EQ(FormatIpv4(row->mask), e.mask) << e.address;
    EXPECT_EQ(row->name, e.device) << e.address;
    // The expected index is asked for at run time, since the system assigns it.
    EXPECT_EQ(row->index, if_nametoindex(e.device)) << e.address;
    EXPECT_EQ(row->loopback, std::string(e.device) == "lo") << e.address;
    EXPECT_TRUE(row->up) << e.address;
  }
}

TEST(NetNamespace, TheDefaultRouteNamesItsGatewayAndInterface) {
  KVT_IN_NET_NAMESPACE(SevenAddresses());
  Route route;
  // Uses the default root, so this reads the real /proc/net/route and not a planted file.
  ASSERT_EQ(DefaultGateway(&route), err::kSuccess);
  EXPECT_EQ(FormatIpv4(route.gateway), "10.8.0.254");
  EXPECT_EQ(route.interface, "kvt0");
  EXPECT_EQ(route.index, if_nametoindex("kvt0"));

  std::vector<Route> routes;
  ASSERT_EQ(ReadRoutes(&routes), err::kSuccess);
  auto subnet = std::find_if(routes.begin(), routes.end(), [](const Route& r) {
    return r.interface == "kvt0" && r.destination == Parsed("10.8.0.0");
  });
  ASSERT_NE(subnet, routes.end());
  EXPECT_EQ(FormatIpv4(subnet->mask), "255.255.0.0");
  EXPECT_FALSE(subnet->via_gateway());
}

// The layout gives lo an address but names no gateway. The code kNotFound, rather than a file or
// data error, shows that the table was read and parsed and that no row matched.
TEST(NetNamespace, WithoutADefaultRouteThereIsNoGateway) {
  nettest::Layout layout;
  layout.addresses = {{"lo", "10.7.0.1/24"}};
  KVT_IN_NET_NAMESPACE(layout);
  Route route;
  EXPECT_EQ(DefaultGateway(&route), err::kNotFound);
}

// Compares one Ethernet-type device with lo, so that both values of the loopback flag are seen.
// Other interfaces in the table are allowed.
TEST(NetNamespace, TheInterfaceTableListsEachDevice) {
  KVT_IN_NET_NAMESPACE(SevenAddresses());
  std::vector<InterfaceRow> interfaces;
  ASSERT_EQ(InterfaceTable(&interfaces), err::kSuccess);
  auto kvt0 = std::find_if(interfaces.begin(), interfaces.end(),
                           [](const InterfaceRow& r) { return r.name == "kvt0"; });
  ASSERT_NE(kvt0, interfaces.end());
  EXPECT_TRUE(kvt0->ethernet);
  EXPECT_TRUE(kvt0->up);
  EXPECT_FALSE(kvt0->loopback);
  // An Ethernet hardware address has six bytes.
  EXPECT_EQ(kvt0->hardware_address.size(), 6u);
  EXPECT_EQ(kvt0->index, if_nametoindex("kvt0"));
  auto lo = std::find_if(interfaces.begin(), interfaces.end(),
                         [](const InterfaceRow& r) { return r.name == "lo"; });
  ASSERT_NE(lo, interfaces.end());
  EXPECT_TRUE(lo->loopback);
}

}  // namespace
}  // namespace kvt::net

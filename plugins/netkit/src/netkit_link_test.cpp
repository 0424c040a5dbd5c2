// Link facts of real (virtual) interfaces: veth pairs in a private network
// namespace, with hardware addresses of our choosing.

#include <gtest/gtest.h>
#include <net/if.h>

#include <chrono>
#include <string>
#include <vector>

#include "netkit_fixture.h"
#include "nettest/netns.h"
#include "testsupport/child_process.h"
#include "testsupport/temp_root.h"

namespace {

using netkit_test::Err;
using netkit_test::Out;
using List = std::vector<std::string>;

// Runs the ip tool and allows it ten seconds. A failure is fatal only for this function: the test
// is marked failed, but MakeLinks goes on with its next command.
void Ip(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"/sbin/ip"};
  argv.insert(argv.end(), args.begin(), args.end());
  kvt::testsupport::ChildProcess child({argv, {}, {}});
  ASSERT_EQ(child.Wait(std::chrono::seconds(10)), 0) << child.Output();
}

// MakeLinks must run inside the private network namespace, so each test enters one first. The
// names, addresses and states of the links are then known in advance, while their indexes are
// given by the kernel and must be looked up.
class Link : public netkit_test::NetkitTest {
 protected:
  // nk0 (02:00:00:00:00:01) has a live peer; nk1 (02:00:00:00:00:03) is up
  // with its peer down, so it has no carrier.
  void MakeLinks() {
    Ip({"link", "add", "nk0", "address", "02:00:00:00:00:01", "type", "veth", "peer", "name", "nk0p", "address",
        "02:00:00:00:00:02"});
    Ip({"link", "add", "nk1", "address", "02:00:00:00:00:03", "type", "veth", "peer", "name", "nk1p", "address",
        "02:00:00:00:00:04"});
    Ip({"link", "set", "nk0", "up"});
    Ip({"link", "set", "nk0p", "up"});
    Ip({"link", "set", "nk1", "up"});
    // IP-LAN2 has a record whose service matches no interface, which separates that case from
    // IP-LAN9, which has no record at all.
    root_.WriteSubsysCfg(
        "[IP-LAN1]\nServiceName=nk0\n[IP-WAN1]\nServiceName=nk1\n[IP-LAN2]\nServiceName=nowhere\n");
    SetDword("SYSTEM\\CurrentControlSet\\Services\\nk0\\Parameters\\zdrQoS", "InstanceNumber", 1);
    SetDword("SYSTEM\\CurrentControlSet\\Services\\nk1\\Parameters\\zdrQoS", "InstanceNumber", 2);
    // Bind lists nk1 first and the card numbers run against the link names, so an answer in stored
    // order or a mixed-up card shows at once.
    SetList("SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Linkage", "Bind", {"\\Device\\nk1", "\\Device\\nk0"});
    SetString("SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\NetworkCards\\3", "ServiceName", "nk1");
    SetString("SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\NetworkCards\\4", "ServiceName", "nk0");
  }
};

// The layout is empty because MakeLinks creates the interfaces itself.
kvt::nettest::Layout Bare() { return {}; }

TEST_F(Link, AdapterQueriesReadTheLiveLink) {
  KVT_IN_NET_NAMESPACE(Bare());
  MakeLinks();
  const std::string index = std::to_string(::if_nametoindex("nk0"));
  EXPECT_EQ(Run("call NETKIT getAdapterList buf int\ncall NETKIT getCardNo IP-LAN1 buf\ncall NETKIT getCardNo IP-WAN1 buf"),
            (List{Out("getAdapterList", 1, "nk0\\0nk1") + " int=2", Out("getCardNo", 1, "4"), Out("getCardNo", 1, "3")}));
  // getLinkState answers 5 whether the text is Up, Down or N/A, so only the buffer tells the
  // state. For the absent interface state and speed give N/A as a normal answer, but getDriverName
  // fails. The speed is in bits per second. A hardware address that no interface has yields 1000
  // in place of an index.
  EXPECT_EQ(Run("call NETKIT getEtherMACAddr IP-LAN1 buf\n"
                "call NETKIT getLinkState IP-LAN1 buf\n"
                "call NETKIT getLinkState IP-WAN1 buf\n"
                "call NETKIT getLinkSpeed IP-LAN1 buf\n"
                "call NETKIT getDuplexType IP-LAN1 buf\n"
                "call NETKIT getDriverName IP-LAN1 buf\n"
                "call NETKIT getDriverVer IP-LAN1 buf\n"
                "call NETKIT getWANMACAddr IP-LAN1 buf\n"
                "call NETKIT getLinkState IP-LAN2 buf\n"
                "call NETKIT getLinkSpeed IP-LAN2 buf\n"
                "call NETKIT getDriverName IP-LAN2 buf\n"
                "call NETKIT getEtherMACAddr IP-LAN9 buf\n"
                "call NETKIT GetIFInstanceIndexAndAdminStatus 02-00-00-00-00-01 int=7\n"
                "call NETKIT GetIFInstanceIndexAndAdminStatus 02-00-00-00-00-09 int=7\n"
                "call NETKIT getLinkAdminState IP-LAN1 buf"),
            (List{Out("getEtherMACAddr", 1, "02-00-00-00-00-01"), Out("getLinkState", 5, "Up"),
                  Out("getLinkState", 5, "Down"), Out("getLinkSpeed", 1, "10000000000"),
                  Out("getDuplexType", 1, "Full Duplex"), Out("getDriverName", 1, "veth"),
                  Out("getDriverVer", 1, "1.0"), Out("getWANMACAddr", Err(1, 3), ""),
                  Out("getLinkState", 5, "N/A"), Out("getLinkSpeed", 1, "N/A"), Out("getDriverName", Err(1, 1), ""),
                  Out("getEtherMACAddr", 0, ""),
                  Out("GetIFInstanceIndexAndAdminStatus", std::stoi(index)) + " int=1",
                  Out("GetIFInstanceIndexAndAdminStatus", 1000) + " int=2", Out("getLinkAdminState", 5, "Up")}));
}

TEST_F(Link, NetCardInfoReportsTheItemsObtained) {
  KVT_IN_NET_NAMESPACE(Bare());
  MakeLinks();
  // Every item wanted: the 802.3 address, speed, driver, version, carrier and
  // duplex are obtained; a veth has no WAN address.
  const auto lines = Run("call NETKIT getNetCardInfo nk0 buf=hex:7F000000\ncall NETKIT getNetCardInfo nope buf=hex:7F");
  ASSERT_EQ(lines.size(), 2u);
  // The wanted mask 0x7F comes back as 0x5F, printed as an underscore: bit 0x20, the WAN address,
  // is cleared and the six bits left match the result 6. After the four mask bytes come the six of
  // the hardware address. Only this prefix is compared, so the later fields are not pinned here.
  EXPECT_EQ(lines[0].rfind("NETKIT.getNetCardInfo = 6 0x00000006 buf=\"_\\0\\0\\0\\x02\\0\\0\\0\\0\\x01", 0), 0u)
      << lines[0];
  // For an unknown interface the mask is cleared as well, or the 7F passed in would still show.
  EXPECT_EQ(lines[1], Out("getNetCardInfo", 0, ""));
}

TEST_F(Link, AdministrativeStateIsSetAndReadBack) {
  KVT_IN_NET_NAMESPACE(Bare());
  MakeLinks();
  ::setenv("KVT_SERVICE_CONTROL", "fake", 1);
  const std::string index = std::to_string(::if_nametoindex("nk1"));
  // Disabling IP-LAN1 is refused while IP-WAN1 may be disabled, and a state word other than the
  // two used here, Paused, has its own code. IP-LAN2 fails with a registry error of module 1, as
  // no key was planted for its service. The service control setting is in the environment before
  // this call so that the host sees it.
  EXPECT_EQ(Run("call NETKIT setLinkAdminState IP-LAN1 Disabled\n"
                "call NETKIT setLinkAdminState IP-WAN1 Disabled\n"
                "call NETKIT getLinkAdminState IP-WAN1 buf\n"
                "call NETKIT setLinkAdminState IP-WAN1 Paused\n"
                "call NETKIT setLinkAdminState IP-WAN1 Enabled\n"
                "call NETKIT getLinkAdminState IP-WAN1 buf\n"
                "call NETKIT setLinkAdminState IP-LAN2 Enabled"),
            (List{Out("setLinkAdminState", Err(5, 30)), Out("setLinkAdminState", 5), Out("getLinkAdminState", 5, "Down"),
                  Out("setLinkAdminState", Err(5, 31)), Out("setLinkAdminState", 5), Out("getLinkAdminState", 5, "Up"),
                  Out("setLinkAdminState", Err(6, 1, 1))}));
  ::unsetenv("KVT_SERVICE_CONTROL");
  kvt::registry::Key key;
  std::uint32_t value = 0;
  ASSERT_EQ(kvt::registry::OpenKey("SYSTEM\\CurrentControlSet\\Services\\nk1\\Parameters\\zdrQoS", &key), 0u);
  ASSERT_EQ(key.ReadDword("AdminStatus", &value), 0u);
  // The refused Paused left no trace: the value is that of the last accepted change, Enabled. The
  // kernel's index is stored beside it.
  EXPECT_EQ(value, 1u);
  ASSERT_EQ(key.ReadDword("IfIndex", &value), 0u);
  EXPECT_EQ(std::to_string(value), index);
  // The log holds a single control line for the whole script, although two state changes
  // succeeded.
  EXPECT_EQ(kvt::testsupport::ReadFile(root_.path() / "run" / "services.log"), "control LinkWarden 129\n");
}

}  // namespace

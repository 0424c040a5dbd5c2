/*
 * Runs PublishedIpCheck against the machine's real address table and checks its return code, the
 * published address, the main log and the system log. Expected addresses come from
 * FirstLocalAddress, so the tests hold on hosts with different interfaces. The event-log sink is
 * swapped for the length of each test.
 */
#include <arpa/inet.h>
#include <syslog.h>

#include <cstdio>
#include <utility>

#include "mediaserver/core/testing/fixture.h"
#include "outside/qrvshared_event_log.h"
#include "platform/bytes.h"
#include "platform/net.h"

namespace kvt::zbm::testing {
namespace {

// The first address of an interface that is up, not loopback first.
net::Ipv4 FirstLocalAddress() {
  std::vector<net::AddressRow> rows;
  EXPECT_EQ(net::AddressTable(&rows), 0u);
  // Loopback rows are looked at in the second pass, so one is returned only if no other interface
  // is up.
  for (bool loopback : {false, true}) {
    for (const net::AddressRow& row : rows) {
      if (row.up && row.loopback == loopback) return row.address;
    }
  }
  return 0;
}

// The system-log entries of the logging service (priority, text), caught
// instead of sent.
using SystemLogEntry = std::pair<int, std::string>;
std::vector<SystemLogEntry>& SystemLog() {
  // Static, because CatchSystemLog is a free function with no test object to write to; SetUp
  // empties it between tests.
  static std::vector<SystemLogEntry> entries;
  return entries;
}
void CatchSystemLog(int priority, const std::string& text) { SystemLog().emplace_back(priority, text); }

class PublishedAddressTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    SystemLog().clear();
    qrvshared::SetEventLogSink(&CatchSystemLog);
  }
  void TearDown() override {
    qrvshared::SetEventLogSink(nullptr);
    CoreTest::TearDown();
  }
  void SetValue(std::uint32_t value) {
    registry::Key key;
    // The key is created here because RegWriteDword opens an existing key and fails on a fresh
    // root.
    ASSERT_EQ(registry::CreateKey(kConfigKey, &key), 0u);
    ASSERT_EQ(key.SetDword("PublishedIpAddress", value), 0u);
  }
  static std::string Hex(std::uint32_t value) { return bytes::HexNumber(value, 8); }
};

TEST_F(PublishedAddressTest, WithoutAValueTheFirstLocalAddressIsPublishedQuietly) {
  EXPECT_EQ(PublishedIpCheck(), static_cast<int>(err::kFileNotFound));
  EXPECT_EQ(g_published_address.load(), FirstLocalAddress());
  EXPECT_EQ(LogTexts(),
            (std::vector<std::string>{"Published IP address set to the first NIC - " + Hex(FirstLocalAddress())}));
  EXPECT_TRUE(SystemLog().empty());
}

TEST_F(PublishedAddressTest, ALocalAddressFromTheRegistryIsKept) {
  const net::Ipv4 local = FirstLocalAddress();
  // Undoes the htonl in PublishedIpCheck, so the stored value matches the local address again.
  SetValue(ntohl(local));  // the first octet in the most significant byte
  EXPECT_EQ(PublishedIpCheck(), 0);
  EXPECT_EQ(g_published_address.load(), local);
  EXPECT_TRUE(Logged("Published IP address from registry: " + Hex(local)));
  EXPECT_TRUE(Logged("Published IP address okay"));
  EXPECT_FALSE(Logged("set to the first NIC"));
  EXPECT_TRUE(SystemLog().empty());
}

TEST_F(PublishedAddressTest, AValueThatIsNoLocalAddressIsReplacedAfterTheErrorLine) {
  // A stored 0 counts as a value that was read, so it takes the error path, unlike a missing
  // value.
  for (std::uint32_t value : {0u, 0xC0000201u}) {  // 0, and 192.0.2.1, which no interface has
    SetValue(value);
    EXPECT_EQ(PublishedIpCheck(), static_cast<int>(err::kInvalidData));
    EXPECT_EQ(g_published_address.load(), FirstLocalAddress());
  }
  EXPECT_TRUE(Logged("Registry contains an invalid published IP address"));
  // On a little-endian host htonl turns 0xC0000201 into 0x010200C0.
  EXPECT_TRUE(Logged("Published IP address from registry: 010200C0"));
  const SystemLogEntry invalid{LOG_ERR, "ZBM: event 0xC0FF0BB9: Registry contains an invalid published IP address"};
  // One entry for each of the two values.
  EXPECT_EQ(SystemLog(), std::vector<SystemLogEntry>(2, invalid));
}

}  // namespace
}  // namespace kvt::zbm::testing

// A key on a set that the remote gateway has taken, through the whole chain
// as real processes: the set's datagram on the gateway's channel goes to
// kvt-lym, which relays it back as the set's input, and VORX turns it into
// the set's stimulus at the core, on the set's own port.

#include <string>
#include <thread>
#include <vector>

#include "../setlink/chain_fixture.h"

namespace kvt {
namespace {

using namespace std::chrono_literals;
using chain::Bytes;
using chain::kDefaultCoreHwid;

constexpr std::uint8_t kGatewayChannel = 2;

class RemoteKeyTest : public chain::ChainTest {
 protected:
  // The core's line for the set with `dn` in its `sets` listing.
  std::string CoreSet(const std::string& dn) {
    std::vector<std::string> sets;
    EXPECT_EQ(core_control_.Run("sets", &sets), 0u);
    for (const std::string& line : sets) {
      if (line.find(" dn=" + dn + " ") != std::string::npos) return line;
    }
    return {};
  }
  // The one-byte stimuli the core received on `handle` after journal line `after`.
  std::vector<std::string> Stimuli(const std::string& handle, std::uint64_t after) {
    std::vector<std::string> out;
    const std::string head = "rx send handle=" + handle + " ";
    for (const std::string& line : core_control_.Journal(after)) {
      const std::size_t at = line.find(" len=1 data=");
      if (line.find(head) != std::string::npos && at != std::string::npos) out.push_back(line.substr(at + 12, 2));
    }
    return out;
  }
  std::string Journal(std::uint64_t after) {
    std::string out;
    for (const std::string& line : core_control_.Journal(after)) out += line + "\n";
    return out;
  }
};

TEST_F(RemoteKeyTest, AKeyOnASetTheGatewayHasTakenReachesTheCoreThroughTheGateway) {
  ASSERT_EQ(core_control_.Run(std::string("known add dn=2201 hwid=") + kDefaultCoreHwid), 0u);
  ASSERT_NO_FATAL_FAILURE(StartServers());
  ASSERT_TRUE(WaitForVorxLog("*** CORE RAS received all information - Starting LYM handler.")) << VorxLog();
  sim::IpSet* set = BootSet("remote");
  ASSERT_NE(set, nullptr);
  ASSERT_TRUE(WaitForVorxLog("DN:  2201 is ON line", 20s)) << Why(set);
  const std::string core_set = CoreSet("2201");
  ASSERT_NE(core_set.find(" phase=online"), std::string::npos) << core_set;
  const std::string handle = core_set.substr(0, core_set.find(' '));
  const int index = std::stoi(core_set.substr(core_set.find(" index=") + 7));
  const std::int32_t key = 2201 * 256 + index;  // the DN as a number, then the index

  // The gateway takes the set; its answer to event 0 comes after VORX has
  // handled event 1, on the same pipe in order.
  auto gateway = Start({"kvt-lym", "--relay", "--for", "60", "await 1", "remote " + std::to_string(key) + " 0",
                        "clients 7", "await 5"},
                       "lym.out");
  ASSERT_TRUE(testsupport::WaitForText(gateway->output_path(), "rx type 5 key -1 extra 7 ", 20s))
      << gateway->Output() << VorxLog();
  EXPECT_NE(gateway->Output().find("rx type 1 key " + std::to_string(key) + " extra 0 "), std::string::npos)
      << "the set announced on connection\n"
      << gateway->Output();

  // Key 2 pressed and released on the gateway's channel: each datagram the
  // set index, big-endian, then the key message.
  const std::uint64_t before = core_control_.LastSeq();
  const Bytes index_be = {0, 0, 0, static_cast<std::uint8_t>(index)};
  for (std::uint8_t code : {0x42, 0x02}) {
    Bytes datagram = index_be;
    datagram.insert(datagram.end(), {0x99, 0x04, 0x00, code});
    set->SendPayload(datagram, kGatewayChannel);
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(testsupport::WaitUntil([&] { return Stimuli(handle, before).size() >= 2; }, 10s))
      << Journal(before) << gateway->Output() << VorxLog();
  EXPECT_EQ(Stimuli(handle, before), (std::vector<std::string>{"82", "C3"})) << Journal(before);

  // Both went by the gateway as type 7: the key, its length, the message.
  char head[32];
  const auto k = static_cast<std::uint32_t>(key);
  std::snprintf(head, sizeof head, "%02X%02X%02X%02X04000000", k & 0xFF, (k >> 8) & 0xFF, (k >> 16) & 0xFF, k >> 24);
  const std::string seen = gateway->Output();
  for (const char* message : {"99040042", "99040002"}) {
    EXPECT_NE(seen.find("rx type 7 key " + std::to_string(key) + " extra 0 " + head + message + "\n"),
              std::string::npos)
        << message << "\n"
        << seen;
  }
  gateway->Signal(SIGTERM);
  EXPECT_EQ(gateway->Wait(10s), std::optional<int>(0)) << gateway->Output();
}

}  // namespace
}  // namespace kvt

// Remote sets' traffic through the gateway, both ways, on real sockets and
// the real pipe: VORX's bytes for a remote set go to the gateway, which
// relays them back to be sent to the set; the set's datagrams on the
// gateway's channel go to the gateway, which relays them back as the set's
// input, and they reach the set handler (and from there the core).
#include <gtest/gtest.h>

#include "../ipsets/vorx_side.h"
#include "sim/lym_peer.h"
#include "termproxy/pelivox/lym.h"

namespace kvt::ipsets {
namespace {

class LymRelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(vorx_.Start({Loopback(1)}));
    vorx::ResetLymForTest();
    ASSERT_EQ(vorx::StartLymPipe(), 0u);
    gateway_.SetRelay(true);
    ASSERT_EQ(gateway_.Connect(), 0u);
    ASSERT_TRUE(testsupport::WaitUntil([] { return vorx::LymPipeConnected(); }, 3s));
  }
  void TearDown() override {
    vorx::StopLymPipe();
    gateway_.Disconnect();
    vorx::ResetLymForTest();
    vorx_.Stop();
  }

  VorxSide vorx_;
  sim::lym::Peer gateway_;
  sim::IpSetFarm farm_;
};

TEST_F(LymRelayTest, ARemoteSetsTrafficPassesThroughTheGatewayBothWays) {
  constexpr int kIndex = 4;
  err::Code error = 0;
  sim::IpSetOptions options = vorx_.SetOptions("remote", Loopback(2));
  options.index = kIndex;
  sim::IpSet* set = farm_.Add(options, &error);
  ASSERT_NE(set, nullptr) << error;
  set->Boot();
  ASSERT_TRUE(farm_.WaitUntil([&] { return set->connected() && set->unacknowledged() == 0; }, 3s));
  VorxSide::PutOnLine(kIndex, *set);
  Handled::Get().Clear();
  {
    vorx::SetTableGuard guard(vorx::SetTableLock);
    vorx::SetTable[kIndex].hexdn = 2204;
  }
  const std::int32_t key = 2204 * 256 + kIndex;
  ASSERT_EQ(gateway_.SetRemote(key, 0), 0u);
  ASSERT_TRUE(testsupport::WaitUntil([] { return vorx::SetTable[kIndex].remote_set == 1; }, 3s));

  // Towards the set: a display line goes to the gateway as type 6 and,
  // relayed as event 5, reaches the set over the transport.
  const Bytes line = B("17 08 19 04 00 41 42 43");
  EXPECT_EQ(vorx::SendPacketToSet(kIndex, line.data(), static_cast<std::uint16_t>(line.size()), 1, 0), 0);
  const auto to_set = gateway_.WaitFor(sim::lym::kToRemoteSet, 3s);
  ASSERT_TRUE(to_set);
  EXPECT_EQ(to_set->key, key);
  EXPECT_EQ(Bytes(to_set->payload.begin() + 8, to_set->payload.end()), line);
  ASSERT_TRUE(farm_.WaitUntil(
      [&] {
        for (const Bytes& m : set->Messages()) {
          if (m == line) return true;
        }
        return false;
      },
      3s))
      << "the set never got the relayed line";

  // From the set: a key on the gateway's channel is diverted to the
  // gateway as type 7 and, relayed as event 4, reaches the set handler as
  // the set's own message.
  const Bytes key_message = B("99 04 01 0C");
  const Bytes datagram = B("00000004 99 04 01 0C");  // the set index, big-endian, then the key
  set->SendPayload(datagram, vorx::kLymChannel);
  const auto from_set = gateway_.WaitFor(sim::lym::kFromRemoteSet, 3s);
  ASSERT_TRUE(from_set);
  EXPECT_EQ(from_set->key, key);
  EXPECT_EQ(Bytes(from_set->payload.begin() + 8, from_set->payload.end()), key_message);
  ASSERT_TRUE(testsupport::WaitUntil([] { return Handled::Get().Count() > 0; }, 3s));
  const std::vector<HandledMessage> handled = Handled::Get().Take();
  EXPECT_EQ(handled[0].set_index, kIndex);
  EXPECT_EQ(handled[0].message, key_message);
}

}  // namespace
}  // namespace kvt::ipsets

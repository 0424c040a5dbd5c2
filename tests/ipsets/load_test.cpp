// 92 sets and VORX exchange a thousand messages each way under 10 % loss in
// both directions: every message reaches the dispatcher once and in order,
// and every frame VORX sends reaches its set once and in order.

#include <gtest/gtest.h>

#include "vorx_side.h"

namespace kvt::ipsets {
namespace {

constexpr int kSets = 92;
constexpr std::uint32_t kMessages = 1000;

Bytes Message(std::uint8_t manager, std::uint32_t n) {
  return {manager,
          0x07,
          0xEE,
          static_cast<std::uint8_t>(n >> 24),
          static_cast<std::uint8_t>(n >> 16),
          static_cast<std::uint8_t>(n >> 8),
          static_cast<std::uint8_t>(n)};
}

std::uint32_t Counter(const Bytes& m) {
  return m.size() < 7 ? 0xFFFFFFFF
                      : static_cast<std::uint32_t>(m[3]) << 24 | static_cast<std::uint32_t>(m[4]) << 16 |
                            static_cast<std::uint32_t>(m[5]) << 8 | m[6];
}

TEST(TransportUnderLoss, NinetyTwoSetsExchangeAThousandMessagesEachWayOnceAndInOrder) {
  VorxSide vorx;
  vorx.Start({Loopback(1)});
  sim::IpSetFarm farm(20261221);
  std::vector<sim::IpSet*> sets;
  for (int i = 0; i < kSets; ++i) {
    sim::IpSetOptions o = vorx.SetOptions("s" + std::to_string(i), Loopback(50 + i % 4));
    o.index = i;
    o.retransmit_ms = 500;
    sim::IpSet* set = farm.Add(o);
    ASSERT_NE(set, nullptr);
    set->Boot();
    sets.push_back(set);
  }
  ASSERT_TRUE(farm.WaitUntil(
      [&] { return std::all_of(sets.begin(), sets.end(), [](sim::IpSet* s) { return s->connected(); }); },
      10s));
  for (int i = 0; i < kSets; ++i) VorxSide::PutOnLine(i, *sets[i]);

  // A set numbers VORX's frames from the first it sees: that one goes
  // without loss.
  std::vector<std::uint32_t> vorx_sent(kSets, 0), set_sent(kSets, 0);
  for (int i = 0; i < kSets; ++i) {
    const Bytes m = Message(0x19, 0);
    ASSERT_EQ(vorx::SendPacketToSet(i, m.data(), 7, 1, 0), 1);
    vorx_sent[i] = 1;
  }
  ASSERT_TRUE(farm.WaitUntil(
      [&] {
        return std::all_of(sets.begin(), sets.end(), [](sim::IpSet* s) { return s->delivered_count() >= 1; });
      },
      10s));
  sim::Misbehaviour lossy;
  lossy.loss_in = lossy.loss_out = 0.10;
  for (sim::IpSet* s : sets) s->SetMisbehaviour(lossy);

  const auto deadline = std::chrono::steady_clock::now() + 240s;
  for (;;) {
    bool done = true;
    for (int i = 0; i < kSets; ++i) {
      while (vorx_sent[i] < kMessages) {
        const Bytes m = Message(0x19, vorx_sent[i]);
        if (vorx::SendPacketToSet(i, m.data(), 7, 1, 0) != 1) break;  // window full: later
        ++vorx_sent[i];
      }
      // Each set keeps a few messages ahead of what it received, so that
      // data flows both ways to the end.
      const std::uint32_t allowed =
          std::min<std::uint32_t>(kMessages, static_cast<std::uint32_t>(sets[i]->delivered_count()) + 8);
      while (set_sent[i] < allowed) sets[i]->SendMessages(Message(0x99, set_sent[i]++));
      done = done && vorx_sent[i] == kMessages && set_sent[i] == kMessages &&
             sets[i]->delivered_count() == kMessages && sets[i]->unacknowledged() == 0;
    }
    if (done || std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(5ms);
  }
  // The dispatcher's queue drains: every set's messages reach the handler.
  farm.WaitUntil([&] { return Handled::Get().Count() >= static_cast<std::size_t>(kSets) * kMessages; }, 5s);

  std::vector<std::vector<std::uint32_t>> handled(kSets);
  for (const HandledMessage& h : Handled::Get().Take()) {
    ASSERT_GE(h.set_index, 0);
    ASSERT_LT(h.set_index, kSets);
    handled[static_cast<std::size_t>(h.set_index)].push_back(Counter(h.message));
  }
  for (int i = 0; i < kSets; ++i) {
    SCOPED_TRACE("set " + std::to_string(i));
    ASSERT_EQ(handled[i].size(), kMessages);
    for (std::uint32_t n = 0; n < kMessages; ++n) ASSERT_EQ(handled[i][n], n);
    const auto delivered = sets[i]->Delivered();
    ASSERT_EQ(delivered.size(), kMessages);
    for (std::uint32_t n = 0; n < kMessages; ++n) ASSERT_EQ(Counter(delivered[n].payload), n);
  }
  EXPECT_EQ(vorx.Logged("not responding"), 0);
}

}  // namespace
}  // namespace kvt::ipsets

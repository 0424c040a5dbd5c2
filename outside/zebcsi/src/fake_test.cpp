/*
 * Tests the fake switch link itself, so that tests built on it can rely on its handles, limits,
 * scripted results and callback rules. The first test takes one fake from before Initialise to a
 * closed channel, and later checks depend on the channels opened earlier. The second records
 * notice codes around Initialise and Shutdown.
 */
#include <gtest/gtest.h>

#include "outside/zebcsi_fake.h"

namespace kvt::zebcsi {
namespace {

TEST(FakeSwitchLink, ChannelsHandlesAndScriptedResults) {
  FakeSwitchLink fake;
  // Class 1 is asked for and must come back unchanged, while cls2 starts at 0 and gets the default
  // 2.
  std::uint16_t handle = 0, tn = 0, cls = 1;
  EXPECT_EQ(fake.ChannelOpen(&handle, &tn, &cls, 0), err::kNotReady);
  ASSERT_EQ(fake.Initialise({}, nullptr), 0u);
  EXPECT_EQ(fake.Initialise({}, nullptr), err::kAlreadyInitialized);

  fake.SetChannelLimit(2);
  ASSERT_EQ(fake.ChannelOpen(&handle, &tn, &cls, 0), 0u);
  EXPECT_EQ(handle, 1);
  EXPECT_NE(tn, 0);
  EXPECT_EQ(cls, 1);
  std::uint16_t h2 = 0, tn2 = 0, cls2 = 0;
  ASSERT_EQ(fake.ChannelOpen(&h2, &tn2, &cls2, 2), 0u);
  EXPECT_EQ(cls2, 2);
  std::uint16_t h3 = 0, tn3 = 0, cls3 = 0;
  EXPECT_EQ(fake.ChannelOpen(&h3, &tn3, &cls3, 0), err::kNoSystemResources);
  // The limit of 2 is already reached here, so this shows that line dials aren't counted.
  std::uint16_t dial = 0, tn4 = 0, cls4 = 1;
  ASSERT_EQ(fake.ChannelOpen(&dial, &tn4, &cls4, kLineDialType), 0u);
  EXPECT_GT(dial, kLastHandle);

  const std::uint8_t data[] = {1, 2};
  EXPECT_EQ(fake.Send(kWelqHandle, kSignaling, data, 2), 0u);
  EXPECT_EQ(fake.Send(50, kSignaling, data, 2), err::kInvalidHandle);
  fake.SetResult(Op::kSend, 31, 1);
  EXPECT_EQ(fake.Send(handle, kSignaling, data, 2), 31u);
  EXPECT_EQ(fake.Send(handle, kSignaling, data, 2), 0u);  // the script was used up

  EXPECT_EQ(fake.ChannelClose(handle), 0u);
  EXPECT_FALSE(fake.IsOpen(handle));
  EXPECT_EQ(fake.ChannelClose(handle), err::kInvalidHandle);
  auto sends = fake.CallsOf(Op::kSend);
  // Refused and scripted sends are logged too: kWelqHandle, handle 50, the scripted 31, then the
  // normal one.
  ASSERT_EQ(sends.size(), 4u);
  EXPECT_EQ(sends[0].data, (std::vector<std::uint8_t>{1, 2}));
  EXPECT_EQ(sends[2].result, 31u);
}

TEST(FakeSwitchLink, FiresCallbacksOnlyWhileInitialised) {
  FakeSwitchLink fake;
  std::vector<std::uint16_t> codes;
  Callbacks callbacks;
  callbacks.driver_event = [&](std::span<const std::uint8_t> n) {
    codes.push_back(NoticeCode(n));
    return 0;
  };
  EXPECT_EQ(fake.FireWelqStatus(1), static_cast<int>(err::kNotReady));
  ASSERT_EQ(fake.Initialise(callbacks, nullptr), 0u);
  EXPECT_EQ(fake.FireWelqStatus(1), 0);
  EXPECT_EQ(fake.FireDriverEvent(BuildNotice(kNoticeLinkLost, {})), 0);
  EXPECT_EQ(fake.FireHardwareEvent({}), static_cast<int>(err::kNotReady));  // no such callback given
  ASSERT_EQ(fake.Shutdown(), 0u);
  EXPECT_EQ(fake.FireWelqStatus(1), static_cast<int>(err::kNotReady));
  // Only the two notices fired while initialised arrive, in order.
  EXPECT_EQ(codes, (std::vector<std::uint16_t>{kNoticeStatus, kNoticeLinkLost}));
}

}  // namespace
}  // namespace kvt::zebcsi

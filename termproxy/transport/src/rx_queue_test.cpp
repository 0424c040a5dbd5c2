// The receive queue between the receive thread and the dispatcher: records
// whole and in order, a full queue that holds its writer instead of losing
// a record, and the quit that ends a waiting reader.

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "termproxy/transport/rudp.h"
#include "termproxy/transport/rx_queue.h"
#include "testsupport/wait.h"

namespace kvt::vorx {
namespace {

class RxQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The queue's receive thread needs a transport to wait on: one socket on loopback.
    ASSERT_EQ(RUDPinit(500, 9, 0), 1);
    ASSERT_EQ(RudpOpenSockets({htonl(INADDR_LOOPBACK)}, 0, 2, 200, 200, 8, 2, 1), 0);
    ASSERT_EQ(StartRxDispatch(0), 0u);
    sender_.sin_family = AF_INET;
    sender_.sin_port = htons(51500);
    sender_.sin_addr.s_addr = htonl(0x0A070032);
  }
  void TearDown() override {
    ReceiveWakeEvent.Set();
    RUDPshutdown();
    StopRxDispatch();
  }

  sockaddr_in sender_{};
};

TEST_F(RxQueueTest, RecordsComeOutWholeAndInOrderEvenWhenTheQueueFillsUp) {
  EXPECT_EQ(StartRxDispatch(0), err::kInvalidData);  // started already
  std::uint8_t payload[kMaxDatagramPayload];
  EXPECT_EQ(EnqueueRxPacket(nullptr, payload, 10, 2, 1, 0), err::kInvalidParameter);
  EXPECT_EQ(EnqueueRxPacket(&sender_, payload, 201, 2, 1, 0), err::kInvalidParameter);
  EXPECT_EQ(EnqueueRxPacket(&sender_, payload, 0, 2, 1, 0), err::kInvalidParameter);

  // Far more than 4096 bytes: the writer waits for the reader.
  constexpr int kRecords = 200;
  auto length = [](int i) { return static_cast<std::uint32_t>(1 + (i * 7) % 200); };
  int fit = 0;  // the records that fill the queue before the reader takes one
  for (std::size_t used = 0; used + kRxRecordHeader + length(fit) <= kRxQueueSize; ++fit)
    used += kRxRecordHeader + length(fit);
  std::atomic<int> written{0};
  std::thread writer([&] {
    for (int i = 0; i < kRecords; ++i) {
      std::uint8_t p[kMaxDatagramPayload];
      std::memset(p, i, sizeof p);
      EXPECT_EQ(EnqueueRxPacket(&sender_, p, length(i), 2, static_cast<std::uint8_t>(i % 3), 1), 0u) << i;
      ++written;
    }
  });
  ASSERT_TRUE(testsupport::WaitUntil([&] { return written.load() == fit; }, std::chrono::seconds(5)))
      << written.load() << " of the " << fit << " records that fit";
  for (int i = 0; i < kRecords; ++i) {
    sockaddr_in from{};
    std::uint8_t buffer[kMaxDatagramPayload];
    std::uint8_t type = 0, channel = 0;
    std::uint16_t nic = 0;
    const int n = DequeueRxPacket(&from, buffer, sizeof buffer, &type, &channel, &nic);
    ASSERT_EQ(n, 1 + (i * 7) % 200) << i;
    EXPECT_EQ(buffer[0], static_cast<std::uint8_t>(i));
    EXPECT_EQ(buffer[n - 1], static_cast<std::uint8_t>(i));
    EXPECT_EQ(channel, i % 3);
    EXPECT_EQ(type, 2);
    EXPECT_EQ(nic, 1);
    EXPECT_EQ(from.sin_port, sender_.sin_port);
  }
  writer.join();

  // A record longer than the reader's buffer is refused.
  ASSERT_EQ(EnqueueRxPacket(&sender_, payload, 100, 2, 1, 0), 0u);
  sockaddr_in from{};
  std::uint8_t small[50], type = 0, channel = 0;
  std::uint16_t nic = 0;
  EXPECT_EQ(DequeueRxPacket(&from, small, sizeof small, &type, &channel, &nic), kDequeueFailed);
  EXPECT_EQ(DequeueRxPacket(nullptr, small, sizeof small, &type, &channel, &nic), kDequeueFailed);
}

TEST_F(RxQueueTest, TheQuitEventEndsAWaitingReaderAndStopEndsTheQueue) {
  // The quit stays set until a reader takes it, so the reader ends whether it
  // waits already or only comes to wait after the stop.
  std::atomic<bool> reading{false};
  std::thread reader([&] {
    sockaddr_in from{};
    std::uint8_t buffer[kMaxDatagramPayload], type = 0, channel = 0;
    std::uint16_t nic = 0;
    reading = true;
    EXPECT_EQ(DequeueRxPacket(&from, buffer, sizeof buffer, &type, &channel, &nic), kDequeueQuit);
  });
  ASSERT_TRUE(testsupport::WaitUntil([&] { return reading.load(); }, std::chrono::seconds(5)));
  ReceiveWakeEvent.Set();  // the shutdown ends the receive thread first
  StopRxDispatch();
  reader.join();
  EXPECT_EQ(StopRxDispatch(), err::kInvalidData);  // never started since
  EXPECT_EQ(StartRxDispatch(kNoRudpSocket), err::kInvalidData);
  ASSERT_EQ(StartRxDispatch(0), 0u);
}

}  // namespace
}  // namespace kvt::vorx

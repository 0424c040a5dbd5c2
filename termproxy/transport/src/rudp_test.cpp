// The transport's socket and receive sides on a real loopback socket: a
// burst of frames longer than one read batch is acknowledged once each, in
// order, and handed to the receiver whole and in order; records taken out
// of the ring before a shutdown are never handed out after it.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include "platform/bytes.h"
#include "termproxy/sets/set_table.h"
#include "termproxy/transport/rudp.h"
#include "termproxy/transport/rudp_engine.h"

namespace kvt::vorx {
namespace {

class RudpSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InitSetTable();
    if (ReceiveWakeEvent.Fd() < 0) {
      ASSERT_EQ(ReceiveWakeEvent.Init(sync::Event::ResetMode::kAuto, false), 0u);
    }
    ReceiveWakeEvent.Reset();
    Open();
    set_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(set_, reinterpret_cast<const sockaddr*>(&local), sizeof local), 0);
  }
  void TearDown() override {
    RUDPshutdown();
    ::close(set_);
  }
  void Open() {
    ASSERT_EQ(RUDPinit(500, 9, 0), 1);
    // Four peers of ten records: a ring of 40.
    ASSERT_EQ(RudpOpenSockets({htonl(INADDR_LOOPBACK)}, 0, 4, 200, 200, 70, 10, 1), 0);
    ASSERT_TRUE(RudpLocalAddress(0, &server_));
  }
  void SendFrame(std::uint32_t sequence, std::uint8_t tag) {
    std::uint8_t frame[8] = {0, 0, 0, 0, rudp::kTypeData, 1, tag, 0x5A};
    bytes::WriteBe32(frame, sequence);
    ::sendto(set_, frame, sizeof frame, 0, reinterpret_cast<const sockaddr*>(&server_), sizeof server_);
  }
  // The next datagram from VORX, or empty after a second.
  std::vector<std::uint8_t> Answer() {
    pollfd p{set_, POLLIN, 0};
    std::uint8_t b[64];
    if (::poll(&p, 1, 1000) != 1) return {};
    const ssize_t n = ::recv(set_, b, sizeof b, 0);
    return n > 0 ? std::vector<std::uint8_t>(b, b + n) : std::vector<std::uint8_t>{};
  }
  // Resets the link; the sequence VORX expects next.
  std::uint32_t Reset() {
    SendFrame(0xFFFFFFFF, 0);
    const auto nack = Answer();
    EXPECT_EQ(nack.size(), rudp::kHeaderSize);
    if (nack.size() != rudp::kHeaderSize) return 0;
    EXPECT_EQ(nack[4], rudp::kTypeNack);
    return bytes::ReadBe32(nack.data());
  }
  int Receive(std::uint8_t* payload, std::uint8_t* channel = nullptr) {
    sockaddr_in from{};
    std::uint8_t type = 0, ch = 0;
    std::uint16_t socket = 9;
    const int n = RUDPrecv(0, &from, payload, 200, &type, &ch, &socket);
    EXPECT_EQ(socket, 0);
    if (channel) *channel = ch;
    return n;
  }

  int set_ = -1;
  sockaddr_in server_{};
};

TEST_F(RudpSocketTest, ABurstIsAcknowledgedOnceEachInOrderAndReceivedWholeInOrder) {
  const std::uint32_t first = Reset();
  constexpr int kFrames = 38;  // more than one read batch, within the ring
  for (int i = 0; i < kFrames; ++i) SendFrame(first + static_cast<std::uint32_t>(i), static_cast<std::uint8_t>(i));
  for (int i = 0; i < kFrames; ++i) {
    const auto ack = Answer();
    ASSERT_EQ(ack.size(), rudp::kHeaderSize) << i;
    EXPECT_EQ(bytes::ReadBe32(ack.data()), first + static_cast<std::uint32_t>(i));
    EXPECT_EQ(ack[4], rudp::kTypeAck);
    EXPECT_EQ(ack[5], 1);
  }
  pollfd p{set_, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 200), 0);  // nothing acknowledged twice
  for (int i = 0; i < kFrames; ++i) {
    std::uint8_t payload[200] = {};
    std::uint8_t channel = 0;
    ASSERT_EQ(Receive(payload, &channel), 2) << i;
    EXPECT_EQ(payload[0], i);
    EXPECT_EQ(payload[1], 0x5A);
    EXPECT_EQ(channel, 1);
  }
  EXPECT_EQ(RudpRefusedForRoom(), 0u);
}

TEST_F(RudpSocketTest, RecordsTakenBeforeAShutdownAreNotHandedOutAfterIt) {
  std::uint32_t first = Reset();
  for (int i = 0; i < 10; ++i) SendFrame(first + static_cast<std::uint32_t>(i), static_cast<std::uint8_t>(i));
  for (int i = 0; i < 10; ++i) ASSERT_EQ(Answer().size(), rudp::kHeaderSize);
  std::uint8_t payload[200] = {};
  ASSERT_EQ(Receive(payload), 2);
  EXPECT_EQ(payload[0], 0);

  RUDPshutdown();
  Open();
  first = Reset();
  SendFrame(first, 0x77);
  ASSERT_EQ(Answer().size(), rudp::kHeaderSize);
  ASSERT_EQ(Receive(payload), 2);
  EXPECT_EQ(payload[0], 0x77);
}

TEST_F(RudpSocketTest, ASmallerBufferThanARecordTakenIsRefusedAndTheRecordKept) {
  const std::uint32_t first = Reset();
  SendFrame(first, 1);
  SendFrame(first + 1, 2);
  ASSERT_EQ(Answer().size(), rudp::kHeaderSize);
  ASSERT_EQ(Answer().size(), rudp::kHeaderSize);
  std::uint8_t payload[200] = {};
  ASSERT_EQ(Receive(payload), 2);
  sockaddr_in from{};
  std::uint8_t type = 0, channel = 0;
  std::uint16_t socket = 0;
  EXPECT_EQ(RUDPrecv(0, &from, payload, 1, &type, &channel, &socket), 0);
  EXPECT_EQ(RUDPgetRecvError(), rudp::kRecvBufferTooSmall);
  ASSERT_EQ(Receive(payload), 2);
  EXPECT_EQ(payload[0], 2);
}

}  // namespace
}  // namespace kvt::vorx

// The transport's protocol core driven frame by frame, with no socket: each
// test scripts the exact bytes a set sends and checks the exact bytes that
// go back.

#include "termproxy/transport/rudp_engine.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "platform/bytes.h"
#include "platform/clock.h"

namespace kvt::vorx::rudp {
namespace {

using Bytes = std::vector<std::uint8_t>;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

struct Sent {
  int socket;
  sockaddr_in to;
  Bytes bytes;
};

class FakeEnvironment : public Environment {
 public:
  int SendDatagram(int socket, const sockaddr_in& to, const std::uint8_t* data, std::size_t length) override {
    sent.push_back({socket, to, Bytes(data, data + length)});
    return send_error;
  }
  int ArmTimer() override {
    ++arms;
    armed = true;
    return 0;
  }
  void CancelTimer() override { armed = false; }
  void Log(const char* text, std::uint16_t severity) override { logs.push_back({text, severity}); }
  void LogOnce(const char* text) override { logs.push_back({text, 0xFFFF}); }
  std::uint32_t Random() override {
    if (randoms.empty()) return 7;
    std::uint32_t v = randoms.front();
    randoms.pop_front();
    return v;
  }
  void Stored(int) override { ++stored; }
  std::uint64_t NowMs() override { return clock.NowMs(); }
  bool HeldBySet(int socket, const sockaddr_in& a) override {
    for (const sockaddr_in& h : held) {
      if (socket == 0 && h.sin_port == a.sin_port && h.sin_addr.s_addr == a.sin_addr.s_addr) return true;
    }
    return false;
  }

  std::vector<Sent> sent;
  struct Line {
    std::string text;
    std::uint16_t severity;
  };
  std::vector<Line> logs;
  std::deque<std::uint32_t> randoms;
  int send_error = 0;
  int arms = 0;
  bool armed = false;
  int stored = 0;
  clock::FakeClock clock;
  std::vector<sockaddr_in> held;  // transport addresses of set rows

  int Logged(const std::string& part) const {
    int n = 0;
    for (const Line& l : logs) n += l.text.find(part) != std::string::npos;
    return n;
  }
};

sockaddr_in Address(const char* ip, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

Bytes Frame(std::uint32_t sequence, std::uint8_t type, std::uint8_t channel, Bytes payload = {}) {
  Bytes b(6 + payload.size());
  bytes::WriteBe32(b.data(), sequence);
  b[4] = type;
  b[5] = channel;
  std::copy(payload.begin(), payload.end(), b.begin() + 6);
  return b;
}

constexpr std::uint32_t kVorxFirst = 100;  // VORX's first sequence towards the set
constexpr std::uint32_t kExpected = 5000;  // what VORX expects first from the set

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override { Open(92, 70, 10); }

  void Open(std::uint16_t peers, std::uint16_t slots, std::uint16_t records) {
    ASSERT_EQ(engine.OpenRecord(0, Address("10.7.0.1", 7000), 33, peers, 200, 200, slots, records, 1), 0);
  }

  void FromSet(const Bytes& datagram, const sockaddr_in& from) {
    engine.OnDatagram(0, from, datagram.data(), datagram.size(), datagram.size());
  }
  void FromSet(const Bytes& datagram) { FromSet(datagram, set); }

  // The set resets; VORX's numbering towards it starts at kVorxFirst.
  void Connect(const sockaddr_in& who) {
    env.randoms = {kVorxFirst, kExpected};
    FromSet(Frame(kResetSequence, kTypeData, kChannelPelivox, {0xFF, 0, 0, 0}), who);
  }

  Bytes Take() {
    EXPECT_FALSE(env.sent.empty());
    if (env.sent.empty()) return {};
    Bytes b = env.sent.front().bytes;
    env.sent.erase(env.sent.begin());
    return b;
  }

  int Queue(std::uint8_t marker, std::uint8_t channel = kChannelPelivox) {
    const Bytes msg = {0x1A, 0x04, 0x01, marker};
    return engine.Send(0, set, msg.data(), msg.size(), channel);
  }

  void Expire() {
    ASSERT_TRUE(env.armed);
    engine.OnTimer();
  }

  std::vector<std::uint32_t> SentSequences() {
    std::vector<std::uint32_t> out;
    for (const Sent& s : env.sent) out.push_back(bytes::ReadBe32(s.bytes.data()));
    env.sent.clear();
    return out;
  }

  FakeEnvironment env;
  Engine engine{env, 9};
  sockaddr_in set = Address("10.7.0.50", 51500);
};

TEST_F(EngineTest, AResetIsAnsweredByOneNackOfTheExpectedSequenceAndNotDelivered) {
  Connect(set);
  ASSERT_EQ(env.sent.size(), 1u);
  EXPECT_EQ(env.sent[0].socket, 0);
  EXPECT_EQ(env.sent[0].to.sin_port, set.sin_port);
  EXPECT_THAT(Take(), ElementsAre(0x00, 0x00, 0x13, 0x88, 0x00, 0x01));
  EXPECT_EQ(env.Logged("~RUDP: 10.7.0.50 / 51500 has reset.\r\n"), 1);
  EXPECT_TRUE(engine.RingEmpty(0));

  // Frames of a sender that never reset are dropped without an answer.
  FromSet(Frame(1, kTypeData, 1, {0xFF, 0, 0, 0}), Address("10.7.0.51", 51500));
  EXPECT_TRUE(env.sent.empty());
  EXPECT_TRUE(engine.RingEmpty(0));
}

TEST_F(EngineTest, InOrderFramesAreAcknowledgedAndDeliveredAndDuplicatesOnlyAcknowledged) {
  Connect(set);
  Take();
  FromSet(Frame(kExpected, kTypeData, 1, {0x00, 0x00, 0x00, 0x05, 0x99, 0x04, 0x00, 0x81}));
  EXPECT_THAT(Take(), ElementsAre(0x00, 0x00, 0x13, 0x88, 0x01, 0x01));
  FromSet(Frame(kExpected, kTypeData, 1, {0x00, 0x00, 0x00, 0x05, 0x99, 0x04, 0x00, 0x81}));
  EXPECT_THAT(Take(), ElementsAre(0x00, 0x00, 0x13, 0x88, 0x01, 0x01));
  EXPECT_TRUE(env.sent.empty());

  std::uint8_t buffer[200];
  ReceivedRecord rec;
  std::int32_t error = kRecvGood;
  ASSERT_EQ(engine.Receive(0, buffer, sizeof buffer, &rec, &error), 8);
  EXPECT_EQ(rec.type, kTypeData);
  EXPECT_EQ(rec.channel, 1);
  EXPECT_EQ(rec.from.sin_port, set.sin_port);
  EXPECT_THAT(Bytes(buffer, buffer + 8), ElementsAre(0x00, 0x00, 0x00, 0x05, 0x99, 0x04, 0x00, 0x81));
  EXPECT_EQ(engine.Receive(0, buffer, sizeof buffer, &rec, &error), kRingEmpty);
}

TEST_F(EngineTest, AGapIsAnsweredOnceUntilTheExpectedFrameArrives) {
  Connect(set);
  Take();
  FromSet(Frame(kExpected + 1, kTypeData, 1, {0xFF, 0, 0, 0}));
  EXPECT_THAT(Take(), ElementsAre(0x00, 0x00, 0x13, 0x88, 0x00, 0x01));
  FromSet(Frame(kExpected + 2, kTypeData, 1, {0xFF, 0, 0, 0}));
  EXPECT_TRUE(env.sent.empty());
  EXPECT_TRUE(engine.RingEmpty(0));

  FromSet(Frame(kExpected, kTypeData, 1, {0xFF, 0, 0, 0}));
  EXPECT_THAT(Take(), ElementsAre(0x00, 0x00, 0x13, 0x88, 0x01, 0x01));
  // A new gap gets its own negative acknowledgement.
  FromSet(Frame(kExpected + 3, kTypeData, 1, {0xFF, 0, 0, 0}));
  EXPECT_THAT(Take(), ElementsAre(0x00, 0x00, 0x13, 0x89, 0x00, 0x01));
  // Below the base is no duplicate: treated like a gap, already answered.
  FromSet(Frame(kExpected - 10, kTypeData, 1, {0xFF, 0, 0, 0}));
  EXPECT_TRUE(env.sent.empty());
}

TEST_F(EngineTest, AReResetKeepsTheBaseAndStartsTheNumberingAgain) {
  Connect(set);
  Take();
  FromSet(Frame(kExpected, kTypeData, 1, {0xFF, 0, 0, 1}));
  FromSet(Frame(kExpected + 1, kTypeData, 1, {0xFF, 0, 0, 2}));
  env.sent.clear();
  ASSERT_EQ(Queue(1), kSendQueued);

  env.randoms = {200, 9999};
  FromSet(Frame(kResetSequence, kTypeData, 1, {0xFF, 0, 0, 0}));
  EXPECT_THAT(Take(), ElementsAre(0x00, 0x00, 0x13, 0x88, 0x00, 0x01));
  EXPECT_EQ(env.Logged("~RUDP: 10.7.0.50 / 51500 has re-reset.\r\n"), 1);
  // The frame queued before is gone with the old record.
  engine.ServiceSends(0);
  EXPECT_TRUE(env.sent.empty());
  // The set numbers from the base again and is delivered.
  FromSet(Frame(kExpected, kTypeData, 1, {0xFF, 0, 0, 3}));
  EXPECT_THAT(Take(), ElementsAre(0x00, 0x00, 0x13, 0x88, 0x01, 0x01));
  ASSERT_EQ(Queue(2), kSendQueued);
  engine.ServiceSends(0);
  EXPECT_THAT(SentSequences(), ElementsAre(200u));
}

TEST_F(EngineTest, FramesGoOutInOrderAndANackGoesBackToTheFrameItNames) {
  Connect(set);
  Take();
  for (std::uint8_t i = 0; i < 5; ++i) ASSERT_EQ(Queue(i), kSendQueued);
  EXPECT_TRUE(env.sent.empty());  // the socket thread sends them
  engine.ServiceSends(0);
  ASSERT_EQ(env.sent.size(), 5u);
  EXPECT_THAT(env.sent[0].bytes, ElementsAre(0x00, 0x00, 0x00, 0x64, 0x02, 0x01, 0x1A, 0x04, 0x01, 0x00));
  EXPECT_THAT(SentSequences(), ElementsAre(100u, 101u, 102u, 103u, 104u));
  EXPECT_TRUE(env.armed);

  // The negative acknowledgement of the third frame acknowledges the first two.
  FromSet(Frame(102, kTypeNack, 1));
  EXPECT_THAT(SentSequences(), ElementsAre(102u, 103u, 104u));
  FromSet(Frame(101, kTypeAck, 1));  // names no frame in the window any more
  FromSet(Frame(102, kTypeNack, 1));
  EXPECT_THAT(SentSequences(), ElementsAre(102u, 103u, 104u));
  // An acknowledgement that names no frame changes nothing.
  FromSet(Frame(999, kTypeAck, 1));
  FromSet(Frame(103, kTypeAck, 1));
  FromSet(Frame(104, kTypeNack, 1));
  EXPECT_THAT(SentSequences(), ElementsAre(104u));
  FromSet(Frame(104, kTypeAck, 1));
  // The window is empty: the timer is cancelled at its next expiry.
  Expire();
  EXPECT_FALSE(env.armed);
  EXPECT_TRUE(env.sent.empty());
}

TEST_F(EngineTest, SixtyNineFramesFitTheWindowAndTheSeventiethIsRefused) {
  Connect(set);
  for (int i = 0; i < 69; ++i) ASSERT_EQ(Queue(static_cast<std::uint8_t>(i)), kSendQueued) << i;
  EXPECT_EQ(Queue(70), kSendWindowFull);
  engine.ServiceSends(0);
  env.sent.clear();
  FromSet(Frame(kVorxFirst, kTypeAck, 1));
  EXPECT_EQ(Queue(70), kSendQueued);
}

TEST_F(EngineTest, SendResultsForUnknownPeersLengthsAndTheUnreliableChannel) {
  const Bytes pelivox(200, 0x16);
  EXPECT_EQ(engine.Send(0, set, pelivox.data(), pelivox.size(), 1), kSendUnknownPeer);
  EXPECT_EQ(engine.Send(1, set, pelivox.data(), pelivox.size(), 1), kSendBadSocket);
  Connect(set);
  env.sent.clear();
  EXPECT_EQ(engine.Send(0, set, pelivox.data(), 200, 1), kSendQueued);
  EXPECT_EQ(engine.Send(0, set, pelivox.data(), 201, 1), kSendNoRoom);
  const Bytes block(1025, 0x02);
  EXPECT_EQ(engine.Send(0, set, block.data(), 1025, kChannelFirmware), kSendQueued);
  const Bytes too_long(1026, 0x02);
  EXPECT_EQ(engine.Send(0, set, too_long.data(), 1026, kChannelFirmware), kSendNoRoom);
  engine.ServiceSends(0);
  ASSERT_EQ(env.sent.size(), 2u);
  EXPECT_EQ(env.sent[1].bytes.size(), 1031u);
  env.sent.clear();

  // The unreliable form goes out at once, without type or channel.
  const Bytes data = {0x16, 0x04, 0x37, 0x10};
  EXPECT_EQ(engine.Send(0, set, data.data(), data.size(), kChannelUnreliable), 8);
  EXPECT_THAT(Take(), ElementsAre(0xFF, 0xFF, 0xFF, 0xFF, 0x16, 0x04, 0x37, 0x10));
  env.send_error = 10055;
  EXPECT_EQ(engine.Send(0, set, data.data(), data.size(), kChannelUnreliable), 10055);
  EXPECT_EQ(env.Logged("~RUDP: Error 10055 on socket write (RUDPsend).\r\n"), 1);
}

TEST_F(EngineTest, TheTransmitBufferNeverOverwritesUnacknowledgedFrames) {
  Connect(set);
  // 14421 bytes of buffer hold thirteen firmware blocks of 1031 bytes.
  const Bytes block(1025, 0x02);
  int queued = 0;
  while (engine.Send(0, set, block.data(), block.size(), kChannelFirmware) == kSendQueued) ++queued;
  EXPECT_EQ(queued, 13);
  engine.ServiceSends(0);
  env.sent.clear();
  // The first ten are acknowledged: new blocks go to the start of the buffer
  // but stop short of the three still on the wire.
  FromSet(Frame(kVorxFirst + 9, kTypeAck, 1));
  int more = 0;
  while (engine.Send(0, set, block.data(), block.size(), kChannelFirmware) == kSendQueued) ++more;
  EXPECT_EQ(more, 9);
  engine.ServiceSends(0);
  EXPECT_EQ(env.sent.size(), 9u);
  // A NACK of the oldest resends every frame intact.
  env.sent.clear();
  FromSet(Frame(kVorxFirst + 10, kTypeNack, 1));
  ASSERT_EQ(env.sent.size(), 12u);
  for (std::size_t i = 0; i < env.sent.size(); ++i) {
    EXPECT_EQ(bytes::ReadBe32(env.sent[i].bytes.data()), kVorxFirst + 10 + i);
    EXPECT_EQ(env.sent[i].bytes.size(), 1031u);
    EXPECT_EQ(env.sent[i].bytes[1030], 0x02);
  }
}

TEST_F(EngineTest, APeerThatNeverAcknowledgesGetsNineSendsAndIsDroppedAtTheNinthTimeOut) {
  Connect(set);
  env.sent.clear();
  // The timer runs already when the frame is queued (another peer keeps it).
  ASSERT_EQ(Queue(1), kSendQueued);
  engine.ServiceSends(0);
  std::vector<int> send_ticks = {0};
  env.sent.clear();
  for (int expiry = 1; expiry <= 40 && env.Logged("not responding") == 0; ++expiry) {
    Expire();
    for (const Sent& s : env.sent) {
      EXPECT_EQ(bytes::ReadBe32(s.bytes.data()), kVorxFirst);
      send_ticks.push_back(expiry);
    }
    env.sent.clear();
  }
  EXPECT_THAT(send_ticks, ElementsAre(0, 3, 6, 9, 12, 15, 18, 21, 24));
  EXPECT_EQ(engine.tick(), 27);
  EXPECT_EQ(env.Logged("*** 10.7.0.50 / 51500 not responding.\r\n"), 1);
  // The peer is gone: its frames are refused and the timer stops.
  EXPECT_EQ(Queue(2), kSendUnknownPeer);
  Expire();
  EXPECT_FALSE(env.armed);
}

TEST_F(EngineTest, InOrderDataFromThePeerRestartsItsTimeOutCount) {
  Connect(set);
  ASSERT_EQ(Queue(1), kSendQueued);
  engine.ServiceSends(0);
  for (int expiry = 1; expiry <= 24; ++expiry) Expire();  // eight time-outs
  FromSet(Frame(kExpected, kTypeData, 1, {0xFF, 0, 0, 0}));
  for (int expiry = 1; expiry <= 24; ++expiry) Expire();
  EXPECT_EQ(env.Logged("not responding"), 0);
  for (int expiry = 1; expiry <= 3; ++expiry) Expire();
  EXPECT_EQ(env.Logged("not responding"), 1);
}

TEST_F(EngineTest, TheNinetyThirdPeerIsRefusedAndTheWarningLoggedOnce) {
  for (std::uint16_t i = 0; i < 94; ++i) Connect(Address("10.7.0.50", static_cast<std::uint16_t>(40000 + i)));
  EXPECT_EQ(env.sent.size(), 92u);
  EXPECT_EQ(env.Logged("has reset"), 92);
  EXPECT_EQ(env.Logged("~RUDP: Number of IP clients is greater than maximum.\r\n"), 1);
  EXPECT_EQ(engine.record(0).peers.count(), 92);
  for (const FakeEnvironment::Line& l : env.logs) {
    if (l.text.find("greater than maximum") != std::string::npos) {
      EXPECT_EQ(l.severity, kLogWarning);
    }
  }
}

// 92 strangers reset from fresh ports and vanish: a real set is unanswered
// only until they have been silent for the age-out period.
TEST_F(EngineTest, PeersThatOnlyResetAgeOutSoARealSetStillGetsASlot) {
  for (std::uint16_t i = 0; i < 92; ++i) Connect(Address("10.7.0.66", static_cast<std::uint16_t>(40000 + i)));
  env.sent.clear();
  env.clock.Advance(kPeerAgeOutMs - 1);
  Connect(set);
  EXPECT_TRUE(env.sent.empty());
  EXPECT_EQ(env.Logged("greater than maximum"), 1);

  env.clock.Advance(1);
  Connect(set);
  EXPECT_THAT(Take(), ElementsAre(0x00, 0x00, 0x13, 0x88, 0x00, 0x01));
  EXPECT_EQ(env.Logged("~RUDP: 92 idle peers aged out.\r\n"), 1);
  EXPECT_EQ(engine.record(0).peers.count(), 1);
  EXPECT_EQ(engine.Send(0, set, Bytes{1, 2}.data(), 2, kChannelPelivox), kSendQueued);
}

// Only a peer that is idle and no set row's address gives its slot up; traffic
// in either direction, and a set row holding it, keep it.
TEST_F(EngineTest, AgeingSparesASetRowsPeerAndPeersWithRecentTraffic) {
  const sockaddr_in row_peer = Address("10.7.0.60", 40000);
  const sockaddr_in talks = Address("10.7.0.61", 40001);
  const sockaddr_in hears = Address("10.7.0.62", 40002);
  env.held = {row_peer};
  Connect(row_peer);
  Connect(talks);
  Connect(hears);
  for (std::uint16_t i = 3; i < 92; ++i) Connect(Address("10.7.0.66", static_cast<std::uint16_t>(40000 + i)));
  env.clock.Advance(kPeerAgeOutMs - 10);
  FromSet(Frame(kExpected, kTypeData, 1, {0xFF, 0, 0, 0}), talks);  // from the set
  const Bytes msg = {0x1A, 0x04, 0x01, 0x01};
  ASSERT_EQ(engine.Send(0, hears, msg.data(), msg.size(), kChannelPelivox), kSendQueued);
  engine.ServiceSends(0);  // to the set
  env.clock.Advance(10);
  env.sent.clear();

  Connect(set);
  EXPECT_EQ(env.sent.size(), 1u);
  EXPECT_EQ(env.Logged("~RUDP: 89 idle peers aged out.\r\n"), 1);
  PeerTable& table = engine.record(0).peers;
  EXPECT_EQ(table.count(), 4);
  for (const sockaddr_in& kept : {row_peer, talks, hears, set}) EXPECT_GE(table.Find(kept, env), 0);

  // Long after, the row's peer still stays while the others go.
  env.clock.Advance(kPeerAgeOutMs * 10);
  for (std::uint16_t i = 0; i < 91; ++i) Connect(Address("10.7.0.67", static_cast<std::uint16_t>(50000 + i)));
  Connect(Address("10.7.0.68", 1));
  EXPECT_GE(table.Find(row_peer, env), 0);
  EXPECT_LT(table.Find(talks, env), 0);
}

TEST_F(EngineTest, AFullRingAcknowledgesNothingItCannotKeep) {
  engine.CloseRecord(0);
  Open(2, 70, 1);  // room for two records
  Connect(set);
  Take();
  const Bytes big(200, 0x99);
  for (std::uint32_t s = kExpected; s < kExpected + 2; ++s) FromSet(Frame(s, kTypeData, 1, big));
  EXPECT_EQ(env.sent.size(), 2u);
  EXPECT_EQ(engine.refused_for_room(), 0u);
  env.sent.clear();
  FromSet(Frame(kExpected + 2, kTypeData, 1, big));
  EXPECT_TRUE(env.sent.empty());  // not kept, not acknowledged
  EXPECT_EQ(engine.refused_for_room(), 1u);

  std::uint8_t buffer[200];
  ReceivedRecord rec;
  std::int32_t error = kRecvGood;
  EXPECT_EQ(engine.Receive(0, buffer, sizeof buffer, &rec, &error), 200);
  EXPECT_EQ(engine.Receive(0, buffer, sizeof buffer, &rec, &error), 200);
  // The set sends it again and it is kept now.
  FromSet(Frame(kExpected + 2, kTypeData, 1, big));
  EXPECT_THAT(Take(), ElementsAre(0x00, 0x00, 0x13, 0x8A, 0x01, 0x01));
  EXPECT_EQ(engine.refused_for_room(), 1u);
  EXPECT_EQ(engine.Receive(0, buffer, sizeof buffer, &rec, &error), 200);
  EXPECT_EQ(engine.Receive(0, buffer, sizeof buffer, &rec, &error), kRingEmpty);
}

TEST_F(EngineTest, TheRingKeepsRecordsWholeAndInOrderAcrossItsEnd) {
  engine.CloseRecord(0);
  Open(3, 70, 1);  // three records of the largest size
  Connect(set);
  std::uint8_t buffer[200];
  ReceivedRecord rec;
  std::int32_t error = kRecvGood;
  std::uint32_t next_in = kExpected;
  std::uint8_t next_out = 0;
  // Records of changing sizes, read with a lag of one or two.
  for (int round = 0; round < 200; ++round) {
    const std::size_t size = 1 + (round * 37) % 200;
    Bytes payload(size, static_cast<std::uint8_t>(next_in - kExpected));
    FromSet(Frame(next_in, kTypeData, 1, payload));
    if (!env.sent.empty() && env.sent.back().bytes[4] == kTypeAck) ++next_in;
    env.sent.clear();
    if (round % 3 != 0) {
      int n = engine.Receive(0, buffer, sizeof buffer, &rec, &error);
      if (n > 0) {
        EXPECT_EQ(buffer[0], next_out);
        EXPECT_EQ(buffer[n - 1], next_out);
        ++next_out;
      }
    }
  }
  while (engine.Receive(0, buffer, sizeof buffer, &rec, &error) > 0) {
    EXPECT_EQ(buffer[0], next_out);
    ++next_out;
  }
  EXPECT_EQ(next_out, static_cast<std::uint8_t>(next_in - kExpected));
  EXPECT_GT(next_in - kExpected, 100u);
}

TEST_F(EngineTest, RuntsRawDatagramsOversizeAndEmptyFrames) {
  FromSet(Bytes{1, 2, 3, 4});
  EXPECT_EQ(env.Logged("~RUDP: Received runt packet (size = 4) from socket: 33\r\n"), 1);

  // A raw datagram goes up without its header, as type byte 4 and channel 10.
  FromSet(Bytes{9, 9, 9, 9, 0x96, 0x00, 0x11, 0xC7, 0x3A, 10, 7, 0, 50}, Address("10.7.0.50", 51000));
  EXPECT_TRUE(env.sent.empty());
  std::uint8_t buffer[200];
  ReceivedRecord rec;
  std::int32_t error = kRecvGood;
  ASSERT_EQ(engine.Receive(0, buffer, sizeof buffer, &rec, &error), 7);
  EXPECT_EQ(rec.type, 0x96);
  EXPECT_EQ(rec.channel, kChannelRaw);
  EXPECT_EQ(ntohs(rec.from.sin_port), 51000);
  EXPECT_EQ(buffer[0], 0x11);

  Connect(set);
  Take();
  // A frame larger than the payload limit is neither kept nor acknowledged.
  FromSet(Frame(kExpected, kTypeData, 1, Bytes(201, 0)));
  EXPECT_TRUE(env.sent.empty());
  EXPECT_EQ(env.Logged("~RUDP: Rx Oversize packet.\r\n"), 1);
  // A truncated read of a longer datagram is oversize too.
  const Bytes longer = Frame(kExpected, kTypeData, 1, Bytes(300, 0));
  engine.OnDatagram(0, set, longer.data(), 206, longer.size());
  EXPECT_TRUE(env.sent.empty());
  // An empty frame is acknowledged and hands nothing up.
  FromSet(Frame(kExpected, kTypeData, 1));
  EXPECT_THAT(Take(), ElementsAre(0x00, 0x00, 0x13, 0x88, 0x01, 0x01));
  EXPECT_TRUE(engine.RingEmpty(0));
}

TEST_F(EngineTest, ABufferTooSmallLeavesTheRecordInTheRing) {
  Connect(set);
  FromSet(Frame(kExpected, kTypeData, 1, Bytes(50, 1)));
  std::uint8_t buffer[200];
  ReceivedRecord rec;
  std::int32_t error = kRecvGood;
  EXPECT_EQ(engine.Receive(0, buffer, 49, &rec, &error), 0);
  EXPECT_EQ(error, kRecvBufferTooSmall);
  EXPECT_EQ(env.Logged("~RUDP: Client supplied buffer that is too small to store packet!\r\n"), 1);
  EXPECT_EQ(engine.Receive(0, buffer, 50, &rec, &error), 50);
}

TEST_F(EngineTest, AcknowledgementsFromUnknownClientsAreLogged) {
  FromSet(Bytes{0, 0, 0, 7, 1, 1, 0xAA, 0xBB});
  EXPECT_EQ(env.Logged("~RUDP: Ack received from unknown client at 10.7.0.50:51500, Sequence 7: len: 8 data: "
                       "00 00 00 07 01 01 aa bb 00 00 00 00\r\n"),
            1);
  FromSet(Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0, 1});
  EXPECT_EQ(env.Logged("~RUDP: NACK received from unknown client at 10.7.0.50:51500, Sequence -1: len: 6"),
            1);
  EXPECT_TRUE(env.sent.empty());
}

}  // namespace
}  // namespace kvt::vorx::rudp

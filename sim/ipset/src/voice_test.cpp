// The set's voice side over real loopback sockets: the open messages the
// server sends start RTP towards the far end they name, what arrives at the
// voice port is counted, and the close messages stop each stream.

#include "sim/ipset_voice.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "outside/mediacard_testing/udp_peer.h"
#include "sim/ipset.h"

namespace kvt::sim {
namespace {

using namespace std::chrono_literals;

using mediacard::testing::UdpPeer;

// Every datagram that arrives within `wait` of the one before.
std::vector<Bytes> Drain(UdpPeer& peer, int wait_ms) {
  std::vector<Bytes> out;
  for (Bytes d = peer.Receive(wait_ms); !d.empty(); d = peer.Receive(0)) out.push_back(d);
  return out;
}

Bytes Message(const std::string& hex) {
  Bytes m;
  EXPECT_TRUE(ParseHex(hex, &m)) << hex;
  return m;
}

// The transmit open VORX sends, towards 127.0.0.1:`port`, with this payload
// type and frames per packet.
Bytes TransmitOpen(std::uint16_t port, int payload_type, int fpp) {
  Bytes m = Message("16 1A 30 FF 00 FF 00 02 00 B8 B8 00 00 00 C7 38 C7 39 C7 3A C7 3B 7F 00 00 01");
  m[6] = static_cast<std::uint8_t>(payload_type);
  m[7] = static_cast<std::uint8_t>(fpp);
  m[18] = static_cast<std::uint8_t>(port >> 8);
  m[19] = static_cast<std::uint8_t>(port);
  return m;
}

void Play(SetVoice& voice, const Bytes& m, SetVoice::Clock::time_point now = SetVoice::Clock::now()) {
  voice.OnMessage(m.data(), m.size(), now);
}

TEST(SetVoice, AnOpenTransmitStreamSendsRtpPacedByItsFramesUntilClosed) {
  struct Case {
    int payload_type, fpp;
    std::size_t payload_bytes;
    std::chrono::milliseconds interval;
  };
  for (const Case c : {Case{0, 2, 160, 20ms}, Case{8, 3, 240, 30ms}, Case{18, 2, 20, 20ms}, Case{4, 1, 24, 30ms}}) {
    SCOPED_TRACE(c.payload_type);
    UdpPeer own, far;
    SetVoice voice;
    const auto start = SetVoice::Clock::now();
    Play(voice, Message("16 0A 38 00 00 CB 00 E0 00 50"), start);  // a codec message alone opens nothing
    EXPECT_EQ(voice.NextDue(), SetVoice::Clock::time_point::max());
    Play(voice, TransmitOpen(far.port, c.payload_type, c.fpp), start);
    const VoiceReport r = voice.report();
    EXPECT_TRUE(r.transmitting);
    EXPECT_FALSE(r.receiving);
    EXPECT_EQ(r.far_address, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(r.far_port, far.port);
    // Three packet times: three packets, no more, each one packet time apart.
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(voice.NextDue(), start + i * c.interval);
      voice.Tick(own.fd, start + i * c.interval + 1ms);
      voice.Tick(own.fd, start + i * c.interval + 2ms);  // not due again yet
    }
    const std::vector<Bytes> got = Drain(far, 500);
    ASSERT_EQ(got.size(), 3u);
    for (std::size_t i = 0; i < got.size(); ++i) {
      ASSERT_EQ(got[i].size(), 12 + c.payload_bytes);
      EXPECT_EQ(got[i][0], 0x80);
      EXPECT_EQ(got[i][1], c.payload_type);
      EXPECT_EQ((got[i][2] << 8 | got[i][3]) - (got[0][2] << 8 | got[0][3]), static_cast<int>(i)) << "sequence";
    }
    EXPECT_EQ(voice.report().rtp_sent, 3u);
    // The receive close leaves the transmit stream; the transmit close stops it.
    Play(voice, Message("16 05 31 00 FF"));
    EXPECT_TRUE(voice.report().transmitting);
    Play(voice, Message("16 05 31 FF 00"));
    EXPECT_FALSE(voice.report().transmitting);
    EXPECT_EQ(voice.report().transmit_closes, 1);
    voice.Tick(own.fd, start + 10s);
    EXPECT_TRUE(Drain(far, 50).empty());
    EXPECT_EQ(voice.NextDue(), SetVoice::Clock::time_point::max());
  }
}

TEST(SetVoice, TheReceiveStreamOpensAndClosesAndRtpAtTheVoicePortIsCounted) {
  SetVoice voice;
  Bytes open = TransmitOpen(5000, 0, 2);
  open[3] = 0x00;
  open[4] = 0xFF;  // the receive open: 16 1A 30 00 FF ...
  Play(voice, open);
  EXPECT_TRUE(voice.report().receiving);
  EXPECT_FALSE(voice.report().transmitting) << "a receive open sends nothing";
  Bytes rtp(12 + 160, 0xFF);
  rtp[0] = 0x80;
  rtp[1] = 8;
  voice.OnVoiceDatagram(rtp);
  voice.OnVoiceDatagram(rtp);
  voice.OnVoiceDatagram(Bytes{0x96, 0x00, 0x11});          // not RTP: the port-mapping echo
  voice.OnVoiceDatagram(Bytes(12 + 160, 0x40));            // version 1
  EXPECT_EQ(voice.report().rtp_received, 2u);
  EXPECT_EQ(voice.report().last_received_payload_type, 8);
  // The packet time is the median gap: a stall and its burst do not move it.
  SetVoice timed;
  const auto t0 = SetVoice::Clock::now();
  EXPECT_EQ(timed.report().MedianReceiveGapUs(), 0);
  for (int ms : {0, 20, 40, 100, 101, 120, 140}) timed.OnVoiceDatagram(rtp, t0 + std::chrono::milliseconds(ms));
  EXPECT_EQ(timed.report().receive_gaps_us.size(), 6u);
  EXPECT_EQ(timed.report().MedianReceiveGapUs(), 20000);
  // 16 05 31 00 00 closes both.
  Play(voice, TransmitOpen(5000, 0, 2));
  Play(voice, Message("16 05 31 00 00"));
  EXPECT_FALSE(voice.report().receiving);
  EXPECT_FALSE(voice.report().transmitting);
  EXPECT_EQ(voice.report().Describe(),
            "tx=closed pt=0 fpp=2 far=127.0.0.1:5000 sent=0 rx=closed received=2 received-pt=8 opens=1/1 closes=1/1");
  // A runt of an open is ignored.
  Play(voice, Message("16 05 30 FF 00"));
  EXPECT_FALSE(voice.report().transmitting);
}

}  // namespace
}  // namespace kvt::sim

// The audio-stream messages as a set gets them, datagram by datagram, the
// jitter-buffer sums, and the media-endpoint record ZebManager gets.

#include "termproxy/pelivox/audio_stream.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "termproxy/diag/trace.h"
#include "termproxy/testing/core_test.h"
#include "termproxy/testing/set_sockets.h"

namespace kvt::vorx {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::SetSockets;
using testing::ZbmPeer;

// The buffer starts with one byte per digit, twice what is needed, and is then cut to the count
// HexTextToBytes returns.
Bytes Hex(const std::string& text) {
  Bytes out(text.size());
  out.resize(HexTextToBytes(text.c_str(), out.data(), out.size()));
  return out;
}

TEST(AudioStreamMessages, JitterDepthAndWatermarkFollowTheFrameCount) {
  struct Case {
    std::int32_t codec, jitter, fpp;
    int depth, watermark;
  } cases[] = {
      {0, 2, 2, 6, 11},   // the usual G.711 call
      {0, 3, 2, 11, 14},  // 12 + 6 + 2 is over 7 x 2
      {0, 3, 4, 12, 22},
      {0, 1, 1, 1, 3},
      {6, 4, 1, 4, 7},    // G.723.1 large (6) with one frame
      {2, 2, 3, 6, 12},   // G.729's own table
      {0, 4, 1, 4, 7},    // 18 is cut to 7 x 1 first
  };
  for (const Case& c : cases) {
    // Starting at -1 makes an output that was never written show up as a mismatch.
    int depth = -1, watermark = -1;
    ASSERT_EQ(InboundJitterDepth(c.codec, c.jitter, c.fpp, &depth, &watermark), 0) << c.codec << "/" << c.jitter;
    EXPECT_EQ(depth, c.depth) << c.codec << "/" << c.jitter << "/" << c.fpp;
    EXPECT_EQ(watermark, c.watermark) << c.codec << "/" << c.jitter << "/" << c.fpp;
  }
  int d = 0, w = 0;
  // Jitter runs from 1 to 4 and frames from 1 to 255, so each pair breaks one bound: 0, 5 and -1
  // the first, then 0, 256 and -3 the second. 87 is the value of err::kInvalidParameter.
  for (auto [jitter, fpp] : {std::pair{0, 2}, {5, 2}, {-1, 2}, {2, 0}, {2, 256}, {2, -3}})
    EXPECT_EQ(InboundJitterDepth(0, jitter, fpp, &d, &w), 87) << jitter << "/" << fpp;
}

TEST(AudioStreamMessages, EachCodecHasItsMessageAndPayloadType) {
  struct Case {
    std::int32_t codec;
    bool wideband;
    const char* outbound;
    const char* inbound;
    int payload_type;
  } cases[] = {
      {0, false, "160A380000CB00E00050", "160A380000CB00E00050", 0},
      {0, true, "160A380000CB01E000A0", "160A380000CB01E000A0", 0},
      {1, false, "160A380008CB00E00050", "160A380008CB00E00050", 8},
      {1, true, "160A380008CB01E000A0", "160A380008CB01E000A0", 8},
      {2, false, "16083800124A0140", "16083800128A0180", 18},
      {4, true, "16083800124A0341", "16083800128A0381", 18},
      {6, false, "1608380004484000", "1608380004888000", 4},
      {7, false, "1608380004484100", "1608380004888100", 4},
  };
  for (const Case& c : cases) {
    // 0 is a real payload type (PCMU), so starting there would hide a missing write for codec 0.
    int pt = -1;
    const std::uint8_t* out = CodecMessage(c.codec, c.wideband, false, &pt);
    const std::uint8_t* in = CodecMessage(c.codec, c.wideband, true, nullptr);
    ASSERT_NE(out, nullptr);
    ASSERT_NE(in, nullptr);
    // Byte 1 is the message's own length, so a template with a wrong length byte fails the
    // comparison too: 0x0A compares ten bytes.
    EXPECT_EQ(Bytes(out, out + out[1]), Hex(c.outbound)) << c.codec;
    EXPECT_EQ(Bytes(in, in + in[1]), Hex(c.inbound)) << c.codec;
    EXPECT_EQ(pt, c.payload_type) << c.codec;
  }
  // 3 and 5 are gaps inside the table's range; the other numbers lie beyond its ends.
  for (std::int32_t codec : {3, 5, 8, -1, 1000}) EXPECT_EQ(CodecMessage(codec, false, false, nullptr), nullptr);
}

class AudioStreamTest : public testing::SetOutputTest {
 protected:
  // Makes a row that OpenSetAudioStream accepts, since it refuses a set that is not on line. The
  // voice ports 51000 and 51001 appear as C738 and C739 in the expected open-stream bytes, and
  // stimulus port 20 is what the ZebManager call is checked for.
  SetDataBlock& OnLineSet(int index, const sockaddr_in& address) {
    SetTableGuard guard(SetTableLock);
    SetDataBlock& row = SetTable[static_cast<std::size_t>(index)];
    SetRowState(row, set_state::kOnLine);
    InitCharacteristicsQ6101(&row.setCharacteristics, kSetTypeQ6101, 0);
    row.set_type_sent_to_ksu = 1;
    row.stimPort = 20;
    row.socket_address = address;
    row.voice_data_port = 51000;
    row.voice_control_port = 51001;
    // Raised but not lowered, so preparing a lower index later does not cut off a higher one.
    if (HighestSetIndex < index) HighestSetIndex = static_cast<std::int16_t>(index);
    return row;
  }
};

// The result is in network byte order, as sockaddr_in and FormatAddressHex expect it.
std::uint32_t Ip(const char* dotted) {
  in_addr a{};
  inet_pton(AF_INET, dotted, &a);
  return a.s_addr;
}

TEST_F(AudioStreamTest, APxqStreamOpensWithEveryOptionAndClosesInOneDatagram) {
  SetSockets sets(1);
  ASSERT_TRUE(sets.ok());
  OnLineSet(0, sets.address(0));
  // Wideband together with the first transducer shows which one wins: the codec message is the
  // wideband one, while the transducer message keeps 41 02. Far port 0x1F40 also yields control
  // port 1F41.
  OpenSetAudioStream(0, Ip("10.0.0.77"), 0x1F40, 0, 2, kPxqAudioFirstTransducer | kPxqAudioWideband | kPxqAudioOffset8);
  EXPECT_EQ(sets.Drain(0), (std::vector<Bytes>{
                               Hex("16070401000300" "160A380000CB01E000A0"),
                               Hex("160E3A000B0E00001F4000001F40"),
                               Hex("160632410200"),
                               Hex("161A30" "0000000002" "01" "B8B8000000" "C738C739" "1F401F41" "0A00004D"),
                               Hex("16070401000200"),
                           }));
  // A-law, the 0x21 message after the second transducer, narrowband.
  OpenSetAudioStream(0, Ip("10.0.0.77"), 5000, 8, 3, kPxqAudioSend21);
  EXPECT_EQ(sets.Drain(0), (std::vector<Bytes>{
                               Hex("16070401000300" "160A380008CB00E00050"),
                               Hex("160E3A000B0E00001F4000001F40"),
                               Hex("160632420300"),
                               Hex("16052103A0"),
                               Hex("161A30" "0000080803" "00" "B8B8000000" "C738C739" "13881389" "0A00004D"),
                               Hex("16070401000200"),
                           }));
  CloseSetAudio(0);
  // The expected list has one element, so both close messages must arrive in the same datagram.
  EXPECT_EQ(sets.Drain(0), (std::vector<Bytes>{Hex("160632FF10FF" "1605310000")}));
}

TEST_F(AudioStreamTest, APxqStreamIsRefusedWithoutAByteQueued) {
  SetSockets sets(1);
  ASSERT_TRUE(sets.ok());
  SetDataBlock& row = OnLineSet(0, sets.address(0));
  OpenSetAudioStream(0, Ip("10.0.0.77"), 5000, 18, 2, 0);  // G.729 has no message here
  OpenSetAudioStream(0, Ip("10.0.0.77"), 5000, 0, 0, 0);
  OpenSetAudioStream(92, Ip("10.0.0.77"), 5000, 0, 2, 0);
  // The arguments of the next call are good; the state alone must be enough for the refusal.
  SetRowState(row, set_state::kInCall);
  OpenSetAudioStream(0, Ip("10.0.0.77"), 5000, 0, 2, 0);
  // An empty socket alone would miss a message held back for a later datagram, so the row's own
  // buffer is checked as well.
  EXPECT_EQ(row.BufCount, 0);
  EXPECT_TRUE(sets.Drain(0).empty());
  EXPECT_NE(TraceBufferText().find("*** PXQ audio stream for set 0 refused: payload type 18 is not G.711"),
            std::string::npos);
}

TEST_F(AudioStreamTest, TheMediaEndpointRecordNamesTheSetAndItsFarEnd) {
  ZbmPeer zbm;
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = Ip("10.0.0.10");
  at.sin_port = htons(5100);
  SetDataBlock& row = OnLineSet(3, at);
  row.NonQUORELset = 1;
  // The DN has 11 digits and its field 8 bytes, so the record is expected to stop at 22012345.
  ReportSetMediaEndpoint(&row, "22012345678", 51006, Ip("10.0.0.11"), 51008, 1, 0, "G711U 2 fpp, MEDIUM jb", false);
  auto call = zbm.recorder().Next();
  ASSERT_TRUE(call.has_value());
  EXPECT_EQ(call->value, 20u);
  EXPECT_EQ(call->text, "G711U 2 fpp, MEDIUM jb");
  // "Q6101/T" and the first eight DN digits, the address, the ports in
  // little-endian order, status 1 only.
  EXPECT_EQ(call->data, Hex("51363130312F5400" "3232303132333435" "0A00000A" "EC13" "3EC7" "0A00000B" "40C7"
                            "0100"));
  // In a call, only a clear or a media port reaches ZebManager.
  SetRowState(row, set_state::kInCall);
  ReportSetMediaEndpoint(&row, "2201", 0, 0, 0, 0, 0, "", false);
  EXPECT_FALSE(zbm.recorder().Next().has_value());
  ReportSetMediaEndpoint(&row, "2201", 0, 0, 0, 0, 0, "", true);
  call = zbm.recorder().Next();
  ASSERT_TRUE(call.has_value());
  // From byte 22 on lie the media port, far address, far port and status: 2 + 4 + 2 + 2 bytes.
  EXPECT_EQ(Bytes(call->data.begin() + 22, call->data.end()), Bytes(10, 0));
  // A null row must end the call before the row is read, even with a media port and a clear.
  ReportSetMediaEndpoint(nullptr, "2201", 1, 0, 0, 0, 0, "", true);
  EXPECT_FALSE(zbm.recorder().Next().has_value());
}

}  // namespace
}  // namespace kvt::vorx

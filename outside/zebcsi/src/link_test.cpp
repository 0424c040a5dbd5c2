/*
 * Pins the byte layouts of the link protocol, the notices and the hardware record, and checks that
 * malformed input is refused. Expected bytes are written out by hand where the layout matters,
 * because a round trip alone would still pass if encoder and decoder changed together.
 */
#include <gtest/gtest.h>

#include "outside/zebcsi.h"
#include "outside/zebcsi_link.h"

namespace kvt::zebcsi {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(SwitchLinkProtocol, FrameRoundTripAndMalformedFrames) {
  Bytes body = {1, 2, 3};
  Bytes wire = link::Encode(link::kSend, 0x01020304, body);
  ASSERT_EQ(wire.size(), link::kHeaderSize + 3);
  // The low byte comes first, in the type here and in the sequence below, where 0x01020304 starts
  // with 0x04.
  EXPECT_EQ(wire[0], 0x32);
  EXPECT_EQ(wire[4], 0x04);
  link::Frame frame;
  ASSERT_TRUE(link::Decode(wire, &frame));
  EXPECT_EQ(frame.type, link::kSend);
  EXPECT_EQ(frame.sequence, 0x01020304u);
  EXPECT_EQ(frame.body, body);

  EXPECT_FALSE(link::Decode(std::span(wire).first(7), &frame));  // shorter than a header
  Bytes reserved = wire;
  reserved[2] = 1;
  EXPECT_FALSE(link::Decode(reserved, &frame));
  Bytes huge(link::kMaxFrame + 1, 0);
  EXPECT_FALSE(link::Decode(huge, &frame));
}

TEST(SwitchLinkProtocol, ReaderNeverReadsPastTheEnd) {
  Bytes bytes = {0x34, 0x12, 0xFF};
  bytes::Reader r(bytes);
  std::uint16_t v = 0;
  std::uint32_t w = 0;
  EXPECT_TRUE(r.U16(&v));
  EXPECT_EQ(v, 0x1234);
  EXPECT_FALSE(r.U32(&w));  // one byte left
  std::uint8_t b = 0;
  // One byte is left and would fit, so this fails only because the failed U32 is remembered.
  EXPECT_FALSE(r.U8(&b));  // once failed, always failed
  EXPECT_TRUE(r.Rest().empty());
  EXPECT_FALSE(r.ok());
}

TEST(SwitchLinkProtocol, ReplyBodyCarriesPayloadOnlyOnSuccess) {
  Bytes payload = {9, 9};
  EXPECT_EQ(link::ReplyBody(0, payload), (Bytes{0, 0, 0, 0, 9, 9}));
  EXPECT_EQ(link::ReplyBody(6, payload), (Bytes{6, 0, 0, 0}));
}

// Either letter case is read, and spaces may stand between pairs but not inside one. Hex writes
// capitals without spaces, and empty text gives no bytes.
TEST(SwitchLinkProtocol, HexText) {
  Bytes bytes;
  ASSERT_TRUE(bytes::ParseHex("74 0d FF", &bytes));
  EXPECT_EQ(bytes, (Bytes{0x74, 0x0D, 0xFF}));
  EXPECT_EQ(bytes::Hex(bytes), "740DFF");
  EXPECT_FALSE(bytes::ParseHex("7", &bytes));
  EXPECT_FALSE(bytes::ParseHex("7 4", &bytes));
  EXPECT_FALSE(bytes::ParseHex("zz", &bytes));
  ASSERT_TRUE(bytes::ParseHex("", &bytes));
  EXPECT_TRUE(bytes.empty());
}

TEST(SwitchLinkNotices, LayoutOfEachNotice) {
  Bytes data = {0x76, 0x01};
  // The second 16-bit field is the total length: 6 header bytes, 2 for the handle, 2 for the data
  // count and 2 of data make 12.
  EXPECT_EQ(BuildDataNotice(kWelqHandle, data), (Bytes{2, 0, 12, 0, 0x11, 0x20, 0xFF, 0xFF, 2, 0, 0x76, 0x01}));
  EXPECT_EQ(BuildStatusNotice(kWelqHandle, 1), (Bytes{2, 0, 10, 0, 0x10, 0x20, 0xFF, 0xFF, 1, 0}));
  EXPECT_EQ(BuildNotice(kNoticeLinkLost, {}), (Bytes{2, 0, 6, 0, 0x01, 0x20}));
  EXPECT_EQ(BuildDetectionNotice(kNoticeDtmf, 5, '#'), (Bytes{2, 0, 9, 0, 0x18, 0x20, 5, 0, '#'}));
  EXPECT_EQ(NoticeCode(BuildNotice(kNoticeExit, {})), kNoticeExit);
  Bytes bad = BuildNotice(kNoticeExit, {});
  // The notice is 6 bytes long, and NoticeCode answers 0 when the length field differs.
  bad[2] = 7;  // length disagrees with the bytes
  EXPECT_EQ(NoticeCode(bad), 0);
}

TEST(SwitchLinkNotices, HardwareDescriptionRecordLayout) {
  HardwareDescription d;
  d.event_code = 0x11223344;
  d.card_type = 2;
  d.tgr_count = 1;
  d.tgrs[0].dsp_count = 2;
  d.tgrs[0].dsps[0] = {7, 1, 3};
  d.tgrs[0].dsps[1] = {8, 1, -1};
  d.kx64_count = 2;
  d.kx64[1] = {5, -6};
  d.driver_flags = kDriverFlagResourceManagerEnabled;
  Bytes r = d.Encode();
  ASSERT_EQ(r.size(), kHardwareDescriptionSize);
  EXPECT_EQ(bytes::ReadLe16(r.data()), 4);
  EXPECT_EQ(bytes::ReadLe16(r.data() + 2), 0);
  EXPECT_EQ(bytes::ReadLe32(r.data() + 4), 0x11223344u);
  EXPECT_EQ(r[10], 2);
  EXPECT_EQ(bytes::ReadLe16(r.data() + 11), 1);
  // Each DSP takes three bytes after the 16-bit count at 13, so the second starts at 18 and its
  // last byte, -1, is at 20 as 0xFF.
  EXPECT_EQ(bytes::ReadLe16(r.data() + 13), 2);  // first TGR block: DSP count
  EXPECT_EQ(r[15], 7);
  EXPECT_EQ(r[18], 8);
  EXPECT_EQ(r[20], 0xFF);
  EXPECT_EQ(bytes::ReadLe16(r.data() + 45), 2);
  // Entries of two bytes follow the count at 45, so kx64[1] is at 49 and 50, with -6 stored as
  // 0xFA.
  EXPECT_EQ(r[49], 5);
  EXPECT_EQ(r[50], 0xFA);
  EXPECT_EQ(bytes::ReadLe32(r.data() + 63), 1u << 25);

  HardwareDescription back;
  ASSERT_TRUE(HardwareDescription::Decode(r, &back));
  // Comparing encoded bytes covers each field of the record without naming them all.
  EXPECT_EQ(back.Encode(), r);
  // The flags fill bytes 63 to 66, so 66 bytes cut off their last one.
  EXPECT_FALSE(HardwareDescription::Decode(std::span(r).first(66), &back));
  // The record must begin with 4, so a 5 there is refused even at the right size.
  r[0] = 5;
  EXPECT_FALSE(HardwareDescription::Decode(r, &back));
}

}  // namespace
}  // namespace kvt::zebcsi

/*
 * Checks the message headers and payloads of the kvt::zbmwire protocol byte for byte, in memory,
 * with no pipe involved. Most tests encode a value, compare it with a literal byte vector and
 * decode it again, so a mistake made alike in both directions still shows against the literal. A
 * message starts with kind, total length and code, 16 bits apiece and low byte first; requests add
 * a 32-bit id, and responses an id and a 32-bit result. Size limits are tried on both sides of the
 * edge, and the decoders also get messages from Raw whose fields disagree with their bytes.
 */
#include "outside/zbm_wire.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace kvt::zbmwire {
namespace {

using Vec = std::vector<std::uint8_t>;

Vec Fill(std::size_t n, std::uint8_t value = 0x5A) { return Vec(n, value); }

// An address as in_addr.s_addr holds it: the octets in this order in memory.
std::uint32_t Addr(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  const std::uint8_t octets[4] = {a, b, c, d};
  std::uint32_t address;
  // Copying instead of shifting keeps the first octet at the lowest address on any host. On a
  // little-endian one Addr(10, 1, 2, 3) is the number 0x0302010A.
  std::memcpy(&address, octets, sizeof address);
  return address;
}

TEST(ZbmWireMessages, RequestResponseAndNoticeLayoutsByteByByte) {
  Vec out;
  // The length field counts the whole message: 10 bytes of header and id plus 2 of payload give
  // 12, sent as 0C 00.
  ASSERT_EQ(EncodeRequest(0x15, 0x12345678, Vec{0xAA, 0xBB}, &out), 0u);
  EXPECT_EQ(out, (Vec{0x00, 0x00, 0x0C, 0x00, 0x15, 0x00, 0x78, 0x56, 0x34, 0x12, 0xAA, 0xBB}));

  // ResponseCode turns 0x11 into 0x1011. The payload starts at byte 14, after 6 bytes of common
  // header, 4 of id and 4 of result, so two payload bytes make the length 16.
  ASSERT_EQ(EncodeResponse(ResponseCode(0x11), 7, 0, Vec{1, 2}, &out), 0u);
  EXPECT_EQ(out, (Vec{0x01, 0x00, 0x10, 0x00, 0x11, 0x10, 0x07, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                     0x00, 0x01, 0x02}));

  // A failed request's answer never carries the payload the handler had.
  ASSERT_EQ(EncodeResponse(0x1011, 0xA1B2C3D4, 1460, Vec{1, 2, 3}, &out), 0u);
  // 1460 is 0x5B4, hence B4 05 00 00 at byte 10. The three payload bytes are dropped without an
  // error and the length stays at 14.
  EXPECT_EQ(out, (Vec{0x01, 0x00, 0x0E, 0x00, 0x11, 0x10, 0xD4, 0xC3, 0xB2, 0xA1, 0xB4, 0x05, 0x00,
                                     0x00}));

  // A notice has no id and no result, so its payload starts at byte 6 and the length is 6 + 4 =
  // 10.
  ASSERT_EQ(EncodeNotice(notice::kSignalingStatus, Vec{0xFF, 0xFF, 0x01, 0x00}, &out), 0u);
  EXPECT_EQ(out, (Vec{0x02, 0x00, 0x0A, 0x00, 0x10, 0x20, 0xFF, 0xFF, 0x01, 0x00}));
}

TEST(ZbmWireMessages, SizeLimitsHoldAtTheirEdges) {
  Vec out;
  // 10 bytes before the payload and 524 of payload make the largest request, 534 bytes.
  ASSERT_EQ(EncodeRequest(0x73, 1, Fill(kMaxRequestPayload), &out), 0u);
  EXPECT_EQ(out.size(), 534u);
  Request request;
  EXPECT_EQ(DecodeRequest(out, &request), 0u);
  EXPECT_EQ(request.payload.size(), 524u);
  EXPECT_EQ(EncodeRequest(0x73, 1, Fill(kMaxRequestPayload + 1), &out), err::kInvalidParameter);

  // Responses have a much lower limit than requests: 14 + 136 = 150 bytes.
  ASSERT_EQ(EncodeResponse(0x1001, 1, 0, Fill(136), &out), 0u);
  EXPECT_EQ(out.size(), 150u);
  Response response;
  EXPECT_EQ(DecodeResponse(out, &response), 0u);
  EXPECT_EQ(response.payload.size(), 136u);
  Vec before = out;
  // An oversized response gives kInvalidData, whereas an oversized request or notice gives
  // kInvalidParameter.
  EXPECT_EQ(EncodeResponse(0x1001, 1, 0, Fill(137), &out), err::kInvalidData);

  // The 16-bit length field sets this limit: with 6 header bytes the payload may have 65529 bytes,
  // which makes the message exactly 0xFFFF long.
  ASSERT_EQ(EncodeNotice(0x2011, Fill(kMaxMessage - 6), &out), 0u);
  EXPECT_EQ(out.size(), 0xFFFFu);
  EXPECT_EQ(EncodeNotice(0x2011, Fill(kMaxMessage - 5), &out), err::kInvalidParameter);
}

// A message built by hand: header fields as given, then the rest.
Vec Raw(std::uint16_t kind, std::uint16_t length, std::uint16_t code, const Vec& rest) {
  Vec out;
  AppendU16(&out, kind);
  // The length is written as given and not checked against rest, so that a test can make the two
  // disagree.
  AppendU16(&out, length);
  AppendU16(&out, code);
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

TEST(ZbmWireMessages, DecodersRefuseWhatDisagreesWithTheBytes) {
  // Id 7 and result 0. With the six bytes Raw puts in front the true length is 14, which is why 15
  // and 13 below are the nearest wrong values.
  const Vec id_and_ok = {7, 0, 0, 0, 0, 0, 0, 0};
  // Eight bytes for id and result, then a payload one byte over the limit. The length field given
  // with it is right, so the size alone must cause the refusal.
  Vec response_137(8 + 137, 0);
  // 6 + 529 is 535, one byte more than a request may have, again with a length field that agrees.
  Vec request_535(529, 0);
  struct Case {
    const char* what;
    Vec message;
  };
  // The rows with a true length field test the later checks. A failure with result 5 and two bytes
  // after it is 6 + 4 + 4 + 2 = 16 long as stated, and is refused for its payload; the row with an
  // id and no result is 10 long as stated, and is refused for being under 14.
  const Case responses[] = {
      {"shorter than a header", {0x01, 0x00, 0x0E}},
      {"length field says more than came", Raw(1, 15, 0x1015, id_and_ok)},
      {"length field says less than came", Raw(1, 13, 0x1015, id_and_ok)},
      {"length zero", Raw(1, 0, 0x1015, id_and_ok)},
      {"no room for the result", Raw(1, 10, 0x1015, {7, 0, 0, 0})},
      {"a notice", Raw(2, 14, 0x1015, id_and_ok)},
      {"a payload after a failure", Raw(1, 16, 0x1015, {7, 0, 0, 0, 5, 0, 0, 0, 1, 2})},
      {"payload over 136", Raw(1, 14 + 137, 0x1001, response_137)},
  };
  for (const Case& c : responses) {
    Response response;
    EXPECT_EQ(DecodeResponse(c.message, &response), err::kInvalidData) << c.what;
  }
  Request request;
  EXPECT_EQ(DecodeRequest(Raw(0, 535, 0x73, request_535), &request), err::kInvalidData);
  // The length 9 is true, but one byte of the id is lacking.
  EXPECT_EQ(DecodeRequest(Raw(0, 9, 0x01, {0, 0, 0}), &request), err::kInvalidData);
  // Well formed as a request but for its kind: 1 marks a response.
  EXPECT_EQ(DecodeRequest(Raw(1, 10, 0x01, {0, 0, 0, 0}), &request), err::kInvalidData);
  Notice notice;
  // One byte more is claimed than the six that came; the next line has a true length but the kind
  // of a request.
  EXPECT_EQ(DecodeNotice(Raw(2, 7, 0x2001, {}), &notice), err::kInvalidData);
  EXPECT_EQ(DecodeNotice(Raw(0, 6, 0x2001, {}), &notice), err::kInvalidData);

  // The smallest messages that decode: a bare six-byte header for a notice, and ten bytes for a
  // request with no payload.
  ASSERT_EQ(DecodeNotice(Raw(2, 6, 0x2001, {}), &notice), 0u);
  EXPECT_EQ(notice.code, 0x2001);
  EXPECT_TRUE(notice.payload.empty());
  ASSERT_EQ(DecodeRequest(Raw(0, 10, 0x05, {9, 0, 0, 0}), &request), 0u);
  EXPECT_EQ(request.code, 0x05);
  EXPECT_EQ(request.request_id, 9u);
}

TEST(ZbmWireMessages, FieldReadersStayInsideTheBytes) {
  const Vec bytes = {0x34, 0x12, 0x78, 0x56};
  std::uint16_t u16 = 0;
  std::uint32_t u32 = 0;
  // Offset 2 is the last one at which two of the four bytes remain; offset 3 would read one byte
  // past the end.
  EXPECT_TRUE(GetU16(bytes, 2, &u16));
  EXPECT_EQ(u16, 0x5678);
  EXPECT_FALSE(GetU16(bytes, 3, &u16));
  // The largest size_t. A check written as offset + 2 <= size would wrap round to 1 and let this
  // through.
  EXPECT_FALSE(GetU16(bytes, static_cast<std::size_t>(-1), &u16));
  EXPECT_TRUE(GetU32(bytes, 0, &u32));
  EXPECT_EQ(u32, 0x56781234u);
  EXPECT_FALSE(GetU32(bytes, 1, &u32));
  // The text ends at the first zero byte or, where there is none, with the bytes themselves.
  EXPECT_EQ(CText(Vec{'a', 'b'}), "ab");
  EXPECT_EQ(CText(Vec{'a', 0, 'b'}), "a");
  EXPECT_EQ(CText(Bytes{}), "");
}

TEST(ZbmWireCodes, EachRequestCodeOnceAndTheCodesAsTheyTravel) {
  // The set drops duplicates, so equal sizes mean that no code is listed twice.
  std::set<std::uint16_t> unique(kRequestCodes.begin(), kRequestCodes.end());
  EXPECT_EQ(unique.size(), kRequestCodes.size());
  EXPECT_EQ(kRequestCodes.front(), req::kClientIdentify);
  EXPECT_EQ(ResponseCode(req::kDspConfigurationSave), 0x1066);
  EXPECT_EQ(ResponseCode(0x99), 0x1099);
  // A message's code is its bytes 4 and 5, low byte first.
  auto code_bytes = [](const Vec& message) { return Vec(message.begin() + 4, message.begin() + 6); };
  Vec message;
  ASSERT_EQ(EncodeRequest(req::kSignalingChannelDetailsSet, 0, {}, &message), 0u);
  EXPECT_EQ(code_bytes(message), (Vec{0x16, 0x00}));
  ASSERT_EQ(EncodeRequest(req::kMonitorResourceUsage, 0, {}, &message), 0u);
  EXPECT_EQ(code_bytes(message), (Vec{0x80, 0x00}));
  // The codes are 0x2001, 0x2011 and 0x2061. Empty payloads will do, since EncodeNotice does not
  // check what a given code should carry.
  const std::pair<std::uint16_t, Vec> notices[] = {
      {notice::kClientDisconnected, {0x01, 0x20}},
      {notice::kSignalingData, {0x11, 0x20}},
      {notice::kDefaultGatewayChanged, {0x61, 0x20}},
  };
  for (const auto& [code, wire_code] : notices) {
    ASSERT_EQ(EncodeNotice(code, {}, &message), 0u);
    EXPECT_EQ(code_bytes(message), wire_code) << code;
  }
}

// ---- Payloads ----------------------------------------------------------------

TEST(ZbmWirePayloads, ClientIdentification) {
  Vec out;
  // An empty machine name adds nothing, not even a terminator: the payload is 5 bytes, not 6.
  EncodeClientIdentification("vorx", "", &out);
  EXPECT_EQ(out, (Vec{'v', 'o', 'r', 'x', 0}));
  EncodeClientIdentification("vorx", "KVT1", &out);
  EXPECT_EQ(out, (Vec{'v', 'o', 'r', 'x', 0, 'K', 'V', 'T', '1', 0}));

  // Never more than a request holds; the file name keeps its terminator.
  EncodeClientIdentification(std::string(600, 'f'), "m", &out);
  // The 600 characters are cut, not refused, so the payload comes out at exactly 524 bytes.
  EXPECT_EQ(out.size(), kMaxRequestPayload);
  EXPECT_EQ(out.back(), 0);

  ClientIdentification id;
  const Vec both = {'z', 'b', 0, 'h', 'o', 's', 't', 0};
  DecodeClientIdentification(both, &id);
  EXPECT_EQ(id.file_name, "zb");
  EXPECT_EQ(id.machine_name, "host");
  const Vec unterminated = {'z', 'b'};
  // The same id is decoded into again, so the empty machine name also shows that "host" from the
  // decode before does not linger.
  DecodeClientIdentification(unterminated, &id);
  EXPECT_EQ(id.file_name, "zb");
  EXPECT_EQ(id.machine_name, "");
  const Vec file_only = {'z', 0};
  DecodeClientIdentification(file_only, &id);
  EXPECT_EQ(id.machine_name, "");
}

TEST(ZbmWirePayloads, SignalingChannelOpenAndItsReply) {
  Vec out;
  // The channel number is optional on the wire: without one the payload is the type byte alone,
  // not a type followed by zero.
  EncodeSignalingChannelOpen({kChannelStimulus, std::nullopt}, &out);
  EXPECT_EQ(out, (Vec{0x01}));
  EncodeSignalingChannelOpen({4, 0x3D}, &out);
  EXPECT_EQ(out, (Vec{0x04, 0x3D}));
  SignalingChannelOpen open;
  ASSERT_EQ(DecodeSignalingChannelOpen(out, &open), 0u);
  EXPECT_EQ(open.type, 4);
  EXPECT_EQ(open.channel_number, 0x3D);
  EXPECT_EQ(DecodeSignalingChannelOpen(Vec{}, &open), err::kInvalidData);

  // Three 16-bit fields, low byte first, with the handle at byte 2 and tn at byte 4. The five
  // bytes tried at the end cut the last field in half.
  EncodeSignalingChannelOpenReply({1, 0x0C, 0x1234}, &out);
  EXPECT_EQ(out, (Vec{0x01, 0x00, 0x0C, 0x00, 0x34, 0x12}));
  SignalingChannelOpenReply reply;
  ASSERT_EQ(DecodeSignalingChannelOpenReply(out, &reply), 0u);
  EXPECT_EQ(reply.handle, 0x0C);
  EXPECT_EQ(reply.tn, 0x1234);
  EXPECT_EQ(DecodeSignalingChannelOpenReply(Vec{1, 0, 2, 0, 3}, &reply), err::kInvalidData);
}

TEST(ZbmWirePayloads, ConfigureCarriesTheHandleAndEightRanges) {
  // The bytes are pairs of low and high bound, so this admits exactly the types 0x72, 0x74 and
  // 0x6B. The five remaining pairs are zero.
  const WelqRanges vorx = {0x72, 0x72, 0x74, 0x74, 0x6B, 0x6B};
  Vec out;
  // Two bytes of handle and eight pairs make 18 bytes. The zero pairs are sent too, and a payload
  // one byte short is refused.
  EncodeSignalingChannelConfigure({kWelqHandle, vorx}, &out);
  EXPECT_EQ(out, (Vec{0xFF, 0xFF, 0x72, 0x72, 0x74, 0x74, 0x6B, 0x6B, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  SignalingChannelConfigure configure;
  ASSERT_EQ(DecodeSignalingChannelConfigure(out, &configure), 0u);
  EXPECT_EQ(configure.ranges, vorx);
  out.pop_back();
  EXPECT_EQ(DecodeSignalingChannelConfigure(out, &configure), err::kInvalidData);

  struct Case {
    WelqRanges ranges;
    std::uint8_t type;
    bool admitted;
  };
  // Both bounds belong to the range: 0x10 and 0x1F pass, 0x0F and 0x20 do not. A type between two
  // ranges, such as 0x73 between 0x72 and 0x74, is not admitted.
  const Case cases[] = {
      {{}, 0x99, true},  // no ranges: everything
      {{0x10, 0x1F}, 0x10, true},
      {{0x10, 0x1F}, 0x1F, true},
      {{0x10, 0x1F}, 0x20, false},
      {{0x10, 0x1F}, 0x0F, false},
      {vorx, 0x6B, true},
      {vorx, 0x73, false},
      {{0x72, 0x72, 0, 0, 0x74, 0x74}, 0x74, false},  // a zero low ends the list
  };
  // The cast makes a failure print the type as a number; a std::uint8_t would be printed as a
  // character.
  for (const Case& c : cases) EXPECT_EQ(WelqRangesAdmit(c.ranges, c.type), c.admitted) << int(c.type);
}

TEST(ZbmWirePayloads, DataSendAndDataNotice) {
  Vec out;
  ASSERT_EQ(EncodeSignalingDataSend(0x0C, Vec{0xDB}, &out), 0u);
  EXPECT_EQ(out, (Vec{0x0C, 0x00, 0x01, 0x00, 0xDB}));
  EXPECT_EQ(EncodeSignalingDataSend(0x0C, Fill(kMaxSignalingData), &out), 0u);
  EXPECT_EQ(EncodeSignalingDataSend(0x0C, Fill(kMaxSignalingData + 1), &out), err::kInvalidParameter);

  SignalingDataSend send;
  // The count says 2 but three bytes follow. For a send the surplus is ignored and data ends at
  // 0xBB; the data notice further down refuses the same kind of mismatch.
  const Vec longer = {0x0C, 0, 2, 0, 0xAA, 0xBB, 0xCC};
  ASSERT_EQ(DecodeSignalingDataSend(longer, &send), 0u);
  EXPECT_EQ(send.handle, 0x0C);
  EXPECT_EQ(Vec(send.data.begin(), send.data.end()), (Vec{0xAA, 0xBB}));
  // A count larger than the bytes present is kInvalidParameter, while a payload too short to hold
  // handle and count is kInvalidData.
  EXPECT_EQ(DecodeSignalingDataSend(Vec{0x0C, 0, 3, 0, 0xAA, 0xBB}, &send), err::kInvalidParameter);
  EXPECT_EQ(DecodeSignalingDataSend(Vec{0x0C, 0, 0}, &send), err::kInvalidData);

  ASSERT_EQ(EncodeSignalingData(kWelqHandle, Vec{0x72, 0x03, 0x01}, &out), 0u);
  EXPECT_EQ(out, (Vec{0xFF, 0xFF, 0x03, 0x00, 0x72, 0x03, 0x01}));
  SignalingData data;
  ASSERT_EQ(DecodeSignalingData(out, &data), 0u);
  EXPECT_EQ(data.handle, kWelqHandle);
  EXPECT_EQ(data.data.size(), 3u);
  // The count must match the bytes after it exactly.
  EXPECT_EQ(DecodeSignalingData(Vec{0xFF, 0xFF, 0x04, 0x00, 1, 2, 3}, &data), err::kInvalidData);
  EXPECT_EQ(DecodeSignalingData(Vec{0xFF, 0xFF, 0x02, 0x00, 1, 2, 3}, &data), err::kInvalidData);
  EXPECT_EQ(DecodeSignalingData(Vec{0xFF, 0xFF, 0x00}, &data), err::kInvalidData);

  // As a whole message: only notice 0x2011 with a sound payload decodes.
  Vec message;
  ASSERT_EQ(EncodeNotice(notice::kSignalingData, out, &message), 0u);
  // Cleared so that the handle and bytes checked next must come from this decode and not from the
  // one above.
  data = {};
  ASSERT_EQ(DecodeSignalingDataNotice(message, &data), 0u);
  EXPECT_EQ(data.handle, kWelqHandle);
  EXPECT_EQ(Vec(data.data.begin(), data.data.end()), (Vec{0x72, 0x03, 0x01}));
  // The three refusals differ in one thing each: a sound payload under another notice code, the
  // right code in a request, and the right notice with a count of 4 for three bytes.
  ASSERT_EQ(EncodeNotice(notice::kSignalingStatus, out, &message), 0u);
  EXPECT_EQ(DecodeSignalingDataNotice(message, &data), err::kInvalidData);
  ASSERT_EQ(EncodeRequest(notice::kSignalingData, 1, out, &message), 0u);
  EXPECT_EQ(DecodeSignalingDataNotice(message, &data), err::kInvalidData);
  ASSERT_EQ(EncodeNotice(notice::kSignalingData, Vec{0xFF, 0xFF, 0x04, 0x00, 1, 2, 3}, &message), 0u);
  EXPECT_EQ(DecodeSignalingDataNotice(message, &data), err::kInvalidData);

  EncodeSignalingStatus({kWelqHandle, 1}, &out);
  EXPECT_EQ(out, (Vec{0xFF, 0xFF, 0x01, 0x00}));
  SignalingStatus status;
  ASSERT_EQ(DecodeSignalingStatus(out, &status), 0u);
  EXPECT_EQ(status.status, 1);
  EXPECT_EQ(DecodeSignalingStatus(Vec{0xFF, 0xFF, 0x01}, &status), err::kInvalidData);
}

TEST(ZbmWirePayloads, StimDetailsAndDetailsSet) {
  StimDetails details;
  // Both texts sit in fields of eight bytes and are padded with zeros, so the first address starts
  // at byte 16.
  details.first_text = {'q', '6', '1', '0', '2', '/', 'T'};
  details.dn = {'4', '1', '2', '3'};
  details.address1 = Addr(10, 1, 2, 3);
  // Ports go low byte first, 0xC350 as 50 C3 and 51000 (0xC738) as 38 C7, whereas the addresses
  // keep their octets in memory order.
  details.port1 = 0xC350;
  details.port1_two_address = 51000;
  details.address2 = Addr(13, 12, 11, 10);
  details.port2 = 0x1234;
  details.flags = 0x3;
  Vec record;
  EncodeStimDetails(details, &record);
  ASSERT_EQ(record.size(), kStimDetailsSize);
  EXPECT_EQ(record, (Vec{'q', '6', '1', '0', '2', '/', 'T', 0, '4', '1', '2', '3', 0, 0, 0, 0,
                                        0x0A, 0x01, 0x02, 0x03, 0x50, 0xC3, 0x38, 0xC7, 0x0D, 0x0C, 0x0B, 0x0A,
                                        0x34, 0x12, 0x03, 0x00}));
  StimDetails back;
  ASSERT_EQ(DecodeStimDetails(record, &back), 0u);
  EXPECT_EQ(back.address1, details.address1);
  EXPECT_EQ(back.port1_two_address, 51000);
  EXPECT_EQ(back.flags, 3);
  EXPECT_EQ(DecodeStimDetails(Vec(31, 0), &back), err::kInvalidData);

  Vec out;
  // Seven characters more than can be kept: the name field is 64 bytes from byte 4, of which the
  // last must stay zero, so 63 remain and the record starts at byte 68.
  const std::string long_name(70, 'x');
  EncodeSignalingChannelDetailsSet({0x0C, kDetailsSetName | kDetailsSetDetails, long_name, record}, &out);
  ASSERT_EQ(out.size(), kSignalingChannelDetailsSetSize);
  EXPECT_EQ(Vec(out.begin(), out.begin() + 4), (Vec{0x0C, 0x00, 0x03, 0x00}));
  EXPECT_EQ(std::string(out.begin() + 4, out.begin() + 67), std::string(63, 'x'));
  EXPECT_EQ(out[67], 0);  // a name always ends within its field
  EXPECT_EQ(Vec(out.begin() + 68, out.end()), record);

  SignalingChannelDetailsSet set;
  ASSERT_EQ(DecodeSignalingChannelDetailsSet(out, &set), 0u);
  EXPECT_EQ(set.handle, 0x0C);
  EXPECT_EQ(set.flags, 3);
  EXPECT_EQ(set.name, std::string(63, 'x'));
  EXPECT_EQ(Vec(set.details.begin(), set.details.end()), record);

  // An empty text clears the name; a short record is zero-filled.
  EncodeSignalingChannelDetailsSet({0x0D, 3, "", Vec{1, 2}}, &out);
  ASSERT_EQ(out.size(), 100u);
  EXPECT_EQ(Vec(out.begin() + 4, out.begin() + 68), Vec(64, 0));
  EXPECT_EQ(out[68], 1);
  // Bytes 68 and 69 hold the two given; the other 30 of the 32-byte record must be zero and not
  // left over from the encoding before, which used the same vector.
  EXPECT_EQ(Vec(out.begin() + 70, out.end()), Vec(30, 0));
  // A name filling all 64 bytes of a foreign message still reads bounded.
  Vec full(100, 'n');
  ASSERT_EQ(DecodeSignalingChannelDetailsSet(full, &set), 0u);
  // With no zero byte anywhere, the name must stop at the end of its field and not run on into the
  // record, which is also full of 'n'.
  EXPECT_EQ(set.name.size(), 64u);
  EXPECT_EQ(DecodeSignalingChannelDetailsSet(Vec(99, 0), &set), err::kInvalidData);
}

TEST(ZbmWirePayloads, SwitchConfigurationOffsets) {
  SwitchConfiguration config;
  config.published_address = Addr(192, 168, 1, 100);
  config.switch_data[0] = 2;              // switch type 2
  config.language = 3;
  config.release_text = {'R', 'l', 's'};
  config.version_text = {'1', '.', '2'};
  config.physical_memory = 0x20000000;
  config.host_name = {'k', 'v', 't'};
  config.kx64_configuration = 9;
  // Four 16-bit numbers that close the structure at bytes 128 to 135; 408 is 0x198 and travels as
  // 98 01, 4084 is 0xFF4 and travels as F4 0F.
  config.tail = {51, 1, 408, 4084};
  Vec out;
  EncodeSwitchConfiguration(config, &out);
  // The last field ends at byte 136, which is also the largest payload a response may have, so the
  // structure cannot grow without raising that limit.
  ASSERT_EQ(out.size(), kSwitchConfigurationSize);
  EXPECT_EQ(Vec(out.begin(), out.begin() + 6), (Vec{0xC0, 0xA8, 0x01, 0x64, 0x02, 0x00}));
  EXPECT_EQ(out[kSwitchLanguageOffset], 3);
  // The fixed offsets catch a field that changes its width: the release text has 24 bytes from 63,
  // the version text 16 from 87, the memory size 4 from 103 and the host name 20 from 107.
  EXPECT_EQ(out[63], 'R');
  EXPECT_EQ(out[87], '1');
  EXPECT_EQ(Vec(out.begin() + 103, out.begin() + 107), (Vec{0, 0, 0, 0x20}));
  EXPECT_EQ(out[107], 'k');
  EXPECT_EQ(out[127], 9);
  EXPECT_EQ(Vec(out.begin() + 128, out.end()), (Vec{51, 0, 1, 0, 0x98, 0x01, 0xF4, 0x0F}));

  SwitchConfiguration back;
  ASSERT_EQ(DecodeSwitchConfiguration(out, &back), 0u);
  EXPECT_EQ(back.published_address, config.published_address);
  EXPECT_EQ(back.language, 3);
  EXPECT_EQ(back.tail, config.tail);
  out.pop_back();
  EXPECT_EQ(DecodeSwitchConfiguration(out, &back), err::kInvalidData);
}

}  // namespace
}  // namespace kvt::zbmwire

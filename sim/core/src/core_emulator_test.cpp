/*
 * Tests the core emulator in-process through its link and its text commands. The base fixture
 * stands in for the client: it encodes requests, hands them to the emulator, and sorts the frames
 * that come back into one reply and the events. Two further fixtures build on it, one with a
 * greeted link and an open stimulus channel, one that can also boot sets until they are on line.
 * Because the emulator answers before HandleFrame returns, the tests need no waiting. Most checks
 * compare whole messages byte by byte, so a change in a message's layout shows up here.
 */
#include "sim/core_emulator.h"

#include <gtest/gtest.h>

#include "testsupport/temp_root.h"

namespace kvt::sim {
namespace {

namespace link = zebcsi::link;
using testsupport::ReadFile;
using testsupport::TempRoot;

// 13 bytes, the least IsQuery accepts: class 0x0B at byte 11 and what is asked at byte 12.
const Bytes kVersionQuery = {0x74, 0x0D, 0xFF, 0xFF, 0xEF, 0xFF, 0xFF, 0xFF, 0xC0, 0x03, 0x00, 0x0B, 0x06};
// The two address queries differ in byte 12, which selects the form of the answer; both carry 0x81
// at byte 13.
const Bytes kShortAddressQuery = {0x74, 0x14, 0xFF, 0xFF, 0xEF, 0xFF, 0xFF, 0xFF, 0xC0, 0x03,
                                  0x00, 0x0B, 0x00, 0x81, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01};
const Bytes kLongAddressQuery = {0x74, 0x0F, 0xFF, 0xFF, 0xEF, 0xFF, 0xFF, 0xFF, 0xC0, 0x03, 0x00, 0x0B, 0x60, 0x81, 0x01};

// The emulator with a link whose frames the test reads.
class Core : public ::testing::Test {
 protected:
  void SetUp() override {
    // Reads options_ as it is now, so settings made later in a test go through commands.
    core_ = std::make_unique<CoreEmulator>(options_);
    // Returns true as a working link does. The "link up" entry this causes is the first in every
    // test's journal.
    core_->LinkUp([this](const Bytes& frame) {
      link::Frame f;
      EXPECT_TRUE(link::Decode(frame, &f));
      sent_.push_back(f);
      return true;
    });
  }

  // Sends a request; returns its reply's result and payload, and keeps the
  // events that came with it.
  err::Code Request(std::uint16_t type, const Bytes& body, Bytes* payload = nullptr) {
    // Cleared before the request, so afterwards sent_ holds only what this request caused.
    sent_.clear();
    // Raised before use, so the numbering starts at 1; the emulator turns away a request with
    // sequence 0.
    std::uint32_t seq = ++seq_;
    core_->HandleFrame(link::Encode(type, seq, body));
    events_.clear();
    // Stays when no matching reply comes, so a missing reply cannot pass for result 0.
    err::Code result = 0xFFFFFFFF;
    for (const link::Frame& f : sent_) {
      if (link::IsEvent(f.type)) {
        // Events go to events_, which DataOn reads; it is refilled by each request and not by
        // commands.
        events_.push_back(f);
      } else if (f.sequence == seq && f.type == (type | link::kReplyBit)) {
        bytes::Reader r(f.body);
        r.U32(&result);
        auto rest = r.Rest();
        if (payload) payload->assign(rest.begin(), rest.end());
      }
    }
    return result;
  }
  err::Code Hello() { return Request(link::kHello, bytes::Writer{}.U32(link::kVersion).Text("test").Take()); }
  err::Code Open(std::uint16_t cls, std::uint16_t type, std::uint16_t* handle, std::uint16_t* tn = nullptr,
                 std::uint16_t tn_in = 0) {
    Bytes payload;
    err::Code rc = Request(link::kChannelOpen, bytes::Writer{}.U16(tn_in).U16(cls).U16(type).Take(), &payload);
    // The payload starts with handle and TN, both little-endian. After a refusal it is empty and
    // the caller's variables keep their values.
    if (rc == 0) {
      *handle = bytes::ReadLe16(payload.data());
      if (tn) *tn = bytes::ReadLe16(payload.data() + 2);
    }
    return rc;
  }
  err::Code Send(std::uint16_t handle, const Bytes& data, std::uint16_t what = zebcsi::kSignaling) {
    return Request(link::kSend, bytes::Writer{}.U16(handle).U16(what).Bytes(data).Take());
  }
  // The data of the events of `type` that came with the last request, on `handle`.
  std::vector<Bytes> DataOn(std::uint16_t handle, std::uint16_t type = link::kEventData) const {
    std::vector<Bytes> out;
    for (const link::Frame& f : events_) {
      // An event's body begins with the handle, which is compared and then left out of the
      // returned data.
      if (f.type == type && bytes::ReadLe16(f.body.data()) == handle) out.emplace_back(f.body.begin() + 2, f.body.end());
    }
    return out;
  }
  CommandAnswer Command(std::string_view line) { return core_->Command(line); }

  TempRoot root_;
  CoreOptions options_;
  std::unique_ptr<CoreEmulator> core_;
  std::vector<link::Frame> sent_, events_;
  std::uint32_t seq_ = 0;
};

TEST_F(Core, HelloThenHardwareDescriptionAndStatus) {
  std::uint16_t handle = 0;
  // Any request but the hello is refused until the link has been greeted.
  EXPECT_EQ(Open(1, 0, &handle), err::kNotReady);  // before hello
  ASSERT_EQ(Hello(), 0u);
  // The events must come in this order: hardware description, then status.
  ASSERT_EQ(events_.size(), 2u);
  EXPECT_EQ(events_[0].type, link::kEventHardware);
  zebcsi::HardwareDescription d;
  ASSERT_TRUE(zebcsi::HardwareDescription::Decode(events_[0].body, &d));
  EXPECT_EQ(d.card_type, 2);
  EXPECT_TRUE(d.driver_flags & zebcsi::kDriverFlagResourceManagerEnabled);
  EXPECT_EQ(events_[1].type, link::kEventStatus);
  // The WELQ handle FFFF, then status 1, both as little-endian words.
  EXPECT_EQ(events_[1].body, (Bytes{0xFF, 0xFF, 1, 0}));
  EXPECT_EQ(Hello(), err::kAlreadyInitialized);
  // The refused second hello must not send the hardware description and the status again.
  EXPECT_TRUE(events_.empty());
  // A type the emulator does not know still gets a reply, and the reply says so.
  EXPECT_EQ(Request(0x0077, {}), err::kNotSupported);
}

TEST_F(Core, ChannelTableHandlesTnsAndLimit) {
  ASSERT_EQ(Hello(), 0u);
  // A low limit lets the fourth ordinary channel run into it.
  ASSERT_TRUE(Command("limit 3").code == 0);
  std::uint16_t h1 = 0, h2 = 0, h3 = 0, h4 = 0, dial = 0, tn1 = 0, tn2 = 0;
  ASSERT_EQ(Open(1, 0, &h1, &tn1), 0u);
  ASSERT_EQ(Open(0, 2, &h2, &tn2, 0x0005), 0u);  // media, a TN asked for
  ASSERT_EQ(Open(2, 2, &h3), 0u);
  // Handles are given from 1 upward, whatever the kind of the channel.
  EXPECT_EQ((std::vector<std::uint16_t>{h1, h2, h3}), (std::vector<std::uint16_t>{1, 2, 3}));
  EXPECT_NE(tn1, 0);
  // The TN asked for comes back unchanged; the first channel asked for none and got one all the
  // same.
  EXPECT_EQ(tn2, 5);
  EXPECT_EQ(Open(1, 0, &h4), err::kNoSystemResources);
  ASSERT_EQ(Open(1, zebcsi::kLineDialType, &dial), 0u);  // not counted against the limit
  // Line-dial handles lie above the ordinary range, which is what keeps them out of the count.
  EXPECT_GT(dial, zebcsi::kLastHandle);

  EXPECT_EQ(Request(link::kChannelClose, bytes::Writer{}.U16(2).Take()), 0u);
  // The second close finds no entry any more.
  EXPECT_EQ(Request(link::kChannelClose, bytes::Writer{}.U16(2).Take()), err::kInvalidHandle);
  ASSERT_EQ(Open(1, 0, &h4), 0u);
  EXPECT_EQ(h4, 2);  // the lowest free handle again
  EXPECT_EQ(Send(77, {1}), err::kInvalidHandle);
  EXPECT_EQ(Request(link::kVolume, bytes::Writer{}.U16(h4).U16(3).Take()), 0u);
  EXPECT_EQ(Request(link::kVolume, bytes::Writer{}.U16(77).U16(3).Take()), err::kInvalidHandle);
  // Two bytes are only the first of the three words an open needs.
  EXPECT_EQ(Request(link::kChannelOpen, Bytes{1, 0}), err::kInvalidData);  // too short

  auto channels = Command("channels").lines;
  // Handles 1, 2 and 3 and the line-dial channel.
  ASSERT_EQ(channels.size(), 4u);
  // Handle 2 has been opened anew: TN 0102 is 0x0100 plus the handle, and nothing is left of the
  // TN 5 of the channel before it.
  EXPECT_EQ(channels[1], "0002 tn=0102 class=1 type=0 kind=stim");

  core_->LinkDown();  // a new link starts with an empty table
  EXPECT_TRUE(core_->Channels().empty());
}

TEST_F(Core, AnswersTheVersionQueryOnWelq) {
  ASSERT_EQ(Hello(), 0u);
  // Each field gets its own value, so two fields swapped in the answer would be noticed.
  ASSERT_EQ(Command("version release=67 variation=2 index=3 language=4 kx64=9").code, 0u);
  ASSERT_EQ(Send(zebcsi::kWelqHandle, kVersionQuery), 0u);
  auto replies = DataOn(zebcsi::kWelqHandle);
  ASSERT_EQ(replies.size(), 1u);
  const Bytes& m = replies[0];
  ASSERT_EQ(m.size(), 56u);  // 53 + index
  EXPECT_EQ(m[0], 0x74);
  EXPECT_EQ(m[1], 56);
  EXPECT_EQ(m[11], 12);
  EXPECT_EQ(m[12], 6);
  // The four fields lie together at bytes 20 to 23, in the order release, variation, index,
  // language.
  EXPECT_EQ((Bytes{m[20], m[21], m[22], m[23]}), (Bytes{67, 2, 3, 4}));
  EXPECT_EQ(m[55], 9);  // byte 52 + index

  // A reply too short to reach the KX64 byte.
  ASSERT_EQ(Command("version length=40").code, 0u);
  ASSERT_EQ(Send(zebcsi::kWelqHandle, kVersionQuery), 0u);
  replies = DataOn(zebcsi::kWelqHandle);
  ASSERT_EQ(replies.size(), 1u);
  // The cut is real and not just announced: the message has 40 bytes and byte 1 says the same.
  EXPECT_EQ(replies[0].size(), 40u);
  EXPECT_EQ(replies[0][1], 40);

  ASSERT_EQ(Command("version answer=0").code, 0u);
  // The send itself is still accepted; only the answer is missing.
  ASSERT_EQ(Send(zebcsi::kWelqHandle, kVersionQuery), 0u);
  EXPECT_TRUE(DataOn(zebcsi::kWelqHandle).empty());
}

TEST_F(Core, AnswersClientAddressQueriesInBothForms) {
  ASSERT_EQ(Hello(), 0u);
  // Two addresses for three channels, so that the third goes without.
  ASSERT_EQ(Command("addresses count=2 first=0401 second=1234").code, 0u);
  std::uint16_t h1 = 0, h2 = 0, h3 = 0;
  ASSERT_EQ(Open(1, 0, &h1), 0u);
  ASSERT_EQ(Open(1, 0, &h2), 0u);
  ASSERT_EQ(Open(1, 0, &h3), 0u);

  ASSERT_EQ(Send(h1, kShortAddressQuery), 0u);
  auto replies = DataOn(h1);
  ASSERT_EQ(replies.size(), 1u);
  const Bytes& s = replies[0];
  ASSERT_EQ(s.size(), 23u);
  EXPECT_EQ((Bytes{s[0], s[11], s[12]}), (Bytes{0x74, 12, 0}));
  EXPECT_EQ((Bytes{s[13], s[14]}), (Bytes{0x04, 0x01}));  // first half big-endian
  EXPECT_EQ((Bytes{s[21], s[22]}), (Bytes{0x34, 0x12}));  // second half little-endian

  ASSERT_EQ(Send(h2, kLongAddressQuery), 0u);
  replies = DataOn(h2);
  ASSERT_EQ(replies.size(), 1u);
  const Bytes& l = replies[0];
  ASSERT_EQ(l.size(), 17u);
  EXPECT_EQ(l[12], 0x60);
  // The second channel has slot 1, so each half is one above its base: 0402 and 1235.
  EXPECT_EQ((Bytes{l[13], l[14], l[15], l[16]}), (Bytes{0x04, 0x02, 0x12, 0x35}));  // both big-endian

  // Running out of addresses does not make the send fail; the client just gets no answer.
  ASSERT_EQ(Send(h3, kLongAddressQuery), 0u);  // the pool is used up
  EXPECT_TRUE(DataOn(h3).empty());
  ASSERT_EQ(Send(zebcsi::kWelqHandle, kLongAddressQuery), 0u);  // not answered on WELQ
  EXPECT_TRUE(DataOn(zebcsi::kWelqHandle).empty());
  // Closing a channel gives its address back.
  ASSERT_EQ(Request(link::kChannelClose, bytes::Writer{}.U16(h1).Take()), 0u);
  // The third channel held nothing, so its new query searches the pool again and finds the slot
  // the first one gave up.
  ASSERT_EQ(Send(h3, kLongAddressQuery), 0u);
  ASSERT_EQ(DataOn(h3).size(), 1u);
}

TEST_F(Core, ScriptedRulesAndResults) {
  ASSERT_EQ(Hello(), 0u);
  std::uint16_t stim = 0;
  ASSERT_EQ(Open(1, 0, &stim), 0u);
  auto added = Command("rule on=stim match=99??05 reply=0102,0304 times=1");
  ASSERT_EQ(added.code, 0u);
  EXPECT_EQ(added.text, "rule 1");
  // This pattern also fits the first message below, so the test shows that the earlier rule goes
  // first.
  ASSERT_EQ(Command("rule on=any match=99 reply=AA to=welq result=31").code, 0u);

  // One byte longer than the pattern, which still fits because only the beginning is compared.
  ASSERT_EQ(Send(stim, {0x99, 0x42, 0x05, 0x00}), 0u);
  EXPECT_EQ(DataOn(stim), (std::vector<Bytes>{{1, 2}, {3, 4}}));
  // Rule 1 is used up; rule 2 answers on WELQ and refuses the send.
  EXPECT_EQ(Send(stim, {0x99, 0x42, 0x05}), 31u);
  // The reply went to WELQ as the rule says, although the message came in on the stimulus channel
  // and its send was refused.
  EXPECT_EQ(DataOn(zebcsi::kWelqHandle), (std::vector<Bytes>{{0xAA}}));
  EXPECT_EQ(Send(stim, {0x98}), 0u);  // no rule takes it
  EXPECT_TRUE(events_.empty());
  // An echo answers with the message itself, after any fixed replies.
  ASSERT_EQ(Command("rule on=stim match=97 reply=55,echo").code, 0u);
  ASSERT_EQ(Send(stim, {0x97, 0x01, 0x02}), 0u);
  EXPECT_EQ(DataOn(stim), (std::vector<Bytes>{{0x55}, {0x97, 0x01, 0x02}}));
  // Media data is scripted too, and answered as media data out of the DSP.
  std::uint16_t media = 0;
  ASSERT_EQ(Open(0, 0, &media), 0u);
  ASSERT_EQ(Command("rule on=media match=80 reply=8001,echo").code, 0u);
  ASSERT_EQ(Send(media, {0x80, 0x7F}, zebcsi::kMedia), 0u);
  EXPECT_EQ(DataOn(media, link::kEventMediaData), (std::vector<Bytes>{{0x80, 0x01}, {0x80, 0x7F}}));
  // The answers came as media events only, so none may appear among the plain data.
  EXPECT_TRUE(DataOn(media).empty());

  // Fails exactly one open with 1450, the code of kNoSystemResources; the second open below must
  // work again.
  ASSERT_EQ(Command("fail open 1450 1").code, 0u);
  std::uint16_t h = 0;
  EXPECT_EQ(Open(1, 0, &h), err::kNoSystemResources);
  EXPECT_EQ(Open(1, 0, &h), 0u);

  // Each of these must be refused, be it for half a byte, an unknown name, a bad number, a value
  // out of range or a missing argument.
  for (const char* bad : {"rule match=9", "rule on=nowhere match=99", "rule match=99 times=x", "fail nothing 5",
                          "limit 93", "welq", "data 1 zz", "nonsense"}) {
    EXPECT_NE(Command(bad).code, 0u) << bad;
  }
  EXPECT_EQ(Command("unrule all").code, 0u);
  EXPECT_TRUE(Command("rules").lines.empty());
}

TEST_F(Core, JournalRecordsEachMessageInOrder) {
  ASSERT_EQ(Hello(), 0u);
  std::uint16_t h = 0;
  ASSERT_EQ(Open(1, 0, &h), 0u);
  ASSERT_EQ(Send(h, {0x01, 0x02}), 0u);
  ASSERT_EQ(Command("data 0001 0A0B").code, 0u);
  auto lines = core_->Journal();
  // Link up, hello, hardware, status, open, send and the data command make seven entries.
  ASSERT_GE(lines.size(), 7u);
  EXPECT_EQ(lines[0], "1 link up");
  EXPECT_EQ(lines[1], "2 rx hello version=1 name=test result=0");
  // Only the beginning is compared, which leaves out most of the hardware bytes.
  EXPECT_EQ(lines[2].rfind("3 tx hardware len=67 data=04000000", 0), 0u) << lines[2];
  EXPECT_EQ(lines[3], "4 tx status handle=FFFF status=1");
  // The line shows both what was asked, TN 0 and class 1, and what was given: TN 0101 for handle
  // 1.
  EXPECT_EQ(lines[4], "5 rx open tn=0000 class=1 type=0 result=0 handle=0001 tn_out=0101 class_out=1 kind=stim");
  EXPECT_EQ(lines[5], "6 rx send handle=0001 what=0 len=2 data=0102 result=0");
  EXPECT_EQ(lines[6], "7 tx data handle=0001 len=2 data=0A0B");
  // The number passed is the last one already seen, so entry 6 itself is not returned.
  EXPECT_EQ(core_->Journal(6), (std::vector<std::string>{lines[6]}));
  // The file can be read while the emulator runs because each entry outside a batch is flushed at
  // once.
  std::string file = ReadFile(core_->journal_file());
  EXPECT_NE(file.find(lines[4] + "\n" + lines[5] + "\n"), std::string::npos);
}

TEST_F(Core, FramesHandledTogetherAreJournaledBeforeTheirAnswersGoOut) {
  // Each batch goes out in one call, and by then the file holds every line
  // the batch caused; a frame handled alone goes to the plain sender.
  std::vector<std::vector<link::Frame>> batches;
  std::vector<std::string> file_then;
  // Replaces the senders from SetUp. Without a LinkDown between them this only resets the hello,
  // so the test greets the link again.
  core_->LinkUp(
      [this](const Bytes& frame) {
        EXPECT_TRUE(link::Decode(frame, &sent_.emplace_back()));
        return true;
      },
      {},
      [&](std::span<const Bytes> frames) {
        // Reads the file at the moment the answers are handed over, which is what the last check
        // needs; reading it later would not show the order.
        file_then.push_back(ReadFile(core_->journal_file()));
        batches.emplace_back();
        for (const Bytes& frame : frames) EXPECT_TRUE(link::Decode(frame, &batches.back().emplace_back()));
        return true;
      });
  ASSERT_EQ(Hello(), 0u);
  std::uint16_t h = 0;
  ASSERT_EQ(Open(1, 0, &h), 0u);
  ASSERT_EQ(Command("rule on=stim match=42 reply=echo").code, 0u);
  // The hello and the open were handled alone, so they must have used the plain sender.
  ASSERT_TRUE(batches.empty());
  std::vector<Bytes> wire;
  // Sequence numbers 100 to 102 are set by hand because these frames do not pass through Request.
  // The counter as last byte tells the echoes apart.
  for (std::uint8_t i = 0; i < 3; ++i)
    wire.push_back(link::Encode(link::kSend, 100 + i, bytes::Writer{}.U16(h).U16(zebcsi::kSignaling).U8(0x42).U8(i).Take()));
  wire.push_back(link::Encode(link::kChannelClose, 103, bytes::Writer{}.U16(h).Take()));
  // These are views of the buffers in wire, which has to stay unchanged until HandleFrames
  // returns.
  const std::vector<std::span<const std::uint8_t>> frames(wire.begin(), wire.end());
  core_->HandleFrames(frames);

  // Four frames in, one call out.
  ASSERT_EQ(batches.size(), 1u);
  std::vector<std::string> order;
  for (const link::Frame& f : batches[0]) {
    order.push_back(link::IsEvent(f.type) ? "event " + bytes::Hex(f.body) : "reply " + std::to_string(f.sequence));
  }
  const std::string handle = bytes::Hex(bytes::Writer{}.U16(h).Take());
  // Each reply stands directly before the event its message caused, and the close comes last, so
  // batching does not reorder anything.
  EXPECT_EQ(order, (std::vector<std::string>{"reply 100", "event " + handle + "4200", "reply 101",
                                             "event " + handle + "4201", "reply 102", "event " + handle + "4202",
                                             "reply 103"}));
  const std::vector<std::string> lines = core_->Journal();
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("rx close handle=" + bytes::HexNumber(h, 4) + " result=0"), std::string::npos)
      << lines.back();
  // The last line of the journal was already in the file when the first batch was handed over.
  EXPECT_NE(file_then[0].find(lines.back() + "\n"), std::string::npos) << "the answers went out before the journal";
}

// ---- The sets' registration ---------------------------------------------------------

// VORX's registration-information query q, on WELQ.
Bytes RasQuery(std::uint8_t q) {
  // The query number q stands at bytes 13 and 15; the rest is fixed.
  return {0x72, 0x17, 0xFF, 0xFF, 0xC0, 0x2F, 0xFF, 0xFF, 0xC0, 0x10, 0x00, 0x09,
          0x1F, q,    0x00, q,    0xFE, 0x00, 0x00, 0x00, 0x00, 0x00, 0xAA};
}
// A set's hardware-id request (function 0x1F) or DN registration (0x1E with
// `digits`) for set index `index` of class 2 and id 10 20 30 40 id4.
Bytes SetRequest(std::uint8_t function, int index, std::uint8_t id4, const Bytes& digits = {}, bool automatic = false) {
  // 23 bytes, as 0x17 in byte 1 says. The index appears twice, plain at byte 2 and raised by 33 at
  // byte 13.
  Bytes m = {0x72, 0x17, static_cast<std::uint8_t>(index), 0x00, 0xC0, 0x2F, 0xFF, 0xFF, 0xC0, 0x10, 0x00, 0x09,
             function, static_cast<std::uint8_t>(index + 33), 0x02, 0x10, 0x20, 0x30, 0x40, id4, 0, 0, 0};
  if (function == 0x1E) {
    // A DN registration goes on at byte 23 with the digit count and the digits. Asking for
    // automatic assignment means two zero bytes instead, 25 bytes in all.
    m.push_back(automatic ? 0 : static_cast<std::uint8_t>(digits.size()));
    if (automatic) m.push_back(0);
    m.insert(m.end(), digits.begin(), digits.end());
    // The message has grown, so the length byte must follow: four digits make 23 + 1 + 4 = 28.
    m[1] = static_cast<std::uint8_t>(m.size());
  }
  return m;
}
// The head every answer of the core to a set's request has: routing, group,
// function, then the request's index, class and id, three zeros.
Bytes AnswerHead(std::uint8_t function, int index, std::uint8_t id4, std::uint8_t length) {
  // 23 bytes, so whatever a test appends starts at byte 23. Tests that do not know the final
  // length pass 0 and set byte 1 afterwards.
  return {0x72, length, 0xFF, 0xFF, 0xC0, 0x10, 0xFF, 0xFF, 0xC0, 0x2F, 0x00, 0x0A, function,
          static_cast<std::uint8_t>(index + 33), 0x02, 0x10, 0x20, 0x30, 0x40, id4, 0, 0, 0};
}
Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Starts each test with a greeted link and one open stimulus channel. That channel has handle 1,
// so channels a test opens itself begin at 2.
class CoreSets : public Core {
 protected:
  void SetUp() override {
    Core::SetUp();
    ASSERT_EQ(Hello(), 0u);
    ASSERT_EQ(Open(1, 0, &stim_), 0u);
  }
  std::uint16_t stim_ = 0;
};

TEST_F(CoreSets, RegistrationQueriesAnswerBlocksOfTwoAndOneEmptyBlockLast) {
  // Three sets of class 2 and one of class 3. With two sets to a block, class 2 needs a full block
  // and a half-filled one.
  for (auto [dn, cls, last] : {std::tuple{"2001", 0x02, 0x51}, {"2002", 0x02, 0x52}, {"37", 0x02, 0x53},
                               {"12345678", 0x03, 0x54}}) {
    core_->AddKnownSet({dn, static_cast<std::uint8_t>(cls), {0x02, 0x10, 0x20, 0x30, 0x40, static_cast<std::uint8_t>(last)}});
  }
  std::vector<Bytes> all;
  // All answers are gathered in one list, so the check on its size also proves that queries 20 and
  // 04 bring nothing.
  for (std::uint8_t q : {0x02, 0x03, 0x20, 0x04, 0x01}) {
    ASSERT_EQ(Send(zebcsi::kWelqHandle, RasQuery(q)), 0u);
    for (Bytes& m : DataOn(zebcsi::kWelqHandle)) all.push_back(m);
  }
  ASSERT_EQ(all.size(), 4u);  // 02: two blocks; 03: one; 20 and 04: none; 01: the empty block
  const Bytes head = {0x72, 0, 0xFF, 0xFF, 0xC0, 0x10, 0xFF, 0xFF, 0xC0, 0x2F, 0x00, 0x0A, 0x1F};
  // An entry has 24 bytes: the DN with two digits to a byte, filled up with FF to 8, then class
  // and id, then zeros.
  auto entry = [](Bytes dn, std::uint8_t last) {
    dn.resize(8, 0xFF);
    Bytes e = Cat(dn, {0x02, 0x10, 0x20, 0x30, 0x40, last});
    e.resize(24, 0);
    return e;
  };
  // The 13-byte head, five bytes with the query number and the count 2, two entries of 24 and the
  // closing AA: 67 bytes.
  Bytes first = Cat(Cat(Cat(head, {0x02, 0, 2, 0, 0}), entry({0x20, 0x01, 0xFF}, 0x51)), entry({0x20, 0x02, 0xFF}, 0x52));
  first.push_back(0xAA);
  first[1] = static_cast<std::uint8_t>(first.size());
  EXPECT_EQ(all[0], first);
  EXPECT_EQ(all[0].size(), 67u);
  // The count for the third set of class 2, alone in its block.
  EXPECT_EQ(all[1][15], 1);
  EXPECT_EQ(Bytes(all[1].begin() + 18, all[1].begin() + 26), (Bytes{0x37, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
  // Eight digits fill four bytes, so four FF follow before the class.
  EXPECT_EQ(Bytes(all[2].begin() + 13, all[2].begin() + 27),
            (Bytes{0x03, 0, 1, 0, 0, 0x12, 0x34, 0x56, 0x78, 0xFF, 0xFF, 0xFF, 0xFF, 0x02}));
  Bytes empty = Cat(head, {0x01, 0, 0, 0, 0, 0xAA});
  // 13 + 5 + 1 bytes: a block without entries keeps its head, its count of 0 and its end mark.
  empty[1] = 19;
  EXPECT_EQ(all[3], empty);

  ASSERT_EQ(Command("registration answer=0").code, 0u);
  ASSERT_EQ(Send(zebcsi::kWelqHandle, RasQuery(0x02)), 0u);
  EXPECT_TRUE(DataOn(zebcsi::kWelqHandle).empty());
}

TEST_F(CoreSets, HardwareIdRequestAnsweredKnownUnknownBusyOrNot) {
  ASSERT_EQ(Command("known add dn=2018 hwid=021020304051").code, 0u);
  // The id is given here without its class byte and in the next command with it; both spellings
  // must find the set.
  ASSERT_EQ(Command("setscript 1020304053 busy=1").code, 0u);
  ASSERT_EQ(Command("setscript 021020304054 answer=0").code, 0u);
  struct Case {
    std::uint8_t id4;
    Bytes tail;  // from byte 23 on
    const char* phase;
  };
  const Case cases[] = {
      // Known: the core's id, then the DN digits and a trailer that is not the busy marker.
      {0x51, {0x02, 0x10, 0x20, 0x30, 0x40, 0x51, 0, 4, 2, 0, 1, 8, 0xAA}, "dn"},
      {0x52, {0, 0, 0, 0, 0, 0, 0, 0, 0xAA}, "new"},
      {0x53, {0, 0, 0, 0, 0, 0, 0, 0, 8}, "busy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.phase);
    ASSERT_EQ(Send(stim_, SetRequest(0x1F, 7, c.id4)), 0u);
    auto replies = DataOn(zebcsi::kWelqHandle);
    ASSERT_EQ(replies.size(), 1u);
    // The length is passed as 0 and set from the finished message, since the tails differ in size.
    Bytes want = Cat(AnswerHead(0x1F, 7, c.id4, 0), c.tail);
    want[1] = static_cast<std::uint8_t>(want.size());
    EXPECT_EQ(replies[0], want);
    // The request came in on the set's own channel, but the answer belongs on WELQ and nowhere
    // else.
    EXPECT_TRUE(DataOn(stim_).empty());
    // All three cases use the same channel, so each request replaces the set noted there instead
    // of adding one.
    ASSERT_EQ(Command("sets").lines.size(), 1u);
    EXPECT_EQ(Command("sets").lines[0], "0001 index=7 id=10203040" + bytes::HexNumber(c.id4, 2) +
                                            " dn=" + (c.id4 == 0x51 ? "2018" : "-") + " phase=" + c.phase);
  }
  // The request is accepted but not answered; the journal is the only place that tells.
  ASSERT_EQ(Send(stim_, SetRequest(0x1F, 7, 0x54)), 0u);
  EXPECT_TRUE(DataOn(zebcsi::kWelqHandle).empty());
  EXPECT_NE(Command("journal").lines.back().find("hwid request unanswered"), std::string::npos);
}

TEST_F(CoreSets, DnRegistrationAcceptsOrRefusesWithEachCode) {
  // Another set takes 2001, which the in-use case below depends on.
  ASSERT_EQ(Command("known add dn=2001 hwid=021020304099").code, 0u);
  // Byte 30 on: result present, code, required length, given length, digits.
  auto answer = [&](const Bytes& request) {
    EXPECT_EQ(Send(stim_, request), 0u);
    auto replies = DataOn(zebcsi::kWelqHandle);
    EXPECT_EQ(replies.size(), 1u);
    if (replies.empty()) return Bytes{};
    const Bytes& m = replies[0];
    EXPECT_EQ(m[1], m.size());
    EXPECT_EQ(m.back(), 0xAA);
    // Drops the 23-byte head and the end mark. The result-present byte is then at position 7 and
    // the code at position 8.
    return Bytes(m.begin() + 23, m.end() - 1);
  };
  for (std::uint8_t code = 1; code <= 9; ++code) {
    ASSERT_EQ(Command("setscript 1020304061 refuse=" + std::to_string(code)).code, 0u);
    // The code comes back as scripted; the two lengths behind it are both 4, for the digits 2055.
    EXPECT_EQ(answer(SetRequest(0x1E, 3, 0x61, {2, 0, 5, 5})), (Bytes{0, 0, 0, 0, 0, 0, 0, 1, code, 4, 4}));
  }
  ASSERT_EQ(Command("setscript 1020304061 refuse=invalid").code, 0u);
  // Here the result-present byte itself is 0, so the answer is a refusal without a code.
  EXPECT_EQ(answer(SetRequest(0x1E, 3, 0x61, {2, 0, 5, 5})), (Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 4, 4}));
  ASSERT_EQ(Command("setscript 1020304061 refuse=none").code, 0u);
  EXPECT_EQ(answer(SetRequest(0x1E, 3, 0x61, {2, 0, 0, 1})), (Bytes{0, 0, 0, 0, 0, 0, 0, 1, 1, 4, 4}));  // in use
  ASSERT_EQ(Command("registration dnlength=4").code, 0u);
  // Three digits where four are required: the answer names both numbers, 4 and 3.
  EXPECT_EQ(answer(SetRequest(0x1E, 3, 0x61, {2, 0, 5})), (Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 4, 3}));  // length
  // Accepted: the core's id for the set, the DN, and the core knows it now.
  EXPECT_EQ(answer(SetRequest(0x1E, 3, 0x61, {2, 0, 5, 8})),
            (Bytes{0x02, 0x10, 0x20, 0x30, 0x40, 0x61, 0, 1, 0, 4, 4, 2, 0, 5, 8}));
  // The refusals before this left no DN behind; only the accepted one is shown.
  EXPECT_EQ(Command("sets").lines[0], "0001 index=3 id=1020304061 dn=2058 phase=dn");
  // The second entry, after the set added at the start of the test.
  EXPECT_EQ(Command("known").lines[1], "dn=2058 class=02 hwid=021020304061");
  // Another DN for a set already registered.
  EXPECT_EQ(answer(SetRequest(0x1E, 3, 0x61, {2, 0, 5, 9})), (Bytes{0, 0, 0, 0, 0, 0, 0, 1, 4, 4, 4}));
  // Automatic assignment: byte 23 and 24 are 0; the core picks a DN.
  ASSERT_EQ(Command("registration dnlength=0 auto=3001 autocount=2").code, 0u);
  Bytes automatic = SetRequest(0x1E, 4, 0x62, {}, true);
  // The two zero bytes follow the 23-byte request.
  EXPECT_EQ(automatic.size(), 25u);
  EXPECT_EQ(answer(automatic), (Bytes{0x02, 0x10, 0x20, 0x30, 0x40, 0x62, 0, 1, 0, 4, 4, 3, 0, 0, 1}));
  // Each automatic assignment takes the next number: 3001, then 3002.
  EXPECT_EQ(answer(SetRequest(0x1E, 5, 0x63, {}, true)), (Bytes{0x02, 0x10, 0x20, 0x30, 0x40, 0x63, 0, 1, 0, 4, 4, 3, 0, 0, 2}));
  // autocount=2 allows two numbers, so the third request is refused with code 5.
  EXPECT_EQ(answer(SetRequest(0x1E, 6, 0x64, {}, true)), (Bytes{0, 0, 0, 0, 0, 0, 0, 1, 5, 0, 0}));  // none left
}

TEST_F(CoreSets, BootDialogueEndsWithTheOnLineNotice) {
  ASSERT_EQ(Command("known add dn=2018 hwid=021020304051").code, 0u);
  // Underscores in the display text stand for spaces, as the text expected below shows.
  ASSERT_EQ(Command("setscript 1020304051 stnx=123 lad=0456 display=Welcome_home").code, 0u);
  ASSERT_EQ(Send(stim_, SetRequest(0x1F, 0, 0x51)), 0u);
  ASSERT_EQ(Send(stim_, {0x9C}), 0u);
  // This message alone moves nothing; the dialogue goes on with the first 0xDB.
  EXPECT_TRUE(DataOn(stim_).empty());
  // Each pair is what the set sends and what the core must send back, where an empty second part
  // means silence. The order matters: the same byte 0xDB gets two different answers depending on
  // how far the boot has come.
  const std::pair<Bytes, Bytes> steps[] = {
      {{0xDB}, {0x5B}},                                   // the DN taken: B1 reset
      {{0xDB}, {0x41}},                                   // reset answered: identify
      {{0xE8, 0x05, 0x10, 0x0B, 0x01}, {}},
      {{0xEA, 0x04, 0x02, 0x00}, {0x5E}},                 // identified: report the hardware id
      {{0xE8, 0x08, 0x00, 0x02, 0x10, 0x20, 0x30, 0x40},  // a display text for line 3
       Cat({0x6A, 15, 0x80}, Bytes{'W', 'e', 'l', 'c', 'o', 'm', 'e', ' ', 'h', 'o', 'm', 'e'})},
      {{0x74, 0x0F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xC0, 0x03, 0x00, 0x0B, 0x60, 0x01, 0x01},
       {0x74, 0x0D, 0xFF, 0xFF, 0xC0, 0x03, 0x01, 0x23, 0x04, 0x56, 0x00, 0x0C, 0x60}},  // on line
  };
  for (const auto& [from_set, from_core] : steps) {
    // Names the failing step, since all of them share the checks below.
    SCOPED_TRACE(bytes::Hex(from_set));
    ASSERT_EQ(Send(stim_, from_set), 0u);
    auto out = DataOn(stim_);
    if (from_core.empty()) {
      EXPECT_TRUE(out.empty());
    } else {
      ASSERT_FALSE(out.empty());
      EXPECT_EQ(out[0], from_core);
      // The idle screen follows the on-line notice.
      EXPECT_EQ(out.size(), from_core[0] == 0x74 ? 8u : 1u);
    }
  }
  // The values given as 123 and 0456 are shown with four digits, and the notice above carries them
  // as 01 23 and 04 56.
  EXPECT_EQ(Command("sets").lines[0],
            "0001 index=0 id=1020304051 dn=2018 phase=online stnx=0123 lad=0456 call=idle sanity=0/0");
  // Without a display text the notice follows the hardware id at once.
  std::uint16_t second = 0;
  ASSERT_EQ(Open(1, 0, &second), 0u);
  ASSERT_EQ(Command("setscript 1020304052 online=0").code, 0u);
  // This set registers with a DN of its own instead of being known beforehand, and its boot goes
  // on in the same way.
  ASSERT_EQ(Send(second, SetRequest(0x1E, 1, 0x52, {2, 0, 2, 0})), 0u);
  for (const Bytes& b : {Bytes{0xDB}, Bytes{0xDB}, Bytes{0xEA, 0x04, 0x02, 0x00}}) ASSERT_EQ(Send(second, b), 0u);
  ASSERT_EQ(Send(second, {0xE8, 0x08, 0x00, 0x02, 0x10, 0x20, 0x30, 0x40}), 0u);
  // Nothing at all may go out, neither the notice nor an idle screen.
  EXPECT_TRUE(DataOn(second).empty());
  EXPECT_NE(Command("journal").lines.back().find("on-line notice withheld"), std::string::npos);
}

// ---- Sets on line ----------------------------------------------------------------

std::string Hex4(unsigned v) { return bytes::HexNumber(v, 4); }

Bytes Text(std::uint8_t flags, std::string_view text) {
  // The length byte counts the three leading bytes as well: "Ready" gives 8.
  Bytes m = {0x6A, static_cast<std::uint8_t>(3 + text.size()), flags};
  for (char c : text) m.push_back(static_cast<std::uint8_t>(c));
  return m;
}

// Adds sets that are already on line, so that the tests below can start with calls, lamps and
// periodic duties.
class CoreOnLine : public CoreSets {
 protected:
  // The set with id 10 20 30 40 `id4` known as `dn`, through its boot on a
  // channel of its own; the channel.
  std::uint16_t BringOnLine(std::uint8_t id4, const std::string& dn, int index) {
    std::uint16_t handle = 0;
    EXPECT_EQ(Open(1, 0, &handle), 0u);
    // Must come before the request, so that the core knows the DN and the set can boot without
    // registering one.
    core_->AddKnownSet({dn, 0x02, {0x02, 0x10, 0x20, 0x30, 0x40, id4}});
    Send(handle, SetRequest(0x1F, index, id4));
    // The set's side of the boot, in the order the core expects; the hardware id that follows is
    // the last step. The answers are not checked here, as the boot test does that.
    for (const Bytes& b : {Bytes{0x9C}, Bytes{0xDB}, Bytes{0xDB}, Bytes{0xEA, 0x04, 0x02, 0x00}}) Send(handle, b);
    Send(handle, {0xE8, 0x08, 0x00, 0x02, 0x10, 0x20, 0x30, 0x40});
    return handle;
  }
  // What the core sent on `handle` in answer to the set's one-byte stimulus.
  std::vector<Bytes> Key(std::uint16_t handle, std::uint8_t key) {
    Send(handle, {key});
    return DataOn(handle);
  }
};

TEST_F(CoreOnLine, ASetOnLineGetsItsIdleScreen) {
  std::uint16_t h = 0;
  ASSERT_EQ(Open(1, 0, &h), 0u);
  core_->AddKnownSet({"2018", 0x02, {0x02, 0x10, 0x20, 0x30, 0x40, 0x51}});
  Send(h, SetRequest(0x1F, 0, 0x51));
  for (const Bytes& b : {Bytes{0xDB}, Bytes{0xDB}, Bytes{0xEA, 0x04, 0x02, 0x00}}) Send(h, b);
  // Set before the final boot step, because the screen goes out as soon as the set is on line.
  ASSERT_EQ(Command("idle labels=Line_1,Pickup line3=Ready").code, 0u);
  Send(h, {0xE8, 0x08, 0x00, 0x02, 0x10, 0x20, 0x30, 0x40});
  // The set is on handle 2, so without a script its stnx is 0002 and its lad 0402, that is 0x400
  // plus the handle. Underscores in the labels have become spaces.
  const std::vector<Bytes> want = {
      {0x74, 0x0D, 0xFF, 0xFF, 0xC0, 0x03, 0x00, 0x02, 0x04, 0x02, 0x00, 0x0C, 0x60},  // stnx and lad by channel
      {0x68, 0x09, 0x1F, 0x02, 0x04, 2, 0, 1, 8},
      {0x68, 0x0C, 0x1F, 0x01, 0x00, 0x06, 'L', 'i', 'n', 'e', ' ', '1'},
      {0x68, 0x0C, 0x1F, 0x01, 0x01, 0x06, 'P', 'i', 'c', 'k', 'u', 'p'},
      Text(0x80, "Ready"),
      Text(0xC0, "Park  Fwd   Conf"),
      {0x68, 0x03, 0x0D},
      {0x63, 0x00},
      {0x68, 0x05, 0x1F, 0x06, 0x01},
  };
  EXPECT_EQ(DataOn(h), want);
}

TEST_F(CoreOnLine, PeriodicDutiesProbeSanityAndKeepTheDnAlive) {
  const std::uint16_t h = BringOnLine(0x51, "2018", 0);
  core_->Tick();
  // Tick is no request: the events went out as it ran.
  std::vector<Bytes> out;
  // Collected from sent_, since events_ is filled only by Request. Frames of the last boot step
  // are still in there, which is why only the last two messages are looked at.
  for (const link::Frame& f : sent_) {
    if (f.type == link::kEventData && bytes::ReadLe16(f.body.data()) == h) out.emplace_back(f.body.begin() + 2, f.body.end());
  }
  ASSERT_GE(out.size(), 2u);
  EXPECT_EQ(out[out.size() - 2], (Bytes{0x40}));
  EXPECT_EQ(out.back(), (Bytes{0x68, 0x05, 0x1F, 0x06, 0x01}));
  // The set's answer to the probe brings no message back; it only shows in the counters and in the
  // list of stimuli.
  EXPECT_TRUE(Key(h, 0xD3).empty());
  const auto stimuli = Command("stimuli " + Hex4(h)).lines;
  ASSERT_EQ(stimuli.size(), 1u);
  EXPECT_EQ(stimuli[0].substr(stimuli[0].size() - 3), " D3");
  const std::string head = Hex4(h) + " index=0 id=1020304051 dn=2018 phase=online stnx=" + Hex4(h) + " lad=" +
                           Hex4(0x400u + h) + " call=idle sanity=";
  // Looks the set up by its handle at the start of the line, so the test does not depend on its
  // place in the list.
  auto line = [&] {
    for (const std::string& l : Command("sets").lines) {
      if (l.rfind(Hex4(h), 0) == 0) return l;
    }
    return std::string();
  };
  // Probes answered, then probes sent.
  EXPECT_EQ(line(), head + "1/1");
  // Three probes left unanswered are journaled, and then the probing stops.
  for (int i = 0; i < 4; ++i) ASSERT_EQ(Command("tick").code, 0u);
  // Four ticks but only three more probes: once three are unanswered, the fourth tick sends none.
  EXPECT_EQ(line(), head + "1/4");
  bool journaled = false;
  for (const std::string& l : Command("journal").lines) journaled |= l.find("left 3 sanity probes unanswered") != std::string::npos;
  EXPECT_TRUE(journaled);
}

TEST_F(CoreOnLine, BusyLampFieldKeysOnTheSetsPortAndLampsOnWelq) {
  const std::uint16_t h = BringOnLine(0x51, "2018", 0);
  const std::string set = " " + Hex4(h) + " ";
  struct Case {
    std::string command;
    std::uint16_t on;
    Bytes message;
  };
  // Each command must cause one message, on the set's own port or on WELQ. Assigning key 3 to
  // field 7 ends in 07 03, while clearing key 4 ends in 84, the key number with its top bit set.
  // The DN change carries both numbers, each behind its digit count.
  const Case cases[] = {
      {"blf" + set + "assign", h, {0x6B, 0x03, 0x00}},
      {"blf" + set + "clear", h, {0x6B, 0x03, 0x01}},
      {"blf" + set + "key=3 field=7", h, {0x6B, 0x05, 0x00, 0x07, 0x03}},
      {"blf" + set + "unkey=4", h, {0x6B, 0x05, 0x00, 0x00, 0x84}},
      {"lamp 7 on", zebcsi::kWelqHandle, {0x6B, 0x04, 0x00, 0x07}},
      {"lamp 7 off", zebcsi::kWelqHandle, {0x6B, 0x04, 0x10, 0x07}},
      {"qrypdn" + set, h, {0x74, 0x0D, 0xFF, 0xFF, 0xC0, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0C, 0x00}},
      {"dnchange 2018 2099", zebcsi::kWelqHandle,
       {0x74, 0x1D, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xC0, 0x03, 0x00, 0x0F, 0x14, 0, 0, 0, 0, 0, 0, 4, 2, 0, 1, 8, 4, 2,
        0, 9, 9}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    // Commands do not pass through Request, so the test has to clear the list itself.
    sent_.clear();
    ASSERT_EQ(Command(c.command).code, 0u);
    ASSERT_EQ(sent_.size(), 1u);
    EXPECT_EQ(bytes::ReadLe16(sent_[0].body.data()), c.on);
    EXPECT_EQ(Bytes(sent_[0].body.begin() + 2, sent_[0].body.end()), c.message);
  }
  // The change reaches the table of known sets too, where the set keeps its class and id.
  EXPECT_EQ(Command("known").lines, (std::vector<std::string>{"dn=2099 class=02 hwid=021020304051"}));
  // A key number out of range and a handle without a set are different errors.
  EXPECT_EQ(Command("blf" + set + "key=9 field=1").code, err::kInvalidParameter);
  EXPECT_EQ(Command("blf 0077 assign").code, err::kNotFound);
}

TEST_F(CoreOnLine, DeregistrationsAreRecordedAndForgetTheirSets) {
  // Two sets of class 2 and one of class 3, so that removing one DN and removing a whole class
  // leave different traces.
  core_->AddKnownSet({"2018", 0x02, {0x02, 0x10, 0x20, 0x30, 0x40, 0x51}});
  core_->AddKnownSet({"37", 0x02, {0x02, 0x10, 0x20, 0x30, 0x40, 0x52}});
  core_->AddKnownSet({"4001", 0x03, {0x02, 0x10, 0x20, 0x30, 0x40, 0x53}});
  // Seven digit bytes padded with 0, then the mark: A5 removes the one DN given, 5A all sets of
  // the class.
  auto deregistration = [](std::uint8_t cls, Bytes digits, std::uint8_t mark) {
    Bytes m = {0x72, 0x17, 0x00, 0x00, 0xC0, 0x2F, 0xFF, 0xFF, 0xC0, 0x10, 0x00, 0x09, 0x1F, 0x00, cls};
    digits.resize(7, 0);
    m.insert(m.end(), digits.begin(), digits.end());
    m.push_back(mark);
    return m;
  };
  ASSERT_EQ(Send(zebcsi::kWelqHandle, deregistration(0x02, {2, 0, 1, 8}, 0xA5)), 0u);
  EXPECT_TRUE(DataOn(zebcsi::kWelqHandle).empty()) << "not a registration query";
  ASSERT_EQ(Send(zebcsi::kWelqHandle, deregistration(0x03, {}, 0x5A)), 0u);
  // 2018 went by its DN and 4001 with its class; 37 must stay.
  EXPECT_EQ(Command("known").lines, (std::vector<std::string>{"dn=37 class=02 hwid=021020304052"}));
  std::vector<std::string> recorded;
  for (const std::string& line : Command("journal").lines) {
    // The sequence number is cut off, so the comparison does not depend on how many entries came
    // before.
    if (line.find("deregistration") != std::string::npos) recorded.push_back(line.substr(line.find(' ') + 1));
  }
  EXPECT_EQ(recorded, (std::vector<std::string>{"deregistration dn=2018 class=02 forgotten",
                                                "deregistration of all sets class=03 forgotten=1"}));
}

TEST_F(CoreOnLine, ACallBetweenTwoSetsFromOffHookToRelease) {
  const std::uint16_t a = BringOnLine(0x51, "2001", 0);
  const std::uint16_t b = BringOnLine(0x52, "2022", 1);
  // Off hook: the handset is the set's transducer ('M'), then dial tone.
  EXPECT_EQ(Key(a, 0xCF), (std::vector<Bytes>{{0x4D}, {0x57}, {0x63, 0x20}, Text(0x80, "Dial a number")}));
  // The digits as the set sends them, each press with its release.
  const std::vector<std::pair<std::uint8_t, std::vector<Bytes>>> dialled = {
      {0x82, {{0x55}, {0x65, 0x88}, {0x66, '2'}}}, {0xC3, {}}, {0x8A, {{0x65, 0x89}, {0x66, '0'}}}, {0xC3, {}},
      {0x82, {{0x65, 0x8A}, {0x66, '2'}}},         {0xC3, {}},
  };
  for (const auto& [key, want] : dialled) EXPECT_EQ(Key(a, key), want);
  // The fourth digit completes 2022: it rings.
  Send(a, {0x82});
  // One request causes messages on both channels. Send is used so that both can be read from the
  // same events.
  EXPECT_EQ(DataOn(a), (std::vector<Bytes>{{0x65, 0x8B}, {0x66, '2'}, {0x59}, Text(0x80, "Calling 2022")}));
  EXPECT_EQ(DataOn(b), (std::vector<Bytes>{{0x60, 0x41}, {0x63, 0x40}, Text(0x80, "Call from 2001")}));
  EXPECT_TRUE(Key(a, 0xC3).empty());
  EXPECT_NE(Command("sets").lines[1].find("call=ringing"), std::string::npos);
  // B answers.
  Send(b, {0xCF});
  EXPECT_EQ(DataOn(a), (std::vector<Bytes>{{0x55}, {0x63, 0x20}, Text(0x80, "Connected to 2022")}));
  // The answering set stops ringing before its transducer is switched on and its display changes.
  EXPECT_EQ(DataOn(b), (std::vector<Bytes>{{0x60, 0x00}, {0x4D}, {0x63, 0x20}, Text(0x80, "Connected to 2001")}));
  // A hangs up: both are released, their transducers dropped ('E').
  Send(a, {0xCE});
  EXPECT_EQ(DataOn(a), (std::vector<Bytes>{{0x55}, {0x45}, {0x63, 0x00}, Text(0x80, "")}));
  // The other set is released without having sent anything, and its display says why.
  EXPECT_EQ(DataOn(b), (std::vector<Bytes>{{0x55}, {0x45}, {0x63, 0x00}, Text(0x80, "Call ended")}));
  EXPECT_NE(Command("sets").lines[0].find("call=idle"), std::string::npos);

  // The same call driven from the control socket; a number no set has is unobtainable.
  ASSERT_EQ(Command("call 2022 offhook").code, 0u);
  ASSERT_EQ(Command("call 2022 dial 2001").code, 0u);
  EXPECT_NE(Command("sets").lines[0].find("call=ringing"), std::string::npos);
  ASSERT_EQ(Command("call 2001 offhook").code, 0u);
  EXPECT_NE(Command("sets").lines[1].find("call=connected"), std::string::npos);
  ASSERT_EQ(Command("call 2001 onhook").code, 0u);
  EXPECT_NE(Command("sets").lines[1].find("call=idle"), std::string::npos);
  ASSERT_EQ(Command("call 2001 offhook").code, 0u);
  ASSERT_EQ(Command("call 2001 dial 99999999").code, 0u);
  // Dialling a number that no set has is not an error of the command; it shows in the state of the
  // call.
  EXPECT_NE(Command("sets").lines[0].find("call=busy"), std::string::npos);
  // Naming a set that does not exist, on the other hand, makes the command itself fail.
  EXPECT_EQ(Command("call 3000 offhook").code, err::kNotFound);
}

}  // namespace
}  // namespace kvt::sim

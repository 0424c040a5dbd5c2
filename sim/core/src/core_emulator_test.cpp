#include "sim/core_emulator.h"

#include <gtest/gtest.h>

#include "testsupport/temp_root.h"

namespace kvt::sim {
namespace {

namespace link = zebcsi::link;
using testsupport::ReadFile;
using testsupport::TempRoot;

const Bytes kVersionQuery = {0x74, 0x0D, 0xFF, 0xFF, 0xEF, 0xFF, 0xFF, 0xFF, 0xC0, 0x03, 0x00, 0x0B, 0x06};
const Bytes kShortAddressQuery = {0x74, 0x14, 0xFF, 0xFF, 0xEF, 0xFF, 0xFF, 0xFF, 0xC0, 0x03,
                                  0x00, 0x0B, 0x00, 0x81, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01};
const Bytes kLongAddressQuery = {0x74, 0x0F, 0xFF, 0xFF, 0xEF, 0xFF, 0xFF, 0xFF, 0xC0, 0x03, 0x00, 0x0B, 0x60, 0x81, 0x01};

// The emulator with a link whose frames the test reads.
class Core : public ::testing::Test {
 protected:
  void SetUp() override {
    core_ = std::make_unique<CoreEmulator>(options_);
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
    sent_.clear();
    std::uint32_t seq = ++seq_;
    core_->HandleFrame(link::Encode(type, seq, body));
    events_.clear();
    err::Code result = 0xFFFFFFFF;
    for (const link::Frame& f : sent_) {
      if (link::IsEvent(f.type)) {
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
  EXPECT_EQ(Open(1, 0, &handle), err::kNotReady);  // before hello
  ASSERT_EQ(Hello(), 0u);
  ASSERT_EQ(events_.size(), 2u);
  EXPECT_EQ(events_[0].type, link::kEventHardware);
  zebcsi::HardwareDescription d;
  ASSERT_TRUE(zebcsi::HardwareDescription::Decode(events_[0].body, &d));
  EXPECT_EQ(d.card_type, 2);
  EXPECT_TRUE(d.driver_flags & zebcsi::kDriverFlagResourceManagerEnabled);
  EXPECT_EQ(events_[1].type, link::kEventStatus);
  EXPECT_EQ(events_[1].body, (Bytes{0xFF, 0xFF, 1, 0}));
  EXPECT_EQ(Hello(), err::kAlreadyInitialized);
  EXPECT_TRUE(events_.empty());
  EXPECT_EQ(Request(0x0077, {}), err::kNotSupported);
}

TEST_F(Core, ChannelTableHandlesTnsAndLimit) {
  ASSERT_EQ(Hello(), 0u);
  ASSERT_TRUE(Command("limit 3").code == 0);
  std::uint16_t h1 = 0, h2 = 0, h3 = 0, h4 = 0, dial = 0, tn1 = 0, tn2 = 0;
  ASSERT_EQ(Open(1, 0, &h1, &tn1), 0u);
  ASSERT_EQ(Open(0, 2, &h2, &tn2, 0x0005), 0u);  // media, a TN asked for
  ASSERT_EQ(Open(2, 2, &h3), 0u);
  EXPECT_EQ((std::vector<std::uint16_t>{h1, h2, h3}), (std::vector<std::uint16_t>{1, 2, 3}));
  EXPECT_NE(tn1, 0);
  EXPECT_EQ(tn2, 5);
  EXPECT_EQ(Open(1, 0, &h4), err::kNoSystemResources);
  ASSERT_EQ(Open(1, zebcsi::kLineDialType, &dial), 0u);  // not counted against the limit
  EXPECT_GT(dial, zebcsi::kLastHandle);

  EXPECT_EQ(Request(link::kChannelClose, bytes::Writer{}.U16(2).Take()), 0u);
  EXPECT_EQ(Request(link::kChannelClose, bytes::Writer{}.U16(2).Take()), err::kInvalidHandle);
  ASSERT_EQ(Open(1, 0, &h4), 0u);
  EXPECT_EQ(h4, 2);  // the lowest free handle again
  EXPECT_EQ(Send(77, {1}), err::kInvalidHandle);
  EXPECT_EQ(Request(link::kVolume, bytes::Writer{}.U16(h4).U16(3).Take()), 0u);
  EXPECT_EQ(Request(link::kVolume, bytes::Writer{}.U16(77).U16(3).Take()), err::kInvalidHandle);
  EXPECT_EQ(Request(link::kChannelOpen, Bytes{1, 0}), err::kInvalidData);  // too short

  auto channels = Command("channels").lines;
  ASSERT_EQ(channels.size(), 4u);
  EXPECT_EQ(channels[1], "0002 tn=0102 class=1 type=0 kind=stim");

  core_->LinkDown();  // a new link starts with an empty table
  EXPECT_TRUE(core_->Channels().empty());
}

TEST_F(Core, AnswersTheVersionQueryOnWelq) {
  ASSERT_EQ(Hello(), 0u);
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
  EXPECT_EQ((Bytes{m[20], m[21], m[22], m[23]}), (Bytes{67, 2, 3, 4}));
  EXPECT_EQ(m[55], 9);  // byte 52 + index

  // A reply too short to reach the KX64 byte.
  ASSERT_EQ(Command("version length=40").code, 0u);
  ASSERT_EQ(Send(zebcsi::kWelqHandle, kVersionQuery), 0u);
  replies = DataOn(zebcsi::kWelqHandle);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].size(), 40u);
  EXPECT_EQ(replies[0][1], 40);

  ASSERT_EQ(Command("version answer=0").code, 0u);
  ASSERT_EQ(Send(zebcsi::kWelqHandle, kVersionQuery), 0u);
  EXPECT_TRUE(DataOn(zebcsi::kWelqHandle).empty());
}

TEST_F(Core, AnswersClientAddressQueriesInBothForms) {
  ASSERT_EQ(Hello(), 0u);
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
  EXPECT_EQ((Bytes{l[13], l[14], l[15], l[16]}), (Bytes{0x04, 0x02, 0x12, 0x35}));  // both big-endian

  ASSERT_EQ(Send(h3, kLongAddressQuery), 0u);  // the pool is used up
  EXPECT_TRUE(DataOn(h3).empty());
  ASSERT_EQ(Send(zebcsi::kWelqHandle, kLongAddressQuery), 0u);  // not answered on WELQ
  EXPECT_TRUE(DataOn(zebcsi::kWelqHandle).empty());
  // Closing a channel gives its address back.
  ASSERT_EQ(Request(link::kChannelClose, bytes::Writer{}.U16(h1).Take()), 0u);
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
  ASSERT_EQ(Command("rule on=any match=99 reply=AA to=welq result=31").code, 0u);

  ASSERT_EQ(Send(stim, {0x99, 0x42, 0x05, 0x00}), 0u);
  EXPECT_EQ(DataOn(stim), (std::vector<Bytes>{{1, 2}, {3, 4}}));
  // Rule 1 is used up; rule 2 answers on WELQ and refuses the send.
  EXPECT_EQ(Send(stim, {0x99, 0x42, 0x05}), 31u);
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
  EXPECT_TRUE(DataOn(media).empty());

  ASSERT_EQ(Command("fail open 1450 1").code, 0u);
  std::uint16_t h = 0;
  EXPECT_EQ(Open(1, 0, &h), err::kNoSystemResources);
  EXPECT_EQ(Open(1, 0, &h), 0u);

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
  ASSERT_GE(lines.size(), 7u);
  EXPECT_EQ(lines[0], "1 link up");
  EXPECT_EQ(lines[1], "2 rx hello version=1 name=test result=0");
  EXPECT_EQ(lines[2].rfind("3 tx hardware len=67 data=04000000", 0), 0u) << lines[2];
  EXPECT_EQ(lines[3], "4 tx status handle=FFFF status=1");
  EXPECT_EQ(lines[4], "5 rx open tn=0000 class=1 type=0 result=0 handle=0001 tn_out=0101 class_out=1 kind=stim");
  EXPECT_EQ(lines[5], "6 rx send handle=0001 what=0 len=2 data=0102 result=0");
  EXPECT_EQ(lines[6], "7 tx data handle=0001 len=2 data=0A0B");
  EXPECT_EQ(core_->Journal(6), (std::vector<std::string>{lines[6]}));
  std::string file = ReadFile(core_->journal_file());
  EXPECT_NE(file.find(lines[4] + "\n" + lines[5] + "\n"), std::string::npos);
}

}  // namespace
}  // namespace kvt::sim

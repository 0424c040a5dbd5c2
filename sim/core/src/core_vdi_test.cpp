/*
 * Tests the VDI peer and the media echo from the other end of the link: encoded frames go into the
 * core, a callback collects the events that come out, and the journal shows how incoming messages
 * were understood. The fixture says hello and opens a channel before each test, then forgets the
 * events so far. Reading events also empties the list, so each check sees only what happened since
 * the one before.
 */
#include "sim/core_vdi.h"

#include <gtest/gtest.h>

#include "testsupport/temp_root.h"

namespace kvt::sim {
namespace {

namespace link = zebcsi::link;

// Spelled out again here, so a changed byte in the peer's own copy makes these tests fail.
const Bytes kReady = {0x6F, 0x0E, 0x34, 0xFF, 0x04, 0, 0, 0, 0, 0, 0, 0, 0, 0x4A};

// The core with its VDI peer and media echo; the test is the library.
class CoreVdi : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallVdiPeer(core_, {});
    InstallMediaEcho(core_);
    core_.LinkUp([this](const Bytes& frame) {
      link::Frame f;
      EXPECT_TRUE(link::Decode(frame, &f));
      // Only events are kept; other frames, such as replies to the calls, are decoded and dropped.
      if (link::IsEvent(f.type)) events_.push_back(f);
      return true;
    });
    Call(link::kHello, bytes::Writer{}.U32(link::kVersion).Text("test").Take());
    Call(link::kChannelOpen, bytes::Writer{}.U16(0).U16(1).U16(0).Take());
    // Events from the set-up would otherwise show up in a test's first check.
    events_.clear();
  }
  void Call(std::uint16_t type, const Bytes& body) { core_.HandleFrame(link::Encode(type, ++seq_, body)); }
  void Send(std::uint16_t handle, const Bytes& data, std::uint16_t what = zebcsi::kSignaling) {
    Call(link::kSend, bytes::Writer{}.U16(handle).U16(what).Bytes(data).Take());
  }
  // The data events since the last look, on `handle`.
  std::vector<Bytes> Events(std::uint16_t type, std::uint16_t handle = 1) {
    std::vector<Bytes> out;
    for (const link::Frame& f : events_)
      if (f.type == type && bytes::ReadLe16(f.body.data()) == handle) out.emplace_back(f.body.begin() + 2, f.body.end());
    // Drops everything, including events of other types or handles that were not returned.
    events_.clear();
    return out;
  }
  // Searches the whole journal for a part of a line, so it proves neither order nor count.
  bool Journalled(const std::string& part) const {
    for (const std::string& line : core_.Journal())
      if (line.find(part) != std::string::npos) return true;
    return false;
  }

  // Members are built in this order, so the root exists before the core and outlives it.
  testsupport::TempRoot root_;
  CoreEmulator core_{CoreOptions{}};
  std::vector<link::Frame> events_;
  std::uint32_t seq_ = 0;
};

TEST_F(CoreVdi, TheChannelOfTheStartIsTheMessagingChannelAndTheCommandsSpeakOnIt) {
  EXPECT_EQ(core_.Command("vdi poll").code, err::kNotReady);
  Send(1, {0xDB});
  EXPECT_EQ(Events(link::kEventData), (std::vector<Bytes>{kReady}));
  ASSERT_EQ(core_.Command("vdi poll").code, 0u);
  ASSERT_EQ(core_.Command("vdi ask").code, 0u);
  ASSERT_EQ(core_.Command("vdi reset").code, 0u);
  // Six body bytes and four of header give the length 0x0A, "more" turns 0x34 into 0xB4, and 61
  // goes out as 0xFF.
  ASSERT_EQ(core_.Command("vdi send 61 01000000AABB more").code, 0u);
  EXPECT_EQ(Events(link::kEventData), (std::vector<Bytes>{{0x40}, {0x41}, {0x5B},
                                                          {0x6F, 0x0A, 0xB4, 0xFF, 1, 0, 0, 0, 0xAA, 0xBB}}));
  EXPECT_EQ(core_.Command("vdi send 62 00").code, err::kInvalidParameter);
  // What ZebManager sends there is journalled by what it is.
  Send(1, {0xD3});
  // Ten bytes less eight give piece=2, and the high bit of 0xB4 gives more=1.
  Send(1, {0x6F, 0x0A, 0xB4, 0x05, 1, 2, 3, 4, 9, 9});
  // Byte for byte the close for channel 5; one different byte would have it journalled as data.
  Send(1, {0x6F, 0x0E, 0x34, 0x05, 0x04, 0, 0, 0, 0, 0x04, 0, 0, 0, 0x01});
  EXPECT_TRUE(Journalled("vdi rx poll reply"));
  EXPECT_TRUE(Journalled("vdi rx data channel=5 more=1 piece=2"));
  EXPECT_TRUE(Journalled("vdi rx close channel=5"));
}

TEST_F(CoreVdi, SilentItNeverSaysReady) {
  // A core of its own, because the fixture's core already has a peer that is not silent.
  CoreEmulator quiet{CoreOptions{}};
  InstallVdiPeer(quiet, {true});
  std::vector<Bytes> data;
  quiet.LinkUp([&](const Bytes& frame) {
    link::Frame f;
    if (link::Decode(frame, &f) && f.type == link::kEventData) data.emplace_back(f.body.begin() + 2, f.body.end());
    return true;
  });
  quiet.HandleFrame(link::Encode(link::kHello, 1, bytes::Writer{}.U32(link::kVersion).Text("t").Take()));
  quiet.HandleFrame(link::Encode(link::kChannelOpen, 2, bytes::Writer{}.U16(0).U16(1).U16(0).Take()));
  data.clear();
  quiet.HandleFrame(link::Encode(link::kSend, 3, bytes::Writer{}.U16(1).U16(0).U8(0xDB).Take()));
  EXPECT_TRUE(data.empty());
  // Succeeds because the start was recorded even though nothing was sent in reply.
  EXPECT_EQ(quiet.Command("vdi ready").code, 0u);
  EXPECT_EQ(data, (std::vector<Bytes>{kReady}));
}

TEST_F(CoreVdi, MediaEchoSendsTheFramesBackAndOtherMediaCommandsStayAsTheyWere) {
  ASSERT_EQ(core_.Command("media 1 echo").code, 0u);
  const Bytes frame = {1, 0, 0x11, 0x22};
  Send(1, frame, zebcsi::kMedia);
  EXPECT_EQ(Events(link::kEventMediaData), (std::vector<Bytes>{frame}));
  ASSERT_EQ(core_.Command("media 1 noecho").code, 0u);
  Send(1, frame, zebcsi::kMedia);
  EXPECT_TRUE(Events(link::kEventMediaData).empty());
  // "0102" is neither echo nor noecho, so the echo command gives no answer and the core's own
  // media command runs.
  ASSERT_EQ(core_.Command("media 1 0102").code, 0u);  // the injection, unchanged
  EXPECT_EQ(Events(link::kEventMediaData), (std::vector<Bytes>{{1, 2}}));
  Call(link::kThreadPriority, bytes::Writer{}.U16(15).Take());
  EXPECT_TRUE(Journalled("rx thread priority value=15 result=0"));
}

}  // namespace
}  // namespace kvt::sim

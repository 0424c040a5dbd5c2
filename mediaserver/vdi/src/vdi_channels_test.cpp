/*
 * Exercises the multiplexer from both ends: pipe clients open channels, send data and collect
 * notices, while the test itself speaks for the core on the messaging channel. The fixture
 * registers the handlers, feeds in a release 70 version reply and undoes everything at tear-down,
 * so a test decides for itself when the multiplexer starts. Core() pushes a message in, and
 * ToCore() returns what went out and clears the record, which is why tests call it to discard
 * earlier traffic before the part they check. Expectations are written as literal bytes and result
 * codes.
 */
#include "mediaserver/vdi/vdi_channels.h"

#include <chrono>
#include <string>
#include <thread>

#include "mediaserver/inventory/switch_info.h"
#include "mediaserver/inventory/switch_query.h"
#include "mediaserver/server/testing/fixture.h"
#include "mediaserver/server/testing/pipe_clients.h"
#include "mediaserver/signaling/signaling.h"
#include "mediaserver/signaling/signaling_tables.h"
#include "mediaserver/tree/tree_model.h"
#include "mediaserver/vdi/vdi_mux.h"
#include "platform/bytes.h"
#include "platform/registry.h"

namespace kvt::zbm::testing {
namespace {

using zbmtest::Client;
using zebcsi::Op;
namespace req = zbmwire::req;
namespace notice = zbmwire::notice;

// Byte 1 repeats the full length (0x0E is 14) and byte 3 is the channel, 0xFF. While messaging is
// down the multiplexer takes this as the ready signal because byte 4 is 4 and byte 13 is 0x4A.
const Bytes kReady = {0x6F, 0x0E, 0x34, 0xFF, 0x04, 0, 0, 0, 0, 0, 0, 0, 0, 0x4A};

// The multiplexer over the real pipe, against the fake switch link: the
// test plays the core on the messaging channel.
class VdiTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    SignalingTablesReset();
    SwitchQueryReset();
    TreeHandlersRegister();
    SignalingHandlersRegister();
    VdiHandlersRegister();
    TreeViewCreate();
    zebcsi::Callbacks callbacks;
    callbacks.driver_event = CsiDriverEventCallback;
    callbacks.signaling_data = CsiSignalingDataCallback;
    ASSERT_EQ(csi_.Initialise(callbacks, &g_log_options), 0u);
    // Release 70 lies above the lowest one that may start, 69. The test of that limit calls
    // SetRelease again with its own values.
    SetRelease(70);
  }
  void TearDown() override {
    // The multiplexer has to stop while the switch link is still there, because stopping sends a
    // channel close and a client disconnect.
    VdiMuxStop();
    pipe_.Stop();
    csi_.Shutdown();
    TreeViewDestroy();
    SignalingVdiCallsSet({});
    ServerTest::TearDown();
  }
  // What the start-up query learns from the core's version reply.
  static void SetRelease(std::uint8_t release) {
    // Only byte 20, the release, differs between calls; byte 1 repeats the size of 60.
    Bytes reply(60, 0);
    reply[0] = 0x74, reply[1] = 60, reply[11] = 12, reply[12] = 6, reply[20] = release;
    std::vector<std::uint8_t> message;
    zbmwire::EncodeNotice(notice::kSignalingData, [&] {
      Bytes p;
      zbmwire::AppendU16(&p, zbmwire::kWelqHandle);
      zbmwire::AppendU16(&p, static_cast<std::uint16_t>(reply.size()));
      p.insert(p.end(), reply.begin(), reply.end());
      return p;
    }(), &message);
    SwitchQueryCallback(message);
  }
  // Starts at start-up, then the core says it is ready.
  void StartUp() {
    // A failed ASSERT leaves only this helper, not the test that called it, so later failures in a
    // test may stem from here.
    ASSERT_EQ(VdiMuxStart(0), 0);
    ASSERT_NE(VdiMessagingHandle(), 0);
    Core(kReady);
    ASSERT_TRUE(VdiMessagingUp());
  }
  void Core(const Bytes& message) { csi_.FireChannelData(VdiMessagingHandle(), message); }
  // What went to the core on the messaging channel since the last look.
  std::vector<Bytes> ToCore() {
    // Sends are matched against the current messaging handle. After a stop that handle is 0, so
    // sends made before the stop no longer match and must be read earlier.
    std::vector<Bytes> out;
    for (const auto& call : csi_.CallsOf(Op::kSend)) {
      if (call.args.size() > 0 && call.args[0] == VdiMessagingHandle()) out.push_back(call.data);
    }
    csi_.ClearCalls();
    return out;
  }
  zbmtest::Answer Open(Client& c, Bytes payload) { return pipe_.Ask(c, req::kSignalingChannelOpen, payload); }
  // The handle sits in bytes 2 and 3, low byte first. A reply too short to hold one gives 0, which
  // no successful open in these tests returns.
  static std::uint16_t HandleOf(const zbmtest::Answer& a) {
    return a.payload.size() >= 4 ? bytes::ReadLe16(a.payload.data() + 2) : 0;
  }
  zbmtest::Answer SendData(Client& c, std::uint16_t handle, const Bytes& data) {
    Bytes payload;
    zbmwire::EncodeSignalingDataSend(handle, data, &payload);
    return pipe_.Ask(c, req::kSignalingDataSend, payload);
  }
  // Draining also consumes messages with other codes, and those are dropped. Two kinds of notice
  // therefore cannot be collected by two calls in turn.
  static std::vector<Bytes> Notices(Client& c, std::uint16_t code, int ms = 200) {
    std::vector<Bytes> out;
    for (const Bytes& m : c.Drain(ms))
      if (zbmtest::NoticeCode(m) == code) out.push_back(zbmtest::NoticePayload(m));
    return out;
  }
  PipeClients pipe_;
};

TEST_F(VdiTest, StartsOnlyFromRelease69AndWhenTheResourceLimitsOrTheSettingAllowIt) {
  // The release is checked before the on-demand argument matters, so both kinds of start give 50.
  // The setting counts only for a start with argument 0, which it turns into 1058.
  SetRelease(68);
  EXPECT_EQ(VdiMuxStart(0), 50);
  EXPECT_EQ(VdiMuxStart(1), 50);
  SetRelease(69);
  registry::Key key;
  ASSERT_EQ(registry::CreateKey(kConfigKey, &key), 0u);
  ASSERT_EQ(RegWriteDword("StartVdiMux", 0), 0);
  EXPECT_EQ(VdiMuxStart(0), 1058);
  EXPECT_FALSE(VdiMessagingOpen());
  ASSERT_EQ(RegWriteDword("StartVdiMux", 1), 0);
  ASSERT_EQ(VdiMuxStart(0), 0);
  // The messaging channel is a stimulus channel of the internal client, and
  // the first thing the core hears on it is DB.
  EXPECT_EQ(g_clients[kInternalClient].display_name.Get(), "VDI Multiplexer");
  EXPECT_EQ(g_clients[kInternalClient].kind.load(), 5);
  EXPECT_EQ(ToCore(), (std::vector<Bytes>{{0xDB}}));
  EXPECT_TRUE(Logged("VDI Mux initialized - starting messaging channel..."));
  ASSERT_EQ(VdiMuxStop(), 0);
  EXPECT_FALSE(VdiMessagingOpen());
  EXPECT_EQ(g_clients[kInternalClient].connected.load(), 0u);
  EXPECT_TRUE(Logged("VDI Mux terminated"));
}

TEST_F(VdiTest, WithoutTheSettingTheFirstWordOfTheResourceLimitsDecides) {
  // The fake's limits begin A0 A1: not 0, so the default is to start.
  ASSERT_EQ(VdiMuxStart(0), 0);
  // Read low byte first, A0 A1 is 0xA1A0. The count shows that one start asks for the limits once.
  const auto limits = rm_.CallsOf(zebresmgr::Op::kResourceLimits);
  ASSERT_EQ(limits.size(), 1u);
  EXPECT_EQ(limits[0].args[0], zebresmgr::ClientId(3, 0));
}

TEST_F(VdiTest, PollsAreAnsweredAndNoReadyWithinAMinuteStopsTheMultiplexerAtTheNextPoll) {
  // The start is stamped at 1000. The poll at 61000 sees 60000 ms elapsed, which is not over the
  // limit; the one at 61001 sees 60001 and stops the multiplexer.
  clock::FakeClock& clock = UseFakeClock(1000);
  ASSERT_EQ(VdiMuxStart(0), 0);
  ToCore();
  Core({0x40});
  Core({0x41});
  EXPECT_EQ(ToCore(), (std::vector<Bytes>{{0xD3}, {0xEF, 0x05, 0x29, 0x22, 0x00}}));
  clock.Advance(60000);
  Core({0x40});  // exactly a minute: still waiting
  EXPECT_EQ(ToCore(), (std::vector<Bytes>{{0xD3}}));
  clock.Advance(1);
  Core({0x40});
  EXPECT_FALSE(VdiMessagingOpen());
  EXPECT_TRUE(Logged("VDI Mux - messaging channel - timeout"));
  EXPECT_EQ(csi_.CallsOf(Op::kChannelClose).size(), 1u);
}

TEST_F(VdiTest, OpensFollowTheChannelTable) {
  auto gw = pipe_.Connect("h323gw");
  // Not started, a type 4 cannot start it; messaging not up gives 21.
  EXPECT_EQ(Open(*gw, {4}).result, 110u);
  ASSERT_EQ(VdiMuxStart(0), 0);
  EXPECT_EQ(Open(*gw, {4}).result, 21u);
  Core(kReady);
  struct Case {
    Bytes payload;
    std::uint32_t result;
    std::uint16_t handle;
  };
  // The rows run in order and build on each other: a repeated 3, 6 or {4, 60} fails because the
  // earlier row still holds the channel. The low byte of a handle is the channel number, so 60
  // gives 0xF03C. Type 4 with 0 or no number gets the next free one, here 1 and then 2.
  const Case cases[] = {
      {{3}, 0, 0xF000},       {{3}, 1242, 0},    {{4, 0}, 0, 0xF001}, {{4}, 0, 0xF002},
      {{4, 60}, 0, 0xF03C},   {{4, 60}, 170, 0}, {{4, 61}, 87, 0},    {{6}, 0, 0xF03D},
      {{6}, 1242, 0},
  };
  for (const Case& c : cases) {
    const zbmtest::Answer a = Open(*gw, c.payload);
    EXPECT_EQ(a.result, c.result) << bytes::Hex(c.payload);
    if (c.result == 0) {
      EXPECT_EQ(HandleOf(a), c.handle) << bytes::Hex(c.payload);
    }
  }
  std::string text;
  // Item 61 is the channel opened with type 6, whose handle 0xF03D ends in 0x3D.
  ASSERT_EQ(ResourceItemText(*pipe_.Record("h323gw"), kTreeVdi, 61, &text), 0);
  EXPECT_EQ(text.rfind("VDI UIP", 0), 0u) << text;
}

TEST_F(VdiTest, OnDemandTheUipOpenStartsTheMultiplexerInsideTheRequest) {
  auto gw = pipe_.Connect("h323gw");
  // The start runs inside the open, re-entering the dispatcher on the
  // same thread; messaging is not up until the core says so.
  EXPECT_EQ(Open(*gw, {6}).result, 21u);
  ASSERT_TRUE(VdiMessagingOpen());
  Core(kReady);
  // The same open now succeeds, so the refused one did not leave the channel taken.
  EXPECT_EQ(HandleOf(Open(*gw, {6})), 0xF03D);
}

TEST_F(VdiTest, ASendGoesOutInPiecesOf51AndDataFromTheCoreReachesTheOwner) {
  StartUp();
  auto gw = pipe_.Connect("h323gw");
  const std::uint16_t handle = HandleOf(Open(*gw, {4, 5}));
  ASSERT_EQ(handle, 0xF005);
  ToCore();
  // Four sub-header bytes and 116 data bytes. The data splits into 51 + 51 + 14, and each piece
  // adds a 4-byte head and a copy of the sub-header, giving messages of 59, 59 and 22 bytes.
  Bytes data = {0xA1, 0xA2, 0xA3, 0xA4};
  for (int i = 0; i < 116; ++i) data.push_back(static_cast<std::uint8_t>(i));
  ASSERT_EQ(SendData(*gw, handle, data).result, 0u);
  const std::vector<Bytes> pieces = ToCore();
  ASSERT_EQ(pieces.size(), 3u);
  const std::size_t sizes[] = {51, 51, 14};
  std::size_t at = 4;
  for (std::size_t i = 0; i < 3; ++i) {
    const Bytes& p = pieces[i];
    ASSERT_EQ(p.size(), sizes[i] + 8);
    EXPECT_EQ(p[0], 0x6F);
    EXPECT_EQ(p[1], sizes[i] + 8);
    // 0xB4 is 0x34 with the 0x80 more-follows bit, which the last piece must not carry.
    EXPECT_EQ(p[2], i < 2 ? 0xB4 : 0x34);
    EXPECT_EQ(p[3], 5);
    EXPECT_EQ(Bytes(p.begin() + 4, p.begin() + 8), Bytes(data.begin(), data.begin() + 4));
    EXPECT_EQ(Bytes(p.begin() + 8, p.end()), Bytes(data.begin() + at, data.begin() + at + sizes[i]));
    at += sizes[i];
  }
  // Refusals: another's channel, a short send, a length beyond the data.
  auto other = pipe_.Connect("vorx");
  EXPECT_EQ(SendData(*other, handle, data).result, 6u);
  EXPECT_EQ(SendData(*gw, handle, {1}).result, 13u);

  // In from the core: a single message, then one in three pieces that
  // passes 520 bytes and is cut there.
  gw->Drain(100);
  Core({0x6F, 0x0B, 0x34, 0x05, 0x01, 0x00, 0x00, 0x00, 0xC1, 0xC2, 0xC3});
  // The first piece loses only its 4-byte head and keeps 246 bytes. The second also loses its
  // sub-header and adds 242, making 488. The third offers 92, but only 32 fit below 520. Byte 1 is
  // set after each resize because a message whose length byte disagrees is rejected.
  Bytes first = {0x6F, 0, 0xB4, 0x05, 9, 9, 9, 9};
  first.resize(250, 0x11);
  first[1] = 250;
  Bytes second = {0x6F, 0, 0xB4, 0x05, 9, 9, 9, 9};
  second.resize(250, 0x22);
  second[1] = 250;
  Bytes third = {0x6F, 0, 0x34, 0x05, 9, 9, 9, 9};
  third.resize(100, 0x33);
  third[1] = 100;
  Core(first);
  Core(second);
  Core(third);
  const std::vector<Bytes> got = Notices(*gw, notice::kSignalingData);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (Bytes{0x05, 0xF0, 7, 0, 0x01, 0x00, 0x00, 0x00, 0xC1, 0xC2, 0xC3}));
  ASSERT_EQ(got[1].size(), 4u + 520);
  EXPECT_EQ(bytes::ReadLe16(got[1].data() + 2), 520);
  // These two checks straddle the seam: index 241 is the last byte taken from the second piece,
  // and 242 the first from the third.
  EXPECT_EQ(got[1][4 + 246 + 241], 0x22);
  EXPECT_EQ(got[1][4 + 246 + 242], 0x33);
}

TEST_F(VdiTest, ResetAndReadyTellTheOwnersDownThenUp) {
  StartUp();
  auto gw = pipe_.Connect("h323gw");
  ASSERT_EQ(HandleOf(Open(*gw, {4, 7})), 0xF007);
  ToCore();
  gw->Drain(100);
  // The owner must hear 0 for the reset and then 1 for the ready, in that order, on handle 0xF007.
  Core({0x5B});
  EXPECT_EQ(ToCore(), (std::vector<Bytes>{{0xDB}}));
  EXPECT_FALSE(VdiMessagingUp());
  Core(kReady);
  const std::vector<Bytes> status = Notices(*gw, notice::kSignalingStatus);
  EXPECT_EQ(status, (std::vector<Bytes>{{0x07, 0xF0, 0, 0}, {0x07, 0xF0, 1, 0}}));
  EXPECT_TRUE(Logged("VDI Mux - messaging channel reset"));
  EXPECT_TRUE(Logged("VDI Mux - messaging channel ready"));
}

TEST_F(VdiTest, DetailsOnlyByTheOwnerAndTheReleaseClosesEachChannelAtTheCore) {
  StartUp();
  auto gw = pipe_.Connect("h323gw");
  ASSERT_EQ(HandleOf(Open(*gw, {3})), 0xF000);
  ASSERT_EQ(HandleOf(Open(*gw, {6})), 0xF03D);
  auto other = pipe_.Connect("vorx");
  Bytes block(32, 0), payload;
  block[0] = 10, block[1] = 0, block[2] = 0, block[3] = 7, block[4] = 0xD2, block[5] = 0x04;
  // Both clients send this same payload, so the differing results can only come from who owns
  // 0xF000.
  zbmwire::EncodeSignalingChannelDetailsSet({0xF000, 3, "trunk", block}, &payload);
  EXPECT_EQ(pipe_.Ask(*other, req::kSignalingChannelDetailsSet, payload).result, 6u);
  EXPECT_EQ(pipe_.Ask(*gw, req::kSignalingChannelDetailsSet, payload).result, 0u);
  std::string text;
  ASSERT_EQ(ResourceItemText(*pipe_.Record("h323gw"), kTreeVdi, 0, &text), 0);
  EXPECT_NE(text.find("trunk"), std::string::npos) << text;
  ToCore();
  gw->Close();
  // The pipe's close releases the client on its instance thread.
  for (int i = 0; i < 200 && g_clients[1].connected.load() + g_clients[0].connected.load() > 1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const std::vector<Bytes> sent = ToCore();
  // One message per channel held, in channel order. The type 6 channel has handle 0xF03D but goes
  // by 0xFF in byte 3 towards the core.
  EXPECT_EQ(sent, (std::vector<Bytes>{{0x6F, 0x0E, 0x34, 0x00, 0x04, 0, 0, 0, 0, 0x04, 0, 0, 0, 0x4E},
                                      {0x6F, 0x0D, 0x34, 0xFF, 0x05, 0, 0, 0, 0, 0, 0xFF, 0, 0}}));
}

}  // namespace
}  // namespace kvt::zbm::testing

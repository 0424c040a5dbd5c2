/*
 * Exercises the monitor requests through real pipe clients against a fake switch link and resource
 * manager. Each test connects named clients, asks with a raw payload, checks the numeric result,
 * and then collects the notices that reached a client. Some also look at the shared monitor sets
 * or the log, since membership does not show in an answer.
 */
#include "mediaserver/media/monitor_requests.h"

#include "mediaserver/media/media_channels.h"
#include "mediaserver/server/testing/fixture.h"
#include "mediaserver/server/testing/pipe_clients.h"
#include "mediaserver/signaling/signaling.h"
#include "mediaserver/signaling/signaling_tables.h"
#include "mediaserver/tree/tree_model.h"
#include "platform/bytes.h"
#include "testsupport/wait.h"

namespace kvt::zbm::testing {
namespace {

namespace req = zbmwire::req;
namespace notice = zbmwire::notice;

// Adds the tree, signaling and monitor handlers to the server fixture, as the tests open signaling
// channels to have something to watch.
class MonitorTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    // These tables are global, so channels opened by an earlier test would otherwise still be
    // there.
    SignalingTablesReset();
    TreeHandlersRegister();
    SignalingHandlersRegister();
    MonitorHandlersRegister();
    TreeViewCreate();
    zebcsi::Callbacks callbacks;
    ASSERT_EQ(csi_.Initialise(callbacks, &g_log_options), 0u);
  }
  void TearDown() override {
    // The pipe side stops before the switch link and the tree that its requests reach.
    pipe_.Stop();
    csi_.Shutdown();
    TreeViewDestroy();
    ServerTest::TearDown();
  }
  // Reads everything that arrives within the time and drops messages with other codes. A second
  // call cannot find what an earlier one drained, so a test must collect in the order in which it
  // checks.
  static std::vector<Bytes> Notices(zbmtest::Client& c, std::uint16_t code, int ms = 200) {
    std::vector<Bytes> out;
    for (const Bytes& m : c.Drain(ms))
      if (zbmtest::NoticeCode(m) == code) out.push_back(m);
    return out;
  }
  static Bytes U16(std::uint16_t v) { return bytes::Writer{}.U16(v).Take(); }
  PipeClients pipe_;
};

TEST_F(MonitorTest, ResourcesOfAClientAreCountedThenListedAndLaterChangesFollow) {
  auto watcher = pipe_.Connect("zbmmon");
  auto vorx = pipe_.Connect("vorx");
  const std::uint16_t index = pipe_.Index("vorx");
  ASSERT_EQ(pipe_.Ask(*vorx, req::kSignalingChannelOpen, {0}).result, 0u);  // the WELQ listener
  ASSERT_EQ(pipe_.Ask(*vorx, req::kSignalingChannelOpen, {1}).result, 0u);  // a stimulus channel
  // Index 40 lies outside the client table and gives 87; index 20 is inside it but not connected
  // and gives 13.
  EXPECT_EQ(pipe_.Ask(*watcher, req::kMonitorResources, U16(40)).result, 87u);
  EXPECT_EQ(pipe_.Ask(*watcher, req::kMonitorResources, U16(20)).result, 13u);
  // A VDI channel whose text nobody gives here: counted, not listed.
  {
    ClientRecord* record = pipe_.Record("vorx");
    ASSERT_NE(record, nullptr);
    // The handler reads the slots on another thread under this same lock.
    std::lock_guard<std::mutex> lock(record->resource_lock);
    record->res.vdi[3].handle = 0xF003;
  }
  const zbmtest::Answer a = pipe_.Ask(*watcher, req::kMonitorResources, U16(index));
  ASSERT_EQ(a.result, 0u);
  // Three items are counted: the listener, the stimulus channel and the VDI channel. Only two
  // notices follow, because the last has no text.
  EXPECT_EQ(a.payload, U16(3));
  const std::vector<Bytes> items = Notices(*watcher, notice::kResourceItemAdded);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(bytes::ReadLe32(zbmtest::NoticePayload(items[0]).data() + 2), kItemWelq);
  const Bytes welq = zbmtest::NoticePayload(items[0]);
  // The text starts after 2 bytes of owner index and 4 of item id. The explicit length 5 includes
  // the terminator in the comparison.
  EXPECT_EQ(std::string(welq.begin() + 6, welq.end()), std::string("WELQ", 5));
  EXPECT_EQ(bytes::ReadLe32(zbmtest::NoticePayload(items[1]).data() + 2), kItemStimulusBase);
  // From now on each change reaches the monitor.
  ASSERT_EQ(pipe_.Ask(*vorx, req::kSignalingChannelOpen, {1}).result, 0u);
  EXPECT_EQ(Notices(*watcher, notice::kResourceItemAdded).size(), 1u);
  EXPECT_TRUE(Logged("Monitor resources - client 40"));
}

TEST_F(MonitorTest, DspRecordsAreSentOnlyWhenASetIsJoined) {
  auto watcher = pipe_.Connect("zbmmon");
  ASSERT_EQ(pipe_.Ask(*watcher, req::kMonitorDspResources, bytes::Writer{}.U32(2).Take()).result, 0u);
  const std::vector<Bytes> states = Notices(*watcher, notice::kDspMonitorState);
  ASSERT_EQ(states.size(), 2u);  // the fake knows DSPs 0 and 1
  // The header takes 6 bytes, so the record itself is 14 bytes long.
  EXPECT_EQ(states[0].size(), 20u);
  EXPECT_EQ(bytes::ReadLe16(states[1].data() + zbmwire::kHeaderSize), 1);
  EXPECT_EQ(g_rm_monitor.flags.load() & 3u, 2u);
  // The client is already in the set, so the same request succeeds but brings no records.
  ASSERT_EQ(pipe_.Ask(*watcher, req::kMonitorDspResources, bytes::Writer{}.U32(2).Take()).result, 0u);
  EXPECT_TRUE(Notices(*watcher, notice::kDspMonitorState).empty());
  // Set 1: the list until the manager says it is done, never more than 92.
  ASSERT_EQ(pipe_.Ask(*watcher, req::kMonitorDspResources, bytes::Writer{}.U32(3).Take()).result, 0u);
  const std::vector<Bytes> list = Notices(*watcher, notice::kDspMonitorList);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[2].size(), 18u);
  // Leaving both sets makes the next request count as a fresh join; without this step no list
  // would be sent below.
  ASSERT_EQ(pipe_.Ask(*watcher, req::kMonitorDspResources, bytes::Writer{}.U32(0).Take()).result, 0u);
  EXPECT_EQ(g_rm_monitor.flags.load() & 3u, 0u);
  // Far more entries than the limit, so that the handler's own bound ends the loop and not the
  // manager.
  rm_.dsp_list_entries = 1000;
  ASSERT_EQ(pipe_.Ask(*watcher, req::kMonitorDspResources, bytes::Writer{}.U32(1).Take()).result, 0u);
  EXPECT_EQ(Notices(*watcher, notice::kDspMonitorList, 500).size(), kDspListMax);
}

TEST_F(MonitorTest, AClientMessageGoesToEachConnectedTargetButTheSender) {
  auto a = pipe_.Connect("vorx");
  auto b = pipe_.Connect("pxq");
  const std::uint16_t ia = pipe_.Index("vorx"), ib = pipe_.Index("pxq");
  auto message = [](std::uint32_t mask, std::uint16_t length, Bytes data) {
    return bytes::Writer{}.U32(mask).U16(0x77).U16(length).Bytes(data).Take();
  };
  // Only the sender's own bit is set, which leaves no target: 1168.
  EXPECT_EQ(pipe_.Ask(*a, req::kClientMessageSend, message(1u << ia, 2, {1, 2})).result, 1168u);
  // Three bytes are announced but two are given, so the request is refused although the mask names
  // valid targets.
  EXPECT_EQ(pipe_.Ask(*a, req::kClientMessageSend, message(0x7FFFFFFF, 3, {1, 2})).result, 87u);
  // The sender's bit and the unused bit 30 are passed over; one real target is enough for success.
  EXPECT_EQ(pipe_.Ask(*a, req::kClientMessageSend, message((1u << ia) | (1u << ib) | (1u << 30), 2, {5, 6})).result,
            0u);
  const std::vector<Bytes> got = Notices(*b, notice::kClientMessage);
  ASSERT_EQ(got.size(), 1u);
  // 6 bytes of header, then sender index, kind and length with 2 bytes each, then the 2 data
  // bytes.
  EXPECT_EQ(got[0].size(), 12u + 2);
  EXPECT_EQ(zbmtest::NoticePayload(got[0]), bytes::Writer{}.U16(ia).U16(0x77).U16(2).U8(5).U8(6).Take());
  EXPECT_TRUE(Notices(*a, notice::kClientMessage, 50).empty());
}

TEST_F(MonitorTest, UsageMonitorsJoinWithoutPayload) {
  auto a = pipe_.Connect("zbmmon");
  const zbmtest::Answer answer = pipe_.Ask(*a, req::kMonitorResourceUsage, {});
  EXPECT_EQ(answer.result, 0u);
  EXPECT_TRUE(answer.payload.empty());
  EXPECT_TRUE(SetHas(g_usage_monitors, pipe_.Index("zbmmon")));
  // The line follows the answer on the client's thread.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return Logged("Monitor resource usage - result = 0"); }, std::chrono::seconds(2)));
}

}  // namespace
}  // namespace kvt::zbm::testing

/*
 * Drives the media channel requests end to end: a test client sends a request over the real pipe,
 * the handlers act on it, and the answer is matched by request id. On the far side two fakes, csi_
 * for the switch link and rm_ for the resource manager, record the calls they get, so a test
 * checks both the answer and the calls behind it. An operation the resource manager defers stays
 * unanswered until a completion with its tag arrives through a hardware event, or until the fake
 * clock is moved and a timer tick is called by hand. A deferral or forced result must therefore be
 * set before the request it is meant for is sent. Callbacks and text functions are in places
 * called directly, without the pipe.
 */
#include "mediaserver/media/media_channels.h"

#include <cstring>

#include "mediaserver/core/main_queue.h"
#include "mediaserver/resources/pending_requests.h"
#include "mediaserver/resources/resource_requests.h"
#include "mediaserver/server/testing/fixture.h"
#include "mediaserver/signaling/signaling.h"
#include "mediaserver/signaling/signaling_tables.h"
#include "mediaserver/testsupport/client.h"
#include "mediaserver/tree/tree_model.h"
#include "platform/bytes.h"
#include "testsupport/wait.h"

namespace kvt::zbm::testing {
namespace {

using zbmtest::Answer;
using zbmtest::Client;
using CsiOp = zebcsi::Op;
using RmOp = zebresmgr::Op;
namespace req = zbmwire::req;

// Through the real pipe, against the fake switch link and resource manager,
// with the time-outs on a fake clock.
class MediaTest : public ServerTest {
 protected:
  // The handlers are registered, the tables emptied and the switch link given its callbacks before
  // the pipe server starts, so the first client request already finds everything in place.
  void SetUp() override {
    ServerTest::SetUp();
    clock_ = &UseFakeClock(1000000);
    TreeHandlersRegister();
    SignalingHandlersRegister();
    ResourcesHandlersRegister();
    MediaHandlersRegister();
    TreeViewCreate();
    SignalingTablesReset();
    MediaTablesReset();
    g_use_resource_manager.store(1);
    // Delay in milliseconds of the fake clock; DelayedT38Unloads relies on this 500 and sets it to
    // 0 for its last step.
    g_t38_unload_delay.store(500);
    // Stored little-endian this is 7F 00 00 01, the four bytes the first test looks for in the
    // configure answer.
    g_published_address.store(0x0100007F);
    // The real callbacks are hooked to the fake link, so FireHardwareEvent and FireDetection run
    // the same code a driver event would.
    zebcsi::Callbacks callbacks;
    callbacks.driver_event = CsiDriverEventCallback;
    callbacks.signaling_data = CsiSignalingDataCallback;
    callbacks.media_data = CsiPipeDataOutCallback;
    callbacks.detection = CsiDetectionCallback;
    callbacks.hardware_event = CsiHardwareEventCallback;
    ASSERT_EQ(csi_.Initialise(callbacks, &g_log_options), 0u);
    ASSERT_EQ(PipeServerStart(), 0);
  }
  // Takes things down in the reverse sense of SetUp: the pipe server stops first, so requests no
  // longer come in while the link, the tree and the tables are dropped.
  void TearDown() override {
    PipeServerStop();
    csi_.Shutdown();
    InternalClientClear();
    TreeViewDestroy();
    PendingRequestsReset();
    MediaTablesReset();
    StartupAbortClear();
    ServerTest::TearDown();
  }

  // Gives an identified client. The file name decides how later opens are treated, as the open
  // table test shows. The query at the end is a full round trip, so the server has already served
  // this client once when the test goes on.
  std::unique_ptr<Client> Connect(const std::string& file) {
    auto client = std::make_unique<Client>();
    EXPECT_EQ(client->Connect(), 0u);
    EXPECT_EQ(client->Identify(file), 0u);
    Ask(*client, req::kMediaChannelQuery, Bytes{0, 0});
    return client;
  }
  // Sends without waiting and returns the id to wait for, which is what the deferred cases need.
  // Ids count up from 1 and are shared by the clients of one test, so two requests never carry the
  // same id.
  std::uint32_t Send(Client& client, std::uint16_t code, const Bytes& payload) {
    const std::uint32_t id = ++request_id_;
    EXPECT_EQ(client.Request(code, id, payload), 0u);
    return id;
  }
  // Returns nullopt when no answer with this code and id comes within ms. Tests use that on
  // purpose, with a short time, to show that a request is still pending. last_raw_ changes only
  // when an answer did come.
  std::optional<Answer> Wait(Client& client, std::uint16_t code, std::uint32_t id, int ms = 3000) {
    std::optional<Bytes> message = client.WaitResponse(zbmwire::ResponseCode(code), id, ms);
    if (!message) return std::nullopt;
    Answer a;
    EXPECT_TRUE(zbmtest::ParseResponse(*message, &a));
    last_raw_ = *message;
    return a;
  }
  // For requests answered without outside help. A missing answer fails the test but does not end
  // it: the caller gets a default Answer and goes on.
  Answer Ask(Client& client, std::uint16_t code, const Bytes& payload) {
    std::optional<Answer> a = Wait(client, code, Send(client, code, payload));
    EXPECT_TRUE(a) << "no answer to " << code;
    return a.value_or(Answer{});
  }
  static Bytes OpenPayload(std::uint32_t bandwidth, std::uint32_t id) {
    return bytes::Writer{}.U32(bandwidth).U32(id).Take();
  }
  // Expects success and reads the handle from a two-byte payload. A payload of another size gives
  // 0, which callers treat as no handle.
  std::uint16_t Open(Client& client, std::uint32_t bandwidth = 64, std::uint32_t id = 0) {
    Answer a = Ask(client, req::kMediaChannelOpen, OpenPayload(bandwidth, id));
    EXPECT_EQ(a.result, 0u);
    return a.payload.size() == 2 ? bytes::ReadLe16(a.payload.data()) : 0;
  }
  static Bytes Handle(std::uint16_t h) { return bytes::Writer{}.U16(h).Take(); }
  // Layout: two bytes of handle, the encoded configuration, a 32-bit zero, then the 32-bit flags.
  static Bytes ConfigurePayload(std::uint16_t handle, const MediaChannelConfig& c, std::uint32_t flags = 0) {
    Bytes p = Handle(handle);
    c.Encode(&p);
    bytes::Writer w;
    w.U32(0).U32(flags);
    Bytes tail = w.Take();
    p.insert(p.end(), tail.begin(), tail.end());
    return p;
  }
  // Leaves the other fields at their defaults. Type 0 is how the tests ask for an unload of the
  // task that is running.
  static MediaChannelConfig Task(std::uint32_t type, std::uint16_t stream = kStreamDecoding) {
    MediaChannelConfig c;
    c.task_type = type;
    c.stream_flags = stream;
    return c;
  }
  // Loads the task and gives the answer.
  Answer Configure(Client& client, std::uint16_t handle, const MediaChannelConfig& c, std::uint32_t flags = 0) {
    return Ask(client, req::kMediaChannelConfigure, ConfigurePayload(handle, c, flags));
  }
  // Finds the tag of the newest deferrable call. Only the last call of each of the three kinds is
  // looked at and the largest tag wins, so this holds as long as tags rise with each request.
  // Gives 0 when none was recorded, and after rm_.ClearCalls() the earlier tags are gone.
  std::uint32_t LastTag() const {
    auto starts = rm_.CallsOf(RmOp::kMediaTaskStart);
    auto stops = rm_.CallsOf(RmOp::kMediaTaskStop);
    auto reserves = rm_.CallsOf(RmOp::kDspResourceReserve);
    std::uint32_t tag = 0;
    for (auto* list : {&starts, &stops, &reserves}) {
      if (!list->empty() && list->back().args.size() > 1) tag = std::max<std::uint32_t>(tag, list->back().args[1]);
    }
    return tag;
  }
  // Finishes a deferred operation as the resource manager would. The tag travels in the queued
  // completion and not in the event bytes, so the completion has to be queued before the event is
  // fired.
  void CompleteByEvent(std::uint32_t tag, std::uint32_t result = 0) {
    rm_.QueueCompletion({1, tag, result, 0});
    EXPECT_EQ(csi_.FireHardwareEvent(Bytes{5, 0, 0, 0, 1, 0, 0, 0}), 0);
  }

  clock::FakeClock* clock_ = nullptr;
  std::uint32_t request_id_ = 0;
  Bytes last_raw_;
};

TEST_F(MediaTest, AVoiceTaskLoadsWithThePublishedAddressAndCloseUndoesEverything) {
  auto client = Connect("vorx");
  const std::uint16_t h = Open(*client);
  ASSERT_NE(h, 0);
  Answer a = Configure(*client, h, Task(kTaskG711U));
  ASSERT_EQ(a.result, 0u);
  ASSERT_EQ(last_raw_.size(), 89u);
  // The second 16-bit word, 59 00, is 0x59 = 89, the length of the whole message as checked just
  // above.
  EXPECT_EQ(Bytes(last_raw_.begin(), last_raw_.begin() + 6), (Bytes{1, 0, 0x59, 0, 0x24, 0x10}));
  EXPECT_EQ(Bytes(a.payload.begin() + 71, a.payload.begin() + 75), (Bytes{0x7F, 0, 0, 1}));

  auto start = rm_.CallsOf(RmOp::kMediaTaskStart);
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(start[0].args[4], kTaskG711U);
  EXPECT_EQ(start[0].args[5], 2);  // caps: the decoder, from the stream flags
  EXPECT_EQ(rm_.CallsOf(RmOp::kBandwidthReserve).size(), 1u);
  EXPECT_EQ(rm_.CallsOf(RmOp::kTaskInformation).size(), 1u);
  EXPECT_EQ(csi_.CallsOf(CsiOp::kTaskBinding).size(), 1u);
  EXPECT_FALSE(csi_.CallsOf(CsiOp::kStreamFlags).empty());

  // Only the link's calls are cleared. The counts for rm_ below cover the whole test, so they also
  // show that loading the task made no stop and no release of its own.
  csi_.ClearCalls();
  EXPECT_EQ(Ask(*client, req::kMediaChannelClose, Handle(h)).result, 0u);
  EXPECT_EQ(rm_.CallsOf(RmOp::kMediaTaskStop).size(), 1u);
  EXPECT_EQ(rm_.CallsOf(RmOp::kBandwidthRelease).size(), 1u);
  EXPECT_EQ(csi_.CallsOf(CsiOp::kChannelClose).size(), 1u);
  // The first close made the handle invalid, so a repeated close is refused and not quietly
  // accepted.
  EXPECT_EQ(Ask(*client, req::kMediaChannelClose, Handle(h)).result, err::kInvalidHandle);
}

TEST_F(MediaTest, TheOpenTableByKindBandwidthAndId) {
  auto wan = Connect("lym");
  // A bandwidth of 128 needs two channels here, but mask 0x1 names only one. The first channel is
  // opened before the shortage shows, so it must be closed again and its bandwidth released, which
  // the three counts check.
  EXPECT_EQ(Ask(*wan, req::kMediaChannelOpen, OpenPayload(128, 0x1)).result, err::kInvalidParameter);
  EXPECT_EQ(csi_.CallsOf(CsiOp::kChannelOpen).size(), 1u);
  EXPECT_EQ(csi_.CallsOf(CsiOp::kChannelClose).size(), 1u);  // nothing left open
  EXPECT_EQ(rm_.CallsOf(RmOp::kBandwidthRelease).size(), 1u);
  csi_.ClearCalls();
  // Mask 0x5 has bits 0 and 2 set, which gives the two channels wanted and the numbers 0 and 2 in
  // the open calls.
  Answer two = Ask(*wan, req::kMediaChannelOpen, OpenPayload(128, 0x5));
  ASSERT_EQ(two.result, 0u);
  auto opens = csi_.CallsOf(CsiOp::kChannelOpen);
  ASSERT_EQ(opens.size(), 2u);
  EXPECT_EQ(opens[0].args[0], 0);  // the TN asked for: the mask's bit numbers
  EXPECT_EQ(opens[1].args[0], 2);

  auto voice = Connect("vorx");
  for (std::uint32_t bad : {63u, 0u, 1025u})
    EXPECT_EQ(Ask(*voice, req::kMediaChannelOpen, OpenPayload(bad, 0)).result, err::kInvalidParameter) << bad;
  csi_.ClearCalls();
  // For this client 100 is taken although it is no multiple of 64, and it still opens a single
  // channel.
  EXPECT_NE(Open(*voice, 100), 0);
  EXPECT_EQ(csi_.CallsOf(CsiOp::kChannelOpen).size(), 1u);

  auto tone = Connect("tonesrv");
  // The same 128 that the first client may ask for is refused here, and with a different error
  // from the range check above.
  EXPECT_EQ(Ask(*tone, req::kMediaChannelOpen, OpenPayload(128, 0)).result, err::kInvalidData);

  auto dect = Connect("dectmgr");
  csi_.ClearCalls();
  rm_.ClearCalls();
  // Only the first reservation fails. The open must then try again with the second argument
  // changed from 1 to 0, and succeed, so the client never sees the failure.
  rm_.SetResult(RmOp::kBandwidthReserve, err::kNoSystemResources, 1);
  EXPECT_NE(Open(*dect), 0);
  auto reserves = rm_.CallsOf(RmOp::kBandwidthReserve);
  ASSERT_EQ(reserves.size(), 2u);
  EXPECT_EQ(reserves[0].args[1], 1);
  EXPECT_EQ(reserves[1].args[1], 0);
  ASSERT_EQ(csi_.CallsOf(CsiOp::kChannelOpen).size(), 1u);
  EXPECT_EQ(csi_.CallsOf(CsiOp::kChannelOpen)[0].args[2], 0);  // CSI type 0
}

TEST_F(MediaTest, ADeferredTaskStartIsAnsweredAtItsEventAndCloseWaitsMeanwhile) {
  auto client = Connect("vorx");
  const std::uint16_t h = Open(*client);
  // Set after the open and before the configure, so the task start is the call left hanging.
  rm_.SetDeferred(RmOp::kMediaTaskStart, true);
  const std::uint32_t id = Send(*client, req::kMediaChannelConfigure, ConfigurePayload(h, Task(kTaskG711U)));
  EXPECT_FALSE(Wait(*client, req::kMediaChannelConfigure, id, 300));
  // While the start is outstanding the channel cannot be closed; the close is refused at once and
  // the pending configure is left untouched.
  EXPECT_EQ(Ask(*client, req::kMediaChannelClose, Handle(h)).result, err::kIoPending);
  const std::uint32_t tag = LastTag();
  // A tag that is not a row's start changes nothing.
  EXPECT_EQ(AsyncRequestComplete(tag + 1, 0), err::kInvalidParameter);
  CompleteByEvent(tag);
  std::optional<Answer> a = Wait(*client, req::kMediaChannelConfigure, id);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->result, 0u);
  // The completion used up the row, so the same tag is now as unknown as the wrong one tried
  // before.
  EXPECT_EQ(AsyncRequestComplete(tag, 0), err::kInvalidParameter);  // once only
}

TEST_F(MediaTest, TimeOutsOnTheFakeClockAndAFullTable) {
  auto client = Connect("vorx");
  rm_.SetDeferred(RmOp::kDspResourceReserve, true);
  const std::uint32_t id = Send(*client, req::kFwResourcesReserve, bytes::Writer{}.U32(7).Take());
  EXPECT_FALSE(Wait(*client, req::kFwResourcesReserve, id, 200));
  // Exactly 30000 ms is still within the limit; the further 2000 bring the age to 32000, which is
  // past it. Moving the clock does nothing by itself, the tick is what looks for expired rows.
  clock_->Advance(30000);
  AsyncRequestTimerTick();
  EXPECT_FALSE(Wait(*client, req::kFwResourcesReserve, id, 200));  // 30 s, not yet more
  clock_->Advance(2000);
  AsyncRequestTimerTick();
  std::optional<Answer> a = Wait(*client, req::kFwResourcesReserve, id);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->result, err::kTimeout);
  EXPECT_TRUE(Logged("not processed - ERROR_TIMEOUT"));

  // These fill the table with 92 waiting requests. They fit only because the timed-out request
  // above gave its row back. The next one is refused at once, and the count of 92 afterwards shows
  // that it took no row.
  for (int i = 0; i < 92; ++i) Send(*client, req::kFwResourcesReserve, bytes::Writer{}.U32(i).Take());
  Answer full = Ask(*client, req::kFwResourcesReserve, bytes::Writer{}.U32(93).Take());
  EXPECT_EQ(full.result, err::kNoMoreItems);
  EXPECT_EQ(AsyncRequestCount(), 92u);

  // An unload the manager never confirms is answered 0.
  PendingRequestsReset();
  MediaHandlersRegister();
  const std::uint16_t h = Open(*client);
  ASSERT_EQ(Configure(*client, h, Task(kTaskG711U)).result, 0u);
  // Deferred only now, after the task was loaded, so that just the unload is left without a
  // confirmation.
  rm_.SetDeferred(RmOp::kMediaTaskStop, true);
  const std::uint32_t unload = Send(*client, req::kMediaChannelConfigure, ConfigurePayload(h, Task(0)));
  EXPECT_FALSE(Wait(*client, req::kMediaChannelConfigure, unload, 200));
  clock_->Advance(32000);
  AsyncRequestTimerTick();
  a = Wait(*client, req::kMediaChannelConfigure, unload);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->result, 0u);
  EXPECT_TRUE(Logged("unload not confirmed"));
}

// An unload of a T38 task is held back for the set delay, and its configure is answered only when
// a tick finds the delay over. Nine channels are loaded because the ring of waiting unloads holds
// eight.
TEST_F(MediaTest, DelayedT38Unloads) {
  auto client = Connect("vorx");
  std::vector<std::uint16_t> handles;
  for (int i = 0; i < 9; ++i) {
    handles.push_back(Open(*client));
    ASSERT_EQ(Configure(*client, handles.back(), Task(kTaskT38)).result, 0u);
  }
  std::vector<std::uint32_t> ids;
  for (int i = 0; i < 8; ++i)
    ids.push_back(Send(*client, req::kMediaChannelConfigure, ConfigurePayload(handles[i], Task(0))));
  // The ring is full: the ninth unloads at once.
  EXPECT_EQ(Configure(*client, handles[8], Task(0)).result, 0u);
  // The request is parked, not lost: there is no answer yet, and the log tells of the delay.
  EXPECT_FALSE(Wait(*client, req::kMediaChannelConfigure, ids[0], 200));
  EXPECT_TRUE(Logged("Delaying T38 unload request on channel"));
  // A close while its unload waits frees the channel; the configure gets 87.
  EXPECT_EQ(Ask(*client, req::kMediaChannelClose, Handle(handles[1])).result, 0u);
  // 400 is short of the delay of 500, so this tick leaves the unload waiting. The next 100 make
  // exactly 500, which is enough: the limit counts as reached when equal.
  clock_->Advance(400);
  T38UnloadTimerTick();
  EXPECT_FALSE(Wait(*client, req::kMediaChannelConfigure, ids[0], 100));
  clock_->Advance(100);
  T38UnloadTimerTick();
  std::optional<Answer> first = Wait(*client, req::kMediaChannelConfigure, ids[0]);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->result, 0u);
  // The channel of this request was closed while it waited, so its unload can no longer be done.
  // The client still gets an answer, an error and not silence.
  std::optional<Answer> closed = Wait(*client, req::kMediaChannelConfigure, ids[1]);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->result, err::kInvalidParameter);
  EXPECT_TRUE(Logged("Processing delayed T38 unload request on channel"));

  // With a delay of 0 the unload skips the ring and is answered without a tick.
  g_t38_unload_delay.store(0);
  const std::uint16_t h = Open(*client);
  ASSERT_EQ(Configure(*client, h, Task(kTaskT38)).result, 0u);
  EXPECT_EQ(Configure(*client, h, Task(0)).result, 0u);  // at once
}

TEST_F(MediaTest, HardwareChecksInOrder) {
  // One hardware description and its outcome. code is expected twice, as the callback's return
  // value and as the stored startup abort; event is the id stored with it.
  struct Case {
    std::int8_t card;
    std::int16_t links;
    std::uint32_t flags;
    int code;
    std::uint32_t event;
  };
  const std::uint32_t rm_on = zebcsi::kDriverFlagResourceManagerEnabled;
  // The first four cases each spoil one thing: the card type, the link count of 9, the upload mode
  // flag, and the missing resource manager flag. The last has no flags either, yet passes, because
  // card type 0 is not held to the check that gives card type 2 the code 1341.
  for (const Case& c : {Case{1, 2, rm_on, 50, 0xC0FF0BBB}, Case{2, 9, rm_on, 1610, 0xC0FF0BBC},
                        Case{2, 2, rm_on | zebcsi::kDriverFlagCoreUploadMode, 2404, 0xC0FF0BB8},
                        Case{2, 2, 0, 1341, 0xC0FF0BBD}, Case{0, 2, 0, 0, 0}}) {
    // Without this the abort stored by one case could still be there for the next, and the last
    // case expects an empty record.
    StartupAbortClear();
    zebcsi::HardwareDescription d;
    d.card_type = c.card;
    d.kx64_count = c.links;
    d.driver_flags = c.flags;
    EXPECT_EQ(CsiHardwareEventCallback(d.Encode()), c.code) << int(c.card);
    EXPECT_EQ(StartupAbortGet().code, static_cast<std::uint32_t>(c.code));
    EXPECT_EQ(StartupAbortGet().event_id, c.event);
  }
}

TEST_F(MediaTest, AddressesAndPorts) {
  auto client = Connect("vorx");
  // Prepares the address the fake hands out; its handle 0x401 is what the client later gives back.
  rm_.QueueAddress(0x401, 0x1);
  EXPECT_EQ(Ask(*client, req::kClientAddressAssign, {}).result, 0u);
  // A client that already holds an address cannot get a second one; it has to free the first.
  EXPECT_EQ(Ask(*client, req::kClientAddressAssign, {}).result, err::kAlreadyRegistered);
  EXPECT_EQ(Ask(*client, req::kClientAddressFree, Handle(0x401)).result, 0u);
  // The free above ended the assignment, so the handle is no longer the client's to free.
  EXPECT_EQ(Ask(*client, req::kClientAddressFree, Handle(0x401)).result, err::kInvalidData);

  EXPECT_EQ(Ask(*client, req::kUdpPortsAssign, bytes::Writer{}.U32(0).U16(17).Take()).result, err::kInvalidParameter);
  Answer ports = Ask(*client, req::kUdpPortsAssign, bytes::Writer{}.U32(1).U16(2).Take());
  ASSERT_EQ(ports.result, 0u);
  // The size does not follow the two ports asked for. The first port stands at offset 6, and the
  // 32 bytes from there have room for 16 ports of two bytes.
  ASSERT_EQ(ports.payload.size(), 38u);
  EXPECT_EQ(bytes::ReadLe16(ports.payload.data() + 6), 29000);
  // More ports than it carries: refused, nothing goes to the manager.
  EXPECT_EQ(Ask(*client, req::kUdpPortsFree, bytes::Writer{}.U16(3).U16(29000).Take()).result,
            err::kInvalidParameter);
  EXPECT_TRUE(rm_.CallsOf(RmOp::kUdpPortsFree).empty());
  // The same port with a count that matches is accepted, so the refusal above came from the count
  // and left the port assigned.
  Answer freed = Ask(*client, req::kUdpPortsFree, bytes::Writer{}.U16(1).U16(29000).Take());
  EXPECT_EQ(freed.result, 0u);
  EXPECT_EQ(freed.payload.size(), 34u);
}

TEST_F(MediaTest, PassThroughRequests) {
  auto client = Connect("vorx");
  EXPECT_EQ(Ask(*client, req::kResourceLimits, {}).payload.size(), 24u);
  EXPECT_EQ(Ask(*client, req::kRmConfigurationQuery, Handle(2)).payload.size(), 66u);
  // Two bytes of number and 64 of data, the same 66 bytes that the query answers with.
  Bytes save = Handle(1);
  save.resize(66, 0x33);
  EXPECT_EQ(Ask(*client, req::kRmConfigurationSave, save).result, 0u);
  EXPECT_EQ(Ask(*client, req::kActiveRmConfigurationGet, {}).payload, Handle(3));
  EXPECT_EQ(Ask(*client, req::kActiveRmConfigurationSet, bytes::Writer{}.U16(1).U32(5).Take()).payload.size(), 6u);
  EXPECT_EQ(Ask(*client, req::kDspConfigurationSave, Handle(0x1234)).result, 0u);
  EXPECT_EQ(csi_.CallsOf(CsiOp::kDspConfigurationSave).size(), 1u);
  EXPECT_EQ(Ask(*client, req::kDspConfigurationQuery, {}).result, 0u);
  EXPECT_EQ(Ask(*client, req::kDefaultGatewayCodecGet, {}).payload, (Bytes{0x10, 0, 0, 0}));
  EXPECT_EQ(Ask(*client, req::kDefaultGatewayCodecSet, bytes::Writer{}.U32(4).Take()).result, 0u);
  EXPECT_EQ(rm_.CallsOf(RmOp::kDefaultGatewayCodecSet)[0].args[0], 4);
  // Nothing is deferred here, so the same request that hangs in other tests is answered straight
  // away.
  Answer fw = Ask(*client, req::kFwResourcesReserve, bytes::Writer{}.U32(7).Take());
  ASSERT_EQ(fw.result, 0u);  // completed inside the call
  EXPECT_EQ(fw.payload.size(), 8u);
}

TEST_F(MediaTest, StopConditionsAndDetections) {
  auto client = Connect("vorx");
  const std::uint16_t h = Open(*client);
  MediaChannelConfig c = Task(kTaskG711U, kStreamCoding);
  c.stop_flags = 0x1;
  // The X is no valid digit and ends the list: 12X4 is stored as 12, and the 4 behind it is
  // dropped although it would be valid alone. The tone ids are cut the same way, from GZ to G.
  std::memcpy(c.dtmf_digits.data(), "12X4", 4);
  std::memcpy(c.tone_ids.data(), "GZ", 2);
  ASSERT_EQ(Configure(*client, h, c).result, 0u);
  MediaChannelConfig stored;
  ASSERT_EQ(MediaChannelGetConfig(h, &stored), 0);
  EXPECT_EQ(std::string(stored.dtmf_digits.data()), "12");
  EXPECT_EQ(std::string(stored.tone_ids.data()), "G");

  // Removes the notices and link calls left by the configure, so that what follows is caused by
  // the detections alone.
  client->Drain(100);
  csi_.ClearCalls();
  // 4 was cut from the stored digits, so it is passed on to the client but must not stop the
  // stream.
  for (char only_relayed : {'4'}) {
    const Bytes n = zebcsi::BuildDetectionNotice(0x2018, h, static_cast<std::uint8_t>(only_relayed));
    EXPECT_EQ(csi_.FireDetection(n), 0);
    std::optional<Bytes> got = client->WaitNotice(0x2018, 2000);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, n);
  }
  const Bytes silence = zebcsi::BuildDetectionNotice(0x2019, h, 's');
  EXPECT_EQ(csi_.FireDetection(silence), 0);
  ASSERT_TRUE(client->WaitNotice(0x2019, 2000));
  // Neither detection so far met a stop condition, so the stream flags were not touched.
  EXPECT_TRUE(csi_.CallsOf(CsiOp::kStreamFlags).empty());

  // 2 is in the stored list: the client gets the notice unchanged, and the link gets one stream
  // flags call as well.
  const Bytes two = zebcsi::BuildDetectionNotice(0x2018, h, '2');
  EXPECT_EQ(csi_.FireDetection(two), 0);
  std::optional<Bytes> relayed = client->WaitNotice(0x2018, 2000);
  ASSERT_TRUE(relayed);
  EXPECT_EQ(*relayed, two);
  auto flags = csi_.CallsOf(CsiOp::kStreamFlags);
  ASSERT_EQ(flags.size(), 1u);
  EXPECT_EQ(flags[0].args.back(), 2);  // the encoder stops
  // Two detections that are refused: one for a handle this test did not open, one with a notice
  // code that is not a detection for an open channel.
  EXPECT_EQ(CsiDetectionCallback(zebcsi::BuildDetectionNotice(0x2018, 92, '1')), err::kInvalidData);
  EXPECT_EQ(CsiDetectionCallback(zebcsi::BuildDetectionNotice(0x2011, h, '1')), err::kInvalidData);

  // Media data out: a bad handle, and a channel without a pipe.
  EXPECT_EQ(CsiPipeDataOutCallback(0, nullptr, 0), err::kInvalidHandle);
  EXPECT_EQ(CsiPipeDataOutCallback(h, nullptr, 0), err::kWriteFault);
}

TEST_F(MediaTest, AClientThatGoesReleasesItsChannelAndALateAnswerReachesNobody) {
  auto client = Connect("vorx");
  const std::uint16_t h = Open(*client);
  ASSERT_EQ(Configure(*client, h, Task(kTaskG711U)).result, 0u);
  rm_.SetDeferred(RmOp::kDspResourceReserve, true);
  Send(*client, req::kFwResourcesReserve, bytes::Writer{}.U32(7).Take());
  // Send does not wait, so the test must see the request in the table before it reads the tag;
  // otherwise LastTag could still return that of the task start.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return AsyncRequestCount() == 1; }, std::chrono::seconds(3)));
  // Has to come before the calls are cleared, since the tag is read from them.
  const std::uint32_t tag = LastTag();
  rm_.ClearCalls();
  csi_.ClearCalls();
  client->Close();
  // The call that the client is gone marks the end of the clean-up. The stop, release and close
  // are checked right after it with no further wait, so they have to be made before it.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return !rm_.CallsOf(RmOp::kClientGone).empty(); },
                                     std::chrono::seconds(3)));
  EXPECT_EQ(rm_.CallsOf(RmOp::kMediaTaskStop).size(), 1u);
  EXPECT_EQ(rm_.CallsOf(RmOp::kBandwidthRelease).size(), 1u);
  EXPECT_EQ(csi_.CallsOf(CsiOp::kChannelClose).size(), 1u);

  // A new client with the same file name is the likeliest wrong receiver. Its own messages are
  // drained first, so anything that arrives after the late completion would be a misdirected
  // answer.
  auto next = Connect("vorx");
  next->Drain(100);
  CompleteByEvent(tag);
  EXPECT_TRUE(next->Drain(300).empty());
  EXPECT_EQ(AsyncRequestCount(), 0u);
}

TEST_F(MediaTest, ChannelAndCodecTexts) {
  auto client = Connect("lym");
  Answer two = Ask(*client, req::kMediaChannelOpen, OpenPayload(128, 0x5));
  ASSERT_EQ(two.result, 0u);
  const std::uint16_t h = bytes::ReadLe16(two.payload.data());
  char text[128];
  // The text function takes an index that is one below the handle.
  ASSERT_EQ(MediaChannelText(text, sizeof text, h - 1u), 0);
  EXPECT_NE(std::string(text).find("/2)"), std::string::npos) << text;
  // A buffer of 31 bytes is refused outright; the text is not cut to fit.
  EXPECT_EQ(MediaChannelText(text, 31, h - 1u), err::kInvalidParameter);
  // The bits in the second argument bring out the rate, the echo canceller and SID parts of the
  // text, and the 2 becomes the frames per packet.
  ASSERT_EQ(CodecText(kTaskG723, (1u << 25) | 0x70, 2, text, sizeof text), 0);
  EXPECT_STREQ(text, "G723:6.3 2 fpp, ECan+NLP, SID");
  ASSERT_EQ(DeviceCodecText(kTaskG729, 0, 0, 0x0100000A, 5004, text, sizeof text), 0);
  // No device is known for the given address, so fixed words stand in its place; neither the
  // address nor the port is shown.
  EXPECT_STREQ(text, "Unknown device  G729");
  // Task type 0 means no task, so there is no codec to name and the call fails.
  EXPECT_EQ(CodecText(0, 0, 0, text, sizeof text), err::kInvalidParameter);
}

}  // namespace
}  // namespace kvt::zbm::testing

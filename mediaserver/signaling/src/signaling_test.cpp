/*
 * Drives the signalling channel requests end to end: a test client sends a request over the pipe,
 * the registered handler acts on the fake switch link and resource manager, and the test then
 * compares the answer, the recorded library calls, the notices and the log. The fake link's Fire
 * calls go the other way, feeding data, status and driver events into the callbacks that SetUp
 * installs. Some tests skip the pipe and call the channel, text and log functions directly. The
 * channel tables, client table, log options and link-lost flag are process-wide, so tables are
 * reset before each test and a test that depends on a flag sets it itself.
 */
#include "mediaserver/signaling/signaling.h"

#include <thread>

#include "mediaserver/core/main_queue.h"
#include "mediaserver/server/testing/fixture.h"
#include "mediaserver/signaling/signaling_tables.h"
#include "mediaserver/testsupport/client.h"
#include "mediaserver/tree/tree_model.h"
#include "platform/bytes.h"
#include "testsupport/wait.h"

namespace kvt::zbm::testing {
namespace {

using namespace std::chrono_literals;
using zbmtest::Answer;
using zbmtest::Client;
using zebcsi::Op;
namespace req = zbmwire::req;
namespace notice = zbmwire::notice;

// Through the real pipe, against the fake switch link and resource manager.
class SignalingTest : public ServerTest {
 protected:
  // The handlers are registered and the callbacks installed before any client exists, because the
  // pipe server starts only with the first Connect. Resource manager use is switched on here since
  // several tests count reserve and release calls; the reservation test turns it off again for its
  // last part.
  void SetUp() override {
    ServerTest::SetUp();
    TreeHandlersRegister();
    SignalingHandlersRegister();
    TreeViewCreate();
    SignalingTablesReset();
    g_use_resource_manager.store(1);
    zebcsi::Callbacks callbacks;
    callbacks.driver_event = CsiDriverEventCallback;
    callbacks.signaling_data = CsiSignalingDataCallback;
    ASSERT_EQ(csi_.Initialise(callbacks, &g_log_options), 0u);
  }
  // The pipe server stops first, so that no client request is served while the link, the internal
  // client and the tree go away beneath it. This also runs after tests that never called Connect
  // and so never started the server.
  void TearDown() override {
    PipeServerStop();
    csi_.Shutdown();
    InternalClientClear();
    TreeViewDestroy();
    ServerTest::TearDown();
  }

  // A connected client that identified as `file` (its kind comes from the
  // file name: "vorx" 2, "pxq" 4, "lym" 6).
  std::unique_ptr<Client> Connect(const std::string& file) {
    // The server starts with the first client and is reused by later ones, so one test can hold
    // several connections and a test without clients never opens the pipe.
    if (!serving_) {
      EXPECT_EQ(PipeServerStart(), 0);
      serving_ = true;
    }
    auto client = std::make_unique<Client>();
    EXPECT_EQ(client->Connect(), 0u);
    EXPECT_EQ(client->Identify(file), 0u);
    // Requests of one client run in order: once this is answered, the
    // identification has been handled.
    Ask(*client, req::kSignalingChannelQuery, Bytes{0, 0});
    return client;
  }
  // Finds the server's own entry for a connected client by its display name. A closed client no
  // longer matches, so a test that wants to inspect the entry after a disconnect must fetch the
  // pointer beforehand.
  static ClientRecord* Record(const std::string& file) {
    for (ClientRecord& c : g_clients) {
      if (c.connected.load() != 0 && c.display_name.Get() == file) return &c;
    }
    return nullptr;
  }

  // Sends one request and waits up to three seconds for the response with the same code and id.
  // Ids rise across all clients of a test, so a late response cannot be taken for a newer one. A
  // missing or malformed response is a non-fatal failure, and the caller goes on with whatever the
  // Answer holds.
  Answer Ask(Client& client, std::uint16_t code, const Bytes& payload) {
    const std::uint32_t id = ++request_id_;
    Answer answer;
    EXPECT_EQ(client.Request(code, id, payload), 0u);
    std::optional<Bytes> message = client.WaitResponse(zbmwire::ResponseCode(code), id, 3000);
    EXPECT_TRUE(message) << "no answer to " << code;
    if (message) {
      EXPECT_TRUE(zbmtest::ParseResponse(*message, &answer));
    }
    return answer;
  }
  // A handle travels as two bytes, low byte first: 5 becomes 05 00.
  static Bytes Handle(std::uint16_t h) {
    Bytes b;
    bytes::AppendLe16(&b, h);
    return b;
  }
  static std::uint16_t U16(const Bytes& b, std::size_t at) {
    std::uint16_t v = 0;
    EXPECT_TRUE(bytes::GetLe16(b, at, &v)) << "no u16 at " << at;
    return v;
  }
  // The request is a single type byte. A successful answer carries three 16-bit values: the type
  // at offset 0, the handle at 2 and the TN at 4.
  Answer Open(Client& client, std::uint8_t type) { return Ask(client, req::kSignalingChannelOpen, Bytes{type}); }
  // Opens a stimulus channel and gives its handle.
  std::uint16_t OpenStimulus(Client& client) {
    // Type 1 asks for a stimulus channel. If the answer is too short to hold a handle the result
    // is 0, which lies outside the stimulus range of 1 to 92.
    Answer a = Open(client, 1);
    EXPECT_EQ(a.result, 0u);
    return a.payload.size() >= 4 ? U16(a.payload, 2) : 0;
  }
  Answer Send(Client& client, std::uint16_t handle, const Bytes& data) {
    Bytes payload;
    EXPECT_EQ(zbmwire::EncodeSignalingDataSend(handle, data, &payload), 0u);
    return Ask(client, req::kSignalingDataSend, payload);
  }
  // Addresses the WELQ channel only; a test that configures another handle has to build its
  // payload by hand.
  Answer Configure(Client& client, zbmwire::WelqRanges ranges) {
    Bytes payload;
    zbmwire::EncodeSignalingChannelConfigure({zbmwire::kWelqHandle, ranges}, &payload);
    return Ask(client, req::kSignalingChannelConfigure, payload);
  }
  // The details are encoded into a record of their own, which is then embedded in the request. The
  // flags decide whether the name, the details or both are applied, so a test may pass an empty
  // value for the part it leaves alone.
  Answer DetailsSet(Client& client, std::uint16_t handle, std::uint16_t flags, std::string_view name,
                    const zbmwire::StimDetails& details) {
    Bytes record, payload;
    zbmwire::EncodeStimDetails(details, &record);
    zbmwire::EncodeSignalingChannelDetailsSet({handle, flags, name, record}, &payload);
    return Ask(client, req::kSignalingChannelDetailsSet, payload);
  }
  // The data of the WELQ data notices that came within `ms`.
  static std::vector<Bytes> WelqData(Client& client, int ms = 200) {
    // Everything that arrives in the time window is taken from the client, and messages other than
    // WELQ data are dropped. A test that also needs a status or resource notice must wait for it
    // before calling this.
    std::vector<Bytes> out;
    for (const Bytes& m : client.Drain(ms)) {
      if (zbmtest::NoticeCode(m) != notice::kSignalingData) continue;
      zbmwire::SignalingData data;
      const Bytes payload = zbmtest::NoticePayload(m);
      if (zbmwire::DecodeSignalingData(payload, &data) == 0 && data.handle == zbmwire::kWelqHandle)
        out.emplace_back(data.data.begin(), data.data.end());
    }
    return out;
  }

  // Connect itself uses up one id for its query, so with a single client the first request of the
  // test body has id 2.
  std::uint32_t request_id_ = 0;
  bool serving_ = false;
};

TEST_F(SignalingTest, TheWelqChannelIsOpenedOncePerClientAnswersItsStatusAndReopensAfterClose) {
  // The status is fired while nobody listens. The server has to remember it and hand it to the
  // client that opens the channel later, as FF FF for the handle followed by 07 00.
  ASSERT_EQ(csi_.FireWelqStatus(7), 0);
  auto client = Connect("vorx");
  Answer open = Open(*client, 0);
  ASSERT_EQ(open.result, 0u);
  EXPECT_EQ(open.payload, (Bytes{0, 0, 0xFF, 0xFF, 0, 0}));
  std::optional<Bytes> status = client->WaitNotice(notice::kSignalingStatus, 2000);
  ASSERT_TRUE(status);
  EXPECT_EQ(zbmtest::NoticePayload(*status), (Bytes{0xFF, 0xFF, 7, 0}));

  EXPECT_EQ(Open(*client, 0).result, err::kAlreadyInitialized);
  Answer query = Ask(*client, req::kSignalingChannelQuery, Handle(0xFFFF));
  ASSERT_EQ(query.result, 0u);
  // Twenty bytes: the handle, the sort and then 16 bytes of type ranges starting at offset 4.
  EXPECT_EQ(query.payload.size(), 20u);
  EXPECT_EQ(U16(query.payload, 2), 0u);  // sort 0: WELQ

  // The first close ends this client's listening, so the second close and the query find no
  // channel for it. The open after them shows that the earlier refusal came from the channel being
  // open, not from a limit of one open per connection.
  EXPECT_EQ(Ask(*client, req::kSignalingChannelClose, Handle(0xFFFF)).result, 0u);
  EXPECT_EQ(Ask(*client, req::kSignalingChannelClose, Handle(0xFFFF)).result, err::kInvalidHandle);
  EXPECT_EQ(Ask(*client, req::kSignalingChannelQuery, Handle(0xFFFF)).result, err::kInvalidHandle);
  EXPECT_EQ(Open(*client, 0).result, 0u);
  // Request 1 was the query inside Connect, so the first open is logged as 2 and the refused
  // second open as 3, with its result 1247 in decimal.
  EXPECT_TRUE(Logged("vorx (0) Req 2: signaling channel open - type = 0"));
  EXPECT_TRUE(Logged("vorx (0) Rsp 2: signaling channel open - result = 0, hChannel = FFFF, TN = 0000"));
  EXPECT_TRUE(Logged("vorx (0) Rsp 3: signaling channel open - result = 1247"));
}

TEST_F(SignalingTest, WelqDataReachesEachListenerThatItsTypeRangesAdmit) {
  auto ranged = Connect("vorx");
  auto all = Connect("pxq");
  auto deaf = Connect("h323gw");
  ASSERT_EQ(Open(*ranged, 0).result, 0u);
  ASSERT_EQ(Open(*all, 0).result, 0u);
  // Ranges are pairs of lowest and highest type, both ends included: 10 to 1F, and 72 alone. The
  // type compared is the first byte of a message.
  zbmwire::WelqRanges ranges{0x10, 0x1F, 0x72, 0x72};
  ASSERT_EQ(Configure(*ranged, ranges).result, 0u);
  // This client never opened the WELQ channel, so there is no listener whose ranges could be set.
  EXPECT_EQ(Configure(*deaf, ranges).result, err::kInvalidHandle);
  Answer query = Ask(*ranged, req::kSignalingChannelQuery, Handle(0xFFFF));
  ASSERT_EQ(query.payload.size(), 20u);
  EXPECT_TRUE(std::equal(ranges.begin(), ranges.end(), query.payload.begin() + 4));
  SetUpInternal();
  {
    // The internal client has no pipe to send an open request through, so its listener flag is set
    // directly, under the lock that guards the client's resources.
    std::lock_guard<std::mutex> lock(g_clients[kInternalClient].resource_lock);
    g_clients[kInternalClient].res.welq_listener = 1;
  }
  // Takes away what earlier steps queued, so that the lists compared below come from the six
  // messages alone.
  ranged->Drain(100);
  all->Drain(100);

  // The types sit on and just beyond the range ends: 10, 1F and 72 pass, while 0F, 20 and 73 fall
  // outside. The second byte numbers the messages, so a loss or a change of order shows in the
  // comparison.
  const std::vector<Bytes> sent = {{0x10, 1}, {0x0F, 2}, {0x1F, 3}, {0x20, 4}, {0x72, 5}, {0x73, 6}};
  for (const Bytes& data : sent) ASSERT_EQ(csi_.FireWelqData(data), 0);
  EXPECT_EQ(WelqData(*ranged), (std::vector<Bytes>{{0x10, 1}, {0x1F, 3}, {0x72, 5}}));
  EXPECT_EQ(WelqData(*all), sent);
  EXPECT_TRUE(WelqData(*deaf, 50).empty());
  // The internal client listens to everything, whatever the ranges.
  EXPECT_EQ(Received().size(), sent.size());
}

TEST_F(SignalingTest, StimulusDataGoesBothWaysAndAnotherClientsHandleGives6) {
  auto owner = Connect("vorx");
  auto other = Connect("pxq");
  const std::uint16_t h = OpenStimulus(*owner);
  // Stimulus handles run from 1 to 92. The upper limit also lets the expected payloads below write
  // the handle as one byte followed by a zero.
  ASSERT_TRUE(h >= 1 && h <= 92);
  std::optional<Bytes> status = owner->WaitNotice(notice::kSignalingStatus, 2000);
  ASSERT_TRUE(status);
  EXPECT_EQ(zbmtest::NoticePayload(*status), (Bytes{static_cast<std::uint8_t>(h), 0, 1, 0}));
  EXPECT_EQ(CsiChannelEntryGet(h).flags, kCsiHeldBySignaling);
  ASSERT_EQ(rm_.CallsOf(zebresmgr::Op::kSignalingReserve).size(), 1u);
  // The reservation names the client by its id, and the second argument is its category: 0 for
  // this kind, 1 for kind 6 as a later test shows.
  EXPECT_EQ(rm_.CallsOf(zebresmgr::Op::kSignalingReserve)[0].args,
            (std::vector<std::int64_t>{static_cast<std::int64_t>(ClientId(*Record("vorx"))), 0}));

  const Bytes keys = {0x99, 0x04, 0x01, 0x05};
  ASSERT_EQ(Send(*owner, h, keys).result, 0u);
  auto sends = csi_.CallsOf(Op::kSend);
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_EQ(sends[0].args[0], h);
  EXPECT_EQ(sends[0].data, keys);

  const Bytes display = {0x17, 0x05, 0x01, 'h', 'i'};
  ASSERT_EQ(csi_.FireChannelData(h, display), 0);
  std::optional<Bytes> data = owner->WaitNotice(notice::kSignalingData, 2000);
  ASSERT_TRUE(data);
  EXPECT_EQ(*data, zebcsi::BuildDataNotice(h, display));  // passed on unchanged

  // The other client may not use, close, describe or query the channel.
  EXPECT_EQ(Send(*other, h, keys).result, err::kInvalidHandle);
  EXPECT_EQ(Ask(*other, req::kSignalingChannelClose, Handle(h)).result, err::kInvalidHandle);
  EXPECT_EQ(DetailsSet(*other, h, 3, "taken", {}).result, err::kInvalidHandle);
  EXPECT_EQ(Ask(*other, req::kSignalingChannelQuery, Handle(h)).result, err::kInvalidHandle);
  // Still the owner's single send: the other client's attempt was turned down before it reached
  // the link.
  EXPECT_EQ(csi_.CallsOf(Op::kSend).size(), 1u);
  EXPECT_TRUE(Logged("Signaling data send failed - channel " + std::to_string(h) + " - error 6"));

  Answer query = Ask(*owner, req::kSignalingChannelQuery, Handle(h));
  ASSERT_EQ(query.result, 0u);
  EXPECT_EQ(U16(query.payload, 2), 1u);  // sort 1: stimulus
  // Two bytes of handle and 16 of ranges, so the payload is long enough to be read. The refusal is
  // therefore about the sort of channel: a stimulus channel has no type ranges.
  Bytes configure(18, 0);
  configure[0] = static_cast<std::uint8_t>(h);
  EXPECT_EQ(Ask(*owner, req::kSignalingChannelConfigure, configure).result, err::kNotSupported);
  EXPECT_EQ(Ask(*owner, req::kSignalingChannelClose, Handle(h)).result, 0u);
  EXPECT_FALSE(csi_.IsOpen(h));
  ASSERT_EQ(rm_.CallsOf(zebresmgr::Op::kSignalingRelease).size(), 1u);
  EXPECT_EQ(csi_.FireChannelData(h, display), static_cast<int>(err::kInvalidData));  // nobody owns it now
}

TEST_F(SignalingTest, WelqSendsNeedAListenerAndTheAddressQueryIsRefusedWith5) {
  auto client = Connect("vorx");
  const Bytes message = {0x72, 0x08, 1, 2, 3, 4, 5, 6};
  // The WELQ handle is the same fixed value for everyone, so the server must check that this
  // client has opened the channel; knowing the number is not enough.
  EXPECT_EQ(Send(*client, 0xFFFF, message).result, err::kInvalidHandle);
  ASSERT_EQ(Open(*client, 0).result, 0u);
  EXPECT_EQ(Send(*client, 0xFFFF, message).result, 0u);
  const Bytes address_query = {0x74, 0x0F, 0xFF, 0xFF, 0xEF, 0xFF, 0xFF, 0xFF, 0xC0, 0x03, 0x00, 0x0B, 0x00, 0x81};
  EXPECT_EQ(Send(*client, 0xFFFF, address_query).result, err::kAccessDenied);
  Bytes version_query = address_query;
  // Only byte 12 differs from the refused message, 06 in place of 00. This pins the refusal to
  // that one query and shows that its neighbours still pass.
  version_query[12] = 0x06;
  EXPECT_EQ(Send(*client, 0xFFFF, version_query).result, 0u);
  // The two sends are the plain message and the version query. The send before the open and the
  // address query never reached the link.
  EXPECT_EQ(csi_.CallsOf(Op::kSend).size(), 2u);
  EXPECT_TRUE(Logged("Signaling data send failed - channel 65535 - error 5"));

  // A length that passes the data received: 87, nothing sent.
  Bytes short_data = {0xFF, 0xFF, 10, 0, 0x72, 1};
  EXPECT_EQ(Ask(*client, req::kSignalingDataSend, short_data).result, err::kInvalidParameter);
  EXPECT_EQ(csi_.CallsOf(Op::kSend).size(), 2u);
  // The link's own refusal goes back to the client unchanged.
  csi_.SetResult(Op::kSend, err::kNotReady, 1);
  EXPECT_EQ(Send(*client, 0xFFFF, message).result, err::kNotReady);
}

// A payload cut off inside a fixed field gives 13. This differs from a complete header whose
// length promises too much data, which gives 87: here the data send stops after one byte of its
// two-byte length.
TEST_F(SignalingTest, PayloadsShorterThanTheirFieldsAreRefusedWith13) {
  auto client = Connect("vorx");
  ASSERT_EQ(Open(*client, 0).result, 0u);
  struct Case {
    std::uint16_t code;
    Bytes payload;
  };
  const Case cases[] = {
      {req::kSignalingChannelOpen, {}},          {req::kSignalingChannelClose, {0xFF}},
      {req::kSignalingChannelQuery, {}},         {req::kSignalingChannelConfigure, {0xFF, 0xFF, 0x10}},
      {req::kSignalingDataSend, {0xFF, 0xFF, 1}}, {req::kSignalingChannelDetailsSet, Bytes(99, 0)},
  };
  for (const Case& c : cases) {
    Answer a = Ask(*client, c.code, c.payload);
    EXPECT_EQ(a.result, err::kInvalidData) << c.code;
    EXPECT_TRUE(a.payload.empty()) << c.code;
  }
  // The listener's ranges stayed as they were: all types.
  Bytes all_types(20, 0);
  all_types[0] = all_types[1] = 0xFF;
  EXPECT_EQ(Ask(*client, req::kSignalingChannelQuery, Handle(0xFFFF)).payload, all_types);
  // An unknown type is a bad parameter, while type 3 is known but not offered, so the two get
  // different results.
  EXPECT_EQ(Open(*client, 7).result, err::kInvalidParameter);
  EXPECT_EQ(Open(*client, 3).result, err::kNotSupported);  // VDI
  EXPECT_TRUE(csi_.CallsOf(Op::kSend).empty());
}

TEST_F(SignalingTest, TheLineDialChannelIsForKinds6And13OnlyAndOneAtATime) {
  auto proxy = Connect("vorx");
  auto gateway = Connect("lym");
  auto dialer = Connect("linedial");
  // A client of the wrong kind gets the same result as for an unknown type, not an access error.
  EXPECT_EQ(Open(*proxy, 5).result, err::kInvalidParameter);
  Answer open = Open(*gateway, 5);
  ASSERT_EQ(open.result, 0u);
  const std::uint16_t h = U16(open.payload, 2);
  EXPECT_EQ(U16(open.payload, 0), 5u);
  // The handle must lie outside 1 to 92, since those numbers index the stimulus channels.
  EXPECT_FALSE(h >= 1 && h <= 92);
  EXPECT_EQ(LineDialHandle(), h);
  // This client's kind is allowed, as its successful open at the end proves; it is refused here
  // only because the one channel is taken.
  EXPECT_EQ(Open(*dialer, 5).result, err::kAlreadyInitialized);

  // Its data goes to its owner; others cannot send on it or close it.
  ASSERT_EQ(csi_.FireChannelData(h, Bytes{0x31, 0x32}), 0);
  EXPECT_TRUE(gateway->WaitNotice(notice::kSignalingData, 2000));
  EXPECT_EQ(Send(*dialer, h, Bytes{1}).result, err::kInvalidHandle);
  EXPECT_EQ(Ask(*dialer, req::kSignalingChannelClose, Handle(h)).result, err::kInvalidHandle);
  EXPECT_EQ(Send(*gateway, h, Bytes{1}).result, 0u);
  // The owner gets "not supported" where another client gets "invalid handle": ownership is
  // accepted, but query and details do not apply to this sort of channel.
  EXPECT_EQ(Ask(*gateway, req::kSignalingChannelQuery, Handle(h)).result, err::kNotSupported);
  EXPECT_EQ(DetailsSet(*gateway, h, 1, "x", {}).result, err::kNotSupported);

  // A close that the link refuses keeps the channel.
  csi_.SetResult(Op::kChannelClose, err::kNotReady, 1);
  EXPECT_EQ(Ask(*gateway, req::kSignalingChannelClose, Handle(h)).result, err::kNotReady);
  EXPECT_EQ(LineDialHandle(), h);
  EXPECT_EQ(Ask(*gateway, req::kSignalingChannelClose, Handle(h)).result, 0u);
  EXPECT_EQ(LineDialHandle(), 0u);
  EXPECT_EQ(Open(*dialer, 5).result, 0u);
}

// A channel entry carries one flag per user, media and signalling, and the link's channel is
// closed only when the last flag goes. The test releases in both orders: signalling first, then on
// a fresh channel media first.
TEST_F(SignalingTest, AVoiceChannelHeldByMediaIsSharedWithAKind6StimulusOpen) {
  std::uint16_t media = 0;
  ASSERT_EQ(CsiChannelOpenForMedia(0, 2, &media), 0);
  EXPECT_EQ(CsiChannelEntryGet(media).flags, kCsiHeldByMedia);
  std::uint16_t again = 0;
  // Media already holds its share of this channel, so a second media open is refused and cannot
  // count as another user.
  EXPECT_EQ(CsiChannelOpenForMedia(0, 2, &again), static_cast<int>(err::kAlreadyInitialized));
  const std::size_t opens = csi_.CallsOf(Op::kChannelOpen).size();

  auto gateway = Connect("lym");
  // The open finds the channel that media holds and joins it, so the handle is the same and the
  // link sees no new open. The reservation with the resource manager is still made.
  const std::uint16_t h = OpenStimulus(*gateway);
  EXPECT_EQ(h, media);
  EXPECT_EQ(csi_.CallsOf(Op::kChannelOpen).size(), opens);  // nothing new opened
  EXPECT_EQ(CsiChannelEntryGet(h).flags, kCsiHeldByMedia | kCsiHeldBySignaling);
  EXPECT_EQ(rm_.CallsOf(zebresmgr::Op::kSignalingReserve).back().args[1], 1);  // kind 6's category
  EXPECT_EQ(StimChannelEntryGet(h).reserved, 1u);

  // Either user's release keeps the channel open for the other.
  EXPECT_EQ(Ask(*gateway, req::kSignalingChannelClose, Handle(h)).result, 0u);
  EXPECT_TRUE(csi_.IsOpen(h));
  EXPECT_EQ(rm_.CallsOf(zebresmgr::Op::kSignalingRelease).back().args[1], 1);
  // The two errors differ: 13 means the channel exists but signalling holds no share of it, while
  // 6, further down, means the entry itself is gone.
  EXPECT_EQ(CsiChannelReleaseSignaling(h), static_cast<int>(err::kInvalidData));
  EXPECT_EQ(CsiChannelReleaseMedia(h), 0);
  EXPECT_FALSE(csi_.IsOpen(h));
  EXPECT_EQ(CsiChannelEntryGet(h).handle, 0u);
  EXPECT_EQ(CsiChannelReleaseMedia(h), static_cast<int>(err::kInvalidHandle));

  ASSERT_EQ(CsiChannelOpenForMedia(0, 2, &media), 0);
  const std::uint16_t s = OpenStimulus(*gateway);
  EXPECT_EQ(s, media);
  EXPECT_EQ(CsiChannelReleaseMedia(media), 0);
  EXPECT_TRUE(csi_.IsOpen(media));  // signalling still holds it
}

// The type decides how the first parameter is read. With type 2 it is a number handed to the link,
// where 5 is accepted and 28 refused with 87; with type 3 it is the TN of an open channel, and an
// unknown TN gives 13.
TEST_F(SignalingTest, MediaOpensFindTheirChannelByTnOrByTypeAndRefuseBadOnes) {
  struct Case {
    std::uint16_t parameter, type;
    int result;
  };
  const Case bad[] = {{28, 2, 87}, {0x0999, 3, 13}};
  for (const Case& c : bad) {
    std::uint16_t h = 0;
    EXPECT_EQ(CsiChannelOpenForMedia(c.parameter, c.type, &h), c.result) << c.parameter;
  }
  EXPECT_EQ(CsiChannelOpenForMedia(0, 2, nullptr), static_cast<int>(err::kInvalidParameter));
  std::uint16_t voice = 0, by_tn = 0, own = 0;
  ASSERT_EQ(CsiChannelOpenForMedia(5, 2, &voice), 0);
  EXPECT_EQ(csi_.CallsOf(Op::kChannelOpen).back().args[0], 5);  // TN in
  const std::uint16_t tn = CsiChannelGetTn(voice);
  // The lookup by TN does find the voice channel; the result says that media already holds it, in
  // contrast to the 13 for a TN that no channel has.
  EXPECT_EQ(CsiChannelOpenForMedia(tn, 3, &by_tn), static_cast<int>(err::kAlreadyInitialized));
  ASSERT_EQ(CsiChannelReleaseMedia(voice), 0);
  ASSERT_EQ(CsiChannelOpenForMedia(0, 5, &own), 0);
  EXPECT_EQ(csi_.CallsOf(Op::kChannelOpen).back().args[0], 0);
  // Handles just outside 1 to 92 yield TN 0 and must not be used as an index.
  EXPECT_EQ(CsiChannelGetTn(0), 0u);
  EXPECT_EQ(CsiChannelGetTn(93), 0u);
}

// A vanished client's channels are closed on the link one by one, but the resource manager hears a
// single "client gone" with the id and no release per channel.
TEST_F(SignalingTest, ADisconnectClosesEveryChannelOfTheClientWithoutSignallingReleases) {
  auto gateway = Connect("lym");
  ASSERT_EQ(Open(*gateway, 0).result, 0u);
  const std::uint16_t a = OpenStimulus(*gateway);
  const std::uint16_t b = OpenStimulus(*gateway);
  Answer dial = Open(*gateway, 5);
  ASSERT_EQ(dial.result, 0u);
  const std::uint16_t d = U16(dial.payload, 2);
  ClientRecord* record = Record("lym");
  ASSERT_NE(record, nullptr);
  // Record and id are fetched while the client is connected, because the lookup by name skips
  // closed entries.
  const std::uint32_t id = ClientId(*record);
  gateway->Close();
  // The server notices the broken pipe on its own time, so the test waits for both signs of the
  // clean-up before looking at the rest.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return record->connected.load() == 0 && LineDialHandle() == 0; }, 5s));
  for (std::uint16_t h : {a, b, d}) EXPECT_FALSE(csi_.IsOpen(h)) << h;
  EXPECT_EQ(StimChannelEntryGet(a).owner, nullptr);
  EXPECT_EQ(LineDialHandle(), 0u);
  EXPECT_TRUE(rm_.CallsOf(zebresmgr::Op::kSignalingRelease).empty());
  ASSERT_FALSE(rm_.CallsOf(zebresmgr::Op::kClientGone).empty());
  EXPECT_EQ(rm_.CallsOf(zebresmgr::Op::kClientGone)[0].args[0], id);
  std::lock_guard<std::mutex> lock(record->resource_lock);
  EXPECT_EQ(record->res.welq_listener, 0u);
  // The per-client table is indexed from zero, so handle 1 is entry 0.
  EXPECT_EQ(record->res.stim[a - 1].handle, 0u);
}

// The reservation comes first and the link's open second. If the open fails the reservation is
// released, one reserve and one release; if the reservation is refused the link is not asked at
// all.
TEST_F(SignalingTest, AFailedOpenGivesTheReservationBackAndAReservationRefusalIsTheResult) {
  auto client = Connect("vorx");
  csi_.SetResult(Op::kChannelOpen, err::kNoSystemResources, 1);
  EXPECT_EQ(Open(*client, 1).result, err::kNoSystemResources);
  EXPECT_EQ(rm_.CallsOf(zebresmgr::Op::kSignalingReserve).size(), 1u);
  EXPECT_EQ(rm_.CallsOf(zebresmgr::Op::kSignalingRelease).size(), 1u);
  rm_.SetResult(zebresmgr::Op::kSignalingReserve, err::kBusy, 1);
  const std::size_t opens = csi_.CallsOf(Op::kChannelOpen).size();
  EXPECT_EQ(Open(*client, 1).result, err::kBusy);
  EXPECT_EQ(csi_.CallsOf(Op::kChannelOpen).size(), opens);
  // Without the resource manager's reservations nothing is asked of it.
  g_use_resource_manager.store(0);
  rm_.ClearCalls();
  EXPECT_EQ(Open(*client, 1).result, 0u);
  EXPECT_TRUE(rm_.Calls().empty());
}

TEST_F(SignalingTest, DetailsMakeTheChannelTextAndReachTheLogWithoutLineBreaks) {
  g_log_options.store(kLogOptionsDefault | kLogDetails);
  auto proxy = Connect("vorx");
  const std::uint16_t h = OpenStimulus(*proxy);
  zbmwire::StimDetails d;
  std::copy_n("Online", 6, d.first_text.begin());
  std::copy_n("4711", 4, d.dn.begin());
  // The lowest byte is the first part of the address: C0, A8, 01, 0A reads 192.168.1.10.
  d.address1 = 0x0A01A8C0;  // 192.168.1.10
  d.port1 = 51000;
  // With a second address present, this port is shown and searched for in place of port1, which is
  // why the text has 51002 and a search for 51000 finds nothing.
  d.port1_two_address = 51002;
  d.address2 = 0x0200000A;  // 10.0.0.2
  d.port2 = 5004;
  d.flags = 0x3;
  // The line break inside the name must vanish, leaving "G.711forged line". Otherwise text chosen
  // by a client could begin a line of its own in the log.
  ASSERT_EQ(DetailsSet(*proxy, h, zbmwire::kDetailsSetName | zbmwire::kDetailsSetDetails, "G.711\r\nforged line", d)
                .result,
            0u);
  char text[128];
  ASSERT_EQ(StimChannelText(text, sizeof text, h - 1u), 0);
  char head[32];
  const std::uint16_t tn = CsiChannelGetTn(h);
  // The TN is shown with its two bytes swapped: a TN of 0102 hex prints as 201. The text functions
  // take the channel's index, one less than the handle printed before it.
  std::snprintf(head, sizeof head, "STIM %03X (%03X)", h, static_cast<unsigned>((tn >> 8) | ((tn & 0xFF) << 8)));
  EXPECT_EQ(std::string(text),
            std::string(head) + " Online 4711  192.168.1.10:51002<->10.0.0.2:5004  G.711forged line");
  EXPECT_TRUE(Logged("STIM " + std::string(head + 5, 3) + " details: " + text));
  for (const std::string& line : LogTexts()) EXPECT_NE(line, "forged line");

  // The tree shows the same text.
  bool shown = false;
  for (const TreeItem& item : TreeItems()) shown = shown || item.text == text;
  EXPECT_TRUE(shown);
  // The set is found by its address and two-address port.
  char name[64];
  EXPECT_EQ(DeviceNameByAddress(d.address1, 51002, name, sizeof name), 0);
  EXPECT_EQ(std::string(name), "DN 4711  G.711forged line");
  EXPECT_EQ(DeviceNameByAddress(d.address1, 51000, name, sizeof name), static_cast<int>(err::kNotFound));

  // Name only: the details stay.
  ASSERT_EQ(DetailsSet(*proxy, h, zbmwire::kDetailsSetName, "Offline", {}).result, 0u);
  ASSERT_EQ(StimChannelText(text, sizeof text, h - 1u), 0);
  EXPECT_EQ(std::string(text), std::string(head) + " Online 4711  192.168.1.10:51002<->10.0.0.2:5004  Offline");
  // Too small a buffer and an index past the last channel are both refused. Indexes run from 0 to
  // 91, so 92 is the first bad one.
  EXPECT_EQ(StimChannelText(text, 15, 0), static_cast<int>(err::kInvalidParameter));
  EXPECT_EQ(StimChannelText(text, sizeof text, 92), static_cast<int>(err::kInvalidParameter));
}

TEST_F(SignalingTest, NewDetailsResetTheTreeTextAndTellTheResourceMonitors) {
  auto proxy = Connect("vorx");
  const std::uint16_t h = OpenStimulus(*proxy);
  ClientRecord* owner = Record("vorx");
  ASSERT_NE(owner, nullptr);
  // Each stimulus channel has a fixed item number, the base plus its zero-based index, so handle 1
  // is the base itself.
  const std::uint32_t item_id = kItemStimulusBase + h - 1u;
  auto item_text = [item_id] {
    for (const TreeItem& item : TreeItems()) {
      // Top-level items are passed over, so only an item placed under another one can match the
      // number.
      if (item.parent != 0 && item.data == item_id) return item.text;
    }
    return std::string("(no item)");
  };
  const std::string before = item_text();
  // The owner watches its own resources.
  owner->resource_monitors.store(ClientBit(owner->index));
  ASSERT_EQ(DetailsSet(*proxy, h, zbmwire::kDetailsSetName, "Offline", {}).result, 0u);
  EXPECT_EQ(item_text(), before + "  Offline");

  std::optional<Bytes> changed = proxy->WaitNotice(notice::kResourceItemChanged, 2000);
  ASSERT_TRUE(changed);
  // The expected notice is the owner's index in two bytes, the item number in four, then the new
  // text with a closing zero byte.
  Bytes want = {static_cast<std::uint8_t>(owner->index), 0};
  zbmwire::AppendU32(&want, item_id);
  const std::string text = before + "  Offline";
  want.insert(want.end(), text.begin(), text.end());
  want.push_back(0);
  EXPECT_EQ(zbmtest::NoticePayload(*changed), want);
  EXPECT_FALSE(proxy->WaitNotice(notice::kResourceItemAdded, 100)) << "the item was changed, not added again";
}

TEST_F(SignalingTest, TextsOfFeatureApplicationsAndAddresses) {
  // A client of this kind gets the word IVR before its texts; the texts of the kind in the earlier
  // tests have no such word.
  auto app = Connect("pxq");
  const std::uint16_t h = OpenStimulus(*app);
  zbmwire::StimDetails d;
  std::copy_n("Queue1", 6, d.first_text.begin());
  std::copy_n("12345678", 8, d.dn.begin());  // a full field has no terminator
  d.address1 = 0x87654323;
  ASSERT_EQ(DetailsSet(*app, h, zbmwire::kDetailsSetDetails, "", d).result, 0u);
  char text[128];
  ASSERT_EQ(StimChannelText(text, sizeof text, h - 1u), 0);
  EXPECT_NE(std::string(text).find(") IVR Queue1 12345678"), std::string::npos) << text;

  struct Case {
    std::uint32_t a1, a2;
    std::uint16_t flags;
    const char* want;
  };
  // A zero address leaves out its end of the connection. Flag 1 draws the "<" and flag 2 the ">",
  // so both together give "<->". The port after the first address is 1 when it stands alone and 2
  // when the second address is there too.
  const Case cases[] = {
      {0, 0, 0, "P a b "},
      {0x0100007F, 0, 0, "P a b  127.0.0.1:1"},
      {0x0100007F, 0x0200007F, 1, "P a b  127.0.0.1:2<-127.0.0.2:3"},
      {0, 0x0200007F, 2, "P a b ->127.0.0.2:3"},
  };
  for (const Case& c : cases) {
    zbmwire::StimDetails x;
    x.first_text[0] = 'a';
    x.dn[0] = 'b';
    x.address1 = c.a1;
    x.port1 = 1;
    x.port1_two_address = 2;
    x.address2 = c.a2;
    x.port2 = 3;
    x.flags = c.flags;
    char out[64];
    AddressText(out, sizeof out, "P", x);
    EXPECT_EQ(std::string(out), c.want);
  }
}

TEST_F(SignalingTest, RecognisedWelqMessagesTurnOnTheRtpTraceAndLogStamps) {
  g_log_options.store(kLogOptionsDefault | kLogWelq);
  Bytes feature(12, 0);
  // Bytes 4 and 5 give the LAD digits 1203. Bytes 8 and 9 hold the feature code a half-byte at a
  // time: F is left out, 9 is itself, A stands for the star and 9 follows, which makes 9*9.
  feature[0] = 0x76;
  feature[4] = 0x12;
  feature[5] = 0x03;
  feature[8] = 0xF9;
  feature[9] = 0xA9;
  ASSERT_EQ(csi_.FireWelqData(feature), 0);
  EXPECT_TRUE(LogOn(kLogRtp));
  EXPECT_TRUE(Logged("Feature 9*9 invoked from LAD 1203"));
  EXPECT_TRUE(Logged("WELQ rx 76 00 00 00 12 03 00 00 F9 A9 00 00 "));
  // The trace is on for this run but kept out of the options to be stored, so a trigger from the
  // switch does not become a lasting setting.
  EXPECT_EQ(LogOptionsToStore() & kLogRtp, 0u);  // only the trigger set it

  // A stamp has the same code two bytes earlier than a feature message has, and its text begins at
  // offset 26. The line break in the text is dropped before logging.
  Bytes stamp(26, 0);
  stamp[0] = 0x76;
  stamp[4] = 0xF9;
  stamp[5] = 0xA9;
  stamp[11] = 12;
  const std::string text = "12:00 shift\nchange";
  stamp.insert(stamp.end(), text.begin(), text.end());
  ASSERT_EQ(csi_.FireWelqData(stamp), 0);
  EXPECT_TRUE(Logged("Logger stamp 12:00 shiftchange"));

  // Without the error bit nothing is recognised.
  g_log_options.store(kLogInformation);
  // A changed LAD keeps the line logged earlier from satisfying the check: only a new recognition
  // could write 4403. The message itself is still accepted with 0.
  feature[4] = 0x44;
  ASSERT_EQ(csi_.FireWelqData(feature), 0);
  EXPECT_FALSE(Logged("LAD 4403"));
  EXPECT_EQ(csi_.FireDriverEvent(zebcsi::BuildNotice(0x2099, {})), static_cast<int>(err::kNotSupported));
  EXPECT_EQ(csi_.FireDriverEvent(Bytes{2, 0, 9, 0, 0x11, 0x20}), static_cast<int>(err::kInvalidData));
}

TEST_F(SignalingTest, HexDumpsStopPast252Characters) {
  // The prefix takes 8 characters and each byte 3. After 81 bytes the line has 251 characters and
  // one more byte is added; at 254 it is past 252 and the dump ends, far short of the 200 bytes
  // given.
  Bytes data(200, 0xAB);
  LogHexDump("S001 rx ", data);
  std::string dump;
  for (const std::string& line : LogTexts()) {
    if (line.rfind("S001 rx ", 0) == 0) dump = line;
  }
  ASSERT_FALSE(dump.empty());
  EXPECT_GT(dump.size(), 252u);
  EXPECT_LE(dump.size(), 255u);
  EXPECT_EQ(dump.substr(8, 6), "AB AB ");
}

// Losing the link and being asked to exit are handled differently: the first breaks every client's
// pipe and stops serving, the second only posts a close message to the main loop.
TEST_F(SignalingTest, LinkLossClosesEveryClientAndTheExitRequestClosesTheWindow) {
  auto a = Connect("vorx");
  auto b = Connect("pxq");
  ASSERT_EQ(Open(*a, 0).result, 0u);
  // The flag is process-wide, so it is cleared before the event to make the check meaningful and
  // again before the exit part.
  g_link_lost.store(false);
  ASSERT_EQ(csi_.FireDriverEvent(zebcsi::BuildNotice(zebcsi::kNoticeLinkLost, {})), 0);
  EXPECT_TRUE(g_link_lost.load());
  EXPECT_TRUE(Logged("Driver lost connection with the KSU"));
  for (Client* c : {a.get(), b.get()}) {
    // The pipe breaks: whatever is left is read, then nothing more.
    while (c->Read(2000)) {
    }
    EXPECT_NE(c->Request(req::kSignalingChannelQuery, 1, Bytes{0, 0}), 0u);
  }
  Client late;
  EXPECT_NE(late.Connect(200), 0u);  // no client is served any more
  g_link_lost.store(false);

  // The loop must exist before the exit event, since the callback posts to it. The message is
  // collected here by hand, and it must be the only one.
  ASSERT_EQ(MainLoop().Init(), 0u);
  ASSERT_EQ(csi_.FireDriverEvent(zebcsi::BuildNotice(zebcsi::kNoticeExit, {})), 0);
  EXPECT_TRUE(Logged("Exiting due to a request from the driver"));
  std::vector<std::uint32_t> posted;
  MainLoop().DispatchPending([&](const msgloop::Message& m) { posted.push_back(m.id); });
  EXPECT_EQ(posted, (std::vector<std::uint32_t>{msgloop::kClose}));
}

}  // namespace
}  // namespace kvt::zbm::testing

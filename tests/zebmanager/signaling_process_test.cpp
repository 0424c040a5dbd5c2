// Signalling channels and the switch query of a real zebmanager against
// kvt-core-emu, seen by a raw pipe client and by VORX's own library.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "mediaserver/testsupport/client.h"
#include "outside/zbm_wire.h"
#include "outside/zebapi.h"
#include "outside/zebresmgr.h"
#include "platform/bytes.h"
#include "platform/registry.h"
#include "sim/core_control.h"
#include "testsupport/temp_root.h"
#include "testsupport/wait.h"
#include "zbmtest/process.h"

namespace kvt {
namespace {

using namespace std::chrono_literals;
using zbmtest::Answer;
using zbmtest::Bytes;
using zbmtest::Client;
namespace req = zbmwire::req;
namespace notice = zbmwire::notice;

// Written by the switch configuration test before zebmanager starts, to fix the published address
// it expects back.
constexpr const char* kConfigKey = "SYSTEM\\CurrentControlSet\\Services\\ZebManager\\Configuration";
constexpr std::uint16_t kWelq = zbmwire::kWelqHandle;

// Runs a real zebmanager against an emulated core in a private root for each test. StartBoth
// brings the pair up, control_ steers the core and reads its journal, and Connect, Ask, Send and
// DataOn play the pipe clients.
class SignalingProcessTest : public ::testing::Test {
 protected:
  // The core with `core_args`, told `commands` before zebmanager starts.
  void StartBoth(const std::vector<std::string>& core_args = {}, const std::vector<std::string>& commands = {}) {
    ASSERT_TRUE(programs_.StartCore(core_args));
    ASSERT_EQ(control_.Connect(5000), 0u);
    // The commands run before zebmanager exists, so its start-up queries already meet the core
    // state they set.
    for (const std::string& command : commands) ASSERT_EQ(control_.Run(command), 0u) << command;
    programs_.StartZebManager();
    // Start-up is over once this line is logged; tests that need to act in the middle of start-up
    // start the programs themselves.
    ASSERT_TRUE(programs_.WaitLog("ZBM started", 20s)) << Log();
  }
  // Runs while root_ still exists, since gtest destroys the fixture's members after TearDown.
  void TearDown() override { registry::CloseDatabase(); }

  std::string Log() const { return programs_.Log(); }
  std::vector<std::string> LogTexts() const { return programs_.LogTexts(); }

  // A connected client identified as `file`.
  std::unique_ptr<Client> Connect(const std::string& file) {
    // Failures are recorded with EXPECT, so the caller gets a client object even when connecting
    // or identifying failed.
    auto client = std::make_unique<Client>();
    EXPECT_EQ(client->Connect(5000), 0u);
    EXPECT_EQ(client->Identify(file), 0u);
    return client;
  }
  // Sends one request and waits up to 5 seconds for the response with the same code and id. When
  // none comes, the test is marked failed and the default Answer is returned.
  Answer Ask(Client& client, std::uint16_t code, const Bytes& payload = {}) {
    const std::uint32_t id = ++request_id_;
    Answer answer;
    EXPECT_EQ(client.Request(code, id, payload), 0u);
    std::optional<Bytes> message = client.WaitResponse(zbmwire::ResponseCode(code), id, 5000);
    EXPECT_TRUE(message) << "no answer to " << code;
    if (message) {
      EXPECT_TRUE(zbmtest::ParseResponse(*message, &answer));
    }
    return answer;
  }
  // The result is zebmanager's answer to the send; whether the data reached the core has to be
  // checked in the core's journal.
  Answer Send(Client& client, std::uint16_t handle, const Bytes& data) {
    Bytes payload;
    zbmwire::EncodeSignalingDataSend(handle, data, &payload);
    return Ask(client, req::kSignalingDataSend, payload);
  }
  // The data of the 0x2011 notices on `handle` that come within `ms`.
  static std::vector<Bytes> DataOn(Client& client, std::uint16_t handle, int ms) {
    // Everything drained in this time is consumed, and messages that are not data on `handle` are
    // dropped. Two calls in a row on one client therefore cannot split the same traffic between
    // two handles.
    std::vector<Bytes> out;
    for (const Bytes& m : client.Drain(ms)) {
      zbmwire::SignalingData data;
      const Bytes payload = zbmtest::NoticePayload(m);
      if (zbmtest::NoticeCode(m) == notice::kSignalingData && zbmwire::DecodeSignalingData(payload, &data) == 0 &&
          data.handle == handle)
        out.emplace_back(data.data.begin(), data.data.end());
    }
    return out;
  }
  // Four digits, as handles are written both in the core's commands and in its journal lines.
  static std::string Hex4(std::uint16_t v) { return bytes::HexNumber(v, 4); }

  // Declared before programs_, which takes its path; destruction runs the other way, so the
  // programs are stopped before the root goes.
  testsupport::TempRoot root_;
  zbmtest::Processes programs_{root_.path()};
  sim::CoreControl control_;
  // Shared by all clients of a test and incremented before use, so the first id is 1 and no two
  // requests sent through it carry the same one.
  std::uint32_t request_id_ = 0;
};

// Whether the log lines begin with each of `wanted`, one after the other
// (other lines may come between).
testing::AssertionResult InOrder(const std::vector<std::string>& texts, const std::vector<std::string>& wanted) {
  // The search moves forward from the last match, so a wanted line that occurs only earlier in the
  // log counts as missing.
  auto line = texts.begin();
  for (const std::string& want : wanted) {
    line = std::find_if(line, texts.end(), [&want](const std::string& text) { return text.starts_with(want); });
    if (line == texts.end()) return testing::AssertionFailure() << "not in its place: \"" << want << "\"";
    // Steps past the match, so one log line cannot satisfy two wanted entries.
    ++line;
  }
  return testing::AssertionSuccess();
}

std::size_t Count(const std::vector<std::string>& texts, const std::string& prefix) {
  std::size_t n = 0;
  // rfind with position 0 can match at the start of the text alone, which makes this a prefix
  // test.
  for (const std::string& text : texts) n += text.rfind(prefix, 0) == 0 ? 1 : 0;
  return n;
}

TEST_F(SignalingProcessTest, StartUpAsksTheCoreForItsVersionAndEveryClientAddressInOrder) {
  // The core is given its release in decimal and the log shows it in hexadecimal: 70 is 0x46,
  // hence \"release 46\" below.
  StartBoth({}, {"version release=70 variation=3 index=1 language=2 kx64=5"});
  const std::vector<std::string> texts = LogTexts();
  EXPECT_TRUE(InOrder(texts, {"Switch version: WELQ release 46, variation 03, KX64 configuration 5",
                              "Adding client address: 0401 0001 (response count = 1)",
                              "Requested 92 client addresses", "Finished collecting client addresses",
                              "Published IP address", "RM status - DSP tasks preloaded",
                              "Listen for clients - 31 pipe instances"}))
      << Log();
  EXPECT_EQ(Count(texts, "Adding client address: "), 92u);
  // The last of the 92 addresses: 92 is 0x5C, which gives 045C 005C where the first was 0401 0001.
  EXPECT_EQ(Count(texts, "Adding client address: 045C 005C (response count = 92)"), 1u);
  EXPECT_EQ(Count(texts, "Unable to get client IDs"), 0u);
  EXPECT_EQ(Count(texts, "No response to software version query"), 0u);
  // Every address went to the resource manager; the query's channels were
  // given back and its reservations with them.
  const std::string rm = testsupport::ReadFile(root_.logs() / "zebresmgr.journal");
  std::size_t added = 0;
  // Searching on from at + 1 finds the next call, so each journalled call is counted once.
  for (std::size_t at = rm.find("AddClientAddress("); at != std::string::npos; at = rm.find("AddClientAddress(", at + 1))
    ++added;
  EXPECT_EQ(added, 92u) << rm;
  std::vector<std::string> lines;
  ASSERT_EQ(control_.Run("state", &lines), 0u);
  ASSERT_FALSE(lines.empty());
  // Only the VDI multiplexer's messaging channel stays open (release 70).
  EXPECT_NE(lines[0].find("channels=1"), std::string::npos) << lines[0];
}

TEST_F(SignalingProcessTest, ACoreWithoutAddressesLeavesStartUpWithoutClientIds) {
  // With no addresses to hand out and four channels, start-up still has to finish. It logs 4
  // requested addresses, one for each channel, and goes on without client ids. Release 67 is 0x43
  // in the log.
  StartBoth({"--addresses", "0", "--channels", "4"}, {"version release=67"});
  EXPECT_TRUE(InOrder(LogTexts(), {"Switch version: WELQ release 43", "Requested 4 client addresses",
                                   "Finished collecting client addresses", "Unable to get client IDs",
                                   "ZBM started"}))
      << Log();
  // Release 67 asks for addresses in the short form, on each channel.
  const std::string journal = testsupport::ReadFile(root_.logs() / "kvt-core-emu.journal");
  std::size_t queries = 0;
  // The 40 hexadecimal digits are the 20 bytes that len= announces; matching both pins the whole
  // message, not just its beginning.
  const std::string short_form = "len=20 data=7414FFFFEFFFFFFFC003000B0081000000000001";
  for (std::size_t at = journal.find(short_form); at != std::string::npos; at = journal.find(short_form, at + 1))
    ++queries;
  // One query on each of the four channels given to the core above.
  EXPECT_EQ(queries, 4u) << journal;
}

TEST_F(SignalingProcessTest, APipeClientGetsTheSwitchConfigurationWelqAndStimulusChannels) {
  {
    registry::Key key;
    ASSERT_EQ(registry::CreateKey(kConfigKey, &key), 0u);
    ASSERT_EQ(key.SetDword("PublishedIpAddress", 0x7F000001), 0u);
  }
  // Closed here so that the write is finished with before zebmanager, a separate process, starts.
  registry::CloseDatabase();
  StartBoth({}, {"version language=3 kx64=7"});
  auto a = Connect("vorx");
  auto b = Connect("pxq");

  Answer config = Ask(*a, req::kSwitchConfiguration);
  ASSERT_EQ(config.result, 0u);
  // The size is asserted first because the checks below index as far as the last byte.
  ASSERT_EQ(config.payload.size(), 136u);
  EXPECT_EQ(Bytes(config.payload.begin(), config.payload.begin() + 4), (Bytes{127, 0, 0, 1}));
  EXPECT_EQ(config.payload[4], 2u);  // switch type 2 from the core
  // Bytes 62 and 127 are the language and kx64 values given to the core in StartBoth, 3 and 7.
  EXPECT_EQ(config.payload[62], 3u);
  EXPECT_EQ(config.payload[127], 7u);
  EXPECT_EQ(Bytes(config.payload.begin() + 128, config.payload.end()), (Bytes{51, 0, 1, 0, 0x98, 0x01, 0xF4, 0x0F}));

  // WELQ: once per client; B takes every type, A only 0x72.
  ASSERT_EQ(Ask(*a, req::kSignalingChannelOpen, {0}).result, 0u);
  // The refusal is per client: A's second open gets 1247, while B's first one on the next line
  // succeeds.
  EXPECT_EQ(Ask(*a, req::kSignalingChannelOpen, {0}).result, 1247u);
  ASSERT_EQ(Ask(*b, req::kSignalingChannelOpen, {0}).result, 0u);
  Bytes configure;
  // A range is a first and a last type, both included, so {0x72, 0x72} lets through exactly one
  // type.
  zbmwire::EncodeSignalingChannelConfigure({kWelq, {0x72, 0x72}}, &configure);
  ASSERT_EQ(Ask(*a, req::kSignalingChannelConfigure, configure).result, 0u);
  // Empties both pipes so that the comparisons below see just the two messages sent next.
  a->Drain(100);
  b->Drain(100);
  ASSERT_EQ(control_.Run("welq 72AA"), 0u);
  ASSERT_EQ(control_.Run("welq 10BB"), 0u);
  EXPECT_EQ(DataOn(*a, kWelq, 500), (std::vector<Bytes>{{0x72, 0xAA}}));
  // B has not configured its channel, so it gets both messages, in the order the core sent them. A
  // gets 72AA and not 10BB.
  EXPECT_EQ(DataOn(*b, kWelq, 500), (std::vector<Bytes>{{0x72, 0xAA}, {0x10, 0xBB}}));

  // The address query is the start-up's; clients are refused it on WELQ.
  const Bytes address_query = {0x74, 0x0F, 0xFF, 0xFF, 0xEF, 0xFF, 0xFF, 0xFF, 0xC0, 0x03, 0x00, 0x0B, 0x00, 0x81};
  // A has WELQ open and would be allowed to send, so the 5 comes from what is sent.
  EXPECT_EQ(Send(*a, kWelq, address_query).result, 5u);

  // A stimulus channel: data both ways; B may not use it.
  Answer open = Ask(*a, req::kSignalingChannelOpen, {1});
  ASSERT_EQ(open.result, 0u);
  // Guards the two reads below: the handle is at offset 2 and the TN at offset 4, both
  // little-endian.
  ASSERT_EQ(open.payload.size(), 6u);
  const std::uint16_t h = bytes::ReadLe16(&open.payload[2]);
  EXPECT_NE(bytes::ReadLe16(&open.payload[4]), 0);  // the TN
  // Journal position before the send; the waits below pass it so that older lines cannot satisfy
  // them.
  const std::uint64_t before = control_.LastSeq();
  ASSERT_EQ(Send(*a, h, {0x99, 0x04, 0x01, 0x05}).result, 0u);
  EXPECT_TRUE(control_.WaitForJournal({"rx send handle=" + Hex4(h), "data=99040105 result=0"}, 3s, before));
  ASSERT_EQ(control_.Run("data " + Hex4(h) + " 17050168"), 0u);
  EXPECT_EQ(DataOn(*a, h, 500), (std::vector<Bytes>{{0x17, 0x05, 0x01, 0x68}}));
  // The handle is valid but belongs to A, so B's send and its close below are both refused with 6.
  EXPECT_EQ(Send(*b, h, {0x99}).result, 6u);
  // The handle travels as two bytes, low byte first; the fixed 0 as high byte fits handles below
  // 256.
  EXPECT_EQ(Ask(*b, req::kSignalingChannelClose, {static_cast<std::uint8_t>(h), 0}).result, 6u);
  EXPECT_TRUE(DataOn(*b, h, 100).empty());
  // Result 0 also shows that B's refused close left the channel open for its owner.
  ASSERT_EQ(Ask(*a, req::kSignalingChannelClose, {static_cast<std::uint8_t>(h), 0}).result, 0u);
  EXPECT_TRUE(control_.WaitForJournal({"rx close handle=" + Hex4(h), "result=0"}, 3s, before));
}

TEST_F(SignalingProcessTest, DataSendsOfManyClientsReachTheCoreInEachClientsOrderAndARefusalIsAnswered) {
  StartBoth();
  auto a = Connect("vorx");
  auto b = Connect("pxq");
  const Answer open_a = Ask(*a, req::kSignalingChannelOpen, {1});
  const Answer open_b = Ask(*b, req::kSignalingChannelOpen, {1});
  ASSERT_EQ(open_a.result, 0u);
  ASSERT_EQ(open_b.result, 0u);
  const std::uint16_t ha = bytes::ReadLe16(&open_a.payload[2]);
  const std::uint16_t hb = bytes::ReadLe16(&open_b.payload[2]);

  // The core's refusal is the client's answer, and logged.
  ASSERT_EQ(control_.Run("fail send 31 1"), 0u);
  EXPECT_EQ(Send(*a, ha, {0x55}).result, 31u);
  EXPECT_TRUE(programs_.WaitLog("Signaling data send failed - channel " + std::to_string(ha) + " - error 31"))
      << Log();

  // Both clients ask without waiting for answers; every send is answered 0
  // and each client's data reaches the core in the order it was asked.
  const std::uint64_t before = control_.LastSeq();
  constexpr int kEach = 6;
  std::vector<std::uint32_t> ids_a, ids_b;
  for (int i = 0; i < kEach; ++i) {
    // The requests alternate A, B, A, B, six from each, so zebmanager has work from both clients
    // pending together.
    for (auto [client, handle, ids] : {std::tuple{a.get(), ha, &ids_a}, std::tuple{b.get(), hb, &ids_b}}) {
      Bytes payload;
      // The second byte is the running number, which lets the order be read back from the journal
      // as E000 to E005.
      zbmwire::EncodeSignalingDataSend(handle, Bytes{0xE0, static_cast<std::uint8_t>(i)}, &payload);
      ids->push_back(++request_id_);
      ASSERT_EQ(client->Request(req::kSignalingDataSend, ids->back(), payload), 0u);
    }
  }
  // Answers are collected after all twelve requests are out; the ids saved above match each answer
  // to its request.
  for (auto [client, ids] : {std::pair{a.get(), &ids_a}, std::pair{b.get(), &ids_b}}) {
    for (std::uint32_t id : *ids) {
      std::optional<Bytes> message = client->WaitResponse(zbmwire::ResponseCode(req::kSignalingDataSend), id, 5000);
      ASSERT_TRUE(message) << id;
      Answer answer;
      ASSERT_TRUE(zbmtest::ParseResponse(*message, &answer));
      EXPECT_EQ(answer.result, 0u) << id;
    }
  }
  for (std::uint16_t handle : {ha, hb}) {
    std::vector<std::string> seen;
    for (const std::string& line : control_.Journal(before)) {
      auto at = line.find("rx send handle=" + Hex4(handle));
      auto data = line.find("data=");
      // Nine characters are \"data=\" plus the four digits of the two bytes sent.
      if (at != std::string::npos && data != std::string::npos) seen.push_back(line.substr(data, 9));
    }
    std::vector<std::string> wanted;
    // Appending the decimal number gives the right hexadecimal digits as long as kEach is at most
    // 10.
    for (int i = 0; i < kEach; ++i) wanted.push_back("data=E00" + std::to_string(i));
    // Order is compared for each handle on its own; how the two clients' sends interleave at the
    // core is left open.
    EXPECT_EQ(seen, wanted) << "handle " << handle;
  }
}

TEST_F(SignalingProcessTest, LinkLossClosesEveryClientAndTheDriversExitEndsTheProgram) {
  StartBoth();
  std::vector<std::unique_ptr<Client>> clients;
  // The three clients differ on purpose: the first gets WELQ, the second a stimulus channel, and
  // the third opens nothing. The link loss has to close them all.
  for (const char* file : {"vorx", "pxq", "zbmmon"}) clients.push_back(Connect(file));
  ASSERT_EQ(Ask(*clients[0], req::kSignalingChannelOpen, {0}).result, 0u);
  ASSERT_EQ(Ask(*clients[1], req::kSignalingChannelOpen, {1}).result, 0u);

  ASSERT_EQ(control_.Run("linklost"), 0u);
  ASSERT_TRUE(programs_.WaitLog("Driver lost connection with the KSU")) << Log();
  for (auto& client : clients) {
    // Whatever was on its way is read; then the pipe is closed.
    std::size_t messages = 0;
    while (client->Read(3000)) ++messages;
    // An upper bound, since how many notices were already under way is not fixed.
    EXPECT_LT(messages, 10u);
    EXPECT_NE(client->Request(req::kSignalingChannelQuery, 1, Bytes{0xFF, 0xFF}), 0u);
  }
  Client late;
  // The loss also shuts out newcomers: zebmanager still runs here but takes no new client.
  EXPECT_NE(late.Connect(300), 0u);

  ASSERT_EQ(control_.Run("exit"), 0u);
  // The core's exit command ends zebmanager too, and with code 0, although the link was lost
  // before.
  EXPECT_EQ(programs_.zebmanager()->Wait(10s), 0) << programs_.zebmanager()->Output();
  EXPECT_TRUE(InOrder(LogTexts(), {"Driver lost connection with the KSU", "Exiting due to a request from the driver",
                                   "ZBM terminated"}))
      << Log();
  // After the link was lost the manager is stopped as aborted.
  const std::string rm = testsupport::ReadFile(root_.logs() / "zebresmgr.journal");
  EXPECT_NE(rm.find("Stop(0)"), std::string::npos) << rm;
}

// ---- VORX's view, through ZebApi -------------------------------------------------------

struct Events {
  // Guards all. OnEvent fills the list and WaitEvent and EventAt read it under this lock.
  std::mutex mutex;
  std::condition_variable changed;
  // Grows at the end and is not cleared, so an index from WaitEvent keeps naming the same event.
  std::vector<Bytes> all;
};
// Global because OnEvent is a plain function whose sole argument is the event.
Events g_events;

// Copies the event's bytes into the list before returning, so the test can look at them later
// without the library's object.
int OnEvent(const ZbmEvent* event) {
  const zbmwire::Bytes bytes = ZbmEventBytes(*event);
  std::lock_guard<std::mutex> lock(g_events.mutex);
  g_events.all.emplace_back(bytes.begin(), bytes.end());
  g_events.changed.notify_all();
  return 0;
}

// The first event, at or after `from`, of `type` (and request id when
// given); its index.
std::optional<std::size_t> WaitEvent(std::uint16_t type, std::optional<std::uint32_t> id = std::nullopt,
                                     std::size_t from = 0, std::chrono::milliseconds timeout = 5s) {
  // The predicate runs under the lock and rescans from `from` after each wake-up, so events that
  // came before the call are found as well. A timeout gives no value.
  std::unique_lock<std::mutex> lock(g_events.mutex);
  std::optional<std::size_t> found;
  g_events.changed.wait_for(lock, timeout, [&] {
    for (std::size_t i = from; i < g_events.all.size(); ++i) {
      const Bytes& e = g_events.all[i];
      // The type is the little-endian word at bytes 4 and 5, so anything shorter than 6 bytes
      // cannot be read and is passed over.
      if (e.size() < 6 || bytes::ReadLe16(&e[4]) != type) continue;
      zbmwire::Response response;
      // With an id given, an event that does not decode as a response is skipped; waits for
      // notices therefore leave the id out.
      if (id && (zbmwire::DecodeResponse(e, &response) != 0 || response.request_id != *id)) continue;
      found = i;
      return true;
    }
    return false;
  });
  return found;
}

// Returns a copy, because a reference could dangle when OnEvent makes the vector grow after the
// lock is released.
Bytes EventAt(std::size_t i) {
  std::lock_guard<std::mutex> lock(g_events.mutex);
  return g_events.all.at(i);
}

TEST_F(SignalingProcessTest, ALinkLostDuringStartUpLeavesThePipeUnserved) {
  // The resource manager's first step is slow, so the loss comes while
  // start-up waits for it, before the pipe is made.
  ::setenv(zebresmgr::kStatusStepsVariable, "1500,50,50", 1);
  // StartBoth does not fit here, as it returns after \"ZBM started\", when the moment to lose the
  // link has passed.
  ASSERT_TRUE(programs_.StartCore());
  ASSERT_EQ(control_.Connect(5000), 0u);
  programs_.StartZebManager();
  ::unsetenv(zebresmgr::kStatusStepsVariable);
  // Once this is logged, start-up goes on to the resource manager, whose slow first step leaves
  // time for the command below.
  ASSERT_TRUE(programs_.WaitLog("Finished collecting client addresses", 10s)) << Log();
  ASSERT_EQ(control_.Run("linklost"), 0u);
  ASSERT_TRUE(programs_.WaitLog("ZBM started", 10s)) << Log();
  // Zero instances where a normal start listens with 31: start-up runs to its end but serves
  // nobody.
  EXPECT_TRUE(InOrder(LogTexts(), {"Driver lost connection with the KSU", "Listen for clients - 0 pipe instances"}))
      << Log();
  Client late;
  EXPECT_NE(late.Connect(300), 0u);
  ASSERT_EQ(control_.Run("exit"), 0u);
  EXPECT_EQ(programs_.zebmanager()->Wait(10s), 0) << programs_.zebmanager()->Output();
}

TEST_F(SignalingProcessTest, VorxThroughZebApiOpensItsChannelsExchangesDataAndSeesOneDisconnectOnLinkLoss) {
  StartBoth({}, {"version language=9"});
  // From here on answers and notices arrive through OnEvent; the calls below return just whether
  // the request was taken.
  ASSERT_EQ(ZebApiConnect("", OnEvent), 0u);

  // The WELQ channel, set up for the kinds VORX takes.
  ASSERT_EQ(ZebApiOpenSignalingChannel(0, 0), 0u);
  // The calls for WELQ and for the configuration all use request id 0, so it is the response type
  // that tells their answers apart.
  std::optional<std::size_t> welq = WaitEvent(0x1011, 0);
  ASSERT_TRUE(welq);
  zbmwire::Response response;
  const Bytes welq_event = EventAt(*welq);
  ASSERT_EQ(zbmwire::DecodeResponse(welq_event, &response), 0u);
  ASSERT_EQ(response.result, 0u);
  // Laid out like the raw client's answer: type 0, handle 0xFFFF for WELQ, and a TN of 0, where a
  // stimulus channel has a nonzero one.
  EXPECT_EQ(Bytes(response.payload.begin(), response.payload.end()), (Bytes{0, 0, 0xFF, 0xFF, 0, 0}));
  // Pairs of first and last type: 0x72, 0x74 and 0x6B, each a range of one. The other five pairs
  // stay zero.
  const std::uint8_t ranges[16] = {0x72, 0x72, 0x74, 0x74, 0x6B, 0x6B};
  ASSERT_EQ(ZebApiConfigureWelqChannel(0, kWelq, ranges), 0u);
  std::optional<std::size_t> configured = WaitEvent(0x1014, 0);
  ASSERT_TRUE(configured);
  const Bytes configured_event = EventAt(*configured);
  ASSERT_EQ(zbmwire::DecodeResponse(configured_event, &response), 0u);
  EXPECT_EQ(response.result, 0u);

  // The switch configuration: the published address at 0, the language at 62.
  ASSERT_EQ(ZebApiSwitchConfiguration(0), 0u);
  std::optional<std::size_t> config = WaitEvent(0x1001, 0);
  ASSERT_TRUE(config);
  const Bytes config_event = EventAt(*config);
  ASSERT_EQ(zbmwire::DecodeResponse(config_event, &response), 0u);
  ASSERT_EQ(response.result, 0u);
  ASSERT_EQ(response.payload.size(), 136u);
  // No published address was configured in this test, so its value is open and it just has to be
  // nonzero.
  EXPECT_NE(Bytes(response.payload.begin(), response.payload.begin() + 4), Bytes(4, 0));
  EXPECT_EQ(response.payload[62], 9u);

  // A stimulus channel for set index 17, its port in the answer.
  ASSERT_EQ(ZebApiOpenSignalingChannel(17, 1), 0u);
  // The set index was passed as the request id and comes back in the answer, which is how it finds
  // its set.
  std::optional<std::size_t> stim = WaitEvent(0x1011, 17);
  ASSERT_TRUE(stim);
  const Bytes stim_event = EventAt(*stim);
  ASSERT_EQ(zbmwire::DecodeResponse(stim_event, &response), 0u);
  ASSERT_EQ(response.result, 0u);
  zbmwire::SignalingChannelOpenReply reply;
  ASSERT_EQ(zbmwire::DecodeSignalingChannelOpenReply(response.payload, &reply), 0u);
  EXPECT_EQ(reply.type, 1u);
  EXPECT_TRUE(reply.handle >= 1 && reply.handle <= 100);
  EXPECT_NE(reply.tn, 0u);  // VORX reads it as "a port was given"

  // Data both ways on the port, and on WELQ only the kinds asked for.
  const std::uint64_t before = control_.LastSeq();
  const std::uint8_t keys[] = {0x99, 0x04, 0x01, 0x05};
  ASSERT_EQ(ZebApiSendData(3, reply.handle, keys, sizeof keys), 0u);
  std::optional<std::size_t> sent = WaitEvent(0x1015, 3);
  ASSERT_TRUE(sent);
  const Bytes sent_event = EventAt(*sent);
  ASSERT_EQ(zbmwire::DecodeResponse(sent_event, &response), 0u);
  EXPECT_EQ(response.result, 0u);
  EXPECT_TRUE(control_.WaitForJournal({"rx send handle=" + Hex4(reply.handle), "data=99040105"}, 3s, before));
  // Searching from the send's answer skips older notices; the answer itself has another type and
  // cannot match.
  std::size_t from = *sent;
  ASSERT_EQ(control_.Run("data " + Hex4(reply.handle) + " 1703AB"), 0u);
  std::optional<std::size_t> data = WaitEvent(notice::kSignalingData, std::nullopt, from);
  ASSERT_TRUE(data);
  const Bytes event = EventAt(*data);
  // Ten bytes of header and the three data bytes: the handle is at 6, the data length at 8 and the
  // data from 10.
  ASSERT_EQ(event.size(), 13u);
  EXPECT_EQ(event[0], 2u);  // class 2, a notice
  EXPECT_EQ(bytes::ReadLe16(&event[6]), reply.handle);
  EXPECT_EQ(bytes::ReadLe16(&event[8]), 3);
  EXPECT_EQ(Bytes(event.begin() + 10, event.end()), (Bytes{0x17, 0x03, 0xAB}));
  // One past the notice just checked, or the next wait would find it again.
  from = *data + 1;
  // Type 0x10 is outside the configured ranges. It is sent before 7401, so if it were let through,
  // the wait below would find it first and the comparison would fail.
  ASSERT_EQ(control_.Run("welq 10FF"), 0u);
  ASSERT_EQ(control_.Run("welq 7401"), 0u);
  std::optional<std::size_t> welq_data = WaitEvent(notice::kSignalingData, std::nullopt, from);
  ASSERT_TRUE(welq_data);
  // The whole notice: class 2, total length 12, type 0x2011 with its low byte first, handle
  // 0xFFFF, data length 2, then 74 01.
  EXPECT_EQ(EventAt(*welq_data), (Bytes{2, 0, 12, 0, 0x11, 0x20, 0xFF, 0xFF, 2, 0, 0x74, 0x01}));

  // The link goes: exactly one made-up disconnect.
  from = *welq_data + 1;
  ASSERT_EQ(control_.Run("linklost"), 0u);
  ASSERT_TRUE(WaitEvent(notice::kClientDisconnected, std::nullopt, from));
  auto disconnects = [] {
    std::lock_guard<std::mutex> lock(g_events.mutex);
    std::size_t n = 0;
    // Class 2 with type 0x2001, low byte first. The count covers the whole list, so a disconnect
    // reported before the link loss would show up too.
    for (const Bytes& e : g_events.all) n += (e.size() >= 6 && e[0] == 2 && e[4] == 0x01 && e[5] == 0x20);
    return n;
  };
  // Success here is the wait running out: for 500 ms the count must not go above one.
  EXPECT_FALSE(testsupport::WaitUntil([&] { return disconnects() > 1; }, 500ms)) << "a second disconnect came";
  EXPECT_EQ(disconnects(), 1u);
  ZebApiDisconnect(0);
}

}  // namespace
}  // namespace kvt

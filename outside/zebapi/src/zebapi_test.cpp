/*
 * Runs the ZebApi calls against a fake ZebManager at the other end of the pipe and checks both
 * directions: the requests written, read with Next, and the events delivered to the callback. The
 * calls take no connection handle, so the tests share one connection per process; the fixture
 * clears the recorder before a test and disconnects after it. An event goes from the library's
 * thread through Collect into Events, which stores it under a lock and wakes the test waiting in
 * WaitFor. The service helpers run in a child process, and the last test puts a RecordingClient in
 * the pipe's place.
 */
#include "outside/zebapi.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/net.h"
#include "platform/sync.h"
#include "testsupport/child_process.h"
#include "testsupport/temp_root.h"
#include "zebapitest/fake_zebmanager.h"
#include "zebapitest/recording_client.h"

namespace kvt::zebapi {
namespace {

namespace wire = zbmwire;
using namespace std::chrono_literals;
using testing::FakeClient;
using testing::FakeZebManager;
using testing::Message;

// ---- What reached the callback -------------------------------------------------

struct Seen {
  std::uint16_t event_class;
  std::uint16_t length;
  std::uint16_t type;
  // A copy, so a test can look at the bytes after the callback has returned.
  Message bytes;
  // The thread the callback ran on, which tests compare with their own and between events.
  std::uint32_t thread;
};

// Records events for the tests. The callback is given the event and no context pointer, so the
// state is a single shared object found through Get. The event thread writes while the test reads,
// hence mutex_ guards both seen_ and hook_.
class Events {
 public:
  static int Callback(const ZbmEvent* event) {
    Events& self = Get();
    wire::Bytes bytes = ZbmEventBytes(*event);
    std::function<void(const ZbmEvent&)> hook;
    {
      std::lock_guard<std::mutex> guard(self.mutex_);
      self.seen_.push_back({event->event_class, event->length, event->type, Message(bytes.begin(), bytes.end()),
                            sync::CurrentThreadId()});
      // The hook is copied here and run after the lock is released. It may block or call ZebApi,
      // and the test must still be able to use Snapshot, WaitFor and SetHook meanwhile.
      hook = self.hook_;
    }
    // Waiters are woken before the hook runs, so WaitFor can return while the hook is still
    // blocked. The test with the set_table lock depends on this order.
    self.changed_.notify_all();
    if (hook) hook(*event);
    return 0;
  }
  static Events& Get() {
    // Built on first use, which the language makes safe between threads, and kept until the
    // process ends, so a late event still finds it.
    static Events events;
    return events;
  }
  // Forgets what an earlier test saw.
  void Reset() {
    std::lock_guard<std::mutex> guard(mutex_);
    seen_.clear();
    hook_ = nullptr;
  }
  // Runs on the event thread after each event is recorded.
  void SetHook(std::function<void(const ZbmEvent&)> hook) {
    std::lock_guard<std::mutex> guard(mutex_);
    hook_ = std::move(hook);
  }
  // Waits until count events have been recorded since Reset, not for count new ones; events
  // already there count at once. Returns false if the time runs out first.
  bool WaitFor(std::size_t count, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock<std::mutex> guard(mutex_);
    return changed_.wait_for(guard, timeout, [&] { return seen_.size() >= count; });
  }
  // Returns a copy, since the event thread may append to seen_ at any moment.
  std::vector<Seen> Snapshot() {
    std::lock_guard<std::mutex> guard(mutex_);
    return seen_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Seen> seen_;
  std::function<void(const ZbmEvent&)> hook_;
};

int Collect(const ZbmEvent* event) { return Events::Callback(event); }

// Events come one at a time and in order, so an event a test sends last
// proves that nothing unexpected came before it; and once a connection's
// last event (its made-up 0x2001) is delivered, or a disconnect returned,
// none can follow. Where neither holds, a test waits a while for the event
// that must not come.

std::string OwnFileName() {
  char exe[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  // readlink writes no terminator, so the string is made from the returned length. A failure gives
  // an empty name, which the test using it asserts against.
  return n > 0 ? std::filesystem::path(std::string(exe, static_cast<std::size_t>(n))).filename().string() : "";
}

// Builds an expected message with the wire encoder. That encoder is itself checked against literal
// bytes in the wire tests, so a comparison here does not go round in a circle.
Message Request(std::uint16_t code, std::uint32_t id, const Message& payload) {
  Message out;
  EXPECT_EQ(wire::EncodeRequest(code, id, payload, &out), 0u);
  return out;
}

// Gives each test its own root and fake, and an empty event record. Tests that need no server, or
// one with a single instance, use plain TEST and set up their own.
class ZebApiTest : public ::testing::Test {
 protected:
  void SetUp() override { Events::Get().Reset(); }
  // The result is ignored, because a test may have disconnected already or never connected.
  // Disconnecting here keeps the process-wide connection from reaching into the next test.
  void TearDown() override { ZebApiDisconnect(0); }

  // Connected to the fake, its identification read.
  std::unique_ptr<FakeClient> Connected(Message* identification = nullptr) {
    // EXPECT and not ASSERT, because ASSERT needs a function that returns void. Callers assert on
    // the returned pointer instead.
    EXPECT_EQ(ZebApiConnect("", Collect), 0u);
    return manager_.AcceptIdentified(identification);
  }

  // Declared before manager_, so the root is there before the fake starts and is torn down after
  // it.
  kvt::testsupport::TempRoot root_;
  FakeZebManager manager_;
};

// ---- Connection ------------------------------------------------------------------

TEST_F(ZebApiTest, IdentifiesByFileNameFirst) {
  ASSERT_TRUE(manager_.serving());
  Message identification;
  auto client = Connected(&identification);
  ASSERT_TRUE(client);
  const std::string name = OwnFileName();
  ASSERT_FALSE(name.empty());
  Message name_bytes(name.begin(), name.end());
  name_bytes.push_back(0);
  // The payload is the file name with its terminator and no machine name, sent with request id 0.
  EXPECT_EQ(identification, Request(wire::req::kClientIdentify, 0, name_bytes));
  EXPECT_EQ(identification[0], 0x00);  // kind request
  // This is the low byte of the length. The comparison holds while the whole message stays under
  // 256 bytes, that is, for file names of up to 244 characters.
  EXPECT_EQ(identification[2], 10 + name.size() + 1);
}

TEST_F(ZebApiTest, EachOperationWritesItsRequestExactly) {
  auto client = Connected();
  ASSERT_TRUE(client);
  const std::uint8_t ranges[16] = {0x72, 0x72, 0x74, 0x74, 0x6B, 0x6B};
  const std::uint8_t stimulus[] = {0xDB};
  std::uint8_t record[32];
  // 32 different values, 0xA0 to 0xBF, so that a record shifted or cut by a byte would not compare
  // equal.
  for (std::size_t i = 0; i < sizeof record; ++i) record[i] = static_cast<std::uint8_t>(0xA0 + i);
  const Message record_bytes(record, record + sizeof record);

  struct Case {
    const char* operation;
    std::function<err::Code()> call;
    Message expected;
  };
  Message details = {0x0C, 0x00, 0x03, 0x00, 'O', 'f', 'f', 'l', 'i', 'n', 'e'};
  // Pads the name to its 64 bytes, so that the record starts at byte 68 of the payload.
  details.resize(4 + 64, 0);
  details.insert(details.end(), record_bytes.begin(), record_bytes.end());
  // The rows run in this order on one connection, so the disconnect has to stay last. The request
  // ids are mostly 0; the 91 in the stimulus row shows as 5B at byte 6.
  const Case cases[] = {
      {"switch configuration", [] { return ZebApiSwitchConfiguration(0); },
       {0x00, 0x00, 0x0A, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00}},
      {"open WELQ channel", [] { return ZebApiOpenSignalingChannel(0, 0); },
       {0x00, 0x00, 0x0B, 0x00, 0x11, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
      {"open stimulus channel", [] { return ZebApiOpenSignalingChannel(91, 1); },
       {0x00, 0x00, 0x0B, 0x00, 0x11, 0x00, 0x5B, 0x00, 0x00, 0x00, 0x01}},
      {"release port", [] { return ZebApiReleasePort(0, 0x0C); },
       {0x00, 0x00, 0x0C, 0x00, 0x12, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0C, 0x00}},
      {"set up WELQ", [&] { return ZebApiConfigureWelqChannel(0, 0xFFFF, ranges); },
       {0x00, 0x00, 0x1C, 0x00, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0x72, 0x72,
        0x74, 0x74, 0x6B, 0x6B, 0,    0,    0,    0,    0,    0,    0,    0,    0,    0}},
      {"send data", [&] { return ZebApiSendData(0, 0x0C, stimulus, 1); },
       {0x00, 0x00, 0x0F, 0x00, 0x15, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0C, 0x00, 0x01, 0x00, 0xDB}},
      {"update media endpoint", [&] { return ZebApiUpdateMediaEndpoint(0, 0x0C, "Offline", record); },
       Request(wire::req::kSignalingChannelDetailsSet, 0, details)},
      {"disconnect", [] { return ZebApiDisconnect(0); },
       {0x00, 0x00, 0x0A, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00}},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(c.call(), 0u) << c.operation;
    // Read after each call, so a call that wrote nothing, or wrote a second message, would upset
    // this comparison or the next.
    std::optional<Message> got = client->Next();
    ASSERT_TRUE(got) << c.operation;
    EXPECT_EQ(*got, c.expected) << c.operation;
  }
  EXPECT_EQ(details.size(), 100u);
  EXPECT_TRUE(client->WaitClosed());
}

TEST_F(ZebApiTest, RefusesBadArgumentsAndCallsWithoutAConnection) {
  const std::uint8_t byte = 1;
  const std::uint8_t ranges[16] = {};
  const std::uint8_t record[32] = {};
  // One byte more than fits: handle and count take 4 of the 524 payload bytes, which leaves 520
  // for data.
  std::vector<std::uint8_t> too_long(521, 0);
  // Without a callback no connection is made, as the three calls after it confirm.
  EXPECT_EQ(ZebApiConnect("", nullptr), err::kInvalidParameter);
  EXPECT_EQ(ZebApiSendData(0, 1, &byte, 1), err::kPipeNotConnected);
  EXPECT_EQ(ZebApiOpenSignalingChannel(0, 0), err::kPipeNotConnected);
  EXPECT_EQ(ZebApiDisconnect(0), err::kPipeNotConnected);

  auto client = Connected();
  ASSERT_TRUE(client);
  EXPECT_EQ(ZebApiSendData(0, 1, nullptr, 1), err::kInvalidParameter);
  EXPECT_EQ(ZebApiSendData(0, 1, &byte, 0), err::kInvalidParameter);
  EXPECT_EQ(ZebApiSendData(0, 1, too_long.data(), 521), err::kInvalidParameter);
  EXPECT_EQ(ZebApiSendData(0, 1, too_long.data(), 520), 0u);
  // The channel type is a single byte on the wire; 256 is the first value that would not fit.
  EXPECT_EQ(ZebApiOpenSignalingChannel(0, 256), err::kInvalidParameter);
  EXPECT_EQ(ZebApiConfigureWelqChannel(0, 0xFFFF, nullptr), err::kInvalidParameter);
  EXPECT_EQ(ZebApiUpdateMediaEndpoint(0, 1, "x", nullptr), err::kInvalidParameter);
  EXPECT_EQ(ZebApiUpdateMediaEndpoint(0, 1, nullptr, record), 0u);  // no text: an empty one
  EXPECT_EQ(ZebApiConfigureWelqChannel(0, 0xFFFF, ranges), 0u);
  // The first message to arrive is the send of 520 bytes, 10 + 4 + 520 = 534 long. The calls
  // refused before it have therefore written nothing.
  std::optional<Message> longest = client->Next();
  ASSERT_TRUE(longest);
  EXPECT_EQ(longest->size(), wire::kMaxRequest);
}

// ---- Events ----------------------------------------------------------------------

TEST_F(ZebApiTest, ResponsesAndNoticesReachTheCallbackOnTheLibrarysThread) {
  auto client = Connected();
  ASSERT_TRUE(client);
  // welq is the content of the notice: the type 0x72 and four bytes that follow it.
  Message opened, data, welq = {0x72, 0x05, 0x01, 0x02, 0x03};
  wire::EncodeSignalingChannelOpenReply({1, 0x0C, 1}, &opened);
  wire::EncodeSignalingData(wire::kWelqHandle, welq, &data);
  ASSERT_TRUE(client->SendResponse(0x1011, 7, 0, opened));
  ASSERT_TRUE(client->SendNotice(wire::notice::kSignalingData, data));
  ASSERT_TRUE(client->SendResponse(0x1015, 3, err::kTimeout));
  ASSERT_TRUE(client->SendResponse(0x1001, 4, err::kTimeout));  // the last, and nothing between
  ASSERT_TRUE(Events::Get().WaitFor(4));
  std::vector<Seen> seen = Events::Get().Snapshot();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[3].type, 0x1001);

  EXPECT_EQ(seen[0].event_class, kZbmEventResponse);
  // 14 bytes up to the payload and three 16-bit fields of the open reply.
  EXPECT_EQ(seen[0].length, 20);
  EXPECT_EQ(seen[0].type, 0x1011);
  EXPECT_EQ(seen[0].bytes, (Message{0x01, 0x00, 0x14, 0x00, 0x11, 0x10, 0x07, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                    0x00, 0x01, 0x00, 0x0C, 0x00, 0x01, 0x00}));
  // A notice: port at byte 6, count at 8, the bytes from 10.
  EXPECT_EQ(seen[1].event_class, kZbmEventNotice);
  EXPECT_EQ(seen[1].type, 0x2011);
  EXPECT_EQ(seen[1].bytes,
            (Message{0x02, 0x00, 0x0F, 0x00, 0x11, 0x20, 0xFF, 0xFF, 0x05, 0x00, 0x72, 0x05, 0x01, 0x02, 0x03}));
  // A failure: request id and result, nothing after byte 14.
  EXPECT_EQ(seen[2].bytes,
            (Message{0x01, 0x00, 0x0E, 0x00, 0x15, 0x10, 0x03, 0x00, 0x00, 0x00, 0xB4, 0x05, 0x00, 0x00}));

  // The callback runs neither on the thread that connected nor on a changing one: the three events
  // compared here share one thread.
  EXPECT_NE(seen[0].thread, sync::CurrentThreadId());
  EXPECT_EQ(seen[1].thread, seen[0].thread);
  EXPECT_EQ(seen[2].thread, seen[0].thread);
}

TEST_F(ZebApiTest, MessagesThatDisagreeWithTheirBytesAreNotDelivered) {
  auto client = Connected();
  ASSERT_TRUE(client);
  Message response;
  wire::EncodeResponse(0x1011, 5, 0, Message{1, 0, 0x0C, 0, 1, 0}, &response);
  Message says_more = response;
  // The response is 14 + 6 = 20 bytes, so byte 2, the low byte of its length, becomes 22 here and
  // 19 in the next variant.
  says_more[2] = static_cast<std::uint8_t>(response.size() + 2);
  Message says_less = response;
  says_less[2] = static_cast<std::uint8_t>(response.size() - 1);
  Message failure_with_payload = response;
  // Byte 10 is the low byte of the result. Setting it to 5 turns the success into a failure that
  // still carries a payload.
  failure_with_payload[10] = 0x05;
  Message bad_count;
  // The header is sound, but the payload claims 9 bytes where 3 follow. Refusing it takes a look
  // inside the notice, beyond the check of the message length.
  wire::EncodeNotice(wire::notice::kSignalingData, Message{0xFF, 0xFF, 0x09, 0x00, 0x72, 0x03, 0x00}, &bad_count);
  // A valid message of the wrong kind, as ZebManager answers requests and does not send them to a
  // client.
  Message a_request = Request(0x11, 1, {0});
  // The length 10 is true, but the message ends after the id and has no result.
  Message short_response = {0x01, 0x00, 0x0A, 0x00, 0x11, 0x10, 0x05, 0x00, 0x00, 0x00};

  for (const Message& bad : {says_more, says_less, failure_with_payload, bad_count, a_request, short_response})
    ASSERT_TRUE(client->SendRaw(bad));
  // Sent last as a marker. Since events keep their order, a single recorded event with this code
  // proves that the six messages before it were dropped.
  ASSERT_TRUE(client->SendResponse(0x1015, 99, 0, {0x0C, 0x00}));
  ASSERT_TRUE(Events::Get().WaitFor(1));
  std::vector<Seen> seen = Events::Get().Snapshot();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].type, 0x1015);
  // The connection goes on after the refusals.
  EXPECT_EQ(ZebApiSwitchConfiguration(0), 0u);
  EXPECT_TRUE(client->Next());
}

TEST_F(ZebApiTest, ABrokenPipeMakesUpOneDisconnectNotice) {
  auto client = Connected();
  ASSERT_TRUE(client);
  // A real notice first, so that the made-up one can be shown to come after it and on the same
  // thread.
  ASSERT_TRUE(client->SendNotice(wire::notice::kSignalingStatus, {0xFF, 0xFF, 0x01, 0x00}));
  client->Drop();
  ASSERT_TRUE(Events::Get().WaitFor(2));
  std::vector<Seen> seen = Events::Get().Snapshot();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].type, 0x2010);
  EXPECT_EQ(seen[1].event_class, kZbmEventNotice);
  EXPECT_EQ(seen[1].length, 6);
  EXPECT_EQ(seen[1].type, 0x2001);
  // The made-up notice is a complete message of its own, a bare header with length 6, so a
  // callback can read it like one that came through the pipe.
  EXPECT_EQ(seen[1].bytes, (Message{0x02, 0x00, 0x06, 0x00, 0x01, 0x20}));
  EXPECT_EQ(seen[1].thread, seen[0].thread);

  EXPECT_EQ(ZebApiSwitchConfiguration(0), err::kPipeNotConnected);
  // After a loss the first disconnect still succeeds and adds no event, unlike a disconnect with
  // no connection made before, which returns kPipeNotConnected.
  EXPECT_EQ(ZebApiDisconnect(0), 0u);
  EXPECT_EQ(Events::Get().Snapshot().size(), 2u);
}

TEST_F(ZebApiTest, ADisconnectAskedForMakesUpNothing) {
  auto client = Connected();
  ASSERT_TRUE(client);
  ASSERT_EQ(ZebApiDisconnect(0), 0u);
  // A disconnect writes its request before it closes, so the fake can still read it and then sees
  // the end.
  EXPECT_EQ(client->Next(), Request(wire::req::kClientDisconnect, 0, {}));
  EXPECT_TRUE(client->WaitClosed());
  client->Drop();
  EXPECT_TRUE(Events::Get().Snapshot().empty());
  EXPECT_EQ(ZebApiSendData(0, 1, "x", 1), err::kPipeNotConnected);
}

TEST_F(ZebApiTest, TheCallbackMayDisconnectOnItsOwnThread) {
  auto client = Connected();
  ASSERT_TRUE(client);
  std::promise<err::Code> disconnected;
  // The hook runs on the event thread, where a disconnect that waited for that thread to finish
  // would wait for itself. The five-second limit below turns such a hang into a failure. set_value
  // may be called once, so the test relies on a single event.
  Events::Get().SetHook([&](const ZbmEvent&) { disconnected.set_value(ZebApiDisconnect(0)); });
  ASSERT_TRUE(client->SendResponse(0x1001, 0, 5));
  auto result = disconnected.get_future();
  ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(result.get(), 0u);
  // The hook refers to a local promise and must be gone before the test returns.
  Events::Get().SetHook(nullptr);
  EXPECT_EQ(client->Next(), Request(wire::req::kClientDisconnect, 0, {}));
  EXPECT_TRUE(client->WaitClosed());
  // Event 1 is the response that set off the hook; a second within the wait would be the notice
  // that a wanted disconnect must not produce.
  EXPECT_FALSE(Events::Get().WaitFor(2, 300ms)) << "no made-up 0x2001";
}

TEST_F(ZebApiTest, ConnectingAgainReplacesTheConnectionQuietly) {
  auto first = Connected();
  ASSERT_TRUE(first);
  // Gives the first connection one event with id 1, to be told apart from the second connection's
  // answer with id 0.
  ASSERT_TRUE(first->SendResponse(0x1011, 1, err::kTimeout));
  ASSERT_TRUE(Events::Get().WaitFor(1));

  // Connects again without a disconnect. The library itself must say goodbye on the first pipe and
  // close it, which the next checks read from the first client.
  auto second = Connected();
  ASSERT_TRUE(second);
  EXPECT_EQ(first->Next(), Request(wire::req::kClientDisconnect, 0, {}));
  EXPECT_TRUE(first->WaitClosed());
  ASSERT_EQ(ZebApiOpenSignalingChannel(0, 0), 0u);
  EXPECT_EQ(second->Next(), Request(wire::req::kSignalingChannelOpen, 0, {0}));
  ASSERT_TRUE(second->SendResponse(0x1011, 0, 0, {0, 0, 0xFF, 0xFF, 0, 0}));
  ASSERT_TRUE(Events::Get().WaitFor(2));
  std::vector<Seen> seen = Events::Get().Snapshot();
  ASSERT_EQ(seen.size(), 2u);  // and no 0x2001 for the first connection
  EXPECT_EQ(seen[1].type, 0x1011);
  // Byte 6 is the low byte of the request id: 0 belongs to the second connection's answer, 1 would
  // be the first's.
  EXPECT_EQ(seen[1].bytes[6], 0);
}

TEST_F(ZebApiTest, CallsFromManyThreadsEachWriteOneWholeRequest) {
  auto client = Connected();
  ASSERT_TRUE(client);
  // 300 requests in all.
  constexpr int kThreads = 6, kEach = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) {
        const std::uint8_t bytes[3] = {static_cast<std::uint8_t>(t), static_cast<std::uint8_t>(i), 0xEE};
        // The id repeats the two data bytes: thread 3 in round 7 sends id 3007 with data 3, 7. A
        // message mixed from two calls would break that match. Rounds stay below 1000, so ids of
        // different threads never meet.
        EXPECT_EQ(ZebApiSendData(static_cast<std::uint32_t>(t * 1000 + i), 0x0C, bytes, sizeof bytes), 0u);
      }
    });
  }
  std::set<std::uint32_t> ids;
  // Reads while the threads are still sending. No order between threads is expected, so the check
  // is on each message by itself.
  for (int n = 0; n < kThreads * kEach; ++n) {
    std::optional<Message> message = client->Next();
    ASSERT_TRUE(message);
    wire::Request request;
    ASSERT_EQ(wire::DecodeRequest(*message, &request), 0u);
    wire::SignalingDataSend send;
    ASSERT_EQ(wire::DecodeSignalingDataSend(request.payload, &send), 0u);
    ASSERT_EQ(send.data.size(), 3u);
    EXPECT_EQ(request.request_id, send.data[0] * 1000u + send.data[1]);
    ids.insert(request.request_id);
  }
  for (std::thread& thread : threads) thread.join();
  // As many different ids as requests read, so none was lost and none was written twice.
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kThreads * kEach));
}

// A caller that holds a lock the callback needs (as VORX's dispatcher holds
// the set-table lock around its sends) while ZebManager answers and does not
// read: were the request to wait for room in the pipe, the callback would
// wait for the caller and ZebManager for the callback, until it dropped us.
TEST_F(ZebApiTest, ARequestNeverWaitsForZebManagerToReadAndAllGoInOrder) {
  auto client = Connected();
  ASSERT_TRUE(client);
  std::mutex set_table;
  std::unique_lock<std::mutex> held(set_table);
  // Makes the callback block on the lock the test already holds, which ties up the event thread
  // until held is released.
  Events::Get().SetHook([&set_table](const ZbmEvent&) { std::lock_guard<std::mutex> wait(set_table); });
  const std::size_t before = Events::Get().Snapshot().size();
  ASSERT_TRUE(client->SendResponse(0x1015, 1, 0));
  ASSERT_TRUE(Events::Get().WaitFor(before + 1));  // the callback now waits for the lock

  constexpr std::uint32_t kRequests = 2000;  // several times what the pipe holds
  const std::uint8_t key = 0x5A;
  // Nothing is read on the other side during this loop and the callback is stuck, so the calls can
  // return only if the library queues the requests itself.
  for (std::uint32_t i = 0; i < kRequests; ++i) ASSERT_EQ(ZebApiSendData(i, 0x0C, &key, 1), 0u) << i;
  held.unlock();
  // A second event can arrive only if the blocked callback came free and the connection outlived
  // the wait.
  ASSERT_TRUE(client->SendResponse(0x1015, 2, 0));
  EXPECT_TRUE(Events::Get().WaitFor(before + 2));
  // The hook refers to set_table, a local of this test.
  Events::Get().SetHook(nullptr);

  for (std::uint32_t i = 0; i < kRequests; ++i) {
    std::optional<Message> message = client->Next();
    ASSERT_TRUE(message) << i;
    wire::Request request;
    ASSERT_EQ(wire::DecodeRequest(*message, &request), 0u);
    // The id equals the loop counter, so one request missing, doubled or out of place fails at
    // that very position.
    ASSERT_EQ(request.request_id, i);
  }
  // What was asked goes before the goodbye.
  ASSERT_EQ(ZebApiSendData(kRequests, 0x0C, &key, 1), 0u);
  ASSERT_EQ(ZebApiDisconnect(0), 0u);
  // The two initialisers run from left to right, so last is read before goodbye.
  std::optional<Message> last = client->Next(), goodbye = client->Next();
  ASSERT_TRUE(last && goodbye);
  wire::Request request;
  ASSERT_EQ(wire::DecodeRequest(*last, &request), 0u);
  EXPECT_EQ(request.request_id, kRequests);
  ASSERT_EQ(wire::DecodeRequest(*goodbye, &request), 0u);
  EXPECT_EQ(request.code, wire::req::kClientDisconnect);
}

// ---- Where ZebManager is ------------------------------------------------------------

TEST_F(ZebApiTest, OnlyThisMachineIsAHost) {
  std::string host_name;
  ASSERT_EQ(net::HostName(&host_name), 0u);
  std::vector<net::AddressRow> rows;
  ASSERT_EQ(net::AddressTable(&rows), 0u);
  ASSERT_FALSE(rows.empty());
  // Any address of the machine's own interfaces counts as local, not just loopback; the last row
  // of the table serves as the example.
  const std::string own_address = net::FormatIpv4(rows.back().address);

  // An address kept for documentation, a name under the reserved .invalid domain, a number that is
  // no address because 256 exceeds an octet, and loopback with a space before or after, which is
  // not trimmed.
  for (const char* remote : {"192.0.2.1", "zebmanager.invalid", "10.0.0.256", " 127.0.0.1", "127.0.0.1 "})
    EXPECT_EQ(ZebApiConnect(remote, Collect), err::kNotSupported) << remote;
  // The refusal says why, with the caller's text shown safely.
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(ZebApiConnect("192.0.2.1\r\nforged", Collect), err::kNotSupported);
  // Carriage return and line feed each become a question mark, so the caller's text cannot start a
  // line of its own in the output.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "ZebApi: cannot reach ZebManager on \"192.0.2.1??forged\": its pipe takes clients of this machine only\n");

  for (const std::string& local : {std::string(), std::string("127.0.0.1"), std::string("LocalHost"), host_name,
                                   own_address}) {
    // There is no disconnect between rounds: each connect replaces the connection before it.
    // "LocalHost" shows that letter case does not matter.
    ASSERT_EQ(ZebApiConnect(local.c_str(), Collect), 0u) << local;
    EXPECT_TRUE(manager_.AcceptIdentified()) << local;
  }
  // A null host means this machine, like an empty one.
  ASSERT_EQ(ZebApiConnect(nullptr, Collect), 0u);
  EXPECT_TRUE(manager_.AcceptIdentified());
}

TEST(ZebApiNoServer, ConnectFailsAtOnceWhenZebManagerIsNotRunning) {
  kvt::testsupport::TempRoot root;
  // No server has been started under this new root, so the error is kFileNotFound, which callers
  // can tell from the kPipeBusy of a server that has no free instance.
  EXPECT_EQ(ZebApiConnect("", Collect), err::kFileNotFound);
}

TEST(ZebApiBusy, ConnectWaitsForAFreeInstanceForABoundedTime) {
  kvt::testsupport::TempRoot root;
  // A single pipe instance, which the connection opened next takes up, so ZebApiConnect finds the
  // server present but busy.
  FakeZebManager manager(1);
  std::unique_ptr<pipe::Connection> other;
  ASSERT_EQ(pipe::Connect(wire::kPipeName, pipe::Mode::kMessage, 2000, &other), 0u);
  auto held = manager.Accept();
  ASSERT_TRUE(held);

  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ZebApiConnect("", Collect), err::kPipeBusy);
  const auto waited = std::chrono::steady_clock::now() - start;
  // The lower bound shows that the call really waited before giving up; the upper one is generous,
  // so that a slow machine does not fail the test.
  EXPECT_GE(waited, 4s);
  EXPECT_LT(waited, 30s);

  // Runs on another thread because the call blocks. Being unfinished after 300 ms shows that it is
  // waiting for the instance, which is released next by closing both ends.
  auto connecting = std::async(std::launch::async, [] { return ZebApiConnect("", Collect); });
  EXPECT_EQ(connecting.wait_for(300ms), std::future_status::timeout);
  held->Drop();
  other.reset();
  auto client = manager.AcceptIdentified();
  EXPECT_TRUE(client);
  EXPECT_EQ(connecting.get(), 0u);
  // This test has no fixture, so nothing else would close the connection before the next one.
  ZebApiDisconnect(0);
}

// ---- Service helpers, in a process of their own ---------------------------------------

class Datagrams {
 public:
  // Plays the service manager's side of NOTIFY_SOCKET: a datagram socket bound to a path, which
  // collects what the probe sends. It has to exist before the probe starts.
  explicit Datagrams(const std::filesystem::path& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copies at most one byte less than the field; addr was zeroed, so the path stays terminated.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  ~Datagrams() { ::close(fd_); }
  // Returns what is queued and does not wait, so the sender must be finished before the call. One
  // datagram becomes one string, and the loop ends when recv reports an empty queue.
  std::vector<std::string> Drain() {
    std::vector<std::string> out;
    char buffer[256];
    for (ssize_t n; (n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT)) > 0;)
      out.emplace_back(buffer, static_cast<std::size_t>(n));
    return out;
  }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
};

TEST(ZebApiService, ModeNotificationsExitReportAndAboutLine) {
  kvt::testsupport::TempRoot root;
  const std::filesystem::path notify = root.path() / "notify";
  Datagrams datagrams(notify);
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    const char* results;
    std::vector<std::string> notifications;
  };
  const std::map<std::string, std::string> by_hand = {{"NOTIFY_SOCKET", ""}, {"INVOCATION_ID", ""}};
  // 1063 is the result where a call needs a service. The tray row gets through the query but not
  // the hookup. Without an argument the probe acts like --window, unless INVOCATION_ID is set, and
  // then like --service. That last row still expects no notifications, because it names no socket.
  const Case cases[] = {
      {{"--service"}, {{"NOTIFY_SOCKET", notify.string()}, {"INVOCATION_ID", ""}}, "query=0\nhookup=0\nstop=0\n",
       {"READY=1", "STOPPING=1"}},
      {{"--window"}, by_hand, "query=1063\nhookup=1063\nstop=0\n", {}},
      {{"--tray"}, by_hand, "query=0\nhookup=1063\nstop=0\n", {}},
      {{}, by_hand, "query=1063\nhookup=1063\nstop=0\n", {}},
      {{}, {{"NOTIFY_SOCKET", ""}, {"INVOCATION_ID", "4f1c"}}, "query=0\nhookup=0\nstop=0\n", {}},
  };
  for (const Case& c : cases) {
    // Removes the report of the row before, which would otherwise let this row pass without having
    // written one.
    std::filesystem::remove(root.path() / "run" / "VORX.exit");
    std::vector<std::string> argv = {(kvt::testsupport::TestBinDir() / "zebapi-probe").string()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    kvt::testsupport::ChildProcess probe({argv, c.env, {}});
    ASSERT_TRUE(probe.started());
    EXPECT_EQ(probe.Wait(10s), 255);  // 1056 does not fit an exit status
    const std::string output = probe.Output();
    const std::string where = c.args.empty() ? "(no mode)" : c.args[0];
    // Searched for, not compared whole, because the probe prints other lines as well.
    EXPECT_NE(output.find(c.results), std::string::npos) << where << ": " << output;
    EXPECT_NE(output.find("PELIVOX Terminal Proxy Server version 36.160.50.12\n"), std::string::npos) << output;
    EXPECT_NE(output.find("VORX exit code 1056"), std::string::npos) << output;
    // The file keeps the full 1056, which the exit status could not.
    EXPECT_EQ(kvt::testsupport::ReadFile(root.path() / "run" / "VORX.exit"), "1056\n") << where;
    // The probe has exited by now, so its datagrams are all queued. Draining them also leaves the
    // socket empty for the next row.
    EXPECT_EQ(datagrams.Drain(), c.notifications) << where;
  }
}

TEST(ZebApiService, ExitReportIsNamedAfterTheExecutableUntilTheProgramNamesItself) {
  kvt::testsupport::TempRoot root;
  // With "exit-only" the report carries the executable's own name, zebapi-probe.exit, where the
  // runs above left VORX.exit.
  kvt::testsupport::ChildProcess probe(
      {{(kvt::testsupport::TestBinDir() / "zebapi-probe").string(), "exit-only"}, {{"NOTIFY_SOCKET", ""}}, {}});
  ASSERT_TRUE(probe.started());
  EXPECT_EQ(probe.Wait(10s), 255);
  EXPECT_EQ(kvt::testsupport::ReadFile(root.path() / "run" / "zebapi-probe.exit"), "1056\n");
}

// ---- The recording client ----------------------------------------------------------

TEST_F(ZebApiTest, ARecordingClientInThePipesPlaceTakesEveryRequestAndWritesNothing) {
  {
    // Takes the pipe's place for as long as it lives; the inner block ends that before the checks
    // on the pipe below.
    testing::RecordingClient recorder;
    ASSERT_EQ(ZebApiConnect("", Collect), 0u);
    // Sets the result for one kind of call; the release and the update below still return 0.
    recorder.SetResult(testing::Call::Kind::kSendData, err::kTimeout);
    const std::uint8_t key = 0xDB;
    EXPECT_EQ(ZebApiSendData(7, 12, &key, 1), err::kTimeout);
    EXPECT_EQ(ZebApiReleasePort(0, 12), 0u);
    // The temporary array lives until the end of the whole expression, so the pointer stays valid
    // throughout the call.
    EXPECT_EQ(ZebApiUpdateMediaEndpoint(0, 12, "Offline", std::array<std::uint8_t, 32>{}.data()), 0u);
    using Kind = testing::Call::Kind;
    // Calls are kept in order with their arguments, and the send is listed although it was made to
    // fail.
    const std::vector<testing::Call> expected = {
        {Kind::kConnect, 0, 0, {}, ""},
        {Kind::kSendData, 7, 12, {0xDB}, ""},
        {Kind::kReleasePort, 0, 12, {}, ""},
        {Kind::kUpdateMediaEndpoint, 0, 12, std::vector<std::uint8_t>(32, 0), "Offline"},
    };
    EXPECT_EQ(recorder.Calls(), expected);

    // An event the test makes reaches the callback at once, on this thread.
    ZbmEvent notice{};
    notice.event_class = kZbmEventNotice;
    notice.type = wire::notice::kSignalingData;
    notice.length = 6;
    // No WaitFor is needed: the callback has already run when Deliver returns, on the thread that
    // called it, unlike events from the pipe.
    recorder.Deliver(notice);
    ASSERT_EQ(Events::Get().Snapshot().size(), 1u);
    EXPECT_EQ(Events::Get().Snapshot()[0].thread, sync::CurrentThreadId());
    EXPECT_EQ(ZebApiDisconnect(0), 0u);
    // Once disconnected the recorder has no callback to serve, and Deliver gives the error in
    // place of the callback's own return value.
    EXPECT_EQ(recorder.Deliver(notice), static_cast<int>(err::kPipeNotConnected));
  }
  // The fake was up all along, so a connect that had gone past the recorder would have turned up
  // here.
  EXPECT_EQ(manager_.Accept(300), nullptr) << "nothing reached the pipe";
  // The pipe's client is back, and not connected.
  EXPECT_EQ(ZebApiSwitchConfiguration(0), err::kPipeNotConnected);
}

}  // namespace
}  // namespace kvt::zebapi

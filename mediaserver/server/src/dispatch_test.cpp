/*
 * Checks how requests and notices are dispatched by sending them as the internal client, so no
 * pipe connection is needed. Most tests first set that client up with SetUpInternal, send through
 * InternalRequest, and then compare the return value, the answers collected in Received(), the log
 * and the global client tables. The nested-request test installs a receiver of its own instead,
 * because it has to act while an answer is being delivered. Client records, monitor sets, handlers
 * and hooks are globals which the tests write directly, so the order of set-up, request and check
 * matters.
 */
#include "mediaserver/server/dispatch.h"

#include <atomic>
#include <future>
#include <thread>

#include "mediaserver/server/client_monitor.h"
#include "mediaserver/server/testing/fixture.h"
#include "platform/net.h"

namespace kvt::zbm::testing {
namespace {

using namespace std::chrono_literals;

// Uses EXPECT rather than ASSERT because it returns a value. With nothing received it records the
// failure and returns a default response, since back() on an empty container is undefined.
zbmwire::Response LastResponse() {
  zbmwire::Response response;
  EXPECT_FALSE(Received().empty());
  if (!Received().empty()) {
    EXPECT_EQ(zbmwire::DecodeResponse(Received().back(), &response), 0u);
  }
  return response;
}

using DispatchTest = ServerTest;

TEST_F(DispatchTest, AMutexThatDoesNotComeAnswers1460AndTheOthersAreReleased) {
  // Shortens the wait for a mutex to 50 ms, so that the time-out this test provokes comes quickly.
  g_api_mutex_wait_ms.store(50);
  SetUpInternal();
  // The close's row with a handler, which must not run without its mutexes.
  static std::atomic<bool> ran{false};
  // The flag is static so that the lambda can use it without a capture, which means it keeps its
  // value between runs in one process and has to be cleared here.
  ran.store(false);
  ASSERT_EQ(RequestHandlerSet(zbmwire::req::kSignalingChannelClose, [](ClientRecord*) {
              ran.store(true);
              return 0;
            }),
            0);
  // Another thread holds mutex 1 ("ZbmPortsApiMutex") throughout.
  std::promise<void> taken, done;
  std::thread holder([&] {
    ASSERT_EQ(ApiMutexLock(kMutexPorts, 0), 0);
    taken.set_value();
    done.get_future().wait();
    ApiMutexUnlock(kMutexPorts);
  });
  // The request may only start once the holder has mutex 1; otherwise it could take both mutexes
  // and run the handler.
  taken.get_future().wait();
  // Close takes mutex 2 then 1: it gets 2, times out on 1 and is not run.
  const Bytes handle = {0x01, 0x00};
  EXPECT_EQ(InternalRequest(zbmwire::req::kSignalingChannelClose, 0x42, handle), static_cast<int>(err::kTimeout));
  zbmwire::Response response = LastResponse();
  // A failed lock is still answered: the response carries the request's code 0x12 with 0x1000
  // added, the same request id, and the time-out as its result.
  EXPECT_EQ(response.code, 0x1012);
  EXPECT_EQ(response.request_id, 0x42u);
  EXPECT_EQ(response.result, err::kTimeout);
  EXPECT_TRUE(response.payload.empty());
  EXPECT_TRUE(Logged("tester (31) Req 42 (12) - request mutex 1 - timeout"));
  EXPECT_FALSE(Logged("request mutex 2"));
  EXPECT_FALSE(ran.load());
  // Mutex 2 went back: another thread can take it at once.
  std::thread other([] {
    EXPECT_EQ(ApiMutexLock(kMutexSignaling, 0), 0);
    ApiMutexUnlock(kMutexSignaling);
  });
  // This join comes before done is set, so mutex 2 is shown to be free while mutex 1 is still
  // held. The holder is joined last because it uses both promises by reference.
  other.join();
  done.set_value();
  holder.join();
}

TEST_F(DispatchTest, OtherKindsAndUnknownNoticesAreNotSupportedAndAnswerNothing) {
  SetUpInternal();
  ClientRecord& client = g_clients[kInternalClient];
  // Each message starts as a notice with the unknown code 0x2005 and then has its kind byte
  // replaced. Kind 2 is the notice kind itself, so there it is the code that is refused; with 1
  // and 7 it is the kind.
  for (std::uint16_t kind : {1, 2, 7}) {
    Bytes message;
    zbmwire::EncodeNotice(0x2005, {}, &message);
    message[0] = static_cast<std::uint8_t>(kind);
    // Clears what the previous round left, then fills the buffer by hand, because ReqDispatch
    // reads the message from the client's record.
    client.request.fill(0);
    std::copy(message.begin(), message.end(), client.request.begin());
    EXPECT_EQ(ReqDispatch(&client), static_cast<int>(err::kNotSupported)) << kind;
  }
  EXPECT_EQ(ReqDispatch(nullptr), static_cast<int>(err::kInvalidParameter));
  EXPECT_TRUE(Received().empty());
  EXPECT_EQ(client.connected.load(), 1u);
}

TEST_F(DispatchTest, IdentificationSetsNamesAndKindFromTheKindTable) {
  std::string host;
  ASSERT_EQ(net::HostName(&host), 0u);
  // The cast to unsigned char is needed because toupper is undefined for negative values.
  for (char& c : host) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string file, machine;
    std::uint16_t kind;
    const char* kind_name;
    std::string display, user;
  };
  // A listed file name matches in either case and with or without .EXE, but not with .bin;
  // unlisted names get kind 15 and no kind name. The user name comes from the machine name, wks17
  // becoming Wks17, and stays empty when that machine is this host. The 80-letter name is cut to
  // 63.
  const Case cases[] = {
      {"vorx", "", 2, "Terminal Proxy", "vorx", ""},
      {"VORX.EXE", "", 2, "Terminal Proxy", "VORX.EXE", ""},
      {"vorx.bin", "", 15, nullptr, "vorx.bin", ""},
      {"somebody", "", 15, nullptr, "somebody", ""},
      {"helmhost", "wks17", 1, "Management", "helmhost", "Wks17"},
      {"helmhost", host, 1, "Management", "helmhost", ""},  // this host, in another case
      {"vo\r\nrx", "", 2, "Terminal Proxy", "vorx", ""},  // no line breaks reach a name
      {std::string(80, 'a'), "", 15, nullptr, std::string(63, 'a'), ""},
  };
  SetUpInternal();
  ClientRecord& client = g_clients[kInternalClient];
  // The same client identifies itself again for each case, so old values must be replaced too: the
  // case with this host's name has to empty the user name Wks17 left by the case before it.
  for (const Case& c : cases) {
    Bytes payload;
    zbmwire::EncodeClientIdentification(c.file, c.machine, &payload);
    EXPECT_EQ(InternalRequest(zbmwire::req::kClientIdentify, 0, payload), 0);
    EXPECT_EQ(client.kind.load(), c.kind) << c.file;
    const char* kind_name = client.kind_name.load();
    EXPECT_EQ(kind_name == nullptr ? std::string("(none)") : kind_name, c.kind_name ? c.kind_name : "(none)");
    EXPECT_EQ(client.display_name.Get(), c.display) << c.file;
    EXPECT_EQ(client.user_name.Get(), c.user) << c.file;
  }
  EXPECT_TRUE(Received().empty()) << "identification sends no response";
  EXPECT_TRUE(Logged("Client 31 file name set to helmhost - machine name Wks17"));
  EXPECT_TRUE(Logged("Client 31 file name set to vorx"));
}

TEST_F(DispatchTest, TheReleaseOfAClientFreesItsAddressAndLeavesNoTraceInTheSets) {
  SetUpInternal(2, "vorx");
  ClientRecord& client = g_clients[kInternalClient];
  {
    std::lock_guard<std::mutex> lock(client.resource_lock);
    client.res.lad = 0x0401;
    client.res.stnx = 0x0001;
    client.res.welq_listener = 1;
  }
  // Client 3 is put in each set beside the leaving client, so the checks below show that only the
  // leaving client's bit is cleared.
  for (auto* set : {&g_client_monitors, &g_usage_monitors, &g_platform_watchers, &g_dsp_monitors1, &g_dsp_monitors2})
    set->store(ClientBit(kInternalClient) | ClientBit(3));
  // Here the leaving client is recorded inside another client's record, which the release has to
  // clean as well.
  g_clients[3].resource_monitors.store(ClientBit(kInternalClient));
  g_rm_monitor.flags.store(0x3);
  const int gateway = TimerSlotAdd([] {}, kGatewayWatchPeriod);
  GatewayWatchSlotSet(gateway);
  // Replaces the value stored by the loop above, taking client 3 out of this set. The leaving
  // client is now the last platform watcher, so its release must stop the gateway timer, seen
  // below as a period of 0.
  g_platform_watchers.store(ClientBit(kInternalClient));

  EXPECT_EQ(InternalRequest(zbmwire::req::kClientDisconnect, 9), 0);
  // The resource manager is given an id with 2 in the upper 16 bits, the number passed to
  // SetUpInternal, and the client's index in the lower 16.
  const std::uint32_t id = (2u << 16) | kInternalClient;
  auto frees = rm_.CallsOf(zebresmgr::Op::kClientAddressFree);
  ASSERT_EQ(frees.size(), 1u);
  EXPECT_EQ(frees[0].args, (std::vector<std::int64_t>{id, 0x0401}));
  auto gone = rm_.CallsOf(zebresmgr::Op::kClientGone);
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(gone[0].args, (std::vector<std::int64_t>{id}));
  EXPECT_EQ(client.res.lad, 0);
  EXPECT_EQ(client.res.welq_listener, 0);
  EXPECT_EQ(g_client_monitors.load(), ClientBit(3));
  EXPECT_EQ(g_dsp_monitors2.load(), ClientBit(3));
  EXPECT_EQ(g_clients[3].resource_monitors.load(), 0u);
  EXPECT_EQ(g_rm_monitor.flags.load(), 0x3u) << "client 3 still monitors both DSP sets";
  EXPECT_EQ(TimerSlotPeriod(gateway), 0u) << "no platform watcher is left";
  EXPECT_EQ(client.connected.load(), 0u);
  EXPECT_TRUE(Logged("vorx (31) disconnected - notification"));
  EXPECT_TRUE(Received().empty());

  // Without any DSP monitor the manager's flags follow.
  g_dsp_monitors1.store(ClientBit(3));
  // Set 1 still holds client 3 and only set 2 is empty, so the flags go from 0x3 to 0x1: bit 0
  // follows set 1 and bit 1 follows set 2.
  g_dsp_monitors2.store(0);
  RmMonitorFlagsUpdate();
  EXPECT_EQ(g_rm_monitor.flags.load(), 0x1u);
}

TEST_F(DispatchTest, ARowOfALibraryAboveAnswers50UntilItsHandlerIsSet) {
  SetUpInternal();
  EXPECT_EQ(InternalRequest(zbmwire::req::kSwitchConfiguration, 1), static_cast<int>(err::kNotSupported));
  EXPECT_EQ(LastResponse().result, err::kNotSupported);
  ASSERT_EQ(RequestHandlerSet(zbmwire::req::kSwitchConfiguration,
                              [](ClientRecord* client) {
                                // The handler sends its own response; its return value becomes the
                                // result of InternalRequest.
                                return ReqSendResponse(client, RequestId(*client), 0x1001, 0, Bytes{7});
                              }),
            0);
  EXPECT_EQ(InternalRequest(zbmwire::req::kSwitchConfiguration, 2), 0);
  const zbmwire::Response answered = LastResponse();
  EXPECT_EQ(Bytes(answered.payload.begin(), answered.payload.end()), (Bytes{7}));
  // Only rows that exist, only real handlers, and never in place of the
  // server's own.
  EXPECT_EQ(RequestHandlerSet(0x99, [](ClientRecord*) { return 0; }), static_cast<int>(err::kInvalidParameter));
  EXPECT_EQ(RequestHandlerSet(zbmwire::req::kSignalingChannelOpen, nullptr), static_cast<int>(err::kInvalidParameter));
  EXPECT_EQ(RequestHandlerSet(zbmwire::req::kClientIdentify, [](ClientRecord*) { return 0; }),
            static_cast<int>(err::kAlreadyExists));
  // The reset takes the added handler out again, so the row goes back to answering that it is not
  // supported.
  RequestHandlersReset();
  EXPECT_EQ(InternalRequest(zbmwire::req::kSwitchConfiguration, 3), static_cast<int>(err::kNotSupported));
}

// Each N gives a different function, and so a different pointer. The test below needs that,
// because adding a set that is already in takes no new place.
template <int N>
int Noop(ClientRecord*) {
  return N;
}

// What the libraries above did, in order, for the test below.
std::vector<std::string>& HookCalls() {
  static std::vector<std::string> calls;
  return calls;
}

TEST_F(DispatchTest, ClientHooksRunInTheOrderTheyWereAddedAndEachSetOnce) {
  HookCalls().clear();
  ClientHooks first;
  // The comma operator records the call and then yields 0, the hook's return value.
  first.connected = [](ClientRecord*) { return HookCalls().push_back("first connected"), 0; };
  first.release = [](ClientRecord* c) {
    // Released while the client is still in the sets and its resources kept.
    HookCalls().push_back(c->res.lad != 0 ? "first release, address held" : "first release");
    return 0;
  };
  first.gone = [](ClientRecord*) { return HookCalls().push_back("first gone"), 0; };
  ClientHooks second;
  second.identified = [](ClientRecord*) { return HookCalls().push_back("second identified"), 0; };
  second.release = [](ClientRecord*) { return HookCalls().push_back("second release"), 0; };
  ASSERT_EQ(ClientHooksAdd(first), 0);
  ASSERT_EQ(ClientHooksAdd(second), 0);
  ASSERT_EQ(ClientHooksAdd(first), 0);  // already in: not run twice
  SetUpInternal();
  {
    std::lock_guard<std::mutex> lock(g_clients[kInternalClient].resource_lock);
    g_clients[kInternalClient].res.lad = 0x401;
  }
  ASSERT_EQ(InternalNotice(zbmwire::notice::kClientConnected), 0);
  Bytes payload;
  zbmwire::EncodeClientIdentification("vorx", "", &payload);
  ASSERT_EQ(InternalRequest(zbmwire::req::kClientIdentify, 0, payload), 0);
  ASSERT_EQ(InternalRequest(zbmwire::req::kClientDisconnect, 1), 0);
  EXPECT_EQ(HookCalls(), (std::vector<std::string>{"first connected", "second identified",
                                                   "first release, address held", "second release", "first gone"}));
  // Room for eight sets in all.
  for (int (*gone)(ClientRecord*) : {Noop<2>, Noop<3>, Noop<4>, Noop<5>, Noop<6>, Noop<7>}) {
    ClientHooks more;
    more.gone = gone;
    ASSERT_EQ(ClientHooksAdd(more), 0);
  }
  EXPECT_EQ(ClientHooksAdd(ClientHooks{}), static_cast<int>(err::kNotEnoughMemory));
}

TEST_F(DispatchTest, AnInternalRequestMadeInsideAnotherKeepsTheOuterRequest) {
  // The internal client's receiver asks again while its first answer is
  // being delivered; the outer handler still sees its own message after.
  static Bytes outer_after;
  InternalClientSetUp(0, "nested", [](std::span<const std::uint8_t> message) {
    zbmwire::Response response;
    // Only the answer to request 1 asks again; without that test the answer to request 2 would
    // start another request, and so on without end.
    if (zbmwire::DecodeResponse(message, &response) == 0 && response.request_id == 1) InternalRequest(0x98, 2);
    // Runs twice: first for the inner answer, then for the outer one after the inner request has
    // returned. The second copy is the one compared, and it must hold request 0x99 with id 1
    // again, not 0x98 with id 2. Ten bytes are a whole request without payload.
    outer_after.assign(g_clients[kInternalClient].request.begin(), g_clients[kInternalClient].request.begin() + 10);
    return 0;
  });
  EXPECT_EQ(InternalRequest(0x99, 1), static_cast<int>(err::kNotSupported));
  Bytes expected;
  zbmwire::EncodeRequest(0x99, 1, {}, &expected);
  EXPECT_EQ(outer_after, expected);
}

}  // namespace
}  // namespace kvt::zbm::testing

// The framework object and its entry points, the dispatcher's callbacks and
// the proxies, on the fake BAXTI; the black-box cases on the emulator.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "framework/baxti_proxies.h"
#include "framework/endpoint_media_proxy.h"
#include "framework/global_lock.h"
#include "framework/results.h"
#include "framework/testing/fixture.h"
#include "outside/baxti_emulator.h"
#include "platform/sync.h"
#include "testsupport/wait.h"

namespace EPF::testing {
namespace {

using kvt::baxti::Fn;
using Lines = std::vector<std::string>;
using namespace std::chrono_literals;

bool Has(const Lines& lines, const std::string& text) {
  return std::find(lines.begin(), lines.end(), text) != lines.end();
}

std::size_t CountOf(const Lines& lines, const std::string& text) {
  return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), text));
}

// Lines of a real log file.
Lines FileLines(const QOL::testing::PrivateRoot& root, const std::string& file) {
  Lines lines;
  for (const auto& line : QOL::testing::ReadLog(root.Log(file))) lines.push_back(line.text);
  return lines;
}

// Unlike the proxy tests, the fixture is not started here; each test calls Start itself, so that
// the state before Init can be tested as well.
class FrameworkTest : public FrameworkFixture {};

// Tries a creation twice, before any Init and after an Init that BAXTI refused. Both give
// kNotAllowed, but only the second can leave lines in the file, because the log is opened by Init.
TEST_F(FrameworkTest, ACreateBeforeASuccessfulInitIsRefusedAndLoggedToBaxtiLog) {
  // The framework with its own logger, so that the lines reach the files.
  epf_ = std::make_unique<EndpointProxyFramework>("VORX", &server_, &lock_);
  // The pointer starts as a recognisable non-null value, so that the later check proves that the
  // refused call cleared it.
  EndpointMediaProxyIface* never = reinterpret_cast<EndpointMediaProxyIface*>(0x1);
  EXPECT_EQ(Locked([&] { return epf_->CreateEndpointMediaProxy(1, &owner_, &controller_, &never, nullptr); }),
            kNotAllowed);
  EXPECT_EQ(never, nullptr) << "refused before any Init, with no log open yet";

  // The log opens and then BAXTI refuses, which leaves a framework with a working log that is
  // still uninitialised.
  baxti_.SetResult(Fn::kInitialize, 77);
  const std::uint64_t mark = Mark();
  Locked([&] { epf_->Init(); });
  EXPECT_TRUE(Has(Trace(mark), "server InitializationFailed(77)"));

  EndpointMediaProxyIface* emp = reinterpret_cast<EndpointMediaProxyIface*>(0x1);
  EmpIfaceForEndpointMediaController* side = reinterpret_cast<EmpIfaceForEndpointMediaController*>(0x1);
  EXPECT_EQ(Locked([&] { return epf_->CreateEndpointMediaProxy(1, &owner_, &controller_, &emp, &side); }),
            kNotAllowed);
  EXPECT_EQ(emp, nullptr);
  EXPECT_EQ(side, nullptr);

  const Lines baxti = FileLines(root_, "BAXTI.log");
  EXPECT_TRUE(Has(baxti, "Initialization failed"));
  // The line ends in an address that changes from run to run, so it is searched by its beginning
  // and its state is checked separately. " <uninitialized>" is 16 characters with the leading
  // space.
  auto context = std::find_if(baxti.begin(), baxti.end(), [](const std::string& line) {
    return line.rfind("C1: CreateEndpointMediaProxy@EndpointProxyFramework<->Server@0x", 0) == 0;
  });
  ASSERT_NE(context, baxti.end());
  EXPECT_EQ(context->substr(context->size() - 16), " <uninitialized>") << *context;
  ASSERT_NE(context + 1, baxti.end());
  // The warning has to come directly after its context line, since the context is what tells a
  // reader which call was refused.
  EXPECT_EQ(*(context + 1), "Event unexpected in current state");

  // BAXTI never took the tables: a Ready reaches nobody.
  const std::uint64_t later = Mark();
  // Calls the callback function itself, because a BAXTI that failed to initialise would deliver
  // nothing.
  OnBaxtiReady();
  EXPECT_EQ(Trace(later), Lines{});
}

// An endpoint proxy takes type 1 and a resource proxy type 0, so each call here passes the other's
// type. Both refusals are logged and neither is counted as outstanding.
TEST_F(FrameworkTest, WrongEndpointTypesAreInvalidArguments) {
  Start();
  EndpointMediaProxyIface* emp = nullptr;
  EmpIfaceForEndpointMediaController* side = nullptr;
  ResourceMediaProxyIface* rmp = nullptr;
  RmpIfaceForResourceMediaController* rside = nullptr;
  EXPECT_EQ(Locked([&] { return epf_->CreateEndpointMediaProxy(0, &owner_, &controller_, &emp, &side); }),
            kInvalidArgument);
  EXPECT_EQ(Locked([&] { return epf_->CreateResourceMediaProxy(1, &owner_, &controller_, &rmp, &rside); }),
            kInvalidArgument);
  EXPECT_EQ(emp, nullptr);
  EXPECT_EQ(rmp, nullptr);
  EXPECT_EQ(CountOf(log_.Lines(kBaxtiLog), "Received invalid endpoint type"), 2u);
  EXPECT_EQ(epf_->outstanding(), 0);
}

// The 5 passed to the server is kInvalidArgument. Init gives up before the log is opened and
// before the dispatcher is asked, so the server's upcall is the only sign of the failure.
TEST_F(FrameworkTest, AnEmptyNameFailsInitWithNoLineAndNoBaxtiCall) {
  const std::uint64_t mark = Mark();
  Start("");
  EXPECT_EQ(Trace(mark), Lines{"server InitializationFailed(5)"});
  EXPECT_TRUE(log_.all().empty());
  EXPECT_FALSE(baxti_.initialised());
  EXPECT_FALSE(epf_->initialised());
}

// Follows one framework through its first Init, a repeated one and the readiness events.
TEST_F(FrameworkTest, InitRegistersOnceAndReportsReadiness) {
  log_.SetMask(kMaskBaxtiCalls);
  const std::uint64_t mark = Mark();
  Start();
  EXPECT_EQ(Trace(mark), Lines{"BAXTI_Initialize()"});
  EXPECT_EQ(baxti_.application(), "VORX");
  EXPECT_TRUE(Has(log_.Lines(kOwnLog), "Sending BAXTI message: Init"));
  EXPECT_TRUE(Has(log_.Lines(kBaxtiLog), "EPF Version 36.30.0.5 initialized successfully"));

  // The repeated Init leaves a warning and no server upcall, so the framework goes on working as
  // before.
  const std::uint64_t again = Mark();
  Locked([&] { epf_->Init(); });
  EXPECT_EQ(Trace(again), Lines{"warning Event unexpected in current state"}) << "no second registration";

  const std::uint64_t events = Mark();
  // Ready and Offline are passed on one by one as they come, with no merging of repeats.
  baxti_.callbacks().Ready();
  baxti_.callbacks().Offline();
  baxti_.callbacks().Ready();
  EXPECT_EQ(Trace(events), (Lines{"server BaxtiReady", "server BaxtiOffline", "server BaxtiReady"}));
}

// The second thread holds the framework's lock for the whole creation, so the call made here is
// known to come from a thread without it.
TEST_F(FrameworkTest, ACallFromAThreadWithoutTheLockIsWarnedAboutAndCarriedOut) {
  Start();
  std::mutex mu;
  std::condition_variable cv;
  bool held = false, done = false;
  std::uint32_t holder = 0;
  std::thread a([&] {
    QOL::ScopedCriticalSectionLock hold(&lock_);
    std::unique_lock lock(mu);
    // Written under mu and read here only after the wait on held, so this thread sees the finished
    // value.
    holder = kvt::sync::CurrentThreadId();
    held = true;
    cv.notify_all();
    // Waiting gives up mu but not lock_, which stays with this thread until done is set.
    cv.wait(lock, [&] { return done; });
  });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return held; });
  }
  EndpointMediaProxyIface* emp = nullptr;
  EmpIfaceForEndpointMediaController* side = nullptr;
  // Called without Locked on purpose: taking the lock here would block for good, since the other
  // thread lets go only after this call has returned.
  EXPECT_EQ(epf_->CreateEndpointMediaProxy(1, &owner_, &controller_, &emp, &side), kDone);
  {
    std::lock_guard lock(mu);
    done = true;
  }
  cv.notify_all();
  a.join();
  EXPECT_NE(emp, nullptr);
  // The warning names both threads, first the one that holds the lock and then the caller.
  EXPECT_TRUE(Has(log_.Lines(kBaxtiLog), "Critical section locked by thread " + std::to_string(holder) +
                                             " instead of " + std::to_string(kvt::sync::CurrentThreadId())));
  // The other thread has ended and released the lock, so this call can take it in the ordinary
  // way.
  Locked([&] { epf_->DestroyEndpointMediaProxy(emp); });
}

// Destroys two ready proxies and then the framework, and looks at the whole sequence of BAXTI
// calls that results.
TEST_F(FrameworkTest, ShutdownUnregistersReadyProxiesAndTerminatesOnce) {
  Start();
  EndpointMediaProxyIface* emps[2] = {ReadyEmp(0, 1), ReadyEmp(1, 2)};
  log_.Clear();
  const std::uint64_t mark = Mark();
  Locked([&] {
    for (auto* emp : emps) epf_->DestroyEndpointMediaProxy(emp);
  });
  epf_.reset();
  const Lines trace = Trace(mark);
  // The two counts are added up because the order of the unregistrations does not matter here.
  EXPECT_EQ(CountOf(trace, "BAXTI_Unregister(1, 14)") + CountOf(trace, "BAXTI_Unregister(2, 14)"), 2u);
  // One termination is expected although the framework's destructor calls Shutdown on both
  // dispatcher pointers, which here may be the same object.
  EXPECT_EQ(CountOf(trace, "BAXTI_Terminate()"), 1u);
  EXPECT_FALSE(Has(log_.Lines(kBaxtiLog), "EPF destroyed with outstanding MP instances"));
  // The destructor must put the null lock back, since the fixture's lock does not outlive the
  // test.
  EXPECT_EQ(GetLock(), &QOL::NullCriticalSection::Instance());
}

// Creates one proxy and destroys none, so the framework ends with a count of 1.
TEST_F(FrameworkTest, AProxyLeftOutstandingIsReportedAndForeignPointersCountNothing) {
  Start();
  EndpointMediaProxyIface* emp = nullptr;
  EmpIfaceForEndpointMediaController* side = nullptr;
  Locked([&] {
    epf_->CreateEndpointMediaProxy(1, &owner_, &controller_, &emp, &side);
    // Null stands for a pointer that is not one of the framework's proxies. If such calls were
    // counted, two of them would bring the count to -1 and hide the proxy really left over.
    epf_->DestroyEndpointMediaProxy(nullptr);
    epf_->DestroyResourceMediaProxy(nullptr);
  });
  EXPECT_EQ(epf_->outstanding(), 1);
  epf_.reset();
  EXPECT_TRUE(Has(log_.Lines(kBaxtiLog), "EPF destroyed with outstanding MP instances"));
  delete dynamic_cast<EndpointMediaProxy*>(emp);  // the server's to destroy, with no framework left
}

// Goes through the exported functions only and never calls Init, so no BAXTI is needed and a null
// lock does no harm.
TEST(FrameworkEntry, CreateAndDestroyThroughThePlainFunctions) {
  QOL::testing::PrivateRoot root;
  RecordingServer server;
  EndpointProxyFrameworkIface* framework = reinterpret_cast<EndpointProxyFrameworkIface*>(0x1);
  ASSERT_EQ(CreateEndpointProxyFramework("VORX", &server, nullptr, &framework), kDone);
  ASSERT_NE(framework, nullptr);
  EXPECT_EQ(GetLock(), &QOL::NullCriticalSection::Instance()) << "the lock is set by Init only";
  DestroyEndpointProxyFramework(framework);
  // Destroying null has to be accepted without effect.
  DestroyEndpointProxyFramework(nullptr);
}

// ---- The dispatcher ----

constexpr std::uint32_t kEp = 900, kPath = 901, kStream = 902, kGw = 903;

// One row for each callback: its name for failure messages, the call that injects it, and the
// complete trace it must leave.
struct Slot {
  const char* callback;
  std::function<void(kvt::baxti::Callbacks&)> inject;
  Lines reply;
};

// The replies follow one pattern. Requests to open, connect or agree on codecs are refused with
// 13; requests to close are acknowledged, because what is unknown is as good as closed; notices
// and answers get no reply. The two creating callbacks return 13 and set the out id to 0, which
// the starting value 7777 makes visible.
std::vector<Slot> UnknownIdSlots() {
  CapSet caps{};
  caps.count = 1;
  const StreamAddress address{0x0302010A, 51001, 51000};
  // The trace shows the two ids but not the contents of the set, so the test checks those in the
  // journal.
  const std::string zero_caps = "BAXTI_SetPathCapabilities(900, 901)";
  return {
      {"Ready", [](auto& cb) { cb.Ready(); }, {"server BaxtiReady"}},
      {"Offline", [](auto& cb) { cb.Offline(); }, {"server BaxtiOffline"}},
      {"EndpointAckRegister", [](auto& cb) { cb.EndpointAckRegister(kEp); }, {}},
      {"EndpointNackRegister", [](auto& cb) { cb.EndpointNackRegister(kEp, 4); }, {}},
      {"EndpointAckAttach", [](auto& cb) { cb.EndpointAckAttach(kEp); }, {}},
      {"EndpointNackAttach", [](auto& cb) { cb.EndpointNackAttach(kEp, 4); }, {}},
      {"GatewayOpen", [](auto& cb) { cb.GatewayOpen(kGw, kStream); }, {"BAXTI_NackOpenGateway(903, 13)"}},
      {"GatewayClose", [](auto& cb) { cb.GatewayClose(kGw); }, {"BAXTI_AckCloseGateway(903)"}},
      {"EndpointCreatePath",
       [](auto& cb) {
         std::uint32_t out = 7777;
         const std::int32_t result = cb.EndpointCreatePath(kEp, &out);
         Note("= " + std::to_string(result) + " out " + std::to_string(out));
       },
       {"= 13 out 0"}},
      {"PathOpen", [](auto& cb) { cb.PathOpen(kEp, kPath, 3); }, {"BAXTI_NackOpenPath(900, 901, 13)"}},
      {"PathSetCapabilities", [caps](auto& cb) { cb.PathSetCapabilities(kEp, kPath, caps); }, {}},
      {"PathResetCapabilities", [](auto& cb) { cb.PathResetCapabilities(kEp, kPath); }, {zero_caps}},
      {"PathConnect", [](auto& cb) { cb.PathConnect(kEp, kPath, 1); }, {"BAXTI_NotifyDisconnect(900, 901, 13)"}},
      {"PathDisconnect", [](auto& cb) { cb.PathDisconnect(kEp, kPath); }, {}},
      {"PathClose", [](auto& cb) { cb.PathClose(kEp, kPath, 4); }, {"BAXTI_AckClosePath(900, 901)"}},
      {"PathIndication", [](auto& cb) { cb.PathIndication(kEp, kPath, 1, 2); }, {}},
      {"PathSuspendOutboundStream", [](auto& cb) { cb.PathSuspendOutboundStream(kEp, kPath); }, {}},
      {"PathResumeOutboundStream", [](auto& cb) { cb.PathResumeOutboundStream(kEp, kPath); }, {}},
      {"PathCodecRequest", [caps](auto& cb) { cb.PathCodecRequest(kEp, kPath, caps); },
       {"BAXTI_NackCodecRequest(900, 901, 13)"}},
      {"PathAckCodecRequest", [caps](auto& cb) { cb.PathAckCodecRequest(kEp, kPath, caps); }, {}},
      {"PathNackCodecRequest", [](auto& cb) { cb.PathNackCodecRequest(kEp, kPath, 9); }, {}},
      {"OutboundStreamAckOpen", [address](auto& cb) { cb.OutboundStreamAckOpen(kEp, kPath, kStream, address); }, {}},
      {"OutboundStreamNackOpen", [](auto& cb) { cb.OutboundStreamNackOpen(kEp, kPath, kStream, 9); }, {}},
      {"OutboundStreamAckClose", [](auto& cb) { cb.OutboundStreamAckClose(kEp, kPath, kStream); }, {}},
      {"PathCreateInboundStream",
       [](auto& cb) {
         std::uint32_t out = 7777;
         const std::int32_t result = cb.PathCreateInboundStream(kEp, kPath, &out);
         Note("= " + std::to_string(result) + " out " + std::to_string(out));
       },
       {"= 13 out 0"}},
      {"InboundStreamOpen", [address](auto& cb) { cb.InboundStreamOpen(kEp, kPath, kStream, 0, 2, address); },
       {"BAXTI_NackOpenInboundStream(900, 901, 902, 13)"}},
      {"InboundStreamClose", [](auto& cb) { cb.InboundStreamClose(kEp, kPath, kStream, 4); },
       {"BAXTI_AckCloseInboundStream(900, 901, 902)"}},
  };
}

// BAXTI must not be left waiting for an answer about an endpoint, path or gateway that has already
// gone, so each request has a default reply.
TEST_F(FrameworkTest, EveryCallbackForIdsNobodyHoldsGetsItsDefaultReply) {
  Start();
  const auto slots = UnknownIdSlots();
  // Guards the table itself: a row lost in editing would otherwise drop a callback from the test
  // unnoticed.
  ASSERT_EQ(slots.size(), 27u);
  for (const Slot& slot : slots) {
    const std::uint64_t mark = Mark();
    slot.inject(baxti_.callbacks());
    EXPECT_EQ(Trace(mark), slot.reply) << slot.callback;
  }
  // The empty capability set of the reset's reply: 396 zero bytes.
  const auto sent = kvt::baxti::GetJournal().Find("BAXTI_SetPathCapabilities");
  ASSERT_FALSE(sent.empty());
  // The journal may hold several such calls, so the latest is taken. Its set is compared as raw
  // bytes, so that unused entries have to be zero as well.
  ASSERT_EQ(sent.back().caps.size(), 1u);
  const CapSet zero{};
  EXPECT_EQ(std::memcmp(&sent.back().caps[0], &zero, sizeof zero), 0);

  // A null out pointer is left alone.
  EXPECT_EQ(OnEndpointCreatePath(kEp, nullptr), kNotAllowed);
  EXPECT_EQ(OnPathCreateInboundStream(kEp, kPath, nullptr), kNotAllowed);
}

// Start is not called, so there is no dispatcher through which a reply could be sent. Even
// requests that otherwise get a refusal or an acknowledgement then stay silent.
TEST_F(FrameworkTest, WithNoActiveDispatcherACallbackRepliesNothing) {
  const std::uint64_t mark = Mark();
  // Straight into the callback functions: no dispatcher was ever initialised.
  OnGatewayOpen(kGw, kStream);
  OnGatewayClose(kGw);
  OnPathOpen(kEp, kPath, 0);
  OnPathResetCapabilities(kEp, kPath);
  OnPathConnect(kEp, kPath, 1);
  OnPathClose(kEp, kPath, 4);
  OnPathCodecRequest(kEp, kPath, CapSet{});
  OnInboundStreamOpen(kEp, kPath, kStream, 0, 2, 0, 0);
  OnInboundStreamClose(kEp, kPath, kStream, 4);
  OnBaxtiReady();
  std::uint32_t out = 7777;
  // The creating callback can still answer through its return value and out pointer, so it refuses
  // and writes 0 as it does for an unknown id.
  EXPECT_EQ(OnEndpointCreatePath(kEp, &out), kNotAllowed);
  EXPECT_EQ(out, 0u);
  EXPECT_EQ(Trace(mark), Lines{});
}

// The faults are raised in the controller's upcall, deep inside a callback. They must not travel
// on into BAXTI, which is a foreign caller and would be unwound or brought down by them.
TEST_F(FrameworkTest, AFaultInsideACallbackIsOneFatalErrorAndBaxtiGoesOn) {
  Start();
  // With every optional line switched off, the fatal lines still have to appear.
  log_.SetMask(0);
  EndpointMediaProxyIface* emp = ReadyEmp(1, 1);

  struct Case {
    const char* what;
    std::function<void()> fault;
    std::string caught;
  };
  // Static, so that the lambda can use it without capturing, and volatile, so that the compiler
  // cannot see the constant address and drop or rewrite the faulty access.
  static volatile std::uintptr_t low_address = 0x10;
  const Case cases[] = {
      {"a write to 0x10", [] { *reinterpret_cast<volatile int*>(low_address) = 1; },
       "Caught access violation exception (continuable)"},
      {"a std::exception", [] { throw std::runtime_error("boom"); }, "Caught boom"},
      {"anything else", [] { throw 42; }, "Caught unknown exception"},
  };
  for (const Case& c : cases) {
    // The same proxy serves all three cases, which also shows that it still takes events after a
    // fault.
    controller_.on_ack_attach = c.fault;
    log_.Clear();
    const std::uint64_t mark = Mark();
    baxti_.callbacks().EndpointAckAttach(1);
    baxti_.callbacks().Ready();
    // The Ready that follows must reach the server, which proves that the fault left the callback
    // path usable and any lock free for the next event.
    EXPECT_EQ(Trace(mark), (Lines{"controller AckAttach", "server FatalError", "server BaxtiReady"})) << c.what;
    const Lines lines = log_.Lines(kBaxtiLog);
    // Matched by its beginning, because the line for the access violation goes on with details of
    // the access.
    auto fatal = std::find_if(lines.begin(), lines.end(),
                              [&](const std::string& line) { return line.rfind(c.caught, 0) == 0; });
    ASSERT_NE(fatal, lines.end()) << c.what;
    if (std::string(c.what) == "a write to 0x10") {
      EXPECT_NE(fatal->find("attempting to write memory at address 00000010"), std::string::npos) << *fatal;
    }
  }
  // The hook is removed before the proxy is destroyed, so that nothing can raise the last fault
  // again.
  controller_.on_ack_attach = nullptr;
  Locked([&] { epf_->DestroyEndpointMediaProxy(emp); });
}

// A server whose fatal-error handler itself throws: BAXTI's thread still
// gets control back.
class ThrowingServer final : public ServerIface {
 public:
  void FatalError() override { throw std::runtime_error("again"); }
  void BaxtiOffline() override {}
  void BaxtiReady() override {}
  void InitializationFailed(std::int32_t) override {}
};

// Fails twice in a row: the path factory throws, and the server then throws again while the first
// error is being reported. The callback must still return normally with kPathCreationFailed and an
// id of 0.
TEST_F(FrameworkTest, AThrowingReportOrPathCreationStillReturnsToBaxti) {
  ThrowingServer server;
  // Replaces the fixture's framework with one that reports to the throwing server; the null keeps
  // its built-in dispatcher.
  epf_ = std::make_unique<EndpointProxyFramework>("VORX", &server, &lock_, nullptr, &log_);
  Locked([&] { epf_->Init(); });
  EndpointMediaProxyIface* emp = ReadyEmp(1, 1);
  // Throws an int, which is not a std::exception, so the handler for unknown exceptions is the one
  // that gets tested.
  const Path::Factory previous = Path::InstallFactory(
      [](MediaProxyIfaceForPath*, BaxtiDispatcherIface*, LoggerIface*, Path**) -> std::int32_t { throw 42; });
  std::uint32_t out = 7777;
  EXPECT_EQ(OnEndpointCreatePath(1, &out), kPathCreationFailed);
  EXPECT_EQ(out, 0u);
  // The factory is shared by all paths, so the previous one has to be back before another test
  // makes a path.
  Path::InstallFactory(previous);
  Locked([&] { epf_->DestroyEndpointMediaProxy(emp); });
  // epf_ belongs to the fixture and would outlive the local server it points to, so it is ended
  // here.
  epf_.reset();
}

// The id counter and the set of held ids are shared by all dispatchers, which is why the spare one
// has to step over an id taken through the framework's.
TEST_F(FrameworkTest, IdsSkipZeroAndIdsStillHeld) {
  Start();
  EndpointMediaProxyIface* emp = nullptr;
  EmpIfaceForEndpointMediaController* side = nullptr;
  Locked([&] {
    epf_->CreateEndpointMediaProxy(1, &owner_, &controller_, &emp, &side);
    emp->Init(1);  // holds id 1
  });
  BaxtiDispatcher spare("VORX");
  // Starting at the highest 32-bit value puts the wrap inside the test: 0xFFFFFFFF is given out,
  // the counter wraps to 0, which is no valid id, then meets 1, which is held, and so gives 2.
  BaxtiDispatcherBase::SetNextIdForTesting(0xFFFFFFFF);
  EXPECT_EQ(spare.NewId(), 0xFFFFFFFFu);
  EXPECT_EQ(spare.NewId(), 2u) << "0 and the held 1 are skipped";
  EXPECT_EQ(spare.NewId(), 3u);

  // An uninitialised dispatcher registers nothing and leaves the out pointer.
  BaxtiEndpointProxyIface* proxy = reinterpret_cast<BaxtiEndpointProxyIface*>(0x1);
  EXPECT_EQ(spare.RegisterEndpoint(5, nullptr, &proxy), kNotAllowed);
  // A refused registration does not clear the pointer, unlike a refused creation in the framework,
  // so a caller has to look at the result first.
  EXPECT_EQ(proxy, reinterpret_cast<BaxtiEndpointProxyIface*>(0x1));
  // Only one dispatcher can receive BAXTI's callbacks at a time, and the framework's is still
  // active.
  EXPECT_EQ(spare.Init(nullptr), kNotAllowed) << "another dispatcher is active";
  Locked([&] { epf_->DestroyEndpointMediaProxy(emp); });
}

// ---- The proxies ----

TEST_F(FrameworkTest, ProxiesCallOneBaxtiFunctionEachAndMapAlreadyToDoneForFour) {
  Start();
  BaxtiEndpointProxy endpoint;
  BaxtiGatewayProxy gateway;
  BaxtiPathProxy path;
  BaxtiInboundStreamProxy inbound;
  BaxtiOutboundStreamProxy outbound;
  // The first word is the address, 0x0302010A or 50462986 in the traces. The second packs both
  // ports: 51000 times 65536 plus 51001 gives 3342387001, the number expected in the two calls
  // that take an address.
  const StreamAddress address{0x0302010A, 51001, 51000};  // 10.1.2.3, ports 51000/51001
  CapSet caps{};
  caps.count = 1;
  const UserIndication indication{5, 6};
  // call is the trace the proxy must leave, which also fixes the order of the arguments. Register,
  // for one, takes the BAXTI id first but passes it to BAXTI last.
  struct Case {
    const char* call;
    Fn fn;
    std::function<std::int32_t()> run;
    bool already_is_done;
  };
  const Case cases[] = {
      {"BAXTI_Attach(5)", Fn::kAttach, [&] { return endpoint.Attach(5); }, true},
      {"BAXTI_Register(1, 7, 5)", Fn::kRegister, [&] { return endpoint.Register(5, 1, 7); }, true},
      {"BAXTI_Unregister(5, 14)", Fn::kUnregister, [&] { return endpoint.Unregister(5, 14); }, false},
      {"BAXTI_CloseOutboundStream(5, 6, 7, 4)", Fn::kCloseOutboundStream,
       [&] { return outbound.CloseOutboundStream(5, 6, 7, 4); }, true},
      {"BAXTI_OpenOutboundStream(5, 6, 7, 2, 3, 50462986, 3342387001)", Fn::kOpenOutboundStream,
       [&] { return outbound.OpenOutboundStream(5, 6, 7, 2, 3, &address); }, true},
      {"BAXTI_AckOpenInboundStream(5, 6, 7, 50462986, 3342387001)", Fn::kAckOpenInboundStream,
       [&] { return inbound.AckOpenInboundStream(5, 6, 7, &address); }, false},
      {"BAXTI_NackOpenInboundStream(5, 6, 7, 9)", Fn::kNackOpenInboundStream,
       [&] { return inbound.NackOpenInboundStream(5, 6, 7, 9); }, false},
      {"BAXTI_AckCloseInboundStream(5, 6, 7)", Fn::kAckCloseInboundStream,
       [&] { return inbound.AckCloseInboundStream(5, 6, 7); }, false},
      {"BAXTI_AckCloseGateway(5)", Fn::kAckCloseGateway, [&] { return gateway.AckCloseGateway(5); }, false},
      {"BAXTI_AckOpenGateway(5, 4660)", Fn::kAckOpenGateway, [&] { return gateway.AckOpenGateway(5, 0x1234); },
       false},
      {"BAXTI_GatewayTn(5, 85)", Fn::kGatewayTn, [&] { return gateway.GatewayTn(5, 0x55); }, false},
      {"BAXTI_NackCloseGateway(5, 9)", Fn::kNackCloseGateway, [&] { return gateway.NackCloseGateway(5, 9); }, false},
      {"BAXTI_NackOpenGateway(5, 9)", Fn::kNackOpenGateway, [&] { return gateway.NackOpenGateway(5, 9); }, false},
      {"BAXTI_AckClosePath(5, 6)", Fn::kAckClosePath, [&] { return path.AckClosePath(5, 6); }, false},
      {"BAXTI_AckCodecRequest(5, 6)", Fn::kAckCodecRequest, [&] { return path.AckCodecRequest(5, 6, &caps); },
       false},
      {"BAXTI_AckOpenPath(5, 6)", Fn::kAckOpenPath, [&] { return path.AckOpenPath(5, 6, &caps); }, false},
      {"BAXTI_CodecRequest(5, 6)", Fn::kCodecRequest, [&] { return path.CodecRequest(5, 6, &caps); }, false},
      {"BAXTI_NackCodecRequest(5, 6, 9)", Fn::kNackCodecRequest, [&] { return path.NackCodecRequest(5, 6, 9); },
       false},
      {"BAXTI_NackOpenPath(5, 6, 13)", Fn::kNackOpenPath, [&] { return path.NackOpenPath(5, 6, 13); }, false},
      {"BAXTI_NotifyDisconnect(5, 6, 11)", Fn::kNotifyDisconnect, [&] { return path.NotifyDisconnect(5, 6, 11); },
       false},
      {"BAXTI_ResetPathCapabilities(5, 6)", Fn::kResetPathCapabilities,
       [&] { return path.ResetPathCapabilities(5, 6); }, false},
      {"BAXTI_ResumeInboundStream(5, 6)", Fn::kResumeInboundStream, [&] { return path.ResumeInboundStream(5, 6); },
       false},
      {"BAXTI_SetPathCapabilities(5, 6)", Fn::kSetPathCapabilities,
       [&] { return path.SetPathCapabilities(5, 6, &caps); }, false},
      {"BAXTI_SuspendInboundStream(5, 6)", Fn::kSuspendInboundStream,
       [&] { return path.SuspendInboundStream(5, 6); }, false},
      {"BAXTI_UsrIndication(5, 6, 5, 6)", Fn::kUsrIndication, [&] { return path.UsrIndication(5, 6, &indication); },
       false},
  };
  for (const Case& c : cases) {
    // Success, "already so" and an ordinary failure are tried on every function. 87 has to come
    // back as it is from all of them, so the mapping cannot swallow real errors.
    for (const std::int32_t scripted : {std::int32_t{BAXTI_OK}, std::int32_t{BAXTI_ALREADY}, std::int32_t{87}}) {
      baxti_.SetResult(c.fn, scripted);
      const std::uint64_t mark = Mark();
      const std::int32_t result = c.run();
      // With BAXTI_ALREADY scripted, Attach is expected to return BAXTI_OK and Unregister to
      // return BAXTI_ALREADY.
      const std::int32_t expected = scripted == BAXTI_ALREADY && c.already_is_done ? BAXTI_OK : scripted;
      EXPECT_EQ(result, expected) << c.call << " with " << scripted;
      const Lines trace = Trace(mark);
      // Exactly one line shows that the proxy neither repeats the call nor adds another.
      ASSERT_EQ(trace.size(), 1u) << c.call;
      // A result other than zero is appended to the trace, as in "BAXTI_Attach(5) = 2", and is cut
      // off before comparing. Where there is none, find returns npos and substr keeps the whole
      // line.
      EXPECT_EQ(trace[0].substr(0, trace[0].find(" = ")), c.call);
    }
  }
  baxti_.ClearResults();
  // 0x0302010A and 0xC738C739, as 32-bit words in memory order.
  const AddressWords words = WordsOf(address);
  EXPECT_EQ(words.first, 0x0302010Au);
  EXPECT_EQ(words.second, 0xC738C739u);
}

// BAXTI's answer is a number and the proxy's a bool, so any value other than 0 has to count as
// yes; 5 is used to rule out a comparison with 1.
TEST_F(FrameworkTest, CodecProxiesCopyTheSetsAndReadAnyNonZeroAsSupported) {
  Start();
  BaxtiPathProxy path;
  CapEntry entry{};
  entry.codec = BAXTI_CODEC_G729;
  entry.maxFramesPerPacket = 6;
  baxti_.SetResult(Fn::kIsCodecSupported, 5);
  EXPECT_TRUE(path.IsCodecSupported(BAXTI_CODEC_G729, 2, 0, &entry));
  baxti_.SetResult(Fn::kIsCodecSupported, 0);
  EXPECT_FALSE(path.IsCodecSupported(BAXTI_CODEC_G729, 2, 0, &entry));
  const auto asked = kvt::baxti::GetJournal().Find("BAXTI_IsCodecSupported");
  ASSERT_FALSE(asked.empty());
  ASSERT_EQ(asked.back().caps.size(), 1u);
  // BAXTI is asked with a whole capability set, so the proxy wraps the single entry in a set with
  // a count of 1.
  EXPECT_EQ(asked.back().caps[0].count, 1);
  EXPECT_EQ(asked.back().caps[0].entries[0].codec, BAXTI_CODEC_G729);
  EXPECT_EQ(asked.back().args, (std::vector<std::int64_t>{BAXTI_CODEC_G729, 2, 0}));
  baxti_.ClearResults();

  CapSet a{}, b{};
  a.count = b.count = 1;
  a.entries[0] = b.entries[0] = entry;
  // Kept to compare byte by byte after the call: the proxy works on copies, so the caller's sets
  // must come back unchanged whatever BAXTI does with its own.
  const CapSet a_before = a, b_before = b;
  CapEntry chosen_a{}, chosen_b{};
  EXPECT_EQ(path.SelectCodec(&a, &b, &chosen_a, &chosen_b), BAXTI_OK);
  EXPECT_EQ(chosen_a.codec, BAXTI_CODEC_G729);
  EXPECT_EQ(std::memcmp(&a, &a_before, sizeof a), 0);
  EXPECT_EQ(std::memcmp(&b, &b_before, sizeof b), 0);
}

// ---- Black box, on the emulator ----

TEST(FrameworkOnEmulator, AFailedBaxtiInitializeIsReportedAndALaterReadyIgnored) {
  QOL::WindowsCriticalSection lock;
  QOL::testing::PrivateRoot root;
  RecordingLogger log;
  RecordingServer server;
  auto& emulator = kvt::baxti::Emulator::Instance();
  emulator.SetResult(Fn::kInitialize, 77);
  const std::uint64_t mark = Mark();
  {
    EndpointProxyFramework epf("VORX", &server, &lock, nullptr, &log);
    {
      QOL::ScopedCriticalSectionLock hold(&lock);
      epf.Init();
    }
    // The emulator will not send Ready while uninitialised, so the callback is also called
    // directly to show that the framework's side ignores it too.
    EXPECT_EQ(emulator.Ready(), BAXTI_E_NOT_INITIALISED);
    OnBaxtiReady();
    EXPECT_FALSE(epf.initialised());
  }
  // The emulator is one shared instance, so a scripted failure left in place would spoil the tests
  // that follow.
  emulator.ClearResults();
  // Read after the framework has gone, so the exact match also shows that shutting down after a
  // failed start does not call BAXTI_Terminate.
  EXPECT_EQ(Trace(mark), (Lines{"BAXTI_Initialize() = 77", "server InitializationFailed(77)"}));
  EXPECT_TRUE(Has(log.Lines(kBaxtiLog), "Initialization failed"));
}

// Goes through a whole life on the emulator, from Init to termination, with the events arriving
// from another thread.
TEST(FrameworkOnEmulator, ARegisteredSetIsReadyOnBaxtisThreadAndShutdownEndsIt) {
  QOL::WindowsCriticalSection lock;
  QOL::testing::PrivateRoot root;
  RecordingLogger log;
  RecordingServer server;
  RecordingOwner owner;
  RecordingController controller;
  auto& emulator = kvt::baxti::Emulator::Instance();
  emulator.SetResult(Fn::kRegister, BAXTI_ALREADY);  // "already so" still gets its answer
  // The final check names id 1, so the count has to start there.
  BaxtiDispatcherBase::SetNextIdForTesting(1);
  const std::uint64_t mark = Mark();
  auto epf = std::make_unique<EndpointProxyFramework>("VORX", &server, &lock, nullptr, &log);
  EndpointMediaProxyIface* emp = nullptr;
  EmpIfaceForEndpointMediaController* side = nullptr;
  {
    // All three calls are made under one hold of the lock, which is released before the wait below
    // so that callbacks serialised by it can get through.
    QOL::ScopedCriticalSectionLock hold(&lock);
    epf->Init();
    ASSERT_EQ(epf->CreateEndpointMediaProxy(1, &owner, &controller, &emp, &side), kDone);
    emp->Init(4);
  }
  // The acknowledgement and the Ready come in no fixed order, so the test waits until both are in
  // the trace instead of checking them in turn.
  EXPECT_TRUE(kvt::testsupport::WaitUntil(
      [&] {
        const Lines trace = Trace(mark);
        return Has(trace, "owner AckMpInit") && Has(trace, "server BaxtiReady");
      },
      5s));
  emulator.ClearResults();
  {
    QOL::ScopedCriticalSectionLock hold(&lock);
    // With no path open, Halt unregisters at once, so the proxy is already halted when it is
    // destroyed in the same hold of the lock.
    emp->Halt();
    epf->DestroyEndpointMediaProxy(emp);
  }
  // Ending the framework has to stop BAXTI as well, which the emulator's own state and the single
  // termination in the trace confirm.
  epf.reset();
  EXPECT_FALSE(emulator.initialised());
  const Lines trace = Trace(mark);
  EXPECT_EQ(CountOf(trace, "BAXTI_Terminate()"), 1u);
  EXPECT_TRUE(Has(trace, "BAXTI_Unregister(1, 14)"));
}

}  // namespace
}  // namespace EPF::testing

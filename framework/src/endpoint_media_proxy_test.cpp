// The endpoint media proxy through the framework: application calls made
// holding the lock, BAXTI's events injected through the tables the fake
// BAXTI captured.

#include <gtest/gtest.h>

#include "framework/endpoint_media_proxy.h"
#include "framework/results.h"
#include "framework/testing/fixture.h"
#include "platform/sync.h"

namespace EPF::testing {
namespace {

using kvt::baxti::Fn;

// Holds one framework and one proxy for each test. A test may destroy the proxy itself, as long as
// it then sets emp_ to null: the scripts and the destructor read null as "no proxy left to
// destroy".
class EmpTest : public FrameworkFixture {
 public:
  // The proxy is created but not registered here. It takes its BAXTI id in Init, so a test can
  // still choose that id with SetNextIdForTesting after this constructor has run.
  EmpTest() {
    Start();
    EXPECT_TRUE(epf_->initialised());
    EXPECT_EQ(Locked([&] { return epf_->CreateEndpointMediaProxy(1, &owner_, &controller_, &emp_, &side_); }), kDone);
  }
  // A null emp_ means that the test or its owner upcall destroyed the proxy already, so there is
  // nothing more to count down.
  ~EmpTest() override {
    if (emp_ != nullptr) Locked([&] { epf_->DestroyEndpointMediaProxy(emp_); });
  }

  // emp_ and side_ are two interfaces of one object, the owner's and the controller's. Destroying
  // the proxy through emp_ leaves side_ dangling until the next creation sets both again.
  EndpointMediaProxyIface* emp_ = nullptr;
  EmpIfaceForEndpointMediaController* side_ = nullptr;
};

using Step = ScriptStep<EmpTest>;

// The actions of a script. The proxy is BAXTI's endpoint 1.
struct Emp {
  // The action runs long after the script table was built, so n is captured by value and the proxy
  // is read from the fixture at run time.
  static std::function<void(EmpTest&)> Init(std::uint16_t n) {
    return [n](EmpTest& t) { t.Locked([&] { t.emp_->Init(n); }); };
  }
  static std::function<void(EmpTest&)> Halt() {
    return [](EmpTest& t) { t.Locked([&] { t.emp_->Halt(); }); };
  }
  static std::function<void(EmpTest&)> Attach() {
    return [](EmpTest& t) { t.Locked([&] { t.side_->Attach(); }); };
  }
  // The id starts at 7777 to show whether the call wrote it. A refusal leaves it alone and notes
  // "= 13 id 7777"; after Init(0x0123) the note is "= 0 id 291".
  static std::function<void(EmpTest&)> GetId() {
    return [](EmpTest& t) {
      std::uint16_t id = 7777;
      const std::int32_t result = t.Locked([&] { return t.side_->GetId(&id); });
      Note("= " + std::to_string(result) + " id " + std::to_string(id));
    };
  }
  static std::function<void(EmpTest&)> Start() {
    return [](EmpTest& t) { t.Locked([&] { t.emp_->Start(); }); };
  }
  // Clearing emp_ keeps the script loop and the fixture's destructor from destroying the proxy a
  // second time.
  static std::function<void(EmpTest&)> Destroy() {
    return [](EmpTest& t) {
      t.Locked([&] { t.epf_->DestroyEndpointMediaProxy(t.emp_); });
      t.emp_ = nullptr;
    };
  }
  // Changes what the fake BAXTI answers to one function. It leaves no trace of its own, so such a
  // step expects an empty list.
  static std::function<void(EmpTest&)> Result(Fn fn, std::int32_t result) {
    return [fn, result](EmpTest& t) { t.baxti_.SetResult(fn, result); };
  }
  // Events go straight into the callback table without Locked, as BAXTI would deliver them,
  // whereas application calls take the lock first.
  static std::function<void(EmpTest&)> AckRegister() {
    return [](EmpTest& t) { t.baxti_.callbacks().EndpointAckRegister(1); };
  }
  static std::function<void(EmpTest&)> NackRegister(std::int32_t reason) {
    return [reason](EmpTest& t) { t.baxti_.callbacks().EndpointNackRegister(1, reason); };
  }
  static std::function<void(EmpTest&)> AckAttach() {
    return [](EmpTest& t) { t.baxti_.callbacks().EndpointAckAttach(1); };
  }
  // The path starts at 7777 as in GetId, but a refused creation does write the out value: before
  // the proxy is ready the note is "= 13 path 0".
  static std::function<void(EmpTest&)> CreatePath() {
    return [](EmpTest& t) {
      std::uint32_t path = 7777;
      const std::int32_t result = t.baxti_.callbacks().EndpointCreatePath(1, &path);
      Note("= " + std::to_string(result) + " path " + std::to_string(path));
    };
  }
  // The index is looked up when the step runs, because no path exists while the script is being
  // built. It counts the paths still alive: once path 2 is destroyed, index 0 means path 3. at()
  // throws if the script names a path that is not there.
  static std::function<void(EmpTest&)> PathAckHalt(std::size_t index) {
    return [index](EmpTest&) {
      PathDouble* path = PathDoubles::Made().at(index);
      path->media_proxy->AckHalt(path);
    };
  }
};

// A path's call on its media proxy, for path `index` of those made.
std::function<void(EmpTest&)> FromPath(std::size_t index, std::function<void(MediaProxyIfaceForPath&, Path*)> call) {
  // The path passes itself along with the call, since the proxy decides by that pointer whether
  // the caller is the active path, a waiting one or neither.
  return [index, call](EmpTest&) {
    PathDouble* path = PathDoubles::Made().at(index);
    call(*path->media_proxy, path);
  };
}

// A controller's call on its media proxy.
std::function<void(EmpTest&)> FromController(std::function<void(EmpIfaceForEndpointMediaController&)> call) {
  // Controller calls are application calls, so they are made holding the lock, unlike those from a
  // path.
  return [call](EmpTest& t) { t.Locked([&] { call(*t.side_); }); };
}

// A status of 7777 in the note means that the call refused and left the out value untouched, as it
// does with no active path.
std::function<void(EmpTest&)> NegotiationStatus() {
  return FromController([](auto& c) {
    std::int32_t status = 7777;
    const std::int32_t result = c.GetNegotiationStatus(&status);
    Note("= " + std::to_string(result) + " status " + std::to_string(status));
  });
}

// The two state changes that come before the Register call in every Init that gets as far as
// registering. Scripts append the call and what follows it.
const std::vector<std::string> kInit = {"Changing state to EMP_initializing", "Changing state to EMP_Registering"};

// Takes the first list by value, so that kInit itself stays unchanged from one script row to the
// next.
std::vector<std::string> Then(std::vector<std::string> first, const std::vector<std::string>& more) {
  first.insert(first.end(), more.begin(), more.end());
  return first;
}

// Each step pairs an action with the exact trace it must leave, so an extra line fails as surely
// as a missing one. In BAXTI_Register(1, 291, 1) the arguments are the endpoint type, the endpoint
// id (0x0123 is 291) and the BAXTI id.
TEST_F(EmpTest, EventScripts) {
  PathDoubles paths;
  const std::string warning = "warning Event unexpected in current state";
  // A proxy halted while registering goes straight to EMP_HALTED; a ready one passes through
  // EMP_Halting, where it halts its paths one after another. With paths 2 and 3, path 3 gets its
  // Halt only after path 2 has acknowledged, and the unregistration waits for the last of them. In
  // the retry script the failed Init used up id 1, so the second registers as 2: an
  // acknowledgement for 1 then reaches nobody, and the one for 2 makes the proxy ready.
  const std::vector<Script<EmpTest>> scripts = {
      {"registered, then halted with no path; a halted proxy answers a halt at once",
       {{Emp::Init(0x0123), Then(kInit, {"BAXTI_Register(1, 291, 1)"})},
        {Emp::AckRegister(), {"Changing state to EMP_READY", "owner AckMpInit"}},
        {Emp::Halt(),
         {"Changing state to EMP_Halting", "Changing state to EMP_HALTED", "BAXTI_Unregister(1, 14)",
          "owner AckMpHalt"}},
        {Emp::Halt(), {"owner AckMpHalt"}}}},
      {"a halt while registering unregisters with 14",
       {{Emp::Init(5), Then(kInit, {"BAXTI_Register(1, 5, 1)"})},
        {Emp::Halt(), {"Changing state to EMP_HALTED", "BAXTI_Unregister(1, 14)", "owner AckMpHalt"}}}},
      {"BAXTI refuses the registration",
       {{Emp::Init(5), Then(kInit, {"BAXTI_Register(1, 5, 1)"})},
        {Emp::NackRegister(42), {"Changing state to EMP_HALTED", "owner NackMpInit(42)"}},
        {Emp::AckRegister(), {warning}}}},
      {"the Register call fails: its result is the refusal; a retry takes a new id",
       {{Emp::Result(Fn::kRegister, 7), {}},
        {Emp::Init(5), Then(kInit, {"BAXTI_Register(1, 5, 1) = 7", "Changing state to EMP_HALTED",
                                    "owner NackMpInit(7)"})},
        {Emp::Result(Fn::kRegister, BAXTI_ALREADY), {}},
        {Emp::Init(6), Then(kInit, {"BAXTI_Register(1, 6, 2) = 2"})},
        {Emp::AckRegister(), {}},
        {[](EmpTest& t) { t.baxti_.callbacks().EndpointAckRegister(2); },
         {"Changing state to EMP_READY", "owner AckMpInit"}}}},
      {"attach: refused before ready, 2 counts as done, a failure is a refusal",
       {{Emp::Attach(), {warning, "controller NackAttach(13)"}},
        {Emp::Init(5), Then(kInit, {"BAXTI_Register(1, 5, 1)"})},
        {Emp::AckRegister(), {"Changing state to EMP_READY", "owner AckMpInit"}},
        {Emp::Attach(), {"BAXTI_Attach(1)"}},
        {Emp::Result(Fn::kAttach, BAXTI_ALREADY), {}},
        {Emp::Attach(), {"BAXTI_Attach(1) = 2"}},
        {Emp::Result(Fn::kAttach, 87), {}},
        {Emp::Attach(), {"BAXTI_Attach(1) = 87", "controller NackAttach(87)"}},
        {Emp::AckAttach(), {"controller AckAttach"}}}},
      {"ids and paths: nothing before ready, then the endpoint id and paths of its own",
       {{Emp::GetId(), {warning, "= 13 id 7777"}},
        {Emp::Init(0x0123), Then(kInit, {"BAXTI_Register(1, 291, 1)"})},
        {Emp::GetId(), {"= 0 id 291"}},
        {Emp::CreatePath(), {warning, "= 13 path 0"}},
        {Emp::AckRegister(), {"Changing state to EMP_READY", "owner AckMpInit"}},
        {Emp::CreatePath(), {"= 0 path 2"}},
        {Emp::CreatePath(), {"= 0 path 3"}},
        {Emp::Halt(), {"Changing state to EMP_Halting", "path 2 Halt"}},
        {Emp::Halt(), {}},
        {Emp::PathAckHalt(1), {"warning Unexpected event: not from active path"}},
        {Emp::PathAckHalt(0), {"path 2 destroyed", "path 3 Halt"}},
        {Emp::PathAckHalt(0),
         {"path 3 destroyed", "Changing state to EMP_HALTED", "BAXTI_Unregister(1, 14)", "owner AckMpHalt"}}}},
      {"start hands the controller the proxy with no path active",
       {{Emp::Start(), {"controller SetEmpIface"}}}},
      {"a failed unregister is only logged",
       {{Emp::Result(Fn::kUnregister, BAXTI_ALREADY), {}},
        {Emp::Init(5), Then(kInit, {"BAXTI_Register(1, 5, 1)"})},
        {Emp::Halt(), {"Changing state to EMP_HALTED", "BAXTI_Unregister(1, 14) = 2", "owner AckMpHalt"}}}},
      {"a ready proxy destroyed still unregisters",
       {{Emp::Init(5), Then(kInit, {"BAXTI_Register(1, 5, 1)"})},
        {Emp::AckRegister(), {"Changing state to EMP_READY", "owner AckMpInit"}},
        {Emp::Destroy(), {warning, "BAXTI_Unregister(1, 14)"}},
        {Emp::AckRegister(), {}}}},
  };
  for (const auto& script : scripts) {
    // The traces spell ids out, so every script has to start counting at 1: the proxy registers as
    // 1 and its paths become 2 and 3.
    BaxtiDispatcherBase::SetNextIdForTesting(1);
    // Results scripted by one row, such as the failing Attach, must not leak into the next.
    baxti_.ClearResults();
    // The first script uses the proxy made by the constructor. Later ones find null, because the
    // end of the loop destroys the proxy of the script before.
    if (emp_ == nullptr) {
      ASSERT_EQ(Locked([&] { return epf_->CreateEndpointMediaProxy(1, &owner_, &controller_, &emp_, &side_); }),
                kDone);
    }
    RunSteps<EmpTest>(script, *this);
    // The old proxy has to go before the next script sets the counter back to 1, because an id
    // still held is skipped and the expected numbers would then be off by one or more.
    if (emp_ != nullptr) Locked([&] { epf_->DestroyEndpointMediaProxy(emp_); });
    emp_ = nullptr;
  }
}

// One path is active and one more can wait; a third that asks while both places are taken gets a
// warning. Here path 2 is active, path 3 waits and path 4 is turned away, but path 4 stays alive
// and can still ask for capabilities.
TEST_F(EmpTest, PathsTakeTurnsAsTheActivePathAndTheControllerServesOnlyThatOne) {
  PathDoubles paths;
  const std::string warning = "warning Event unexpected in current state";
  const std::string not_active = "warning Unexpected event: not from active path";
  // Calls from the waiting path are answered with 13 and never reach the controller.
  // NotifyDisconnect(11) goes to all three paths, NotifyDisconnect(4) to the active one alone.
  // Capability requests are open to every path and share one controller call: path 4 asks first,
  // path 2 joins, one refusal answers both in that order, and a second refusal finds nobody
  // waiting. When path 2 turns inactive, path 3 takes its place at once; destroying path 3 while
  // active warns and disconnects the controller first.
  const Script<EmpTest> script = {
      "active, waiting and refused paths",
      {{Emp::Init(5), Then(kInit, {"BAXTI_Register(1, 5, 1)"})},
       {Emp::AckRegister(), {"Changing state to EMP_READY", "owner AckMpInit"}},
       {Emp::CreatePath(), {"= 0 path 2"}},
       {Emp::CreatePath(), {"= 0 path 3"}},
       {Emp::CreatePath(), {"= 0 path 4"}},
       {NegotiationStatus(),
        {"warning Unexpected event: no active path", "= 13 status 7777"}},
       {FromPath(0, [](auto& mp, Path* p) { mp.MakeActive(p); }), {"path 2 AckMakeActive"}},
       {FromPath(1, [](auto& mp, Path* p) { mp.MakeActive(p); }), {}},
       {FromPath(2, [](auto& mp, Path* p) { mp.MakeActive(p); }), {warning}},
       {FromController([](auto& c) { Note(c.HasActivePath() ? "active" : "none"); }), {"active"}},
       {NegotiationStatus(),
        {"= 0 status 3"}},
       {FromPath(1, [](auto& mp, Path* p) { mp.Connect(p, 1, 3); }), {not_active, "path 3 NotifyDisconnect(13)"}},
       {FromPath(1, [](auto& mp, Path* p) { mp.StartInboundStream(p, 0, 2, 1, nullptr); }),
        {not_active, "path 3 NackStartInboundStream(13)"}},
       {FromPath(1, [](auto& mp, Path* p) { mp.ReceivedCapabilities(p, 2, nullptr); }), {}},
       {FromPath(0, [](auto& mp, Path* p) { mp.Connect(p, 1, 3); }), {"controller Connect"}},
       {FromController([](auto& c) { c.NotifyDisconnect(11); }),
        {"path 2 NotifyDisconnect(11)", "path 3 NotifyDisconnect(11)", "path 4 NotifyDisconnect(11)"}},
       {FromController([](auto& c) { c.NotifyDisconnect(4); }), {"path 2 NotifyDisconnect(4)"}},
       {FromPath(2, [](auto& mp, Path* p) { mp.GetCapabilities(p); }), {"controller GetCapabilities"}},
       {FromPath(0, [](auto& mp, Path* p) { mp.GetCapabilities(p); }), {}},
       {FromController([](auto& c) { c.NackCapabilities(8); }),
        {"path 4 NackCapabilities(8)", "path 2 NackCapabilities(8)"}},
       {FromController([](auto& c) { c.NackCapabilities(8); }), {warning}},
       {FromPath(0, [](auto& mp, Path* p) { mp.NotifyInactive(p); }),
        {"controller Disconnected", "path 3 AckMakeActive"}},
       {FromPath(1, [](auto& mp, Path* p) { mp.DestroyPath(p); }),
        {"warning Unexpected event: from active path or waiting path", "controller Disconnected",
         "path 3 destroyed"}},
       {FromController([](auto& c) { Note(c.HasActivePath() ? "active" : "none"); }), {"none"}}}};
  RunSteps<EmpTest>(script, *this);
}

// Checks the wording and order of the log lines as well as the calls, with just application calls
// and state changes switched on.
TEST_F(EmpTest, InitAndRegistrationLinesUnderMask0x9) {
  log_.SetMask(kMaskApplicationCalls | kMaskStateChanges);
  // Drops what the fixture's own setup logged, so that lines[0] is the context line of Init.
  log_.Clear();
  const std::uint64_t mark = Mark();
  Locked([&] { emp_->Init(0x0123); });
  EXPECT_EQ(Trace(mark), Then(kInit, {"BAXTI_Register(1, 291, 1)"}));
  const auto lines = log_.Lines(kOwnLog);
  ASSERT_EQ(lines.size(), 5u);
  // The context line is written before Init stores anything, so both ids are still 0 and the state
  // is still EMP_HALTED. The object addresses differ from run to run, hence the checks on pieces
  // of the line; the tail ") <EMP_HALTED>" is 14 characters long.
  EXPECT_EQ(lines[0].rfind("C1: Init@EndpointMediaProxy[id:0 endpoint:0]<->(EP@0x", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find(", EMC@0x"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[0].substr(lines[0].size() - 14), ") <EMP_HALTED>") << lines[0];
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()),
            (std::vector<std::string>{"Received application message", "Changing state to EMP_initializing",
                                      "Storing endpoint id", "Changing state to EMP_Registering"}));

  log_.Clear();
  baxti_.callbacks().EndpointAckRegister(1);
  const auto ready = log_.Lines(kOwnLog);
  ASSERT_EQ(ready.size(), 3u);
  // By now the same context shows the stored values, 291 for the endpoint and 1 for the BAXTI id.
  EXPECT_EQ(ready[0].rfind("C1: AckRegister@EndpointMediaProxy[id:291 endpoint:1]", 0), 0u) << ready[0];
  EXPECT_EQ(ready[1], "Changing state to EMP_READY");
  // The state change is logged before the upcall, so an owner that calls back from inside
  // AckMpInit meets a proxy that is already ready.
  EXPECT_EQ(ready[2], "Sending application message: AckMpInit");
}

// The proxy may not touch its own members once it has called the owner, because the owner is free
// to destroy it there. That makes the upcall the last thing each of these routes may do with the
// object.
TEST_F(EmpTest, AnOwnerThatDestroysTheProxyInsideItsUpcallLeavesNoTrace) {
  // Each way to an upcall; under the address sanitizer a touch of the gone
  // proxy afterwards would be reported.
  struct Case {
    const char* what;
    // The first action brings the proxy to the state where the second one causes the upcall.
    // Halting a proxy that was never started needs no preparation, so its first action is empty.
    std::function<void(EmpTest&)> before, upcall;
    const char* expected;
  };
  const Case cases[] = {
      {"AckMpInit", Emp::Init(5), Emp::AckRegister(), "owner AckMpInit"},
      {"NackMpInit from BAXTI", Emp::Init(5), Emp::NackRegister(9), "owner NackMpInit(9)"},
      {"NackMpInit from a failed Register call", Emp::Result(Fn::kRegister, 7), Emp::Init(5),
       "owner NackMpInit(7)"},
      {"AckMpHalt while registering", Emp::Init(5), Emp::Halt(), "owner AckMpHalt"},
      {"AckMpHalt when halted", [](EmpTest&) {}, Emp::Halt(), "owner AckMpHalt"},
  };
  for (const Case& c : cases) {
    baxti_.ClearResults();
    // The acknowledgement and refusal events are addressed to id 1, so the proxy of each case must
    // register under that id.
    BaxtiDispatcherBase::SetNextIdForTesting(1);
    if (emp_ == nullptr) Locked([&] { epf_->CreateEndpointMediaProxy(1, &owner_, &controller_, &emp_, &side_); });
    c.before(*this);
    // Installed after the preparing action, so that only the upcall under test destroys the proxy.
    owner_.on_upcall = [this] {
      epf_->DestroyEndpointMediaProxy(emp_);
      emp_ = nullptr;
    };
    const std::uint64_t mark = Mark();
    c.upcall(*this);
    // Removed before the next case, whose upcalls must not run a handler left over from this one.
    owner_.on_upcall = nullptr;
    const auto trace = Trace(mark);
    // Only the upcall is counted, since the state changes and BAXTI calls around it differ from
    // case to case.
    EXPECT_EQ(std::count(trace.begin(), trace.end(), c.expected), 1) << c.what;
    EXPECT_EQ(emp_, nullptr) << c.what;
    // Zero shows that destruction from inside the upcall went through the framework and was
    // counted down.
    EXPECT_EQ(epf_->outstanding(), 0) << c.what;
  }
}

// Builds the proxy without a framework, to reach the case where the dispatcher itself turns the
// registration down. The state then goes from initializing back to halted without passing
// EMP_Registering, and the dispatcher's 13 becomes the owner's refusal reason.
TEST(EmpWithoutDispatcher, ARegistrationTheDispatcherRefusesFailsTheInit) {
  RecordingLogger log(kMaskStateChanges);
  RecordingOwner owner;
  RecordingController controller;
  BaxtiDispatcher idle("VORX");  // never initialised: it answers 13
  const std::uint64_t mark = Mark();
  {
    // The inner scope ends the proxy before the trace is read, so the exact comparison also shows
    // that destroying a halted proxy adds no line.
    EndpointMediaProxy emp(1, &owner, &controller, &idle, &log);
    emp.Init(3);
  }
  // Init is called here with no lock held, so the warning names thread 0 as the holder and this
  // thread as the one expected.
  const std::string unlocked =
      "warning Critical section locked by thread 0 instead of " + std::to_string(kvt::sync::CurrentThreadId());
  EXPECT_EQ(Trace(mark), (std::vector<std::string>{unlocked, "Changing state to EMP_initializing",
                                                   "Changing state to EMP_HALTED", "owner NackMpInit(13)"}));
  // The error reaches the BAXTI log although the mask asks for state changes only.
  const auto errors = log.Lines(kBaxtiLog);
  EXPECT_NE(std::find(errors.begin(), errors.end(), "Initialization failed"), errors.end());
}

}  // namespace
}  // namespace EPF::testing

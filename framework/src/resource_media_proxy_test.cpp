// The resource media proxy through the framework: the owner's and the
// RMC's calls made holding the lock, BAXTI's endpoint and gateway events
// injected through the captured tables, paths played by doubles.

#include <gtest/gtest.h>

#include "framework/capset.h"
#include "framework/resource_media_proxy.h"
#include "framework/results.h"
#include "framework/testing/fixture.h"

namespace EPF::testing {
namespace {

// Starts the framework and makes one proxy before each test. The proxy is created but not
// registered, so a test that needs an open gateway must first run Init, AckRegister, Open and
// AckOpen.
class RmpTest : public FrameworkFixture {
 public:
  RmpTest() {
    Start();
    Create();
  }
  // Runs before the base fixture is torn down, so the proxy goes while epf_ and the lock are still
  // there. It does nothing if a script has already destroyed the proxy.
  ~RmpTest() override { Destroy(); }

  void Create() {
    // The expected traces hold literal ids, so numbering restarts with each proxy: the proxy gets
    // 1 and the first path after it gets 2, as in "path 2 Halt". Without the reset, the second
    // script's proxy would get a higher id and its trace would differ.
    BaxtiDispatcherBase::SetNextIdForTesting(1);
    EXPECT_EQ(Locked([&] { return epf_->CreateResourceMediaProxy(0, &owner_, &controller_, &rmp_, &rmc_side_); }),
              kDone);
  }
  // Clearing rmp_ makes a second call harmless and tells the script loop to create a new proxy.
  // rmc_side_ keeps its old value, so no Rmc action may run until Create has set it again.
  void Destroy() {
    if (rmp_ != nullptr) Locked([&] { epf_->DestroyResourceMediaProxy(rmp_); });
    rmp_ = nullptr;
  }

  ResourceMediaProxyIface* rmp_ = nullptr;
  RmpIfaceForResourceMediaController* rmc_side_ = nullptr;
};

using Act = std::function<void(RmpTest&)>;

// The proxy is BAXTI's endpoint and gateway 1.
struct Rmp {
  // The returned action holds a copy of the call and looks up rmp_ when it runs, not when it is
  // built. This lets the script tables be built before a fixture exists and be reused for each
  // newly created proxy.
  static Act Owner(std::function<void(ResourceMediaProxyIface&)> call) {
    return [call](RmpTest& t) { t.Locked([&] { call(*t.rmp_); }); };
  }
  static Act Init(std::uint16_t n) { return Owner([n](auto& p) { p.Init(n); }); }
  static Act Halt() { return Owner([](auto& p) { p.Halt(); }); }
  static Act PreOpen() { return Owner([](auto& p) { p.PreOpen(); }); }
  // Works like Owner but goes through rmc_side_, the interface that CreateResourceMediaProxy
  // handed out for the controller.
  static Act Rmc(std::function<void(RmpIfaceForResourceMediaController&)> call) {
    return [call](RmpTest& t) { t.Locked([&] { call(*t.rmc_side_); }); };
  }
  static Act AckOpen(std::uint16_t tn) { return Rmc([tn](auto& c) { c.AckOpen(tn); }); }
  static Act NackOpen(std::int32_t r) { return Rmc([r](auto& c) { c.NackOpen(r); }); }
  static Act AckClose() { return Rmc([](auto& c) { c.AckClose(); }); }
  static Act NackClose(std::int32_t r) { return Rmc([r](auto& c) { c.NackClose(r); }); }
  static Act ForwardTn(std::uint16_t tn) { return Rmc([tn](auto& c) { c.ForwardTn(tn); }); }
  static Act Attach() { return Rmc([](auto& c) { c.Attach(); }); }
  static Act GetId() {
    return [](RmpTest& t) {
      // The odd start value shows whether GetId wrote its output: a refusal leaves it alone and
      // notes "= 13 id 7777", while success after Init(7) notes "= 0 id 7".
      std::uint16_t id = 7777;
      const std::int32_t result = t.Locked([&] { return t.rmc_side_->GetId(&id); });
      Note("= " + std::to_string(result) + " id " + std::to_string(id));
    };
  }
  // Calls the captured callback directly, not through Locked, as BAXTI would. The 1 is the proxy's
  // id, which Create has fixed.
  static Act AckRegister() {
    return [](RmpTest& t) { t.baxti_.callbacks().EndpointAckRegister(1); };
  }
  static Act Open(std::uint32_t stream) {
    return [stream](RmpTest& t) { t.baxti_.callbacks().GatewayOpen(1, stream); };
  }
  static Act Close() {
    return [](RmpTest& t) { t.baxti_.callbacks().GatewayClose(1); };
  }
  static Act CreatePath() {
    return [](RmpTest& t) {
      // Here a refusal does write the output: the 7777 becomes 0, and the note reads "= 13 path
      // 0".
      std::uint32_t path = 7777;
      const std::int32_t result = t.baxti_.callbacks().EndpointCreatePath(1, &path);
      Note("= " + std::to_string(result) + " path " + std::to_string(path));
    };
  }
  static Act PathAckHalt() {
    return [](RmpTest&) {
      // Takes the first path made, so a CreatePath step must have succeeded earlier; at(0) throws
      // if there is none. The proxy destroys the path during AckHalt, so the pointer must not be
      // used afterwards.
      PathDouble* path = PathDoubles::Made().at(0);
      path->media_proxy->AckHalt(path);
    };
  }
  static Act Destroy() {
    return [](RmpTest& t) { t.Destroy(); };
  }
};

using Lines = std::vector<std::string>;
// The text that ReportUnexpectedEvent style warnings leave in the trace, with the severity word in
// front.
const std::string kWarning = "warning Event unexpected in current state";

// Registered and closed.
const std::vector<ScriptStep<RmpTest>> kRegistered = {
    {Rmp::Init(7),
     {"Changing state to RMP_initializing", "Changing state to RMP_Registering", "BAXTI_Register(0, 7, 1)"}},
    {Rmp::AckRegister(), {"Changing state to RMP_CLOSED", "owner AckMpInit"}},
};

// Registered, then opened by BAXTI on stream 3 with TN 0x1234.
std::vector<ScriptStep<RmpTest>> Opened(std::vector<ScriptStep<RmpTest>> more) {
  // Copies the shared prefix, so adding steps leaves kRegistered unchanged for the other scripts.
  // The TN 0x1234 appears in the trace in decimal, as 4660.
  std::vector<ScriptStep<RmpTest>> steps = kRegistered;
  steps.push_back({Rmp::Open(3), {"Changing state to RMP_Opening", "controller Open(3)"}});
  steps.push_back({Rmp::AckOpen(0x1234), {"Changing state to RMP_OPEN", "BAXTI_AckOpenGateway(1, 4660)"}});
  steps.insert(steps.end(), more.begin(), more.end());
  return steps;
}

std::vector<ScriptStep<RmpTest>> Registered(std::vector<ScriptStep<RmpTest>> more) {
  std::vector<ScriptStep<RmpTest>> steps = kRegistered;
  steps.insert(steps.end(), more.begin(), more.end());
  return steps;
}

// Each script starts from a fresh, unregistered proxy and pairs an action with the trace it should
// leave, in order; an empty list stands for an action that leaves none. The order of effects
// matters too: when an open gateway is halted, the controller's Close comes first, and
// BAXTI_Unregister and AckMpHalt wait for the RMC's answer.
TEST_F(RmpTest, EventScripts) {
  // Must be alive before the first CreatePath step, because it installs the factory that makes
  // paths as doubles.
  PathDoubles paths;
  // A pre-open uses stream 0xFFFF, printed as 65535, so BAXTI's later open must carry 0xFFFF too;
  // streams 1 and 2 are refused with 9. When AckOpen(0x22) arrives in RMP_PreOpening, nothing goes
  // to BAXTI yet; the kept TN answers Open(0xFFFF) later as BAXTI_AckOpenGateway(1, 34). A refused
  // close returns the proxy to RMP_OPEN, except while halting: there the first refusal repeats
  // Close(14) and the second ends in RMP_HALTED.
  const std::vector<Script<RmpTest>> scripts = {
      {"BAXTI opens, a stream mismatch is refused with 9, the TN follows, BAXTI closes, the owner halts",
       Registered({
           {Rmp::Open(3), {"Changing state to RMP_Opening", "controller Open(3)"}},
           {Rmp::Open(3), {}},
           {Rmp::Open(5), {kWarning, "BAXTI_NackOpenGateway(1, 9)"}},
           {Rmp::AckOpen(0x1234), {"Changing state to RMP_OPEN", "BAXTI_AckOpenGateway(1, 4660)"}},
           {Rmp::Open(4), {kWarning, "BAXTI_NackOpenGateway(1, 9)"}},
           {Rmp::Open(3), {"BAXTI_AckOpenGateway(1, 4660)"}},
           {Rmp::ForwardTn(0x55), {"BAXTI_GatewayTn(1, 85)"}},
           {Rmp::Close(), {"Changing state to RMP_Closing", "controller Close(4)"}},
           {Rmp::ForwardTn(0x56), {}},
           {Rmp::Close(), {}},
           {Rmp::AckClose(), {"Changing state to RMP_CLOSED", "BAXTI_AckCloseGateway(1)"}},
           {Rmp::Close(), {"BAXTI_AckCloseGateway(1)"}},
           {Rmp::Open(9), {"Changing state to RMP_Opening", "controller Open(9)"}},
           {Rmp::AckOpen(1), {"Changing state to RMP_OPEN", "BAXTI_AckOpenGateway(1, 1)"}},
           {Rmp::Halt(), {"Changing state to RMP_Halting", "controller Close(14)"}},
           {Rmp::AckClose(),
            {"Changing state to RMP_HALTED", "BAXTI_Unregister(1, 14)", "owner AckMpHalt"}},
       })},
      {"pre-open: the RMC answers first, BAXTI's later open is answered at once",
       Registered({
           {Rmp::PreOpen(), {"Changing state to RMP_PreOpening", "controller Open(65535)"}},
           {Rmp::AckOpen(0x22), {"Changing state to RMP_OPEN"}},
           {Rmp::Open(0xFFFF), {"BAXTI_AckOpenGateway(1, 34)"}},
           {Rmp::Open(1), {kWarning, "BAXTI_NackOpenGateway(1, 9)"}},
           {Rmp::PreOpen(), {}},
       })},
      {"pre-open: BAXTI's open comes before the RMC's answer",
       Registered({
           {Rmp::PreOpen(), {"Changing state to RMP_PreOpening", "controller Open(65535)"}},
           {Rmp::Open(2), {kWarning, "BAXTI_NackOpenGateway(1, 9)"}},
           {Rmp::Open(0xFFFF), {"Changing state to RMP_Opening"}},
           {Rmp::AckOpen(0x22), {"Changing state to RMP_OPEN", "BAXTI_AckOpenGateway(1, 34)"}},
       })},
      {"the RMC refuses an open: BAXTI hears the reason, a pre-open falls back silently",
       Registered({
           {Rmp::Open(3), {"Changing state to RMP_Opening", "controller Open(3)"}},
           {Rmp::NackOpen(8), {"Changing state to RMP_CLOSED", "BAXTI_NackOpenGateway(1, 8)"}},
           {Rmp::PreOpen(), {"Changing state to RMP_PreOpening", "controller Open(65535)"}},
           {Rmp::NackOpen(8), {"Changing state to RMP_CLOSED"}},
       })},
      {"BAXTI's close before the RMC opened, and a refused close",
       Registered({
           {Rmp::Open(3), {"Changing state to RMP_Opening", "controller Open(3)"}},
           {Rmp::Close(), {"Changing state to RMP_Closing", "controller Close(4)"}},
           {Rmp::NackClose(6), {"Changing state to RMP_OPEN", "BAXTI_NackCloseGateway(1, 6)"}},
       })},
      {"halting: opens refused with 14, one retry of the close, then giving up with a warning",
       Opened({
           {Rmp::Halt(), {"Changing state to RMP_Halting", "controller Close(14)"}},
           {Rmp::Halt(), {}},
           {Rmp::Open(3), {"BAXTI_NackOpenGateway(1, 14)"}},
           {Rmp::ForwardTn(0x55), {}},
           {Rmp::Close(), {"BAXTI_AckCloseGateway(1)"}},
           {Rmp::NackClose(6), {"Changing state to RMP_ReClosing", "controller Close(14)"}},
           {Rmp::Open(3), {"BAXTI_NackOpenGateway(1, 14)"}},
           {Rmp::Close(), {"BAXTI_AckCloseGateway(1)"}},
           {Rmp::NackClose(6),
            {"Changing state to RMP_HALTED", kWarning, "BAXTI_Unregister(1, 14)", "owner AckMpHalt"}},
       })},
      {"a halt while the RMC opens, or while BAXTI closes, waits for the RMC's close",
       Registered({
           {Rmp::Open(3), {"Changing state to RMP_Opening", "controller Open(3)"}},
           {Rmp::Close(), {"Changing state to RMP_Closing", "controller Close(4)"}},
           {Rmp::Halt(), {"Changing state to RMP_Halting"}},
           {Rmp::AckClose(), {"Changing state to RMP_HALTED", "BAXTI_Unregister(1, 14)", "owner AckMpHalt"}},
       })},
      {"before registration: ids, attach and paths refused, BAXTI's gateway events get default replies",
       {{Rmp::GetId(), {kWarning, "= 13 id 7777"}},
        {Rmp::Attach(), {kWarning, "controller NackAttach(13)"}},
        {Rmp::Open(3), {"BAXTI_NackOpenGateway(1, 13)"}},
        {Rmp::Halt(), {"owner AckMpHalt"}},
        {Rmp::Init(7),
         {"Changing state to RMP_initializing", "Changing state to RMP_Registering", "BAXTI_Register(0, 7, 1)"}},
        {Rmp::GetId(), {"= 0 id 7"}},
        {Rmp::CreatePath(), {kWarning, "= 13 path 0"}},
        {Rmp::ForwardTn(5), {kWarning}},
        {Rmp::Open(3), {kWarning, "BAXTI_NackOpenGateway(1, 13)"}},
        {Rmp::Halt(), {"Changing state to RMP_HALTED", "BAXTI_Unregister(1, 14)", "owner AckMpHalt"}}}},
      {"paths only while open; closing and halting halt them first",
       Opened({
           {Rmp::CreatePath(), {"= 0 path 2"}},
           {Rmp::Attach(), {"BAXTI_Attach(1)"}},
           {Rmp::Close(), {"Changing state to RMP_Closing", "path 2 Halt"}},
           {Rmp::PathAckHalt(), {"path 2 destroyed", "controller Close(4)"}},
           {Rmp::AckClose(), {"Changing state to RMP_CLOSED", "BAXTI_AckCloseGateway(1)"}},
           {Rmp::CreatePath(), {kWarning, "= 13 path 0"}},
       })},
      {"a registered proxy destroyed unregisters, and its gateway is gone",
       Registered({
           {Rmp::Destroy(), {kWarning, "BAXTI_Unregister(1, 14)"}},
           {Rmp::Open(3), {"BAXTI_NackOpenGateway(1, 13)"}},
       })},
  };
  for (const auto& script : scripts) {
    // The first script uses the proxy from the constructor; later ones need a new one, since the
    // loop destroys the proxy after each script and so no state carries over.
    if (rmp_ == nullptr) Create();
    RunSteps<RmpTest>(script, *this);
    Destroy();
  }
}

// Builds a set in the order given: Codecs({0, 2}) has count 2, with codec 0 in entry 0 and codec 2
// in entry 1. The list must fit in the entries array.
CapSet Codecs(std::initializer_list<std::int32_t> codecs) {
  CapSet set{};
  for (std::int32_t codec : codecs) set.entries[set.count++].codec = codec;
  return set;
}

TEST_F(RmpTest, TheRmcHearsTheUnionOfThePathsRequirementsWhenItChanges) {
  PathDoubles paths;
  // Runs the opening steps for their effect alone, without comparing traces. The gateway has to be
  // open, or the path requests below would be refused.
  for (const auto& step : Opened({})) step.act(*this);
  std::uint32_t id = 0;
  baxti_.callbacks().EndpointCreatePath(1, &id);
  baxti_.callbacks().EndpointCreatePath(1, &id);
  // Stops the test here if a path was refused, before the two are indexed.
  ASSERT_EQ(PathDoubles::Made().size(), 2u);
  PathDouble* first = PathDoubles::Made()[0];
  PathDouble* second = PathDoubles::Made()[1];
  first->required = Codecs({0, 2});
  second->required = Codecs({2, 4});

  // Marks the trace just before the call, so the result holds what this one update caused.
  auto update = [&](PathDouble* path) {
    const std::uint64_t mark = Mark();
    path->media_proxy->UpdateCapabilities(path, &path->required);
    return Trace(mark);
  };
  // Codec 4 is required by the second path alone, so the union draws on both paths and not just on
  // the caller's set. {0, 2} and {2, 4} give 0, 2, 4, with the shared 2 listed once.
  EXPECT_EQ(update(first), Lines{"controller UpdateCapabilities(0,2,4)"});
  EXPECT_EQ(update(second), Lines{}) << "unchanged: not sent again";
  const std::uint64_t mark = Mark();
  first->media_proxy->GetCapabilities(first);
  EXPECT_EQ(Trace(mark), Lines{"controller GetCapabilities"});
  EXPECT_EQ(update(second), Lines{"controller UpdateCapabilities(0,2,4)"}) << "a capability request clears the flag";
  second->required = Codecs({6});
  // The second path's old codecs 2 and 4 are gone; 2 stays because the first path still requires
  // it.
  EXPECT_EQ(update(second), Lines{"controller UpdateCapabilities(0,2,6)"});

  // Codec 8 is there to be overwritten. The union is 0, 2, 6, so the count is 3; merging into the
  // given set would make it 4.
  CapSet minimum = Codecs({8});
  Locked([&] { rmc_side_->GetMinimumRequiredCapabilities(&minimum); });
  EXPECT_EQ(minimum.count, 3);
  first->required = Codecs({0, 1, 2, 3, 4, 5, 6, 7});
  second->required = Codecs({7, 8, 9, 10, 11, 12, 13, 14});
  Locked([&] { rmc_side_->GetMinimumRequiredCapabilities(&minimum); });
  // The first path fills eight places with 0 to 7. From the second, 7 is a duplicate and 8 to 11
  // fill the rest, so 12 to 14 are left out and the last entry is codec 11.
  ASSERT_EQ(minimum.count, 12) << "at most 12, the first met";
  EXPECT_EQ(minimum.entries[11].codec, 11);
}

TEST_F(RmpTest, WithNoPathTheMinimumIsEmpty) {
  // Starts with two codecs to show that the call empties the set rather than leaving it as it was.
  CapSet minimum = Codecs({1, 2});
  Locked([&] { rmc_side_->GetMinimumRequiredCapabilities(&minimum); });
  EXPECT_EQ(minimum.count, 0);
  const CapSet zero{};
  EXPECT_TRUE(CapSetsEqual(minimum, zero));
}

}  // namespace
}  // namespace EPF::testing

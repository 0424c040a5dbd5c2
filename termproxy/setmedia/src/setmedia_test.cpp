// The set's media objects against the real framework on the fake BAXTI:
// codec and jitter choice, physical sets, registration churn and shutdown.

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "framework/common_media_proxy.h"
#include "framework/dispatcher.h"
#include "framework/framework.h"
#include "objectlayer/lock.h"
#include "outside/baxti_emulator.h"
#include "outside/baxti_fake.h"
#include "outside/baxti_journal.h"
#include "termproxy/diag/trace.h"
#include "termproxy/pelivox/mpm.h"
#include "termproxy/pelivox/pelivox.h"
#include "termproxy/setmedia/baxti_commands.h"
#include "termproxy/setmedia/physical_set.h"
#include "termproxy/setmedia/server.h"
#include "termproxy/setmedia/set_proxy.h"
#include "termproxy/testing/core_test.h"

namespace kvt::vorx {
namespace {

using baxti::Fn;

// Drives the MPM functions with the fake library behind the framework. Nothing is acknowledged by
// itself: a test calls EndpointAckRegister or EndpointNackRegister through baxti_.callbacks(), so
// between MpmRegisterSet and that call the set proxy stays in kCreatingEmp and the test can act in
// the gap.
class SetMediaTest : public testing::CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    ResetTemplatesForTest();
    ASSERT_EQ(RegisterLog(), err::kSuccess);
    // Resets() searches the trace text, so the window is opened and the menu item toggled here,
    // before a test sends anything to a set.
    OpenTraceWindow();
    SetShowState(kShowShown);
    ToggleTraceSelection(kMenuTxPelivox);
    // Endpoint ids count from 1 in each test. Tests that acknowledge by a literal id, such as
    // EndpointAckRegister(1) for the first set registered, depend on this restart.
    EPF::BaxtiDispatcherBase::SetNextIdForTesting(1);
    ASSERT_EQ(MpmInitialize(&SetTableLock, kMaxSets), 0);
    // The fake does not announce itself; the ready upcall is made by hand, after MpmInitialize has
    // set the server up to receive it.
    baxti_.callbacks().Ready();
  }
  void TearDown() override {
    // The hold belongs to the class, not to one proxy. A test that stopped early while holding
    // would otherwise carry the hold into the shutdown below and into the next test.
    EPF::CommonMediaProxy::HoldHaltAcknowledgements(false);
    MpmShutdown();
    ResetTemplatesForTest();
    CoreTest::TearDown();
  }

  // An on-line q6101 at 10.0.0.<10 + index>.
  static SetDataBlock& OnLine(int index, std::uint8_t type = kSetTypeQ6101, std::uint8_t phase = 0) {
    // The guard covers the whole fill and ends with the function, so the returned reference is
    // used by the tests without the lock.
    SetTableGuard guard(SetTableLock);
    SetDataBlock& row = SetTable[static_cast<std::size_t>(index)];
    SetRowState(row, set_state::kOnLine);
    // The highest index is only ever raised here, so tests may bring sets on line in whatever
    // order they like.
    if (HighestSetIndex < index) HighestSetIndex = static_cast<std::int16_t>(index);
    row.stnx = static_cast<std::uint16_t>(0x100 + index);
    row.dn = 0x2200 + index;
    row.SetType = type;
    // The phase travels in byte 9 of the hardware id; the q6150 test relies on it to tell phase 3
    // from phase 2.
    row.hwid[9] = phase;
    row.socket_address.sin_family = AF_INET;
    row.socket_address.sin_addr.s_addr = htonl(0x0A00000A + static_cast<std::uint32_t>(index));
    row.NetMask.sin_addr.s_addr = htonl(0xFFFFFF00);
    return row;
  }

  // The media proxies the framework holds; -1 without a framework.
  static std::int32_t Outstanding() {
    // The server hands out a base pointer and the count exists only on the concrete framework.
    // Returning -1 for a failed cast keeps "no framework" apart from "no proxies left", which is
    // 0.
    auto* framework = dynamic_cast<EPF::EndpointProxyFramework*>(TerminalProxyServer().GetFramework());
    return framework != nullptr ? framework->outstanding() : -1;
  }
  static tPelivoxSetProxy& Proxy(int index) { return *TerminalProxyServer().GetSetProxy(index); }
  static tPhysicalSet* Physical(int index) { return TerminalProxyServer().GetPhysicalSet(index); }
  // Returns copies in the order the fake recorded them, so back() is the latest call. An empty
  // result is normal for a function not called yet, but callers that index it must check the size
  // first.
  std::vector<baxti::Message> Sent(Fn fn) const {
    std::vector<baxti::Message> out;
    for (const baxti::Message& m : baxti_.messages()) {
      if (m.fn == fn) out.push_back(m);
    }
    return out;
  }
  // BAXTI's endpoint id of the latest registration.
  std::uint32_t LastRegistered() const { return Sent(Fn::kRegister).back().endpoint; }
  // Lists the codecs by entry position. Entry 0 is the selected codec and the offered ones follow
  // from entry 1, which is why the selected codec appears twice in the expected lists.
  static std::vector<std::int32_t> Codecs(const tPhysicalSet& set) {
    std::vector<std::int32_t> out;
    for (int i = 0; i < set.Capabilities().count; ++i) out.push_back(set.Capabilities().entries[i].codec);
    return out;
  }
  static std::size_t Resets() {
    const std::string trace = TraceBufferText();
    std::size_t n = 0;
    // Stepping one character past each hit makes the next search start beyond it; without the step
    // the same hit would be found forever.
    for (std::size_t at = 0; (at = trace.find("=> 1E0302", at)) != std::string::npos; ++at) ++n;
    return n;
  }

  // As a fixture member the fake outlives TearDown, so the MpmShutdown made there still has a
  // library to unregister from and terminate.
  baxti::FakeLibrary baxti_;
};

// Covers what one registration produces: the ports written back to the row, seven capability
// entries that all carry the set's own address, and one register call. No acknowledgement is
// given, so the physical set must already exist while the media proxy is still being created.
TEST_F(SetMediaTest, ARegisteredSetOffersItsCodecsFromItsOwnAddress) {
  SetDataBlock& row = OnLine(0);
  ASSERT_EQ(MpmRegisterSet(0), 0);
  EXPECT_EQ(row.voice_data_port, 51000);
  EXPECT_EQ(row.voice_control_port, 51001);
  const tPhysicalSet* set = Physical(0);
  ASSERT_NE(set, nullptr);
  EXPECT_EQ(Codecs(*set), (std::vector<std::int32_t>{0, 0, 1, 4, 2, 7, 6}));
  // The limits run parallel to the codec list above: 6 for codecs 0 and 1, 51 for 4 and 2, 21 for
  // 7 and 6.
  const std::int32_t maxima[] = {6, 6, 6, 51, 51, 21, 21};
  for (int i = 0; i < 7; ++i) {
    const CapEntry& e = set->Capabilities().entries[i];
    EXPECT_EQ(e.jitter, 2) << i;
    EXPECT_EQ(e.maxFramesPerPacket, maxima[i]) << i;
    EXPECT_EQ(e.secondAddress.ipAddress, htonl(0x0A00000A)) << i;
    EXPECT_EQ(e.secondAddress.dataPort, 51000) << i;
    EXPECT_EQ(e.secondAddress.controlPort, 51001) << i;
  }
  EXPECT_EQ(set->GetModelName(), std::string("Q6101"));
  ASSERT_EQ(Sent(Fn::kRegister).size(), 1u);
  EXPECT_EQ(Sent(Fn::kRegister)[0].endpoint_number, 0x100u) << "the stnx is the endpoint id";
  EXPECT_NE(LogText().find("FTE boot has completed before RESOLVE_PORT_MAPPING"), std::string::npos);
  EXPECT_NE(LogText().find("[MPM] Set 0 registered with BXV"), std::string::npos);
}

// The first argument is an entry position, not a codec number: 5 copies entry 5, codec 7, over
// entry 0 and leaves entries 1 to 6 as they were. Because the sources are never overwritten,
// selections can follow one another in any order.
TEST_F(SetMediaTest, SelectingAnEntryCopiesItOverTheSelectedOneWithinTheSixCodecs) {
  OnLine(0);
  ASSERT_EQ(MpmRegisterSet(0), 0);
  tPhysicalSet& set = *Physical(0);
  EXPECT_EQ(set.SelectCodecEntry(5, 0, 0), 0);
  EXPECT_EQ(Codecs(set), (std::vector<std::int32_t>{7, 0, 1, 4, 2, 7, 6}));
  EXPECT_EQ(set.Capabilities().entries[0].maxFramesPerPacket, 21);
  set.SelectCodecEntry(0, 0, 0);
  EXPECT_EQ(set.Capabilities().entries[0].codec, 0) << "0 is clamped to 1";
  set.SelectCodecEntry(40, 0, 0);
  EXPECT_EQ(set.Capabilities().entries[0].codec, 6) << "past 6 is clamped to 6";
  // Frames per packet go to every entry of the codec, the selected one too.
  set.SelectCodecEntry(1, 0, 0);
  // Codec 0 sits in entry 0, after the selection above, and in entry 1, so both must change. Entry
  // 2 is codec 1 and must not.
  EXPECT_EQ(MpmSetCodecFpp(0, 0, 4), 0);
  EXPECT_EQ(set.Capabilities().entries[0].desiredFramesPerPacket, 4);
  EXPECT_EQ(set.Capabilities().entries[1].desiredFramesPerPacket, 4);
  EXPECT_NE(set.Capabilities().entries[2].desiredFramesPerPacket, 4);
}

// Entry 0, the auto flag and the wideband flag must all be set afresh by each application. The
// rows run on one registered set, so a flag left over from the row before would show: row {1, 0}
// follows an auto row and row {3, 0} a wideband one.
TEST_F(SetMediaTest, ThePreferredCodecChoosesEntryAutoCodecAndWideband) {
  struct Case {
    std::int32_t preferred, toggle;
    std::int32_t codec, auto_codec, wideband;
  };
  // Value 2 gives codec 0 either way and becomes wideband only with the toggle on, while 8 is
  // wideband without it. Values 3 and 4 both end at codec 6, and the out-of-range 9 and -1 fall
  // back to codec 0 with neither flag, even with the toggle on.
  const Case cases[] = {{0, 0, 0, 1, 0}, {1, 0, 1, 0, 0}, {2, 0, 0, 0, 0}, {2, 1, 0, 0, 1},  {3, 0, 6, 0, 0},
                        {4, 0, 6, 0, 0}, {5, 0, 2, 0, 0}, {6, 0, 4, 0, 0}, {7, 0, 7, 0, 0},  {8, 0, 1, 0, 1},
                        {9, 0, 0, 0, 0}, {-1, 1, 0, 0, 0}};
  SetDataBlock& row = OnLine(0, kSetTypeQ6104);
  ASSERT_EQ(MpmRegisterSet(0), 0);
  for (const Case& c : cases) {
    row.preferred_codec = c.preferred;
    row.widebandToggleState = c.toggle;
    EXPECT_EQ(MpmApplyCodecSetting(0), 0);
    const tPhysicalSet& set = *Physical(0);
    EXPECT_EQ(set.Capabilities().entries[0].codec, c.codec) << c.preferred;
    EXPECT_EQ(set.GetAutoCodec(), c.auto_codec) << c.preferred;
    EXPECT_EQ(set.GetWidebandFlag(), c.wideband) << c.preferred;
    EXPECT_EQ(set.IsWidebandActive(), c.wideband != 0) << "a q6104 is wideband capable";
  }
  EXPECT_EQ(MpmApplyCodecSetting(1), 87) << "no physical set";
  EXPECT_EQ(MpmApplyCodecSetting(92), 87);
}

// Jitter 2 is the medium level and the fallback for 0, -1 and 50. The value must reach all seven
// entries, the selected one included, since a later selection copies a whole entry over entry 0.
TEST_F(SetMediaTest, TheJitterSettingKeepsOneThreeAndFourAndMakesTheRestMedium) {
  SetDataBlock& row = OnLine(0);
  ASSERT_EQ(MpmRegisterSet(0), 0);
  const std::pair<std::int32_t, std::int32_t> cases[] = {{0, 2}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {-1, 2}, {50, 2}};
  for (const auto& [setting, applied] : cases) {
    row.jitter = setting;
    EXPECT_EQ(MpmApplyJitterSetting(0), 0);
    for (int i = 0; i < 7; ++i) EXPECT_EQ(Physical(0)->Capabilities().entries[i].jitter, applied) << setting;
  }
  EXPECT_EQ(MpmApplyJitterSetting(1), 87);
}

// Set 0 is phase 3 and set 1 is phase 2, so the same selection is made on both to show that the
// phase alone decides. On phase 3 there is a single entry: position 5 must succeed without
// changing it, and the auto flag must stay 0 although the call passes ones.
TEST_F(SetMediaTest, AQ6150OfPhaseThreeOffersMuLawAloneAndKeepsIt) {
  OnLine(0, kSetTypeQ6150, 3);
  OnLine(1, kSetTypeQ6150, 2);
  ASSERT_EQ(MpmRegisterSet(0), 0);
  ASSERT_EQ(MpmRegisterSet(1), 0);
  tPhysicalSet& phase3 = *Physical(0);
  EXPECT_EQ(Codecs(phase3), (std::vector<std::int32_t>{0}));
  EXPECT_EQ(phase3.Capabilities().entries[0].maxFramesPerPacket, 6);
  EXPECT_EQ(phase3.SelectCodecEntry(5, 1, 1), 0);
  EXPECT_EQ(Codecs(phase3), (std::vector<std::int32_t>{0}));
  EXPECT_EQ(phase3.GetAutoCodec(), 0);
  tPhysicalSet& phase2 = *Physical(1);
  phase2.SelectCodecEntry(5, 0, 0);
  EXPECT_EQ(Codecs(phase2), (std::vector<std::int32_t>{7, 0, 1, 4, 2, 7, 6}));
}

// The second argument of MpmCodecName picks the wideband names, so codec 0 has two names and a
// codec without a wideband one gives "?". The summary must return 87 and an empty text for a bad
// codec or jitter, so a caller that ignores the result never shows stale text.
TEST_F(SetMediaTest, NamesAndTheMediaSummary) {
  EXPECT_STREQ(MpmCodecName(0, false), "G711_ULAW");
  EXPECT_STREQ(MpmCodecName(2, false), "G729");
  EXPECT_STREQ(MpmCodecName(0, true), "G711_UW");
  EXPECT_STREQ(MpmCodecName(1, true), "G711_AW");
  EXPECT_STREQ(MpmCodecName(5, true), "?");
  EXPECT_STREQ(MpmJitterName(2), "MEDIUM");
  EXPECT_STREQ(MpmJitterName(0), "NONE");
  char out[64] = "x";
  EXPECT_EQ(MpmFormatMediaSummary(out, sizeof out, 1, 0, 2, 3), 0);
  EXPECT_STREQ(out, "G711_ALAW 2 fpp, LARGE jb");
  for (const auto& [codec, jitter] : {std::pair{9, 2}, {0, 5}, {-1, 2}, {0, -1}}) {
    // The buffer is filled again for each pair; otherwise the empty text left by the first refusal
    // would let the later ones pass unchecked.
    std::strcpy(out, "x");
    EXPECT_EQ(MpmFormatMediaSummary(out, sizeof out, codec, 0, 2, jitter), 87);
    EXPECT_STREQ(out, "") << codec << " " << jitter;
  }
  EXPECT_EQ(MpmFormatMediaSummary(nullptr, 10, 0, 0, 2, 2), 87);
  // Six bytes hold five characters and the terminator, hence "G711_". Truncation counts as
  // success, unlike the null buffer above.
  char small[6];
  EXPECT_EQ(MpmFormatMediaSummary(small, sizeof small, 0, 0, 2, 2), 0);
  EXPECT_STREQ(small, "G711_") << "cut to the room given";
}

// Set 0 is never registered here; it borrows from set 2. A redirection out of range must be
// refused with the outputs cleared, not answered with set 0's own values.
TEST_F(SetMediaTest, NegotiatedParametersOfARedirectedSetComeFromItsTargetOrNotAtAll) {
  SetDataBlock& row = OnLine(0);
  OnLine(2);
  ASSERT_EQ(MpmRegisterSet(2), 0);
  tMediaParameters p{};
  int wideband = 7;
  EXPECT_EQ(MpmGetNegotiatedParameters(0, &p, &wideband), 0) << "a set proxy answers even without a call";
  // The value is one more than the index of the registered set 2.
  row.SetRedirectionIndex = 3;
  EXPECT_EQ(MpmGetNegotiatedParameters(0, &p, &wideband), 0);
  for (std::int32_t bad : {93, -4}) {
    row.SetRedirectionIndex = bad;
    // Both outputs are given non-zero values first, so the zeros checked below can only come from
    // the refused call.
    p.codec = 5;
    wideband = 7;
    EXPECT_EQ(MpmGetNegotiatedParameters(0, &p, &wideband), 87) << bad;
    EXPECT_EQ(p.codec, 0) << bad;
    EXPECT_EQ(wideband, 0) << bad;
  }
  EXPECT_EQ(MpmGetNegotiatedParameters(0, nullptr, &wideband), 87);
  EXPECT_EQ(MpmGetNegotiatedParameters(92, &p, &wideband), 87);
}

// A swap exchanges what the two set proxies hold, while the server's table by index stays put:
// afterwards Proxy(0) holds b but Physical(0) is still a. Code that goes through the table and
// code that goes through the proxy therefore see different sets until one deregisters.
TEST_F(SetMediaTest, SwappingPhysicalSetsNeedsBothAndLeavesTheTableAsCreated) {
  OnLine(0);
  OnLine(1, kSetTypeQ6104);
  ASSERT_EQ(MpmRegisterSet(0), 0);
  EXPECT_EQ(MpmSwapPhysicalSets(0, 1), 87) << "set 1 has none";
  ASSERT_EQ(MpmRegisterSet(1), 0);
  tPhysicalSet* a = Physical(0);
  tPhysicalSet* b = Physical(1);
  EXPECT_EQ(MpmSwapPhysicalSets(0, 1), 0);
  EXPECT_EQ(Proxy(0).GetPhysicalSet(), b);
  EXPECT_EQ(Proxy(1).GetPhysicalSet(), a);
  EXPECT_EQ(Physical(0), a);
  EXPECT_EQ(MpmSwapPhysicalSets(0, 92), 87);
  // Set 0 deregistering deletes set 1's physical set: the table forgets it
  // under set 1's index, not set 0's, so no entry points at a deleted set.
  baxti_.callbacks().EndpointAckRegister(1);
  ASSERT_EQ(MpmDeregisterSet(0), 0);
  EXPECT_EQ(Physical(1), nullptr);
  EXPECT_EQ(Physical(0), a);
}

// The second argument is the set that is asking. It must be skipped, or a set could be found as
// its own far end. On-line and in-call sets match, a registering one does not, and the data port
// has to match as well as the address.
TEST_F(SetMediaTest, FindingASetByItsMediaAddressSkipsTheExcludedAndTheIdle) {
  OnLine(0);
  SetDataBlock& other = OnLine(1);
  ASSERT_EQ(MpmRegisterSet(0), 0);
  ASSERT_EQ(MpmRegisterSet(1), 0);
  const StreamAddress of1 = Physical(1)->GetSecondAddress();
  tPelivoxTerminalProxyServer& server = TerminalProxyServer();
  EXPECT_EQ(server.FindSetByMediaAddress(of1, 0), Physical(1));
  EXPECT_EQ(server.FindSetByMediaAddress(of1, 1), nullptr);
  StreamAddress wrong_port = of1;
  wrong_port.dataPort = 1;
  EXPECT_EQ(server.FindSetByMediaAddress(wrong_port, 0), nullptr);
  SetRowState(other, set_state::kInCall);
  EXPECT_EQ(server.FindSetByMediaAddress(of1, 0), Physical(1));
  SetRowState(other, set_state::kRegistering);
  EXPECT_EQ(server.FindSetByMediaAddress(of1, 0), nullptr);
}

// Each row registers two sets and lets set 0 negotiate towards set 1. The values passed in as its
// own are codec 5 and 3 frames per packet, so a result of 5 and 3 means nothing was agreed, and
// any other codec with 2 frames was chosen by the negotiation.
TEST_F(SetMediaTest, TwoSetsOfThisServerAgreeOnTheirCodec) {
  struct Case {
    const char* what;
    std::uint8_t type_a, type_b;
    std::int32_t preferred_a, preferred_b, toggle_a;
    std::uint32_t address_b;
    std::int32_t codec, fpp, wideband;
  };
  const Case cases[] = {
      {"auto on one subnet", kSetTypeQ6101, kSetTypeQ6101, 0, 0, 0, 0x0A00000B, 0, 2, 0},
      {"auto across subnets", kSetTypeQ6101, kSetTypeQ6101, 0, 0, 0, 0x0A00010B, 2, 2, 0},
      {"wideband with a wideband set", kSetTypeQ6104, kSetTypeQ6108, 2, 1, 1, 0x0A00000B, 0, 2, 1},
      {"wideband with a narrowband set falls to auto", kSetTypeQ6104, kSetTypeQ6101, 2, 0, 1, 0x0A00000B, 5, 3, 0},
      {"one auto set keeps its own", kSetTypeQ6101, kSetTypeQ6101, 0, 1, 0, 0x0A00000B, 5, 3, 0},
  };
  for (const Case& c : cases) {
    SetDataBlock& a = OnLine(0, c.type_a);
    SetDataBlock& b = OnLine(1, c.type_b);
    b.socket_address.sin_addr.s_addr = htonl(c.address_b);
    a.preferred_codec = c.preferred_a;
    a.widebandToggleState = c.toggle_a;
    b.preferred_codec = c.preferred_b;
    ASSERT_EQ(MpmRegisterSet(0), 0);
    // Ids go on counting from row to row, so the latest register call is asked for its id instead
    // of assuming 1 and 2.
    baxti_.callbacks().EndpointAckRegister(LastRegistered());
    ASSERT_EQ(MpmRegisterSet(1), 0);
    baxti_.callbacks().EndpointAckRegister(LastRegistered());
    tMediaParameters own{5, 2, 21, 3, {}, {}};
    tMediaParameters got{};
    // Starts at -1, a value no row expects, so a call that left the output unwritten would fail.
    std::int32_t wideband = -1;
    tPelivoxSetProxy& proxy = Proxy(0);
    EXPECT_EQ(PerformAutoCodecNegotiation(proxy.GetOutboundStream(), own, 0, Physical(1)->GetSecondAddress(), &got,
                                          &wideband),
              0);
    EXPECT_EQ(got.codec, c.codec) << c.what;
    EXPECT_EQ(got.desiredFramesPerPacket, c.fpp) << c.what;
    EXPECT_EQ(wideband, c.wideband) << c.what;
    EXPECT_EQ(got.jitter, 2) << c.what;
    EXPECT_EQ(got.maxFramesPerPacket, 21) << c.what;
    // Both proxies were acknowledged, so they are halted here at once and the next row can
    // register the same indexes with other set types.
    MpmDeregisterSet(0);
    MpmDeregisterSet(1);
  }
}

// The row is read and written directly on one side and through the Mpm functions on the other, so
// each pair shows that both see the same field.
TEST_F(SetMediaTest, TheSetSideReadsAndWritesItsRecordThroughTheFieldFunctions) {
  SetDataBlock& row = OnLine(4);
  row.activeStreams = 4;
  row.last_RTCP_error = 9;
  row.mute_on = 1;
  row.ReturnHandsetToDefault = 3;
  const StreamAddress far = {htonl(0x0A00000B), 51003, 51002};
  // The stream bits are combined, not replaced: 4 with 2 added is 6, and clearing 4 below leaves
  // 2. Setting a stream active also clears the last RTCP error and stores the far end in the row.
  EXPECT_EQ(MpmSetStreamActive(4, far, 2), 0);
  EXPECT_EQ(row.activeStreams, 6);
  EXPECT_EQ(row.last_RTCP_error, 0);
  EXPECT_EQ(std::memcmp(row.FarEnd, &far, sizeof far), 0);
  EXPECT_EQ(MpmClearStreamActive(4, 4), 0);
  EXPECT_EQ(row.activeStreams, 2);
  std::uint16_t state = 0;
  EXPECT_EQ(MpmSetAudioState(4, set_state::kInCall), 0);
  EXPECT_EQ(MpmGetAudioState(4, &state), 0);
  EXPECT_EQ(state, set_state::kInCall);
  EXPECT_EQ(MpmGetMuteOn(4), 1);
  EXPECT_EQ(MpmGetReturnHandsetToDefault(4), 3);
  EXPECT_EQ(MpmGetStnx(4), 0x104);
  EXPECT_EQ(MpmGetDn(4), 0x2204);
  EXPECT_EQ(MpmReportMediaEndpoint(4, nullptr, 1), 87) << "a report names its far end";
  EXPECT_EQ(MpmIsMediaConnected(4), 0);
  EXPECT_EQ(MpmTransducerChange('M', 4), 0) << "nothing to do without a media proxy, and no error";
  // Each function returns 87 for an index outside the table. For MpmGetStnx this shares the return
  // value with real data, so a caller cannot tell the two apart by the number alone.
  for (int bad : {92, -1}) {
    EXPECT_EQ(MpmGetAudioState(bad, &state), 87);
    EXPECT_EQ(MpmSetStreamActive(bad, far, 1), 87);
    EXPECT_EQ(MpmGetStnx(bad), 87);
    EXPECT_EQ(MpmIsMediaConnected(bad), 87);
    EXPECT_EQ(MpmTransducerChange('M', bad), 87);
  }
  EXPECT_EQ(MpmGetAudioState(4, nullptr), 87);
}

// ---- Registration churn ------------------------------------------------------------

TEST_F(SetMediaTest, ReRegisteringWhileTheMediaProxyIsCreatedLeavesOneLiveProxy) {
  OnLine(0);
  ASSERT_EQ(MpmRegisterSet(0), 0);
  // The register call has gone out but is not acknowledged, so there is no finished proxy to halt
  // yet.
  EXPECT_EQ(Proxy(0).GetRegistrationState(), tPelivoxSetProxy::kCreatingEmp);
  ASSERT_EQ(MpmRegisterSet(0), 0);  // deregisters first, then registers again
  // The deregistration can only be noted, since the creation is still open. No second proxy is
  // asked for either, which the count of one shows.
  EXPECT_TRUE(Proxy(0).IsDestroyPending());
  EXPECT_EQ(Outstanding(), 1);
  const std::uint32_t first = LastRegistered();
  baxti_.callbacks().EndpointAckRegister(first);
  // The first proxy was halted at once and a new one asked for.
  EXPECT_EQ(Proxy(0).GetRegistrationState(), tPelivoxSetProxy::kCreatingEmp);
  EXPECT_FALSE(Proxy(0).IsDestroyPending());
  ASSERT_EQ(Sent(Fn::kRegister).size(), 2u);
  ASSERT_EQ(Sent(Fn::kUnregister).size(), 1u);
  EXPECT_EQ(Sent(Fn::kUnregister)[0].endpoint, first);
  // The shutdown test expects this same reason for every set it unregisters.
  EXPECT_EQ(Sent(Fn::kUnregister)[0].reason, 14);
  EXPECT_EQ(TerminalProxyServer().PendingDestructions(), 0u) << "destroyed once the callback was over";
  EXPECT_EQ(Outstanding(), 1);
  // The second proxy has its own endpoint id; only its acknowledgement completes the registration.
  baxti_.callbacks().EndpointAckRegister(LastRegistered());
  EXPECT_EQ(Proxy(0).GetRegistrationState(), tPelivoxSetProxy::kEmpCreated);
  EXPECT_EQ(Outstanding(), 1);
  EXPECT_NE(Physical(0), nullptr);
}

// With the proxy finished, the halt and the new creation both happen inside the second
// MpmRegisterSet. The set must come out in kCreatingEmp with one proxy outstanding, not two, and
// still needs an acknowledgement for the new one.
TEST_F(SetMediaTest, ReRegisteringAReadySetHaltsItsProxyAndMakesANewOne) {
  OnLine(0);
  ASSERT_EQ(MpmRegisterSet(0), 0);
  baxti_.callbacks().EndpointAckRegister(LastRegistered());
  ASSERT_EQ(Proxy(0).GetRegistrationState(), tPelivoxSetProxy::kEmpCreated);
  // The halt is acknowledged inside the call: the proxy goes when it returns.
  ASSERT_EQ(MpmRegisterSet(0), 0);
  EXPECT_EQ(Sent(Fn::kUnregister).size(), 1u);
  EXPECT_EQ(Proxy(0).GetRegistrationState(), tPelivoxSetProxy::kCreatingEmp);
  EXPECT_EQ(Outstanding(), 1);
  baxti_.callbacks().EndpointAckRegister(LastRegistered());
  EXPECT_EQ(Proxy(0).GetRegistrationState(), tPelivoxSetProxy::kEmpCreated);
  EXPECT_EQ(Outstanding(), 1);
}

// The third timing of a repeated registration: the halt has been asked for but not acknowledged.
// The requests made meanwhile must be remembered as one, so the release yields exactly one new
// proxy although MpmRegisterSet was called twice.
TEST_F(SetMediaTest, ReRegisteringWhileTheHaltIsOutstandingMakesOneNewProxyOnceItIsAcknowledged) {
  OnLine(0);
  ASSERT_EQ(MpmRegisterSet(0), 0);
  const std::uint32_t first = LastRegistered();
  baxti_.callbacks().EndpointAckRegister(first);
  // Set after the first acknowledgement and before the deregistration, so the halt that follows is
  // the one kept back.
  EPF::CommonMediaProxy::HoldHaltAcknowledgements(true);
  ASSERT_EQ(MpmDeregisterSet(0), 0);
  EXPECT_EQ(Proxy(0).GetRegistrationState(), tPelivoxSetProxy::kDestroyingEmp);
  EXPECT_EQ(EPF::CommonMediaProxy::HeldHaltAcknowledgements(), 1);
  // Registered again (twice) while the halt is outstanding: nothing new yet.
  ASSERT_EQ(MpmRegisterSet(0), 0);
  ASSERT_EQ(MpmRegisterSet(0), 0);
  EXPECT_EQ(Proxy(0).GetRegistrationState(), tPelivoxSetProxy::kDestroyingEmp);
  EXPECT_EQ(Sent(Fn::kRegister).size(), 1u);
  // The early registrations return 0 and leave only this log line; the state number in it is that
  // of kDestroyingEmp.
  EXPECT_NE(LogText().find("[tPelivoxSetProxy::Register:0] Set Registration unknown state 3"), std::string::npos);
  {
    // The acknowledgement is delivered with the server's lock held, and the block ends before the
    // checks, so they see what is left after the lock is let go. The hold is lifted first, so
    // nothing later in the test is kept back.
    QOL::ScopedCriticalSectionLock hold(TerminalProxyServer().GetLock());
    EPF::CommonMediaProxy::HoldHaltAcknowledgements(false);
    EXPECT_EQ(EPF::CommonMediaProxy::ReleaseHaltAcknowledgements(), 1);
  }
  EXPECT_EQ(TerminalProxyServer().PendingDestructions(), 0u) << "the halted proxy went at the release";
  EXPECT_EQ(Proxy(0).GetRegistrationState(), tPelivoxSetProxy::kCreatingEmp);
  ASSERT_EQ(Sent(Fn::kRegister).size(), 2u);
  // A fresh id proves that a new proxy was made and the halted one was not taken up again.
  EXPECT_NE(LastRegistered(), first);
  EXPECT_EQ(Outstanding(), 1);
  baxti_.callbacks().EndpointAckRegister(LastRegistered());
  EXPECT_EQ(Proxy(0).GetRegistrationState(), tPelivoxSetProxy::kEmpCreated);
  EXPECT_NE(Physical(0), nullptr);
  EXPECT_EQ(Outstanding(), 1);
  EXPECT_EQ(EPF::CommonMediaProxy::ReleaseHaltAcknowledgements(), 0);
}

// A refusal must clear everything the attempt left: the state, the pending deregistration, the
// physical set and the proxy. The pending mark matters most, for if it survived, the
// acknowledgement of the next registration would halt the new proxy at once.
TEST_F(SetMediaTest, ARefusedRegistrationResetsTheSetAndTheNextOneIsNotHalted) {
  OnLine(0);
  ASSERT_EQ(MpmRegisterSet(0), 0);
  MpmDeregisterSet(0);  // leaves a deregistration waiting for the creation
  ASSERT_TRUE(Proxy(0).IsDestroyPending());
  // The second argument is the cause, and it turns up unchanged in the log line checked below.
  baxti_.callbacks().EndpointNackRegister(LastRegistered(), 9);
  EXPECT_EQ(Proxy(0).GetRegistrationState(), tPelivoxSetProxy::kNoEmp);
  EXPECT_FALSE(Proxy(0).IsDestroyPending());
  EXPECT_EQ(Physical(0), nullptr);
  EXPECT_EQ(Resets(), 1u);
  EXPECT_EQ(Outstanding(), 0) << "the refused proxy was destroyed after its upcall";
  EXPECT_NE(LogText().find("Failed to create EMP with cause: 9"), std::string::npos);
  // The set starts over and registers again: nothing halts the new proxy.
  OnLine(0);
  ASSERT_EQ(MpmRegisterSet(0), 0);
  baxti_.callbacks().EndpointAckRegister(LastRegistered());
  EXPECT_EQ(Proxy(0).GetRegistrationState(), tPelivoxSetProxy::kEmpCreated);
  // No unregister was sent at all: the refused endpoint never came to exist on the other side, and
  // the new one is left alone.
  EXPECT_EQ(Sent(Fn::kUnregister).size(), 0u);
  EXPECT_EQ(Outstanding(), 1);
}

// The set type is refused inside the registration, after the index has been accepted: the set is
// reset once, no proxy is left over and the state goes back to kNoEmp.
TEST_F(SetMediaTest, AnInvalidSetTypeIsRefusedAndTheSetCanRegisterLater) {
  SetDataBlock& row = OnLine(0, 5);
  EXPECT_EQ(MpmRegisterSet(0), 1);
  EXPECT_EQ(Proxy(0).GetRegistrationState(), tPelivoxSetProxy::kNoEmp);
  EXPECT_EQ(Outstanding(), 0);
  EXPECT_EQ(Resets(), 1u);
  EXPECT_NE(LogText().find("Invalid set type 5"), std::string::npos);
  // The directory number is logged in hex, so 0x2200 reads 2200, and the stnx in decimal, so 0x100
  // reads 256.
  EXPECT_NE(LogText().find("[MPM] refusing to register IP set 2200; error 1. (1:256)"), std::string::npos);
  row.SetType = kSetTypeQ6102;
  // The refusal reset the set, so the row is put on line again before the second try.
  OnLine(0, kSetTypeQ6102);
  EXPECT_EQ(MpmRegisterSet(0), 0) << "not left registered by the refusal";
}

// A zero stnx belongs to an existing set, so that set is reset. An index outside the table has no
// set to reset and only gives the error and the log line.
TEST_F(SetMediaTest, ANullStnxOrAnIndexOutOfRangeIsRefused) {
  SetDataBlock& row = OnLine(0);
  row.stnx = 0;
  EXPECT_EQ(MpmRegisterSet(0), 1);
  EXPECT_EQ(Resets(), 1u);
  EXPECT_EQ(Outstanding(), 0);
  EXPECT_EQ(MpmRegisterSet(92), 1);
  EXPECT_EQ(MpmDeregisterSet(-1), 1);
  EXPECT_NE(LogText().find("*** EPF set registration: SetIndex is out of bounds."), std::string::npos);
}

TEST_F(SetMediaTest, ShutdownUnregistersEachSetOnceAndLeavesNoProxy) {
  // Taken before anything happens, so the journal count at the end covers this test's calls alone.
  const std::uint64_t mark = baxti::GetJournal().LastSeq();
  for (int i = 0; i < 3; ++i) OnLine(i);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(MpmRegisterSet(i), 0);
  baxti_.callbacks().EndpointAckRegister(1);
  baxti_.callbacks().EndpointAckRegister(2);  // set 2 is still being created
  {
    // The table lock is held over all three calls, so they must work for a caller that already
    // owns it. Sets 0 and 1 are halted here, while set 2 is only marked and is left for the
    // shutdown to finish.
    SetTableGuard guard(SetTableLock);
    for (int i = 0; i < 3; ++i) MpmDeregisterSet(i);
  }
  EXPECT_EQ(MpmShutdown(), 0);
  const std::vector<baxti::Message> unregistered = Sent(Fn::kUnregister);
  // Three and not more: sets 0 and 1, halted before the shutdown, must not be unregistered a
  // second time by it. TearDown calls MpmShutdown once more after this.
  ASSERT_EQ(unregistered.size(), 3u);
  for (const baxti::Message& m : unregistered) EXPECT_EQ(m.reason, 14);
  EXPECT_FALSE(baxti_.initialised()) << "terminated";
  EXPECT_EQ(baxti::GetJournal().Count("BAXTI_Terminate", mark), 1u);
  // Proxies still alive at the end would be reported by this text, so both the trace and the log
  // are searched for it.
  EXPECT_EQ(TraceBufferText().find("outstanding MP instances"), std::string::npos);
  EXPECT_EQ(LogText().find("outstanding MP instances"), std::string::npos);
}

// ---- The framework's failures end VORX -----------------------------------------------

TEST_F(SetMediaTest, BaxtiFailuresEndVorxAtEveryLoggingLevel) {
  // Runs the three failure upcalls at two logging levels, six rounds in all. Ending the program
  // must not depend on whether the failure is also logged.
  tPelivoxTerminalProxyServer& server = TerminalProxyServer();
  for (std::int32_t level : {10, 0}) {
    for (int which = 0; which < 3; ++which) {
      LoggingLevel = level;
      // The condition and the posted messages are reset in each round; otherwise the first round's
      // shutdown would satisfy the checks of the later ones.
      ShutdownCondition = kShutdownConditionAtStart;
      Drain();
      // The round before left the server not ready, so it is made ready again and the change to
      // not ready can be seen.
      server.BaxtiReady();
      ASSERT_TRUE(server.IsReady());
      if (which == 0) server.FatalError();
      if (which == 1) server.BaxtiOffline();
      if (which == 2) server.InitializationFailed(1);
      EXPECT_FALSE(server.IsReady());
      EXPECT_EQ(ShutdownCondition.load(), 1) << level << " " << which;
      EXPECT_TRUE(ClosePosted()) << level << " " << which;
    }
  }
  // The level is global and would otherwise stay at 0 for the tests that follow.
  LoggingLevel = kDefaultLoggingLevel;
}

}  // namespace
}  // namespace kvt::vorx

namespace kvt::vorx {
namespace {

// The administrator's commands against the emulator VORX runs with.
class BaxtiCommandTest : public testing::CoreTest {
 protected:
  // No fake library here and no ready call by hand: the emulator answers by itself, which is why
  // these tests wait for it to go idle where SetMediaTest acknowledges directly.
  void SetUp() override {
    CoreTest::SetUp();
    ResetBaxtiCommandsForTest();
    ASSERT_EQ(MpmInitialize(&SetTableLock, kMaxSets), 0);
  }
  void TearDown() override {
    MpmShutdown();
    ResetBaxtiCommandsForTest();
    CoreTest::TearDown();
  }
  // A registered q6101 whose endpoint BAXTI acknowledged.
  static void Registered(int index, std::uint16_t stnx) {
    {
      // The block ends the hold before registering and waiting, so a callback that needs the table
      // is not kept out while this thread waits for it.
      SetTableGuard guard(SetTableLock);
      SetDataBlock& row = SetTable[static_cast<std::size_t>(index)];
      SetRowState(row, set_state::kOnLine);
      row.stnx = stnx;
      row.SetType = kSetTypeQ6101;
      InitCharacteristicsQ6101(&row.setCharacteristics, kSetTypeQ6101, 0);
      row.set_type_sent_to_ksu = 1;
      row.socket_address.sin_addr.s_addr = htonl(0x0A00000A + static_cast<std::uint32_t>(index));
    }
    ASSERT_EQ(MpmRegisterSet(index), 0);
    // The acknowledgement comes from the emulator in its own time; five seconds is the limit for a
    // failure, not a delay. A failed assertion here leaves only this helper, and the calling test
    // goes on.
    ASSERT_TRUE(baxti::Emulator::Instance().WaitIdle(std::chrono::seconds(5)));
    ASSERT_TRUE(baxti::Emulator::Instance().EndpointNumbered(stnx).has_value());
  }
};

TEST_F(BaxtiCommandTest, SetsAreNamedByStnxAndBadWordsAreRefused) {
  Registered(0, 0x120);
  Registered(1, 0x121);
  struct Case {
    const char* line;
    err::Code rc;
    const char* output;
  };
  // Two refusals are told apart: 87 for a line that is malformed, such as a missing word or an
  // unknown one, and 2 for a well-formed line that finds nothing, such as a release without a
  // call. The messages repeat the word as typed, so 7 and x come back unchanged.
  const Case cases[] = {
      {"", 87, ""},
      {"connect", 87, ""},
      {"connect 0x120", 87, ""},
      {"connect 0x120 0x120", 2, "no other media endpoint registered with stnx 0x120\n"},
      {"connect 0x120 7", 2, "no other media endpoint registered with stnx 7\n"},
      {"connect x 0x121", 2, "no media endpoint registered with stnx x\n"},
      {"release 0x120", 2, ""},
      {"suspend 0x121", 2, ""},
      {"caps 0x120 0", 2, ""},
      {"gateway 0x120 77", 87, ""},
      {"dial 0x120", 87, ""},
      {"halts", 87, ""},
      {"halts keep", 87, ""},
      {"halts hold 0x120", 87, ""},
      {"halts show", 0, "held 0\n"},
      {"endpoints 0x120", 87, ""},
      {"registrations", 87, ""},
      {"registrations keep", 87, ""},
  };
  for (const Case& c : cases) {
    std::string output;
    EXPECT_EQ(RunBaxtiCommand(c.line, &output), c.rc) << c.line;
    EXPECT_EQ(output, c.output) << c.line;
  }
}

TEST_F(BaxtiCommandTest, ConnectStartsACallBetweenTheTwoEndpoints) {
  Registered(0, 0x120);
  // 289 is 0x121. The commands below use the decimal form for this set and hex for the other, so
  // both spellings must find their endpoint.
  Registered(1, 288 + 1);
  const std::uint64_t mark = baxti::GetJournal().LastSeq();
  std::string output;
  const err::Code rc = RunBaxtiCommand("connect 0x120 289", &output);
  ASSERT_TRUE(baxti::Emulator::Instance().WaitIdle(std::chrono::seconds(5)));
  // Each endpoint was asked for a path and gave one.
  std::vector<std::int64_t> created;
  // The journal holds more than one kind of entry for a function, so only the returns are taken.
  // Two zeros mean that both endpoints were asked and both accepted.
  for (const baxti::Journal::Entry& e : baxti::GetJournal().Find("OnEndpointCreatePath", mark)) {
    if (e.kind == baxti::Journal::Kind::kReturn) created.push_back(e.result);
  }
  EXPECT_EQ(created, (std::vector<std::int64_t>{0, 0}));
  EXPECT_EQ(rc, 0) << output;
  // A search backwards limited to position 0 is a test for the beginning of the text; what follows
  // "call " is left open.
  EXPECT_EQ(output.rfind("call ", 0), 0u) << output;
  // Either side names the call to release.
  output.clear();
  EXPECT_EQ(RunBaxtiCommand("release 289", &output), 0);
  ASSERT_TRUE(baxti::Emulator::Instance().WaitIdle(std::chrono::seconds(5)));
  // One release, named by one side, has to disconnect the path at both endpoints.
  EXPECT_EQ(baxti::GetJournal().Find("OnPathDisconnect", mark).size(), 2u);
  EXPECT_EQ(RunBaxtiCommand("release 0x120", &output), 2) << "released already";
}

}  // namespace
}  // namespace kvt::vorx

namespace kvt::vorx {
namespace {

// The framework halts a proxy with a call at once (its paths close without
// waiting for BAXTI), so the halt and the new creation follow each other
// inside the one registration.
TEST_F(BaxtiCommandTest, ReRegisteringASetInACallLeavesOneLiveProxy) {
  Registered(0, 0x120);
  Registered(1, 0x121);
  baxti::Emulator& emu = baxti::Emulator::Instance();
  // Both sets change their transducer before the call is made, and the test then insists that set
  // 0 really has an outbound stream. Without a sending stream the halt would not have to close a
  // path in use.
  ASSERT_EQ(MpmTransducerChange('M', 0), 0);
  ASSERT_EQ(MpmTransducerChange('M', 1), 0);
  const baxti::CallResult call =
      emu.ConnectEndpoints(*emu.EndpointNumbered(0x120), *emu.EndpointNumbered(0x121)).get();
  ASSERT_EQ(call.result, 0);
  ASSERT_TRUE(emu.WaitIdle(std::chrono::seconds(5)));
  const baxti::CallSide side = call.sides[0];
  const std::optional<baxti::PathView> path = emu.Path(side.endpoint, side.path);
  ASSERT_TRUE(path && path->outbound.size() == 1) << "set 0 sends";
  // Marked after the call is up, so the unregister and register counted at the end are those of
  // the repeated registration only.
  const std::uint64_t mark = baxti::GetJournal().LastSeq();
  {
    // Both in one hold, as a set that registers again does it.
    SetTableGuard guard(SetTableLock);
    ASSERT_EQ(MpmDeregisterSet(0), 0);
    EXPECT_EQ(TerminalProxyServer().PendingDestructions(), 0u) << "destroyed once the MPM call was over";
    ASSERT_EQ(MpmRegisterSet(0), 0);
  }
  ASSERT_TRUE(emu.WaitIdle(std::chrono::seconds(5)));
  // Taken only after the emulator is idle, so the wait is not made with the table held, and the
  // checks below read a state that no longer changes.
  SetTableGuard guard(SetTableLock);
  EXPECT_EQ(TerminalProxyServer().GetSetProxy(0)->GetRegistrationState(), tPelivoxSetProxy::kEmpCreated);
  EXPECT_EQ(TerminalProxyServer().PendingDestructions(), 0u);
  auto* framework = dynamic_cast<EPF::EndpointProxyFramework*>(TerminalProxyServer().GetFramework());
  ASSERT_NE(framework, nullptr);
  // Set 1 keeps its proxy through all this, so a leftover of set 0's halted one would make it
  // three.
  EXPECT_EQ(framework->outstanding(), 2) << "one per set";
  EXPECT_EQ(baxti::GetJournal().Find("BAXTI_Unregister", mark).size(), 1u);
  EXPECT_EQ(baxti::GetJournal().Find("BAXTI_Register", mark).size(), 1u);
}

}  // namespace
}  // namespace kvt::vorx

// Feature-code applications over the real OAM pipe, played by kvt-pxq's
// library: registration, a session's notifications, the screen and keys it
// drives, the audits on the tick, a second registration, and hot desking
// started by the hot-desking application.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "platform/bytes.h"
#include "services_fixture.h"
#include "sim/pxq_app.h"
#include "termproxy/oam/oam.h"
#include "testsupport/child_process.h"
#include "testsupport/temp_root.h"

namespace kvt::vorx {
namespace {

using testing::ServicesTest;
using testing::ZbmPeer;
using Bytes = std::vector<std::uint8_t>;
namespace pxqsim = sim::pxq;

// Each test plays both ends of the pipe: a simulated application sends requests and reads
// notifications, while the test invokes features, presses keys and inspects the tables, the trace
// and what reaches the core. The order matters: the pipe is opened in SetUp, an application
// registers for a slot, and only then can a feature invoked on a set start the session that its
// screen and key requests need. Requests take effect on the pipe's thread, so tests wait for a
// visible result before they check. Audits and delayed session ends run on a tick that the tests
// advance by hand.
constexpr int kHome = 1;
constexpr int kVisited = 4;

// Polls every 2 ms and returns false once the time is up. The condition runs at least once and
// usually many times, so one with side effects must accumulate its results rather than start
// afresh on each call.
bool Eventually(const std::function<bool()>& done, int timeout_ms = 3000) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Opens the pipe around each test and gives helpers that bridge the test's thread and the pipe's
// thread.
class PxqTest : public ServicesTest {
 protected:
  void SetUp() override {
    ServicesTest::SetUp();
    // The base SetUp resets the services' tables, so the pipe opens only after it.
    ASSERT_EQ(OpenOamPipe(), 0);
  }
  void TearDown() override {
    // Closed before the base class resets the tables, because requests from the pipe work on them.
    CloseOamPipes();
    ServicesTest::TearDown();
  }
  // Returns the lowest slot in use for the feature, or -1 if there is none. A freed slot has
  // instance -1, so the feature number alone is not enough. Some callers already hold
  // SetTableLock, so the lock must allow the same thread to take it again.
  static int SlotOf(int feature) {
    SetTableGuard guard(SetTableLock);
    for (int s = 0; s < PxqSlotCount; ++s) {
      if (PxqSlots[static_cast<std::size_t>(s)].feature == feature && PxqSlots[static_cast<std::size_t>(s)].instance >= 0)
        return s;
    }
    return -1;
  }
  // An application registered for `feature`, its registration seen.
  void Registered(pxqsim::Application& app, int feature) {
    ASSERT_EQ(app.Open(), 0);
    // The slot in use beforehand, -1 for a first registration. When another application already
    // holds the feature, waiting only for a slot to exist would succeed at once on the old one;
    // the slot has to change as well.
    const int before = SlotOf(feature);
    ASSERT_EQ(app.Register(static_cast<std::uint8_t>(feature)), 0);
    ASSERT_TRUE(Eventually([&] { return SlotOf(feature) >= 0 && SlotOf(feature) != before; }));
  }
  // Waits for what the pipe's thread sends to the sets.
  std::vector<std::string> SentSoon(const std::string& wanted) {
    // Sent() returns only the lines since its last call, so each poll's lines are kept here;
    // otherwise a line seen in an earlier poll would be lost. On a timeout the lines gathered so
    // far are still returned, and the caller's checks report what is missing.
    std::vector<std::string> all;
    Eventually([&] {
      for (const std::string& l : Sent()) all.push_back(l);
      return Has(all, wanted);
    });
    return all;
  }
  // Calls the timer handler directly, so no real time passes. A tick stands for 100 ms: ten make a
  // second.
  static void Tick(int n) {
    for (int i = 0; i < n; ++i) OnTimerTick(kTickTimerId);
  }
};

TEST_F(PxqTest, ARegisteredApplicationRunsASessionOnTheSet) {
  EXPECT_EQ(bytes::Hex(pxqsim::RegisterRequest(5), bytes::Case::kUpper, " "), "05 00 63 01 05");
  pxqsim::Application app;
  Registered(app, 5);
  // The log names the feature by its dialled code, *9 followed by the number: feature 5 is *95,
  // just as *999 is feature 99.
  EXPECT_NE(LogText().find(" PXQ application [F*95] registering."), std::string::npos);
  SetDataBlock& row = Set(kVisited, 2022);
  row.language = 3;

  InvokePxqFeature(kVisited, 5);
  // Checked without waiting, because InvokePxqFeature changes the row before it returns; the
  // application learns of it through the pipe.
  EXPECT_EQ(row.mode, 1);
  EXPECT_EQ(row.service_state, 2);
  pxqsim::Notification n;
  ASSERT_EQ(app.Next(&n), 0);
  EXPECT_EQ(n.code, pxqsim::code::kSession);
  EXPECT_EQ(n.set_index, kVisited);
  EXPECT_EQ(n.value1, 2022u) << "the DN as a plain number";
  EXPECT_EQ(n.value2, 0u) << "started";
  ASSERT_EQ(app.Next(&n), 0);
  EXPECT_EQ(n.code, pxqsim::code::kSetInfo);
  EXPECT_EQ(n.value1, kSetTypeQ6104 == 2 ? 0u + row.SetType : 0u);
  EXPECT_EQ(n.value2, 3u) << "the set's language";

  // Discards the lines traced so far, so that the checks below see only what the application's
  // requests send.
  Sent();
  ASSERT_EQ(app.Send(pxqsim::LineRequest(kVisited, 1, true, "Hello from the app")), 0);
  ASSERT_EQ(app.Send(pxqsim::SoftKeysRequest(kVisited, {"Yes", "No", "", "Back"})), 0);
  // The soft keys go right to left: the first key's label is the last sent.
  const std::vector<std::string> shown = SentSoon("1908Yes");
  EXPECT_TRUE(Has(shown, "1B040020Hello from the app")) << ::testing::PrintToString(shown);
  // The second byte rises by 0x20 for each key position: 08 for the first label, 28 for the second
  // and 68 for the fourth.
  EXPECT_TRUE(Has(shown, "1968Back")) << ::testing::PrintToString(shown);
  EXPECT_TRUE(Has(shown, "1928No")) << ::testing::PrintToString(shown);

  ZbmPeer zbm;
  ASSERT_TRUE(zbm.connected());
  ASSERT_EQ(app.Send(pxqsim::KeysRequest(kVisited, "*95#")), 0);
  std::vector<std::uint8_t> keys;
  // KeysOn consumes what it reads, and the four keys may arrive over several polls, so they are
  // collected in keys.
  EXPECT_TRUE(Eventually([&] {
    const std::vector<std::uint8_t> more = KeysOn(zbm, PortOf(kVisited));
    keys.insert(keys.end(), more.begin(), more.end());
    return keys.size() >= 4;
  }));
  // Each key goes out as 0x80 plus its code: 9 is 0x89 and 5 is 0x85, while * has code 0x0B and #
  // has 0x0C.
  EXPECT_EQ(keys, (std::vector<std::uint8_t>{0x8B, 0x89, 0x85, 0x8C}));

  // The set's keys reach the application; its release key ends the session
  // a second later.
  Press(kVisited, 0x07);
  ASSERT_EQ(app.Next(&n), 0);
  EXPECT_EQ(n.code, pxqsim::code::kKey);
  EXPECT_EQ(n.value1, 7u);
  Press(kVisited, 0x10);
  // Press delivers a key down and a key up. As this next notification is already the session's
  // end, key 7 was reported only once.
  ASSERT_EQ(app.Next(&n), 0);
  EXPECT_EQ(n.code, pxqsim::code::kSessionEnd);
  EXPECT_EQ(n.value1, 2022u);
  // Ten ticks are the one second after which the row returns to its idle values.
  Tick(10);
  EXPECT_EQ(row.mode, 0);
  EXPECT_EQ(row.service_state, 0);
}

TEST_F(PxqTest, AnApplicationThatMissesFourAuditsIsDroppedAndAnExemptOneKept) {
  pxqsim::Application silent(pxqsim::Audits::kSkip), exempt(pxqsim::Audits::kExempt);
  Registered(silent, 5);
  Registered(exempt, 6);
  SetDataBlock& row = Set(kVisited, 2022);
  InvokePxqFeature(kVisited, 5);
  ZbmPeer zbm;
  ASSERT_TRUE(zbm.connected());

  // The tick audits every 50 ticks of 100 ms: the fourth audit unanswered
  // drops the application at 20 s.
  pxqsim::Notification n;
  Tick(50);
  // The call is needed even though it yields no notification: the application reads and answers
  // the audit while it waits here. The exemption then shows in the slot once the pipe's thread has
  // handled the answer.
  EXPECT_EQ(exempt.Next(&n, 100), 1460) << "its audit answered with the exemption";
  ASSERT_TRUE(Eventually([&] {
    SetTableGuard guard(SetTableLock);
    return PxqSlots[static_cast<std::size_t>(SlotOf(6))].audit_exempt != 0;
  }));
  // Brings the total to 199 ticks, with audits sent at 50, 100 and 150. The next tick is the
  // 200th.
  Tick(149);
  EXPECT_GE(SlotOf(5), 0) << "three audits missed are not yet four";
  Tick(1);
  ASSERT_EQ(silent.WaitFor(pxqsim::code::kDropped, &n), 0);
  // Three and not four, because tick 200 drops the application instead of sending it another
  // audit.
  EXPECT_EQ(silent.audits_seen(), 3);
  EXPECT_EQ(SlotOf(5), -1);
  EXPECT_NE(LogText().find("* PXQ application F*95 terminated due to audit failure."), std::string::npos);
  EXPECT_EQ(row.mode, 0) << "its session ended";
  // Ending the session of a set that is not in a call sends these keys to the core. A set in a
  // call gets none, as the audio test below checks.
  EXPECT_EQ(KeysOn(zbm, PortOf(kVisited)), (std::vector<std::uint8_t>{0x9A, 0x9A, 0x9A, 0x9A}));

  // Eight audit periods, twice the time that dropped the silent application.
  Tick(400);
  EXPECT_GE(SlotOf(6), 0) << "the exempt one is never audited again";
  EXPECT_EQ(exempt.audits_seen(), 1);
  // An answer without the exemption puts it back among the audited.
  ASSERT_EQ(exempt.Send(pxqsim::AuditAnswer(false)), 0);
  ASSERT_TRUE(Eventually([&] {
    SetTableGuard guard(SetTableLock);
    return PxqSlots[static_cast<std::size_t>(SlotOf(6))].audit_exempt == 0;
  }));
  // One full period, so exactly one more audit falls due and the count goes from 1 to 2.
  Tick(50);
  EXPECT_EQ(exempt.Next(&n, 200), 1460);
  EXPECT_EQ(exempt.audits_seen(), 2);
}

TEST_F(PxqTest, ASecondRegistrationFreesTheFirstSlotAndEndsItsSessions) {
  pxqsim::Application first, second;
  Registered(first, 5);
  const int first_slot = SlotOf(5);
  SetDataBlock& row = Set(kVisited, 2022);
  InvokePxqFeature(kVisited, 5);
  Registered(second, 5);
  EXPECT_NE(SlotOf(5), first_slot);
  // Needs no wait of its own: Registered returned only after the feature had moved to another
  // slot.
  EXPECT_EQ(row.mode, 0) << "the first application's session ended";
  EXPECT_EQ(row.service_state, 0);
  {
    SetTableGuard guard(SetTableLock);
    EXPECT_EQ(PxqSlots[static_cast<std::size_t>(first_slot)].instance, -1);
    // A freed slot loses its feature number as well as its instance.
    EXPECT_EQ(PxqSlots[static_cast<std::size_t>(first_slot)].feature, 0);
  }
  InvokePxqFeature(kVisited, 5);
  pxqsim::Notification n;
  ASSERT_EQ(second.WaitFor(pxqsim::code::kSession, &n), 0);
  EXPECT_EQ(n.set_index, kVisited);
}

TEST_F(PxqTest, MonitoredDisplaysReachTheApplicationCutToSixteenCharacters) {
  pxqsim::Application app;
  Registered(app, 5);
  Set(kVisited, 2022);
  InvokePxqFeature(kVisited, 5);
  pxqsim::Notification n;
  // The session's start is notified before the set's details; WaitFor passes over it to reach this
  // code.
  ASSERT_EQ(app.WaitFor(pxqsim::code::kSetInfo, &n), 0);
  // length, flags (bit 6 clear: a display line), the text.
  std::vector<std::uint8_t> stored = {27, 0x00};
  // With these 25 letters the block is 27 bytes long: the length byte counts itself, the flags
  // byte and the text.
  const std::string text = "ABCDEFGHIJKLMNOPQRSTUVWXY";
  stored.insert(stored.end(), text.begin(), text.end());
  SendPxqDisplayBlock(kVisited, stored.data());
  ASSERT_EQ(app.WaitFor(pxqsim::code::kDisplay, &n), 0);
  EXPECT_EQ(n.value1, 1u);
  // A to P are the first 16 of the 25 letters; the rest is cut off.
  EXPECT_EQ(n.Text(), "ABCDEFGHIJKLMNOP");
  SendPxqIndicatorBlock(kVisited, 1, 0, 0, 1);
  ASSERT_EQ(app.WaitFor(pxqsim::code::kDisplay, &n), 0);
  // value1 tells the two kinds apart: 1 for a display line, 2 for indicators, whose four values
  // follow in data in argument order.
  EXPECT_EQ(n.value1, 2u);
  EXPECT_EQ(n.data[0], 1);
  EXPECT_EQ(n.data[3], 1);
}

TEST_F(PxqTest, RequestsForASetOutOfSessionAreDroppedAndAnEmptyFeatureIsInactive) {
  pxqsim::Application app;
  Registered(app, 5);
  Set(kVisited, 2022);
  Sent();
  ASSERT_EQ(app.Send(pxqsim::LineRequest(kVisited, 1, false, "not in a session")), 0);
  ASSERT_EQ(app.Send(pxqsim::LineRequest(77, 1, false, "no such set")), 0);
  // Of the three requests only this one is answered. Its answer, read before the trace is checked,
  // shows that the pipe has moved past the two line requests, so the missing text is not merely
  // late.
  ASSERT_EQ(app.Send(pxqsim::SessionByDnRequest(3333)), 0);
  pxqsim::Notification n;
  ASSERT_EQ(app.Next(&n), 0);
  EXPECT_EQ(n.code, pxqsim::code::kSession);
  EXPECT_EQ(n.set_index, 0xFF);
  EXPECT_EQ(n.value2, 2u) << "no set with that DN";
  EXPECT_FALSE(Has(Sent(), "not in a session"));
  InvokePxqFeature(kVisited, 8);
  EXPECT_TRUE(Has(Sent(), "Inactive feature"));
}

TEST_F(PxqTest, AudioTowardsTheApplicationsAddressIsLoggedAndASetInACallKeepsItsCall) {
  pxqsim::Application app;
  Registered(app, 5);
  SetDataBlock& row = Set(kVisited, 2022);
  InvokePxqFeature(kVisited, 5);
  const Bytes open = pxqsim::Request(18, kVisited, {10, 1, 2, 3, 0x10, 0x27, 0, 0, 0, 20, 0x0B});
  ASSERT_EQ(app.Send(open), 0);
  ASSERT_TRUE(Eventually([] { return PxqAudioOpen[kVisited] == 1; }));
  EXPECT_NE(LogText().find("towards 10.1.2.3 port 10000."), std::string::npos);
  ASSERT_EQ(app.Send(pxqsim::Request(19, kVisited)), 0);
  ASSERT_TRUE(Eventually([] { return PxqAudioOpen[kVisited] == 0; }));

  // The row is put in a call before the pipe closes, since the state at the session's end decides
  // whether keys go to the core.
  SetRowState(row, set_state::kInCall);
  ZbmPeer zbm;
  ASSERT_TRUE(zbm.connected());
  app.Close();
  ASSERT_TRUE(Eventually([] { return SlotOf(5) < 0; })) << "the closed pipe frees the slot";
  EXPECT_EQ(row.mode, 0);
  EXPECT_EQ(KeysOn(zbm, PortOf(kVisited)), std::vector<std::uint8_t>{}) << "no keys that would end the call";
}

TEST_F(PxqTest, TheKvtPxqProgramRegistersAndDrivesTheSessionFromItsScript) {
  SetDataBlock& row = Set(kVisited, 2022);
  const std::string program = (testsupport::BinDir() / "kvt-pxq").string();
  // The script's one-second sleep leaves time to start the session after registration; a line
  // request that arrived earlier would be dropped. The 4 in the line command is kVisited.
  testsupport::ChildProcess child({{"/bin/sh", "-c",
                                    "{ echo 'sleep 1'; echo 'line 4 1 Hello from kvt-pxq'; echo 'quit'; } | " + program +
                                        " --feature 5 --for 0"},
                                   {},
                                   {}});
  ASSERT_TRUE(child.started());
  ASSERT_TRUE(Eventually([] { return SlotOf(5) >= 0; }, 5000));
  InvokePxqFeature(kVisited, 5);
  EXPECT_EQ(row.service_state, 2);
  const std::vector<std::string> shown = SentSoon("Hello from kvt-pxq");
  EXPECT_TRUE(Has(shown, "190400Hello from kvt-pxq")) << ::testing::PrintToString(shown);
  ASSERT_EQ(child.Wait(std::chrono::seconds(10)), 0) << child.Output();
  // The program prints the same start notification that the first test reads field by field: set
  // 4, DN 2022, value2 0 for started.
  EXPECT_NE(child.Output().find("code 2 set 4 value1 2022 value2 0"), std::string::npos) << child.Output();
}

// ---- Hot desking from its application ----------------------------------------------

class HotDeskAppTest : public PxqTest {
 protected:
  void SetUp() override {
    // Must run first, because it clears the sets and core clients that are added next.
    PxqTest::SetUp();
    Set(kHome, 2021);
    Set(kVisited, 2022);
    // Core clients take the DN as BCD, so 0x2021 is the DN 2021. Set() takes plain decimal and
    // converts it itself.
    AddCoreClient(0x2021, kSetTypeQ6104, kHwid);
    AddCoreClient(0x2022, kSetTypeQ6104, kHwid);
  }
  static constexpr std::uint8_t kHwid[6] = {1, 2, 3, 4, 5, 6};
};

TEST_F(HotDeskAppTest, TheApplicationLinksTheVisitedSetToTheHomeDnAndACancelRestoresBoth) {
  pxqsim::Application app;
  Registered(app, 99);
  pxqsim::HotDeskApplication desk(app);
  InvokePxqFeature(kVisited, 99);
  pxqsim::Notification n;
  ASSERT_EQ(app.Next(&n), 0);
  desk.Step(n);
  ZbmPeer zbm;
  ASSERT_TRUE(zbm.connected());
  Sent();
  ASSERT_EQ(app.Send(pxqsim::HotDeskRequest(kVisited, true, 2021, 2022)), 0);
  ASSERT_EQ(app.WaitFor(pxqsim::code::kHotDeskAnswer, &n), 0);
  EXPECT_EQ(n.set_index, kVisited);
  EXPECT_EQ(n.value1, 0u);
  const std::vector<std::string> screens = Sent();
  EXPECT_TRUE(Has(screens, "US0B[1]=> 171D190400     2021 >>> 2022      ")) << ::testing::PrintToString(screens);
  EXPECT_TRUE(Has(screens, "US0B[1]=> 170B1968CANCEL ")) << ::testing::PrintToString(screens);
  EXPECT_TRUE(Has(screens, "US0E[4]=> 171D190400     2022 <<< 2021      "));
  // Both links hold the other set's index plus one, so that 0 can mean no link even though indexes
  // start at 0. Here the home set holds 5 and the visited set 2.
  EXPECT_EQ(SetTable[kHome].StimRedirectionIndex, kVisited + 1);
  EXPECT_EQ(SetTable[kVisited].SetRedirectionIndex, kHome + 1);
  EXPECT_EQ(SetTable[kVisited].mode, 0);

  // Ending is keyed by the visited set's DN.
  std::vector<std::uint8_t> head = {12, 0, 12, 0};
  // The result is 0 whether or not a link was ended, so the redirection itself is checked
  // afterwards. The 0 in the head's fourth byte asks to end; a 1 there asks to link.
  EXPECT_EQ(CheckHotDeskRequest(head.data(), 2021, 2022), 0) << "the home DN is no visited set: nothing to end";
  EXPECT_EQ(SetTable[kHome].StimRedirectionIndex, kVisited + 1);
  // Drops what the core peer has recorded so far, leaving only the keys that the cancel sends.
  zbm.recorder().Clear();
  EXPECT_EQ(CheckHotDeskRequest(head.data(), 2022, 2021), 0);
  EXPECT_EQ(SetTable[kHome].StimRedirectionIndex, 0);
  EXPECT_EQ(SetTable[kVisited].SetRedirectionIndex, 0);
  const std::vector<std::uint8_t> home_port = KeysOn(zbm, PortOf(kHome));
  EXPECT_EQ(home_port, (std::vector<std::uint8_t>{0x9C, 0x9A, 0x9A}));
  const std::vector<std::string> restored = Sent();
  EXPECT_TRUE(Has(restored, "US0B[1]=> 171D190400    Quorel Networks     ")) << ::testing::PrintToString(restored);
  EXPECT_TRUE(Has(restored, "US0E[4]=> 171D190400    Quorel Networks     "));
  EXPECT_TRUE(Has(restored, "2022 <<< 2021 cancelled"));
  ASSERT_EQ(app.WaitFor(pxqsim::code::kSessionEnd, &n), 0) << "the application hears of the end";
  EXPECT_EQ(n.set_index, kVisited);
  EXPECT_EQ(n.value1, 2022u);
}

TEST_F(HotDeskAppTest, TheUserKeysTheHomeDnOnTheVisitedSetAndTheApplicationLinksThem) {
  pxqsim::Application app;
  Registered(app, 99);
  pxqsim::HotDeskApplication desk(app);
  // "*999" dialled on the visited set: the core reports feature 99.
  InvokePxqFeature(kVisited, 99);
  pxqsim::Notification n;
  ASSERT_EQ(app.WaitFor(pxqsim::code::kSession, &n), 0);
  desk.Step(n);
  EXPECT_TRUE(Has(SentSoon("Home DN:"), "190420Home DN:"));
  // The four digits of the home DN, then 0x0B, the code of the * key. Each key notification must
  // be handed to desk.Step, which carries the application's side of the dialogue; after the last
  // one the link request is answered.
  for (int key : {2, 0, 2, 1, 0x0B}) {
    Press(kVisited, key);
    ASSERT_EQ(app.WaitFor(pxqsim::code::kKey, &n), 0);
    EXPECT_EQ(n.value1, static_cast<std::uint32_t>(key));
    desk.Step(n);
  }
  ASSERT_EQ(app.WaitFor(pxqsim::code::kHotDeskAnswer, &n), 0);
  desk.Step(n);
  EXPECT_EQ(desk.last_result(), 0u);
  EXPECT_EQ(SetTable[kHome].StimRedirectionIndex, kVisited + 1);
  EXPECT_EQ(SetTable[kVisited].SetRedirectionIndex, kHome + 1);
  EXPECT_EQ(SetTable[kVisited].service_state, 2) << "the visited set stays in its session";
  // A session starts with mode 1. Linking sets it back to 0 while service_state stays 2, so mode
  // alone does not show whether a session is running.
  EXPECT_EQ(SetTable[kVisited].mode, 0) << "on the phone screen";

  CancelHotDesking(kHome);
  ASSERT_EQ(app.WaitFor(pxqsim::code::kSessionEnd, &n), 0);
  // The cancel only notifies the application. The row leaves its session after the application's
  // own request has come back through the pipe, hence the wait below.
  EXPECT_EQ(desk.Step(n).size(), 1u) << "the application ends its session";
  ASSERT_TRUE(Eventually([] { return SetTable[kVisited].service_state == 0; }));
}

TEST_F(HotDeskAppTest, TheOamPipesRequestsReachHotDeskingAndItsApplication) {
  pxqsim::Application app;
  Registered(app, 99);
  sim::oam::Client admin;
  ASSERT_EQ(admin.Open(), 0);
  // Request 12: the request echoed with the result at offset 3.
  Bytes body = {1};
  bytes::AppendLe32(&body, 2021);
  bytes::AppendLe32(&body, 2022);
  Bytes reply;
  ASSERT_EQ(admin.Exchange(sim::oam::Message(12, body), &reply), 0);
  // The byte at offset 3 carried the 1 that asked for the link and returns as result 0. The DNs
  // follow low byte first: 2021 is 0x7E5, sent as E5 07 00 00.
  EXPECT_EQ(bytes::Hex(reply, bytes::Case::kUpper, " "), "0C 00 0C 00 E5 07 00 00 E6 07 00 00");
  EXPECT_EQ(SetTable[kHome].StimRedirectionIndex, kVisited + 1);
  body[0] = 0;
  ASSERT_EQ(admin.Exchange(sim::oam::Message(12, body), &reply), 0);
  EXPECT_EQ(reply[3], 0) << "naming the home DN ends nothing";
  EXPECT_EQ(SetTable[kHome].StimRedirectionIndex, kVisited + 1);
  // The same two DNs with the visited one first, which is the order that ends the link.
  Bytes by_visited = {0};
  bytes::AppendLe32(&by_visited, 2022);
  bytes::AppendLe32(&by_visited, 2021);
  ASSERT_EQ(admin.Exchange(sim::oam::Message(12, by_visited), &reply), 0);
  EXPECT_EQ(reply[3], 0);
  EXPECT_EQ(SetTable[kHome].StimRedirectionIndex, 0);
  pxqsim::Notification n;
  ASSERT_EQ(app.WaitFor(pxqsim::code::kSessionEnd, &n), 0);
  EXPECT_EQ(n.value1, 2022u);

  // Request 14: each DN's password cleared reaches the application.
  Bytes clear = {2};
  // This request carries its DNs as BCD, unlike request 12 above, which takes plain numbers. The
  // notifications turn them back into decimal and arrive in the order of the entries.
  for (std::uint32_t dn : {0x2021u, 0x2022u}) {
    bytes::AppendLe32(&clear, dn);
    bytes::AppendLe32(&clear, 1);
  }
  ASSERT_EQ(admin.Exchange(sim::oam::Message(14, clear), &reply), 0);
  // Starts at a value other than success, so that a 0 can only come from the decoded reply.
  std::int32_t result = -9;
  ASSERT_TRUE(sim::oam::DecodeStatus(reply, &result));
  EXPECT_EQ(result, 0);
  ASSERT_EQ(app.WaitFor(pxqsim::code::kPasswordCleared, &n), 0);
  EXPECT_EQ(n.value1, 2021u) << "as a decimal number";
  ASSERT_EQ(app.WaitFor(pxqsim::code::kPasswordCleared, &n), 0);
  EXPECT_EQ(n.value1, 2022u);
  EXPECT_NE(LogText().find("Hot desking password cleared for 2021"), std::string::npos);
}

TEST_F(HotDeskAppTest, InvalidRequestsAnswerTheirCodeAndChangeNothing) {
  pxqsim::Application app;
  Registered(app, 99);
  pxqsim::Notification n;
  ASSERT_EQ(app.Send(pxqsim::HotDeskRequest(kVisited, true, 2021, 2021)), 0);
  ASSERT_EQ(app.WaitFor(pxqsim::code::kHotDeskAnswer, &n), 0);
  EXPECT_EQ(n.value1, 8u) << "A = B";
  SetRowState(SetTable[kHome], set_state::kInCall);
  ASSERT_EQ(app.Send(pxqsim::HotDeskRequest(kVisited, true, 2021, 2022)), 0);
  ASSERT_EQ(app.WaitFor(pxqsim::code::kHotDeskAnswer, &n), 0);
  EXPECT_EQ(n.value1, 3u) << "the home set is in a call";
  // Back on line, so that the codes below come from the DNs and not from the home set's call.
  SetRowState(SetTable[kHome], set_state::kOnLine);
  const std::uint8_t head[4] = {12, 0, 12, 1};
  // The fixture sets DnLength to 4 and 20210 has five digits. 3030 has the right length but was
  // never added as a core client, and 5555 belongs to no set.
  EXPECT_EQ(CheckHotDeskRequest(head, 20210, 2022), 7) << "not the configured DN length";
  EXPECT_EQ(CheckHotDeskRequest(head, 3030, 2022), 6) << "not a core client";
  EXPECT_EQ(CheckHotDeskRequest(head, 2021, 5555), 4) << "no idle set for the second DN";
  // A text that is not two numbers: refused, never read past its bytes.
  ASSERT_EQ(app.Send(pxqsim::Request(12, kVisited, {1, '2', '0', '2', '1'})), 0);
  ASSERT_EQ(app.WaitFor(pxqsim::code::kHotDeskAnswer, &n), 0);
  // The application's request carries its DNs as text, and here the second one is absent. The
  // answer is the same code as for a DN of the wrong length.
  EXPECT_EQ(n.value1, 7u);
  // None of the refused requests may leave half a link, so both directions are checked.
  EXPECT_EQ(SetTable[kHome].StimRedirectionIndex, 0);
  EXPECT_EQ(SetTable[kVisited].SetRedirectionIndex, 0);
}

}  // namespace
}  // namespace kvt::vorx

// Two registered sets called through the framework by our BAXTI on its own
// thread: the set side answers the framework from inside its callbacks, and
// what it sends the sets is read back from the trace of sent messages.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "outside/baxti_emulator.h"
#include "outside/baxti_journal.h"
#include "termproxy/diag/trace.h"
#include "termproxy/pelivox/mpm.h"
#include "termproxy/pelivox/pelivox.h"
#include "termproxy/setmedia/server.h"
#include "termproxy/setmedia/set_proxy.h"
#include "termproxy/setmedia/testing/scene.h"
#include "termproxy/testing/core_test.h"
#include "termproxy/zbmlink/zbm_link.h"

namespace kvt::vorx {
namespace {

using namespace std::chrono_literals;
using baxti::Emulator;
using baxti::GetJournal;
using testing::Ip;

// Brings two sets up to a registered state and keeps BAXTI's endpoint id of each in endpoint_. The
// emulator works on its own thread, so a test has to call Settle after an action before it reads
// the journal, the trace or the set table.
class EmulatedSetCallTest : public testing::SetOutputTest {
 protected:
  void SetUp() override {
    SetOutputTest::SetUp();
    ToggleTraceSelection(kMenuTxPelivox);
    PublishedAddress = Ip("10.0.0.1");
    // The emulator is one instance shared by the tests, so answers and results planted by an
    // earlier test, such as the failing open below, are cleared first.
    emu_.SetAnswers({});
    emu_.ClearResults();
    {
      // The guard lasts for this block and is gone before MpmInitialize, which is handed the same
      // lock.
      SetTableGuard guard(SetTableLock);
      for (int i = 0; i < 2; ++i) {
        SetDataBlock& row = SetTable[static_cast<std::size_t>(i)];
        SetRowState(row, set_state::kOnLine);
        InitCharacteristicsQ6101(&row.setCharacteristics, kSetTypeQ6101, 0);
        row.SetType = kSetTypeQ6101;
        row.set_type_sent_to_ksu = 1;
        row.stnx = static_cast<std::uint16_t>(0x100 + i);
        row.dn = 0x2201 + i;
        row.socket_address.sin_family = AF_INET;
        row.socket_address.sin_addr.s_addr = Ip(i == 0 ? "10.0.0.10" : "10.0.0.11");
        row.NetMask.sin_addr.s_addr = Ip("255.255.255.0");
        HighestSetIndex = static_cast<std::int16_t>(i);
      }
    }
    ASSERT_EQ(MpmInitialize(&SetTableLock, kMaxSets), 0);
    Settle();
    for (int i = 0; i < 2; ++i) {
      // The mark is taken before the action, so Find returns the entries that this registration
      // added and not those of the set before it.
      const std::uint64_t mark = GetJournal().LastSeq();
      ASSERT_EQ(MpmRegisterSet(i), 0);
      Settle();
      const auto registered = GetJournal().Find("BAXTI_Register", mark);
      ASSERT_EQ(registered.size(), 1u);
      endpoint_[i] = static_cast<std::uint32_t>(registered[0].args.at(2));  // (type, number, id)
      // Taken after Settle, so that the emulator's thread is not waited for while the table is
      // locked.
      SetTableGuard guard(SetTableLock);
      ASSERT_EQ(TerminalProxyServer().GetSetProxy(i)->GetRegistrationState(), tPelivoxSetProxy::kEmpCreated);
    }
  }
  void TearDown() override {
    MpmDeregisterSet(0);
    MpmDeregisterSet(1);
    // Lets the emulator finish the work the two deregistrations gave it before the module under it
    // is shut down.
    Settle();
    MpmShutdown();
    SetOutputTest::TearDown();
  }
  void Settle() { ASSERT_TRUE(emu_.WaitIdle(5s)); }

  // The messages traced as sent to set `index` since the last call.
  std::vector<std::string> Sent(int index) {
    const std::string text = TraceBufferText();
    const std::string prefix = "[" + std::to_string(index) + "]=> ";
    std::vector<std::string> out;
    // Walks the trace by its line ends; a last line without "\r\n" is not looked at.
    for (std::size_t at = 0, end; (end = text.find("\r\n", at)) != std::string::npos; at = end + 2) {
      const std::string line = text.substr(at, end - at);
      const std::size_t mark = line.find(prefix);
      // A line counts if it starts with "US" and holds the set's prefix, "[0]=> " for set 0. What
      // follows the prefix is the message as hex text.
      if (line.rfind("US", 0) == 0 && mark != std::string::npos)
        out.push_back(line.substr(mark + prefix.size()));
    }
    return out;
  }
  static bool Has(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

  Emulator& emu_ = Emulator::Instance();
  std::uint32_t endpoint_[2] = {};
};

// Selects the handset on both sets, connects them, checks the messages that open the streams, then
// releases the call and checks that each set is back where it started.
TEST_F(EmulatedSetCallTest, BothSetsOpenBothStreamsTowardsEachOther) {
  // The transducers are chosen before the call, so each controller waits for the path and becomes
  // ready as soon as the parameters are negotiated.
  ASSERT_EQ(MpmTransducerChange('M', 0), 0);
  ASSERT_EQ(MpmTransducerChange('M', 1), 0);
  const baxti::CallResult call = emu_.ConnectEndpoints(endpoint_[0], endpoint_[1]).get();
  ASSERT_EQ(call.result, 0);
  Settle();
  const std::vector<std::string> a = Sent(0), b = Sent(1);
  // The handset's CONNECT_TRANSDUCER message, in its narrowband form.
  EXPECT_TRUE(Has(a, "160632C20300"));
  EXPECT_TRUE(Has(a, "161A30FF00FF000200b8b8000000C738C739C73AC73B0A00000B"));
  EXPECT_TRUE(Has(a, "161A3000FF00000200b8b8000000C738C739C73AC73B0A00000B"));
  EXPECT_TRUE(Has(b, "161A30FF00FF000200b8b8000000C73AC73BC738C7390A00000A"));
  EXPECT_TRUE(Has(b, "161A3000FF00000200b8b8000000C73AC73BC738C7390A00000A"));
  {
    SetTableGuard guard(SetTableLock);
    // The controller moved the row from on-line to in-call when the path connected.
    EXPECT_EQ(SetTable[0].state.load(), set_state::kInCall);
    EXPECT_EQ(SetTable[0].activeStreams, 3);
  }
  // The release closes both streams of each set, each once.
  const std::uint64_t mark = GetJournal().LastSeq();
  ASSERT_EQ(emu_.Release(call.call, 4), 0);
  Settle();
  // Two sets with one outbound and one inbound stream each give two closes of either kind; a third
  // would mean a stream closed twice.
  EXPECT_EQ(GetJournal().Count("BAXTI_CloseOutboundStream", mark), 2u);
  EXPECT_EQ(GetJournal().Count("BAXTI_AckCloseInboundStream", mark), 2u);
  const std::vector<std::string> closed = Sent(0);
  EXPECT_EQ(std::count(closed.begin(), closed.end(), "160531FF00"), 1);
  EXPECT_EQ(std::count(closed.begin(), closed.end(), "16053100FF"), 1);
  SetTableGuard guard(SetTableLock);
  EXPECT_EQ(SetTable[0].activeStreams, 0);
  EXPECT_EQ(SetTable[0].state.load(), set_state::kOnLine);
}

TEST_F(EmulatedSetCallTest, AnOutboundStreamBaxtiCannotOpenEndsThePathWithoutATransmitOpen) {
  // Makes the emulator answer the opening of an outbound stream with result 7, while the call
  // itself is still set up with result 0.
  emu_.SetResult(baxti::Fn::kOpenOutboundStream, 7);
  ASSERT_EQ(MpmTransducerChange('M', 0), 0);
  ASSERT_EQ(MpmTransducerChange('M', 1), 0);
  const std::uint64_t mark = GetJournal().LastSeq();
  const baxti::CallResult call = emu_.ConnectEndpoints(endpoint_[0], endpoint_[1]).get();
  ASSERT_EQ(call.result, 0);
  Settle();
  for (int side = 0; side < 2; ++side) {
    bool notified = false;
    // The notice must carry this side's own endpoint and path, so a notice for the other side
    // cannot satisfy the check. The size test comes first because the three arguments are then
    // read by index.
    for (const baxti::Journal::Entry& e : GetJournal().Find("BAXTI_NotifyDisconnect", mark)) {
      notified = notified ||
                 (e.args.size() >= 3 && e.args[0] == call.sides[static_cast<std::size_t>(side)].endpoint &&
                  e.args[1] == call.sides[static_cast<std::size_t>(side)].path && e.args[2] == 9);
    }
    EXPECT_TRUE(notified) << "side " << side;
    // rfind from position 0 gives 0 just for messages that begin with the prefix. The other open
    // message, which begins 161A3000, is still allowed.
    for (const std::string& m : Sent(side))
      EXPECT_NE(m.rfind("161A30FF", 0), 0u) << "side " << side << ": " << m;
  }
}

}  // namespace
}  // namespace kvt::vorx

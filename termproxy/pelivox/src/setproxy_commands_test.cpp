// The command tree as typed lines reach it: the setproxy rows, every
// handler's answers and errors, what a command changes or sends (read from
// the sent-PELIVOX trace), and the set dump.

#include "termproxy/diag/debug_commands.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>

#include "termproxy/diag/trace.h"
#include "termproxy/testing/core_test.h"

namespace kvt::vorx {
namespace {

using testing::CoreTest;

// Drives the set commands through ExecuteDebugCommand, the way a typed line arrives, and checks
// the result code, the answer text and the effect on the row. SetUp starts from an empty command
// tree, registers the commands and switches on the trace of sent messages; PutSet then makes a row
// look in use and Run executes one line. What went to a set is read back from the trace text. The
// tree outlives a single test, so it is emptied before and after each one.
class DebugCommandsTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    DebugCommandTree().Clear();
    // An ASSERT, since without the full 17 rows the lines run by the tests might not reach their
    // handlers.
    ASSERT_EQ(RegisterSetProxyCommands(), 17);
    OpenTraceWindow();
    ToggleTraceSelection(kMenuTxPelivox);
  }
  void TearDown() override {
    DebugCommandTree().Clear();
    CoreTest::TearDown();
  }
  SetDataBlock& PutSet(int index, std::int16_t state) {
    SetTableGuard guard(SetTableLock);
    SetDataBlock& row = SetTable[static_cast<std::size_t>(index)];
    SetRowState(row, state);
    row.set_type_sent_to_ksu = 1;
    // Raised but never lowered, so that a test can put its rows in any order.
    if (HighestSetIndex < index) HighestSetIndex = static_cast<std::int16_t>(index);
    return row;
  }
  static std::pair<err::Code, std::string> Run(const std::string& line) {
    // A marker that must vanish: a case expecting an empty answer fails if the output is left
    // untouched.
    std::string output = "stale";
    const err::Code rc = ExecuteDebugCommand(line, &output);
    return {rc, output};
  }
};

TEST_F(DebugCommandsTest, ASecondRegistrationStopsAtTheFirstRowTheTreeRefuses) {
  // SetUp has already filled the tree, so the first row clashes and none is added; the size stays
  // at 17.
  EXPECT_EQ(RegisterSetProxyCommands(), 0);
  EXPECT_EQ(DebugCommandTree().size(), 17u);
  CommandTree tree;
  // Row 0, the parent named here, does not exist yet in this fresh tree. Once it does, another row
  // with id 0 is refused even under a different name.
  EXPECT_EQ(tree.Register(1, 0, "orphan", nullptr), err::kInvalidParameter);
  EXPECT_EQ(tree.Register(0, -1, "", nullptr), err::kInvalidParameter);
  EXPECT_EQ(tree.Register(0, -1, "root", nullptr), 0u);
  EXPECT_EQ(tree.Register(0, -1, "again", nullptr), err::kAlreadyExists);
}

TEST_F(DebugCommandsTest, EveryLineGetsItsAnswerAndResult) {
  // Result 87 comes from a handler that was reached and refused its arguments. Result 50 with no
  // text is a line that leads to no handler, such as a bare "setproxy".
  struct Case {
    const char* line;
    err::Code rc;
    const char* answer;
  } cases[] = {
      {"setproxy show set all", 0, ""},
      {"  setproxy\tshow  set   all ", 0, ""},
      {"setproxy show set 92", 87, "No argument match\r\n"},
      {"setproxy show set -1", 87, "No argument match\r\n"},
      {"setproxy show set x", 87, "No argument match\r\n"},
      {"setproxy show dn 99", 87, "No argument match\r\n"},
      {"setproxy set state -1 0", 87, "Invalid set index\r\n"},
      {"setproxy set state 92 0", 87, "Invalid set index\r\n"},
      {"setproxy set watchdog 0", 87, "Usage: <set index> <0:1>\r\n"},
      {"setproxy set watchdog 0 on", 87, "Usage: <set index> <0:1>\r\n"},
      {"setproxy set state 0", 87, "Usage: <set index> <new state>\r\n"},
      {"setproxy set watchdog -3 1", 87, "Invalid set index\r\n"},
      {"setproxy send set 0 1E030", 87, "Invalid arguments\r\n"},
      {"setproxy send set 0 1E0G02", 87, "Invalid arguments\r\n"},
      {"setproxy send set 0", 87, "Invalid arguments\r\n"},
      {"setproxy send set x 1E0302", 87, "Invalid arguments\r\n"},
      {"setproxy send set 92 1E0302", 87, "Invalid set index\r\n"},
      {"setproxy send set 0 AB", 87, "Invalid arguments\r\n"},  // its length byte lies beyond the word
      {"setproxy send set 3 1E0302", 0, "Sent 1E0302 to set 3\r\n"},
      {"setproxy reset set 3", 0, "Sent RESET to set 3\r\n"},
      {"setproxy reset set 92", 87, "Invalid set index\r\n"},
      {"setproxy reset set", 87, "Invalid set index\r\n"},
      {"setproxy set watchdog 0 1", 0, "New watchdog setting for set 0: 1\r\n"},
      {"setproxy set state 5 0", 0, "New state setting for set 5: 0\r\n"},
      {"setproxy", 50, ""},
      {"setproxy show", 50, ""},
      {"setproxy frobnicate", 50, ""},
      {"mpm", 50, ""},
      {"show set all", 50, ""},
      {"", 50, ""},
  };
  // The cases run in order on one table. The listings come first and are expected empty because no
  // row is in use.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const auto [rc, answer] = Run(c.line);
    EXPECT_EQ(rc, c.rc);
    EXPECT_EQ(answer, c.answer);
  }
  // Every answer is in the trace too.
  EXPECT_NE(TraceBufferText().find("Sent RESET to set 3\r\n"), std::string::npos);
}

TEST_F(DebugCommandsTest, ShowSetAllListsTheRowsInUse) {
  // Rows 1 to 6 stay free and must be missing from the list between 0 and 7.
  SetDataBlock& a = PutSet(0, set_state::kOnLine);
  std::strcpy(a.dnString, "2201");
  // htonl puts the address in network byte order, so 0x0A000105 is listed as 10.0.1.5.
  a.socket_address.sin_addr.s_addr = htonl(0x0A000105);
  SetDataBlock& b = PutSet(7, set_state::kPortAssigned);
  std::memset(b.dnString, '9', sizeof b.dnString);  // no terminator: the field bounds it
  EXPECT_EQ(Run("setproxy show set all"),
            std::make_pair(err::Code{0}, std::string("Set 0 => State = 12; DN = 2201; IP Address = 10.0.1.5\r\n"
                                                     "Set 7 => State = 4; DN = 9999999999999; IP Address = 0.0.0.0\r\n")));
}

TEST_F(DebugCommandsTest, SendAndResetGoToTheSetAndSetChangesOnlyItsField) {
  PutSet(3, set_state::kOnLine);
  SetDataBlock& five = PutSet(5, set_state::kOnLine);
  five.watchdog_support = 1;
  // Given a value so that the end of the test can show that setting state 0 leaves the port alone.
  five.stimPort = 7;
  ASSERT_EQ(Run("setproxy send set 3 1E0302").first, 0u);
  // A raw word: its second character is its length.
  std::string raw = "x(" + std::string(38, 'y');
  ASSERT_EQ(Run("setproxy send set 3 " + raw).first, 0u);
  ASSERT_EQ(Run("setproxy reset set 3").first, 0u);
  std::string trace = TraceBufferText();
  EXPECT_NE(trace.find("US00[3]=> 1E0302\r\n"), std::string::npos) << trace;
  EXPECT_NE(trace.find("US00[3]=> 7828797979"), std::string::npos) << trace;
  // Searching from the raw message onward finds the 1E0302 sent by the reset, not the earlier one
  // from the send command.
  EXPECT_NE(trace.find("US00[3]=> 1E0302\r\n", trace.find("7828797979")), std::string::npos) << trace;

  // From here just the new part of the trace counts. Neither command may send, so no "=> ", the
  // mark of a sent message, may turn up in it.
  const std::size_t before = TraceBufferText().size();
  ASSERT_EQ(Run("setproxy set state 5 0").first, 0u);
  ASSERT_EQ(Run("setproxy set watchdog 5 0").first, 0u);
  EXPECT_EQ(five.state, set_state::kFree);
  EXPECT_EQ(five.watchdog_support, 0);
  EXPECT_EQ(five.stimPort, 7);
  EXPECT_EQ(TraceBufferText().substr(before).find("=> "), std::string::npos);
}

TEST_F(DebugCommandsTest, TheDumpNamesTheFieldsInOrderAndBoundsEveryText) {
  SetDataBlock& row = PutSet(4, set_state::kOnLine);
  row.dn = 0x2201;
  row.hexdn = 2201;
  // The source is longer than the eight characters the dump may show, so an overrun would bring in
  // part of EXTRA.
  std::memcpy(row.pre_nat_local_address, "0a0001ffEXTRA", sizeof row.pre_nat_local_address);
  std::strcpy(row.LastPhoneWrite, "    last write");
  std::strcpy(row.HijackerLines[1], "second");
  row.hwid[0] = 0xAB;
  row.setCharacteristics.pSetTypeName = "q6104";
  const auto [rc, dump] = Run("setproxy show dn 2201");
  ASSERT_EQ(rc, 0u);
  EXPECT_EQ(Run("setproxy show set 4").second, dump);
  // rfind with position 0 can match at the very start alone, which makes this a prefix test. The
  // DN 0x2201 is 8705 in decimal.
  EXPECT_EQ(dump.rfind("SetProxy 4 data block dump: DN:8705\r\nblf_keys[0] = 0\r\nsegment_icons[0] = 0\r\n"
                       "ProgramKeyLabels[0] = ''\r\n",
                       0),
            0u)
      << dump;
  // The leading line break ties each text to the start of a line; without it "state = 12" could
  // match inside a longer name such as service_state.
  for (const char* line : {"\r\nhwid = ab 00 00 00 00 00 00 00 00 00 \r\njitter = 0\r\n", "\r\nnic  = 0\r\n",
                           "\r\npre_nat_local_address = '0a0001ff'\r\n", "\r\nLastPhoneWrite = '    last write'\r\n",
                           "\r\nHijackerLines[1] = 'second'\r\nHijackerLines[2] = '    last write'\r\n",
                           "\r\nactiveLines= 0\r\n", "\r\nsetCharacteristics.pSetTypeName = 'q6104'\r\n",
                           "\r\nsetCharacteristics.pDownloadFilename = NULL\r\n", "\r\nstate = 12\r\n"}) {
    EXPECT_NE(dump.find(line), std::string::npos) << line << dump;
  }
  // Landmarks of the order, as an engineer reads the dump from top to bottom.
  std::size_t at = 0;
  for (const char* name : {"activeStreams =", "hexdn =", "hwid =", "lad =", "nic  =", "timer_countdown =",
                           "v_hwid =", "voice_data_port =", "DownArrowIcon =", "IPaddress  =", "Gateway  =",
                           "LastPhoneWrite =", "phoneSoftkey[0] =", "servicesSoftkey[3] =", "phoneDisplayLine[2] =",
                           "HijackerLines[2] =", "service_index =", "oldPreferredCodec =",
                           "setCharacteristics.setType =", "setCharacteristics.conspicuousKey0Mode ="}) {
    // Starting at the last hit turns the search into an order check, and the newline keeps "hwid
    // =" from matching inside "v_hwid =".
    const std::size_t next = dump.find(std::string("\n") + name, at);
    ASSERT_NE(next, std::string::npos) << name;
    at = next;
  }
  EXPECT_EQ(dump.substr(dump.size() - 2), "\r\n");
}

}  // namespace
}  // namespace kvt::vorx

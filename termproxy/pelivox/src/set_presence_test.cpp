// Releasing a set: what it is told, and the stimulus port given back.

#include "termproxy/pelivox/set_presence.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "termproxy/diag/trace.h"
#include "zebapitest/recording_client.h"

namespace kvt::vorx {
namespace {

// The writers' lines of a trace, without the rows' state changes traced
// beside them.
std::string WriterLines(const std::string& trace) {
  std::string out;
  for (std::size_t at = 0, end; (end = trace.find("\r\n", at)) != std::string::npos; at = end + 2) {
    if (trace.compare(at, 12, "* Set index ") != 0) out += trace.substr(at, end + 2 - at);
  }
  return out;
}

TEST(SetPresence, ReleasingASetGivesItsStimulusPortBackAndFreesItsRow) {
  zebapi::testing::RecordingClient zbm;
  InitSetTable();
  HighestSetIndex = 1;
  SetRowState(SetTable[0], set_state::kOnLine);
  SetTable[0].stimPort = 12;
  PortToSetVector[12] = &SetTable[0];
  SetRowState(SetTable[1], set_state::kHwidKnown);
  // What the set is told first, as the sent-PELIVOX trace shows it.
  ResetTraceForTest();
  OpenTraceWindow();
  SetShowState(kShowShown);
  ToggleTraceSelection(kMenuTxPelivox);
  ReleaseSetIndex(0);
  EXPECT_EQ(WriterLines(TraceBufferText()),
            "US0C[0]=> 17030A\r\n"
            "US0C[0]=> 19040006\r\n"
            "US0C[0]=> 171D190440" +
                std::string(24, ' ') +
                "\r\n"
                "US0C[0]=> 1E05120000\r\n");
  ResetTraceForTest();
  EXPECT_EQ(SetTable[0].state, set_state::kFree);
  EXPECT_EQ(SetTable[0].stimPort, 0);
  EXPECT_EQ(SetForPort(12), nullptr) << "data on the old port must not reach the row's next set";
  std::optional<zebapi::testing::Call> released = zbm.Next();
  ASSERT_TRUE(released);
  EXPECT_EQ(released->kind, zebapi::testing::Call::Kind::kReleasePort);
  EXPECT_EQ(released->value, 12u);

  // Without a port: no request, and the row is free all the same.
  ReleaseSetIndex(1);
  EXPECT_EQ(SetTable[1].state, set_state::kFree);
  EXPECT_FALSE(zbm.Next());
  ReleaseSetIndex(92);  // out of range: nothing happens
  EXPECT_FALSE(zbm.Next());
}

}  // namespace
}  // namespace kvt::vorx

// VOICECFG's own OAM client against the real pipe: what the management
// application sends is what VORX serves.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "termproxy/config/config.h"
#include "termproxy/oam/oam.h"
#include "termproxy/registration/core_clients.h"
#include "termproxy/testing/core_test.h"
#include "voicecfg/oam.h"

namespace kvt::vorx {
namespace {

// Both ends are real here: VOICECFG's client talks through the pipe to VORX, and the core rows
// come from the registration module. They are emptied before the pipe opens and again only after
// it has closed, so no request meets them half reset.
class OamVoicecfgTest : public testing::CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    ASSERT_EQ(RegisterLog(), err::kSuccess);
    ResetCoreClientsForTest();
    ASSERT_EQ(OpenOamPipe(), 0);
  }
  void TearDown() override {
    CloseOamPipes();
    ResetCoreClientsForTest();
    CoreTest::TearDown();
  }
};

TEST_F(OamVoicecfgTest, TheSetListInChunksACodecChangeAndThePassword) {
  {
    // The guard ends with this block, before the client asks, so the pipe's side can take the
    // lock.
    SetTableGuard guard(SetTableLock);
    for (int i = 0; i < 12; ++i) {
      SetDataBlock& row = SetTable[static_cast<std::size_t>(i)];
      SetRowState(row, set_state::kOnLine);
      row.dn = 0x2201 + i;
      HighestSetIndex = static_cast<std::int16_t>(i);
      AppendCoreClient(static_cast<std::uint32_t>(row.dn), 1, nullptr, false);
    }
    // Known to the core only.
    AppendCoreClient(0x2299, 3, nullptr, false);
  }
  voicecfg::PelivoxHVO client;
  std::vector<voicecfg::TermEntry> entries;
  ASSERT_EQ(client.getTermList(&entries), 1);
  // Twelve sets and one DN known only to the core. A page holds at most ten records, so the client
  // must have fetched a second one and joined them.
  ASSERT_EQ(entries.size(), 13u);
  for (int i = 0; i < 12; ++i) {
    EXPECT_EQ(entries[i].dn, 0x2201 + i);
    EXPECT_EQ(entries[i].set_index, i);
    EXPECT_EQ(entries[i].state, 1);
  }
  EXPECT_EQ(entries[12].dn, 0x2299);
  // Without a row in the set table there is no index to report.
  EXPECT_EQ(entries[12].set_index, -1);

  voicecfg::PelivoxHVO codec;
  // The client's calls return 1 for success, so anything else counts as a refusal; the log line
  // shows that the request did reach VORX.
  EXPECT_NE(codec.setCodec4Dn(0x2201, 9), 1) << "a bad codec is refused";
  EXPECT_NE(LogText().find("** YT attemptting to set bad CODEC value: 9 for DN 2201"), std::string::npos);

  voicecfg::PelivoxHVO registration;
  EXPECT_EQ(registration.setRegMode(1, "Secret7"), 1);
  // The password arrives lower-cased, as VORX stores it.
  EXPECT_STREQ(RegistrationPassword, "secret7");
  EXPECT_EQ(RegistrationMode, 1);
  EXPECT_NE(LogText().find("Helmview has ENABLED set registration or changed the Registration PW."), std::string::npos);

  voicecfg::PelivoxHVO features;
  EXPECT_EQ(features.setFeatureTableUpdate(), 1);
  EXPECT_NE(LogText().find("Feature table has been updated."), std::string::npos);
}

}  // namespace
}  // namespace kvt::vorx

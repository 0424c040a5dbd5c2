// The client against VORX's own pipe: the paging loop, a type-99
// connection that stays open, and replies that are not what they claim.

#include "sim/oam_client.h"

#include <gtest/gtest.h>

#include "termproxy/oam/oam.h"
#include "termproxy/testing/core_test.h"

namespace kvt::sim::oam {
namespace {

// Checks the client against the core's own pipe and, in a separate test without the fixture, the
// decoders against hand-made bytes. The fixture opens the pipe only after the core is set up and
// closes it before the core is torn down.
class OamClientTest : public vorx::testing::CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    ASSERT_EQ(vorx::OpenOamPipe(), 0);
  }
  void TearDown() override {
    vorx::CloseOamPipes();
    CoreTest::TearDown();
  }
};

TEST_F(OamClientTest, ListsEveryPageAndKeepsAPxqConnection) {
  {
    vorx::SetTableGuard guard(vorx::SetTableLock);
    // Rows 0 to 13 get DNs 0x3300 to 0x330D, more than one page holds, so the tenth record is
    // 0x3309.
    for (int i = 0; i < 14; ++i) {
      vorx::SetRowState(vorx::SetTable[static_cast<std::size_t>(i)], vorx::set_state::kOnLine);
      vorx::SetTable[static_cast<std::size_t>(i)].dn = 0x3300 + i;
    }
    vorx::HighestSetIndex = 13;
  }
  Client client;
  ASSERT_EQ(client.Open(), 0);
  std::vector<SetRecord> records;
  ASSERT_EQ(client.ListSets(&records), 0);
  ASSERT_EQ(records.size(), 10u) << "no core rows: one page of at most ten";
  EXPECT_EQ(records[9].dn, 0x3309);

  Client pxq;
  ASSERT_EQ(pxq.Open(), 0);
  ASSERT_EQ(pxq.Send(Message(99, Bytes{1, 2})), 0);
  Bytes got;
  EXPECT_EQ(pxq.Receive(&got, 100), 1460) << "a type-99 message has no reply of its own";
  const Bytes note = Message(99, Bytes{7});
  EXPECT_EQ(vorx::WriteOamPipe(note.data(), static_cast<int>(note.size()), 1), 0);
  ASSERT_EQ(pxq.Receive(&got), 0);
  EXPECT_EQ(got, note);
}

TEST(OamClientDecode, RepliesAreTakenOnlyWhole) {
  std::int32_t result = 0;
  // FD FF FF FF read low byte first is 0xFFFFFFFD, which is -3 as a signed value.
  EXPECT_TRUE(DecodeStatus(Bytes{12, 0, 100, 0, 0xFD, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}, &result));
  EXPECT_EQ(result, -3);
  EXPECT_FALSE(DecodeStatus(Bytes{13, 0, 100, 0, 0, 0, 0, 0, 0, 0, 0, 0}, &result));
  SetListPage page;
  Bytes list(12 + 38, 0);
  list[0] = 50;
  list[2] = 101;
  EXPECT_TRUE(DecodeSetList(list, &page));
  EXPECT_EQ(page.records.size(), 1u);
  // The reply is now 51 bytes while its length word still says 50.
  list.push_back(0);
  EXPECT_FALSE(DecodeSetList(list, &page));
}

}  // namespace
}  // namespace kvt::sim::oam

// The fake stands in for the emulator behind the same C functions.

#include <gtest/gtest.h>

#include <thread>

#include "outside/baxti.h"
#include "outside/baxti_emulator.h"
#include "outside/baxti_fake.h"
#include "outside/baxti_journal.h"

namespace kvt::baxti {
namespace {

std::thread::id g_open_thread;
std::int32_t g_open_value = 0;

// Notes the thread it runs on, so the test can tell direct delivery from delivery by another
// thread.
void OnPathOpen(std::uint32_t /*endpoint*/, std::uint32_t /*path*/, std::int32_t value) {
  g_open_thread = std::this_thread::get_id();
  g_open_value = value;
}

TEST(BaxtiFake, ScriptsResultsAndDeliversOnTheCallersThread) {
  BAXTI_Callback one[BAXTI_TABLE1_SLOTS] = {};
  BAXTI_Callback two[BAXTI_TABLE2_SLOTS] = {};
  BAXTI_Callback three[BAXTI_TABLE3_SLOTS] = {};
  // The only slot filled, which leaves PathClose without a function for the check further down.
  two[BAXTI_T2_PATH_OPEN] = reinterpret_cast<BAXTI_Callback>(&OnPathOpen);
  {
    FakeLibrary fake;
    // Refused because Initialize has not run, yet the fake still records it as messages[0].
    EXPECT_EQ(BAXTI_Attach(5), BAXTI_E_NOT_INITIALISED);
    ASSERT_EQ(BAXTI_Initialize("VORX", "BXV", one, two, three), BAXTI_OK);
    EXPECT_TRUE(fake.initialised());
    EXPECT_EQ(fake.application(), "VORX");
    EXPECT_FALSE(Emulator::Instance().initialised()) << "the emulator was not asked";

    EXPECT_EQ(BAXTI_Register(1, 7, 5), BAXTI_OK);
    // The same arguments succeeded just above, so the changed answer can only come from the
    // script.
    fake.SetResult(Fn::kRegister, BAXTI_ALREADY);
    EXPECT_EQ(BAXTI_Register(1, 7, 5), BAXTI_ALREADY);
    fake.SetResult(Fn::kIsCodecSupported, 5);
    // Answered by the fake's own override, not through Handle, so it adds nothing to messages.
    EXPECT_EQ(BAXTI_IsCodecSupported(CapSet{}, 0, 2, 0), 5);
    // Endpoint type 2 is turned down before the fake sees it: the scripted BAXTI_ALREADY is not
    // returned and no message is recorded.
    EXPECT_EQ(BAXTI_Register(2, 7, 5), BAXTI_E_BAD_ARGUMENT) << "arguments are still checked";

    const auto messages = fake.messages();
    ASSERT_EQ(messages.size(), 3u);  // the refused attach reached it too, before Initialize
    EXPECT_EQ(messages[1].fn, Fn::kRegister);
    EXPECT_EQ(messages[1].endpoint_type, 1u);
    EXPECT_EQ(messages[1].endpoint_number, 7u);
    EXPECT_EQ(messages[1].endpoint, 5u);

    // Entries after this mark belong to the two callbacks below, whatever was journalled earlier.
    const std::uint64_t mark = GetJournal().LastSeq();
    fake.callbacks().PathOpen(5, 9, 3);
    EXPECT_EQ(g_open_thread, std::this_thread::get_id());
    EXPECT_EQ(g_open_value, 3);
    fake.callbacks().PathClose(5, 9, 4);  // an empty slot is skipped
    const auto entries = GetJournal().Entries(mark);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].Line(), "#" + std::to_string(entries[0].seq) + " callback OnPathOpen(5, 9, 3)");
    EXPECT_EQ(entries[1].note, "no function in this slot");
    EXPECT_EQ(BAXTI_Terminate(), BAXTI_OK);
  }
  // Leaving the block destroyed the fake, so calls reach the previous library again.
  EXPECT_EQ(BAXTI_Attach(5), BAXTI_E_NOT_INITIALISED) << "the emulator is back, not started";
  EXPECT_EQ(BAXTI_Initialize("VORX", "BXV", one, two, three), BAXTI_OK);
  EXPECT_TRUE(Emulator::Instance().initialised());
  EXPECT_EQ(BAXTI_Terminate(), BAXTI_OK);
}

}  // namespace
}  // namespace kvt::baxti

/*
 * Tests the registry access and RTP trigger of the settings, then the main log: its filtering, its
 * lock timeout, its single backup and its folder. Time in the trigger test comes from a fake
 * clock, while the lock test waits in real time. CoreTest opens the log before each test, so the
 * cases that need a new run close and reopen it themselves.
 */
#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

#include "mediaserver/core/testing/fixture.h"
#include "platform/sync.h"

namespace kvt::zbm::testing {
namespace {

using namespace std::chrono_literals;

using SettingsTest = CoreTest;

TEST_F(SettingsTest, RegistryValuesAreReadOnlyAsDwordsAndTheKeyIsNeverMade) {
  std::uint32_t value = 7;
  EXPECT_EQ(RegReadDword("", &value), static_cast<int>(err::kInvalidParameter));
  EXPECT_EQ(RegReadDword("LogOptions", nullptr), static_cast<int>(err::kInvalidParameter));
  EXPECT_EQ(RegReadDword("LogOptions", &value), static_cast<int>(err::kFileNotFound));
  EXPECT_EQ(RegWriteDword("LogOptions", 1), static_cast<int>(err::kFileNotFound));
  registry::Key probe;
  EXPECT_EQ(registry::OpenKey(kConfigKey, &probe), err::kFileNotFound) << "a write must not make the key";

  registry::Key key;
  ASSERT_EQ(registry::CreateKey(kConfigKey, &key), 0u);
  // The digits are stored as a string on purpose: the type decides, and the text is not converted.
  ASSERT_EQ(key.SetString("T38UnloadDelay", "250"), 0u);
  EXPECT_EQ(RegReadDword("T38UnloadDelay", &value), static_cast<int>(err::kUnsupportedType));
  EXPECT_EQ(value, 7u) << "a value of another type leaves the default";
  ASSERT_EQ(key.SetDword("T38UnloadDelay", 0), 0u);
  // A stored 0 is a real value and overwrites the 7, unlike the failed reads before it.
  EXPECT_EQ(RegReadDword("T38UnloadDelay", &value), 0);
  EXPECT_EQ(value, 0u);
  EXPECT_EQ(RegWriteDword("", 1), static_cast<int>(err::kInvalidParameter));
  EXPECT_EQ(RegWriteDword("LogOptions", 0x3FFF), 0);
  EXPECT_EQ(key.ReadDword("LogOptions", &value), 0u);
  EXPECT_EQ(value, 0x3FFFu);
}

TEST_F(SettingsTest, TheRtpBitOfTheTriggerLastsSixtySecondsAndIsNeverStored) {
  clock::FakeClock& fake = UseFakeClock(1000000);
  g_log_options.store(kLogOptionsDefault);
  RtpTraceTrigger();
  EXPECT_TRUE(LogOn(kLogRtp));
  EXPECT_EQ(LogOptionsToStore(), kLogOptionsDefault);
  // One millisecond short of the limit, so the bit must stay.
  fake.Advance(59999);
  RtpTraceTriggerExpire();
  EXPECT_TRUE(LogOn(kLogRtp));
  RtpTraceTrigger();  // a second trigger restarts the 60 s
  // Now 119998 ms after the first trigger but 59999 after the second, so the bit is still on.
  fake.Advance(59999);
  RtpTraceTriggerExpire();
  EXPECT_TRUE(LogOn(kLogRtp));
  // Exactly 60000 ms after the second trigger, which is already enough to expire.
  fake.Advance(1);
  RtpTraceTriggerExpire();
  EXPECT_FALSE(LogOn(kLogRtp));

  // The operator's own RTP bit is neither the trigger's to clear nor to drop.
  g_log_options.store(kLogOptionsDefault | kLogRtp);
  // The bit is already on, so the trigger does not claim it, and the expiry after 60000 ms returns
  // without touching it.
  RtpTraceTrigger();
  fake.Advance(60000);
  RtpTraceTriggerExpire();
  EXPECT_TRUE(LogOn(kLogRtp));
  EXPECT_EQ(LogOptionsToStore(), kLogOptionsDefault | kLogRtp);
}

using LogTest = CoreTest;

TEST_F(LogTest, LinesNeedTheirBitsAndBadArgumentsAreRefused) {
  g_log_options.store(kLogErrors | kLogRequests);
  LogError("an error %d", 1);
  LogWarning("a warning %d", 2);
  LogInfo("an information %d", 3);
  LogDetail(kLogRequests, "a request line %d", 4);
  LogDetail(kLogDetails, "a detail line %d", 5);
  // Only the error and request bits are on, so the warning, information and detail lines are
  // missing.
  EXPECT_EQ(LogTexts(), (std::vector<std::string>{"an error 1", "a request line 4"}));
  EXPECT_EQ(LogWrite(0x10000, "x"), static_cast<int>(err::kInvalidParameter));
  EXPECT_EQ(LogWrite(kSeverityError, ""), static_cast<int>(err::kInvalidParameter));
  // A format that a client's text carries is never a format.
  g_log_options.store(kLogOptionsDefault);
  // The client's text goes in as an argument to %s, and SafeText takes out the line break, so it
  // cannot start a line of its own.
  LogInfo("name %s", SafeText("%s%n\r\nnext", 64).c_str());
  EXPECT_TRUE(Logged("name %s%nnext"));
  // The explicit length of 7 keeps the embedded NUL in the string; SafeText stops there.
  EXPECT_EQ(SafeText(std::string("abc\0def", 7), 64), "abc");
  EXPECT_EQ(SafeText("abcdef", 4), "abcd");
  LogClose();
  EXPECT_EQ(LogWrite(kSeverityError, "closed"), static_cast<int>(err::kInvalidData));
}

TEST_F(LogTest, ALineThatWaitsMoreThan100MsIsLostAndTheCallerGoesOn) {
  LogInfo("first");
  std::shared_ptr<sync::TimedRecursiveMutex> mutex;
  // kAlreadyExists shows that this is the mutex the open log uses, not a new one.
  ASSERT_EQ(sync::CreateNamedMutex("ZebManagerLogMutex", &mutex), err::kAlreadyExists);
  std::promise<void> taken, done;
  // Another thread must hold the mutex: it is recursive, so a lock taken by the test's own thread
  // would not block LogWrite.
  std::thread holder([&] {
    mutex->Lock(sync::kInfinite);
    taken.set_value();
    done.get_future().wait();
    mutex->Unlock();
  });
  taken.get_future().wait();
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(LogWrite(kSeverityInformation, "lost"), static_cast<int>(err::kTimeout));
  const auto waited = std::chrono::steady_clock::now() - started;
  // The bound is 90 ms, a little below the 100 ms wait, to leave room for timer inaccuracy.
  EXPECT_GE(waited, 90ms);
  EXPECT_LT(waited, 1s);
  // Must come before the join, since the holder waits for it before it unlocks and ends.
  done.set_value();
  holder.join();
  LogInfo("after");
  EXPECT_EQ(LogTexts(), (std::vector<std::string>{"first", "after"}));
}

TEST_F(LogTest, TheLastRunsLogBecomesTheOneBackup) {
  LogInfo("run 1");
  LogClose();
  LogOpen();
  LogInfo("run 2");
  LogClose();
  LogOpen();
  LogInfo("run 3");
  const std::filesystem::path log = root_.log_folder() / "ZebManager.log";
  EXPECT_EQ(LogPath(), log);
  EXPECT_EQ(LogTexts(), (std::vector<std::string>{"run 3"}));
  const std::string backup = testsupport::ReadFile(root_.log_folder() / "ZebManager.bak");
  // Opening run 3 replaced the backup of run 1 with that of run 2.
  EXPECT_NE(backup.find("run 2"), std::string::npos);
  EXPECT_EQ(backup.find("run 1"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(root_.log_folder() / "ZebRtp.log"));
}

TEST_F(LogTest, TheLogIsInTheQrvFolderOfTheLogFolderInsideTheRoot) {
  struct Case {
    std::string qrlogs;
    std::filesystem::path log;
  };
  // A drive path maps to a folder under the root; a path outside the root, given directly or
  // reached through "..", falls back to the root's own logs folder.
  const Case cases[] = {
      {"D:\\Logs", root_.path() / "drive_d/Logs/Qrv/ZebManager.log"},
      {"/tmp", root_.path() / "logs/Qrv/ZebManager.log"},  // outside the root
      {(root_.path() / "logs/../..").string(), root_.path() / "logs/Qrv/ZebManager.log"},
  };
  for (const Case& c : cases) {
    LogClose();
    ::setenv("QRLogs", c.qrlogs.c_str(), 1);
    LogOpen();
    EXPECT_EQ(LogPath(), c.log) << c.qrlogs;
  }
  LogClose();
  ::setenv("QRLogs", root_.logs().c_str(), 1);
}

}  // namespace
}  // namespace kvt::zbm::testing

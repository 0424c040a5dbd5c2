/*
 * Drives the log functions and checks where each line ends up: the trace buffer, the log file, the
 * system log, the shutdown condition and the posted close. The fixture opens a trace window but
 * leaves registration to each test, since lines before RegisterLog behave differently. Fatal lines
 * change state that outlives them, so the tests that loop over severities clean up between rounds.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>

#include "outside/qrvshared_event_log.h"
#include "termproxy/testing/core_test.h"

namespace kvt::vorx {
namespace {

using testing::CoreTest;

// The log file shows event ids in decimal, hence the string form.
constexpr const char* kInfoId = "1090454504";  // 0x40FF03E8

class LogTest : public CoreTest {
 protected:
  // The window must be open, because without one AppendTraceText returns 6 and the buffer stays
  // empty.
  void SetUp() override {
    CoreTest::SetUp();
    OpenTraceWindow();
  }
};

// The system log's entries, caught instead of going to syslog.
std::mutex g_system_log_mutex;
// Guarded by g_system_log_mutex, as the sink may run on whichever thread logs.
std::vector<std::string> g_system_log;

// The list is emptied before the sink is installed, so a test counts its own entries only. The
// destructor removes the sink, which would otherwise stay in place for later tests.
struct SystemLogCapture {
  SystemLogCapture() {
    g_system_log.clear();
    qrvshared::SetEventLogSink([](int, const std::string& text) {
      std::lock_guard<std::mutex> lock(g_system_log_mutex);
      g_system_log.push_back(text);
    });
  }
  ~SystemLogCapture() { qrvshared::SetEventLogSink(nullptr); }
  std::vector<std::string> Entries() const {
    std::lock_guard<std::mutex> lock(g_system_log_mutex);
    return g_system_log;
  }
};

// In a dropped row the level, number and file text are not looked at.
struct LineCase {
  const char* label;
  const char* text;
  std::uint16_t severity;
  bool dropped;
  unsigned level;           // of the file entry
  const char* number;       // event id in the file entry
  const char* file_text;    // as the file shows it
  bool fatal;               // stops the program
  bool system_log;          // entry type 7: the system log too; 6: the file only
};

// The first character alone decides whether a line is dropped: 0x20 to 0x7E and the carriage
// return pass. The 0x7F literal is split in two because the "de" after it would be read as more
// hex digits.
const LineCase kLineCases[] = {
    {"information", "an information line\r\n", kSevInfo, false, 4, kInfoId, "an information line", false,
     false},
    {"banner", "a banner line\r\n", kSevBanner, false, 4, kInfoId, "a banner line", false, true},
    {"warning", "a warning line\r\n", kSevWarning, false, 2, "2000", "a warning line", false, true},
    {"fatal", "***a fatal line\r\n", kSevFatal, false, 1, "3000", "***a fatal line", true, true},
    {"another severity is fatal", "severity 9\r\n", 9, false, 1, "3000", "severity 9", true, true},
    {"a carriage return first", "\rstarts with CR\r\n", kSevInfo, false, 4, kInfoId, "\\rstarts with CR",
     false, false},
    {"a percent sign is no format", "100%s %d %n done\r\n", kSevInfo, false, 4, kInfoId, "100%s %d %n done",
     false, false},
    {"a tab first is dropped", "\tindented\r\n", kSevInfo, true, 0, "", "", false, false},
    {"0x7F first is dropped", "\x7F" "delete\r\n", kSevFatal, true, 0, "", "", false, false},
    {"a line feed first is dropped", "\nfeed\r\n", kSevInfo, true, 0, "", "", false, false},
    {"an empty text is dropped", "", kSevFatal, true, 0, "", "", false, false},
    {"a byte above 0x7E first is dropped", "\xE9t\xE9\r\n", kSevInfo, true, 0, "", "", false, false},
};

TEST_F(LogTest, EachSeverityReachesTheTraceAndTheFileAsItShould) {
  ASSERT_EQ(RegisterLog(), err::kSuccess);
  SystemLogCapture system_log;
  for (const LineCase& c : kLineCases) {
    SCOPED_TRACE(c.label);
    EmptyTraceBuffer();
    const std::size_t entries_before = Log().size();
    const std::size_t system_before = system_log.Entries().size();
    ShutdownCondition = kShutdownConditionAtStart;
    // A fatal row leaves the condition at 1 and a close posted; both are cleared so that the next
    // row is judged by its own line.
    Drain();

    LogMessage(c.text, c.severity);

    // The trace holds the text as passed, line end included, whereas the file entry comes back
    // without the line end and with a leading CR spelled as a backslash and an r.
    EXPECT_EQ(TraceBufferText(), c.dropped ? std::string() : std::string(c.text));
    std::vector<testing::LogEntry> log = Log();
    ASSERT_EQ(log.size(), entries_before + (c.dropped ? 0 : 1));
    if (!c.dropped) {
      EXPECT_EQ(log.back().level, c.level);
      EXPECT_EQ(log.back().module, "VORX");
      EXPECT_EQ(log.back().number, c.number);
      EXPECT_EQ(log.back().text, c.file_text);
    }
    const std::vector<std::string> system = system_log.Entries();
    ASSERT_EQ(system.size(), system_before + (c.system_log ? 1 : 0));
    if (c.system_log) {
      // The system log shows the same event id in hex: "2000" in the file becomes 0x000007D0 here.
      char expected[128];
      std::snprintf(expected, sizeof expected, "VORX: event 0x%08lX: %s", std::stoul(c.number), c.file_text);
      EXPECT_EQ(system.back(), expected);
    }
    EXPECT_EQ(ShutdownCondition.load(), c.fatal ? 1 : kShutdownConditionAtStart);
    EXPECT_EQ(ClosePosted(), c.fatal);
  }
  // A null text is dropped before its severity is looked at, so even a fatal one posts no close.
  LogMessage(nullptr, kSevFatal);
  EXPECT_FALSE(ClosePosted());
}

// WriteLine shows the line in the trace first and returns before it works out the severity when
// the log is not registered.
TEST_F(LogTest, BeforeRegistrationLinesReachOnlyTheTraceAndSeveritiesDoNothing) {
  LogMessage("***fatal before the log is registered\r\n", kSevFatal);
  EXPECT_EQ(TraceBufferText(), "***fatal before the log is registered\r\n");
  EXPECT_EQ(ShutdownCondition.load(), kShutdownConditionAtStart);
  EXPECT_FALSE(ClosePosted());
  // The file may be absent or merely empty.
  EXPECT_FALSE(std::filesystem::exists(LogFile()) && !Log().empty());
}

TEST_F(LogTest, WithoutTheBaxtiLogFileTheLogIsStillRegistered) {
  // Only the second registration fails, so the main handle is set and the other stays 0.
  std::filesystem::create_directories(root_.log_folder() / "BAXTI.log");  // cannot be opened as a file
  ASSERT_EQ(RegisterLog(), err::kSuccess);
  EXPECT_TRUE(LogRegistered());
  EXPECT_EQ(BaxtiLogHandle(), 0u);
  LogMessage("***a fatal line\r\n", kSevFatal);
  EXPECT_EQ(Log().size(), 1u);
  EXPECT_EQ(ShutdownCondition.load(), 1);
  EXPECT_TRUE(ClosePosted());
}

// WriteLine ignores the result of TraceLine, so a missing window does not keep the line from the
// file.
TEST_F(LogTest, WithoutATraceWindowLinesReachOnlyTheFile) {
  ASSERT_EQ(RegisterLog(), err::kSuccess);
  CloseTraceWindow();
  LogMessage("after the quit message\r\n", kSevInfo);
  EXPECT_EQ(TraceBufferText(), "");
  ASSERT_EQ(Log().size(), 1u);
  EXPECT_EQ(Log()[0].text, "after the quit message");
}

TEST_F(LogTest, ThePendingStampPrecedesTheNextInformationOrBannerLine) {
  ASSERT_EQ(RegisterLog(), err::kSuccess);
  const std::time_t when = 1700000000;
  const std::string stamp = TimeStampText(when);
  // The 19 characters are the start of the asctime text, such as "Tue Nov 14 22:13:20", without
  // the year. The hour depends on the local zone, so only the shape is checked.
  ASSERT_EQ(stamp.size(), 2u + 19u + 2u);
  EXPECT_EQ(stamp.substr(0, 2), "* ");
  EXPECT_EQ(stamp.substr(21), "\r\n");

  struct StampCase {
    std::uint16_t severity;
    bool stamp_in_file;
  };
  const StampCase cases[] = {{kSevInfo, true}, {kSevBanner, true}, {kSevWarning, false}, {kSevFatal, false}};
  for (const StampCase& c : cases) {
    SCOPED_TRACE(c.severity);
    EmptyTraceBuffer();
    const std::size_t before = Log().size();
    ArmTimeStamp(when);
    LogMessage("line after the stamp\r\n", c.severity);
    // The trace always shows the stamp first.
    EXPECT_EQ(TraceBufferText(), stamp + "line after the stamp\r\n");
    std::vector<testing::LogEntry> log = Log();
    // An information or banner line adds two entries, the stamp and itself; a warning or fatal
    // line adds one.
    ASSERT_EQ(log.size(), before + (c.stamp_in_file ? 2 : 1));
    if (c.stamp_in_file) {
      EXPECT_EQ(log[before].text, stamp.substr(0, 21));
      EXPECT_EQ(log[before].level, 4u);
      EXPECT_EQ(log[before].number, kInfoId);
    }
    // A stamp is written once, or dropped for good by a warning or fatal line.
    LogMessage("the next line\r\n", kSevInfo);
    // One more entry, not two: the line before has cleared the pending flag even where it wrote no
    // stamp.
    EXPECT_EQ(Log().size(), log.size() + 1);
    Drain();
  }
}

TEST_F(LogTest, AFatalLineEndsTheProgramWhileAnotherThreadHoldsTheSetTable) {
  ASSERT_EQ(RegisterLog(), err::kSuccess);
  {
    // The holder keeps the set table for this whole block. If logging needed that lock, LogMessage
    // would not return.
    testing::SetTableHolder holder;
    LogMessage("VORX is blocked on socket write; shutting down.\r\n", kSevFatal);
  }
  EXPECT_EQ(ShutdownCondition.load(), 1);
  EXPECT_TRUE(ClosePosted());
  EXPECT_EQ(TraceBufferText(), "VORX is blocked on socket write; shutting down.\r\n");
}

TEST_F(LogTest, LogPrintfFormatsOnlyItsOwnFormat) {
  ASSERT_EQ(RegisterLog(), err::kSuccess);
  // The "%x%n" is an argument and must come out unchanged, which shows that the finished text is
  // not formatted again.
  LogPrintf(kSevInfo, "ZEB reporting %s on NIC %d.\r\n", "%x%n", 2);
  // With its line end this makes 3002 characters, past the 512-byte buffer in LogFormatted, so the
  // text is formatted a second time into a vector of the right size.
  std::string long_text(3000, 'x');
  LogPrintf(kSevInfo, "%s\r\n", long_text.c_str());
  std::vector<testing::LogEntry> log = Log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].text, "ZEB reporting %x%n on NIC 2.");
  // 30 + 3002 = 3032 characters, well below the 32 KB at which the trace drops old text.
  EXPECT_EQ(TraceBufferText().size(), std::string("ZEB reporting %x%n on NIC 2.\r\n").size() + 3002);
}

}  // namespace
}  // namespace kvt::vorx

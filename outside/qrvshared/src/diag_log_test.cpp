/*
 * Exercises the log calls against real files: a test registers a module on a file name, adds
 * entries through the handle it gets, then reads the file back and splits each line into fields to
 * compare. The fixture gives each test a root of its own to write under. Later tests put several
 * threads, handles or processes on one file and check that lines stay whole and in order. Some go
 * below the handle calls to the queue itself, where a line is formatted, queued for a ticket, and
 * then either waited for or left to a background writer.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <syslog.h>

#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "outside/qrvshared_event_log.h"
#include "outside/qrvshared_log_queue.h"
#include "outside/qrvshared.h"
#include "platform/registry.h"
#include "testsupport/child_process.h"
#include "testsupport/temp_root.h"
#include "testsupport/wait.h"

namespace kvt::qrvshared {
namespace {

using testsupport::ChildProcess;
using testsupport::TempRoot;

// Splits at LF only, so a stray CR would stay in its line and fail the comparison. A file that
// cannot be opened gives no lines, just as an empty one does.
std::vector<std::string> Lines(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The part of a file line after time, process, severity, module and number.
struct Parsed {
  std::string severity, module, number, text;
};

// Cuts at the first six blanks and takes all that follows as the text, so blanks within the text
// survive. This needs a module field without blanks. A line of another shape comes back whole as
// the text with "?" in the other fields, so that the caller's comparison fails and shows it.
Parsed Parse(const std::string& line) {
  // date, time, [pid], severity, module, number, then the text
  std::vector<std::string> fields;
  std::size_t at = 0;
  while (fields.size() < 6) {
    std::size_t blank = line.find(' ', at);
    if (blank == std::string::npos) return {"?", "?", "?", line};
    fields.push_back(line.substr(at, blank - at));
    at = blank + 1;
  }
  // A date like 2026-12-21 has 10 characters with '-' at index 4, and a time like 18:46:56.123 has
  // 12 with '.' at index 8. Each size test stands before the index it guards.
  bool shaped = fields[0].size() == 10 && fields[0][4] == '-' && fields[1].size() == 12 && fields[1][8] == '.' &&
                fields[2].front() == '[' && fields[2].back() == ']';
  if (!shaped) return {"?", "?", "?", line};
  // `at` is now just past the sixth blank. For an entry with an empty text it equals the line's
  // length, where substr gives an empty string and does not throw.
  return {fields[3], fields[4], fields[5], line.substr(at)};
}

// Uses EXPECT because ASSERT cannot stand in a function that returns a value: after a failed
// registration the test runs on with whatever handle it got.
QrvHandle Register(const char* module, const char* file) {
  QrvHandle handle = 0;
  EXPECT_EQ(QrvDiagRegisterModule("VORX.exe", module, "VORX", file, &handle), 0u);
  EXPECT_NE(handle, 0u);
  return handle;
}

class DiagLogTest : public ::testing::Test {
 protected:
  // The log folder may come from the registry: each test reads its own root's.
  DiagLogTest() { registry::CloseDatabase(); }
  ~DiagLogTest() override { registry::CloseDatabase(); }

  // Built before the constructor's body runs and destroyed after the destructor's, so both times
  // the registry database is closed while this root is still in place.
  TempRoot root_;
  std::filesystem::path Qrv(const char* name) const { return root_.log_folder() / name; }
};

TEST_F(DiagLogTest, EachEntryIsOneLineWithSeverityModuleAndNumber) {
  QrvHandle vorx = Register("VORX", "VORX.log");
  QrvHandle epf = Register("EPF(VORX)", "VORX.log");
  // Target 6 reaches the file just as kQrvLogToFile does. The text's own CR LF must not show up in
  // the line that is read back.
  EXPECT_EQ(QrvDiagAddLogEntry(vorx, 6, 4, 0x40FF03E8, "Running the RELEASE version of VORX\r\n"), 0u);
  EXPECT_EQ(QrvDiagAddLogEntry(epf, kQrvLogToFile, 3, 1001, "Changing state to EMP_READY"), 0u);
  // The printf conversions show that a text is written as it is and not used as a format.
  EXPECT_EQ(QrvDiagAddLogEntry(epf, kQrvLogToFile, 4, kQrvNoEventId, "100% %s %n done"), 0u);
  // A text that is nothing but a line end still makes an entry, one with an empty text.
  EXPECT_EQ(QrvDiagAddLogEntry(vorx, 6, 4, 0x40FF03E8, "\r\n"), 0u);

  auto lines = Lines(Qrv("VORX.log"));
  ASSERT_EQ(lines.size(), 4u);
  auto first = Parse(lines[0]);
  EXPECT_EQ(first.severity, "4");
  EXPECT_EQ(first.module, "VORX");
  // The file shows the number in decimal, here 1090454504, while the event log shows it in hex.
  EXPECT_EQ(first.number, std::to_string(0x40FF03E8u));
  EXPECT_EQ(first.text, "Running the RELEASE version of VORX");
  auto second = Parse(lines[1]);
  EXPECT_EQ(second.severity, "3");
  EXPECT_EQ(second.module, "EPF(VORX)");
  EXPECT_EQ(second.number, "1001");
  auto third = Parse(lines[2]);
  EXPECT_EQ(third.number, "-");
  EXPECT_EQ(third.text, "100% %s %n done");
  EXPECT_EQ(Parse(lines[3]).text, "");
  EXPECT_EQ(QrvDiagDeregisterModule(vorx), 0u);
  EXPECT_EQ(QrvDiagDeregisterModule(epf), 0u);
}

TEST_F(DiagLogTest, NoTextCanForgeASecondLine) {
  struct Case {
    std::string text, written;
  };
  // Line ends at the end of a text are dropped before the rest is escaped: in the first case the
  // last CR LF vanishes and the inner one becomes four visible characters. Backslashes are
  // doubled, so the "\n" within a Windows path can be told from an escaped line feed. Bytes from
  // 0x80 up, like the two of a UTF-8 letter, stay as they are.
  const Case cases[] = {
      {"one\r\ntwo\r\n", "one\\r\\ntwo"},
      {"x\n2026-01-01 00:00:00.000 [1] 4 VORX - forged", "x\\n2026-01-01 00:00:00.000 [1] 4 VORX - forged"},
      {"lone\rreturn", "lone\\rreturn"},
      {"tab\tbell\aesc\x1b[31mdel\x7f", "tab\\tbell\\x07esc\\x1B[31mdel\\x7F"},
      {"C:\\Temp\\n", "C:\\\\Temp\\\\n"},
      {"ends in blank lines\r\n\r\n\n", "ends in blank lines"},
      {"caf\xc3\xa9 stays", "caf\xc3\xa9 stays"},
  };
  QrvHandle log = Register("VORX", "forge.log");
  for (const auto& c : cases) {
    ASSERT_EQ(QrvDiagAddLogEntry(log, kQrvLogToFile, 4, kQrvNoEventId, c.text.c_str()), 0u);
  }
  auto lines = Lines(Qrv("forge.log"));
  // As many lines as cases means that no text began a line of its own, and lets the loop below
  // pair them by index.
  ASSERT_EQ(lines.size(), std::size(cases));
  for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(Parse(lines[i]).text, cases[i].written) << i;
  QrvDiagDeregisterModule(log);
}

TEST_F(DiagLogTest, ModuleNamesStayOneField) {
  QrvHandle odd = 0;
  // The trailing LF is dropped and the blank becomes \x20, for a raw blank would shift the number
  // and text by one field. The empty name below must become "-" for the same reason.
  ASSERT_EQ(QrvDiagRegisterModule("p", "two words\n", "c", "odd.log", &odd), 0u);
  QrvHandle unnamed = 0;
  ASSERT_EQ(QrvDiagRegisterModule("ZebManager", "", "", "odd.log", &unnamed), 0u);
  QrvDiagAddLogEntry(odd, kQrvLogToFile, 4, kQrvNoEventId, "a");
  QrvDiagAddLogEntry(unnamed, kQrvLogToFile, 4, kQrvNoEventId, "b");
  auto lines = Lines(Qrv("odd.log"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(Parse(lines[0]).module, "two\\x20words");
  EXPECT_EQ(Parse(lines[1]).module, "-");
  QrvDiagDeregisterModule(odd);
  QrvDiagDeregisterModule(unnamed);
}

TEST_F(DiagLogTest, LongTextIsCutAndMarked) {
  QrvHandle log = Register("VORX", "long.log");
  std::string text(20000, 'y');
  ASSERT_EQ(QrvDiagAddLogEntry(log, kQrvLogToFile, 4, kQrvNoEventId, text.c_str()), 0u);
  auto lines = Lines(Qrv("long.log"));
  ASSERT_EQ(lines.size(), 1u);
  std::string written = Parse(lines[0]).text;
  // Of the 20000 characters 8192 are kept and the five of the mark follow, 8197 in all.
  EXPECT_EQ(written.substr(0, 8192), std::string(8192, 'y'));
  EXPECT_EQ(written.substr(8192), "[...]");
  QrvDiagDeregisterModule(log);
}

TEST_F(DiagLogTest, LogFolderIsQRLogsOrADefaultUnderTheRoot) {
  struct Case {
    std::optional<std::string> qrlogs;
    std::filesystem::path folder;
  };
  // Qrv is added below whatever folder QRLogs names, and a drive letter maps to a folder under the
  // root. Unset and empty are separate cases that must lead to the same default.
  const Case cases[] = {
      {root_.logs().string(), root_.log_folder()},
      {"D:\\Logs", root_.path() / "drive_d" / "Logs" / "Qrv"},
      {std::nullopt, root_.log_folder()},
      {"", root_.log_folder()},
  };
  for (const auto& c : cases) {
    if (c.qrlogs) {
      ::setenv("QRLogs", c.qrlogs->c_str(), 1);
    } else {
      ::unsetenv("QRLogs");
    }
    // LogFolder reads the variable on each call, so a change within the running process counts at
    // once.
    EXPECT_EQ(LogFolder(), c.folder);
    QrvHandle log = Register("VORX", "where.log");
    // Registering alone creates the file; no entry has been added yet.
    EXPECT_TRUE(std::filesystem::exists(c.folder / "where.log")) << c.folder;
    QrvDiagDeregisterModule(log);
  }
}

TEST_F(DiagLogTest, WindowsAndAbsolutePathsAreTakenAsGiven) {
  // A name with a drive or an absolute path bypasses the log folder: drive C: becomes drive_c
  // under the root, with each backslash as a separator, and the absolute path is used unchanged.
  QrvHandle windows = Register("ZBM", "C:\\Program Files\\KVT\\ZebManager.log");
  QrvHandle absolute = Register("ZBM", (root_.path() / "own" / "z.log").c_str());
  EXPECT_TRUE(std::filesystem::exists(root_.path() / "drive_c" / "Program Files" / "KVT" / "ZebManager.log"));
  EXPECT_TRUE(std::filesystem::exists(root_.path() / "own" / "z.log"));
  QrvDiagDeregisterModule(windows);
  QrvDiagDeregisterModule(absolute);
}

TEST_F(DiagLogTest, BadCallsAreRefused) {
  QrvHandle handle = 0;
  // The codes are Windows error values: 87 is an invalid parameter, 123 an invalid name and 6 an
  // invalid handle.
  EXPECT_EQ(QrvDiagRegisterModule(nullptr, "m", "c", "f.log", &handle), 87u);
  EXPECT_EQ(QrvDiagRegisterModule("p", "m", "c", "f.log", nullptr), 87u);
  EXPECT_EQ(QrvDiagRegisterModule("p", "m", "c", "", &handle), 123u);
  // A folder already has the name the log file would get, so opening it must fail. Which error
  // comes back is left open.
  std::filesystem::create_directories(root_.log_folder() / "adir");
  EXPECT_NE(QrvDiagRegisterModule("p", "m", "c", "adir", &handle), 0u);

  QrvHandle log = Register("VORX", "f.log");
  EXPECT_EQ(QrvDiagAddLogEntry(log, kQrvLogToFile, 4, 0, nullptr), 87u);
  // A target of 4 alone is refused, although 6 and 7, which contain that bit, are accepted in
  // other tests.
  EXPECT_EQ(QrvDiagAddLogEntry(log, 4, 4, 0, "no target"), 87u);
  EXPECT_EQ(QrvDiagDeregisterModule(log), 0u);
  // The handle is dead once deregistered: a late entry and a second deregistration get the same
  // error as handle 0.
  EXPECT_EQ(QrvDiagAddLogEntry(log, kQrvLogToFile, 4, 0, "late"), 6u);
  EXPECT_EQ(QrvDiagDeregisterModule(log), 6u);
  EXPECT_EQ(QrvDiagAddLogEntry(0, kQrvLogToFile, 4, 0, "none"), 6u);
  // The file exists since the registration, so no lines here means that none of the refused calls
  // wrote one.
  EXPECT_TRUE(Lines(Qrv("f.log")).empty());
}

std::mutex g_events_mutex;
std::vector<std::pair<int, std::string>> g_events;

// The sink is a plain function without a context argument, so what it captures has to live at
// namespace scope. The lock lets it be called from more than one thread.
void CaptureEvent(int priority, const std::string& text) {
  std::lock_guard<std::mutex> lock(g_events_mutex);
  g_events.emplace_back(priority, text);
}

TEST_F(DiagLogTest, EventLogEntriesCarryTheEventId) {
  // The list outlives the test, so a repeated run in one process would otherwise still hold the
  // earlier events.
  g_events.clear();
  SetEventLogSink(&CaptureEvent);
  QrvHandle zbm = 0;
  ASSERT_EQ(QrvDiagRegisterModule("ZebManager", "ZBM", "ZebManager", "ZebManager.log", &zbm), 0u);
  // Of the three entries the first goes to the event log only, the second to both targets and the
  // third to the file only, so each side ends up with two. The event id is written as eight hex
  // digits: 2000 becomes 0x000007D0.
  EXPECT_EQ(QrvDiagAddLogEntry(zbm, kQrvLogToEventLog, 1, 0xC0FF0BB9,
                               "Registry contains an invalid published IP address"),
            0u);
  EXPECT_EQ(QrvDiagAddLogEntry(zbm, 7, 2, 2000, "warning\r\nforged"), 0u);
  EXPECT_EQ(QrvDiagAddLogEntry(zbm, kQrvLogToFile, 4, kQrvNoEventId, "file only"), 0u);
  // Taken out before the checks, because a failing ASSERT returns at once and would leave the sink
  // in place for later tests.
  SetEventLogSink(nullptr);

  ASSERT_EQ(g_events.size(), 2u);
  EXPECT_EQ(g_events[0].first, LOG_ERR);
  EXPECT_EQ(g_events[0].second, "ZBM: event 0xC0FF0BB9: Registry contains an invalid published IP address");
  EXPECT_EQ(g_events[1].first, LOG_WARNING);
  EXPECT_EQ(g_events[1].second, "ZBM: event 0x000007D0: warning\\r\\nforged");
  auto lines = Lines(Qrv("ZebManager.log"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(Parse(lines[0]).text, "warning\\r\\nforged");
  EXPECT_EQ(Parse(lines[1]).text, "file only");
  QrvDiagDeregisterModule(zbm);
}

// Every line of a shared file must be one whole entry "MODULE i xxx...".
void ExpectWholeEntries(const std::filesystem::path& file, const std::vector<std::string>& writers, int count,
                        std::size_t length) {
  const std::string padding(length, 'x');
  // One flag for each expected entry. A repeated line finds its flag set, and a missing one makes
  // the total at the end too small, so together the two checks prove that each entry is there
  // exactly once.
  std::map<std::string, std::vector<bool>> seen;
  for (const auto& w : writers) seen[w].assign(static_cast<std::size_t>(count), false);
  std::size_t lines = 0;
  for (const auto& line : Lines(file)) {
    ++lines;
    std::istringstream text(Parse(line).text);
    std::string writer, tail;
    int i = -1;
    text >> writer >> i >> tail;
    // Where two writers' bytes mixed, the name, the number, the length of the padding or the end
    // of the text is off. ASSERT leaves the function here, which keeps the index below within
    // range.
    ASSERT_TRUE(seen.count(writer) && i >= 0 && i < count && tail == padding && text.peek() == EOF)
        << "mixed line " << lines << ": " << line.substr(0, 120);
    EXPECT_FALSE(seen[writer][static_cast<std::size_t>(i)]) << line.substr(0, 60);
    seen[writer][static_cast<std::size_t>(i)] = true;
  }
  EXPECT_EQ(lines, writers.size() * static_cast<std::size_t>(count));
}

// Each thread registers a module of its own on the same file name, so the lines have to stay whole
// across separate handles: 8 threads with 400 entries make 3200 lines.
TEST_F(DiagLogTest, ThreadsSharingAFileNeverMixWithinALine) {
  constexpr int kThreads = 8, kCount = 400;
  constexpr std::size_t kLength = 3000;
  std::vector<std::string> writers;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) writers.push_back("T" + std::to_string(t));
  for (const auto& w : writers) {
    // Each thread has its own copy of the name. The rest is captured by reference, which holds
    // because the threads are joined before these locals end.
    threads.emplace_back([&, w] {
      QrvHandle handle = Register(w.c_str(), "shared.log");
      std::string padding(kLength, 'x');
      for (int i = 0; i < kCount; ++i) {
        std::string text = w + " " + std::to_string(i) + " " + padding + "\r\n";
        // A failed ASSERT ends only this thread's function, not the test.
        ASSERT_EQ(QrvDiagAddLogEntry(handle, kQrvLogToFile, 4, kQrvNoEventId, text.c_str()), 0u);
      }
      QrvDiagDeregisterModule(handle);
    });
  }
  for (auto& t : threads) t.join();
  ExpectWholeEntries(Qrv("shared.log"), writers, kCount, kLength);
}

// Threads that log through one module at once share its writes: every line
// is there, whole, each thread's in the order it wrote them, and the last
// one is in the file when its call returns.
TEST_F(DiagLogTest, ThreadsSharingAModuleKeepEveryLineInTheirOrder) {
  constexpr int kThreads = 8, kCount = 500;
  QrvHandle handle = Register("VORX", "one.log");
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([handle, t] {
      for (int i = 0; i < kCount; ++i) {
        const std::string text = "T" + std::to_string(t) + " " + std::to_string(i);
        ASSERT_EQ(QrvDiagAddLogEntry(handle, kQrvLogToFile, 4, kQrvNoEventId, text.c_str()), 0u);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(QrvDiagAddLogEntry(handle, kQrvLogToFile, 1, kQrvNoEventId, "last"), 0u);
  const std::vector<std::string> lines = Lines(Qrv("one.log"));
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kCount + 1));
  EXPECT_EQ(Parse(lines.back()).text, "last");
  // Holds the number due next from each thread. Threads may interleave freely, but the numbers of
  // one thread must count up from 0 without a gap or a repeat.
  std::vector<int> next(kThreads, 0);
  // Stops before the last line, which carries no thread number and was checked above.
  for (std::size_t n = 0; n + 1 < lines.size(); ++n) {
    const Parsed entry = Parse(lines[n]);
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(entry.text.c_str(), "T%d %d", &t, &i), 2) << lines[n];
    ASSERT_TRUE(t >= 0 && t < kThreads) << lines[n];
    EXPECT_EQ(i, next[static_cast<std::size_t>(t)]++) << lines[n];
  }
  EXPECT_EQ(QrvDiagDeregisterModule(handle), 0u);
}

TEST_F(DiagLogTest, LinesLeftToTheWriterKeepTheirOrderAndAreAllInTheFileAtAWaitOrTheEnd) {
  constexpr int kThreads = 6, kCount = 400;
  QrvHandle handle = Register("VORX", "left.log");
  // The test shares ownership of the queue, so it can still call it after the module is
  // deregistered.
  std::shared_ptr<LogFileQueue> log = LogFileQueueOf(handle);
  ASSERT_NE(log, nullptr);
  // Queue gives out a ticket for the line. Each use below follows it with LeaveToWriter, which
  // does not wait for the line, or with WaitWritten on that ticket.
  auto queue = [&log](const std::string& text, std::uint64_t* ticket) {
    ASSERT_EQ(log->Queue(log->Format(4, kQrvNoEventId, text), ticket), 0u);
  };
  // A waited line is in the file with every line queued before it.
  std::uint64_t ticket = 0;
  for (int i = 0; i < 50; ++i) {
    queue("early " + std::to_string(i), &ticket);
    EXPECT_EQ(log->LeaveToWriter(), 0u);
  }
  queue("waited", &ticket);
  ASSERT_EQ(log->WaitWritten(ticket), 0u);
  std::vector<std::string> lines = Lines(Qrv("left.log"));
  // The 50 early lines were never waited for themselves; the wait on the later ticket covers them,
  // which makes 51.
  ASSERT_EQ(lines.size(), 51u);
  EXPECT_EQ(Parse(lines.front()).text, "early 0");
  EXPECT_EQ(Parse(lines.back()).text, "waited");

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&queue, &log, t] {
      // Queue stores into the ticket, so each thread needs its own; sharing the outer one would be
      // a data race.
      std::uint64_t mine = 0;
      for (int i = 0; i < kCount; ++i) {
        queue("T" + std::to_string(t) + " " + std::to_string(i), &mine);
        EXPECT_EQ(log->LeaveToWriter(), 0u);
      }
    });
  }
  for (auto& t : threads) t.join();
  // Nothing is left unwritten, though the queue is still held; it takes no more.
  ASSERT_EQ(QrvDiagDeregisterModule(handle), 0u);
  EXPECT_EQ(log->Queue(log->Format(4, kQrvNoEventId, "late"), &ticket), err::kInvalidHandle);
  lines = Lines(Qrv("left.log"));
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(51 + kThreads * kCount));
  std::vector<int> next(kThreads, 0);
  // Indexes 0 to 50 hold the lines of the first part, so the threads' lines start at 51.
  for (std::size_t n = 51; n < lines.size(); ++n) {
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(Parse(lines[n]).text.c_str(), "T%d %d", &t, &i), 2) << lines[n];
    ASSERT_TRUE(t >= 0 && t < kThreads) << lines[n];
    EXPECT_EQ(i, next[static_cast<std::size_t>(t)]++) << lines[n];
  }
}

// A burst far larger than a batch's kept room (lines gathered while nothing
// wrote) goes whole, and the buffers given back after it still take the next.
TEST_F(DiagLogTest, BurstsLargerThanABatchAreWrittenWholeAndInOrder) {
  constexpr int kBursts = 3, kBurstLines = 4000;  // about 300 kB a burst
  QrvHandle handle = Register("VORX", "burst.log");
  std::shared_ptr<LogFileQueue> log = LogFileQueueOf(handle);
  ASSERT_NE(log, nullptr);
  const std::string padding(40, 'x');
  for (int b = 0; b < kBursts; ++b) {
    std::uint64_t ticket = 0;
    // Nothing in this loop waits or calls the writer, so the lines pile up. The wait on the last
    // ticket must then bring out all 4000.
    for (int i = 0; i < kBurstLines; ++i) {
      const std::string text = std::to_string(b) + " " + std::to_string(i) + " " + padding;
      ASSERT_EQ(log->Queue(log->Format(4, kQrvNoEventId, text), &ticket), 0u);
    }
    ASSERT_EQ(log->WaitWritten(ticket), 0u);
  }
  const std::vector<std::string> lines = Lines(Qrv("burst.log"));
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kBursts * kBurstLines));
  for (std::size_t n = 0; n < lines.size(); ++n) {
    int b = -1, i = -1;
    ASSERT_EQ(std::sscanf(Parse(lines[n]).text.c_str(), "%d %d", &b, &i), 2) << lines[n];
    ASSERT_EQ(static_cast<std::size_t>(b * kBurstLines + i), n) << lines[n];
  }
  EXPECT_EQ(QrvDiagDeregisterModule(handle), 0u);
}

TEST_F(DiagLogTest, ALineLeftToTheWriterReachesTheFileWithoutAWaitAlsoWhenTheWriterSlept) {
  QrvHandle handle = Register("VORX", "woken.log");
  std::shared_ptr<LogFileQueue> log = LogFileQueueOf(handle);
  ASSERT_NE(log, nullptr);
  EXPECT_EQ(LogFileQueueOf(0), nullptr);
  // The first text is the first use of this queue, the second comes after a pause in which the
  // writer had nothing to do. Both must arrive without WaitWritten.
  for (const char* text : {"starts the writer", "wakes it"}) {
    std::uint64_t ticket = 0;
    ASSERT_EQ(log->Queue(log->Format(4, kQrvNoEventId, text), &ticket), 0u);
    EXPECT_EQ(log->LeaveToWriter(), 0u);
    EXPECT_TRUE(testsupport::WaitUntil(
        [&] {
          const std::vector<std::string> lines = Lines(Qrv("woken.log"));
          // The file may still be empty while it is polled, and back() on an empty vector is
          // undefined.
          return !lines.empty() && Parse(lines.back()).text == text;
        },
        std::chrono::seconds(5)))
        << text;
    // The pause makes an idle writer likely, not certain. If it is still awake, the second round
    // passes too but does not test the wake-up.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the writer goes to sleep
  }
  EXPECT_EQ(QrvDiagDeregisterModule(handle), 0u);
}

TEST_F(DiagLogTest, ProcessesSharingAFileNeverMixWithinALine) {
  constexpr int kCount = 1500;
  constexpr std::size_t kLength = 5000;
  const auto probe = testsupport::TestBinDir() / "qrvshared-probe";
  // The starting signal: the children register and then poll for this file, so that all three
  // processes write during the same time.
  const auto go = root_.path() / "go";
  std::vector<std::string> writers = {"P1", "P2", "T0"};
  std::vector<std::unique_ptr<ChildProcess>> children;
  for (const char* w : {"P1", "P2"}) {
    children.push_back(std::make_unique<ChildProcess>(ChildProcess::Options{
        {probe.string(), "log", "shared.log", w, std::to_string(kCount), std::to_string(kLength), go.string()},
        {},
        {}}));
  }
  QrvHandle mine = Register("T0", "shared.log");
  // The unnamed stream creates the file and closes it within this statement. A child that starts
  // late finds it there and begins at once.
  std::ofstream(go).put('1');
  std::string padding(kLength, 'x');
  for (int i = 0; i < kCount; ++i) {
    std::string text = "T0 " + std::to_string(i) + " " + padding;
    ASSERT_EQ(QrvDiagAddLogEntry(mine, kQrvLogToFile, 4, kQrvNoEventId, text.c_str()), 0u);
  }
  QrvDiagDeregisterModule(mine);
  for (auto& child : children) {
    // The children must have ended before the file is read, or lines would be missing. On failure
    // the probe prints an error code, so its output has to be exactly "done".
    ASSERT_EQ(child->Wait(std::chrono::seconds(60)), 0) << child->Output();
    EXPECT_EQ(child->Output(), "done\n");
  }
  ExpectWholeEntries(Qrv("shared.log"), writers, kCount, kLength);
}

}  // namespace
}  // namespace kvt::qrvshared

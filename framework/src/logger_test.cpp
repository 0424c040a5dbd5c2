/*
 * Tests the logger with real log files under a private root, read back as "severity text" lines.
 * The fixture opens one logger, sets its mask and hands out what each file gained since the last
 * look. A table of scripted scenes covers how mask bits, severities and nested contexts decide
 * which file gets which line. Further tests cover events of several lines, the text of each
 * context, mask changes, concurrent threads and logging before Open.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "framework/log_contexts.h"
#include "framework/log_events.h"
#include "framework/logger.h"
#include "objectlayer/registry.h"
#include "objectlayer/testing/private_root.h"
#include "testsupport/wait.h"

namespace {

using namespace std::chrono_literals;
using QOL::testing::PrivateRoot;
using Lines = std::vector<std::string>;

const void* const kServer = reinterpret_cast<const void*>(0x1234);

// What a file holds, as "severity text" per entry.
Lines Entries(const PrivateRoot& root, const std::string& file) {
  Lines lines;
  for (const auto& line : QOL::testing::ReadLog(root.Log(file))) {
    // Open builds this module name from the logger's name and uses it for both files, so it is
    // checked here once for all tests.
    EXPECT_EQ(line.module, "EPF(VORX)");
    lines.push_back(std::to_string(line.severity) + " " + line.text);
  }
  return lines;
}

class FrameworkLog : public ::testing::Test {
 protected:
  FrameworkLog() {
    QOL::Registry::Instance().SetComponent("VORX");
    EXPECT_EQ(logger_->Open(), 0);
  }
  // Ends the logger, and with it its use of the log files, before the private root goes away.
  ~FrameworkLog() override { logger_.reset(); }

  // RefreshClients makes the new value take effect at once, so a test need not wait for it. A
  // failed ASSERT leaves only this helper, not the test that called it.
  void SetMask(std::uint32_t mask) {
    root_.SetDword("VORX\\Logger", "EPF", mask);
    QOL::Registry::Instance().RefreshClients();
    ASSERT_EQ(logger_->GetMask(), mask);
  }

  // The entries each file got since the last call.
  std::pair<Lines, Lines> NewEntries() {
    // Both files are read whole each time and the entries already seen are skipped: after a look
    // at 5 entries, a file of 8 yields the last 3. Both counts advance together, so a test that
    // looks at one file only also uses up the other's entries.
    Lines own = Entries(root_, "VORX.log"), baxti = Entries(root_, "BAXTI.log");
    Lines new_own(own.begin() + static_cast<std::ptrdiff_t>(seen_own_), own.end());
    Lines new_baxti(baxti.begin() + static_cast<std::ptrdiff_t>(seen_baxti_), baxti.end());
    seen_own_ = own.size();
    seen_baxti_ = baxti.size();
    return {new_own, new_baxti};
  }

  PrivateRoot root_;
  std::unique_ptr<EPF::Logger> logger_ = std::make_unique<EPF::Logger>("VORX");
  std::size_t seen_own_ = 0, seen_baxti_ = 0;
};

// A scripted operation: contexts opened and closed, events written.
struct Scene {
  EPF::LoggerIface* logger;
  // Used as a stack: Open appends and Close removes the last, so contexts end in the reverse order
  // of their opening, as they would in nested scopes.
  std::vector<std::unique_ptr<EPF::LogContext>> contexts;
};
using Step = std::function<void(Scene&)>;

// The step keeps only the pointer, so the operation must outlive the step; the table passes string
// literals.
Step Open(const char* operation) {
  return [operation](Scene& s) {
    s.contexts.push_back(std::make_unique<EPF::EpfContextLog>(s.logger, operation, kServer, true));
  };
}
Step Close() {
  return [](Scene& s) { s.contexts.pop_back(); };
}
// The arguments are copied into the step, and the event is built when the step runs. An argument
// to be held by reference must come in std::cref, as the exception for the fatal line does.
template <typename Event, typename... Args>
Step Write(Args... args) {
  return [=](Scene& s) {
    Event event(args...);
    s.logger->Log(&event);
  };
}

// The leading 4 is the severity at which contexts are written, whatever the severity of the event
// that brings them out. The address is kServer, 0x1234, padded to eight digits.
std::string Context(int depth, const char* operation) {
  return "4 C" + std::to_string(depth) + ": " + operation +
         "@EndpointProxyFramework<->Server@0x00001234 <initialized>";
}

// Lives at namespace scope because the fatal line's step holds a reference to it.
const std::runtime_error kBoom("boom");

// Each case gives a mask, the steps to run under it, and the full content expected in both files.
// Order counts, and so does the absence of a line, since whole lists are compared.
TEST_F(FrameworkLog, TheMaskRoutesEachLineAndItsContextsOncePerFile) {
  const std::string app = "4 Received application message";
  const std::string warning = "3 Event unexpected in current state";
  const std::string error = "2 Initialization failed";
  struct Case {
    const char* what;
    std::uint32_t mask;
    std::vector<Step> steps;
    Lines own, baxti;
  };
  // Two cases show the separate indexes at work. With 0x401, an error first finds both at -1, so
  // its context goes to both files in one pass and the later trace line adds only itself. With the
  // trace line first, the own log already has the context when the error comes, so only BAXTI.log
  // still gets it.
  const Case cases[] = {
      {"mask 0: trace lines write nothing, not even their context",
       0,
       {Open("Init"), Write<EPF::GenericAppEventLog>(), Write<EPF::GenericBaxtiCallLog>("Init"),
        Write<EPF::GenericIntEventLog>(), Write<EPF::GenericStateChangeLog>("Changing EMC association"),
        Write<EPF::FsmStateChangeLog>("EMP_READY"), Close()},
       {},
       {}},
      {"mask 0: a warning brings its context into BAXTI.log only",
       0,
       {Open("Init"), Write<EPF::GenericWarningLog>("Event unexpected in current state"), Close()},
       {},
       {Context(1, "Init"), warning}},
      {"0x400: an error and its context go to both files; a later trace line does not repeat it",
       0x400 | 0x1,
       {Open("Init"), Write<EPF::GenericErrorLog>("Initialization failed"), Write<EPF::GenericAppEventLog>(),
        Close()},
       {Context(1, "Init"), error, app},
       {Context(1, "Init"), error}},
      {"0x200: a trace line without context; a warning still brings it into BAXTI.log",
       0x1 | 0x200,
       {Open("Init"), Write<EPF::GenericAppEventLog>(),
        Write<EPF::GenericWarningLog>("Event unexpected in current state"), Close()},
       {app},
       {Context(1, "Init"), warning}},
      {"0x100 drops warnings, whose contexts stay pending for the next line",
       0x100,
       {Open("Init"), Write<EPF::GenericWarningLog>("Event unexpected in current state"),
        Write<EPF::GenericErrorLog>("Initialization failed"), Close()},
       {},
       {Context(1, "Init"), error}},
      {"nested contexts are numbered from 1 and printed again once reopened",
       0x1,
       {Open("Outer"), Write<EPF::GenericAppEventLog>(), Open("Inner"), Write<EPF::GenericAppEventLog>(), Close(),
        Close(), Open("Later"), Write<EPF::GenericAppEventLog>(), Close()},
       {Context(1, "Outer"), app, Context(2, "Inner"), app, Context(1, "Later"), app},
       {}},
      {"a context with no line inside it is never printed",
       0x1,
       {Open("Outer"), Open("Quiet"), Close(), Write<EPF::GenericAppEventLog>(), Close()},
       {Context(1, "Outer"), app},
       {}},
      {"0x400 after a trace line: each file gets the contexts it lacks",
       0x1 | 0x400,
       {Open("Init"), Write<EPF::GenericAppEventLog>(), Write<EPF::GenericErrorLog>("Initialization failed"),
        Close()},
       {Context(1, "Init"), app, error},
       {Context(1, "Init"), error}},
      {"information lines carry no context; 0x400 sends them to both files",
       0x400,
       {Open("Init"), Write<EPF::VersionInfoLog>("36.30.0.5"), Close()},
       {"4 EPF Version 36.30.0.5 initialized successfully"},
       {"4 EPF Version 36.30.0.5 initialized successfully"}},
      {"a fatal line",
       0,
       {Open("FatalError"), Write<EPF::ExceptionFatalLog>(std::cref(kBoom)), Close()},
       {},
       {Context(1, "FatalError"), "1 Caught boom"}},
      {"each trace family has its own bit",
       0x2 | 0x4 | 0x8,
       {Open("Ready"), Write<EPF::GenericBaxtiEventLog>(), Write<EPF::GenericAppCallLog>("BaxtiReady"),
        Write<EPF::GenericBaxtiCallLog>("Init"), Write<EPF::GenericIntEventLog>(),
        Write<EPF::FsmStateChangeLog>("EMP_READY"), Write<EPF::GenericStateChangeLog>("Changing EMC association"),
        Close()},
       {Context(1, "Ready"), "4 Received BAXTI message", "4 Sending BAXTI message: Init",
        "4 Received internal message", "4 Changing state to EMP_READY", "4 Changing EMC association"},
       {}},
      {"error and warning lines of their own",
       0,
       {Write<EPF::BaxtiErrorLog>("Register", BAXTI_E_BAD_ARGUMENT), Write<EPF::LockingWarningLog>(0u, 4321u)},
       {},
       {std::string("2 Call to BAXTI_Register returned ") + BAXTI_ResultText(BAXTI_E_BAD_ARGUMENT),
        "3 Critical section locked by thread 0 instead of 4321"}},
  };
  for (const Case& c : cases) {
    SetMask(c.mask);
    // The logger and its files are shared by all cases, while the scene is new. Each case closes
    // the contexts it opened, so the next one numbers its own from 1 again.
    Scene scene{logger_.get(), {}};
    for (const Step& step : c.steps) step(scene);
    auto [own, baxti] = NewEntries();
    // The description is added to a failure because all cases run through these same two checks.
    EXPECT_EQ(own, c.own) << c.what;
    EXPECT_EQ(baxti, c.baxti) << c.what;
  }
}

// The expected text comes from the same BAXTI call that the event uses, so the test checks order,
// prefixes and severities without fixing the wording of an entry.
std::string EntryText(const CapEntry& entry) {
  char text[256] = {};
  BAXTI_CapEntryText(entry, text, sizeof text);
  return text;
}

// Covers events that take several Print calls. Each piece must come out as an entry of its own,
// with the severity of its event repeated on it.
TEST_F(FrameworkLog, CapabilityLinesOneEntryEach) {
  SetMask(0);
  CapSet offered{};
  offered.count = 2;
  offered.priority = 1;
  offered.complete = 1;
  offered.entries[0] = CapEntry{BAXTI_CODEC_G711_ULAW, BAXTI_JITTER_SMALL, 6, 2, {}, {}};
  offered.entries[1] = CapEntry{BAXTI_CODEC_G729A, BAXTI_JITTER_MEDIUM, 51, 3, {}, {}};
  CapSet empty{};
  EPF::CapSetErrorLog set_error("No common codec", offered, empty);
  logger_->Log(&set_error);
  EPF::CapErrorLog entry_error("Codec mismatch", offered.entries[0], offered.entries[1]);
  logger_->Log(&entry_error);
  // A count beyond the table is printed as it is, and no entry beyond it read.
  CapSet wrong = offered;
  wrong.count = 13;
  EPF::CapSetWarningLog warning("Odd set", empty, wrong);
  logger_->Log(&warning);

  auto [own, baxti] = NewEntries();
  EXPECT_EQ(own, Lines{});
  Lines expected = {
      "2 No common codec",
      "2 >  caps1: count = 2, priority = 1, complete",
      "2 >         [0] " + EntryText(offered.entries[0]),
      "2 >         [1] " + EntryText(offered.entries[1]),
      "2 >  caps2: count = 0, priority = 0, incomplete",
      "2 Codec mismatch",
      "2 >  cap1: " + EntryText(offered.entries[0]),
      "2 >  cap2: " + EntryText(offered.entries[1]),
      "3 Odd set",
      "3 >  caps1: count = 0, priority = 0, incomplete",
      "3 >  caps2: count = 13, priority = 1, complete",
  };
  // The set claims 13 entries but only indexes 0 to 11 are expected, after a header that still
  // says 13.
  for (int i = 0; i < 12; ++i)
    expected.push_back("3 >         [" + std::to_string(i) + "] " + EntryText(wrong.entries[i]));
  EXPECT_EQ(baxti, expected);

  // An event prints from its first line again when it is logged again.
  logger_->Log(&entry_error);
  // Elements 5 to 7 are the three lines of the codec mismatch. They are expected once more and in
  // full, which fails if the event does not go back to its first piece.
  EXPECT_EQ(NewEntries().second, Lines(expected.begin() + 5, expected.begin() + 8));
}

// Opens six contexts without logging, then a single warning, which must bring out all six in order
// of opening, C1 to C6, before its own line.
TEST_F(FrameworkLog, EachObjectsContextPrintsItsSnapshot) {
  SetMask(0);
  const void* owner = reinterpret_cast<const void*>(0xABCDEF);
  const void* controller = reinterpret_cast<const void*>(0x12345678);
  // A std::string and not a literal, so that its content can change while the context is open.
  std::string state = "EMP_READY";
  {
    // EP and EMC in the expected line come from the class, while 0xABCDEF is padded to 00ABCDEF.
    EPF::EmpContextLog emp(logger_.get(), "Start", 7, 21, owner, controller, state);
    state = "EMP_HALTED";  // the context keeps the state it opened with
    EPF::RmpContextLog rmp(logger_.get(), "Init", 3, 22, owner, controller, "RMP_OPEN");
    EPF::CmpContextLog cmp(logger_.get(), "Halt", 7, 21, controller);
    EPF::PathContextLog path(logger_.get(), "Open", 30, 21,
                             {"PathMain_OPEN", "PathStreams_IDLE", "PathCaps_NEGOTIATION_COMPLETE",
                              "PathCodecRequest_IDLE"});
    EPF::IbsContextLog ibs(logger_.get(), "Close", 31, 30, 21, "IBSEnDis_Enabled", "IBSStartStop_Started");
    EPF::ObsContextLog obs(logger_.get(), "AckOpen", 32, 30, 21, "OBSEnDis_Enable_Pending", "OBSOffWith_Off");
    EPF::GenericWarningLog warning("Event unexpected in current state");
    logger_->Log(&warning);
  }
  auto [own, baxti] = NewEntries();
  EXPECT_EQ(own, Lines{});
  EXPECT_EQ(baxti,
            (Lines{"4 C1: Start@EndpointMediaProxy[id:7 endpoint:21]<->(EP@0x00ABCDEF, EMC@0x12345678) <EMP_READY>",
                   "4 C2: Init@ResourceMediaProxy[id:3 endpoint:22]<->(RP@0x00ABCDEF, RMC@0x12345678) <RMP_OPEN>",
                   "4 C3: Halt@CommonMediaProxy[id:7 endpoint:21]<->CMC@0x12345678",
                   "4 C4: Open@Path[path:30 endpoint:21] <PathMain_OPEN,PathStreams_IDLE,"
                   "PathCaps_NEGOTIATION_COMPLETE,PathCodecRequest_IDLE>",
                   "4 C5: Close@InboundStream[stream:31 path:30 endpoint:21] <IBSEnDis_Enabled,IBSStartStop_Started>",
                   "4 C6: AckOpen@OutboundStream[stream:32 path:30 endpoint:21] <OBSEnDis_Enable_Pending,"
                   "OBSOffWith_Off>",
                   "3 Event unexpected in current state"}));
}

// Unlike SetMask, this does not refresh the clients: the changed value has to reach the logger by
// itself within two seconds.
TEST_F(FrameworkLog, TheMaskFollowsTheRegistry) {
  root_.SetDword("VORX\\Logger", "EPF", 0x40F);
  EXPECT_TRUE(kvt::testsupport::WaitUntil([&] { return logger_->GetMask() == 0x40F; }, 2s));
}

TEST_F(FrameworkLog, ThreadsWithoutTheLockGetWholeLinesEachAfterItsOwnContext) {
  SetMask(0);
  // Each round writes a context and a warning, so 4 threads of 200 rounds make 2 * 4 * 200 = 1600
  // entries.
  constexpr int kThreads = 4, kRounds = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value, since the loop changes it while the threads run.
    threads.emplace_back([this, t] {
      const std::string operation = "Thread" + std::to_string(t);
      const std::string text = "warning of " + operation;
      for (int i = 0; i < kRounds; ++i) {
        // Opened anew in each round, so it is pending again and every warning brings its own
        // context line. One context around the loop would be printed once per thread.
        EPF::EpfContextLog context(logger_.get(), operation, kServer, false);
        EPF::GenericWarningLog warning(text);
        logger_->Log(&warning);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  Lines baxti = NewEntries().second;
  // Must hold before the loop, which takes the entries in pairs of context and warning.
  ASSERT_EQ(baxti.size(), std::size_t{2 * kThreads * kRounds});
  // Each thread has its own context stack: every warning follows the
  // context of its own thread, numbered 1.
  for (std::size_t i = 0; i + 1 < baxti.size(); i += 2) {
    const std::string prefix = "4 C1: Thread";
    ASSERT_EQ(baxti[i].rfind(prefix, 0), 0u) << baxti[i];
    // The prefix has 12 characters, so this starts at 6, where "Thread" begins, and takes 7: the
    // word and one digit. More than ten threads would need more digits.
    const std::string thread = baxti[i].substr(prefix.size() - 6, 7);  // "ThreadN"
    EXPECT_EQ(baxti[i + 1], "3 warning of " + thread) << baxti[i];
  }
}

TEST(FrameworkLogger, BeforeOpenEveryEntryIsLostSilently) {
  PrivateRoot root;
  {
    EPF::Logger logger("VORX");
    // Declared after the logger, so it is destroyed first and can still pop itself from the
    // logger's stack.
    EPF::EpfContextLog context(&logger, "Init", kServer, false);
    EPF::GenericErrorLog error("Initialization failed");
    logger.Log(&error);
    EXPECT_TRUE(QOL::testing::ReadLog(root.Log("BAXTI.log")).empty());
    ASSERT_EQ(logger.Open(), 0);
    logger.Log(&error);  // the context was printed to nowhere already
    // Only the second error is there. The first one moved the index past the context although
    // nothing was written, and the context has stayed open since, so it is not pending any more.
    EXPECT_EQ(Entries(root, "BAXTI.log"), Lines{"2 Initialization failed"});
  }
}

}  // namespace

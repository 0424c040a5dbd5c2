/*
 * Checks the resource manager and its fake through their public calls. The manager tests build a
 * Manager from ManagerOptions, drive it, and then compare return codes, output fields and the
 * numbered journal lines. Status changes arrive while the test thread is running, so status words
 * are atomics that get polled with a deadline. A TempRoot is created before the Manager because
 * the journal is expected below that root. Tests that depend on options.steps for their status
 * unset the environment variable first, since it takes precedence. The last test runs the fake by
 * itself and pins how scripted results, recorded calls and queued completions behave.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "outside/zebresmgr.h"
#include "outside/zebresmgr_fake.h"
#include "testsupport/temp_root.h"
#include "testsupport/wait.h"

namespace kvt::zebresmgr {
namespace {

using namespace std::chrono_literals;
using testsupport::ReadFile;
using testsupport::TempRoot;
using testsupport::WaitUntil;

// Watches a status word and keeps every value it takes.
std::vector<std::uint32_t> WatchStatus(const std::atomic<std::uint32_t>& status, std::uint32_t until,
                                       std::chrono::milliseconds timeout) {
  // Starting with one loaded value keeps seen.back() valid and records the value from before the
  // first change.
  std::vector<std::uint32_t> seen{status.load()};
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (seen.back() != until && std::chrono::steady_clock::now() < deadline) {
    // A value that lasts less than one poll can be missed, and a value is compared with the last
    // one only, so a return to an earlier value would be recorded again. On timeout the partial
    // list is returned, and the caller notices by comparing it.
    std::uint32_t now = status.load();
    if (now != seen.back()) seen.push_back(now);
    std::this_thread::sleep_for(1ms);
  }
  return seen;
}

std::vector<std::string> Matching(const std::vector<std::string>& lines, std::string_view part) {
  std::vector<std::string> out;
  for (const auto& l : lines) {
    if (l.find(part) != std::string::npos) out.push_back(l);
  }
  return out;
}

TEST(ResourceManager, StatusRisesOneTwoThreeAndIsJournaled) {
  TempRoot root;
  ::unsetenv(kStatusStepsVariable);
  ManagerOptions options;
  options.steps = {{20ms, 1}, {20ms, 2}, {20ms, 3}};
  // What an earlier run left is not this run's journal.
  std::filesystem::create_directories(root.path() / "logs");
  // The file is compared byte for byte at the end, so this line would show up there if the manager
  // appended to the old journal.
  std::ofstream(root.path() / "logs" / "zebresmgr.journal") << "#1 from the run before\n";
  Manager rm(options);
  std::atomic<std::uint32_t> log_options{0x1C7};
  std::atomic<std::uint32_t> status{0};
  MonitorRecord monitor;
  auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(rm.Start(&log_options, &status, &monitor), 0u);
  // This call has to land within the first 20 ms step, because the expected journal has its
  // refusal as #3, ahead of status 1 as #4.
  EXPECT_EQ(rm.Start(&log_options, &status, &monitor), err::kAlreadyInitialized);
  auto seen = WatchStatus(status, 3, 5s);
  EXPECT_EQ(seen, (std::vector<std::uint32_t>{0, 1, 2, 3}));
  // The delays run one after another, not all from Start. The clock was read before Start, so a
  // slow machine can only lengthen the measured time.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 60ms);  // three steps of 20 ms at least

  ASSERT_EQ(rm.Stop(kStopOrderly), 0u);
  EXPECT_EQ(rm.Stop(kStopOrderly), err::kNotReady);
  auto lines = rm.JournalLines();
  // Refused calls are journaled and numbered like successful ones: 1247 is the second Start's
  // kAlreadyInitialized and 21 the second Stop's kNotReady.
  std::vector<std::string> expected = {"#1 modes", "#2 Start() = 0", "#3 Start() = 1247", "#4 status 1",
                                       "#5 status 2", "#6 status 3", "#7 Stop(1) = 0", "#8 Stop(1) = 21"};
  EXPECT_EQ(lines, expected);
  EXPECT_EQ(rm.journal_file(), root.path() / "logs" / "zebresmgr.journal");
  std::string file;
  for (const auto& l : expected) file += l + "\n";
  EXPECT_EQ(ReadFile(rm.journal_file()), file);
}

// However many clients come and go, memory keeps the newest lines and the
// disk at most the file and the one before it, each under the cap.
TEST(ResourceManager, JournalStaysBoundedInMemoryAndOnDisk) {
  TempRoot root;
  ManagerOptions options;
  options.steps = {};
  options.journal_max_bytes = 4096;
  options.journal_memory_lines = 50;
  Manager rm(options);
  // One modes line plus 2000 calls make 2001 journal lines, so the 50 kept in memory are #1952 to
  // #2001. Line #1952 belongs to i = 1950, which is 0x79E, and #2001 to i = 1999, which is 0x7CF.
  for (std::uint16_t i = 0; i < 2000; ++i) rm.ClientGone(ClientId(6, i));
  auto lines = rm.JournalLines();
  ASSERT_EQ(lines.size(), 50u);
  // The journal's first line names the modes, so client i's line is #i+2.
  EXPECT_EQ(lines.front(), "#1952 ClientGone(0x0006079E) = 0, 0 addresses, 0 reservations, 0 channels, 0 ports, 0 tasks freed");
  EXPECT_EQ(lines.back(), "#2001 ClientGone(0x000607CF) = 0, 0 addresses, 0 reservations, 0 channels, 0 ports, 0 tasks freed");
  // Both files are read while rm is still alive, so the lines must reach the disk without waiting
  // for its destructor.
  const std::string current = ReadFile(rm.journal_file());
  const std::string before = ReadFile(rm.journal_file().string() + ".1");
  EXPECT_LE(current.size(), 4096u);
  // A line with a four-digit number takes 98 bytes with its newline here. 41 of them make 4018
  // bytes, just above the bound of 4016, and a 42nd would make 4116 and break the cap. Changing
  // the text of the ClientGone line therefore means working out the 80 again.
  EXPECT_GT(before.size(), 4096u - 80);
  EXPECT_LE(before.size(), 4096u);
  EXPECT_TRUE(current.ends_with(lines.back() + "\n"));
  // The rotation lost no line between the two files.
  const auto last_of_before = before.substr(before.rfind('#', before.size() - 2));
  const auto first_of_current = current.substr(0, current.find('\n'));
  // Dropping the '#' leaves the number in front, and stoul stops at the blank after it.
  EXPECT_EQ(std::stoul(first_of_current.substr(1)), std::stoul(last_of_before.substr(1)) + 1);
  // Far more than two files' worth of text was written, so a missing ".2" shows that each rotation
  // replaces ".1".
  EXPECT_FALSE(std::filesystem::exists(rm.journal_file().string() + ".2"));
}

// The variable wins over options.steps: "0:4" ends at 4 although the options would end at 3. In
// "10,10" no values are given, so the steps take their positions 1 and 2. The variable belongs to
// the whole process and is removed after the loop so that it does not reach later tests.
TEST(ResourceManager, StatusPlanFromTheEnvironment) {
  TempRoot root;
  struct Case {
    const char* value;
    std::uint32_t final_status;
  } cases[] = {{"0:4", 4}, {"10,10", 2}, {"", 0}, {"junk", 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    ::setenv(kStatusStepsVariable, c.value, 1);
    std::vector<std::string> logged;
    ManagerOptions options;
    options.steps = {{1ms, 1}, {1ms, 2}, {1ms, 3}};  // what "junk" leaves in place
    // The lambda holds a reference to logged, which is declared before rm and so is destroyed
    // after it.
    options.log = [&](std::string_view line) { logged.emplace_back(line); };
    Manager rm(options);
    std::atomic<std::uint32_t> status{0};
    ASSERT_EQ(rm.Start(nullptr, &status, nullptr), 0u);
    // The status word starts at 0, so waiting for a final value of 0 would prove nothing.
    if (c.final_status != 0) {
      EXPECT_TRUE(WaitUntil([&] { return status.load() == c.final_status; }, 5s));
    }
    // WaitUntil is expected to run out here: false means the status held its final value for the
    // whole 50 ms.
    EXPECT_FALSE(WaitUntil([&] { return status.load() != c.final_status; }, 50ms)) << "the status rose further";
    EXPECT_EQ(status.load(), c.final_status);
    // Only the plan that cannot be parsed produces a log line, and exactly one.
    EXPECT_EQ(logged.size(), std::string_view(c.value) == "junk" ? 1u : 0u);
    // status is declared after rm and destroyed before it, so the manager has to be stopped while
    // the word still exists.
    rm.Stop(kStopAbort);
  }
  ::unsetenv(kStatusStepsVariable);
}

TEST(ResourceManager, ParsesStatusPlans) {
  // A step without a value takes its position in the list, not the previous value plus one: the
  // third step gets 3 although the second was set to 7.
  auto plan = ParseStatusSteps("0,250:7,600000");
  ASSERT_TRUE(plan);
  ASSERT_EQ(plan->size(), 3u);
  EXPECT_EQ((*plan)[0].value, 1u);
  EXPECT_EQ((*plan)[1].delay, 250ms);
  EXPECT_EQ((*plan)[1].value, 7u);
  EXPECT_EQ((*plan)[2].value, 3u);
  // The delay limit is inclusive, with 600000 accepted above and 600001 refused here. Empty
  // entries, a sign, a blank and a list of seventeen steps are refused too.
  for (const char* bad : {"1,", ",1", "-1", "600001", "1:", "1:x", "1 ,2", "1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17"}) {
    EXPECT_FALSE(ParseStatusSteps(bad)) << bad;
  }
}

TEST(ResourceManager, StopEndsALongWaitAtOnce) {
  TempRoot root;
  ::unsetenv(kStatusStepsVariable);
  ManagerOptions options;
  // The step is far longer than the 5 s allowed below, so the test passes only if Stop interrupts
  // the wait.
  options.steps = {{60s, 1}};
  Manager rm(options);
  std::atomic<std::uint32_t> status{0};
  ASSERT_EQ(rm.Start(nullptr, &status, nullptr), 0u);
  auto before = std::chrono::steady_clock::now();
  ASSERT_EQ(rm.Stop(kStopAbort), 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
  // The interrupted step must be dropped, not applied early.
  EXPECT_EQ(status.load(), 0u);
  // It can start again, as after a restart of the program.
  std::atomic<std::uint32_t> status2{0};
  EXPECT_EQ(rm.Start(nullptr, &status2, nullptr), 0u);
  EXPECT_EQ(rm.Stop(kStopOrderly), 0u);
}

TEST(ResourceManager, AddressesAndReservationsBeforeAndAfterStart) {
  TempRoot root;
  ManagerOptions options;
  options.signaling_capacity = 2;
  Manager rm(options);
  // The switch query hands the addresses over before the manager starts.
  EXPECT_EQ(rm.AddClientAddress(0x0401, 0x0001), 0u);
  EXPECT_EQ(rm.AddClientAddress(0x0402, 0x0002), 0u);
  // The duplicate must not enlarge the pool either: with two addresses handed out below, the next
  // assignment fails.
  EXPECT_EQ(rm.AddClientAddress(0x0401, 0x0001), err::kAlreadyExists);

  const std::uint32_t a = ClientId(2, 0), b = ClientId(6, 1);
  std::uint16_t lad = 0, stnx = 0;
  ASSERT_EQ(rm.ClientAddressAssign(a, &lad, &stnx), 0u);
  EXPECT_EQ(lad, 0x0401);
  EXPECT_EQ(stnx, 0x0001);
  // Freeing checks the owner as well as the address. The refusal leaves 0x0401 with a, so b gets
  // 0x0402 next.
  EXPECT_EQ(rm.ClientAddressFree(b, 0x0401), err::kNotFound);  // not b's
  ASSERT_EQ(rm.ClientAddressAssign(b, &lad, &stnx), 0u);
  EXPECT_EQ(lad, 0x0402);
  EXPECT_EQ(rm.ClientAddressAssign(b, &lad, &stnx), err::kNoSystemResources);
  EXPECT_EQ(rm.ClientAddressFree(b, 0x0402), 0u);
  EXPECT_EQ(rm.ClientAddressFree(b, 0x0402), err::kNotFound);

  EXPECT_EQ(rm.SignalingReserve(a, kSignalingNormal), 0u);
  EXPECT_EQ(rm.SignalingReserve(b, kSignalingKind6), 0u);
  // The capacity of 2 is shared by the categories: a's normal reservation and b's kind 6 one use
  // it up.
  EXPECT_EQ(rm.SignalingReserve(b, kSignalingKind6), err::kNoSystemResources);
  EXPECT_EQ(rm.SignalingReserve(b, 7), err::kInvalidParameter);
  EXPECT_EQ(rm.SignalingRelease(b, kSignalingNormal), err::kNotFound);  // other category
  EXPECT_EQ(rm.SignalingRelease(b, kSignalingKind6), 0u);

  // A client that goes gives back what it held: a's address and reservation.
  EXPECT_EQ(rm.ClientGone(a), 0u);
  // After b's release only a's reservation was left, and ClientGone returned that one. Both places
  // are free again, which is why two reservations in a row succeed.
  EXPECT_EQ(rm.SignalingReserve(b, kSignalingKind6), 0u);
  EXPECT_EQ(rm.SignalingReserve(b, kSignalingKind6), 0u);
  ASSERT_EQ(rm.ClientAddressAssign(b, &lad, &stnx), 0u);
  // Both addresses are free at this point, b's through its own free and a's through ClientGone,
  // and 0x0401 is the one expected.
  EXPECT_EQ(lad, 0x0401);

  auto lines = rm.JournalLines();
  // Index 0 holds the modes line, so call n of the test is line #n+1. The 15 calls before
  // ClientGone(a), refused ones included, put it at #17; adding a call above shifts that number.
  EXPECT_EQ(lines[1], "#2 AddClientAddress(0x0401, 0x0001) = 0");
  EXPECT_EQ(Matching(lines, "ClientGone"),
            (std::vector<std::string>{"#17 ClientGone(0x00020000) = 0, 1 addresses, 1 reservations, 0 channels, 0 ports, 0 tasks freed"}));
  EXPECT_EQ(Matching(lines, "SignalingReserve(0x00060001, 1) = 1450").size(), 1u);
}

TEST(ResourceManager, HardwareEventsAndRequestQuestions) {
  TempRoot root;
  Manager rm;
  RmCompletion completion;
  // The stale 5 shows that ProcessEvent resets completed even when the event finishes no request.
  completion.completed = 5;
  std::vector<std::uint8_t> description(67, 0);
  description[0] = 4;
  EXPECT_EQ(rm.ProcessEvent(description, &completion), 0u);
  EXPECT_EQ(completion.completed, 0u);
  // Five bytes are too few for an event, which is a different error from the empty description
  // below. An empty one is not an event at all but asks about the request named in completion.tag.
  EXPECT_EQ(rm.ProcessEvent(std::span(description).first(5), &completion), err::kInvalidData);
  completion.tag = 0x1234;
  EXPECT_EQ(rm.ProcessEvent({}, &completion), err::kNotFound);  // no request of that tag
  EXPECT_EQ(completion.completed, 0u);
  EXPECT_EQ(rm.ProcessEvent(description, nullptr), err::kInvalidParameter);
  EXPECT_EQ(rm.JournalLines()[1], "#2 ProcessEvent(4, 0, 0x00000000) = 0");
}

TEST(ResourceManager, RequestModesByOperation) {
  EXPECT_EQ(ParseRequestModes("30:deferred,25:never"),
            (std::map<unsigned, RequestMode>{{30, RequestMode::kDeferred}, {25, RequestMode::kNever}}));
  EXPECT_EQ(ParseRequestModes(""), (std::map<unsigned, RequestMode>{}));
  // In turn: no mode, an operation number out of range, an unknown mode, an operation that is not
  // a number, and a trailing comma.
  for (const char* bad : {"30", "33:deferred", "30:later", "x:never", "30:deferred,"}) {
    EXPECT_FALSE(ParseRequestModes(bad)) << bad;
  }

  TempRoot root;
  ManagerOptions options;
  options.modes = {{30, RequestMode::kDeferred}, {25, RequestMode::kNever}};
  Manager rm(options);
  // The modes are listed by operation number, not in the order they were written, because they are
  // kept in a std::map.
  EXPECT_EQ(rm.JournalLines().front(), "#1 modes 25:never 30:deferred");
  const std::uint16_t tns[] = {0x0102};
  std::uint32_t resources = 0;
  RmCompletion completion;
  // A deferred request still returns 0 and fills in resources at once. Only completed = 0 tells
  // the caller that the answer is yet to come.
  ASSERT_EQ(rm.MediaTaskStart(ClientId(2, 0), 0x101, 0, 1, tns, 2, 2, &resources, &completion), 0u);
  EXPECT_EQ(completion.completed, 0u);
  EXPECT_NE(resources, 0u);
  EXPECT_EQ(Matching(rm.JournalLines(), "deferred token=1").size(), 1u);
  // The task's event: kind 5 with the token as its code.
  std::vector<std::uint8_t> event = {5, 0, 0, 0, 1, 0, 0, 0};
  // Bytes 4 to 7 hold token 1 in little-endian order, matching the "token=1" in the journal. The
  // completion carries the caller's tag 0x101, not the token.
  ASSERT_EQ(rm.ProcessEvent(event, &completion), 0u);
  EXPECT_EQ(completion.completed, 1u);
  EXPECT_EQ(completion.tag, 0x101u);
  ASSERT_EQ(rm.ProcessEvent(event, &completion), 0u);  // once only
  EXPECT_EQ(completion.completed, 0u);
  TaskInformation info{};
  EXPECT_EQ(rm.TaskInformationGet(resources, &info), 0u);
  EXPECT_NE(info[0], 0u);

  std::uint32_t second = 0, fw = 0;
  ASSERT_EQ(rm.DspResourceReserve(ClientId(2, 0), 0x102, 7, &second, &fw, &completion), 0u);
  EXPECT_EQ(completion.completed, 0u);
  completion.tag = 0x102;
  // The same code comes back as for an unknown tag, so a caller cannot tell a request that stays
  // unanswered from one that was never made.
  EXPECT_EQ(rm.ProcessEvent({}, &completion), err::kNotFound);  // never answers
  // This operation has no entry in options.modes, so it completes within the call itself.
  ASSERT_EQ(rm.MediaTaskStop(ClientId(2, 0), 0x103, resources, &completion), 0u);
  EXPECT_EQ(completion.completed, 1u);  // immediate
}

TEST(ResourceManager, BandwidthCategoriesAndUdpPorts) {
  TempRoot root;
  ManagerOptions options;
  // Three categories with separate limits: category 1 has nothing to give and refuses the first
  // unit, while category 3 does not exist and is a parameter error.
  options.bandwidth = {4, 0, 2};
  Manager rm(options);
  const std::uint32_t a = ClientId(2, 1);
  EXPECT_EQ(rm.BandwidthReserve(a, 1, 1), err::kNoSystemResources);
  EXPECT_EQ(rm.BandwidthReserve(a, 0, 4), 0u);
  EXPECT_EQ(rm.BandwidthReserve(a, 0, 1), err::kNoSystemResources);
  EXPECT_EQ(rm.BandwidthReserve(a, 3, 1), err::kInvalidParameter);
  EXPECT_EQ(rm.BandwidthRelease(a, 0, 4), 0u);
  // The four units were just given back, so a holds none and a further release is refused.
  EXPECT_EQ(rm.BandwidthRelease(a, 0, 1), err::kNotFound);

  std::array<std::uint16_t, kUdpPortSlots> ports{}, premium{};
  EXPECT_EQ(rm.UdpPortsAssign(a, 0, 17, ports.data()), err::kInvalidParameter);
  ASSERT_EQ(rm.UdpPortsAssign(a, 0, 3, ports.data()), 0u);
  // This second set is taken while the first is still held, so the two must not share ports.
  ASSERT_EQ(rm.UdpPortsAssign(a, 1, 2, premium.data()), 0u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(ports[i] % 2, 0) << ports[i];
  EXPECT_EQ(ports[3], 0);
  EXPECT_NE(premium[0], ports[0]);
  // Freeing another client's ports is a parameter error, whereas freeing another client's address
  // gives kNotFound.
  EXPECT_EQ(rm.UdpPortsFree(ClientId(2, 9), 1, ports.data()), err::kInvalidParameter);  // not theirs
  ASSERT_EQ(rm.UdpPortsFree(a, 3, ports.data()), 0u);
  std::array<std::uint16_t, kUdpPortSlots> again{};
  ASSERT_EQ(rm.UdpPortsAssign(a, 0, 3, again.data()), 0u);
  EXPECT_EQ(again, ports);  // freed ports come back
  EXPECT_EQ(rm.ClientGone(a), 0u);
  // Five is what a still holds: the three ports assigned again plus the two from the second
  // assignment.
  EXPECT_EQ(Matching(rm.JournalLines(), "5 ports").size(), 1u);
}

TEST(FakeResourceManager, RecordsScriptsAndRaisesStatus) {
  FakeResourceManager fake;
  std::atomic<std::uint32_t> status{0};
  MonitorRecord monitor;
  int notices = 0;
  // The comma expression counts the call and then returns 0, which is the value Notify is expected
  // to pass back.
  monitor.notify = [&](std::span<const std::uint8_t>) { return ++notices, 0; };
  // Before Start the fake has no status word to write to, so SetStatus reports false.
  EXPECT_FALSE(fake.SetStatus(1));
  ASSERT_EQ(fake.Start(nullptr, &status, &monitor), 0u);
  EXPECT_TRUE(fake.SetStatus(3));
  EXPECT_EQ(status.load(), 3u);
  // The flags change after Start and are still seen, so the fake reads the caller's record and not
  // a copy. The record has to outlive its use.
  monitor.flags = 2;
  EXPECT_EQ(fake.monitor_flags(), 2u);
  EXPECT_EQ(fake.Notify(std::vector<std::uint8_t>{2, 0, 6, 0, 0x60, 0x20}), 0);
  EXPECT_EQ(notices, 1);

  // The last argument limits the scripted result to one call; the second reservation falls back to
  // 0.
  fake.SetResult(Op::kSignalingReserve, err::kNoSystemResources, 1);
  EXPECT_EQ(fake.SignalingReserve(ClientId(2, 3), 0), err::kNoSystemResources);
  EXPECT_EQ(fake.SignalingReserve(ClientId(2, 3), 0), 0u);
  auto calls = fake.CallsOf(Op::kSignalingReserve);
  ASSERT_EQ(calls.size(), 2u);
  // The client id packs its first part into the high 16 bits: ClientId(2, 3) is 0x00020003. The
  // failed call is recorded with its arguments and result.
  EXPECT_EQ(calls[0].args, (std::vector<std::int64_t>{0x00020003, 0}));
  EXPECT_EQ(calls[0].result, err::kNoSystemResources);

  RmCompletion done{1, 0x99, 0, 0};
  fake.QueueCompletion(done);
  RmCompletion got;
  got.tag = 0x99;
  EXPECT_EQ(fake.ProcessEvent({}, &got), 0u);
  EXPECT_EQ(got.completed, 1u);
  // The queued completion is handed out once. With nothing left the fake returns 0 and clears
  // completed, where the real manager answers an unknown tag with kNotFound.
  EXPECT_EQ(fake.ProcessEvent({}, &got), 0u);
  EXPECT_EQ(got.completed, 0u);
  EXPECT_EQ(fake.Stop(kStopOrderly), 0u);
  EXPECT_FALSE(fake.started());
}

}  // namespace
}  // namespace kvt::zebresmgr

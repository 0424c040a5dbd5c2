/*
 * Tests the registry settings, the watcher thread that refreshes them and other clients after a
 * change, and the log the registry writes about itself. Each test that uses the registry first
 * builds a PrivateRoot, so the singleton starts against a temporary root and is taken down with
 * it. A write under the maker's key wakes the watcher, which calls the clients on its own thread;
 * the tests therefore poll with a time limit before they check the effect.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>

#include "objectlayer/exception.h"
#include "objectlayer/log.h"
#include "objectlayer/registry.h"
#include "objectlayer/testing/private_root.h"
#include "platform/registry.h"
#include "registry_internal.h"
#include "testsupport/child_process.h"
#include "testsupport/temp_root.h"
#include "testsupport/wait.h"

namespace {

using namespace std::chrono_literals;
using QOL::Registry;
using QOL::testing::PrivateRoot;
using QOL::testing::ReadLog;
using kvt::testsupport::WaitUntil;

constexpr char kLoggerKey[] = "VORX\\Logger";

// The registry's own log: named after the program, which has no ".".
std::string RegistryLogFile() {
  std::string program;
  // EXPECT and not ASSERT: a fatal assertion returns without a value, which a function with a
  // result does not allow.
  EXPECT_TRUE(QOL::UpperCaseProgramFileName(&program));
  return program + ".log";
}

std::vector<std::string> RegistryLogTexts(const PrivateRoot& root) {
  std::vector<std::string> texts;
  for (const auto& line : ReadLog(root.Log(RegistryLogFile()))) texts.push_back(line.text);
  return texts;
}

std::size_t CountStartingWith(const std::vector<std::string>& texts, const std::string& head) {
  std::size_t n = 0;
  // Searching backwards from position 0 can match only at the start, so this is a prefix test that
  // does not scan the whole text.
  for (const auto& text : texts) n += text.rfind(head, 0) == 0 ? 1 : 0;
  return n;
}

// Counts its refreshes and can do something in them.
struct Client : QOL::RegistryClient {
  // Atomic because the watcher thread counts while the test thread polls.
  std::atomic<int> calls{0};
  std::function<void()> action;
  void RegistryChanged() override {
    // Counted before the action runs, so a call that throws or blocks is counted too, and an
    // action sees 1 during the first refresh.
    ++calls;
    if (action) action();
  }
};

// Volatile keeps the compiler from seeing a constant invalid address and dropping or changing the
// write that must fault.
volatile std::uintptr_t g_low_address = 0x10;

TEST(Registry, TheBaseNameEndsBeforeTheLastDot) {
  struct Case {
    const char *program, *base;
  };
  const Case cases[] = {{"VORX.EXE", "VORX"}, {"VORX", "VORX"}, {"A.B.EXE", "A.B"}, {"OBJECTLAYER_TEST", "OBJECTLAYER_TEST"}};
  for (const Case& c : cases) EXPECT_EQ(QOL::registry_internal::BaseName(c.program), c.base) << c.program;
}

TEST(RegistrySettings, ReadTheStoredValueOrTheirDefault) {
  PrivateRoot root;
  root.SetDword(kLoggerKey, "EPF", 0x40F);
  root.SetDword(kLoggerKey, "Flags", 0x3);
  kvt::registry::Key key;
  // The text value needs its own key handle, as PrivateRoot writes only DWORDs.
  ASSERT_EQ(kvt::registry::CreateKey(std::string(QOL::testing::kMakerKey) + "\\" + kLoggerKey, &key), 0u);
  ASSERT_EQ(key.SetString("Text", "hello"), 0u);

  EXPECT_EQ(QOL::IntegerRegistrySetting("VORX", "Logger", "EPF", 9).Value(), 0x40Fu);
  EXPECT_EQ(QOL::IntegerRegistrySetting("VORX", "Logger", "Missing", 9).Value(), 9u);
  EXPECT_EQ(QOL::IntegerRegistrySetting("VORX", "Logger", "Text", 9).Value(), 9u);  // not a number

  struct BoolCase {
    const char* value;
    bool default_value;
    std::uint32_t mask;
    bool expected;
  };
  // A stored value is tested against the mask and beats the default: 3 & 4 is 0, so false despite
  // the default true; 3 & 1 is 1, so true despite false. For a missing value the default is the
  // answer and the mask plays no part.
  const BoolCase bools[] = {
      {"Flags", true, 0x4, false},  // 3 has no bit of 4
      {"Missing", true, 0x4, true},
      {"Missing", false, 0x4, false},
      {"Flags", false, 0x1, true},
  };
  for (const BoolCase& c : bools)
    EXPECT_EQ(QOL::BoolRegistrySetting("VORX", "Logger", c.value, c.default_value, c.mask).Value(), c.expected)
        << c.value << " mask " << c.mask;

  EXPECT_EQ(QOL::StringRegistrySetting("VORX", "Logger", "Text", "default", 32).Value(), "hello");
  EXPECT_EQ(QOL::StringRegistrySetting("VORX", "Logger", "Missing", "default", 32).Value(), "default");
  // Too long for the buffer: the default, cut to fit.
  EXPECT_EQ(QOL::StringRegistrySetting("VORX", "Logger", "Text", "default", 4).Value(), "def");
}

TEST(RegistrySettings, ReadUnderTheRegistrysComponentOnceItIsSet) {
  PrivateRoot root;
  root.SetDword("Logger", "EPF", 7);  // no component yet: straight under the maker's key
  root.SetDword(kLoggerKey, "EPF", 0x40F);
  // Built without a component, so it takes the registry's. The same object first reads 7 and then
  // 0x40F, which shows that its path is not fixed at construction.
  QOL::IntegerRegistrySetting mask("Logger", "EPF", 0);
  EXPECT_EQ(mask.Value(), 7u);
  Registry::Instance().SetComponent("VORX");
  EXPECT_EQ(mask.Value(), 0x40Fu);
  try {
    Registry::Instance().SetComponent("");
    FAIL() << "an empty component was taken";
  } catch (const QOL::Assertion& assertion) {
    EXPECT_STREQ(assertion.what(), "assertion failure ( ::strlen( component ) > 0 ) at line 275 in file \"Registry\"");
  }
  // The refused call must leave the earlier component in place.
  EXPECT_EQ(Registry::Instance().Component(), "VORX");
}

TEST(RegistryWatcher, AValueWrittenWithKvtregReachesTheSettingWithinTwoSeconds) {
  PrivateRoot root;
  root.SetDword(kLoggerKey, "EPF", 0);
  QOL::IntegerRegistrySetting mask("VORX", "Logger", "EPF", 0);
  // 259 is the exit code of a thread that still runs, so the watcher is known to be up before the
  // other process writes.
  ASSERT_EQ(Registry::Instance().WatcherExitCode(), (QOL::WaitResult{true, 259}));
  kvt::testsupport::ChildProcess kvtreg({{(kvt::testsupport::BinDir() / "kvtreg").string(), "write",
                                          "SOFTWARE\\Quorel Networks\\VORX\\Logger", "EPF", "dword:0000040f"},
                                         {},
                                         {}});
  // The two seconds start only after the child has ended, so its start-up time does not count
  // against the watcher.
  ASSERT_EQ(kvtreg.Wait(10s), 0) << kvtreg.Output();
  EXPECT_TRUE(WaitUntil([&] { return mask.Value() == 0x40F; }, 2s));
}

TEST(RegistryWatcher, AChangeWhileTheClientsReadWakesItAgain) {
  PrivateRoot root;
  Client client;
  // The first refresh changes a value: the watcher was armed again before
  // it refreshed, so it wakes once more.
  client.action = [&] {
    // Only the first refresh writes; without the condition each refresh would cause the next one.
    if (client.calls == 1) root.SetDword(kLoggerKey, "Second", 2);
  };
  Registry::Instance().AddClient(&client);
  root.SetDword(kLoggerKey, "First", 1);
  EXPECT_TRUE(WaitUntil([&] { return client.calls >= 2; }, 5s)) << client.calls;
  // The registry was given a pointer to a local that is destroyed before the root, while the
  // watcher still runs, so the client must be taken off first.
  Registry::Instance().RemoveClient(&client);
}

TEST(RegistryWatcher, AClientThatThrowsEndsTheWatcherWith31) {
  PrivateRoot root;
  root.SetDword(kLoggerKey, "EPF", 0);
  // Built before the thrower is added: the check that the value became 1 relies on clients being
  // refreshed in that order.
  QOL::IntegerRegistrySetting mask("VORX", "Logger", "EPF", 0);
  Client thrower;
  thrower.action = [] { throw std::runtime_error("refresh failed"); };
  Registry::Instance().AddClient(&thrower);

  root.SetDword(kLoggerKey, "EPF", 1);
  ASSERT_TRUE(WaitUntil([] { return Registry::Instance().WatcherExitCode().value == 31; }, 5s));
  EXPECT_EQ(mask.Value(), 1u);  // refreshed before the thrower
  auto texts = RegistryLogTexts(root);
  // The two counts together say that exactly one exception was caught and that it was the
  // thrower's.
  EXPECT_EQ(CountStartingWith(texts, "Registry:: Caught "), 1u);
  EXPECT_EQ(CountStartingWith(texts, "Registry:: Caught refresh failed"), 1u);
  auto lines = ReadLog(root.Log(RegistryLogFile()));
  ASSERT_FALSE(lines.empty());
  std::string program;
  ASSERT_TRUE(QOL::UpperCaseProgramFileName(&program));
  EXPECT_EQ(lines.back().module, "Registry(" + program + ")");
  EXPECT_NE(lines.back().number, "-");  // the registry's log is numbered

  // Settings are no longer refreshed.
  root.SetDword(kLoggerKey, "EPF", 2);
  // Expected to sit out the full 500 ms, which gives a watcher that was still alive time to pick
  // up the 2.
  EXPECT_FALSE(WaitUntil([&] { return mask.Value() == 2; }, 500ms));
  EXPECT_EQ(thrower.calls, 1);
  Registry::Instance().RemoveClient(&thrower);
}

TEST(RegistryWatcher, AFaultInAClientIsCaughtOnTheWatcherThread) {
  PrivateRoot root;
  Client faulting;
  faulting.action = [] { *reinterpret_cast<volatile int*>(g_low_address) = 1; };
  Registry::Instance().AddClient(&faulting);
  root.SetDword(kLoggerKey, "EPF", 1);
  // A hardware fault must end the watcher with the same code as a C++ exception, and not end the
  // process.
  ASSERT_TRUE(WaitUntil([] { return Registry::Instance().WatcherExitCode().value == 31; }, 5s));
  auto texts = RegistryLogTexts(root);
  ASSERT_EQ(CountStartingWith(texts, "Registry:: Caught access violation exception (continuable)"), 1u);
  for (const auto& text : texts) {
    if (text.rfind("Registry:: Caught", 0) != 0) continue;
    // The file holds the line ends escaped.
    EXPECT_NE(text.find("attempting to write memory at address 00000010"), std::string::npos) << text;
    EXPECT_NE(text.find("Call Stack:"), std::string::npos) << text;
  }
  Registry::Instance().RemoveClient(&faulting);
}

TEST(RegistryWatcher, OneThatCannotWatchEndsTheWaitForItsStartAtOnce) {
  PrivateRoot root(false);  // no SOFTWARE\Quorel Networks to watch
  auto started = std::chrono::steady_clock::now();
  // The first use creates the registry and starts its watcher, so this call is what the clock
  // measures.
  Registry::Instance();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  // The same error 2 shows up as the watcher's exit code and in its log entry.
  EXPECT_EQ(Registry::Instance().WatcherExitCode(), (QOL::WaitResult{true, 2}));
  auto texts = RegistryLogTexts(root);
  EXPECT_EQ(CountStartingWith(texts, "Registry:: RegistryKey::Init returned error 2"), 1u);
  EXPECT_EQ(CountStartingWith(texts, "Registry::StartWatcherThread Thread didn't start"), 1u);
}

TEST(RegistryWatcher, OneStuckInARefreshIsLetGoAndCallsNobodyAfterwards) {
  // Only the second wait is shortened, to 200 ms, so that the cleanup soon gives up on the stuck
  // watcher. The last line of the test sets 15000 again for the tests that follow.
  QOL::registry_internal::SetWatcherWaits(10000, 200);
  PrivateRoot root;
  // All that the watcher touches outlives it, as it is let go.
  static QOL::Event entered, release;
  static std::atomic<bool> returned{false};
  static Client stuck, next;
  ASSERT_EQ(entered.Init(nullptr, true, false), 0u);
  ASSERT_EQ(release.Init(nullptr, true, false), 0u);
  stuck.action = [] {
    entered.Signal();
    release.Wait(QOL::kInfinite);
    returned = true;
  };
  Registry::Instance().AddClient(&stuck);
  // Added after the stuck client, so it would be the next one called if the watcher carried on
  // with its round.
  Registry::Instance().AddClient(&next);
  root.SetDword(kLoggerKey, "EPF", 1);
  // The cleanup may start only once the watcher is inside the refresh; earlier, it could still end
  // in the normal way.
  ASSERT_EQ(entered.Wait(5000), (QOL::WaitResult{true, 0}));

  QOL::ObjectLifetimeManager::Instance().CleanupAll();  // the registry goes
  // The root is still alive here, so the log can be read after the registry has gone.
  EXPECT_EQ(CountStartingWith(RegistryLogTexts(root), "Registry::StopWatcherThread Thread didn't exit"), 1u);
  release.Signal();
  EXPECT_TRUE(WaitUntil([] { return returned.load(); }, 5s));
  // The stuck call has returned by now, so a watcher that went on would reach the second client
  // within this time.
  EXPECT_FALSE(WaitUntil([] { return next.calls > 0; }, 200ms));
  QOL::registry_internal::SetWatcherWaits(10000, 15000);
}

}  // namespace

// The whole program run in this process as a service, against a real
// kvt-core-emu in a private root: what it writes to the system log, which
// the logging service hands to this test instead of syslog.

#include <gtest/gtest.h>
#include <signal.h>
#include <syslog.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "mediaserver/app/main_window.h"
#include "outside/qrvshared_event_log.h"
#include "platform/registry.h"
#include "testsupport/child_process.h"
#include "testsupport/temp_root.h"
#include "testsupport/wait.h"

namespace kvt::zbm {
namespace {

using namespace std::chrono_literals;
using SystemLogEntry = std::pair<int, std::string>;

std::mutex g_mutex;
std::vector<SystemLogEntry> g_system_log;  // guarded by g_mutex

void CatchSystemLog(int priority, const std::string& text) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_system_log.emplace_back(priority, text);
}

TEST(ZbmMainTest, AServiceRunWritesItsStartAndItsEndToTheSystemLog) {
  testsupport::TempRoot root;
  testsupport::ChildProcess::Options core_options;
  core_options.argv = {(testsupport::BinDir() / "kvt-core-emu").string()};
  core_options.output = root.path() / "core.out";
  testsupport::ChildProcess core(std::move(core_options));
  // Started by systemd, as far as the run mode goes.
  ASSERT_EQ(::setenv("INVOCATION_ID", "zbmmain-test", 1), 0);
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_system_log.clear();
  }
  qrvshared::SetEventLogSink(&CatchSystemLog);

  // Once it serves, the window is closed as a service stop would close it.
  const std::filesystem::path log = root.log_folder() / "ZebManager.log";
  std::atomic<bool> ended{false};
  std::thread stopper([&] {
    auto serving = [&] {
      return testsupport::ReadFile(log).find("ZBM started as an NT service") != std::string::npos;
    };
    if (testsupport::WaitUntil([&] { return ended.load() || serving(); }, 20s) && !ended.load())
      MainWndPostClose();
  });
  const char* const argv[] = {"zebmanager"};
  const std::uint32_t code = ZbmMain(1, argv);
  ended.store(true);
  stopper.join();
  qrvshared::SetEventLogSink(nullptr);
  ::unsetenv("INVOCATION_ID");
  registry::CloseDatabase();
  core.Signal(SIGTERM);
  core.Wait(10s);

  EXPECT_EQ(code, 0u) << testsupport::ReadFile(log);
  std::lock_guard<std::mutex> lock(g_mutex);
  EXPECT_EQ(g_system_log,
            (std::vector<SystemLogEntry>{{LOG_INFO, "ZBM: event 0x40FF03E8: Service started"},
                                         {LOG_INFO, "ZBM: event 0x40FF03E9: Service terminated"}}))
      << testsupport::ReadFile(log);
}

}  // namespace
}  // namespace kvt::zbm

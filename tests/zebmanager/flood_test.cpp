// zebmanager under a flood of pipe clients that connect and leave: its
// resident memory and the resource manager's journal stay bounded however
// many clients it served.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "mediaserver/testsupport/client.h"
#include "outside/zbm_wire.h"
#include "platform/registry.h"
#include "testsupport/temp_root.h"
#include "testsupport/wait.h"
#include "zbmtest/process.h"

namespace kvt {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::uint16_t kUnknown = 0x99;

// Resident bytes of a process.
std::size_t Resident(pid_t pid) {
  std::ifstream statm("/proc/" + std::to_string(pid) + "/statm");
  std::size_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// One client's life: connect, one request answered, leave.
bool ServeOnce() {
  zbmtest::Client client;
  if (client.Connect(1000) != 0 || client.Request(kUnknown, 0) != 0) return false;
  return client.WaitResponse(zbmwire::ResponseCode(kUnknown), 0, 2000).has_value();
}

TEST(ZebManagerFlood, ClientsComingAndGoingLeaveMemoryAndTheJournalWhereTheyWere) {
  testsupport::TempRoot root;
  zbmtest::Processes programs{root.path()};
  ASSERT_TRUE(programs.StartCore());
  {
    registry::Key key;
    ASSERT_EQ(registry::CreateKey("SYSTEM\\CurrentControlSet\\Services\\ZebManager\\Configuration", &key), 0u);
    ASSERT_EQ(key.SetDword("UseResourceManager", 1), 0u);
  }
  registry::CloseDatabase();
  programs.StartZebManager();
  ASSERT_TRUE(testsupport::WaitUntil([] { return ServeOnce(); }, 10s)) << programs.Log();
  const pid_t pid = programs.zebmanager()->pid();

  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> served{0};
  auto flood = [&](std::chrono::seconds length) {
    stop = false;
    std::vector<std::thread> clients;
    for (int i = 0; i < 32; ++i) {
      clients.emplace_back([&] {
        while (!stop) served += ServeOnce();
      });
    }
    std::this_thread::sleep_for(length);
    stop = true;
    for (std::thread& t : clients) t.join();
  };
  // Warm up: the pipe instances, the tables and the allocator settle.
  flood(10s);
  const std::size_t settled = Resident(pid);
  const std::uint64_t served_first = served;
  flood(50s);
  const std::size_t after = Resident(pid);
  const std::uint64_t clients = served - served_first;
  RecordProperty("clients", std::to_string(clients));
  RecordProperty("resident_growth", std::to_string(static_cast<long long>(after) - static_cast<long long>(settled)));
  // Enough clients that even 64 bytes kept for each would pass the margin.
  ASSERT_GT(clients, 20000u) << "too few clients to tell";  // about 100,000 on an idle machine
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer's quarantine keeps freed memory resident by design.
  (void)after;
#else
  EXPECT_LT(after, settled + 1024 * 1024) << settled << " -> " << after << " after " << clients << " clients";
#endif
  std::error_code ignored;
  const fs::path journal = root.path() / "logs" / "zebresmgr.journal";
  EXPECT_LE(fs::file_size(journal, ignored), 1u << 20);
  EXPECT_LE(fs::file_size(journal.string() + ".1", ignored), 1u << 20);
  ASSERT_TRUE(programs.zebmanager()->Running());
  programs.zebmanager()->Signal(SIGTERM);
  EXPECT_EQ(programs.zebmanager()->Wait(10s), 0) << programs.zebmanager()->Output();
}

}  // namespace
}  // namespace kvt

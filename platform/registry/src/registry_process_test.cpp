// The registry seen from two processes: the real database file, a second
// process started from registry_peer.
#include <signal.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/registry.h"
#include "testsupport/child_process.h"
#include "testsupport/temp_root.h"
#include "testsupport/wait.h"

namespace kvt::registry {
namespace {

using namespace std::chrono_literals;
using testsupport::ChildProcess;

class RegistryProcessTest : public ::testing::Test {
 protected:
  // Runs before root_ is destroyed, so the database is closed while its folder still exists.
  void TearDown() override { CloseDatabase(); }

  static std::unique_ptr<ChildProcess> Peer(std::vector<std::string> args) {
    ChildProcess::Options options;
    options.argv.push_back((testsupport::TestBinDir() / "registry_peer").string());
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    return std::make_unique<ChildProcess>(std::move(options));
  }
  static bool Says(const ChildProcess& peer, const std::string& text) {
    return testsupport::WaitForText(peer.output_path(), text, 10s);
  }

  testsupport::TempRoot root_;
};

TEST_F(RegistryProcessTest, AnotherProcessSeesACommittedWriteAtOnce) {
  // The peer pauses after "committed" with its database still open, so the read below cannot owe
  // its result to the writer's exit.
  auto peer = Peer({"hold", "SYSTEM\\CurrentControlSet\\Services\\VORX\\Configuration", "HVOPort1", "7000"});
  ASSERT_TRUE(Says(*peer, "committed")) << peer->Output();
  std::uint32_t port = 0;
  EXPECT_EQ(ReadDword("system\\currentcontrolset\\services\\vorx\\configuration", "hvoport1", &port), err::kSuccess);
  EXPECT_EQ(port, 7000u);
}

TEST_F(RegistryProcessTest, ChangeNotificationReachesAnotherProcessWithin100Ms) {
  for (const char* scope : {"subtree", "key"}) {
    SCOPED_TRACE(scope);
    const std::string watched = std::string("SOFTWARE\\Quorel Networks\\") + scope;
    // The key to change is there before the peer arms: the one change it
    // can see is the value set below.
    Key key;
    // For "subtree" the value is set one level below the watched key, for "key" on the watched key
    // itself.
    ASSERT_EQ(CreateKey(std::string(scope) == "subtree" ? watched + "\\Logger" : watched, &key), err::kSuccess);
    auto peer = Peer({"watch", watched, scope});
    ASSERT_TRUE(Says(*peer, "armed")) << peer->Output();
    ASSERT_EQ(key.SetDword("EPF", 0x400), err::kSuccess);
    // On Linux steady_clock is one clock for the whole machine, so the peer's time can be compared
    // with this one. The callback may run before this line does; the latency is then negative and
    // passes.
    const auto committed = std::chrono::steady_clock::now().time_since_epoch();
    // The peer exits with 0 when its callback ran, and with 2 after 2000 sleeps of 5 ms, about 10
    // s.
    ASSERT_EQ(peer->Wait(10s), 0) << peer->Output();
    std::istringstream out(peer->Output());
    std::string word;
    long long fired_ns = 0;
    while (out >> word && word != "fired") {
    }
    ASSERT_TRUE(out >> fired_ns) << peer->Output();
    const auto latency = std::chrono::nanoseconds(fired_ns) - committed;
    EXPECT_LT(latency, 100ms) << std::chrono::duration_cast<std::chrono::milliseconds>(latency).count() << " ms";
  }
}

TEST_F(RegistryProcessTest, AWriterKilledMidWriteLeavesAnIntactDatabaseWithEveryAcknowledgedWrite) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const std::string path = "SOFTWARE\\Crash\\Round" + std::to_string(round);
    auto writer = Peer({"write-loop", path});
    // Kills after about 100, 137 and 174 writes, so each round stops the writer at another point.
    const int wanted = 100 + 37 * round;
    // The newlines on both sides make the number match a whole line: 100 is not found inside 1100.
    ASSERT_TRUE(Says(*writer, "\n" + std::to_string(wanted) + "\n")) << writer->Output();
    writer->Signal(SIGKILL);
    // Death by a signal is reported as 128 plus its number, here 128 + 9 = 137.
    ASSERT_EQ(writer->Wait(10s), 128 + SIGKILL);

    // Every number the writer printed was a write that had returned.
    const std::string out = writer->Output();
    std::vector<std::uint32_t> acknowledged;
    std::size_t start = 0;
    // Takes finished lines only. A write whose line did not get out may be stored or not, and is
    // not asked for.
    for (std::size_t end; (end = out.find('\n', start)) != std::string::npos; start = end + 1)
      acknowledged.push_back(static_cast<std::uint32_t>(std::stoul(out.substr(start, end - start))));
    ASSERT_GE(acknowledged.size(), static_cast<std::size_t>(wanted));

    // Looks at the file through SQLite itself, before this round's first registry call;
    // integrity_check answers with the single row "ok" when it finds no damage.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2((root_.path() / "registry.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* check = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &check, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(check), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(check, 0)), "ok");
    sqlite3_finalize(check);
    sqlite3_close(db);

    Key key;
    ASSERT_EQ(OpenKey(path, &key), err::kSuccess);
    for (std::uint32_t i : acknowledged) {
      std::vector<std::uint8_t> data;
      ASSERT_EQ(key.QueryValue("v" + std::to_string(i), nullptr, &data), err::kSuccess) << i;
      ASSERT_EQ(data.size(), 6000u);
      std::uint32_t stored = 0;
      std::memcpy(&stored, data.data(), sizeof stored);
      EXPECT_EQ(stored, i);
      // The number at the front and the letter at the very end show that the whole value arrived:
      // value 27 must end in 'b', since 27 % 26 is 1.
      EXPECT_EQ(data.back(), 'a' + i % 26);
    }
    // The registry goes on working after the crash.
    EXPECT_EQ(key.SetDword("after", 1), err::kSuccess);
  }
}

TEST_F(RegistryProcessTest, AWriteWaitsOutABusyDatabaseWhileReadsGoOn) {
  Key key;
  ASSERT_EQ(CreateKey("SOFTWARE\\Busy", &key), err::kSuccess);
  ASSERT_EQ(key.SetDword("v", 1), err::kSuccess);
  // Another writer holds the database's write lock.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open((root_.path() / "registry.db").c_str(), &other), SQLITE_OK);
  // Takes the write lock at once, without a change of its own; in WAL mode readers can go on.
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);

  std::atomic<bool> done{false};
  // Starts as a failure, so success can only come from the writer thread.
  err::Code written = err::kGenFailure;
  std::thread writer([&] {
    written = key.SetDword("v", 2);
    done = true;
  });
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(done);
  std::uint32_t v = 0;
  EXPECT_EQ(key.ReadDword("v", &v), err::kSuccess);  // not held up by the waiting writer
  // Still the old value, since the 2 has not been committed.
  EXPECT_EQ(v, 1u);
  // Frees the lock; the waiting SetDword must now succeed rather than report a busy database.
  ASSERT_EQ(sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
  // `written` is a plain variable, so it is read only after the join.
  writer.join();
  sqlite3_close(other);
  EXPECT_EQ(written, err::kSuccess);
  EXPECT_EQ(key.ReadDword("v", &v), err::kSuccess);
  EXPECT_EQ(v, 2u);
}

}  // namespace
}  // namespace kvt::registry

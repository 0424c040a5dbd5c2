// The gateway pipe on a real socket: one client, bounded reads, and a close
// that wakes whoever waits on the handle.
#include "outside/lymtoolkit.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/pipe.h"
#include "testsupport/temp_root.h"

namespace kvt::lym {
namespace {

using namespace std::chrono_literals;

// root_ is built before SetUp and destroyed after TearDown, so the pipe is open only while its
// directory exists.
class LymToolkitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    handle_ = LymCreateNamedPipe("LymTest");
    ASSERT_NE(handle_, kLymInvalidHandle) << LymLastError();
  }
  void TearDown() override {
    if (handle_ != kLymInvalidHandle) LymClosePipe(handle_);
  }
  // A client, admitted by the wait that runs meanwhile.
  std::unique_ptr<pipe::Connection> Client() {
    // LymWaitForClient blocks its caller, so it runs on a second thread while this one connects.
    // Both ends must report success before the client is handed out.
    auto waiting = std::async(std::launch::async, [&] { return LymWaitForClient(handle_, 3000); });
    std::unique_ptr<pipe::Connection> c;
    EXPECT_EQ(pipe::Connect("LymTest", pipe::Mode::kMessage, 2000, &c), 0u);
    EXPECT_EQ(waiting.get(), 0u);
    return c;
  }

  testsupport::TempRoot root_;
  LymHandle handle_ = kLymInvalidHandle;
};

TEST_F(LymToolkitTest, OneClientTradesMessagesAndAnOverlongOneIsCutToTheLimit) {
  struct stat st {};
  ASSERT_EQ(::stat((root_.path() / "pipe" / "LymTest").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No client has come yet. The wait that runs out leaves the pipe usable, as the connect below
  // shows.
  EXPECT_EQ(LymWaitForClient(handle_, 50), err::kWaitTimeout);

  auto client = Client();
  ASSERT_TRUE(client);
  // Refused before Accept is reached, so the timeout of 0 plays no part.
  EXPECT_EQ(LymWaitForClient(handle_, 0), err::kInvalidData) << "one client at a time";
  // A second client waits for the instance and gives up.
  std::unique_ptr<pipe::Connection> second;
  EXPECT_EQ(pipe::Connect("LymTest", pipe::Mode::kMessage, 100, &second), err::kPipeBusy);

  // 1308 + 50 = 1358 bytes: the first read returns 1308 and drops 50.
  const std::vector<unsigned char> big(kLymMaxRead + 50, 0xAB);
  ASSERT_EQ(client->Write(big.data(), big.size()), 0u);
  ASSERT_EQ(client->Write("next", 4), 0u);
  // Larger than kLymMaxRead, so the cut comes from the limit and not from the buffer.
  std::vector<unsigned char> buffer(4096);
  std::uint32_t got = 0;
  ASSERT_EQ(LymNamedPipeRead(handle_, buffer.data(), static_cast<std::uint32_t>(buffer.size()), &got), 0u);
  EXPECT_EQ(got, kLymMaxRead);
  ASSERT_EQ(LymNamedPipeRead(handle_, buffer.data(), static_cast<std::uint32_t>(buffer.size()), &got), 0u);
  EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + got), "next") << "the rest of the long one is gone";

  ASSERT_EQ(LymNamedPipeWrite(handle_, "answer", 6), 0u);
  char reply[16];
  std::size_t n = 0;
  ASSERT_EQ(client->Read(reply, sizeof reply, &n, 2000), 0u);
  EXPECT_EQ(std::string(reply, n), "answer");

  // Destroying the client's end is what the server's next read sees as a broken pipe.
  client.reset();
  EXPECT_EQ(LymNamedPipeRead(handle_, buffer.data(), 16, &got), err::kBrokenPipe);
}

TEST_F(LymToolkitTest, CloseWakesABlockedWaitAndABlockedRead) {
  auto waiting = std::async(std::launch::async, [&] { return LymWaitForClient(handle_, kLymNoTimeout); });
  // Gives the other thread time to block in Accept. Had the close come before its Find, the wait
  // would return kInvalidHandle instead.
  std::this_thread::sleep_for(50ms);
  ASSERT_EQ(LymClosePipe(handle_), 0u);
  ASSERT_EQ(waiting.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(waiting.get(), err::kOperationAborted);
  EXPECT_EQ(LymClosePipe(handle_), err::kInvalidHandle);

  // The name is free again as soon as the close has returned.
  handle_ = LymCreateNamedPipe("LymTest");
  ASSERT_NE(handle_, kLymInvalidHandle);
  auto client = Client();
  ASSERT_TRUE(client);
  auto reading = std::async(std::launch::async, [&] {
    char b[8];
    std::uint32_t got = 0;
    return LymNamedPipeRead(handle_, b, sizeof b, &got);
  });
  std::this_thread::sleep_for(50ms);
  ASSERT_EQ(LymClosePipe(handle_), 0u);
  // Keeps TearDown from closing the handle a second time.
  handle_ = kLymInvalidHandle;
  ASSERT_EQ(reading.wait_for(2s), std::future_status::ready);
  EXPECT_NE(reading.get(), 0u);
}

}  // namespace
}  // namespace kvt::lym

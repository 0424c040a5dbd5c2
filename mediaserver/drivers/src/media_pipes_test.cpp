/*
 * Tests the media pipes from both ends: a real pipe client on one side and a fake switch link,
 * which records what the DSP is sent, on the other. A test opens a pipe on a row, dials it by name
 * and then compares bytes, result codes and log lines. Accepting and reading happen on the pipe's
 * own thread, so results from that side are polled for with a time limit. The rows are global and
 * are closed after each test.
 */
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "mediaserver/core/testing/fixture.h"
#include "mediaserver/drivers/driver_channels.h"
#include "platform/pipe.h"
#include "testsupport/wait.h"

namespace kvt::zbm {
namespace {

using namespace std::chrono_literals;
using zebcsi::Op;

class MediaPipeTest : public testing::CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    // The first count applies to task 0x2, so the default frame is 2 * 80 = 160 bytes.
    // MediaPipeOpen reads the counts once, so a test that changes them must do so before it opens.
    g_codec_frame_counts = {2, 2, 1};
  }
  void TearDown() override {
    // Closing joins the reader threads, which use the switch link, before the base fixture is torn
    // down. Rows without a pipe just return an error, ignored here.
    for (std::size_t row = 0; row < kDriverSetRows; ++row) MediaPipeClose(row);
    CoreTest::TearDown();
  }
  static MediaChannelConfig Pipe(std::string_view name, std::uint32_t task = 0x2) {
    MediaChannelConfig c;
    c.task_type = task;
    c.connection_type = kConnectionPipe;
    // No terminator is copied: the name ends at the first zero left in the block, and a name that
    // fills the block has none.
    std::memcpy(c.connection.data(), name.data(), std::min(name.size(), c.connection.size()));
    return c;
  }
  static std::unique_ptr<pipe::Connection> Dial(std::string_view name) {
    std::unique_ptr<pipe::Connection> c;
    EXPECT_EQ(pipe::Connect(name, pipe::Mode::kByte, 2000, &c), 0u);
    return c;
  }
  // The media frames handed to the DSP so far.
  std::vector<zebcsi::FakeSwitchLink::Call> Frames() const {
    std::vector<zebcsi::FakeSwitchLink::Call> out;
    // The arguments follow Send's order, the handle first and the message kind second.
    for (const auto& call : csi_.CallsOf(Op::kSend))
      if (call.args.size() >= 2 && call.args[1] == zebcsi::kMedia) out.push_back(call);
    return out;
  }
};

TEST_F(MediaPipeTest, NamesOutsideThePlainFormAndCodecsOtherThanG711AreRefused) {
  // The prefix is 9 characters, so this name takes 9 + 21 = 30 bytes and fills the connection
  // block, leaving no terminating zero. Twenty characters are the most that fit with one.
  const std::string long_name = "\\\\.\\pipe\\" + std::string(21, 'a');
  struct Case {
    std::string name;
    std::uint32_t task;
    int result;
  };
  // The good name must stay last. It leaves row 3 open, and a codec case after it would get 1230
  // instead of 50, because an open row is checked before the codec.
  const Case cases[] = {
      {"\\\\.\\pipezbm", 0x2, 87},         {"\\\\.\\pipe\\..\\x", 0x2, 87}, {"\\\\.\\pipe\\a/b", 0x2, 87},
      {long_name, 0x2, 87},                {"\\\\.\\pipe\\", 0x2, 87},      {"\\\\.\\pipe\\a..b", 0x4, 87},
      {"\\\\.\\pipe\\zbm-g729", 0x10, 50}, {"\\\\.\\pipe\\zbm.A_1-x", 0x4, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(MediaPipeOpen(3, Pipe(c.name, c.task)), c.result) << c.name;
  // The row's pipe, and a name another live server holds, are in use.
  EXPECT_EQ(MediaPipeOpen(3, Pipe("\\\\.\\pipe\\other")), 1230);
  // Row 4 itself is free; this 1230 comes from creating the server, whose name row 3 still holds.
  EXPECT_EQ(MediaPipeOpen(4, Pipe("\\\\.\\pipe\\zbm.A_1-x")), 1230);
  EXPECT_EQ(MediaPipeClose(3), 0);
  EXPECT_EQ(MediaPipeClose(3), 1229);
  EXPECT_EQ(MediaPipeOpen(4, Pipe("\\\\.\\pipe\\zbm.A_1-x")), 0);
}

TEST_F(MediaPipeTest, ClientAudioGoesToTheDspInFramesAndTheDspsAudioComesBack) {
  ASSERT_EQ(MediaPipeOpen(6, Pipe("\\\\.\\pipe\\call7")), 0);
  auto client = Dial("\\\\.\\pipe\\call7");
  ASSERT_TRUE(client);
  // Two G.711 frames per packet: 160-byte frames, each after 01 00.
  std::vector<std::uint8_t> audio(320);
  for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = static_cast<std::uint8_t>(i);
  // The writes of 100 and 220 bytes ignore the frame boundary on purpose. The reader must join 100
  // + 60 into the first frame and keep the other 160 for the second.
  ASSERT_EQ(client->Write(audio.data(), 100), 0u);
  ASSERT_EQ(client->Write(audio.data() + 100, 220), 0u);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return Frames().size() == 2; }, 3s));
  EXPECT_EQ(csi_.priority(), zebcsi::kPriorityTimeCritical);
  EXPECT_EQ(MediaPipeRunningReaders(), 1);
  const auto frames = Frames();
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& frame = frames[i];
    // The handle is the row plus one: row 6 sends as 7.
    EXPECT_EQ(frame.args[0], 7);
    ASSERT_EQ(frame.data.size(), 162u);
    EXPECT_EQ(frame.data[0], 1);
    EXPECT_EQ(frame.data[1], 0);
    EXPECT_TRUE(std::equal(frame.data.begin() + 2, frame.data.end(), audio.begin() + 160 * i));
  }
  // Out of the DSP: the client reads it without the DSP's two bytes.
  std::vector<std::uint8_t> out = {1, 0, 0xAA, 0xBB, 0xCC};
  ASSERT_EQ(MediaPipeWrite(6, out.data(), static_cast<std::uint16_t>(out.size())), 0);
  std::uint8_t got[8] = {};
  std::size_t n = 0;
  ASSERT_EQ(client->Read(got, sizeof got, &n, 2000), 0u);
  EXPECT_EQ(std::vector<std::uint8_t>(got, got + n), (std::vector<std::uint8_t>{0xAA, 0xBB, 0xCC}));
  EXPECT_EQ(MediaPipeWrite(6, out.data(), 2), 87);
  EXPECT_EQ(MediaPipeWrite(7, out.data(), 5), 1229);

  // The client goes: the next write fails with 232 and the reader ends.
  client.reset();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return MediaPipeRunningReaders() == 0; }, 3s));
  EXPECT_EQ(csi_.priority(), zebcsi::kPriorityNormal);
  int rc = 0;
  // The reader has ended but the row is still open, so the write reaches the broken connection and
  // returns its error, not the 1229 of a closed row.
  for (int i = 0; i < 3 && rc == 0; ++i) rc = MediaPipeWrite(6, out.data(), 5);
  EXPECT_EQ(rc, 232);
}

TEST_F(MediaPipeTest, AClientThatStopsReadingOnlyLosesFrames) {
  g_log_options.store(kLogOptionsDefault);
  ASSERT_EQ(MediaPipeOpen(0, Pipe("\\\\.\\pipe\\slow")), 0);
  auto client = Dial("\\\\.\\pipe\\slow");
  // The client can be connected before the reader has stored the connection, and until then writes
  // return the listening error. The probe waits for that to pass, so the loop below sees only 0 or
  // 1460.
  ASSERT_TRUE(testsupport::WaitUntil([] {
    std::vector<std::uint8_t> probe = {1, 0, 0};
    return MediaPipeWrite(0, probe.data(), 3) == 0;
  }, 3s));
  std::vector<std::uint8_t> frame(162, 0x55);
  frame[0] = 1, frame[1] = 0;
  int dropped = 0;
  const auto start = std::chrono::steady_clock::now();
  // The write that first finds the pipe full still returns 0 and keeps its rest as the tail. Later
  // writes try that tail first and return 1460, dropping their own frame, while it cannot go out.
  for (int i = 0; i < 20000 && dropped < 5; ++i) {
    const int rc = MediaPipeWrite(0, frame.data(), 162);
    ASSERT_TRUE(rc == 0 || rc == 1460) << rc;
    dropped += rc == 1460;
  }
  EXPECT_EQ(dropped, 5);
  // Each miss waits about a millisecond, never long.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(Logged("Failed to write to pipe index 0 - timeout"));
  // Reading again lets the frames through, and that is logged once.
  std::vector<std::uint8_t> sink(1 << 16);
  std::size_t n = 0;
  // Empties the pipe; the loop ends when a read gets nothing for 100 ms.
  while (client->Read(sink.data(), sink.size(), &n, 100) == 0) {
  }
  int rc = 1460;
  for (int i = 0; i < 100 && rc != 0; ++i) {
    rc = MediaPipeWrite(0, frame.data(), 162);
    client->Read(sink.data(), sink.size(), &n, 10);
  }
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(Logged("Pipe index 0 able to receive data again"));
  // Five frames were dropped, but only the first timeout of a blocked spell is logged.
  std::size_t timeouts = 0;
  for (const std::string& t : LogTexts()) timeouts += t.find("Failed to write to pipe index 0 - timeout") != std::string::npos;
  EXPECT_EQ(timeouts, 1u);
}

TEST_F(MediaPipeTest, TheFrameIs80BytesAG711FrameAndAtMost160) {
  g_codec_frame_counts = {3, 2, 1};
  ASSERT_EQ(MediaPipeOpen(1, Pipe("\\\\.\\pipe\\three")), 0);
  auto client = Dial("\\\\.\\pipe\\three");
  // Three frames would be 240 bytes, capped at 160. The 80 bytes left over stay in the reader as
  // an unfinished frame and are not sent.
  std::vector<std::uint8_t> audio(240, 7);
  ASSERT_EQ(client->Write(audio.data(), audio.size()), 0u);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return !Frames().empty(); }, 3s));
  EXPECT_EQ(Frames()[0].data.size(), 162u);
  // The close joins the reader, so no late frame can arrive after the calls are cleared.
  MediaPipeClose(1);
  csi_.ClearCalls();
  g_codec_frame_counts = {1, 2, 1};
  ASSERT_EQ(MediaPipeOpen(1, Pipe("\\\\.\\pipe\\one")), 0);
  client = Dial("\\\\.\\pipe\\one");
  ASSERT_EQ(client->Write(audio.data(), 80), 0u);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return !Frames().empty(); }, 3s));
  EXPECT_EQ(Frames()[0].data.size(), 82u);
}

}  // namespace
}  // namespace kvt::zbm

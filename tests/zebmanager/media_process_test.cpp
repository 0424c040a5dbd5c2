// Media channels and the resource manager's deferred answers, with
// zebmanager and kvt-core-emu as real processes in a private root.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <string>
#include <thread>

#include "mediaserver/testsupport/client.h"
#include "outside/zbm_wire.h"
#include "outside/zebresmgr.h"
#include "platform/bytes.h"
#include "platform/registry.h"
#include "sim/core_control.h"
#include "testsupport/temp_root.h"
#include "testsupport/wait.h"
#include "zbmtest/process.h"

namespace kvt {
namespace {

using namespace std::chrono_literals;
using zbmtest::Answer;
using zbmtest::Bytes;
using zbmtest::Client;
namespace req = zbmwire::req;

constexpr std::uint16_t kUnknown = 0x99;

class MediaProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(programs_.StartCore());
    ASSERT_EQ(control_.Connect(5000), 0u);
    ::setenv(zebresmgr::kRequestModesVariable, "30:deferred,25:never", 1);
    programs_.StartZebManager();
    ::unsetenv(zebresmgr::kRequestModesVariable);
  }
  void TearDown() override {
    if (auto* zbm = programs_.zebmanager(); zbm != nullptr && zbm->Running()) {
      zbm->Signal(SIGTERM);
      EXPECT_EQ(zbm->Wait(10s), 0) << zbm->Output();
    }
    registry::CloseDatabase();
  }
  void Serve(Client* client, const std::string& file) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (client->Connect(1000) == 0 && client->Request(kUnknown, 0) == 0 &&
          client->WaitResponse(zbmwire::ResponseCode(kUnknown), 0, 1000)) {
        ASSERT_EQ(client->Identify(file), 0u);
        return;
      }
      std::this_thread::sleep_for(10ms);
    }
    FAIL() << "the pipe was not served in time\n" << programs_.Log();
  }
  std::uint32_t Send(Client& c, std::uint16_t code, const Bytes& payload) {
    const std::uint32_t id = ++id_;
    EXPECT_EQ(c.Request(code, id, payload), 0u);
    return id;
  }
  static std::optional<Answer> Wait(Client& c, std::uint16_t code, std::uint32_t id, int ms = 3000) {
    std::optional<Bytes> m = c.WaitResponse(zbmwire::ResponseCode(code), id, ms);
    if (!m) return std::nullopt;
    Answer a;
    EXPECT_TRUE(zbmtest::ParseResponse(*m, &a));
    return a;
  }
  std::string RmJournal() const { return testsupport::ReadFile(root_.logs() / "zebresmgr.journal"); }
  bool WaitRm(const std::string& part) const {
    return testsupport::WaitUntil([&] { return RmJournal().find(part) != std::string::npos; }, 5s);
  }

  testsupport::TempRoot root_;
  zbmtest::Processes programs_{root_.path()};
  sim::CoreControl control_;
  std::uint32_t id_ = 0;
};

TEST_F(MediaProcessTest, ADeferredTaskStartAnswersAtItsTokenAndAClientThatGoesReleasesItAll) {
  Client client;
  Serve(&client, "vorx");
  std::optional<Answer> open = Wait(client, req::kMediaChannelOpen,
                                    Send(client, req::kMediaChannelOpen, bytes::Writer{}.U32(64).U32(0).Take()));
  ASSERT_TRUE(open);
  ASSERT_EQ(open->result, 0u) << programs_.Log();
  const Bytes handle(open->payload.begin(), open->payload.begin() + 2);

  // Task 2 (G.711 u-law), decoding on; the manager defers the task start.
  Bytes configure = handle;
  bytes::Writer w;
  w.U32(2).U32(0).U16(2);
  Bytes block = w.Take();
  block.resize(73, 0);
  configure.insert(configure.end(), block.begin(), block.end());
  configure.resize(83, 0);
  const std::uint32_t config_id = Send(client, req::kMediaChannelConfigure, configure);
  ASSERT_TRUE(WaitRm("deferred token=1")) << RmJournal();
  EXPECT_FALSE(Wait(client, req::kMediaChannelConfigure, config_id, 300));
  std::optional<Answer> busy = Wait(client, req::kMediaChannelClose, Send(client, req::kMediaChannelClose, handle));
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->result, 997u);

  ASSERT_EQ(control_.Run("hardware token=1"), 0u);
  std::optional<Answer> loaded = Wait(client, req::kMediaChannelConfigure, config_id);
  ASSERT_TRUE(loaded) << programs_.Log();
  EXPECT_EQ(loaded->result, 0u);
  ASSERT_EQ(loaded->payload.size(), 75u);
  const std::string rm = RmJournal();
  const std::size_t reserve = rm.find("BandwidthReserve("), start = rm.find("RmMediaTaskStart("),
                    info = rm.find("TaskInformation(");
  ASSERT_NE(reserve, std::string::npos) << rm;
  ASSERT_NE(start, std::string::npos) << rm;
  ASSERT_NE(info, std::string::npos) << rm;
  EXPECT_LT(reserve, start);
  EXPECT_LT(start, info);
  EXPECT_NE(rm.find("caps=0x00000002", start), std::string::npos) << rm;
  EXPECT_TRUE(control_.WaitForJournal({"rx", "bind"}, 3s)) << testsupport::ReadFile(root_.logs() / "kvt-core-emu.journal");

  // A FW reserve that the manager never answers, then the client goes.
  Send(client, req::kFwResourcesReserve, bytes::Writer{}.U32(7).Take());
  ASSERT_TRUE(WaitRm("RmDspResourceReserve(")) << RmJournal();
  client.Close();
  ASSERT_TRUE(WaitRm("ClientGone(0x00020000")) << RmJournal();
  const std::string after = RmJournal();
  const std::size_t stop = after.find("RmMediaTaskStop("), release = after.find("BandwidthRelease("),
                    gone = after.find("ClientGone(0x00020000");
  ASSERT_NE(stop, std::string::npos) << after;
  ASSERT_NE(release, std::string::npos) << after;
  EXPECT_LT(stop, release);
  EXPECT_LT(release, gone);
  EXPECT_TRUE(control_.WaitForJournal({"rx close"}, 3s));
}

}  // namespace
}  // namespace kvt

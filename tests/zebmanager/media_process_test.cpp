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

// Checks how zebmanager handles media channels when the resource manager answers late or not at
// all, and how it starts on different card descriptions. SetUp starts only the core, because a
// test must choose the request modes, card or registry values before it calls StartZebManager.
// Send and Wait are separate so that a test can act while a request is still pending. The order of
// effects is read from the resource manager's journal, and the control socket completes deferred
// requests and changes the cards.
constexpr std::uint16_t kUnknown = 0x99;
constexpr const char* kConfigKey = "SYSTEM\\CurrentControlSet\\Services\\ZebManager\\Configuration";

class MediaProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(programs_.StartCore());
    ASSERT_EQ(control_.Connect(5000), 0u);
  }
  // The modes travel in the environment, which a child takes over when it is started. The variable
  // is set just around the start so that processes started later do not inherit it.
  void StartZebManager(const char* modes) {
    ::setenv(zebresmgr::kRequestModesVariable, modes, 1);
    programs_.StartZebManager();
    ::unsetenv(zebresmgr::kRequestModesVariable);
  }
  void TearDown() override {
    // The result is empty when no zebmanager runs, so a process that has already ended is not
    // judged here.
    if (std::optional<int> code = programs_.StopZebManager()) {
      EXPECT_EQ(*code, 0) << programs_.zebmanager()->Output();
    }
    registry::CloseDatabase();
  }
  void Serve(Client* client, const std::string& file) {
    ASSERT_TRUE(programs_.ServeClient(client, file)) << "the pipe was not served in time\n" << programs_.Log();
  }
  // Returns the id instead of waiting, so the answer can be collected later or shown to be absent.
  std::uint32_t Send(Client& c, std::uint16_t code, const Bytes& payload) {
    const std::uint32_t id = ++id_;
    EXPECT_EQ(c.Request(code, id, payload), 0u);
    return id;
  }
  // A time-out gives nullopt and records no failure, which lets a test assert that nothing came.
  static std::optional<Answer> Wait(Client& c, std::uint16_t code, std::uint32_t id, int ms = 3000) {
    std::optional<Bytes> m = c.WaitResponse(zbmwire::ResponseCode(code), id, ms);
    if (!m) return std::nullopt;
    Answer a;
    EXPECT_TRUE(zbmtest::ParseResponse(*m, &a));
    return a;
  }
  std::string RmJournal() const { return testsupport::ReadFile(root_.logs() / "zebresmgr.journal"); }
  // Another process's progress is seen through this file, so it is read again until the text
  // appears or 5 s pass.
  bool WaitRm(const std::string& part) const {
    return testsupport::WaitUntil([&] { return RmJournal().find(part) != std::string::npos; }, 5s);
  }

  testsupport::TempRoot root_;
  zbmtest::Processes programs_{root_.path()};
  sim::CoreControl control_;
  std::uint32_t id_ = 0;
};

TEST_F(MediaProcessTest, ADeferredTaskStartAnswersAtItsTokenAndAClientThatGoesReleasesItAll) {
  // One kind of request is answered only when its token is completed and another not at all; the
  // test needs both states.
  StartZebManager("30:deferred,25:never");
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
  // The 10 bytes written grow to a 73-byte block. With the 2-byte handle in front that is 75, and
  // the last resize pads to 83.
  block.resize(73, 0);
  configure.insert(configure.end(), block.begin(), block.end());
  configure.resize(83, 0);
  const std::uint32_t config_id = Send(client, req::kMediaChannelConfigure, configure);
  ASSERT_TRUE(WaitRm("deferred token=1")) << RmJournal();
  // While the task start is deferred the client must hear nothing. A close in that state is
  // refused at once with 997, the Win32 code for a pending operation, and the configure request
  // stays alive.
  EXPECT_FALSE(Wait(client, req::kMediaChannelConfigure, config_id, 300));
  std::optional<Answer> busy = Wait(client, req::kMediaChannelClose, Send(client, req::kMediaChannelClose, handle));
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->result, 997u);

  ASSERT_EQ(control_.Run("hardware token=1"), 0u);
  // Waits for the id of the original request, which is answered only now that the token is
  // complete.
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
  // The search begins at the task start, so an earlier line with the same text cannot satisfy it.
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
  // The task has to stop before its bandwidth is released, and both must happen before the manager
  // is told that the client is gone.
  EXPECT_LT(stop, release);
  EXPECT_LT(release, gone);
  EXPECT_TRUE(control_.WaitForJournal({"rx close"}, 3s));
}

TEST_F(MediaProcessTest, StandInsAnswerAddressesPortsConfigurationsAndADelayedT38Unload) {
  StartZebManager("");
  Client client;
  Serve(&client, "vorx");
  auto ask = [&](std::uint16_t code, const Bytes& payload) {
    std::optional<Answer> a = Wait(client, code, Send(client, code, payload));
    EXPECT_TRUE(a) << "no answer to " << code;
    return a.value_or(Answer{});
  };
  Answer address = ask(req::kClientAddressAssign, {});
  ASSERT_EQ(address.result, 0u) << programs_.Log();
  // A client holds one address at a time: a second assign is refused with 1242, and freeing the
  // same address twice fails with 13.
  EXPECT_EQ(ask(req::kClientAddressAssign, {}).result, 1242u);
  const Bytes lad(address.payload.begin(), address.payload.begin() + 2);
  EXPECT_EQ(ask(req::kClientAddressFree, lad).result, 0u);
  EXPECT_EQ(ask(req::kClientAddressFree, lad).result, 13u);

  EXPECT_EQ(ask(req::kUdpPortsAssign, bytes::Writer{}.U32(0).U16(17).Take()).result, 87u);
  Answer ports = ask(req::kUdpPortsAssign, bytes::Writer{}.U32(0).U16(2).Take());
  ASSERT_EQ(ports.result, 0u);
  // The two ports are bytes 6 to 9 of the answer. The free request takes them back unchanged
  // behind a count of 2.
  const Bytes two(ports.payload.begin() + 6, ports.payload.begin() + 10);
  Bytes free_two = bytes::Writer{}.U16(2).Take();
  free_two.insert(free_two.end(), two.begin(), two.end());
  EXPECT_EQ(ask(req::kUdpPortsFree, free_two).result, 0u);
  Answer again = ask(req::kUdpPortsAssign, bytes::Writer{}.U32(0).U16(2).Take());
  EXPECT_EQ(Bytes(again.payload.begin() + 6, again.payload.begin() + 10), two);  // freed ports come back

  EXPECT_EQ(ask(req::kResourceLimits, {}).payload.size(), 24u);
  // A 2-byte number and 64 filler bytes make up the record; the query must return all 66 bytes as
  // saved.
  Bytes save = bytes::Writer{}.U16(1).Take();
  save.resize(66, 0x5A);
  EXPECT_EQ(ask(req::kRmConfigurationSave, save).result, 0u);
  Answer config = ask(req::kRmConfigurationQuery, bytes::Writer{}.U16(1).Take());
  EXPECT_EQ(config.payload, save);
  EXPECT_EQ(ask(req::kActiveRmConfigurationSet, bytes::Writer{}.U16(1).U32(9).Take()).result, 0u);
  EXPECT_EQ(ask(req::kActiveRmConfigurationGet, {}).payload, bytes::Writer{}.U16(1).Take());
  EXPECT_EQ(ask(req::kDspConfigurationSave, bytes::Writer{}.U16(0x21).Take()).result, 0u);
  EXPECT_EQ(ask(req::kDspConfigurationQuery, {}).result, 0u);
  EXPECT_EQ(ask(req::kDefaultGatewayCodecSet, bytes::Writer{}.U32(0x10).Take()).result, 0u);
  EXPECT_EQ(ask(req::kDefaultGatewayCodecGet, {}).payload, bytes::Writer{}.U32(0x10).Take());

  // A T.38 task, unloaded after the delay (500 ms by default).
  Answer open = ask(req::kMediaChannelOpen, bytes::Writer{}.U32(64).U32(0).Take());
  ASSERT_EQ(open.result, 0u);
  // Builds an 83-byte request: the 2-byte handle and a block of 73 + 8. Task 0 with flags 0
  // unloads the channel.
  auto configure = [&](std::uint32_t task) {
    Bytes p(open.payload.begin(), open.payload.begin() + 2);
    Bytes block = bytes::Writer{}.U32(task).U32(0).U16(task != 0 ? 3 : 0).Take();
    block.resize(73 + 8, 0);
    p.insert(p.end(), block.begin(), block.end());
    return p;
  };
  ASSERT_EQ(ask(req::kMediaChannelConfigure, configure(0x800000)).result, 0u);
  // The clock starts before the request is sent, so the measured time cannot fall short of the
  // delay. The upper limit leaves 600 ms for the work around it.
  const auto sent = std::chrono::steady_clock::now();
  Answer unloaded = ask(req::kMediaChannelConfigure, configure(0));
  const auto took = std::chrono::steady_clock::now() - sent;
  EXPECT_EQ(unloaded.result, 0u);
  EXPECT_GE(took, 500ms);
  EXPECT_LE(took, 1100ms);
  // The log's writer thread may still hold the lines when the answer comes.
  EXPECT_TRUE(programs_.WaitLog("Processing delayed T38 unload request on channel")) << programs_.Log();
  EXPECT_EQ(programs_.CountInLog("Delaying T38 unload request on channel"), 1u) << programs_.Log();
  EXPECT_EQ(programs_.CountInLog("Processing delayed T38 unload request on channel"), 1u) << programs_.Log();
}

TEST_F(MediaProcessTest, UnsupportedHardwareAbortsTheStartAndACardOfType0WithoutTheManagerBitStarts) {
  // The card must be described before zebmanager starts, since the start itself is what is tested.
  ASSERT_EQ(control_.Run("describe card=1 kx64=2 flags=2000000"), 0u);
  StartZebManager("");
  // No signal is sent: zebmanager has to end by itself with 50, and the exit file must hold the
  // same number.
  EXPECT_EQ(programs_.zebmanager()->Wait(20s), 50) << programs_.zebmanager()->Output();
  EXPECT_EQ(testsupport::ReadFile(root_.path() / "run/ZebManager.exit"), "50\n");
  EXPECT_EQ(programs_.CountInLog("Unsupported hardware detected - aborting"), 1u) << programs_.Log();
  EXPECT_NE(RmJournal().find("Stop(0) = 0"), std::string::npos) << RmJournal();
  EXPECT_TRUE(control_.WaitForJournal({"rx bye"}, 3s));
  std::uint32_t stored = 0;
  // The read must fail, which shows that the aborted start left no such value in the registry.
  EXPECT_NE(registry::ReadDword(kConfigKey, "LogOptions", &stored), 0u);
  registry::CloseDatabase();
  Client none;
  EXPECT_NE(none.Connect(300), 0u);

  // A card of type 0 needs no manager bit; a delay past the time-out is cut.
  {
    // The braces end the key's life before the database is closed, and the value is in place
    // before the next start.
    registry::Key key;
    ASSERT_EQ(registry::CreateKey(kConfigKey, &key), 0u);
    ASSERT_EQ(key.SetDword("T38UnloadDelay", 40000), 0u);
  }
  registry::CloseDatabase();
  ASSERT_EQ(control_.Run("describe card=0 kx64=2 flags=0"), 0u);
  // This second process is the one TearDown stops, so it must still end with 0.
  StartZebManager("");
  Client client;
  Serve(&client, "vorx");
  EXPECT_TRUE(programs_.WaitLog("T38UnloadDelay 40000 ms cut to 30000 ms")) << programs_.Log();
  EXPECT_EQ(programs_.CountInLog("T38UnloadDelay 40000 ms cut to 30000 ms"), 1u) << programs_.Log();
}

}  // namespace
}  // namespace kvt

// zebmanager as a real process against kvt-core-emu and the resource
// manager, in a private root, driven through its real pipe.

#include <gtest/gtest.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <cstdio>
#include <thread>
#include <vector>

#include "mediaserver/testsupport/client.h"
#include "outside/zbm_wire.h"
#include "platform/registry.h"
#include "testsupport/child_process.h"
#include "testsupport/temp_root.h"
#include "testsupport/wait.h"
#include "zbmtest/process.h"

namespace kvt {
namespace {

using namespace std::chrono_literals;
using testsupport::ChildProcess;
using zbmtest::Answer;
using zbmtest::Bytes;
using zbmtest::Client;
namespace req = zbmwire::req;
namespace notice = zbmwire::notice;

constexpr std::uint16_t kUnknown = 0x99;
constexpr const char* kConfigKey = "SYSTEM\\CurrentControlSet\\Services\\ZebManager\\Configuration";

class ZebManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(programs_.StartCore()) << programs_.core()->Output(); }
  void TearDown() override {
    // Every run ends cleanly: a sanitizer's report would end it otherwise.
    if (ChildProcess* zebmanager = zbm(); zebmanager != nullptr && zebmanager->Running()) {
      zebmanager->Signal(SIGTERM);
      EXPECT_EQ(zebmanager->Wait(10s), 0) << zebmanager->Output();
    }
    registry::CloseDatabase();
  }

  void StartZebManager() { programs_.StartZebManager(); }
  ChildProcess* zbm() { return programs_.zebmanager(); }

  // Connects, and waits until the server answers (it opens its pipe late in
  // its start-up). Each connect waits for the server's hand-shake: a client
  // that gave up at once would, on a busy machine, close every connection the
  // server had just accepted.
  void Serve(Client* client, std::chrono::milliseconds within = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < deadline) {
      if (client->Connect(1000) == 0 && client->Request(kUnknown, 0) == 0 &&
          client->WaitResponse(zbmwire::ResponseCode(kUnknown), 0, 1000))
        return;
      std::this_thread::sleep_for(10ms);
    }
    FAIL() << "the pipe was not served in time\n" << Log();
  }

  std::string Log() const { return programs_.Log(); }
  std::vector<std::string> LogTexts() const { return programs_.LogTexts(); }
  std::size_t CountInLog(const std::string& text) const { return programs_.CountInLog(text); }
  bool WaitLog(const std::string& text) const { return programs_.WaitLog(text); }

  static Answer Expect(Client& client, std::uint16_t code, std::uint32_t id) {
    Answer answer;
    std::optional<Bytes> message = client.WaitResponse(zbmwire::ResponseCode(code), id, 3000);
    EXPECT_TRUE(message) << "no answer to request " << code;
    if (message) {
      EXPECT_TRUE(zbmtest::ParseResponse(*message, &answer));
    }
    return answer;
  }

  testsupport::TempRoot root_;
  zbmtest::Processes programs_{root_.path()};
};

// Whether `texts` holds each of `wanted` (as a prefix of a line) in order.
testing::AssertionResult InOrder(const std::vector<std::string>& texts, const std::vector<std::string>& wanted) {
  std::size_t at = 0;
  for (const std::string& want : wanted) {
    while (at < texts.size() && texts[at].rfind(want, 0) != 0) ++at;
    if (at == texts.size()) return testing::AssertionFailure() << "missing or out of order: \"" << want << "\"";
    ++at;
  }
  return testing::AssertionSuccess();
}

TEST_F(ZebManagerTest, StartsInOrderServesWithinTwoSecondsAndStopsInOrder) {
  {
    registry::Key key;
    ASSERT_EQ(registry::CreateKey(kConfigKey, &key), 0u);
    ASSERT_EQ(key.SetDword("UseResourceManager", 1), 0u);
  }
  registry::CloseDatabase();
  const auto started = std::chrono::steady_clock::now();
  StartZebManager();
  Client client;
  Serve(&client, 2s);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  ASSERT_TRUE(WaitLog("ZBM started as an NT service"));
  EXPECT_TRUE(InOrder(LogTexts(), {"ZBM " KVT_TEST_VERSION " is starting...",
                                   "Published IP address set to the first NIC - ", "Use Resource Manager: Yes",
                                   "RM status - HW configuration processed", "RM status - DSP cost tables received",
                                   "RM status - DSP tasks preloaded", "Listen for clients - 31 pipe instances",
                                   "ZBM started as an NT service"}))
      << Log();

  zbm()->Signal(SIGTERM);
  ASSERT_EQ(zbm()->Wait(10s), 0) << zbm()->Output();
  // The client's pipe went first, then the manager stopped, then the link.
  EXPECT_TRUE(InOrder(LogTexts(), {"ZBM started as an NT service", " (0) disconnected - pipe closed",
                                   "ZBM terminated"}))
      << Log();
  EXPECT_EQ(LogTexts().back(), "ZBM terminated");
  EXPECT_EQ(testsupport::ReadFile(root_.path() / "run/ZebManager.exit"), "0\n");
  const std::string rm = testsupport::ReadFile(root_.logs() / "zebresmgr.journal");
  EXPECT_NE(rm.find("Stop(1)"), std::string::npos) << rm;
  const std::string core = testsupport::ReadFile(root_.logs() / "kvt-core-emu.journal");
  EXPECT_NE(core.find("rx bye"), std::string::npos) << core;
  // There were no LogOptions: the bits of the run, the defaults, are stored
  // at the end.
  std::uint32_t stored = 0;
  EXPECT_EQ(registry::ReadDword(kConfigKey, "LogOptions", &stored), 0u);
  EXPECT_EQ(stored, 0x1C7u);
}

// No core behind the switch link: start-up ends at the link.
class ZebManagerWithoutCoreTest : public ZebManagerTest {
 protected:
  void SetUp() override {}
};

TEST_F(ZebManagerWithoutCoreTest, AFailedStartLogsItsStepReportsTheErrorAndWritesNoLogOptions) {
  {
    registry::Key key;
    ASSERT_EQ(registry::CreateKey(kConfigKey, &key), 0u);
    ASSERT_EQ(key.SetDword("UseResourceManager", 1), 0u);
  }
  registry::CloseDatabase();
  StartZebManager();
  // The link waits 5 s for a core that may still be coming up, then gives
  // up with 2 (no such pipe).
  EXPECT_EQ(zbm()->Wait(20s), 2) << zbm()->Output();
  EXPECT_EQ(testsupport::ReadFile(root_.path() / "run/ZebManager.exit"), "2\n");
  ASSERT_FALSE(LogTexts().empty());
  EXPECT_EQ(LogTexts().back(), "Unable to initialize WELQ channel - aborting") << Log();
  EXPECT_EQ(CountInLog("ZBM terminated"), 0u);
  std::uint32_t stored = 0;
  EXPECT_EQ(registry::ReadDword(kConfigKey, "LogOptions", &stored), 2u) << "the key holds no LogOptions";
}

TEST_F(ZebManagerTest, ASecondInstanceEndsWith1056AndTheFirstServesOn) {
  StartZebManager();
  Client client;
  Serve(&client);
  std::unique_ptr<ChildProcess> second = programs_.Start({"zebmanager", "--service"}, "second.out");
  EXPECT_EQ(second->Wait(10s), 255);
  EXPECT_EQ(testsupport::ReadFile(root_.path() / "run/ZebManager.exit"), "1056\n");
  EXPECT_NE(second->Output().find("1056"), std::string::npos) << second->Output();
  ASSERT_EQ(client.Request(kUnknown, 5), 0u);
  EXPECT_EQ(Expect(client, kUnknown, 5).result, 50u);
}

TEST_F(ZebManagerTest, UnknownAndUnhandledRequestsAreAnswered50) {
  StartZebManager();
  Client client;
  Serve(&client);
  ASSERT_EQ(client.Request(0x99, 7, Bytes{1, 2, 3}), 0u);
  Answer unknown = Expect(client, 0x99, 7);
  EXPECT_EQ(unknown.code, 0x1099);
  EXPECT_EQ(unknown.result, 50u);
  EXPECT_TRUE(unknown.payload.empty());
  EXPECT_TRUE(WaitLog("Unrecognized request 0099"));
  // A row of the table is its handler's, never unrecognized.
  ASSERT_EQ(client.Request(req::kMonitorDspResources, 8, Bytes{1, 0, 0, 0}), 0u);
  Answer monitor = Expect(client, req::kMonitorDspResources, 8);
  EXPECT_EQ(monitor.code, 0x1072);
  EXPECT_EQ(monitor.result, 0u);
  // Its line would come before that of an unknown request asked after it.
  ASSERT_EQ(client.Request(0x9A, 9), 0u);
  EXPECT_EQ(Expect(client, 0x9A, 9).result, 50u);
  EXPECT_TRUE(WaitLog("Unrecognized request 009A"));
  EXPECT_EQ(CountInLog("Unrecognized request 0072"), 0u);
}

TEST_F(ZebManagerTest, EveryLineOfManyClientsIsInTheLogWhenTheProgramEndsAtOnce) {
  StartZebManager();
  constexpr int kClients = 8, kEach = 60;
  std::vector<std::unique_ptr<Client>> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.push_back(std::make_unique<Client>());
    Serve(clients.back().get());
  }
  // Each client asks all its requests at once (a code of its own, that no
  // row has), then reads the answers; the program is stopped on the last one.
  std::vector<std::thread> threads;
  for (int c = 0; c < kClients; ++c) {
    threads.emplace_back([&, c] {
      Client& client = *clients[static_cast<std::size_t>(c)];
      const auto code = static_cast<std::uint16_t>(0xA0 + c);
      for (int i = 1; i <= kEach; ++i) EXPECT_EQ(client.Request(code, static_cast<std::uint32_t>(i)), 0u);
      for (int i = 1; i <= kEach; ++i) EXPECT_EQ(Expect(client, code, static_cast<std::uint32_t>(i)).result, 50u);
    });
  }
  for (std::thread& t : threads) t.join();
  zbm()->Signal(SIGTERM);
  ASSERT_EQ(zbm()->Wait(10s), 0) << zbm()->Output();
  for (int c = 0; c < kClients; ++c) {
    char text[32];
    std::snprintf(text, sizeof text, "Unrecognized request %04X", 0xA0 + c);
    EXPECT_EQ(CountInLog(text), static_cast<std::size_t>(kEach)) << text;
  }
  EXPECT_EQ(LogTexts().back(), "ZBM terminated");
}

TEST_F(ZebManagerTest, OversizedAndMismatchedRequestsGetNoAnswerAndTheConnectionGoesOn) {
  StartZebManager();
  Client client;
  Serve(&client);
  // A request of `size` bytes whose length field says `length_field`.
  auto request = [](std::size_t size, std::uint16_t length_field, std::uint32_t id) {
    Bytes m;
    zbmwire::AppendU16(&m, 0);
    zbmwire::AppendU16(&m, length_field);
    zbmwire::AppendU16(&m, kUnknown);
    zbmwire::AppendU32(&m, id);
    m.resize(size, 0xAB);
    return m;
  };
  struct Case {
    std::size_t size;
    std::uint16_t length_field;
    bool answered;
  };
  const Case cases[] = {
      {534, 534, true},   // the largest request
      {535, 535, false},  // one byte more
      {14, 20, false},    // says more than came
      {40, 14, false},    // says less than came
      {2000, 2000, false},
      {10, 10, true},
  };
  std::uint32_t id = 100;
  for (const Case& c : cases) {
    ASSERT_EQ(client.SendRaw(request(c.size, c.length_field, ++id)), 0u);
    // Every request goes in order: an answered probe after it shows whether
    // this one was answered.
    ASSERT_EQ(client.Request(kUnknown, 1000 + id), 0u);
    ASSERT_TRUE(client.WaitResponse(zbmwire::ResponseCode(kUnknown), 1000 + id, 3000)) << c.size;
    EXPECT_EQ(client.WaitResponse(zbmwire::ResponseCode(kUnknown), id, 0).has_value(), c.answered)
        << "size " << c.size << " length " << c.length_field;
  }
}

TEST_F(ZebManagerTest, IdentificationAndDepartureReachTheClientMonitors) {
  StartZebManager();
  Client monitor;
  Serve(&monitor);
  ASSERT_EQ(monitor.Identify("zbmmon"), 0u);
  ASSERT_TRUE(WaitLog("VDI Mux initialized"));
  ASSERT_EQ(monitor.Request(req::kMonitorClients, 1), 0u);
  Answer count = Expect(monitor, req::kMonitorClients, 1);
  ASSERT_EQ(count.payload.size(), 2u);
  EXPECT_EQ(count.payload[0], 2);  // the monitor, and the VDI multiplexer as the internal client
  std::optional<Bytes> self = monitor.WaitNotice(notice::kClientEntry, 2000);
  ASSERT_TRUE(self);
  EXPECT_EQ(zbmtest::NoticePayload(*self), (Bytes{0, 0, 8, 0, 'Z', 'B', 'M', ' ', 'M', 'o', 'n', 'i', 't', 'o', 'r', 0}));

  Client proxy;
  ASSERT_EQ(proxy.Connect(), 0u);
  ASSERT_EQ(proxy.Identify("vorx", "otherhost"), 0u);
  // The monitor's own listing may still be walking the table when the proxy
  // connects, and then lists it once more, nameless, before it identifies.
  // The listing's last entry is the internal client (31).
  std::optional<Bytes> entry = monitor.WaitNotice(notice::kClientEntry, 3000);
  for (int i = 0; i < 2 && entry && entry->size() != 74u; ++i) entry = monitor.WaitNotice(notice::kClientEntry, 3000);
  ASSERT_TRUE(entry);
  ASSERT_EQ(entry->size(), 74u);  // the whole name field at identification
  const Bytes payload = zbmtest::NoticePayload(*entry);
  ASSERT_EQ(payload.size(), 68u);
  EXPECT_EQ(payload.at(0), 1);
  EXPECT_EQ(payload.at(2), 2);  // the terminal proxy's kind
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(payload.data() + 4)), "Terminal Proxy");
  EXPECT_TRUE(WaitLog("Client 1 file name set to vorx - machine name Otherhost"));

  // The server's own notices of a client coming and going cannot be forged
  // on the pipe.
  for (std::uint16_t code : {notice::kClientDisconnected, notice::kClientConnected}) {
    Bytes forged;
    ASSERT_EQ(zbmwire::EncodeNotice(code, {}, &forged), 0);
    ASSERT_EQ(proxy.SendRaw(forged), 0u);
  }
  EXPECT_FALSE(monitor.WaitNotice(notice::kClientGone, 500));
  EXPECT_EQ(CountInLog("Client 1 connected"), 1u) << Log();

  // A goodbye releases at once; the pipe's own close that follows runs the
  // release again.
  ASSERT_EQ(proxy.Request(req::kClientDisconnect, 2), 0u);
  for (int i = 0; i < 2; ++i) {
    std::optional<Bytes> gone = monitor.WaitNotice(notice::kClientGone, 3000);
    ASSERT_TRUE(gone) << i;
    EXPECT_EQ(zbmtest::NoticePayload(*gone), (Bytes{1, 0}));
  }
  ASSERT_TRUE(WaitLog("vorx (1) disconnected - pipe closed"));
  EXPECT_TRUE(InOrder(LogTexts(), {"vorx (1) disconnected - notification", "vorx (1) disconnected - pipe closed"}));
  EXPECT_FALSE(proxy.Read(2000)) << "the server closes the pipe after the goodbye";
  EXPECT_FALSE(monitor.WaitNotice(notice::kClientGone, 300));
}

TEST_F(ZebManagerTest, AClientThatNeverIdentifiesIsListedWithKind15AndNoName) {
  StartZebManager();
  Client silent;
  Serve(&silent);  // client 0, which never identifies
  Client monitor;
  Serve(&monitor);
  ASSERT_EQ(monitor.Identify("zbmmon"), 0u);
  // The multiplexer starts just after the pipe opens.
  ASSERT_TRUE(WaitLog("VDI Mux initialized"));
  ASSERT_EQ(monitor.Request(req::kMonitorClients, 1), 0u);
  // The two, and the VDI multiplexer as the internal client.
  EXPECT_EQ(Expect(monitor, req::kMonitorClients, 1).payload, (Bytes{3, 0}));
  std::optional<Bytes> entry = monitor.WaitNotice(notice::kClientEntry, 2000);
  ASSERT_TRUE(entry);
  EXPECT_EQ(zbmtest::NoticePayload(*entry), (Bytes{0, 0, 15, 0, 0}));
}

TEST_F(ZebManagerTest, ThirtyOneClientsAreServedAndTheThirtySecondWaitsForOneToLeave) {
  StartZebManager();
  std::vector<Client> clients(31);
  Serve(&clients[0]);
  for (std::size_t i = 1; i < clients.size(); ++i) {
    ASSERT_EQ(clients[i].Connect(2000), 0u) << i;
    ASSERT_EQ(clients[i].Request(kUnknown, static_cast<std::uint32_t>(i)), 0u);
  }
  for (std::size_t i = 1; i < clients.size(); ++i) Expect(clients[i], kUnknown, static_cast<std::uint32_t>(i));

  Client last;
  auto waiting = std::async(std::launch::async, [&last] { return last.Connect(10000); });
  EXPECT_EQ(waiting.wait_for(500ms), std::future_status::timeout);
  clients[17].Close();
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  ASSERT_EQ(waiting.get(), 0u);
  ASSERT_EQ(last.Request(kUnknown, 32), 0u);
  EXPECT_EQ(Expect(last, kUnknown, 32).result, 50u);
  EXPECT_TRUE(WaitLog("Client 17 connected"));
}

TEST_F(ZebManagerTest, AClientThatStopsReadingIsDroppedWhileTheOthersGetEveryMessage) {
  StartZebManager();
  Client stuck, reader, sender;
  Serve(&stuck);
  ASSERT_EQ(stuck.Identify("stuck"), 0u);
  ASSERT_EQ(stuck.Request(req::kMonitorClients, 1), 0u);
  Serve(&reader);
  ASSERT_EQ(reader.Request(req::kMonitorClients, 1), 0u);
  Expect(reader, req::kMonitorClients, 1);
  reader.Drain(200);
  Serve(&sender);

  // Each identification sends one notice to both monitors; the stuck one
  // never reads, so its pipe fills and the writes to it start to time out.
  std::size_t sent = 0;
  std::size_t received = 0;
  std::vector<Bytes> gone;
  auto read_all = [&] {
    for (const Bytes& m : reader.Drain(0)) {
      if (zbmtest::NoticeCode(m) == notice::kClientEntry && zbmtest::NoticePayload(m).at(0) == 2) ++received;
      if (zbmtest::NoticeCode(m) == notice::kClientGone) gone.push_back(zbmtest::NoticePayload(m));
    }
  };
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (CountInLog("stuck disconnected due to timeouts") == 0 && std::chrono::steady_clock::now() < deadline) {
    for (int i = 0; i < 50; ++i, ++sent) ASSERT_EQ(sender.Identify("sender"), 0u);
    ASSERT_EQ(sender.Request(kUnknown, static_cast<std::uint32_t>(sent)), 0u);
    ASSERT_TRUE(sender.WaitResponse(zbmwire::ResponseCode(kUnknown), static_cast<std::uint32_t>(sent), 10000));
    read_all();
  }
  ASSERT_EQ(CountInLog("stuck disconnected due to timeouts"), 1u) << Log();
  EXPECT_EQ(CountInLog("stuck failed to get write event - timeout"), 3u);
  testsupport::WaitUntil(
      [&] {
        read_all();
        return !gone.empty();
      },
      5s);
  EXPECT_EQ(gone, (std::vector<Bytes>{{0, 0}})) << "the stuck client 0 went";
  EXPECT_EQ(received, sent);
}

TEST_F(ZebManagerTest, APeerUnderAnotherAccountIsRefusedAndLogged) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client under another account";
  group* users = ::getgrnam("users");
  if (users == nullptr) GTEST_SKIP() << "needs the group 'users'";
  // The folders let an account of the group users reach the socket, but
  // the pipe admits only root, its own account and kvtadmin.
  ASSERT_EQ(::chmod(root_.path().c_str(), 0755), 0);
  ASSERT_EQ(::chown(root_.path().c_str() , 0, 0), 0);
  const std::filesystem::path pipes = root_.path() / "pipe";
  ASSERT_EQ(::chown(pipes.c_str(), 0, users->gr_gid), 0);
  ASSERT_EQ(::chmod(pipes.c_str(), 02750), 0);
  StartZebManager();
  Client client;
  Serve(&client);
  ChildProcess::Options options;
  options.argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--groups=" + std::to_string(users->gr_gid),
                  (testsupport::TestBinDir() / "zbm-probe").string()};
  options.output = root_.path() / "probe.out";
  ChildProcess probe(std::move(options));
  EXPECT_EQ(probe.Wait(10s), 5) << probe.Output();
  EXPECT_NE(probe.Output().find("connect 5"), std::string::npos) << probe.Output();
  EXPECT_TRUE(WaitLog("refused")) << Log();
  // The refusal cost nobody else anything.
  ASSERT_EQ(client.Request(kUnknown, 9), 0u);
  EXPECT_EQ(Expect(client, kUnknown, 9).result, 50u);
  EXPECT_EQ(CountInLog("Client 1 connected"), 0u);
}

TEST(ZbmProbeProgram, AnswersHelpAndRefusesArgumentsOrAMissingRootWithoutConnecting) {
  testsupport::TempRoot root;
  const std::string probe = (testsupport::TestBinDir() / "zbm-probe").string();
  ChildProcess help({{probe, "--help"}, {}, root.path() / "help.out"});
  EXPECT_EQ(help.Wait(10s), 0);
  EXPECT_NE(help.Output().find("usage: zbm-probe"), std::string::npos) << help.Output();
  ChildProcess bad({{probe, "--root", "/"}, {}, root.path() / "bad.out"});
  EXPECT_EQ(bad.Wait(10s), 87);
  EXPECT_EQ(bad.Output().rfind("usage: zbm-probe", 0), 0u) << "no connect was tried: " << bad.Output();
  ChildProcess rootless({{"/usr/bin/env", "-u", "KVT_ROOT", probe}, {}, root.path() / "rootless.out"});
  EXPECT_EQ(rootless.Wait(10s), 2);
  EXPECT_NE(rootless.Output().find("KVT_ROOT is not set"), std::string::npos) << rootless.Output();
}

}  // namespace
}  // namespace kvt

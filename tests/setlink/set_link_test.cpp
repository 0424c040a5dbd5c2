// An IP set meets the whole chain as real processes: kvt-core-emu behind the
// switch link, zebmanager serving its pipe, and vorx with its transport,
// which the emulated set reaches over UDP. The set says hello, VORX opens
// its stimulus channel at ZebManager, and the port that comes back decides
// what the set is told; bytes then pass between the core and VORX on the
// set's port and on the WELQ port.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/net.h"
#include "platform/registry.h"
#include "sim/core_control.h"
#include "sim/ipset.h"
#include "testsupport/child_process.h"
#include "testsupport/notify_socket.h"
#include "testsupport/ports.h"
#include "testsupport/temp_root.h"
#include "testsupport/wait.h"

namespace kvt {
namespace {

using namespace std::chrono_literals;
using sim::Bytes;
using testsupport::ChildProcess;

constexpr const char* kServiceKey = "SYSTEM\\CurrentControlSet\\Services\\VORX\\Configuration";

// The first address of this host's name: where VORX's first socket listens.
std::string FirstHostAddress() {
  std::string name;
  std::vector<net::Ipv4> addresses;
  if (net::HostName(&name) != 0 || net::ResolveIpv4(name, &addresses) != 0 || addresses.empty()) return "127.0.0.1";
  return net::FormatIpv4(addresses[0]);
}

bool Has(const std::vector<Bytes>& messages, const Bytes& wanted) {
  for (const Bytes& m : messages) {
    if (m == wanted) return true;
  }
  return false;
}

// Where `wanted` stands among the messages from `from` on; -1 when absent.
int Find(const std::vector<Bytes>& messages, const Bytes& wanted, int from = 0) {
  for (int i = from; i < static_cast<int>(messages.size()); ++i) {
    if (messages[static_cast<std::size_t>(i)] == wanted) return i;
  }
  return -1;
}

Bytes DisplayLine1(const std::string& text) {
  Bytes m(5 + text.size());
  m[0] = 0x17;
  m[1] = static_cast<std::uint8_t>(m.size());
  m[2] = 0x19;
  m[3] = 0x04;
  std::copy(text.begin(), text.end(), m.begin() + 5);
  return m;
}

class SetLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = testsupport::FreeUdpPort();
    registry::Key service;
    ASSERT_EQ(registry::CreateKey(kServiceKey, &service), 0);
    const std::uint32_t value = port_;
    ASSERT_EQ(service.SetValue("HVOPort1", registry::kDword, &value, sizeof value), 0);
    registry::CloseDatabase();

    core_ = Start({"kvt-core-emu"}, "core.out");
    ASSERT_EQ(core_control_.Connect(5000), 0u) << core_->Output();
  }
  void TearDown() override {
    for (auto* child : {&vorx_, &zbm_}) {
      if (*child && (*child)->Running()) {
        (*child)->Signal(SIGTERM);
        (*child)->Wait(15s);
      }
    }
    registry::CloseDatabase();
  }

  std::unique_ptr<ChildProcess> Start(std::vector<std::string> argv, const char* output,
                                      std::map<std::string, std::string> env = {}) {
    argv[0] = (testsupport::BinDir() / argv[0]).string();
    return std::make_unique<ChildProcess>(ChildProcess::Options{std::move(argv), std::move(env), root_.path() / output});
  }

  // ZebManager until it serves its pipe, then VORX in window mode (its
  // terminal shows the trace) until its WELQ channel is open.
  void StartServers() {
    testsupport::NotifySocket zbm_ready(root_.path() / "zbm.notify");
    zbm_ = Start({"zebmanager", "--service"}, "zbm.out", {{"NOTIFY_SOCKET", zbm_ready.path()}});
    ASSERT_EQ(zbm_ready.Next(30s), "READY=1") << zbm_->Output();
    vorx_ = Start({"vorx", "--window"}, "vorx.out");
    ASSERT_TRUE(testsupport::WaitForText(vorx_->output_path(), "WELQ signaling channel successfully opened.", 30s))
        << vorx_->Output() << VorxLog();
  }

  sim::IpSet* BootSet(const std::string& name) {
    sim::IpSetOptions options;
    options.name = name;
    options.server_address = FirstHostAddress();
    options.server_port = port_;
    err::Code error = 0;
    sim::IpSet* set = farm_.Add(options, &error);
    EXPECT_NE(set, nullptr) << error;
    if (set != nullptr) set->Boot();
    return set;
  }
  bool WaitForMessage(sim::IpSet* set, const Bytes& wanted, std::chrono::milliseconds timeout = 15s) {
    return farm_.WaitUntil([&] { return Has(set->Messages(), wanted); }, timeout);
  }

  std::string VorxLog() const { return testsupport::ReadFile(root_.log_folder() / "VORX.log"); }
  bool WaitForVorxLog(const std::string& text, std::chrono::milliseconds timeout = 15s) {
    return testsupport::WaitForText(root_.log_folder() / "VORX.log", text, timeout);
  }
  // vorxctl's status for a menu item.
  int Menu(const std::string& item) {
    auto ctl = Start({"vorxctl", "menu", item}, "vorxctl.out");
    return ctl->Wait(20s).value_or(-1);
  }
  std::string Dump(sim::IpSet* set) const {
    std::string out;
    for (const Bytes& m : set->Messages()) out += sim::Hex(m) + "\n";
    return out + VorxLog();
  }

  testsupport::TempRoot root_;
  std::uint16_t port_ = 0;
  sim::CoreControl core_control_;
  std::unique_ptr<ChildProcess> core_, zbm_, vorx_;
  sim::IpSetFarm farm_;
};

TEST_F(SetLinkTest, ASetThatSaysHelloGetsItsIndexThenItsStimulusPort) {
  ASSERT_NO_FATAL_FAILURE(StartServers());
  sim::IpSet* set = BootSet("first");
  ASSERT_NE(set, nullptr);

  // The hello: the set's index, then the network watchdog of 300 s.
  const Bytes watchdog300 = {0x1E, 0x05, 0x12, 0x01, 0x2C};
  ASSERT_TRUE(WaitForMessage(set, watchdog300)) << Dump(set);
  EXPECT_EQ(set->index(), 0) << Dump(set);
  // The port: the type query and the 900-s watchdog.
  const Bytes type_query = {0x1A, 0x04, 0x01, 0x15};
  const Bytes fast = {0x1E, 0x07, 0x13, 0x00, 0x00, 0x00, 0x0A};
  const Bytes watchdog900 = {0x1E, 0x05, 0x12, 0x03, 0x84};
  ASSERT_TRUE(WaitForMessage(set, watchdog900)) << Dump(set);
  const std::vector<Bytes> messages = set->Messages();
  const int hello = Find(messages, watchdog300);
  const int query = Find(messages, type_query, hello);
  EXPECT_GE(query, 0) << Dump(set);
  EXPECT_GT(Find(messages, fast, query), query) << Dump(set);
  EXPECT_GT(Find(messages, watchdog900, query), Find(messages, fast, query)) << Dump(set);
  ASSERT_TRUE(WaitForVorxLog(" ZBM assigning port ")) << VorxLog();
  const std::string log = VorxLog();
  const std::size_t at = log.find(" ZBM assigning port ");
  unsigned port = 0;
  int index = -1;
  ASSERT_EQ(std::sscanf(log.c_str() + at, " ZBM assigning port %u to set index %d.", &port, &index), 2) << log;
  EXPECT_EQ(index, 0);
  EXPECT_GE(port, 1u);
  EXPECT_LE(port, 100u);

  // The core's bytes on the set's port reach VORX's stimulus handling, and
  // on the WELQ port its WELQ handling; the received traces show them.
  ASSERT_EQ(Menu("rx-stimulus"), 0);
  ASSERT_EQ(Menu("rx-functional"), 0);
  char handle[8];
  std::snprintf(handle, sizeof handle, "%X", port);
  ASSERT_EQ(core_control_.Run(std::string("data ") + handle + " 2105"), 0u);
  char trace[32];
  std::snprintf(trace, sizeof trace, "SM%02X<= 21 05", port);
  EXPECT_TRUE(testsupport::WaitForText(vorx_->output_path(), trace, 10s)) << vorx_->Output();
  ASSERT_EQ(core_control_.Run("welq 740300"), 0u);
  EXPECT_TRUE(testsupport::WaitForText(vorx_->output_path(), "FMFFFF<= 74 03 00", 10s)) << vorx_->Output();
  // The switch configuration's published address reached VORX.
  EXPECT_NE(VorxLog().find("ZEB reporting Published IP address of "), std::string::npos) << VorxLog();
  // VORX's queries of the known DNs reached the core on the WELQ port.
  EXPECT_TRUE(core_control_.WaitForJournal({"rx send handle=FFFF", "data=7217FFFFC02FFFFFC01000091F01"}, 10s));
}

TEST_F(SetLinkTest, WithNoPortFreeTheSetIsToldSoAndLetGo) {
  ASSERT_EQ(core_control_.Run("limit 0"), 0u);
  ASSERT_NO_FATAL_FAILURE(StartServers());
  sim::IpSet* set = BootSet("portless");
  ASSERT_NE(set, nullptr);
  const Bytes no_ports = DisplayLine1(" SERVER: NO PORTS LEFT  ");
  ASSERT_TRUE(WaitForMessage(set, no_ports)) << Dump(set);
  const std::vector<Bytes> messages = set->Messages();
  const int clear = Find(messages, {0x17, 0x03, 0x0A});
  EXPECT_GE(clear, 0) << Dump(set);
  EXPECT_GT(Find(messages, {0x19, 0x04, 0x00, 0x06}, clear), clear) << Dump(set);
  EXPECT_GT(Find(messages, {0x1E, 0x05, 0x12, 0x03, 0x84}, clear), clear) << Dump(set);
  ASSERT_TRUE(WaitForVorxLog("**The ZEB was unable to obtain a signalling channel for set index 0")) << VorxLog();
  // Nothing more goes to the freed row: the type query never comes.
  EXPECT_FALSE(Has(set->Messages(), {0x1A, 0x04, 0x01, 0x15})) << Dump(set);
}

}  // namespace
}  // namespace kvt

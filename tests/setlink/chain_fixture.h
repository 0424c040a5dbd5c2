#pragma once
// The whole chain as real processes for tests of an emulated IP set:
// kvt-core-emu behind the switch link, zebmanager serving its pipe, and vorx
// with its transport, which the emulated sets reach over UDP, all in a
// private root.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/net.h"
#include "platform/registry.h"
#include "sim/core_control.h"
#include "sim/ipset.h"
#include "testsupport/child_process.h"
#include "testsupport/host_address.h"
#include "testsupport/notify_socket.h"
#include "testsupport/ports.h"
#include "testsupport/temp_root.h"
#include "testsupport/wait.h"

namespace kvt::chain {


using namespace std::chrono_literals;
using sim::Bytes;
using testsupport::ChildProcess;

inline constexpr const char* kServiceKey = "SYSTEM\\CurrentControlSet\\Services\\VORX\\Configuration";
// The core's hardware id of a set with the emulator's default id: bytes 2-7.
inline constexpr const char* kDefaultCoreHwid = "021020304050";

using testsupport::FirstHostAddress;

inline bool Has(const std::vector<Bytes>& messages, const Bytes& wanted) {
  for (const Bytes& m : messages) {
    if (m == wanted) return true;
  }
  return false;
}

// Where `wanted` stands among the messages from `from` on; -1 when absent.
inline int Find(const std::vector<Bytes>& messages, const Bytes& wanted, int from = 0) {
  for (int i = from; i < static_cast<int>(messages.size()); ++i) {
    if (messages[static_cast<std::size_t>(i)] == wanted) return i;
  }
  return -1;
}

inline Bytes DisplayLine1(const std::string& text) {
  Bytes m(5 + text.size());
  m[0] = 0x17;
  m[1] = static_cast<std::uint8_t>(m.size());
  m[2] = 0x19;
  m[3] = 0x04;
  std::copy(text.begin(), text.end(), m.begin() + 5);
  return m;
}

class ChainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = testsupport::FreeUdpPort();
    registry::Key service;
    ASSERT_EQ(registry::CreateKey(kServiceKey, &service), 0);
    const std::uint32_t value = port_;
    ASSERT_EQ(service.SetValue("HVOPort1", registry::kDword, &value, sizeof value), 0);
    // ZebManager publishes the address the sets reach VORX on, so that VORX
    // finds them on its published interface.
    registry::Key zbm;
    ASSERT_EQ(registry::CreateKey("SYSTEM\\CurrentControlSet\\Services\\ZebManager\\Configuration", &zbm), 0);
    const std::uint32_t published = testsupport::FirstHostAddressValue();
    ASSERT_EQ(zbm.SetValue("PublishedIpAddress", registry::kDword, &published, sizeof published), 0);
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
    vorx_ = Start({vorx_program_.string(), "--window"}, "vorx.out");
    ASSERT_TRUE(testsupport::WaitForText(vorx_->output_path(), "WELQ signaling channel successfully opened.", 30s))
        << vorx_->Output() << VorxLog();
  }

  // A set of the emulator's default hardware id, or of that id with
  // `last_id` as its last byte.
  sim::IpSet* BootSet(const std::string& name, int last_id = -1) { return BootSet(SetOptions(name, last_id)); }
  sim::IpSetOptions SetOptions(const std::string& name, int last_id = -1) const {
    sim::IpSetOptions options;
    options.name = name;
    options.server_address = FirstHostAddress();
    options.server_port = port_;
    if (last_id >= 0) options.hwid[7] = static_cast<std::uint8_t>(last_id);
    return options;
  }
  sim::IpSet* BootSet(const sim::IpSetOptions& options) {
    err::Code error = 0;
    sim::IpSet* set = farm_.Add(options, &error);
    EXPECT_NE(set, nullptr) << error;
    if (set != nullptr) set->Boot();
    return set;
  }
  bool WaitForMessage(sim::IpSet* set, const Bytes& wanted, std::chrono::milliseconds timeout = 15s) {
    return farm_.WaitUntil([&] { return Has(set->Messages(), wanted); }, timeout);
  }

  // The set's screen once `ready` holds for it (tested after every datagram).
  bool WaitForScreen(sim::IpSet* set, const std::function<bool(const sim::SetScreen&)>& ready,
                     std::chrono::milliseconds timeout = 20s) {
    return farm_.WaitUntil([&] { return ready(set->screen()); }, timeout);
  }
  static std::string Screen(sim::IpSet* set) {
    std::string out;
    for (const std::string& l : set->screen().Describe()) out += l + "\n";
    return out;
  }
  // What the set shows, its messages and VORX's log, for a failure's message.
  std::string Why(sim::IpSet* set) const { return Screen(set) + Dump(set); }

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
  // Its folder is the firmware folder: a test may run a copy beside its images.
  std::filesystem::path vorx_program_ = "vorx";
  sim::CoreControl core_control_;
  std::unique_ptr<ChildProcess> core_, zbm_, vorx_;
  sim::IpSetFarm farm_;
};

}  // namespace kvt::chain

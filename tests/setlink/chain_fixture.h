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
#include <thread>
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

const Bytes kOffHook = {0x99, 0x03, 0x07};
const Bytes kOnHook = {0x99, 0x03, 0x06};

// Line 3 of a phone screen: the core's text from column 4.
inline std::string Line3(const std::string& text) {
  std::string line = "    " + text;
  line.resize(24, ' ');
  return line;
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
  // A set the core knows by the last byte `id` of its hardware id, booted
  // and on line with the core's idle screen (its soft keys come last).
  sim::IpSet* OnLine(const std::string& name, std::uint8_t id, const std::string& dn) {
    return OnLine(SetOptions(name, id), dn);
  }
  sim::IpSet* OnLine(const sim::IpSetOptions& options, const std::string& dn) {
    sim::IpSet* set = BootSet(options);
    if (set == nullptr) return nullptr;
    EXPECT_TRUE(WaitForVorxLog("DN:  " + dn + " is ON line", 30s)) << VorxLog();
    EXPECT_TRUE(WaitForScreen(set, [](const sim::SetScreen& s) { return s.soft_key(4).find("Conf") != std::string::npos; }))
        << Why(set);
    return set;
  }
  // vorxctl baxti WORDS: its status, its output into *output.
  int Baxti(const std::vector<std::string>& words, std::string* output) {
    std::vector<std::string> argv = {"vorxctl", "baxti"};
    argv.insert(argv.end(), words.begin(), words.end());
    auto ctl = Start(argv, "baxti.out");
    const int status = ctl->Wait(20s).value_or(-1);
    *output = ctl->Output();
    return status;
  }
  // The stnx the core gave the set with the DN, as vorxctl takes it.
  std::string Stnx(const std::string& dn) {
    std::vector<std::string> sets;
    EXPECT_EQ(core_control_.Run("sets", &sets), 0u);
    for (const std::string& line : sets) {
      const std::size_t at = line.find(" stnx=");
      if (line.find(" dn=" + dn + " ") != std::string::npos && at != std::string::npos)
        return "0x" + line.substr(at + 6, 4);
    }
    ADD_FAILURE() << "no stnx for " << dn;
    return "0";
  }
  // Off hook at `a`, `b_dn` dialled, `b` rings and answers: both connected.
  void Answered(sim::IpSet* a, sim::IpSet* b, const std::string& a_dn, const std::string& b_dn) {
    auto wait = [&](sim::IpSet* set, const std::function<bool(const sim::SetScreen&)>& ready) {
      return WaitForScreen(set, ready, 10s);
    };
    a->SendMessages(kOffHook);
    ASSERT_TRUE(wait(a, [](const sim::SetScreen& s) { return s.line(3) == Line3("Dial a number"); })) << Why(a);
    for (char digit : b_dn) {
      a->Key(static_cast<std::uint8_t>(digit - '0'));
      std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(wait(b, [](const sim::SetScreen& s) { return s.ringing(); })) << Why(b);
    b->SendMessages(kOffHook);
    ASSERT_TRUE(wait(b, [&](const sim::SetScreen& s) { return s.line(3) == Line3("Connected to " + a_dn); }))
        << Why(b);
    ASSERT_TRUE(wait(a, [&](const sim::SetScreen& s) { return s.line(3) == Line3("Connected to " + b_dn); }))
        << Why(a);
  }

  // Both streams of both sets open (or both closed) within 15 s; what they
  // hold, their messages and VORX's log otherwise.
  ::testing::AssertionResult WaitForVoicePath(sim::IpSet* a, sim::IpSet* b, bool open) {
    auto settled = [open](const sim::VoiceReport& v) { return v.transmitting == open && v.receiving == open; };
    if (farm_.WaitUntil([&] { return settled(a->voice()) && settled(b->voice()); }, 15s))
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << a->voice().Describe() << "\n" << b->voice().Describe() << "\n"
                                         << Dump(a) << Dump(b);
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

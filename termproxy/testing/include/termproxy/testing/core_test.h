#pragma once
// What the core's unit tests share: a private root with its own registry
// and log folder, the core's globals as a fresh process has them, the log
// file read back as entries and the main window's queue drained.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "outside/zbm_wire.h"
#include "outside/zebapi.h"
#include "platform/msgloop.h"
#include "platform/registry.h"
#include "termproxy/app/vorx.h"
#include "termproxy/config/config.h"
#include "termproxy/diag/log.h"
#include "termproxy/diag/trace.h"
#include "termproxy/pelivox/lym.h"
#include "termproxy/pelivox/pelivox.h"
#include "termproxy/sets/set_table.h"
#include "termproxy/zbmlink/zbm_link.h"
#include "testsupport/temp_root.h"
#include "zebapitest/recording_client.h"

namespace kvt::vorx::testing {

// One line of the log file: "date time [pid] level module number text".
struct LogEntry {
  unsigned level = 0;
  std::string module;
  std::string number;  // the event id in decimal
  std::string text;
};

inline std::vector<LogEntry> ReadLogFile(const std::filesystem::path& file) {
  std::vector<LogEntry> out;
  std::istringstream in(testsupport::ReadFile(file));
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string date, time, pid;
    LogEntry entry;
    fields >> date >> time >> pid >> entry.level >> entry.module >> entry.number;
    std::string rest;
    std::getline(fields, rest);
    entry.text = rest.empty() ? rest : rest.substr(1);
    out.push_back(entry);
  }
  return out;
}

// What the sets were shown on a display header ("190420", "1902", ...), in
// order, as the trace of PELIVOX sent to the sets shows it.
inline std::vector<std::string> ShownOnSets(const std::string& header) {
  std::vector<std::string> out;
  const std::string trace = TraceBufferText();
  for (std::size_t at = 0; (at = trace.find("=> 17", at)) != std::string::npos; ++at) {
    const std::size_t end = trace.find("\r\n", at);
    const std::string line = trace.substr(at + 7, end - at - 7);
    if (line.rfind(header, 0) == 0) out.push_back(line.substr(header.size()));
  }
  return out;
}

class CoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    registry::CloseDatabase();
    RegisterVorxHandlers();
    ResetLymForTest();
    ResetTraceForTest();
    ResetConfigurationForTest();
    InitSetTable();
    ShutdownCondition = kShutdownConditionAtStart;
    ShutdownFlag = 0;
    ServiceModeFlag = 0;
    SystemLanguage = 0;
    MainWindow().Init();  // once per process; 183 afterwards
    Drain();
  }
  void TearDown() override {
    // A test that started the LYM pipe leaves no thread to the next one.
    StopLymPipe();
    ResetLymForTest();
    UnregisterLog();
    registry::CloseDatabase();
    Drain();
  }

  // The main window's messages posted so far, handled by nobody.
  std::vector<msgloop::Message> Drain() {
    std::vector<msgloop::Message> got;
    MainWindow().DispatchPending([&](const msgloop::Message& m) { got.push_back(m); });
    return got;
  }
  bool ClosePosted() {
    for (const msgloop::Message& m : Drain()) {
      if (m.id == msgloop::kClose) return true;
    }
    return false;
  }

  std::filesystem::path LogFile() const { return root_.log_folder() / "VORX.log"; }
  std::vector<LogEntry> Log() const { return ReadLogFile(LogFile()); }
  // The texts of the log file, one string, each entry on a line.
  std::string LogText() const {
    std::string out;
    for (const LogEntry& e : Log()) out += e.text + "\n";
    return out;
  }

  testsupport::TempRoot root_;
};

// The whole lines traced since `*seen`, without their ends. `*seen` is a
// position in everything ever traced, not in the buffer, which drops its
// oldest text when full and so moves what it holds; it moves past the last
// whole line, so that a line still being written comes next time.
inline std::vector<std::string> TracedLines(std::uint64_t* seen) {
  std::vector<std::string> lines;
  std::string text;
  const std::uint64_t traced = ReadTraceText(*seen, &text);
  std::size_t at = 0;
  for (std::size_t end; (end = text.find("\r\n", at)) != std::string::npos; at = end + 2)
    lines.push_back(text.substr(at, end - at));
  *seen = traced - (text.size() - at);
  return lines;
}
// What the trace shows went to the sets ("US0D[3]=> 17...") since `*seen`,
// one message a line: not the state changes or send failures.
inline std::vector<std::string> TracedSetMessages(std::uint64_t* seen) {
  std::vector<std::string> lines = TracedLines(seen);
  std::erase_if(lines, [](const std::string& line) { return line.rfind("US", 0) != 0; });
  return lines;
}
// CoreTest for what goes to the sets: no ZebManager link state, the
// templates as stored, and the trace window shown, so that sent messages
// and log lines can be read back from the trace.
class SetOutputTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    ResetZbmLinkForTest();
    ResetTemplatesForTest();
    OpenTraceWindow();
    SetShowState(kShowShown);
  }
  void TearDown() override {
    ResetTemplatesForTest();
    CoreTest::TearDown();
  }
};

// Another thread holds the set-table lock from construction until the
// object goes (a deadlock the process must survive).
class SetTableHolder {
 public:
  SetTableHolder()
      : thread_([this] {
          SetTableGuard guard(SetTableLock);
          held_ = true;
          while (!release_) std::this_thread::yield();
        }) {
    while (!held_) std::this_thread::yield();
  }
  ~SetTableHolder() {
    release_ = true;
    thread_.join();
  }
  SetTableHolder(const SetTableHolder&) = delete;
  SetTableHolder& operator=(const SetTableHolder&) = delete;

 private:
  std::atomic<bool> held_{false}, release_{false};
  std::thread thread_;
};

// ZebManager as the link sees it, without a pipe: ZebApi's requests are
// recorded while the object lives, the link's callback connected to it.
class ZbmPeer {
 public:
  ZbmPeer() {
    connected_ = ZebApiConnect("", OnZbmEvent) == 0;
    recorder_.Clear();
  }
  ~ZbmPeer() { ZebApiDisconnect(0); }
  bool connected() const { return connected_; }
  zebapi::testing::RecordingClient& recorder() { return recorder_; }

  // A request on a port: its code, the port and, for a data send, the bytes.
  struct Request {
    std::uint16_t code = 0;
    std::uint16_t port = 0;
    std::vector<std::uint8_t> data;
    bool operator==(const Request&) const = default;
    friend void PrintTo(const Request& r, std::ostream* out) {
      *out << "request " << std::hex << r.code << " port " << r.port << " data";
      for (std::uint8_t b : r.data) *out << ' ' << static_cast<unsigned>(b);
    }
  };
  // The oldest request made and not yet taken, or none.
  std::optional<Request> Next() {
    using Kind = zebapi::testing::Call::Kind;
    const std::optional<zebapi::testing::Call> call = recorder_.Next();
    if (!call) return std::nullopt;
    const auto port = static_cast<std::uint16_t>(call->value);
    switch (call->kind) {
      case Kind::kSendData: return Send(port, call->data);
      case Kind::kReleasePort: return Request{zbmwire::req::kSignalingChannelClose, port, {}};
      case Kind::kOpenSignalingChannel: return Request{zbmwire::req::kSignalingChannelOpen, port, {}};
      case Kind::kConfigureWelqChannel: return Request{zbmwire::req::kSignalingChannelConfigure, port, {}};
      case Kind::kUpdateMediaEndpoint: return Request{zbmwire::req::kSignalingChannelDetailsSet, port, {}};
      case Kind::kSwitchConfiguration: return Request{zbmwire::req::kSwitchConfiguration, 0, {}};
      case Kind::kDisconnect: return Request{zbmwire::req::kClientDisconnect, 0, {}};
      case Kind::kConnect: return Request{zbmwire::req::kClientIdentify, 0, {}};
    }
    return std::nullopt;
  }
  static Request Send(std::uint16_t port, std::vector<std::uint8_t> data) {
    return {zbmwire::req::kSignalingDataSend, port, std::move(data)};
  }

 private:
  zebapi::testing::RecordingClient recorder_;
  bool connected_ = false;
};

}  // namespace kvt::vorx::testing

#pragma once
// What the core's unit tests share: a private root with its own registry
// and log folder, the core's globals as a fresh process has them, the log
// file read back as entries and the main window's queue drained.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "outside/zbm_wire.h"
#include "outside/zebapi.h"
#include "platform/msgloop.h"
#include "platform/registry.h"
#include "termproxy/config/config.h"
#include "termproxy/diag/log.h"
#include "termproxy/sets/set_table.h"
#include "termproxy/diag/trace.h"
#include "termproxy/app/vorx.h"
#include "termproxy/zbmlink/zbm_link.h"
#include "testsupport/temp_root.h"
#include "zebapitest/fake_zebmanager.h"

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

class CoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    registry::CloseDatabase();
    RegisterVorxHandlers();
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

// ZebManager at the far end of ZebApi's pipe, connected to the link's
// callback for the life of the object: what VORX asks of it on a port.
class ZbmPeer {
 public:
  ZbmPeer() {
    if (zbm_.serving() && ZebApiConnect("", OnZbmEvent) == 0) client_ = zbm_.AcceptIdentified();
  }
  ~ZbmPeer() { ZebApiDisconnect(0); }
  bool connected() const { return client_ != nullptr; }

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
  // The next request, or none in time.
  std::optional<Request> Next(int timeout_ms = 5000) {
    if (!client_) return std::nullopt;
    const std::optional<zebapi::testing::Message> message = client_->Next(timeout_ms);
    zbmwire::Request request;
    if (!message || zbmwire::DecodeRequest(*message, &request) != 0) return std::nullopt;
    Request got{request.code, 0, {}};
    zbmwire::DecodeHandle(request.payload, &got.port);
    zbmwire::SignalingDataSend send;
    if (request.code == zbmwire::req::kSignalingDataSend &&
        zbmwire::DecodeSignalingDataSend(request.payload, &send) == 0)
      got.data.assign(send.data.begin(), send.data.end());
    return got;
  }
  static Request Send(std::uint16_t port, std::vector<std::uint8_t> data) {
    return {zbmwire::req::kSignalingDataSend, port, std::move(data)};
  }

 private:
  zebapi::testing::FakeZebManager zbm_;
  std::unique_ptr<zebapi::testing::FakeClient> client_;
};

}  // namespace kvt::vorx::testing

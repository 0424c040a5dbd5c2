#pragma once
// What the core's unit tests share: a private root with its own registry
// and log folder, the core's globals as a fresh process has them, the log
// file read back as entries and the main window's queue drained.

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/msgloop.h"
#include "platform/registry.h"
#include "termproxy/config.h"
#include "termproxy/log.h"
#include "termproxy/set_table.h"
#include "termproxy/trace.h"
#include "termproxy/vorx.h"
#include "termproxy/zbm_link.h"
#include "testsupport/temp_root.h"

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

}  // namespace kvt::vorx::testing

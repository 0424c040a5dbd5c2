#pragma once
// The fixture of the core's unit tests: a private root with the main log
// open, the API mutexes and the tree made, fakes of the outside libraries,
// and an internal client whose messages the test collects.

#include <gtest/gtest.h>

#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "mediaserver/api_mutex.h"
#include "mediaserver/client.h"
#include "mediaserver/dispatch.h"
#include "mediaserver/log.h"
#include "mediaserver/outside_libs.h"
#include "mediaserver/pipe_server.h"
#include "mediaserver/settings.h"
#include "mediaserver/timers.h"
#include "mediaserver/tree_model.h"
#include "outside/zebcsi_fake.h"
#include "outside/zebresmgr_fake.h"
#include "platform/registry.h"
#include "testsupport/temp_root.h"

namespace kvt::zbm::testing {

using Bytes = std::vector<std::uint8_t>;

// What the internal client received.
inline std::vector<Bytes>& Received() {
  static std::vector<Bytes> received;
  return received;
}
inline int Collect(std::span<const std::uint8_t> message) {
  Received().emplace_back(message.begin(), message.end());
  return 0;
}

class CoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ClientTableInit();
    TimerTableClear();
    g_log_options.store(kLogOptionsDefault);
    g_api_mutex_wait_ms.store(kApiMutexWaitDefaultMs);
    LogOpen();
    ASSERT_EQ(ApiMutexesCreate(), 0);
    TreeViewCreate();
    SetOutsideLibraries(&csi_, &rm_);
    Received().clear();
  }

  void TearDown() override {
    PipeServerStop();
    InternalClientClear();
    TreeViewDestroy();
    ApiMutexesClose();
    LogClose();
    SetOutsideLibraries(nullptr, nullptr);
    SetClock({});
    registry::CloseDatabase();
  }

  // The internal client, collecting what it receives.
  static void SetUpInternal(std::uint16_t kind = 0, std::string_view name = "tester") {
    InternalClientSetUp(kind, name, &Collect);
  }

  // The texts of the main log's lines.
  std::vector<std::string> LogTexts() const {
    std::vector<std::string> texts;
    std::istringstream in(testsupport::ReadFile(LogPath()));
    for (std::string line; std::getline(in, line);) {
      const std::size_t at = line.find(" ZBM - ");
      if (at != std::string::npos) texts.push_back(line.substr(at + 7));
    }
    return texts;
  }
  bool Logged(const std::string& text) const {
    for (const std::string& line : LogTexts()) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

  testsupport::TempRoot root_;
  zebcsi::FakeSwitchLink csi_;
  zebresmgr::FakeResourceManager rm_;
};

}  // namespace kvt::zbm::testing

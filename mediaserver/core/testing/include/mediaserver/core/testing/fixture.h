#pragma once
// The fixture of core/'s unit tests and of those above it: a private root
// with the main log open, the API mutexes made, fakes of the outside
// libraries, a fake clock on demand and the real one back at the end, and
// the texts of the log.

#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "mediaserver/core/api_mutex.h"
#include "mediaserver/core/log.h"
#include "mediaserver/core/outside_libs.h"
#include "mediaserver/core/settings.h"
#include "mediaserver/core/timers.h"
#include "outside/zebcsi_fake.h"
#include "outside/zebresmgr_fake.h"
#include "platform/clock.h"
#include "platform/registry.h"
#include "testsupport/temp_root.h"

namespace kvt::zbm::testing {

using Bytes = std::vector<std::uint8_t>;

class CoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TimerTableClear();
    g_log_options.store(kLogOptionsDefault);
    g_api_mutex_wait_ms.store(kApiMutexWaitDefaultMs);
    LogOpen();
    ASSERT_EQ(ApiMutexesCreate(), 0);
    SetOutsideLibraries(&csi_, &rm_);
  }

  void TearDown() override {
    ApiMutexesClose();
    LogClose();
    SetOutsideLibraries(nullptr, nullptr);
    clock::SetDefault(nullptr);
    registry::CloseDatabase();
  }

  // A fake clock at `now_ms` as the default clock until the test ends.
  clock::FakeClock& UseFakeClock(std::uint64_t now_ms) {
    fake_clock_.emplace(now_ms);
    clock::SetDefault(&*fake_clock_);
    return *fake_clock_;
  }

  // The texts of the main log's lines.
  std::vector<std::string> LogTexts() const {
    std::vector<std::string> texts;
    LogFlush();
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

  std::optional<clock::FakeClock> fake_clock_;
  testsupport::TempRoot root_;
  zebcsi::FakeSwitchLink csi_;
  zebresmgr::FakeResourceManager rm_;
};

}  // namespace kvt::zbm::testing

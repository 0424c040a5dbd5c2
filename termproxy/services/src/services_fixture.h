#pragma once
// What the services' tests share: on-line sets of a chosen model, a feature
// table, what went to the sets (from the trace) and to the core.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "termproxy/config/config.h"
#include "termproxy/pelivox/pelivox.h"
#include "termproxy/registration/core_clients.h"
#include "termproxy/registration/dn_registration.h"
#include "termproxy/services/services.h"
#include "termproxy/testing/core_test.h"
#include "termproxy/timing/tick.h"

namespace kvt::vorx::testing {

using Model = int (*)(SetCharacteristics*, std::uint8_t, std::uint8_t);

class ServicesTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    ASSERT_EQ(RegisterLog(), err::kSuccess);
    ResetZbmLinkForTest();
    ResetTemplatesForTest();
    ResetCoreClientsForTest();
    ResetDnRegistrationForTest();
    ResetServicesForTest();
    ResetTickForTest();
    OpenTraceWindow();
    SetShowState(kShowShown);
    ToggleTraceSelection(kMenuTxPelivox);
    WelqPort = kWelq;
    DnLength = 4;
    Sent();
  }
  void TearDown() override {
    ResetServicesForTest();
    ResetZbmLinkForTest();
    ResetTemplatesForTest();
    CoreTest::TearDown();
  }

  static constexpr std::uint16_t kWelq = 0xFFFF;
  static std::uint16_t PortOf(int index) { return static_cast<std::uint16_t>(index + 10); }

  // An on-line set with the DN (plain decimal), its port index + 10.
  SetDataBlock& Set(int index, std::uint32_t dn, Model model = InitCharacteristicsQ6104,
                    std::int16_t state = set_state::kOnLine) {
    SetTableGuard guard(SetTableLock);
    SetDataBlock& row = SetTable[static_cast<std::size_t>(index)];
    SetRowState(row, state);
    row.stimPort = PortOf(index);
    PortToSetVector[row.stimPort] = &row;
    row.dn = static_cast<std::int32_t>(DecimalToBcd(dn));
    row.hexdn = static_cast<std::int32_t>(dn);
    model(&row.setCharacteristics, 0, 2);
    const std::string shown = "DN: " + std::to_string(dn);
    std::memset(row.DNdisplay, 0, sizeof row.DNdisplay);
    std::memcpy(row.DNdisplay, shown.data(), std::min(shown.size(), sizeof row.DNdisplay - 1));
    if (HighestSetIndex < index) HighestSetIndex = static_cast<std::int16_t>(index);
    return row;
  }
  // The first `names.size()` records of the feature table.
  static void Features(const std::vector<std::pair<std::string, std::string>>& records) {
    SetTableGuard guard(SetTableLock);
    FeatureTable = {};
    for (std::size_t i = 0; i < records.size(); ++i) {
      std::string name = records[i].first;
      name.resize(kFeatureNameLength, ' ');
      std::memcpy(FeatureTable[i].name, name.data(), kFeatureNameLength);
      std::memcpy(FeatureTable[i].code, records[i].second.data(), std::min(records[i].second.size(), kFeatureCodeLength));
    }
    FeatureCount = records.size();
  }
  static void NumberedFeatures(int n) {
    std::vector<std::pair<std::string, std::string>> records;
    for (int i = 0; i < n; ++i) records.push_back({"Entry " + std::to_string(i), "*8" + std::to_string(i)});
    Features(records);
  }

  // What went to the sets since the last call, one message a line as the
  // trace shows it ("US0D[3]=> 17..." ).
  std::vector<std::string> Sent() { return TracedSetMessages(&seen_); }
  static bool Has(const std::vector<std::string>& lines, const std::string& what) {
    for (const std::string& l : lines) {
      if (l.find(what) != std::string::npos) return true;
    }
    return false;
  }
  // The bytes sent to the core on a port, in order (each key is one send).
  static std::vector<std::uint8_t> KeysOn(ZbmPeer& zbm, std::uint16_t port) {
    std::vector<std::uint8_t> out;
    while (auto r = zbm.Next()) {
      if (r->code == zbmwire::req::kSignalingDataSend && r->port == port) out.insert(out.end(), r->data.begin(), r->data.end());
    }
    return out;
  }
  static std::vector<std::vector<std::uint8_t>> WelqSends(ZbmPeer& zbm) {
    std::vector<std::vector<std::uint8_t>> out;
    while (auto r = zbm.Next()) {
      if (r->code == zbmwire::req::kSignalingDataSend && r->port == kWelq) out.push_back(r->data);
    }
    return out;
  }

  // A KEY message of the set: pressed or released.
  static std::vector<std::uint8_t> Key(int code, bool pressed = true) {
    return {0x99, 0x04, 0x00, static_cast<std::uint8_t>(code | (pressed ? 0x40 : 0x00))};
  }
  static void Press(int index, int code) {
    const std::vector<std::uint8_t> press = Key(code, true), release = Key(code, false);
    HandleServicesKey(index, press.data());
    HandleServicesKey(index, release.data());
  }

  std::uint64_t seen_ = 0;
};

}  // namespace kvt::vorx::testing

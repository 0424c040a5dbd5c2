#pragma once
// A private server for LEASECFG: its own root and registry, a management
// configuration file with the DHCP records, the DHCP server's tools as
// programs, the fake service control and a scripted adapter library.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "global.h"
#include "host.h"
#include "result.h"
#include "testsupport/temp_root.h"

namespace kvt::leasecfg {

class FakeNetkit : public Netkit {
 public:
  int GetIPAddr(const std::string& i, std::string* out) override { return Answer(addresses, i, out); }
  int GetIPMask(const std::string& i, std::string* out) override { return Answer(masks, i, out); }
  int GetQoSMPName(const std::string& i, std::string* out) override { return Answer(miniports, i, out); }
  int GetService(const std::string& r, std::string* out) override { return Answer(services, r, out); }
  std::map<std::string, std::string> addresses, masks, miniports, services;

 private:
  static int Answer(const std::map<std::string, std::string>& m, const std::string& k, std::string* out) {
    auto it = m.find(k);
    if (it == m.end()) return -1;
    *out = it->second;
    return 1;
  }
};

class LeaseFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  void Running(bool running);
  int Set(const std::string& record, const std::string& field, const std::string& value);
  std::string Get(const std::string& record, const std::string& field, int* result = nullptr);
  // Defines an option in the server's configuration (data type of the block).
  static void Define(int number, std::uint32_t type, std::uint32_t multiple = 0);
  std::uint32_t Dword(const std::string& key, const std::string& name);
  bool Exists(const std::string& key);
  std::string Record(const std::string& record, const std::string& key);
  void SetRecord(const std::string& record, const std::string& key, const std::string& value);
  // The tool calls since the last look, each as its argument vector.
  std::vector<std::vector<std::string>> NewCalls();

  testsupport::TempRoot root_;
  FakeNetkit netkit_;
  Host saved_;
  std::size_t seen_calls_ = 0;
};

// Every field of a scope record.
extern const char* const kScopeFields;

}  // namespace kvt::leasecfg

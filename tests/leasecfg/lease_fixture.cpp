/*
 * Gives each test its own configuration file, registry and host functions, and puts the
 * process-wide state back afterwards. SetUp() writes the records, swaps the global host for one
 * that points at the fake adapter library, defines the basic options and leaves the service
 * stopped. The helpers wrap the record, scope and registry calls so that tests can pass plain
 * values. NewCalls() keeps a position in the recorded tool calls and returns what was added since.
 */
#include "lease_fixture.h"

#include <cstdlib>
#include <fstream>

#include "platform/registry.h"
#include "records.h"
#include "reg.h"
#include "scope_fields.h"
#include "sim/dhcp/dhcp_server.h"
#include "test_seed.h"
#include "texts.h"
#include "value_block.h"

namespace kvt::leasecfg {

// Shared by the LAN template, both LAN records and the remote template, so that their field lists
// cannot drift apart.
const char* const kScopeFields =
    "ScopeInfo,DelScope,ModScope,DelMulti,Del,Status,RList,CList,VList1,VList2,VList3,VList4,VList5,VList6,"
    "VList7,VList8,VList9,VList10,Reconcile,EList,OList,Export,Import,Name,Description,LList";

void LeaseFixture::SetUp() {
  // Closes the registry database left open by earlier code, so that the next access opens one for
  // this test.
  registry::CloseDatabase();
  saved_ = TheHost();
  std::filesystem::create_directories(root_.path() / "config");
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // anything reads it. The DHCP section has no Components key: the first start has to write it.
  std::ofstream(root_.path() / "config" / "subsys.cfg")
      << "; management configuration\n"
      << "[IP]\nComponents=IP-WAN1,IP-LAN1,IP-LAN2\n"
      << "[DHCP]\nFields=OList,DelMulti,Del,Status,Descr,Ver,Mode,ReSync\nOList=O3,O6,O15,O44,O128,O191\n"
      << "[DHCP-LAN]\nFields=" << kScopeFields << "\nOList=O3,O6,O15,O44,O51\nssName=\n"
      << "[DHCP-LAN1]\nFields=" << kScopeFields << "\nOList=O3,O6,O15,O44,O51\n"
      << "[DHCP-LAN2]\nFields=" << kScopeFields << "\nOList=O3,O6,O15,O44,O51\n"
      << "[DHCP-RM-GLOBAL]\nFields=Add,Del\nOList=O3,O6,O44,O51\nComponents=\n"
      << "[DHCP-RM-SCOPE]\nFields=" << kScopeFields << "\nOList=O3,O6,O15,O44,O51\n";
  ::setenv("KVT_SERVICE_CONTROL", "fake", 1);
  ::setenv("KVT_TOOL_DIR", testsupport::BinDir().c_str(), 1);
  // The host keeps a pointer to a member of this fixture, so it must not outlive the test.
  // TearDown() puts the saved one back.
  TheHost() = Host{&netkit_};
  ResetGlobalState();
  // Options 128, 151 and 191 are left out here; tests that need them define them.
  Define(3, block::kAddress, 1);
  Define(6, block::kAddress, 1);
  Define(15, block::kString);
  Define(44, block::kAddress, 1);
  Define(51, block::kDword);
  Running(false);
}

void LeaseFixture::TearDown() {
  TheHost() = saved_;
  ResetGlobalState();
  ::unsetenv("KVT_SERVICE_CONTROL");
  ::unsetenv("KVT_TOOL_DIR");
  registry::CloseDatabase();
}

std::string LeaseFixture::Record(const std::string& record, const std::string& key) {
  return RecordValue(record, key);
}

void LeaseFixture::SetRecord(const std::string& record, const std::string& key, const std::string& value) {
  SetRecordValue(record, key, value);
}

void LeaseFixture::Running(bool running) { sim::dhcp::SetServiceRunning(running); }

int LeaseFixture::Set(const std::string& record, const std::string& field, const std::string& value) {
  // The callee gets a copy, and whatever it writes there is lost. Tests that check a returned
  // message must call the function themselves.
  std::string b = value;
  return SetScopeInfoExport(record, field, &b);
}

std::string LeaseFixture::Get(const std::string& record, const std::string& field, int* result) {
  std::string b;
  int r = GetScopeInfoExport(record, field, &b);
  if (result) *result = r;
  return b;
}

void LeaseFixture::Define(int number, std::uint32_t type, std::uint32_t multiple) {
  testing::DefineOption(number, type, multiple);
}

std::uint32_t LeaseFixture::Dword(const std::string& key, const std::string& name) {
  // A marker for a missing value: the read leaves it in place, so a test can tell "not there" from
  // a stored 0.
  std::uint32_t v = 0xDEADBEEF;
  reg::ReadDword(key, name, &v);
  return v;
}

bool LeaseFixture::Exists(const std::string& key) { return reg::KeyExists(key); }

std::vector<std::vector<std::string>> LeaseFixture::NewCalls() {
  auto all = sim::dhcp::Calls();
  // With one call seen and seven recorded, this copies the last six. The min() keeps the start
  // inside the list: if it became shorter than the position, the result is empty.
  std::vector<std::vector<std::string>> fresh(all.begin() + static_cast<long>(std::min(seen_calls_, all.size())),
                                               all.end());
  seen_calls_ = all.size();
  return fresh;
}

}  // namespace kvt::leasecfg

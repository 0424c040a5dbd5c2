#pragma once
// Runs a test inside private network, UTS and mount namespaces laid out by
// the kvt-netns script beside this folder: its own host name, addresses,
// hosts file and routes. The test re-runs itself there:
//
//   TEST(Suite, Name) {
//     KVT_IN_NET_NAMESPACE(layout);   // outside: runs this test inside, reports, returns
//     ... checks that see the namespace ...
//   }
//
// Programs started by a test can be run inside with Script() directly.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace kvt::nettest {

struct Layout {
  std::string host_name;
  std::vector<std::string> devices;                            // Ethernet-like devices to make
  std::vector<std::pair<std::string, std::string>> addresses;  // (device, "10.7.0.1/24"), in order
  std::vector<std::pair<std::string, std::string>> hosts;      // (address, name) lines of the hosts file
  std::string gateway;                                         // default route, when not empty
  std::string gateway_device;
};

// The kvt-netns arguments that make the layout (before "--").
std::vector<std::string> Arguments(const Layout& layout);

// The script, in the source tree this was built from.
std::filesystem::path Script();

// True inside a namespace that kvt-netns made.
bool Inside();

struct Outcome {
  enum Kind { kInside, kPassed, kFailed, kSkipped } kind;
  std::string detail;
};

// Inside: kInside. Outside: runs the current test again inside a namespace
// with `layout`, its output going to ours, and tells how it went; kSkipped
// when namespaces cannot be made here.
Outcome RunCurrentTestInside(const Layout& layout);

}  // namespace kvt::nettest

#define KVT_IN_NET_NAMESPACE(layout)                                                               \
  do {                                                                                             \
    const ::kvt::nettest::Outcome kvt_outcome = ::kvt::nettest::RunCurrentTestInside(layout);      \
    if (kvt_outcome.kind == ::kvt::nettest::Outcome::kSkipped) GTEST_SKIP() << kvt_outcome.detail; \
    if (kvt_outcome.kind == ::kvt::nettest::Outcome::kFailed) FAIL() << kvt_outcome.detail;        \
    if (kvt_outcome.kind == ::kvt::nettest::Outcome::kPassed) return;                              \
  } while (false)

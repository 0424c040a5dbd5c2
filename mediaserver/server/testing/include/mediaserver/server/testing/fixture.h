#pragma once
// The fixture of server/'s unit tests and of those above it: CoreTest with
// the client table afresh, no handler of an upper library yet (a test above
// the server registers the ones it needs), and an internal client whose
// messages the test collects.

#include <mutex>
#include <span>
#include <string_view>
#include <vector>

#include "mediaserver/core/testing/fixture.h"
#include "mediaserver/server/client.h"
#include "mediaserver/server/dispatch.h"
#include "mediaserver/server/pipe_server.h"

namespace kvt::zbm::testing {

// What the internal client received.
inline std::vector<Bytes>& Received() {
  static std::vector<Bytes> received;
  return received;
}
inline int Collect(std::span<const std::uint8_t> message) {
  Received().emplace_back(message.begin(), message.end());
  return 0;
}

class ServerTest : public CoreTest {
 protected:
  void SetUp() override {
    ClientTableInit();
    RequestHandlersReset();
    ClientHooksReset();
    CoreTest::SetUp();
    Received().clear();
  }

  void TearDown() override {
    PipeServerStop();
    InternalClientClear();
    CoreTest::TearDown();
  }

  // The internal client, collecting what it receives.
  static void SetUpInternal(std::uint16_t kind = 0, std::string_view name = "tester") {
    InternalClientSetUp(kind, name, &Collect);
  }
};

}  // namespace kvt::zbm::testing

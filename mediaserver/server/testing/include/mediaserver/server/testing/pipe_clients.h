#pragma once
// Clients on the real pipe for the tests above the server: connect and
// identify, ask and wait for the answer, find a client's record.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "mediaserver/server/client.h"
#include "mediaserver/server/pipe_server.h"
#include "mediaserver/testsupport/client.h"
#include "outside/zbm_wire.h"

namespace kvt::zbm::testing {

class PipeClients {
 public:
  ~PipeClients() {
    if (serving_) PipeServerStop();
  }

  // A connected client that identified as `file`; once a first request is
  // answered the identification has been handled.
  std::unique_ptr<zbmtest::Client> Connect(const std::string& file) {
    if (!serving_) {
      EXPECT_EQ(PipeServerStart(), 0);
      serving_ = true;
    }
    auto client = std::make_unique<zbmtest::Client>();
    EXPECT_EQ(client->Connect(), 0u);
    EXPECT_EQ(client->Identify(file), 0u);
    Ask(*client, zbmwire::req::kSignalingChannelQuery, {0, 0});
    return client;
  }
  static ClientRecord* Record(const std::string& file) {
    for (ClientRecord& c : g_clients) {
      if (c.connected.load() != 0 && c.display_name.Get() == file) return &c;
    }
    return nullptr;
  }
  static std::uint16_t Index(const std::string& file) {
    const ClientRecord* record = Record(file);
    if (record == nullptr) {
      ADD_FAILURE() << "no client " << file;
      return 0xFFFF;
    }
    return record->index;
  }
  zbmtest::Answer Ask(zbmtest::Client& client, std::uint16_t code, const std::vector<std::uint8_t>& payload) {
    const std::uint32_t id = ++request_id_;
    zbmtest::Answer answer;
    EXPECT_EQ(client.Request(code, id, payload), 0u);
    std::optional<zbmtest::Bytes> message = client.WaitResponse(zbmwire::ResponseCode(code), id, 3000);
    EXPECT_TRUE(message) << "no answer to " << code;
    if (message) {
      EXPECT_TRUE(zbmtest::ParseResponse(*message, &answer));
    }
    return answer;
  }
  void Stop() {
    if (serving_) PipeServerStop();
    serving_ = false;
  }

 private:
  bool serving_ = false;
  std::uint32_t request_id_ = 0;
};

}  // namespace kvt::zbm::testing

#pragma once
// ZebApi's requests behind an interface: the ZebApi functions of zebapi.h
// go to the client in use, which is the pipe's own unless a test put
// another in its place (zebapitest/recording_client.h records every call
// and hands the events a test makes to the callback).

#include <cstdint>

#include "outside/zebapi.h"

namespace kvt::zebapi {

class Client {
 public:
  virtual ~Client() = default;
  virtual err::Code Connect(const char* host, ZbmEventCallback callback) = 0;
  virtual err::Code Disconnect() = 0;
  virtual err::Code SwitchConfiguration(std::uint32_t request_id) = 0;
  virtual err::Code OpenSignalingChannel(std::uint32_t request_id, std::uint32_t channel_kind) = 0;
  virtual err::Code ReleasePort(std::uint32_t request_id, std::uint16_t port) = 0;
  virtual err::Code ConfigureWelqChannel(std::uint32_t request_id, std::uint16_t welq_port,
                                         const std::uint8_t ranges[zbmwire::kWelqRangesSize]) = 0;
  virtual err::Code SendData(std::uint32_t request_id, std::uint16_t port, const void* bytes,
                             std::uint16_t length) = 0;
  virtual err::Code UpdateMediaEndpoint(std::uint32_t request_id, std::uint16_t port, const char* status_text,
                                        const void* record) = 0;
};

// The client of ZebManager's pipe.
Client& PipeClient();
// Puts `client` in the pipe client's place for every ZebApi function; null
// puts the pipe client back. The caller keeps `client` alive while it is in
// use.
void UseClient(Client* client);

}  // namespace kvt::zebapi

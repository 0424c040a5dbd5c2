#pragma once
// A ZebApi client that writes nothing anywhere: while it lives, every ZebApi
// request is recorded here and answered with the result a test set (0 by
// default), and the events a test makes reach the callback given to
// connect, on the test's own thread. For unit tests that need no pipe.

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "outside/zebapi_client.h"

namespace kvt::zebapi::testing {

struct Call {
  enum class Kind {
    kConnect,
    kDisconnect,
    kSwitchConfiguration,
    kOpenSignalingChannel,
    kReleasePort,
    kConfigureWelqChannel,
    kSendData,
    kUpdateMediaEndpoint,
  };
  Kind kind = Kind::kConnect;
  std::uint32_t request_id = 0;
  std::uint32_t value = 0;         // the channel kind, or the port
  std::vector<std::uint8_t> data;  // bytes sent, WELQ ranges, media-endpoint record
  std::string text;                // the host, or the status text
  bool operator==(const Call&) const = default;
};

class RecordingClient final : public Client {
 public:
  RecordingClient();  // in use from here on
  ~RecordingClient() override;
  RecordingClient(const RecordingClient&) = delete;
  RecordingClient& operator=(const RecordingClient&) = delete;

  // The calls so far, oldest first; Next takes the oldest one out.
  std::vector<Call> Calls() const;
  std::optional<Call> Next();
  void Clear();
  // What calls of a kind answer from now on.
  void SetResult(Call::Kind kind, err::Code result);
  // Hands an event to the connected callback: its result, or 233 while not
  // connected.
  int Deliver(const ZbmEvent& event);

  err::Code Connect(const char* host, ZbmEventCallback callback) override;
  err::Code Disconnect() override;
  err::Code SwitchConfiguration(std::uint32_t request_id) override;
  err::Code OpenSignalingChannel(std::uint32_t request_id, std::uint32_t channel_kind) override;
  err::Code ReleasePort(std::uint32_t request_id, std::uint16_t port) override;
  err::Code ConfigureWelqChannel(std::uint32_t request_id, std::uint16_t welq_port,
                                 const std::uint8_t ranges[zbmwire::kWelqRangesSize]) override;
  err::Code SendData(std::uint32_t request_id, std::uint16_t port, const void* bytes,
                     std::uint16_t length) override;
  err::Code UpdateMediaEndpoint(std::uint32_t request_id, std::uint16_t port, const char* status_text,
                                const void* record) override;

 private:
  err::Code Record(Call call);

  mutable std::mutex mutex_;
  std::deque<Call> calls_;                   // guarded by mutex_
  std::map<Call::Kind, err::Code> results_;  // guarded by mutex_
  ZbmEventCallback callback_ = nullptr;      // guarded by mutex_
};

}  // namespace kvt::zebapi::testing

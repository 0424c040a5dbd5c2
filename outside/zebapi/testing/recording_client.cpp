/*
 * Registers itself through UseClient on construction and clears that on destruction. Each
 * overridden request packs its arguments into a Call; Record queues it and picks the answer set
 * for its kind. Bytes and texts are copied, so a test can inspect them after the caller's buffers
 * are gone. Connect and Disconnect also set and clear the callback that Deliver uses.
 */
#include "zebapitest/recording_client.h"

namespace kvt::zebapi::testing {

RecordingClient::RecordingClient() { UseClient(this); }
RecordingClient::~RecordingClient() { UseClient(nullptr); }

std::vector<Call> RecordingClient::Calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return {calls_.begin(), calls_.end()};
}

std::optional<Call> RecordingClient::Next() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (calls_.empty()) return std::nullopt;
  Call call = std::move(calls_.front());
  calls_.pop_front();
  return call;
}

void RecordingClient::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Set results and the callback stay in force.
  calls_.clear();
}

void RecordingClient::SetResult(Call::Kind kind, err::Code result) {
  std::lock_guard<std::mutex> lock(mutex_);
  results_[kind] = result;
}

int RecordingClient::Deliver(const ZbmEvent& event) {
  ZbmEventCallback callback = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    callback = callback_;
  }
  // Runs with mutex_ released, so the callback may make requests on this client, which lock the
  // same non-recursive mutex.
  return callback != nullptr ? callback(&event) : static_cast<int>(err::kPipeNotConnected);
}

err::Code RecordingClient::Record(Call call) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto result = results_.find(call.kind);
  // Queued whatever the answer, so a request set to fail still shows up in Calls; a kind with no
  // set result gives kSuccess.
  calls_.push_back(std::move(call));
  return result != results_.end() ? result->second : err::kSuccess;
}

err::Code RecordingClient::Connect(const char* host, ZbmEventCallback callback) {
  const err::Code rc = Record({Call::Kind::kConnect, 0, 0, {}, host != nullptr ? host : ""});
  // A Connect set to fail leaves any earlier callback in place.
  if (rc == 0) {
    std::lock_guard<std::mutex> lock(mutex_);
    callback_ = callback;
  }
  return rc;
}

err::Code RecordingClient::Disconnect() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Cleared whatever result is set for kDisconnect, so Deliver gives kPipeNotConnected even
    // after a Disconnect that reports failure.
    callback_ = nullptr;
  }
  return Record({Call::Kind::kDisconnect, 0, 0, {}, ""});
}

err::Code RecordingClient::SwitchConfiguration(std::uint32_t request_id) {
  return Record({Call::Kind::kSwitchConfiguration, request_id, 0, {}, ""});
}

err::Code RecordingClient::OpenSignalingChannel(std::uint32_t request_id, std::uint32_t channel_kind) {
  return Record({Call::Kind::kOpenSignalingChannel, request_id, channel_kind, {}, ""});
}

err::Code RecordingClient::ReleasePort(std::uint32_t request_id, std::uint16_t port) {
  return Record({Call::Kind::kReleasePort, request_id, port, {}, ""});
}

err::Code RecordingClient::ConfigureWelqChannel(std::uint32_t request_id, std::uint16_t welq_port,
                                                const std::uint8_t ranges[zbmwire::kWelqRangesSize]) {
  std::vector<std::uint8_t> data;
  if (ranges != nullptr) data.assign(ranges, ranges + zbmwire::kWelqRangesSize);
  return Record({Call::Kind::kConfigureWelqChannel, request_id, welq_port, std::move(data), ""});
}

err::Code RecordingClient::SendData(std::uint32_t request_id, std::uint16_t port, const void* bytes,
                                    std::uint16_t length) {
  const auto* b = static_cast<const std::uint8_t*>(bytes);
  std::vector<std::uint8_t> data;
  // Null bytes are recorded as empty data whatever the length: null with length 3 gives a Call
  // with no bytes.
  if (b != nullptr) data.assign(b, b + length);
  return Record({Call::Kind::kSendData, request_id, port, std::move(data), ""});
}

err::Code RecordingClient::UpdateMediaEndpoint(std::uint32_t request_id, std::uint16_t port, const char* status_text,
                                               const void* record) {
  const auto* b = static_cast<const std::uint8_t*>(record);
  std::vector<std::uint8_t> data;
  // No length comes with the record, so a non-null pointer must have kStimDetailsSize readable
  // bytes behind it.
  if (b != nullptr) data.assign(b, b + zbmwire::kStimDetailsSize);
  return Record({Call::Kind::kUpdateMediaEndpoint, request_id, port, std::move(data),
                 status_text != nullptr ? status_text : ""});
}

}  // namespace kvt::zebapi::testing

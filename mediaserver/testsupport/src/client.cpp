/*
 * Sends requests to the pipe and sorts what comes back. Every receive goes through ReadNew, and
 * WaitFor queues the messages its caller did not ask for, so a later Read, WaitFor or Drain still
 * finds them in order. Connect comes first; without a connection, sends fail and reads return only
 * what is kept.
 */
#include "mediaserver/testsupport/client.h"

#include <algorithm>

namespace kvt::zbmtest {

err::Code Client::Connect(int wait_ms) {
  // Reconnecting starts clean: messages kept from the previous connection must not answer a new
  // wait.
  Close();
  return pipe::Connect(zbmwire::kPipeName, pipe::Mode::kMessage, wait_ms, &conn_);
}

void Client::Close() {
  if (conn_) conn_->Close();
  conn_.reset();
  kept_.clear();
}

err::Code Client::SendRaw(std::span<const std::uint8_t> bytes) {
  if (!conn_) return err::kPipeNotConnected;
  return conn_->Write(bytes.data(), bytes.size(), 2000);
}

err::Code Client::Request(std::uint16_t code, std::uint32_t request_id, std::span<const std::uint8_t> payload) {
  Bytes message;
  if (err::Code rc = zbmwire::EncodeRequest(code, request_id, payload, &message); rc != 0) return rc;
  return SendRaw(message);
}

err::Code Client::Identify(std::string_view file_name, std::string_view machine_name) {
  Bytes payload;
  zbmwire::EncodeClientIdentification(file_name, machine_name, &payload);
  return Request(zbmwire::req::kClientIdentify, 0, payload);
}

std::optional<Bytes> Client::ReadNew(int timeout_ms) {
  if (!conn_) return std::nullopt;
  // Sized for the largest message, then cut to the bytes received.
  Bytes buffer(zbmwire::kMaxMessage);
  std::size_t got = 0;
  // A timeout and a broken pipe look the same to the caller.
  if (conn_->Read(buffer.data(), buffer.size(), &got, timeout_ms) != 0) return std::nullopt;
  buffer.resize(got);
  return buffer;
}

std::optional<Bytes> Client::Read(int timeout_ms) {
  if (!kept_.empty()) {
    Bytes front = std::move(kept_.front());
    kept_.pop_front();
    return front;
  }
  return ReadNew(timeout_ms);
}

std::optional<Bytes> Client::WaitFor(const std::function<bool(const Bytes&)>& match, int timeout_ms) {
  for (auto it = kept_.begin(); it != kept_.end(); ++it) {
    if (match(*it)) {
      Bytes found = std::move(*it);
      kept_.erase(it);
      return found;
    }
  }
  // One deadline covers the whole wait, so a stream of unwanted messages cannot prolong it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    // The cast truncates towards zero, so a timeout of 0 normally still makes one read with 0 ms
    // left and picks up a message already there.
    if (left < 0) return std::nullopt;
    std::optional<Bytes> message = ReadNew(static_cast<int>(left));
    if (!message) return std::nullopt;
    if (match(*message)) return message;
    kept_.push_back(std::move(*message));
  }
}

std::optional<Bytes> Client::WaitResponse(std::uint16_t response_code, std::uint32_t request_id, int timeout_ms) {
  return WaitFor(
      [&](const Bytes& m) {
        Answer a;
        return ParseResponse(m, &a) && a.code == response_code && a.request_id == request_id;
      },
      timeout_ms);
}

std::optional<Bytes> Client::WaitNotice(std::uint16_t code, int timeout_ms) {
  return WaitFor([code](const Bytes& m) { return NoticeCode(m) == code; }, timeout_ms);
}

// The timeout starts afresh for each read: Drain ends after timeout_ms of silence, not timeout_ms
// after the call.
std::vector<Bytes> Client::Drain(int timeout_ms) {
  std::vector<Bytes> out(std::make_move_iterator(kept_.begin()), std::make_move_iterator(kept_.end()));
  kept_.clear();
  while (std::optional<Bytes> message = ReadNew(timeout_ms)) out.push_back(std::move(*message));
  return out;
}

// On failure `out` is left untouched. The payload is copied, so the answer does not depend on the
// message's lifetime.
bool ParseResponse(const Bytes& message, Answer* out) {
  zbmwire::Response response;
  if (zbmwire::DecodeResponse(message, &response) != 0) return false;
  out->code = response.code;
  out->request_id = response.request_id;
  out->result = response.result;
  out->payload.assign(response.payload.begin(), response.payload.end());
  return true;
}

std::uint16_t NoticeCode(const Bytes& message) {
  zbmwire::Notice notice;
  return zbmwire::DecodeNotice(message, &notice) == 0 ? notice.code : 0;
}

Bytes NoticePayload(const Bytes& message) {
  zbmwire::Notice notice;
  if (zbmwire::DecodeNotice(message, &notice) != 0) return {};
  return Bytes(notice.payload.begin(), notice.payload.end());
}

}  // namespace kvt::zbmtest

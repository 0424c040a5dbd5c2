#pragma once
// A client of ZebManager's pipe for tests and benchmarks: raw messages in
// both directions, so that malformed requests can be sent too, and waits for
// a given response or notice that keep whatever else arrives meanwhile.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "outside/zbm_wire.h"
#include "platform/errors.h"
#include "platform/pipe.h"

namespace kvt::zbmtest {

using Bytes = std::vector<std::uint8_t>;

class Client {
 public:
  // Waits up to `wait_ms` for a free instance.
  err::Code Connect(int wait_ms = 5000);
  void Close();
  bool connected() const { return conn_ != nullptr; }
  pipe::Connection* connection() { return conn_.get(); }

  // Writes the bytes as one message, whatever they hold.
  err::Code SendRaw(std::span<const std::uint8_t> bytes);
  err::Code Request(std::uint16_t code, std::uint32_t request_id, std::span<const std::uint8_t> payload = {});
  // Request 0x00 with the file name and, when given, the machine name.
  err::Code Identify(std::string_view file_name, std::string_view machine_name = {});

  // The next message (kept ones first); nullopt when none came in time or
  // the pipe broke.
  std::optional<Bytes> Read(int timeout_ms);
  // The first message, kept or new, that `match` accepts; the others stay
  // kept in order.
  std::optional<Bytes> WaitFor(const std::function<bool(const Bytes&)>& match, int timeout_ms);
  std::optional<Bytes> WaitResponse(std::uint16_t response_code, std::uint32_t request_id, int timeout_ms);
  std::optional<Bytes> WaitNotice(std::uint16_t code, int timeout_ms);
  // The messages kept so far, and those readable within `timeout_ms`.
  std::vector<Bytes> Drain(int timeout_ms);

 private:
  std::optional<Bytes> ReadNew(int timeout_ms);

  std::unique_ptr<pipe::Connection> conn_;
  std::deque<Bytes> kept_;
};

// Fields of a received response; false when the bytes are not one.
struct Answer {
  std::uint16_t code = 0;
  std::uint32_t request_id = 0;
  std::uint32_t result = 0;
  Bytes payload;
};
bool ParseResponse(const Bytes& message, Answer* out);
// The notice's code, 0 when the bytes are not a notice.
std::uint16_t NoticeCode(const Bytes& message);
Bytes NoticePayload(const Bytes& message);

}  // namespace kvt::zbmtest

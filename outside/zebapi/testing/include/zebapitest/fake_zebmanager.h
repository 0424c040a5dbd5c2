#pragma once
// A stand-in for ZebManager's end of the pipe in ZebApi's tests: it accepts
// clients, shows the bytes each one wrote and sends whatever a test scripts.
// It knows only the wire format; it serves nothing.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "outside/zbm_wire.h"
#include "platform/pipe.h"

namespace kvt::zebapi::testing {

using Message = std::vector<std::uint8_t>;

class FakeClient {
 public:
  explicit FakeClient(std::unique_ptr<pipe::Connection> connection) : connection_(std::move(connection)) {}

  // The next message the client wrote, whole; nothing on time-out or when
  // the client has closed.
  std::optional<Message> Next(int timeout_ms = 5000);
  // Waits until the client has closed its end; false on time-out or when it
  // wrote something instead.
  bool WaitClosed(int timeout_ms = 5000);

  // Writes bytes exactly as given, consistent or not.
  bool SendRaw(const Message& message);
  bool SendResponse(std::uint16_t code, std::uint32_t request_id, std::uint32_t result,
                    const Message& payload = {});
  bool SendNotice(std::uint16_t code, const Message& payload = {});
  // ZebManager drops the client: its end closes.
  void Drop() { connection_->Close(); }

 private:
  std::unique_ptr<pipe::Connection> connection_;
};

// Like ZebManager's listening instances, it admits clients all the time, on a
// thread of its own; a test takes them in the order they came.
class FakeZebManager {
 public:
  explicit FakeZebManager(unsigned instances = 31);
  ~FakeZebManager();
  bool serving() const { return server_ != nullptr; }
  // The next client, or null when none came in time.
  std::unique_ptr<FakeClient> Accept(int timeout_ms = 5000);
  // The next client, its identification request read; the request is given
  // back through `identification` when asked for.
  std::unique_ptr<FakeClient> AcceptIdentified(Message* identification = nullptr);

 private:
  std::unique_ptr<pipe::Server> server_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<std::unique_ptr<pipe::Connection>> waiting_;  // guarded by mutex_
  std::thread acceptor_;
};

}  // namespace kvt::zebapi::testing

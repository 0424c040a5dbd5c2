/*
 * Plays the server end of the pipe for tests: one thread admits connections and queues them, while
 * the test's thread takes them out and exchanges messages over them. Both threads share the queue
 * `waiting_` under `mutex_`, and `arrived_` wakes a test that waits for a client. A connection
 * moves from the queue into a FakeClient, which then owns it.
 */
#include "zebapitest/fake_zebmanager.h"

namespace kvt::zebapi::testing {

std::optional<Message> FakeClient::Next(int timeout_ms) {
  Message buffer(pipe::kMaxMessage);
  std::size_t got = 0;
  if (connection_->Read(buffer.data(), buffer.size(), &got, timeout_ms) != 0) return std::nullopt;
  buffer.resize(got);
  return buffer;
}

bool FakeClient::WaitClosed(int timeout_ms) {
  std::uint8_t byte;
  std::size_t got = 0;
  // Data, a time-out and any other error all give false.
  return connection_->Read(&byte, sizeof byte, &got, timeout_ms) == err::kBrokenPipe;
}

bool FakeClient::SendRaw(const Message& message) {
  return connection_->Write(message.data(), message.size(), 2000) == 0;
}

bool FakeClient::SendResponse(std::uint16_t code, std::uint32_t request_id, std::uint32_t result,
                              const Message& payload) {
  Message message;
  return zbmwire::EncodeResponse(code, request_id, result, payload, &message) == 0 && SendRaw(message);
}

bool FakeClient::SendNotice(std::uint16_t code, const Message& payload) {
  Message message;
  return zbmwire::EncodeNotice(code, payload, &message) == 0 && SendRaw(message);
}

FakeZebManager::FakeZebManager(unsigned instances) {
  pipe::ServerOptions options;
  options.max_instances = instances;
  options.in_buffer = 8192;
  options.out_buffer = 61440;
  options.log = [](std::string_view) {};
  if (pipe::Server::Create(zbmwire::kPipeName, options, &server_) != 0) {
    // With no server, serving() is false, no thread starts and the destructor has nothing to join.
    server_.reset();
    return;
  }
  acceptor_ = std::thread([this] {
    for (;;) {
      std::unique_ptr<pipe::Connection> connection;
      err::Code rc = server_->Accept(pipe::kInfinite, &connection);
      if (rc == err::kOperationAborted) return;
      if (rc != 0) continue;
      {
        std::lock_guard<std::mutex> guard(mutex_);
        waiting_.push_back(std::move(connection));
      }
      arrived_.notify_all();
    }
  });
}

FakeZebManager::~FakeZebManager() {
  if (!server_) return;
  // Cancel has to precede the join: the acceptor waits without a time limit and leaves its loop
  // only on kOperationAborted.
  server_->Cancel();
  acceptor_.join();
}

std::unique_ptr<FakeClient> FakeZebManager::Accept(int timeout_ms) {
  std::unique_lock<std::mutex> guard(mutex_);
  if (!arrived_.wait_for(guard, std::chrono::milliseconds(timeout_ms), [this] { return !waiting_.empty(); }))
    return nullptr;
  auto client = std::make_unique<FakeClient>(std::move(waiting_.front()));
  waiting_.pop_front();
  return client;
}

std::unique_ptr<FakeClient> FakeZebManager::AcceptIdentified(Message* identification) {
  auto client = Accept();
  if (!client) return nullptr;
  // Both waits use their 5000 ms defaults, so this can take about 10 s; a client that sends
  // nothing is destroyed here.
  std::optional<Message> first = client->Next();
  if (!first) return nullptr;
  if (identification != nullptr) *identification = *first;
  return client;
}

}  // namespace kvt::zebapi::testing

/*
 * Plays the server end of the pipe with threads: one accepts clients and starts a reader for each,
 * and the readers decode requests into a single journal that tests copy or wait on. One mutex
 * guards the journal and the client list, and a condition variable wakes waiters after an entry is
 * added. On destruction the acceptor is stopped before the clients are dropped, so none can be
 * added behind the cleanup.
 */
#include "fake_zebmanager.h"

#include <algorithm>

namespace kvt::vorxtest {

FakeZebManager::FakeZebManager() {
  pipe::ServerOptions options;
  options.max_instances = 31;
  options.log = [](std::string_view) {};
  if (pipe::Server::Create(zbmwire::kPipeName, options, &server_) != 0) {
    // An empty server_ is how serving() reports the failure; no thread is started then.
    server_.reset();
    return;
  }
  acceptor_ = std::thread([this] { AcceptClients(); });
}

void FakeZebManager::AcceptClients() {
  std::unique_ptr<pipe::Connection> connection;
  err::Code rc;
  while ((rc = server_->Accept(pipe::kInfinite, &connection)) != err::kOperationAborted) {
    if (rc != 0) continue;
    std::lock_guard<std::mutex> lock(mutex_);
    // The raw pointer is taken before the move and stays valid, because DropClients joins the
    // reader before the connection is destroyed.
    pipe::Connection* taken = connection.get();
    clients_.push_back({std::move(connection), std::thread([this, taken] { Read(taken); })});
  }
}

FakeZebManager::~FakeZebManager() {
  if (!server_) return;
  server_->Cancel();
  acceptor_.join();
  DropClients();
}

void FakeZebManager::Read(pipe::Connection* connection) {
  std::vector<std::uint8_t> buffer(zbmwire::kMaxRequest + 1);
  for (;;) {
    std::size_t got = 0;
    err::Code rc = connection->Read(buffer.data(), buffer.size(), &got, pipe::kInfinite);
    if (rc != 0) return;  // closed, or a message longer than any request
    zbmwire::Request request;
    if (zbmwire::DecodeRequest({buffer.data(), got}, &request) != 0) continue;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      journal_.push_back({request.code, request.request_id, {request.payload.begin(), request.payload.end()}});
    }
    changed_.notify_all();
  }
}

std::vector<SeenRequest> FakeZebManager::Journal() {
  std::lock_guard<std::mutex> lock(mutex_);
  return journal_;
}

bool FakeZebManager::WaitForRequests(std::uint16_t code, std::size_t count, int timeout_ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Requests already in the journal count too.
  return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
    return static_cast<std::size_t>(std::count_if(journal_.begin(), journal_.end(),
                                                  [&](const SeenRequest& r) { return r.code == code; })) >= count;
  });
}

void FakeZebManager::DropClients() {
  std::list<Client> clients;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The readers are joined outside the lock, since a reader may need it to finish its journal
    // entry.
    clients.swap(clients_);
  }
  for (Client& c : clients) {
    c.connection->Cancel();
    c.reader.join();
    c.connection->Close();
  }
}

}  // namespace kvt::vorxtest

#pragma once
// ZebManager's end of the pipe as VORX's process tests need it: it takes
// VORX's connection, keeps a journal of every request VORX makes and can
// send a notice or close the pipe. It answers nothing by itself.

#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "outside/zbm_wire.h"
#include "platform/pipe.h"

namespace kvt::vorxtest {

struct SeenRequest {
  std::uint16_t code = 0;
  std::uint32_t request_id = 0;
  std::vector<std::uint8_t> payload;
};

class FakeZebManager {
 public:
  // Serves the pipe in the current KVT_ROOT.
  FakeZebManager();
  ~FakeZebManager();
  FakeZebManager(const FakeZebManager&) = delete;
  FakeZebManager& operator=(const FakeZebManager&) = delete;

  bool serving() const { return server_ != nullptr; }
  // Every request so far, in the order they came.
  std::vector<SeenRequest> Journal();
  // Waits until `count` requests with the code have come.
  bool WaitForRequests(std::uint16_t code, std::size_t count, int timeout_ms);
  // Closes the pipe of every client, as a ZebManager that goes away does.
  void DropClients();

 private:
  struct Client {
    std::unique_ptr<pipe::Connection> connection;
    std::thread reader;
  };
  void AcceptClients();
  // Keeps a journal of one client's requests until its pipe closes.
  void Read(pipe::Connection* connection);

  std::unique_ptr<pipe::Server> server_;
  std::thread acceptor_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<SeenRequest> journal_;  // guarded by mutex_
  std::list<Client> clients_;         // guarded by mutex_
};

}  // namespace kvt::vorxtest

#pragma once
// A stand-in for VORX's side of the OAM pipe, for tests: it serves
// "HVO-PELIVOX" under the current KVT_ROOT, keeps every request it reads,
// answers status requests with a scripted status and the set list in chunks
// of at most 10 records with more and next, and can misbehave on purpose.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <condition_variable>
#include <string>
#include <thread>
#include <vector>

#include "platform/pipe.h"

namespace voicecfgtest {

enum class Fault {
  kNone,
  kNoAnswer,      // reads the request and never answers
  kSlowAnswer,    // answers after the slow delay
  kShortReply,    // a 6-byte reply of the right type
  kOversizeReply, // a 3000-byte reply of the right type
  kWrongType,     // a 12-byte reply of type 102
  kDropMidReply,  // status: closes before answering; set list: after the first chunk
};

using Record = std::array<std::uint8_t, 38>;

// One set-list record as VORX fills it. `ip` is dotted text.
Record MakeRecord(std::uint32_t dn, std::int32_t index, std::int32_t state, const char* ip, const char* firmware,
                  std::uint8_t codec, std::uint8_t jitter, std::uint8_t type);

class FakeOamServer {
 public:
  FakeOamServer();
  ~FakeOamServer();
  FakeOamServer(const FakeOamServer&) = delete;
  FakeOamServer& operator=(const FakeOamServer&) = delete;

  bool ok() const { return server_ != nullptr; }
  void SetStatus(std::int32_t status);
  void SetSets(std::vector<Record> records);
  // The "more" word of an empty list (0 as VORX sends it; -1 for a refusal).
  void SetEmptyMore(std::int32_t more);
  void SetFault(Fault fault, std::chrono::milliseconds slow = std::chrono::milliseconds(0));

  std::vector<std::vector<std::uint8_t>> Requests() const;
  // Waits until at least n requests came; the number that came.
  std::size_t WaitForRequests(std::size_t n, std::chrono::milliseconds timeout) const;
  void ClearRequests();

 private:
  void AcceptLoop();
  void Serve(std::shared_ptr<kvt::pipe::Connection> connection);
  std::vector<std::uint8_t> Answer(const std::vector<std::uint8_t>& request, bool* drop);

  std::unique_ptr<kvt::pipe::Server> server_;
  std::thread acceptor_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::thread> servers_;
  std::vector<std::shared_ptr<kvt::pipe::Connection>> connections_;
  std::vector<std::vector<std::uint8_t>> requests_;
  std::vector<Record> sets_;
  std::int32_t status_ = 0;
  std::int32_t empty_more_ = 0;
  Fault fault_ = Fault::kNone;
  std::chrono::milliseconds slow_{0};
  std::atomic<bool> stopping_{false};
};

}  // namespace voicecfgtest

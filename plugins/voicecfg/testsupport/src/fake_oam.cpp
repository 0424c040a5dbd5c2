/*
 * Plays the far end of the OAM pipe on background threads: one accepts connections, and each
 * connection gets a thread of its own that reads a request, records it and writes the reply. The
 * test thread scripts the status, the sets and the fault through setters and reads the requests
 * back, with one mutex guarding that shared state. Replies carry their length in bytes 0-1,
 * little-endian, and their type in byte 2. The destructor ends the acceptor before the connection
 * threads.
 */
#include "voicecfgtest/fake_oam.h"

#include <arpa/inet.h>

#include <cstring>

#include "platform/bytes.h"

namespace voicecfgtest {
namespace bytes = kvt::bytes;

Record MakeRecord(std::uint32_t dn, std::int32_t index, std::int32_t state, const char* ip, const char* firmware,
                  std::uint8_t codec, std::uint8_t jitter, std::uint8_t type) {
  // Zeroed first, so the address stays 0 when `ip` is null or doesn't parse, and short firmware
  // text is padded with NULs.
  Record r{};
  bytes::WriteLe32(&r[0], dn);
  bytes::WriteLe32(&r[4], static_cast<std::uint32_t>(index));
  bytes::WriteLe32(&r[8], static_cast<std::uint32_t>(state));
  bytes::WriteLe16(&r[12], AF_INET);
  in_addr address{};
  if (ip != nullptr && ::inet_pton(AF_INET, ip, &address) == 1) std::memcpy(&r[16], &address.s_addr, 4);
  // At most seven bytes, up to the codec at byte 35; a seven-character version has no NUL after
  // it.
  if (firmware != nullptr) std::memcpy(&r[28], firmware, ::strnlen(firmware, 7));
  r[35] = codec;
  r[36] = jitter;
  r[37] = type;
  return r;
}

FakeOamServer::FakeOamServer() {
  kvt::pipe::ServerOptions options;
  options.max_instances = 20;
  options.in_buffer = 1024;
  options.out_buffer = 1024;
  options.log = [](std::string_view) {};
  if (kvt::pipe::Server::Create("HVO-PELIVOX", options, &server_) != 0) {
    server_.reset();
    return;
  }
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

FakeOamServer::~FakeOamServer() {
  stopping_ = true;
  if (server_) server_->Cancel();
  // The acceptor must be gone first, since it adds to the connection and thread lists handled
  // below.
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& c : connections_) c->Cancel();
    // Swapped out here and joined without the lock, because Serve and Answer take it and a join
    // under it could wait forever.
    threads.swap(servers_);
  }
  for (auto& t : threads) t.join();
  if (server_) server_->Close();
}

void FakeOamServer::SetStatus(std::int32_t status) {
  std::lock_guard<std::mutex> lock(mutex_);
  status_ = status;
}
void FakeOamServer::SetSets(std::vector<Record> records) {
  std::lock_guard<std::mutex> lock(mutex_);
  sets_ = std::move(records);
}
void FakeOamServer::SetEmptyMore(std::int32_t more) {
  std::lock_guard<std::mutex> lock(mutex_);
  empty_more_ = more;
}
void FakeOamServer::SetFault(Fault fault, std::chrono::milliseconds slow) {
  std::lock_guard<std::mutex> lock(mutex_);
  fault_ = fault;
  slow_ = slow;
}

std::vector<std::vector<std::uint8_t>> FakeOamServer::Requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

void FakeOamServer::ClearRequests() {
  std::lock_guard<std::mutex> lock(mutex_);
  requests_.clear();
}

std::size_t FakeOamServer::WaitForRequests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
  // After a timeout the count may be below n, so the caller has to compare it.
  return requests_.size();
}

void FakeOamServer::AcceptLoop() {
  while (!stopping_) {
    std::unique_ptr<kvt::pipe::Connection> accepted;
    // The 200 ms limit lets the loop look at stopping_ again when no client comes.
    const auto rc = server_->Accept(200, &accepted);
    if (rc == kvt::err::kWaitTimeout) continue;
    if (rc != 0) break;
    std::shared_ptr<kvt::pipe::Connection> connection(std::move(accepted));
    std::lock_guard<std::mutex> lock(mutex_);
    connections_.push_back(connection);
    servers_.emplace_back([this, connection] { Serve(connection); });
  }
}

void FakeOamServer::Serve(std::shared_ptr<kvt::pipe::Connection> connection) {
  std::uint8_t buffer[392];
  while (!stopping_) {
    std::size_t got = 0;
    const auto rc = connection->Read(buffer, sizeof buffer, &got, 200);
    if (rc == kvt::err::kTimeout) continue;
    // A request longer than VORX reads is not answered.
    if (rc == kvt::err::kMoreData) {
      // Reads the rest of the long message away so that the next read starts at a new one; the
      // request isn't recorded either.
      while (connection->Read(buffer, sizeof buffer, &got, 200) == kvt::err::kMoreData) {
      }
      continue;
    }
    if (rc != 0) break;
    std::vector<std::uint8_t> request(buffer, buffer + got);
    Fault fault;
    std::chrono::milliseconds slow;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Recorded before the answer is written, so a client that has its reply finds the request
      // already in Requests().
      requests_.push_back(request);
      fault = fault_;
      slow = slow_;
    }
    changed_.notify_all();
    if (fault == Fault::kNoAnswer) continue;
    if (fault == Fault::kSlowAnswer) std::this_thread::sleep_for(slow);
    bool drop = false;
    const auto reply = Answer(request, &drop);
    if (drop) break;
    connection->Write(reply.data(), reply.size(), 1000);
  }
  connection->Close();
}

std::vector<std::uint8_t> FakeOamServer::Answer(const std::vector<std::uint8_t>& request, bool* drop) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::uint8_t type = request.size() >= 3 ? request[2] : 0;
  const std::uint8_t reply_type = type == 6 ? 101 : 100;
  std::vector<std::uint8_t> reply;
  switch (fault_) {
    case Fault::kShortReply:
      reply = {6, 0, reply_type, 0, 0, 0};
      return reply;
    case Fault::kOversizeReply:
      reply.assign(3000, 0);
      bytes::WriteLe16(reply.data(), 3000);
      reply[2] = reply_type;
      return reply;
    case Fault::kWrongType:
      reply.assign(12, 0);
      reply[0] = 12;
      reply[2] = 102;
      return reply;
    default:
      break;
  }
  if (type != 6) {
    if (fault_ == Fault::kDropMidReply) *drop = true;
    reply.assign(12, 0);
    reply[0] = 12;
    reply[2] = 100;
    bytes::WriteLe32(&reply[4], static_cast<std::uint32_t>(type == 4 ? -1 : status_));
    return reply;
  }
  const std::size_t start = request.size() >= 6 ? bytes::ReadLe16(&request[4]) : 0;
  // The first chunk still goes out, so with a set list this fault needs more than 10 sets to show.
  if (start != 0 && fault_ == Fault::kDropMidReply) *drop = true;
  std::int32_t more = 0;
  std::uint32_t next = 0;
  std::size_t end = start;
  if (sets_.empty()) {
    more = empty_more_;
  } else {
    end = std::min(sets_.size(), start + 10);
    more = end < sets_.size() ? 1 : 0;
    // While more is 1, next is where the following chunk starts; on the last chunk it is that
    // chunk's record count. Reading 45 sets gives next 10, 20, 30, 40 and then 5.
    next = more == 1 ? static_cast<std::uint32_t>(end) : static_cast<std::uint32_t>(end - start);
  }
  reply.assign(12, 0);
  reply[2] = 101;
  bytes::WriteLe32(&reply[4], static_cast<std::uint32_t>(more));
  bytes::WriteLe32(&reply[8], next);
  for (std::size_t i = start; i < end; ++i) reply.insert(reply.end(), sets_[i].begin(), sets_[i].end());
  // Written last, when the size is known: a full chunk is 12 + 10 * 38 = 392 bytes.
  bytes::WriteLe16(reply.data(), static_cast<std::uint16_t>(reply.size()));
  return reply;
}

}  // namespace voicecfgtest

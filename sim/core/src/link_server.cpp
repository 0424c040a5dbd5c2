#include "link_server.h"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <vector>

namespace kvt::sim {
namespace {
// A library that does not read its link for this long is taken as gone.
constexpr int kWriteTimeoutMs = 2000;
// Frames handled together at most.
constexpr std::size_t kMaxBatch = 32;
}  // namespace

err::Code LinkServer::Start(const std::string& pipe_name) {
  pipe::ServerOptions options;
  options.mode = pipe::Mode::kMessage;
  options.max_instances = 1;  // one switch link
  options.in_buffer = options.out_buffer = zebcsi::link::kMaxFrame;
  options.log = log_;
  if (err::Code rc = pipe::Server::Create(pipe_name, options, &server_); rc != 0) return rc;
  stopping_ = false;
  thread_ = std::thread([this] { Run(); });
  return 0;
}

void LinkServer::Stop() {
  if (!server_) return;
  stopping_ = true;
  server_->Cancel();
  {
    std::lock_guard lock(mutex_);
    if (current_) current_->Cancel();
  }
  if (thread_.joinable()) thread_.join();
  server_->Close();
  server_.reset();
}

void LinkServer::Run() {
  while (!stopping_) {
    std::unique_ptr<pipe::Connection> accepted;
    err::Code rc = server_->Accept(pipe::kInfinite, &accepted);
    if (rc == err::kOperationAborted) return;
    if (rc != 0) continue;  // a refused client; the pipe layer logged it
    std::shared_ptr<pipe::Connection> connection(std::move(accepted));
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      current_ = connection;
    }
    Serve(connection);
    std::lock_guard lock(mutex_);
    current_.reset();
  }
}

void LinkServer::Serve(const std::shared_ptr<pipe::Connection>& connection) {
  pipe::Connection* c = connection.get();
  auto write = [c](const Bytes& frame) { return c->Write(frame.data(), frame.size(), kWriteTimeoutMs) == 0; };
  // The emulator sends only under its lock, so these writes never run beside
  // another; what the socket does not take at once goes the ordinary way.
  auto write_all = [c, write](std::span<const Bytes> frames) {
    std::size_t done = 0;
    while (done < frames.size()) {
      std::array<iovec, kMaxBatch> iov{};
      std::array<mmsghdr, kMaxBatch> messages{};
      const std::size_t count = std::min(frames.size() - done, kMaxBatch);
      for (std::size_t i = 0; i < count; ++i) {
        const Bytes& frame = frames[done + i];
        iov[i] = {const_cast<std::uint8_t*>(frame.data()), frame.size()};
        messages[i].msg_hdr.msg_iov = &iov[i];
        messages[i].msg_hdr.msg_iovlen = 1;
      }
      const int sent = ::sendmmsg(c->fd(), messages.data(), static_cast<unsigned>(count), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (sent <= 0) {
        if (!write(frames[done])) return false;
        ++done;
      } else {
        done += static_cast<std::size_t>(sent);
      }
    }
    return true;
  };
  core_.LinkUp(write, [c] { c->Cancel(); }, write_all);
  // Every frame already waiting is taken at each wake-up and handled as one
  // batch: one journal write for all of them.
  std::vector<std::vector<std::uint8_t>> buffers(kMaxBatch, std::vector<std::uint8_t>(zebcsi::link::kMaxFrame));
  std::vector<std::span<const std::uint8_t>> frames;
  for (bool open = true; open;) {
    frames.clear();
    while (frames.size() < kMaxBatch) {
      std::vector<std::uint8_t>& buffer = buffers[frames.size()];
      std::size_t got = 0;
      err::Code rc = c->Read(buffer.data(), buffer.size(), &got, frames.empty() ? pipe::kInfinite : 0);
      if (rc == err::kMoreData) {
        while (rc == err::kMoreData) rc = c->Read(buffer.data(), buffer.size(), &got, pipe::kInfinite);
        if (log_) log_("dropped an oversized frame on the switch link");
        if (rc == 0) continue;
      }
      if (rc == err::kTimeout && !frames.empty()) break;  // nothing more waiting
      if (rc != 0) {
        open = false;
        break;
      }
      frames.emplace_back(buffer.data(), got);
    }
    if (!frames.empty()) core_.HandleFrames(frames);
  }
  core_.LinkDown();
  c->Close();
}

}  // namespace kvt::sim

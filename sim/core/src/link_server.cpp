#include "link_server.h"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <vector>

namespace kvt::sim {
namespace {
// A library that does not read its link for this long is taken as gone.
constexpr int kWriteTimeoutMs = 2000;
// Frames taken off the link in one call at most.
constexpr std::size_t kMaxBatch = 32;
// Frames handled together: one journal write, then their answers in one call.
constexpr std::size_t kAnswerEvery = 8;
// How long the link is looked at before the emulator sleeps, as the
// library's reader does at the other end.
constexpr std::chrono::microseconds kSpinBeforeSleep{200};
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
  auto write_all = [c](std::span<const Bytes> frames) {
    std::vector<std::span<const std::uint8_t>> messages(frames.begin(), frames.end());
    return c->WriteMany(messages, kWriteTimeoutMs) == 0;
  };
  core_.LinkUp(write, [c] { c->Cancel(); }, write_all);
  // Every frame already waiting is taken at each wake-up, in one call.
  pipe::MessageBatch batch(kMaxBatch, zebcsi::link::kMaxFrame, kSpinBeforeSleep);
  std::vector<std::span<const std::uint8_t>> frames;
  const std::function<bool()> keep_waiting = [this] { return !stopping_.load(); };
  for (;;) {
    err::Code rc = batch.Read(*c, keep_waiting);
    if (rc == err::kTimeout) continue;  // woken: a stop, which the next call sees
    if (rc != 0) break;
    frames.clear();
    for (std::size_t i = 0; i < batch.size(); ++i) {
      if (batch.truncated(i)) {
        if (log_) log_("dropped an oversized frame on the switch link");
        continue;
      }
      frames.push_back(batch.message(i));
    }
    // A few frames at a time, so that zebmanager's reader starts on the
    // first answers while the rest are handled.
    for (std::size_t at = 0; at < frames.size(); at += kAnswerEvery)
      core_.HandleFrames(std::span(frames).subspan(at, std::min(kAnswerEvery, frames.size() - at)));
  }
  core_.LinkDown();
  c->Close();
}

}  // namespace kvt::sim

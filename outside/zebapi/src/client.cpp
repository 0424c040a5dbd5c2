// The connection to ZebManager: requests out, events in on a thread of its
// own.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal.h"
#include "outside/zebapi.h"
#include "outside/zebapi_client.h"
#include "platform/pipe.h"
#include "platform/sync.h"
#include "platform/thread.h"

namespace kvt::zebapi {
namespace {

namespace wire = zbmwire;

// How long Connect waits for a free pipe instance.
constexpr int kConnectWaitMs = 5000;
// A request that finds no room in the backlog in this time fails with 1460,
// so that a caller holding its own locks is never stuck behind a ZebManager
// that does not read.
constexpr int kWriteTimeoutMs = 2000;
// Requests the pipe cannot take at once wait, in order, up to this many
// (seconds of a busy server's requests).
constexpr std::size_t kBacklogRequests = 4096;
constexpr int kGoodbyeTimeoutMs = 200;
// How long a close waits for a callback under way to return.
constexpr std::uint32_t kCallbackWaitMs = 2000;
// The most of a caller's host text that a log line shows.
constexpr std::size_t kHostTextMax = 64;

// A caller's text as a log line may show it: printable characters only, cut.
std::string PrintableText(std::string_view text, std::size_t most) {
  std::string out;
  for (char c : text.substr(0, most)) out.push_back(c >= 0x20 && c < 0x7F ? c : '?');
  return out;
}

using Message = std::vector<std::uint8_t>;

// Why ZebManager's message cannot be handed on, or null when it can.
const char* Refusal(wire::Bytes message) {
  wire::Header header;
  if (wire::DecodeHeader(message, &header) != 0) return "its length field disagrees with the bytes received";
  if (header.kind == static_cast<std::uint16_t>(wire::Kind::kResponse)) {
    wire::Response response;
    return wire::DecodeResponse(message, &response) == 0 ? nullptr : "a malformed response";
  }
  if (header.kind != static_cast<std::uint16_t>(wire::Kind::kNotice)) return "neither a response nor a notice";
  wire::Notice notice;
  if (wire::DecodeNotice(message, &notice) != 0) return "a malformed notice";
  wire::SignalingData data;
  if (header.code == wire::notice::kSignalingData && wire::DecodeSignalingData(notice.payload, &data) != 0)
    return "its data length disagrees with the bytes received";
  return nullptr;
}

void LogRefusal(wire::Bytes message, const char* why) {
  std::uint16_t kind = 0, code = 0;
  wire::GetU16(message, wire::kKindOffset, &kind);
  wire::GetU16(message, wire::kCodeOffset, &code);
  char head[96];
  std::snprintf(head, sizeof head, "dropped a message from ZebManager (kind %u, code %04X, %zu bytes): ", kind, code,
                message.size());
  LogLine(std::string(head) + why);
}

// One connection, its event thread and, while ZebManager reads slower than
// requests come, a writer thread.
//
// A request never waits for ZebManager to read. ZebManager answers on the
// same pipe and drops a client that does not read its answers for 750 ms;
// a caller waiting to write while it holds a lock that the callback thread
// needs (the set-table lock, say) would stop this side reading, and both
// ends would wait on each other until ZebManager dropped us. A request the
// pipe cannot take at once joins a backlog that the writer thread sends in
// order, as an overlapped write goes out after the call has returned.
class Link : public std::enable_shared_from_this<Link> {
 public:
  Link(std::unique_ptr<pipe::Connection> connection, ZbmEventCallback callback)
      : connection_(std::move(connection)), callback_(callback) {}

  err::Code Write(const Message& message) {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      if (state_ != State::kOpen) return err::kPipeNotConnected;
    }
    std::unique_lock<std::mutex> out(out_mutex_);
    if (out_closed_) return err::kPipeNotConnected;
    if (backlog_.empty()) {
      // Behind nothing: straight into the pipe when it has room.
      const err::Code rc = connection_->TryWrite(message.data(), message.size());
      if (rc != err::kTimeout) return Delivered(rc);
    }
    if (!room_.wait_for(out, std::chrono::milliseconds(kWriteTimeoutMs), [&] {
          return out_closed_ || backlog_.size() < kBacklogRequests;
        }))
      return err::kTimeout;
    if (out_closed_) return err::kPipeNotConnected;
    if (!writer_started_) {
      if (err::Code rc = writer_.Start([self = shared_from_this()] { return self->RunWriter(); }); rc != 0) return rc;
      writer_started_ = true;
    }
    backlog_.push_back(message);
    queued_.notify_one();
    return err::kSuccess;
  }

  // Events start once the previous connection's thread has ended, so that
  // the callback never runs twice at once.
  err::Code StartEvents(std::shared_ptr<Link> previous) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (state_ != State::kOpen) return err::kPipeNotConnected;
    err::Code rc = events_.Start([self = shared_from_this(), previous = std::move(previous)](std::stop_token) mutable {
      return self->RunEvents(std::move(previous));
    });
    events_started_ = rc == 0;
    return rc;
  }

  // A close the caller asked for: no made-up 0x2001, no event after it.
  void Close(bool say_goodbye) {
    bool was_open;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      was_open = state_ == State::kOpen;
      if (was_open) state_ = State::kClosing;
    }
    bool drained;
    {
      // What was asked before the close goes before the goodbye, in the
      // goodbye's own time: a ZebManager that has stopped reading gets neither.
      std::unique_lock<std::mutex> out(out_mutex_);
      room_.wait_for(out, std::chrono::milliseconds(kGoodbyeTimeoutMs), [&] { return out_closed_ || backlog_.empty(); });
      drained = backlog_.empty();
      out_closed_ = true;  // the writer, idle when drained, stays so
      queued_.notify_all();
      room_.notify_all();
    }
    if (say_goodbye && was_open && drained) {
      Message goodbye;
      wire::EncodeRequest(wire::req::kClientDisconnect, 0, {}, &goodbye);
      connection_->Write(goodbye.data(), goodbye.size(), kGoodbyeTimeoutMs);
    }
    connection_->Cancel();
    StopWriter();
    WaitEventsEnded(kCallbackWaitMs);
    connection_->Close();
  }

 private:
  enum class State { kOpen, kClosing, kBroken };

  // Closed under the write by a disconnect: not connected.
  static err::Code Delivered(err::Code rc) {
    return rc == err::kOperationAborted || rc == err::kInvalidHandle ? err::kPipeNotConnected : rc;
  }

  // Sends the backlog in order. The request being sent stays at the front
  // until it has gone, so that no caller writes past it.
  std::uint32_t RunWriter() {
    std::unique_lock<std::mutex> out(out_mutex_);
    for (;;) {
      queued_.wait(out, [&] { return out_closed_ || !backlog_.empty(); });
      if (out_closed_) break;
      const Message& front = backlog_.front();  // only this thread takes it off
      out.unlock();
      const err::Code rc = connection_->Write(front.data(), front.size(), pipe::kInfinite);
      out.lock();
      if (rc != 0) break;  // the pipe is gone or closing
      backlog_.pop_front();
      room_.notify_all();
    }
    if (!backlog_.empty()) {
      LogLine("ZebManager's pipe took no more requests; " + std::to_string(backlog_.size()) + " not sent");
      backlog_.clear();
    }
    out_closed_ = true;
    room_.notify_all();
    return 0;
  }

  // Ends the writer; call after the connection is cancelled, so that a send
  // it waits in ends too.
  void StopWriter() {
    bool started;
    {
      std::lock_guard<std::mutex> out(out_mutex_);
      out_closed_ = true;
      started = writer_started_;
      queued_.notify_all();
      room_.notify_all();
    }
    if (started && writer_.Id() != sync::CurrentThreadId()) writer_.Wait(sync::kInfinite);
  }

  void WaitEventsEnded(std::uint32_t timeout_ms) {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      if (!events_started_) return;
    }
    // A callback that disconnects or connects again runs on this very thread.
    if (events_.Id() == sync::CurrentThreadId()) return;
    events_.Wait(timeout_ms);
  }

  bool Open() {
    std::lock_guard<std::mutex> guard(mutex_);
    return state_ == State::kOpen;
  }

  std::uint32_t RunEvents(std::shared_ptr<Link> previous) {
    if (previous) previous->WaitEventsEnded(sync::kInfinite);
    previous.reset();
    auto event = std::make_unique<ZbmEvent>();
    auto* buffer = reinterpret_cast<std::uint8_t*>(event.get());
    err::Code rc;
    for (;;) {
      std::size_t got = 0;
      rc = connection_->Read(buffer, sizeof(ZbmEvent), &got, pipe::kInfinite);
      if (rc == err::kMoreData) {
        // Longer than any message can say it is: drop all of it.
        while (rc == err::kMoreData) rc = connection_->Read(buffer, sizeof(ZbmEvent), &got, pipe::kInfinite);
        if (rc != 0) break;
        LogLine("dropped a message from ZebManager longer than 65535 bytes");
        continue;
      }
      if (rc == err::kInvalidData) continue;  // the pipe dropped an oversized message already
      if (rc != 0) break;
      const wire::Bytes message(buffer, got);
      if (const char* why = Refusal(message); why != nullptr) {
        LogRefusal(message, why);
        continue;
      }
      if (!Open()) return 0;
      callback_(event.get());
    }
    bool broken = false;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      if (state_ == State::kOpen) {
        state_ = State::kBroken;
        broken = true;
      }
    }
    if (broken) {
      connection_->Cancel();  // writers blocked on the dead pipe leave at once
      StopWriter();
      ZbmEvent& closed = *event;
      closed.event_class = kZbmEventNotice;
      closed.length = static_cast<std::uint16_t>(wire::kHeaderSize);
      closed.type = wire::notice::kClientDisconnected;
      callback_(&closed);
    }
    return rc;
  }

  const std::unique_ptr<pipe::Connection> connection_;
  const ZbmEventCallback callback_;
  thread::Thread events_{"zebapi-events"};
  std::mutex mutex_;
  State state_ = State::kOpen;   // guarded by mutex_
  bool events_started_ = false;  // guarded by mutex_

  thread::Thread writer_{"zebapi-writer"};
  std::mutex out_mutex_;  // guards the four below
  std::deque<Message> backlog_;
  bool out_closed_ = false;
  bool writer_started_ = false;
  std::condition_variable queued_, room_;
};

std::mutex g_mutex;
std::shared_ptr<Link> g_link;  // guarded by g_mutex

err::Code Send(std::uint16_t code, std::uint32_t request_id, const Message& payload) {
  Message message;
  if (err::Code rc = wire::EncodeRequest(code, request_id, payload, &message); rc != 0) return rc;
  std::shared_ptr<Link> link;
  {
    std::lock_guard<std::mutex> guard(g_mutex);
    link = g_link;
  }
  return link ? link->Write(message) : err::kPipeNotConnected;
}

err::Code Connect(const char* host, ZbmEventCallback callback) {
  if (callback == nullptr) return err::kInvalidParameter;
  if (!IsLocalHost(host != nullptr ? host : "")) {
    LogLine("cannot reach ZebManager on \"" + PrintableText(host, kHostTextMax) +
            "\": its pipe takes clients of this machine only");
    return err::kNotSupported;
  }
  std::unique_ptr<pipe::Connection> connection;
  if (err::Code rc = pipe::Connect(wire::kPipeName, pipe::Mode::kMessage, kConnectWaitMs, &connection); rc != 0)
    return rc;
  // The identification goes first, before any other thread can write.
  Message payload, identification;
  wire::EncodeClientIdentification(ExecutableName(), "", &payload);
  wire::EncodeRequest(wire::req::kClientIdentify, 0, payload, &identification);
  if (err::Code rc = connection->Write(identification.data(), identification.size(), kWriteTimeoutMs); rc != 0)
    return rc;

  auto link = std::make_shared<Link>(std::move(connection), callback);
  std::shared_ptr<Link> previous;
  {
    std::lock_guard<std::mutex> guard(g_mutex);
    previous = std::exchange(g_link, link);
  }
  if (previous) previous->Close(/*say_goodbye=*/true);
  if (err::Code rc = link->StartEvents(std::move(previous)); rc != 0) {
    {
      std::lock_guard<std::mutex> guard(g_mutex);
      if (g_link == link) g_link.reset();
    }
    link->Close(/*say_goodbye=*/true);
    return rc;
  }
  return err::kSuccess;
}

err::Code Disconnect() {
  std::shared_ptr<Link> link;
  {
    std::lock_guard<std::mutex> guard(g_mutex);
    link = std::move(g_link);
  }
  if (!link) return err::kPipeNotConnected;
  link->Close(/*say_goodbye=*/true);
  return err::kSuccess;
}

// The requests on the pipe.
class Pipe final : public Client {
 public:
  err::Code Connect(const char* host, ZbmEventCallback callback) override { return zebapi::Connect(host, callback); }
  err::Code Disconnect() override { return zebapi::Disconnect(); }

  err::Code SwitchConfiguration(std::uint32_t request_id) override {
    return Send(wire::req::kSwitchConfiguration, request_id, {});
  }

  err::Code OpenSignalingChannel(std::uint32_t request_id, std::uint32_t channel_kind) override {
    if (channel_kind > 0xFF) return err::kInvalidParameter;
    Message payload;
    wire::EncodeSignalingChannelOpen({static_cast<std::uint8_t>(channel_kind), std::nullopt}, &payload);
    return Send(wire::req::kSignalingChannelOpen, request_id, payload);
  }

  err::Code ReleasePort(std::uint32_t request_id, std::uint16_t port) override {
    Message payload;
    wire::EncodeHandle(port, &payload);
    return Send(wire::req::kSignalingChannelClose, request_id, payload);
  }

  err::Code ConfigureWelqChannel(std::uint32_t request_id, std::uint16_t welq_port,
                                 const std::uint8_t ranges[wire::kWelqRangesSize]) override {
    if (ranges == nullptr) return err::kInvalidParameter;
    wire::SignalingChannelConfigure configure{welq_port, {}};
    std::copy_n(ranges, wire::kWelqRangesSize, configure.ranges.begin());
    Message payload;
    wire::EncodeSignalingChannelConfigure(configure, &payload);
    return Send(wire::req::kSignalingChannelConfigure, request_id, payload);
  }

  err::Code SendData(std::uint32_t request_id, std::uint16_t port, const void* bytes, std::uint16_t length) override {
    if (bytes == nullptr || length == 0) return err::kInvalidParameter;
    Message payload;
    if (err::Code rc =
            wire::EncodeSignalingDataSend(port, {static_cast<const std::uint8_t*>(bytes), length}, &payload);
        rc != 0)
      return rc;
    return Send(wire::req::kSignalingDataSend, request_id, payload);
  }

  err::Code UpdateMediaEndpoint(std::uint32_t request_id, std::uint16_t port, const char* status_text,
                                const void* record) override {
    if (record == nullptr) return err::kInvalidParameter;
    Message payload;
    wire::EncodeSignalingChannelDetailsSet({port, wire::kDetailsSetName | wire::kDetailsSetDetails,
                                            status_text != nullptr ? status_text : "",
                                            {static_cast<const std::uint8_t*>(record), wire::kStimDetailsSize}},
                                           &payload);
    return Send(wire::req::kSignalingChannelDetailsSet, request_id, payload);
  }
};

std::atomic<Client*> g_client{nullptr};

Client& Active() {
  Client* client = g_client.load();
  return client != nullptr ? *client : PipeClient();
}

}  // namespace

Client& PipeClient() {
  static Pipe pipe;
  return pipe;
}

void UseClient(Client* client) { g_client = client; }

}  // namespace kvt::zebapi

namespace err = kvt::err;
namespace wire = kvt::zbmwire;
using kvt::zebapi::Active;

err::Code ZebApiConnect(const char* host, ZbmEventCallback callback) { return Active().Connect(host, callback); }

err::Code ZebApiDisconnect(std::uint32_t) { return Active().Disconnect(); }

err::Code ZebApiSwitchConfiguration(std::uint32_t request_id) { return Active().SwitchConfiguration(request_id); }

err::Code ZebApiOpenSignalingChannel(std::uint32_t request_id, std::uint32_t channel_kind) {
  return Active().OpenSignalingChannel(request_id, channel_kind);
}

err::Code ZebApiReleasePort(std::uint32_t request_id, std::uint16_t port) {
  return Active().ReleasePort(request_id, port);
}

err::Code ZebApiConfigureWelqChannel(std::uint32_t request_id, std::uint16_t welq_port,
                                     const std::uint8_t ranges[wire::kWelqRangesSize]) {
  return Active().ConfigureWelqChannel(request_id, welq_port, ranges);
}

err::Code ZebApiSendData(std::uint32_t request_id, std::uint16_t port, const void* bytes, std::uint16_t length) {
  return Active().SendData(request_id, port, bytes, length);
}

err::Code ZebApiUpdateMediaEndpoint(std::uint32_t request_id, std::uint16_t port, const char* status_text,
                                    const void* record) {
  return Active().UpdateMediaEndpoint(request_id, port, status_text, record);
}

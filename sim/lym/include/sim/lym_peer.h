#pragma once
// The remote-gateway process as VORX's LYM pipe meets it: it connects,
// records every message VORX sends (set records, removals, line activity,
// answers), sends any of the events 0-8, and can relay the remote sets'
// traffic through itself: what VORX sends a remote set (type 6) goes back as
// "send to set" (event 5), a remote set's datagram (type 7) as "set input"
// (event 4). Thread-safe: a reader thread records and relays while the
// caller sends.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/errors.h"
#include "platform/pipe.h"

namespace kvt::sim::lym {

using Bytes = std::vector<std::uint8_t>;

inline constexpr char kPipeName[] = "VorxLymPipe";
inline constexpr std::size_t kHeader = 16;
inline constexpr std::size_t kMaxMessage = 1308;

// Types VORX sends and events it takes.
enum Type : std::uint32_t {
  kSetRecord = 1, kSetRemoved, kLineActive, kLineIdle, kCoreClients, kToRemoteSet, kFromRemoteSet,
  kBanner, kSetStatus, kPassword, kPublishedAddress, kCoreClient,
};
enum Event : std::uint32_t {
  kGetCoreClients = 0, kSetRemote, kGetBanner, kAlternateFirmware, kSetInput, kSendToSet, kSendWelq,
  kGetPassword, kGetPublishedAddress,
};

// One message from VORX.
struct Message {
  std::uint32_t type = 0;
  std::int32_t key = 0;
  std::uint32_t extra = 0;
  Bytes payload;
  std::uint32_t U32(std::size_t at) const;  // 0 past the end
  // "type 5 key -1 extra 7 01000000..."
  std::string Text() const;
};

// The 30-byte set record of type 1.
struct SetRecord {
  std::uint32_t hexdn = 0;
  std::int32_t key = 0;
  std::uint32_t oam_set_type = 0;
  std::uint8_t hwid[6] = {};
  std::uint16_t lad = 0, stnx = 0;
  std::string firmware;
};
bool DecodeSetRecord(const Message& m, SetRecord* record);

// An event as the gateway frames it: {kind, 0, tag, event} and the payload.
Bytes EventMessage(std::uint32_t event, std::span<const std::uint8_t> payload = {}, std::uint32_t tag = 0,
                   std::uint32_t kind = 1);

class Peer {
 public:
  Peer() = default;
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // Waits up to `wait_ms` for the pipe; 0, or the pipe's error (5 for an
  // account VORX does not admit).
  err::Code Connect(int wait_ms = 5000);
  // The disconnection cue: the pipe closes, the reader ends.
  void Disconnect();
  // The reader has seen VORX close (or Disconnect was called).
  bool closed() const;

  // Relays remote sets' traffic as described above.
  void SetRelay(bool on) { relay_ = on; }

  err::Code SendRaw(std::span<const std::uint8_t> message);
  err::Code Send(std::uint32_t event, std::span<const std::uint8_t> payload = {}, std::uint32_t tag = 0);
  // The events with their payloads.
  err::Code SetRemote(std::int32_t key, std::int32_t value);
  err::Code AlternateFirmware(int set_index, std::string_view path);
  err::Code SetInput(std::int32_t key, std::span<const std::uint8_t> bytes);
  err::Code SendToSet(std::int32_t key, std::span<const std::uint8_t> bytes);
  err::Code SendWelq(std::span<const std::uint8_t> bytes);

  // Every message received so far, oldest first.
  std::vector<Message> Received() const;
  // The first message numbered `from` or later of that type (and, when
  // given, that extra), waiting up to `timeout`; its number in *at.
  std::optional<Message> WaitFor(std::uint32_t type, std::chrono::milliseconds timeout, std::size_t from = 0,
                                 std::optional<std::uint32_t> extra = std::nullopt, std::size_t* at = nullptr);
  // Called with each message as it arrives (on the reader thread).
  void OnMessage(std::function<void(const Message&)> each);

 private:
  void Read();

  std::unique_ptr<pipe::Connection> connection_;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Message> received_;
  std::function<void(const Message&)> each_;
  bool closed_ = false;
  std::atomic<bool> relay_{false};
};

}  // namespace kvt::sim::lym

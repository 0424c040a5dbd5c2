#pragma once
// The client table: one ClientRecord per pipe instance (0 to 30) and the
// internal client (31), with which parts of ZebManager use the request table
// themselves. Also the program-wide client sets and the client-kind table.
//
// A record is reused: a connection's generation number tells its clients
// apart, so that a late answer never reaches whoever took the slot since.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "outside/zbm_wire.h"
#include "platform/errors.h"

namespace kvt::zbm {

inline constexpr std::size_t kPipeClients = 31;  // pipe instances 0 to 30
inline constexpr std::uint16_t kInternalClient = 31;
inline constexpr std::size_t kClientCount = 32;

inline constexpr std::uint16_t kKindUnidentified = 15;
inline constexpr std::size_t kNameSize = 64;  // names keep 63 characters and a NUL
inline constexpr std::size_t kStimSlots = 92;
inline constexpr std::size_t kMediaSlots = 92;
inline constexpr std::size_t kVdiSlots = 62;

// A request as it lies in the client's buffer: at most 534 bytes.
inline constexpr std::size_t kRequestBufferSize = zbmwire::kMaxRequest;

// A text field of a record that other threads read while its own thread
// writes it. Set cuts to 63 characters; Get gives a copy.
class NameField {
 public:
  void Set(std::string_view text);
  void Clear() { Set({}); }
  std::string Get() const;
  bool Empty() const;

 private:
  mutable std::mutex mutex_;
  std::array<char, kNameSize> text_{};
};

// One channel a client holds: the tree item that shows it and its handle.
struct ResourceSlot {
  std::uint32_t tree_item = 0;
  std::uint16_t handle = 0;  // 0 when the slot is free
};

// The resource area of a client, cleared whole when the client goes. Its
// fields are changed on the client's own thread; a reader on another thread
// (the switch-link callbacks) holds ClientRecord::resource_lock.
struct ClientResources {
  std::uint32_t welq_tree_item = 0;
  std::uint16_t welq_listener = 0;  // 1 while the client listens on the WELQ channel
  zbmwire::WelqRanges welq_ranges{};  // eight {low, high}; an empty first pair admits all
  std::uint32_t address_tree_item = 0;
  std::uint16_t lad = 0;   // the client address of request 0x31; 0 none
  std::uint16_t stnx = 0;
  std::array<ResourceSlot, kStimSlots> stim{};    // slot i: stimulus channel handle i + 1
  std::array<ResourceSlot, kMediaSlots> media{};  // slot i: media channel handle i + 1
  std::array<ResourceSlot, kVdiSlots> vdi{};      // slot i: VDI channel i
};

// What the internal client receives instead of pipe messages: responses,
// and the notices sent to it. The message is valid during the call only.
using InternalCallback = int (*)(std::span<const std::uint8_t> message);

struct ClientRecord {
  std::uint16_t index = 0;
  std::atomic<std::uint16_t> kind{kKindUnidentified};
  std::atomic<std::uint32_t> connected{0};  // 1 while a client is connected
  // Increased at every connection; see ClientRef.
  std::atomic<std::uint32_t> generation{0};
  // The pipe's user name at connection; after identification the client's
  // machine name when it differs from this host's, else empty.
  NameField user_name;
  NameField display_name;  // the file name the client gave at identification
  std::atomic<const char*> kind_name{nullptr};  // from the client-kind table, or null

  // Records 0 to 30 are served by the pipe instances of the same index
  // (pipe_server.h); the internal client has no pipe but this receiver.
  std::atomic<InternalCallback> callback{nullptr};

  // The message being handled: kind, length, code, request id, payload.
  std::array<std::uint8_t, kRequestBufferSize> request{};

  std::atomic<std::uint32_t> client_tree_item{0};
  mutable std::mutex resource_lock;
  ClientResources res;
  // Bit j set: client j monitors this client's resources.
  std::atomic<std::uint32_t> resource_monitors{0};
};

// The 32 records; record i has index i.
extern std::array<ClientRecord, kClientCount> g_clients;
// Sets index, kind 15 and empty names on every record (at start-up).
void ClientTableInit();

// The id the resource manager knows a client by: kind in the high half,
// index in the low.
std::uint32_t ClientId(const ClientRecord& client);

// ---- The request in a client's buffer ------------------------------------------

// The header's length, never more than the buffer holds.
std::size_t RequestLength(const ClientRecord& client);
std::uint16_t RequestKind(const ClientRecord& client);
std::uint16_t RequestCode(const ClientRecord& client);
std::uint32_t RequestId(const ClientRecord& client);
// The whole message and its payload (from byte 10, kind 0), bounded by the
// length: every payload offset is checked against it (zbmwire::GetU16 ...).
zbmwire::Bytes RequestMessage(const ClientRecord& client);
zbmwire::Bytes RequestPayload(const ClientRecord& client);

// ---- A client of one connection ---------------------------------------------------

// A record as it was when something was asked: index and generation. An
// answer for it goes out only while the same connection lasts.
struct ClientRef {
  std::uint16_t index = 0xFFFF;
  std::uint32_t generation = 0;
  bool operator==(const ClientRef&) const = default;
};
ClientRef RefOf(const ClientRecord& client);
// The record while that connection lasts, else null.
ClientRecord* ClientOf(ClientRef ref);

// ---- Client sets ----------------------------------------------------------------

// Bit masks over client indexes; each change is one atomic operation.
extern std::atomic<std::uint32_t> g_client_monitors;    // request 0x70
extern std::atomic<std::uint32_t> g_usage_monitors;     // request 0x80
extern std::atomic<std::uint32_t> g_platform_watchers;  // request 0x02
extern std::atomic<std::uint32_t> g_dsp_monitors1;      // request 0x72, flag bit 0
extern std::atomic<std::uint32_t> g_dsp_monitors2;      // request 0x72, flag bit 1

inline std::uint32_t ClientBit(std::uint16_t index) { return index < 32 ? 1u << index : 0; }
inline void SetAdd(std::atomic<std::uint32_t>& set, std::uint16_t index) { set.fetch_or(ClientBit(index)); }
inline void SetRemove(std::atomic<std::uint32_t>& set, std::uint16_t index) { set.fetch_and(~ClientBit(index)); }
inline bool SetHas(const std::atomic<std::uint32_t>& set, std::uint16_t index) {
  return (set.load() & ClientBit(index)) != 0;
}
// Bits 0 and 1 of the resource manager's monitor flags follow whether the
// two DSP monitor sets are empty.
void RmMonitorFlagsUpdate();

// Sends `message` to each of clients 0 to 30 in `set` (the internal client is
// never in a set). Write failures are the clients' own.
void SendToSet(std::uint32_t set, zbmwire::Bytes message);

// ---- Client kinds ----------------------------------------------------------------

struct ClientKindEntry {
  std::uint32_t kind;
  const char* file_name;     // as clients identify, with ".exe"; "" ends the table
  const char* display_name;  // null for the end row
};
// 26 rows, then the end row of kind 15.
extern const std::array<ClientKindEntry, 27> kClientKinds;
// The row for a file name (".exe" added for the look-up when it has no '.'),
// compared without case; the end row when none matches.
const ClientKindEntry& ClientKindFind(std::string_view file_name);

}  // namespace kvt::zbm

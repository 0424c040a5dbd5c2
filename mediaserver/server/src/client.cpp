/*
 * Holds the 32 client records and the client sets, and turns the raw bytes in a record's request
 * buffer into a length, kind, code, id and payload. Code that must answer later keeps a ClientRef
 * from RefOf and trades it back through ClientOf, which refuses it once the connection is over.
 * ClientTableInit has to run before records are used, since it gives each its index. The sets and
 * most record fields are atomics; names and resources have locks of their own.
 */
#include "mediaserver/server/client.h"

#include <algorithm>

#include "mediaserver/core/outside_libs.h"
#include "mediaserver/server/pipe_server.h"

namespace kvt::zbm {

std::array<ClientRecord, kClientCount> g_clients;

std::atomic<std::uint32_t> g_client_monitors{0};
std::atomic<std::uint32_t> g_usage_monitors{0};
std::atomic<std::uint32_t> g_platform_watchers{0};
std::atomic<std::uint32_t> g_dsp_monitors1{0};
std::atomic<std::uint32_t> g_dsp_monitors2{0};

// The whole array is zeroed first and at most 63 characters are copied, so the last byte stays NUL
// and Get can read it as a C string. A 70-character name keeps its first 63.
void NameField::Set(std::string_view text) {
  std::lock_guard<std::mutex> lock(mutex_);
  text_.fill('\0');
  std::copy_n(text.begin(), std::min(text.size(), kNameSize - 1), text_.begin());
}

std::string NameField::Get() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::string(text_.data());
}

bool NameField::Empty() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return text_[0] == '\0';
}

// The generation is not reset, so numbers held in older ClientRefs are not handed out again.
void ClientTableInit() {
  for (std::size_t i = 0; i < kClientCount; ++i) {
    ClientRecord& c = g_clients[i];
    c.index = static_cast<std::uint16_t>(i);
    c.kind.store(kKindUnidentified);
    c.connected.store(0);
    c.user_name.Clear();
    c.display_name.Clear();
    c.kind_name.store(nullptr);
    c.callback.store(nullptr);
    c.request.fill(0);
    c.client_tree_item.store(0);
    {
      std::lock_guard<std::mutex> lock(c.resource_lock);
      c.res = {};
    }
    c.resource_monitors.store(0);
  }
  g_client_monitors.store(0);
  g_usage_monitors.store(0);
  g_platform_watchers.store(0);
  g_dsp_monitors1.store(0);
  g_dsp_monitors2.store(0);
}

// Kind 3 at index 5 gives 0x00030005. The id changes when identification changes the kind.
std::uint32_t ClientId(const ClientRecord& client) {
  return (static_cast<std::uint32_t>(client.kind.load()) << 16) | client.index;
}

// ---- The request in the buffer ------------------------------------------------

std::size_t RequestLength(const ClientRecord& client) {
  std::uint16_t length = 0;
  zbmwire::GetU16(client.request, zbmwire::kLengthOffset, &length);
  return std::min<std::size_t>(length, kRequestBufferSize);
}

std::uint16_t RequestKind(const ClientRecord& client) {
  std::uint16_t kind = 0;
  zbmwire::GetU16(client.request, zbmwire::kKindOffset, &kind);
  return kind;
}

std::uint16_t RequestCode(const ClientRecord& client) {
  std::uint16_t code = 0;
  zbmwire::GetU16(client.request, zbmwire::kCodeOffset, &code);
  return code;
}

std::uint32_t RequestId(const ClientRecord& client) {
  std::uint32_t id = 0;
  zbmwire::GetU32(zbmwire::Bytes(client.request).first(RequestLength(client)), zbmwire::kRequestIdOffset, &id);
  return id;
}

zbmwire::Bytes RequestMessage(const ClientRecord& client) {
  return zbmwire::Bytes(client.request).first(RequestLength(client));
}

zbmwire::Bytes RequestPayload(const ClientRecord& client) {
  zbmwire::Bytes message = RequestMessage(client);
  // A subspan starting past the end is undefined, so short messages leave here. With the payload
  // at byte 10, a length of 14 gives four bytes.
  if (message.size() <= zbmwire::kRequestPayloadOffset) return {};
  return message.subspan(zbmwire::kRequestPayloadOffset);
}

// ---- References ----------------------------------------------------------------

ClientRef RefOf(const ClientRecord& client) { return {client.index, client.generation.load()}; }

ClientRecord* ClientOf(ClientRef ref) {
  if (ref.index >= kClientCount) return nullptr;
  ClientRecord& c = g_clients[ref.index];
  // Both tests are needed: the generation stays the same after a client leaves, until the next
  // connection raises it.
  if (c.generation.load() != ref.generation || c.connected.load() == 0) return nullptr;
  return &c;
}

// ---- Sets -------------------------------------------------------------------------

void RmMonitorFlagsUpdate() {
  std::uint32_t bits = (g_dsp_monitors1.load() != 0 ? 0x1u : 0u) | (g_dsp_monitors2.load() != 0 ? 0x2u : 0u);
  std::uint32_t flags = g_rm_monitor.flags.load();
  // A failed exchange reloads flags, so bits changed by others meanwhile are kept. With flags 0x7
  // and only the second set occupied, the result is 0x6.
  while (!g_rm_monitor.flags.compare_exchange_weak(flags, (flags & ~0x3u) | bits)) {
  }
}

void SendToSet(std::uint32_t set, zbmwire::Bytes message) {
  for (std::uint16_t i = 0; i < kPipeClients; ++i) {
    if ((set & ClientBit(i)) != 0) PipeWriteMessage(message, &g_clients[i]);
  }
}

}  // namespace kvt::zbm

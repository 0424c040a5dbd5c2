// The request table: code, mutex A, mutex B and the handler, searched in
// order. The server serves its own rows; a row of a library above it gets its
// handler from that library at start-up. A row without one is answered 50
// until its handler is built.

#include <atomic>

#include "mediaserver/core/api_mutex.h"
#include "mediaserver/server/client_monitor.h"
#include "mediaserver/server/dispatch.h"

namespace kvt::zbm {
namespace {

constexpr std::uint16_t kNone = kMutexNone;

}  // namespace

const std::array<RequestTableEntry, 39> kRequestTable = {{
    {0x00, kNone, kNone, 0, ReqClientIdentify},
    {0x01, kNone, kNone, 0, nullptr},  // inventory/
    {0x02, kNone, kNone, 0, nullptr},  // inventory/
    {0x05, kNone, kNone, 0, OnClientDisconnected},
    {0x11, kMutexPorts, kNone, 0, nullptr},  // signaling/
    {0x12, kMutexSignaling, kMutexPorts, 0, nullptr},  // signaling/
    {0x13, kNone, kNone, 0, nullptr},  // signaling/
    {0x14, kNone, kNone, 0, nullptr},  // signaling/
    {0x15, kMutexSignaling, kNone, 0, nullptr},  // signaling/
    {0x16, kNone, kNone, 0, nullptr},  // signaling/
    {0x21, kMutexPorts, kNone, 0, nullptr},
    {0x22, kMutexMedia, kMutexPorts, 0, nullptr},
    {0x23, kNone, kNone, 0, nullptr},
    {0x24, kMutexMedia, kNone, 0, nullptr},
    {0x25, kMutexMedia, kNone, 0, nullptr},
    {0x26, kNone, kNone, 0, nullptr},
    {0x27, kNone, kNone, 0, nullptr},
    {0x31, kMutexClientId, kNone, 0, nullptr},
    {0x32, kMutexClientId, kNone, 0, nullptr},
    {0x41, kMutexUdpPort, kNone, 0, nullptr},
    {0x42, kMutexUdpPort, kNone, 0, nullptr},
    {0x45, kNone, kNone, 0, nullptr},
    {0x51, kMutexMedia, kNone, 0, nullptr},
    {0x52, kMutexMedia, kNone, 0, nullptr},
    {0x53, kMutexMedia, kNone, 0, nullptr},
    {0x54, kNone, kNone, 0, nullptr},
    {0x61, kMutexRmOam, kNone, 0, nullptr},
    {0x62, kMutexRmOam, kNone, 0, nullptr},
    {0x63, kMutexRmOam, kNone, 0, nullptr},
    {0x64, kMutexRmOam, kNone, 0, nullptr},
    {0x65, kNone, kNone, 0, nullptr},
    {0x66, kMutexMedia, kNone, 0, nullptr},
    {0x68, kNone, kNone, 0, nullptr},
    {0x69, kNone, kNone, 0, nullptr},
    {0x70, kNone, kNone, 0, ReqMonitorClients},
    {0x71, kNone, kNone, 0, nullptr},
    {0x72, kNone, kNone, 0, nullptr},
    {0x73, kNone, kNone, 0, nullptr},
    {0x80, kNone, kNone, 0, nullptr},
}};

namespace {

// Row i's handler from above; written at start-up, read by every dispatch.
std::array<std::atomic<RequestHandler>, kRequestTable.size()> g_handlers{};

std::size_t RowIndex(const RequestTableEntry& row) { return static_cast<std::size_t>(&row - kRequestTable.data()); }

}  // namespace

const RequestTableEntry* RequestTableFind(std::uint16_t code) {
  for (const RequestTableEntry& row : kRequestTable) {
    if (row.code == code) return &row;
  }
  return nullptr;
}

RequestHandler RequestHandlerOf(const RequestTableEntry& row) {
  if (row.handler != nullptr) return row.handler;
  const std::size_t index = RowIndex(row);
  return index < g_handlers.size() ? g_handlers[index].load() : nullptr;
}

int RequestHandlerSet(std::uint16_t code, RequestHandler handler) {
  const RequestTableEntry* row = RequestTableFind(code);
  if (row == nullptr || handler == nullptr) return err::kInvalidParameter;
  if (row->handler != nullptr) return err::kAlreadyExists;
  g_handlers[RowIndex(*row)].store(handler);
  return 0;
}

void RequestHandlersReset() {
  for (auto& handler : g_handlers) handler.store(nullptr);
}

}  // namespace kvt::zbm

// The request table: code, mutex A, mutex B and the handler, searched in
// order. A row without a handler is answered 50 until its handler is built.

#include "mediaserver/api_mutex.h"
#include "mediaserver/dispatch.h"
#include "mediaserver/monitor.h"
#include "mediaserver/signaling.h"
#include "mediaserver/switch_query.h"

namespace kvt::zbm {
namespace {

// Short alias that keeps the rows below readable; it fills a mutex column that names no mutex.
constexpr std::uint16_t kNone = kMutexNone;

}  // namespace

// Both rows that name two mutexes, 0x12 and 0x22, have kMutexPorts in the second column; keep that
// order in new rows so that two requests cannot take the same pair the opposite way round. The
// size is part of the type: an extra row does not compile until 39 is raised, while a missing one
// leaves a zeroed row with code 0x00 at the end.
const std::array<RequestTableEntry, 39> kRequestTable = {{
    {0x00, kNone, kNone, 0, ReqClientIdentify},
    {0x01, kNone, kNone, 0, ReqSwitchConfiguration},
    {0x02, kNone, kNone, 0, ReqPlatformInformation},
    {0x05, kNone, kNone, 0, OnClientDisconnected},
    {0x11, kMutexPorts, kNone, 0, ReqSignalingChannelOpen},
    {0x12, kMutexSignaling, kMutexPorts, 0, ReqSignalingChannelClose},
    {0x13, kNone, kNone, 0, ReqSignalingChannelQuery},
    {0x14, kNone, kNone, 0, ReqSignalingChannelConfigure},
    {0x15, kMutexSignaling, kNone, 0, ReqSignalingDataSend},
    {0x16, kNone, kNone, 0, ReqSignalingChannelDetailsSet},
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

// The result points into the constant table, so it stays valid and is not the caller's to free.
// Null means the code has no row, as for 0x03; a row with a null handler, such as 0x21, is a
// different case, and callers must test for both.
const RequestTableEntry* RequestTableFind(std::uint16_t code) {
  for (const RequestTableEntry& row : kRequestTable) {
    // The first match wins, so a second row with the same code would never be reached.
    if (row.code == code) return &row;
  }
  return nullptr;
}

}  // namespace kvt::zbm

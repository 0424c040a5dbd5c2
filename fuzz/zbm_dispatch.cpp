// Arbitrary messages through ZebManager's dispatcher, as the pipe instances
// and the internal client hand them over, with fakes of the switch link and
// the resource manager behind it.
//
// Input: any number of chunks {u8 route, u16 length, bytes}. Route 0 hands
// the bytes to a pipe record as a read of its instance; route 1 to the
// internal client the same way; route 2 writes them straight into the
// internal client's request buffer, whatever they hold, and dispatches.
// Whatever the internal client receives must be a whole response or notice,
// and a response must answer the request it came for.

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "mediaserver/app/startup.h"
#include "mediaserver/core/api_mutex.h"
#include "mediaserver/core/log.h"
#include "mediaserver/core/outside_libs.h"
#include "mediaserver/core/settings.h"
#include "mediaserver/media/media_channels.h"
#include "mediaserver/resources/pending_requests.h"
#include "mediaserver/server/client.h"
#include "mediaserver/server/dispatch.h"
#include "mediaserver/server/pipe_server.h"
#include "mediaserver/tree/tree_model.h"
#include "outside/zbm_wire.h"
#include "outside/zebcsi_fake.h"
#include "outside/zebresmgr_fake.h"
#include "zbm_fuzz_setup.h"

namespace zbm = kvt::zbm;
namespace wire = kvt::zbmwire;

namespace {

kvt::zebcsi::FakeSwitchLink g_csi;
kvt::zebresmgr::FakeResourceManager g_rm;
std::uint32_t g_request_id = 0;  // of the request being dispatched for the internal client
std::uint16_t g_request_code = 0;
bool g_expect_request = false;

int Receive(std::span<const std::uint8_t> message) {
  wire::Header header;
  if (wire::DecodeHeader(message, &header) != 0) __builtin_trap();
  wire::Response response;
  wire::Notice notice;
  if (wire::DecodeResponse(message, &response) == 0) {
    if (g_expect_request && (response.request_id != g_request_id || response.code != wire::ResponseCode(g_request_code)))
      __builtin_trap();
  } else if (wire::DecodeNotice(message, &notice) != 0) {
    __builtin_trap();
  }
  return 0;
}

bool SetUp() { return zbm::fuzz::SetUpProgram(&g_csi, &g_rm); }

// Every input starts from the same state.
void Reset() {
  zbm::TreeViewDestroy();
  zbm::ClientTableInit();
  zbm::TreeViewCreate();
  zbm::InternalClientSetUp(0, "fuzz", Receive);
  for (std::uint16_t i = 0; i < zbm::kPipeClients; ++i) zbm::g_clients[i].connected.store(1);
  zbm::PendingRequestsReset();
  zbm::MediaTablesReset();
  g_csi.ClearCalls();
  g_rm.ClearCalls();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = SetUp();
  (void)ready;
  zbm::fuzz::RotateLogNowAndThen();
  Reset();
  zbm::fuzz::ForEachChunk(data, size, [](std::uint8_t route, std::span<const std::uint8_t> bytes) {
    zbm::ClientRecord& internal = zbm::g_clients[zbm::kInternalClient];
    switch (route % 3) {
      case 0:
        zbm::PipeDispatchReceived(&zbm::g_clients[route / 3 % zbm::kPipeClients], bytes);
        break;
      case 1:
      case 2: {
        if (internal.connected.load() == 0) zbm::InternalClientSetUp(0, "fuzz", Receive);
        // The request as the dispatcher sees it: the buffer is zero beyond
        // the bytes given and holds 534 bytes at most.
        std::array<std::uint8_t, zbm::kRequestBufferSize> seen{};
        std::copy_n(bytes.begin(), std::min(bytes.size(), seen.size()), seen.begin());
        std::uint16_t kind = 0, message_length = 0;
        wire::GetU16(seen, wire::kKindOffset, &kind);
        wire::GetU16(seen, wire::kLengthOffset, &message_length);
        const bool whole = message_length == bytes.size() && bytes.size() <= seen.size();
        g_expect_request = kind == 0 && message_length >= wire::kRequestPayloadOffset && (route % 3 == 2 || whole);
        wire::GetU16(seen, wire::kCodeOffset, &g_request_code);
        wire::GetU32(seen, wire::kRequestIdOffset, &g_request_id);
        if (route % 3 == 1) {
          zbm::PipeDispatchReceived(&internal, bytes);
        } else {
          internal.request.fill(0);
          std::copy_n(bytes.begin(), std::min(bytes.size(), internal.request.size()), internal.request.begin());
          zbm::ReqDispatch(&internal);
        }
        g_expect_request = false;
        break;
      }
    }
  });
  return 0;
}

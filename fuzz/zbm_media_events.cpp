// What the switch link hands ZebManager about media channels, with any
// handle and length: hardware-event records, detection notices and media
// data out of the DSP, and configurations applied with any flags to a
// channel that holds a task. Fakes of the switch link and the resource
// manager stand behind; nothing may crash or read outside what was given.
//
// Input: chunks {u8 kind, u16 length, bytes}. Kind 0 a hardware event, 1 a
// detection notice, 2 media data (u16 handle, then the data), 3 a
// configuration (u8 flags, then the 73-byte block, zero-filled when short)
// applied to the channel of handle 1.

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "mediaserver/app/startup.h"
#include "mediaserver/core/api_mutex.h"
#include "mediaserver/core/log.h"
#include "mediaserver/core/outside_libs.h"
#include "mediaserver/core/settings.h"
#include "mediaserver/media/media_channels.h"
#include "mediaserver/resources/pending_requests.h"
#include "mediaserver/resources/resource_requests.h"
#include "mediaserver/server/client.h"
#include "mediaserver/server/dispatch.h"
#include "mediaserver/tree/tree_model.h"
#include "outside/zebcsi_fake.h"
#include "outside/zebresmgr_fake.h"
#include "zbm_fuzz_setup.h"
#include "platform/bytes.h"

namespace zbm = kvt::zbm;

namespace {

kvt::zebcsi::FakeSwitchLink g_csi;
kvt::zebresmgr::FakeResourceManager g_rm;

int Drop(std::span<const std::uint8_t>) { return 0; }

bool SetUp() { return zbm::fuzz::SetUpProgram(&g_csi, &g_rm); }

// The internal client with one channel that holds a voice task.
void Reset() {
  zbm::TreeViewDestroy();
  zbm::ClientTableInit();
  zbm::TreeViewCreate();
  zbm::PendingRequestsReset();
  zbm::MediaTablesReset();
  g_csi.ClearCalls();
  g_rm.ClearCalls();
  zbm::InternalClientSetUp(0, "fuzz", Drop);
  zbm::InternalRequest(kvt::zbmwire::req::kMediaChannelOpen, 1, kvt::bytes::Writer{}.U32(64).U32(0).Take());
  std::vector<std::uint8_t> configure = kvt::bytes::Writer{}.U16(1).U32(2).U32(0).U16(3).Take();
  configure.resize(83, 0);
  zbm::InternalRequest(kvt::zbmwire::req::kMediaChannelConfigure, 2, configure);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = SetUp();
  (void)ready;
  zbm::fuzz::RotateLogNowAndThen();
  Reset();
  zbm::fuzz::ForEachChunk(data, size, [](std::uint8_t kind, std::span<const std::uint8_t> chunk) {
    // A copy of exactly the bytes given, so that a read past them is seen.
    const std::vector<std::uint8_t> bytes(chunk.begin(), chunk.end());
    switch (kind % 4) {
      case 0:
        zbm::CsiHardwareEventCallback(bytes);
        break;
      case 1:
        zbm::CsiDetectionCallback(bytes);
        break;
      case 2: {
        const std::uint16_t handle = bytes.size() >= 2 ? kvt::bytes::ReadLe16(bytes.data()) : 0;
        const std::uint8_t* rest = bytes.size() > 2 ? bytes.data() + 2 : nullptr;
        zbm::CsiPipeDataOutCallback(handle, rest, static_cast<std::uint16_t>(bytes.size() > 2 ? bytes.size() - 2 : 0));
        break;
      }
      default: {
        std::vector<std::uint8_t> block(bytes.begin() + std::min<std::size_t>(1, bytes.size()), bytes.end());
        block.resize(zbm::kMediaConfigSize, 0);
        zbm::MediaChannelConfig config;
        zbm::MediaChannelConfig::Decode(block, &config);
        zbm::MediaChannelApplyConfig(bytes.empty() ? 0 : bytes[0], 0, config);
        char text[160];
        zbm::MediaChannelText(text, sizeof text, 0);
        break;
      }
    }
  });
  zbm::T38UnloadTimerTick();
  zbm::AsyncRequestTimerTick();
  return 0;
}

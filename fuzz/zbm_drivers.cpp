// The driver side of ZebManager under arbitrary input: the core's messages
// to the VDI multiplexer, the bytes a media pipe's client writes and the
// DSP's frames for it, the connection block of a configure (RTP, UDP and
// pipe names) and the replies of the media card's drivers.
//
// Input: chunks {u8 route, u16 length, bytes}.
//   route 0: a message from the core on the messaging channel;
//   route 1: bytes from the media pipe's client, then the same as a DSP frame;
//   route 2: a connection block (30 bytes, the first byte also picks the
//            connection type) opened as an RTP set, a UDP set or a pipe and
//            sampled and closed;
//   route 3: the next replies the drivers give (ids, results, statistics).

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "mediaserver/core/settings.h"
#include "mediaserver/drivers/driver_channels.h"
#include "mediaserver/drivers/rtp_stats.h"
#include "mediaserver/inventory/switch_query.h"
#include "mediaserver/vdi/vdi_mux.h"
#include "outside/mediacard.h"
#include "outside/zbm_wire.h"
#include "platform/pipe.h"
#include "zbm_fuzz_setup.h"

namespace zbm = kvt::zbm;
namespace wire = kvt::zbmwire;
namespace mediacard = kvt::mediacard;

namespace {

kvt::zebcsi::FakeSwitchLink g_csi;
kvt::zebresmgr::FakeResourceManager g_rm;

// Drivers whose answers the input gives: results and output bytes in turn.
class ScriptedDrivers : public mediacard::IDeviceIo {
 public:
  void Script(std::span<const std::uint8_t> bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    script_.insert(script_.end(), bytes.begin(), bytes.end());
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    script_.clear();
  }
  kvt::err::Code Open(std::string_view, mediacard::Handle* handle) override {
    *handle = ++next_;
    return Take() % 8 == 7 ? 2 : 0;
  }
  kvt::err::Code Ioctl(mediacard::Handle, std::uint32_t, std::span<const std::uint8_t>, std::span<std::uint8_t> out,
                       std::size_t* returned) override {
    const std::uint8_t result = Take();
    for (std::uint8_t& b : out) b = Take();
    *returned = out.size();
    return result % 8 == 7 ? 31 : 0;
  }
  kvt::err::Code Close(mediacard::Handle) override { return 0; }

 private:
  std::uint8_t Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (script_.empty()) return 0;
    const std::uint8_t b = script_.front();
    script_.pop_front();
    return b;
  }
  std::mutex mutex_;
  std::deque<std::uint8_t> script_;
  mediacard::Handle next_ = 0;
};
ScriptedDrivers g_drivers;

constexpr const char* kPipeName = "\\\\.\\pipe\\fuzzmedia";
std::unique_ptr<kvt::pipe::Connection> g_pipe_client;

bool SetUp() {
  zbm::fuzz::SetUpProgram(&g_csi, &g_rm);
  mediacard::SetDefault(&g_drivers);
  zbm::g_codec_frame_counts = {2, 2, 1};
  kvt::zebcsi::Callbacks callbacks;
  g_csi.Initialise(callbacks, &zbm::g_log_options);
  // A core of release 70: the multiplexer may start.
  std::vector<std::uint8_t> reply(60, 0), payload, notice;
  reply[0] = 0x74, reply[1] = 60, reply[11] = 12, reply[12] = 6, reply[20] = 70;
  wire::AppendU16(&payload, wire::kWelqHandle);
  wire::AppendU16(&payload, static_cast<std::uint16_t>(reply.size()));
  payload.insert(payload.end(), reply.begin(), reply.end());
  wire::EncodeNotice(wire::notice::kSignalingData, payload, &notice);
  zbm::SwitchQueryCallback(notice);
  // One media pipe with its client for the whole run.
  zbm::MediaChannelConfig pipe;
  pipe.task_type = 0x2;
  std::memcpy(pipe.connection.data(), kPipeName, std::strlen(kPipeName));
  if (zbm::MediaPipeOpen(91, pipe) != 0) std::abort();
  if (kvt::pipe::Connect(kPipeName, kvt::pipe::Mode::kByte, 2000, &g_pipe_client) != 0) std::abort();
  // Closed before the fakes go: its reader calls the switch link on its way out.
  std::atexit([] {
    zbm::MediaPipeClose(91);
    g_pipe_client.reset();
  });
  return true;
}

void MuxUp() {
  if (!zbm::VdiMessagingOpen()) zbm::VdiMuxStart(1);
  if (!zbm::VdiMessagingUp()) {
    const std::uint8_t ready[] = {0x6F, 0x0E, 0x34, 0xFF, 0x04, 0, 0, 0, 0, 0, 0, 0, 0, 0x4A};
    zbm::VdiMuxOnMessage(ready, sizeof ready);
  }
}

void Connection(std::span<const std::uint8_t> bytes) {
  zbm::MediaChannelConfig c;
  c.task_type = bytes.empty() ? 2 : (bytes[0] & 1 ? 0x2 : 0x10);
  c.stream_flags = bytes.size() > 1 ? bytes[1] & 0xF : 3;
  std::copy_n(bytes.begin(), std::min(bytes.size(), c.connection.size()), c.connection.begin());
  const std::size_t row = bytes.size() > 2 ? bytes[2] % 91 : 0;
  std::uint16_t flag = 0, kx64 = 0;
  switch (bytes.empty() ? 0 : bytes[0] % 3) {
    case 0:
      if (zbm::RtpSetOpen(row, c, &flag, &kx64) == 0) {
        zbm::RtpStatsSample sample;
        zbm::RtpSetStats(row, &sample);
        zbm::ChannelMonitorSet(row, 3, 1, 3);
        zbm::RtpStatsTimerTick();
        zbm::RtpSetReconfigure(row, c);
        zbm::RtpSetClose(row);
      }
      break;
    case 1:
      if (zbm::UdpSetOpen(row, c, &kx64) == 0) zbm::UdpSetClose(row);
      break;
    default:
      if (zbm::MediaPipeOpen(row, c) == 0) zbm::MediaPipeClose(row);
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = SetUp();
  (void)ready;
  zbm::fuzz::RotateLogNowAndThen();
  g_drivers.Clear();
  zbm::fuzz::ForEachChunk(data, size, [](std::uint8_t route, std::span<const std::uint8_t> bytes) {
    switch (route % 4) {
      case 0:
        MuxUp();
        zbm::VdiMuxOnMessage(bytes.data(), bytes.size());
        break;
      case 1: {
        if (!bytes.empty()) g_pipe_client->Write(bytes.data(), bytes.size(), 10);
        std::uint8_t sink[4096];
        std::size_t n = 0;
        g_pipe_client->Read(sink, sizeof sink, &n, 0);
        zbm::MediaPipeWrite(91, bytes.data(), static_cast<std::uint16_t>(std::min<std::size_t>(bytes.size(), 0xFFFF)));
        break;
      }
      case 2:
        Connection(bytes);
        break;
      default:
        g_drivers.Script(bytes);
        break;
    }
  });
  zbm::DrvCleanupDrain();
  return 0;
}

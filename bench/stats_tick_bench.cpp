// The once-a-second RTP statistics with 92 monitored sets on the media-card
// emulator: one RtpStatsTimerTick (92 samples, 92 notices 0x2037 through the
// real pipe), and a client's 0x01 round trip while ticks run, beside the
// same round trip with nothing else going on (counter x_idle).
//
//   stats_tick_bench [--benchmark_filter=...]

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "mediaserver/core/api_mutex.h"
#include "mediaserver/core/log.h"
#include "mediaserver/core/outside_libs.h"
#include "mediaserver/core/settings.h"
#include "mediaserver/drivers/driver_channels.h"
#include "mediaserver/drivers/rtp_stats.h"
#include "mediaserver/inventory/switch_query.h"
#include "mediaserver/server/client.h"
#include "mediaserver/server/pipe_server.h"
#include "mediaserver/testsupport/client.h"
#include "outside/mediacard.h"
#include "outside/zebcsi_fake.h"
#include "outside/zebresmgr_fake.h"
#include "outside/mediacard_testing/udp_peer.h"
#include "platform/bytes.h"
#include "testsupport/temp_root.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace zbm = kvt::zbm;
namespace wire = kvt::zbmwire;

// ZebManager's pieces in this process: the pipe, the request table's 0x01,
// 92 decode-only RTP sets all monitored by one client that reads its notices.
struct Rig {
  kvt::testsupport::TempRoot root;
  kvt::zebcsi::FakeSwitchLink csi;
  kvt::zebresmgr::FakeResourceManager rm;
  std::unique_ptr<kvt::mediacard::IDeviceIo> drivers;
  kvt::zbmtest::Client monitor, asker;
  std::atomic<bool> draining{true};
  std::atomic<std::uint64_t> notices{0};
  std::thread drain;
  std::uint32_t id = 0;

  Rig() {
    zbm::ClientTableInit();
    zbm::LogOpen();
    zbm::ApiMutexesCreate();
    kvt::zebcsi::Callbacks callbacks;
    csi.Initialise(callbacks, &zbm::g_log_options);
    zbm::SetOutsideLibraries(&csi, &rm);
    zbm::InventoryHandlersRegister();
    drivers = kvt::mediacard::MakeEmulator("", "");
    kvt::mediacard::SetDefault(drivers.get());
    zbm::g_published_address.store(htonl(INADDR_LOOPBACK));
    zbm::g_codec_frame_counts = {2, 2, 1};
    zbm::PipeServerStart();
    monitor.Connect();
    monitor.Identify("zbmmon");
    asker.Connect();
    asker.Identify("vorx");
    RoundTrip();  // both identified
    std::uint16_t watcher = 0;
    for (const zbm::ClientRecord& c : zbm::g_clients)
      if (c.connected.load() != 0 && c.display_name.Get() == "zbmmon") watcher = c.index;
    for (std::size_t row = 0; row < zbm::kDriverSetRows; ++row) {
      zbm::MediaChannelConfig c;
      c.task_type = 0x2;
      c.stream_flags = zbm::kStreamDecoding;
      c.connection_type = zbm::kConnectionRtp;
      c.SetWord(0, kvt::mediacard::testing::UdpPeer::FreePort());
      c.SetWord(4, 1);
      kvt::bytes::WriteLe32(c.connection.data() + 8, htonl(INADDR_LOOPBACK));
      c.SetWord(12, 9);
      c.SetWord(16, 2);
      std::uint16_t flag = 0, kx64 = 0;
      if (zbm::RtpSetOpen(row, c, &flag, &kx64) != 0 || zbm::ChannelMonitorSet(row, watcher, 1, watcher) != 0)
        std::abort();
    }
    drain = std::thread([this] {
      while (draining.load())
        if (monitor.Read(50)) ++notices;
    });
  }
  ~Rig() {
    draining.store(false);
    drain.join();
    for (std::size_t row = 0; row < zbm::kDriverSetRows; ++row) zbm::RtpSetClose(row);
    zbm::DrvCleanupDrain();
    monitor.Close();
    asker.Close();
    zbm::PipeServerStop();
    kvt::mediacard::SetDefault(nullptr);
    zbm::SetOutsideLibraries(nullptr, nullptr);
    zbm::ApiMutexesClose();
    zbm::LogClose();
  }
  void RoundTrip() {
    const std::uint32_t request = ++id;
    asker.Request(wire::req::kSwitchConfiguration, request);
    if (!asker.WaitResponse(wire::ResponseCode(wire::req::kSwitchConfiguration), request, 5000)) std::abort();
  }
};

Rig& TheRig() {
  static Rig* rig = new Rig;  // lives for the whole run, as the program's tables do
  return *rig;
}

void BM_StatsTickWith92MonitoredSets(benchmark::State& state) {
  Rig& rig = TheRig();
  const std::uint64_t before = rig.notices.load();
  for (auto _ : state) zbm::RtpStatsTimerTick();
  state.counters["notices_per_tick"] =
      static_cast<double>(rig.notices.load() - before) / static_cast<double>(state.iterations());
}
// A bounded count: the ticks come far faster than once a second, and the
// monitor must keep up reading their notices.
BENCHMARK(BM_StatsTickWith92MonitoredSets)->Iterations(2000)->Unit(benchmark::kMicrosecond);

// Each iteration: idle round trips, then round trips while another thread
// runs ticks back to back; the time is the latter's mean.
void BM_SwitchConfigurationRoundTripDuringTicks(benchmark::State& state) {
  Rig& rig = TheRig();
  constexpr int kTrips = 20;
  double idle_total = 0, busy_total = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    for (int i = 0; i < kTrips; ++i) rig.RoundTrip();
    idle_total += std::chrono::duration<double>(Clock::now() - t0).count();
    std::atomic<bool> ticking{true};
    std::thread ticker([&] {
      while (ticking.load()) zbm::RtpStatsTimerTick();
    });
    t0 = Clock::now();
    for (int i = 0; i < kTrips; ++i) rig.RoundTrip();
    const double busy = std::chrono::duration<double>(Clock::now() - t0).count();
    ticking.store(false);
    ticker.join();
    busy_total += busy;
    state.SetIterationTime(busy / kTrips);
  }
  state.counters["x_idle"] = idle_total > 0 ? busy_total / idle_total : 0;
  state.counters["idle_us"] = idle_total / (kTrips * static_cast<double>(state.iterations())) * 1e6;
}
BENCHMARK(BM_SwitchConfigurationRoundTripDuringTicks)->UseManualTime()->Iterations(200)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

// One call's media path through the framework: from BAXTI's CreatePath to
// the acknowledgement of the inbound stream's open, and its release by a
// normal close, against a controller that answers as the set side does.
// 1,000 calls per run, reported as p50 and p99 in microseconds, with the
// log mask at 0 (lines filtered out) and at 0xF (every trace line formatted).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "framework/dispatcher.h"
#include "framework/endpoint_media_proxy.h"
#include "framework/logger.h"
#include "framework/testing/doubles.h"
#include "framework/testing/set_side.h"
#include "objectlayer/lock.h"
#include "outside/baxti_fake.h"

namespace {

constexpr std::uint32_t kEp = 1;

struct Setup {
  Setup() {
    EPF::testing::SetNotesEnabled(false);
    dispatcher.Init(&server);
    EPF::BaxtiDispatcherBase::SetNextIdForTesting(kEp);
    set.SetEmpIface(&proxy);
    proxy.Init(1);
    EPF::OnEndpointAckRegister(kEp);
  }

  kvt::baxti::FakeLibrary baxti;
  EPF::testing::DiscardingLogger logger;
  EPF::testing::QuietFramework server;
  EPF::testing::RecordingOwner owner;
  StreamAddress own = EPF::testing::Address(10, 0, 0, 10, 51000);
  StreamAddress far = EPF::testing::Address(10, 0, 0, 20, 52000);
  CapSet far_caps = EPF::testing::SetOf({0, 2}, far);
  EPF::testing::SetSideController set{own};
  EPF::BaxtiDispatcher dispatcher{"VORX"};
  EPF::EndpointMediaProxy proxy{1, &owner, &set, &dispatcher, &logger};
};

double Percentile(std::vector<double> samples, double p) {
  std::sort(samples.begin(), samples.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(samples.size() - 1));
  return samples[at];
}

void BM_PathSetUpAndRelease(benchmark::State& state) {
  Setup s;
  s.logger.SetMask(static_cast<std::uint32_t>(state.range(0)));
  kvt::baxti::Callbacks& baxti = s.baxti.callbacks();
  std::vector<double> set_up;
  std::vector<double> release;
  using Clock = std::chrono::steady_clock;
  auto micros = [](Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); };
  for (auto _ : state) {
    const auto start = Clock::now();
    std::uint32_t path = 0;
    std::uint32_t inbound = 0;
    baxti.EndpointCreatePath(kEp, &path);
    baxti.PathCreateInboundStream(kEp, path, &inbound);
    baxti.PathOpen(kEp, path, 0);
    baxti.PathSetCapabilities(kEp, path, s.far_caps);
    baxti.PathConnect(kEp, path, 1);
    baxti.OutboundStreamAckOpen(kEp, path, inbound + 1, s.far);
    baxti.InboundStreamOpen(kEp, path, inbound, 0, 2, s.far);
    const auto up = Clock::now();
    baxti.PathClose(kEp, path, 4);
    baxti.OutboundStreamAckClose(kEp, path, inbound + 1);
    baxti.InboundStreamClose(kEp, path, inbound, 4);
    const auto down = Clock::now();
    set_up.push_back(micros(up - start));
    release.push_back(micros(down - up));
  }
  if (s.proxy.HasActivePath()) state.SkipWithError("a path was left active");
  state.counters["setup_p50_us"] = Percentile(set_up, 0.50);
  state.counters["setup_p99_us"] = Percentile(set_up, 0.99);
  state.counters["release_p50_us"] = Percentile(release, 0.50);
  state.counters["release_p99_us"] = Percentile(release, 0.99);
}
BENCHMARK(BM_PathSetUpAndRelease)->Arg(0)->Arg(0xF)->Iterations(1000);

}  // namespace

BENCHMARK_MAIN();

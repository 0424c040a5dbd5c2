// The cost of one BAXTI callback through the framework's dispatcher: the
// global lock, the fault guard, the lookup by id and the media proxy's log
// context and lines, with the log mask at 0 (lines filtered out) and at 0xF
// (every trace line formatted), beside a bare virtual call of the same
// controller operation in the same run.
#include <benchmark/benchmark.h>

#include "framework/dispatcher.h"
#include "framework/endpoint_media_proxy.h"
#include "framework/logger.h"
#include "framework/testing/doubles.h"
#include "outside/baxti_fake.h"

namespace {

// One ready endpoint media proxy, registered as BAXTI's endpoint `id`.
struct Setup {
  Setup() {
    EPF::testing::SetNotesEnabled(false);
    dispatcher.Init(&server);
    EPF::BaxtiDispatcherBase::SetNextIdForTesting(id);
    proxy.Init(1);
    EPF::OnEndpointAckRegister(id);
  }

  kvt::baxti::FakeLibrary baxti;
  EPF::testing::DiscardingLogger logger;
  EPF::testing::QuietFramework server;
  EPF::testing::RecordingOwner owner;
  EPF::testing::RecordingController controller;
  EPF::BaxtiDispatcher dispatcher{"VORX"};
  EPF::EndpointMediaProxy proxy{1, &owner, &controller, &dispatcher, &logger};
  std::uint32_t id = 1;
};

void BM_BareControllerCall(benchmark::State& state) {
  Setup setup;
  EPF::CommonMediaControllerIface* controller = &setup.controller;
  benchmark::DoNotOptimize(controller);
  for (auto _ : state) {
    controller->AckAttach();
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_BareControllerCall);

void BM_DispatchedCallback(benchmark::State& state) {
  Setup setup;
  setup.logger.SetMask(static_cast<std::uint32_t>(state.range(0)));
  for (auto _ : state) EPF::OnEndpointAckAttach(setup.id);
}
BENCHMARK(BM_DispatchedCallback)->Arg(0)->Arg(0xF);

}  // namespace

BENCHMARK_MAIN();

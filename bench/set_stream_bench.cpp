// CPU per stream open on the set side: the offer's acknowledgement (the
// transmit open, three datagrams) and the inbound start (the receive open,
// four datagrams), each built and sent through the real transport on
// loopback to a socket that throws them away, beside one PELIVOX send in
// the same run. Each iteration closes the stream again (one datagram), so
// the figures are per open-and-close; the counters give them per message.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "termproxy/diag/log.h"
#include "termproxy/pelivox/pelivox.h"
#include "termproxy/setmedia/testing/scene.h"
#include "termproxy/sets/set_table.h"
#include "termproxy/transport/rudp.h"
#include "termproxy/zbmlink/zbm_link.h"

#include "datagram_sink.h"

namespace vorx = kvt::vorx;
using vorx::testing::Media;
using vorx::testing::SetSideScene;

namespace {

using Clock = std::chrono::steady_clock;

using Sink = DatagramSink;

// Set A ready with a call to B: connected, negotiated, handset selected.
struct Call {
  Sink sink;
  std::unique_ptr<SetSideScene> scene;
  bool ok = false;
  Call() {
    // No acknowledgements come: a window wide enough for the whole run.
    ok = vorx::RUDPinit(600000, 3, 0) == 1 &&
         vorx::RudpOpenSockets({htonl(INADDR_LOOPBACK)}, 0, 2, 200, 200, 30000, 10, 1) == 0;
    vorx::InitSetTable();
    vorx::LoggingLevel = 0;
    vorx::PublishedAddress = vorx::testing::Ip("10.0.0.1");
    scene = std::make_unique<SetSideScene>(std::vector<SetSideScene::SetSpec>{
        {"10.0.0.10", "0a00000a", 0x2201, sink.address}, {"10.0.0.11", "0a00000b", 0x2202, sink.address}});
    scene->On(0, [](vorx::tPelivoxSetMediaController& c) {
      StreamAddress b = Media("10.0.0.11", 51002);
      c.Connect(1, 1);
      c.NegotiatedParameters(3, 0, 2, 2, 6, &b);
      c.TransducerChange('M');
    });
  }
  ~Call() {
    scene.reset();
    vorx::RUDPshutdown();
    vorx::LoggingLevel = vorx::kDefaultLoggingLevel;
  }
};

double OneSendNs() {
  constexpr int kSends = 2000;
  const auto start = Clock::now();
  for (int i = 0; i < kSends; ++i) vorx::SendTemplate(0, vorx::Tpl::k1E_05_12_00_1E, true);
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kSends;
}

void BM_TransmitOpenAndClose(benchmark::State& state) {
  Call call;
  if (!call.ok) {
    state.SkipWithError("no transport");
    return;
  }
  const double send_ns = OneSendNs();
  call.scene->On(0, [](vorx::tPelivoxSetMediaController& c) { c.EnableOutboundStream(3); });
  for (auto _ : state) {
    call.scene->On(0, [](vorx::tPelivoxSetMediaController& c) {
      StreamAddress b = Media("10.0.0.11", 51002);
      c.AckOfferOutboundStream(&b);
      c.DisableOutboundStream(4);
      c.AckWithdrawOutboundStream();
      c.EnableOutboundStream(3);
    });
  }
  state.counters["send_ns"] = send_ns;
  state.counters["per_datagram"] = benchmark::Counter(4, benchmark::Counter::kIsIterationInvariantRate |
                                                          benchmark::Counter::kInvert);
}
BENCHMARK(BM_TransmitOpenAndClose)->Iterations(2000);

void BM_ReceiveOpenAndClose(benchmark::State& state) {
  Call call;
  if (!call.ok) {
    state.SkipWithError("no transport");
    return;
  }
  const double send_ns = OneSendNs();
  for (auto _ : state) {
    call.scene->On(0, [](vorx::tPelivoxSetMediaController& c) {
      StreamAddress b = Media("10.0.0.11", 51002);
      c.StartInboundStream(0, 2, 2, &b);
      c.StopInboundStream(4);
    });
  }
  state.counters["send_ns"] = send_ns;
  state.counters["per_datagram"] = benchmark::Counter(5, benchmark::Counter::kIsIterationInvariantRate |
                                                          benchmark::Counter::kInvert);
}
BENCHMARK(BM_ReceiveOpenAndClose)->Iterations(2000);

}  // namespace

BENCHMARK_MAIN();

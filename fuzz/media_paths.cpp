// Media paths under any sequence of BAXTI's path and stream callbacks, the
// set side's answers and requests, and any capability-set bytes: no fault,
// and once the endpoint media proxy is halted no path is left. The helpers
// on capability sets also get the input's first 396 bytes as a raw set.
//
// Input: u16 log mask, u8 flags (bit 0: the set side holds its capability
// answer), the raw set, then records {u8 operation, u8 path index, u32
// value}; an operation that carries a set takes the next 396 bytes (fewer
// at the end, the rest zero).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "framework/capset.h"
#include "framework/dispatcher.h"
#include "framework/endpoint_media_proxy.h"
#include "framework/testing/doubles.h"
#include "framework/testing/set_side.h"
#include "fuzz_input.h"
#include "outside/baxti_fake.h"
#include "outside/baxti_journal.h"

namespace {

void RawHelpers(const CapSet& raw) {
  CapSet copy = raw;
  (void)EPF::CapSetContains(raw, raw.entries[0].codec);
  (void)EPF::CapSetsEqual(raw, copy);
  EPF::MergeCapSet(copy, raw);
  const CapSet merged = EPF::BuildMergedCapSet(raw.entries[11], raw, copy);
  if (merged.count < 1 || merged.count > BAXTI_MAX_CAP_ENTRIES) std::abort();
}

constexpr std::uint32_t kEp = 1;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput in(data, size);
  const std::uint32_t mask = in.U8() | (static_cast<std::uint32_t>(in.U8()) << 8);
  const std::uint8_t flags = in.U8();
  RawHelpers(in.Caps());

  EPF::testing::SetNotesEnabled(false);
  kvt::baxti::FakeLibrary baxti;
  EPF::testing::DiscardingLogger logger(mask);
  EPF::testing::QuietFramework server;
  EPF::testing::RecordingOwner owner;
  const StreamAddress own = EPF::testing::Address(10, 0, 0, 10, 51000);
  EPF::testing::SetSideController set(own);
  set.hold_caps = (flags & 1) != 0;
  kvt::baxti::GetJournal().Clear();  // so that the checks read only this run's entries
  {
    EPF::BaxtiDispatcher dispatcher("VORX");
    dispatcher.Init(&server);
    EPF::BaxtiDispatcherBase::SetNextIdForTesting(kEp);
    EPF::EndpointMediaProxy proxy(1, &owner, &set, &dispatcher, &logger);
    set.SetEmpIface(&proxy);
    proxy.Init(1);
    kvt::baxti::Callbacks& cb = baxti.callbacks();
    cb.EndpointAckRegister(kEp);

    std::vector<std::uint32_t> paths;
    // The set side's calls; before the framework object exists the global
    // lock is the null lock, so there is none to hold.
    auto application = [](auto&& call) { call(); };
    for (int step = 0; step < 256 && !in.empty(); ++step) {
      const std::uint8_t op = in.U8();
      const std::uint8_t index = in.U8();
      const std::uint32_t value = in.U32();
      const std::uint32_t path = paths.empty() ? index : paths[index % paths.size()];
      // The streams take the two ids after their path's.
      const std::uint32_t inbound = path + 1;
      const std::uint32_t outbound = path + 2;
      const auto v = static_cast<std::int32_t>(value);
      StreamAddress address{};
      std::memcpy(&address, &value, sizeof value);
      switch (op % 24) {
        case 0: {
          std::uint32_t id = 0;
          if (cb.EndpointCreatePath(kEp, &id) == 0 && id != 0) paths.push_back(id);
          break;
        }
        case 1: cb.PathOpen(kEp, path, v); break;
        case 2: cb.PathSetCapabilities(kEp, path, in.Caps()); break;
        case 3: cb.PathConnect(kEp, path, v % 5); break;
        case 4: cb.PathDisconnect(kEp, path); break;
        case 5: cb.PathClose(kEp, path, (value & 1) != 0 ? 4 : v); break;
        case 6: cb.InboundStreamOpen(kEp, path, inbound, v & 7, (v >> 8) & 15, address); break;
        case 7: cb.InboundStreamClose(kEp, path, inbound, v); break;
        case 8: cb.OutboundStreamAckOpen(kEp, path, outbound, address); break;
        case 9: cb.OutboundStreamNackOpen(kEp, path, outbound, v); break;
        case 10: cb.OutboundStreamAckClose(kEp, path, outbound); break;
        case 11: cb.PathCodecRequest(kEp, path, in.Caps()); break;
        case 12: cb.PathAckCodecRequest(kEp, path, in.Caps()); break;
        case 13: cb.PathNackCodecRequest(kEp, path, v); break;
        case 14: cb.PathSuspendOutboundStream(kEp, path); break;
        case 15: cb.PathResumeOutboundStream(kEp, path); break;
        case 16: cb.PathResetCapabilities(kEp, path); break;
        case 17: {
          CapSet caps = in.Caps();
          application([&] { proxy.ForwardCapabilities(&caps); });
          break;
        }
        case 18: {
          CapSet caps = in.Caps();
          application([&] { proxy.OutboundCodecRequest(&caps); });
          break;
        }
        case 19: {
          CapSet caps = in.Caps();
          application([&] { proxy.AckInboundCodecRequest(&caps); });
          break;
        }
        case 20: application([&] { proxy.NotifyDisconnect(v); }); break;
        case 21: application([&] { proxy.Start(); }); break;
        case 22: {
          CapSet caps = EPF::testing::OwnSet(own);
          application([&] { (value & 1) != 0 ? proxy.AckCapabilities(&caps) : proxy.NackCapabilities(v); });
          break;
        }
        default: application([&] { proxy.WithdrawOutboundStream(v); }); break;
      }
    }
    // A capability answer still held would keep a closing path waiting.
    CapSet caps = EPF::testing::OwnSet(own);
    application([&] {
      proxy.AckCapabilities(&caps);
      proxy.Halt();
    });
    if (proxy.HasActivePath()) std::abort();
    // No path is left: BAXTI's opens of every id are refused by nobody's reply.
    for (std::uint32_t id : paths) {
      const std::uint64_t mark = kvt::baxti::GetJournal().LastSeq();
      cb.PathOpen(kEp, id, 0);
      if (kvt::baxti::GetJournal().Count("BAXTI_AckOpenPath", mark) != 0) std::abort();
    }
  }
  return 0;
}

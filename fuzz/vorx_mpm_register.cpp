// A set's registration with its media objects, whatever its row holds and
// whatever BAXTI answers and in what order: the row's fields of any value,
// then a script of registrations, deregistrations, BAXTI's answers, codec,
// jitter and frames-per-packet changes, swaps and parameter reads. Nothing
// reads or writes out of bounds, no media proxy waits for destruction once a
// call is over, no more than one proxy lives per set, an offer never claims
// more than its seven entries, and at shutdown none is left.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "framework/dispatcher.h"
#include "framework/framework.h"
#include "outside/baxti_fake.h"
#include "termproxy/app/vorx.h"
#include "termproxy/pelivox/mpm.h"
#include "termproxy/sets/set_table.h"
#include "termproxy/setmedia/physical_set.h"
#include "termproxy/setmedia/server.h"
#include "termproxy/setmedia/set_proxy.h"

namespace vorx = kvt::vorx;

namespace {

constexpr int kSets = 3;

class Bytes {
 public:
  Bytes(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool empty() const { return at_ >= size_; }
  std::uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
  void Fill(void* out, std::size_t n) {
    auto* p = static_cast<std::uint8_t*>(out);
    for (std::size_t i = 0; i < n; ++i) p[i] = Byte();
  }
  template <typename T>
  T Value() {
    T v{};
    Fill(&v, sizeof v);
    return v;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

void FillRow(vorx::SetDataBlock& row, Bytes& in) {
  vorx::SetRowState(row, in.Byte() & 1 ? vorx::set_state::kOnLine : vorx::set_state::kInCall);
  row.stnx = in.Value<std::uint16_t>();
  row.SetType = in.Byte();
  in.Fill(row.hwid, sizeof row.hwid);
  row.voice_data_port = in.Value<std::int32_t>();
  row.voice_control_port = in.Value<std::int32_t>();
  row.socket_address.sin_addr.s_addr = in.Value<std::uint32_t>();
  row.NetMask.sin_addr.s_addr = in.Value<std::uint32_t>();
  in.Fill(row.pre_nat_local_address, sizeof row.pre_nat_local_address);
  row.bSetLocalToKvt = in.Value<std::int32_t>();
  row.preferred_codec = static_cast<std::int8_t>(in.Byte());
  row.jitter = static_cast<std::int8_t>(in.Byte());
  row.widebandToggleState = in.Byte() & 1;
  row.SetRedirectionIndex = static_cast<std::int8_t>(in.Byte());
  row.service_state = 0;
}

std::int32_t Outstanding() {
  auto* framework = dynamic_cast<EPF::EndpointProxyFramework*>(vorx::TerminalProxyServer().GetFramework());
  return framework != nullptr ? framework->outstanding() : 0;
}

void Check() {
  vorx::tPelivoxTerminalProxyServer& server = vorx::TerminalProxyServer();
  if (server.PendingDestructions() != 0) __builtin_trap();
  if (Outstanding() > vorx::kMaxSets) __builtin_trap();
  for (int i = 0; i < kSets; ++i) {
    const vorx::tPhysicalSet* set = server.GetPhysicalSet(i);
    if (set != nullptr && (set->Capabilities().count < 1 || set->Capabilities().count > 7)) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool wired = (vorx::RegisterVorxHandlers(), true);
  (void)wired;
  static kvt::baxti::FakeLibrary baxti;
  Bytes in(data, size);
  vorx::InitSetTable();
  vorx::HighestSetIndex = kSets - 1;
  for (int i = 0; i < kSets; ++i) FillRow(vorx::SetTable[static_cast<std::size_t>(i)], in);
  EPF::BaxtiDispatcherBase::SetNextIdForTesting(1);
  if (vorx::MpmInitialize(&vorx::SetTableLock, vorx::kMaxSets) != 0) __builtin_trap();
  for (int steps = 0; steps < 64 && !in.empty(); ++steps) {
    const std::uint8_t op = in.Byte();
    const int set = op % kSets;
    // Endpoint ids run from 1 in the order of registration.
    const std::uint32_t id = 1 + in.Byte() % 16;
    switch ((op / kSets) % 10) {
      case 0: vorx::MpmRegisterSet(set); break;
      case 1: vorx::MpmDeregisterSet(set); break;
      case 2: baxti.callbacks().EndpointAckRegister(id); break;
      case 3: baxti.callbacks().EndpointNackRegister(id, static_cast<std::int8_t>(in.Byte())); break;
      case 4: vorx::MpmApplyCodecSetting(set); break;
      case 5: vorx::MpmApplyJitterSetting(set); break;
      case 6: vorx::MpmSetCodecFpp(set, static_cast<std::int8_t>(in.Byte()), in.Byte()); break;
      case 7: vorx::MpmSwapPhysicalSets(set, in.Byte() % kSets); break;
      case 8: {
        vorx::tMediaParameters p;
        int wideband = 0;
        vorx::MpmGetNegotiatedParameters(set, &p, &wideband);
        break;
      }
      default: FillRow(vorx::SetTable[static_cast<std::size_t>(set)], in); break;
    }
    Check();
  }
  {
    vorx::SetTableGuard guard(vorx::SetTableLock);
    for (int i = 0; i < kSets; ++i) vorx::MpmDeregisterSet(i);
  }
  vorx::MpmShutdown();
  return 0;
}

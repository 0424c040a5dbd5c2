// BAXTI's callbacks in any order against one endpoint and one resource media
// proxy, under any log mask: whatever arrives, no fault, no hang, and every
// callback that waits for an answer gets at most one, and exactly one at once
// where one is always due. A path or stream of ours may answer only later,
// when its media proxy's controller speaks (these controllers never give
// capabilities); whatever names nothing of ours is answered at once.
//
// Input: u16 log mask, then records {u8 operation, u8 id, u32 value}; an
// operation that carries a capability set takes the next 396 bytes (fewer at
// the end, the rest zero). Ids are small numbers, so they hit the two
// proxies (1, 2 and their later ids) as often as nobody. The resource
// controller answers the proxy's opens and closes at once, ack or refusal
// as the value's bits say.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "framework/dispatcher.h"
#include "framework/endpoint_media_proxy.h"
#include "framework/resource_media_proxy.h"
#include "framework/testing/doubles.h"
#include "fuzz_input.h"
#include "outside/baxti_fake.h"
#include "outside/baxti_journal.h"

namespace {

using kvt::baxti::Fn;

// The answers a callback may draw, and whether one is always due.
struct Answered {
  std::vector<Fn> by;
  bool always = false;
};

// From the journal, which also holds the calls BAXTI refused for their
// arguments (an id of 0), which never reach the library.
std::size_t CountAnswers(std::uint64_t after, const std::vector<Fn>& by) {
  std::size_t count = 0;
  for (const auto& entry : kvt::baxti::GetJournal().Entries(after)) {
    if (entry.kind != kvt::baxti::Journal::Kind::kCall) continue;
    for (Fn fn : by) count += entry.name == kvt::baxti::FnName(fn) ? 1 : 0;
  }
  return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput in(data, size);
  EPF::testing::SetNotesEnabled(false);
  kvt::baxti::GetJournal().Clear();  // so that each step reads only its own few entries
  kvt::baxti::FakeLibrary baxti;
  EPF::testing::RecordingLogger logger(in.U8() | (static_cast<std::uint32_t>(in.U8()) << 8));
  EPF::testing::QuietFramework server;
  EPF::testing::RecordingOwner owner;
  EPF::testing::RecordingController emc, rmc;
  EPF::BaxtiDispatcher dispatcher("VORX");
  dispatcher.Init(&server);
  EPF::BaxtiDispatcherBase::SetNextIdForTesting(1);
  EPF::EndpointMediaProxy emp(1, &owner, &emc, &dispatcher, &logger);
  EPF::ResourceMediaProxy rmp(0, &owner, &rmc, &dispatcher, &logger);
  std::uint32_t policy = 0;
  const auto ours = [](std::uint32_t id) { return EPF::BaxtiDispatcherBase::HoldsForTesting(id); };
  rmc.on_open = [&](std::uint16_t) {
    if (policy & 1) {
      rmp.AckOpen(static_cast<std::uint16_t>(policy >> 16));
    } else {
      rmp.NackOpen(static_cast<std::int32_t>(policy >> 8) & 0xFF);
    }
  };
  rmc.on_close = [&](std::int32_t) {
    if (policy & 2) {
      rmp.AckClose();
    } else {
      rmp.NackClose(static_cast<std::int32_t>(policy >> 8) & 0xFF);
    }
  };

  for (int steps = 0; !in.empty() && steps < 512; ++steps) {
    const std::uint8_t op = in.U8();
    const std::uint32_t id = in.U8() % 8;
    const std::uint32_t value = in.U32();
    policy = value;
    const std::uint64_t before = kvt::baxti::GetJournal().LastSeq();
    Answered answered;
    std::uint32_t out = 0;
    switch (op % 36) {
      case 0: EPF::OnBaxtiReady(); break;
      case 1: EPF::OnBaxtiOffline(); break;
      case 2: EPF::OnEndpointAckRegister(id); break;
      case 3: EPF::OnEndpointNackRegister(id, static_cast<std::int32_t>(value)); break;
      case 4: EPF::OnEndpointAckAttach(id); break;
      case 5: EPF::OnEndpointNackAttach(id, static_cast<std::int32_t>(value)); break;
      case 6:
        EPF::OnGatewayOpen(id, value);
        answered = {{Fn::kAckOpenGateway, Fn::kNackOpenGateway}, true};
        break;
      case 7:
        EPF::OnGatewayClose(id);
        answered = {{Fn::kAckCloseGateway, Fn::kNackCloseGateway}, false};
        break;
      case 8:
        EPF::OnEndpointCreatePath(id, (value & 1) ? &out : nullptr);
        break;
      case 9:
        answered = {{Fn::kAckOpenPath, Fn::kNackOpenPath}, !ours(value & 7)};
        EPF::OnPathOpen(id, value & 7, 0);
        break;
      case 10: EPF::OnPathSetCapabilities(id, value & 7, in.Caps()); break;
      case 11:
        answered = {{Fn::kSetPathCapabilities}, !ours(value & 7)};
        EPF::OnPathResetCapabilities(id, value & 7);
        break;
      case 12:
        answered = {{Fn::kNotifyDisconnect}, !ours(value & 7)};
        EPF::OnPathConnect(id, value & 7, static_cast<std::int32_t>(value >> 8));
        break;
      case 13: EPF::OnPathDisconnect(id, value & 7); break;
      case 14:
        answered = {{Fn::kAckClosePath}, !ours(value & 7)};
        EPF::OnPathClose(id, value & 7, static_cast<std::int32_t>(value >> 8));
        break;
      case 15: EPF::OnPathIndication(id, value & 7, value, ~value); break;
      case 16: EPF::OnPathSuspendOutboundStream(id, value & 7); break;
      case 17: EPF::OnPathResumeOutboundStream(id, value & 7); break;
      case 18:
        answered = {{Fn::kAckCodecRequest, Fn::kNackCodecRequest}, !ours(value & 7)};
        EPF::OnPathCodecRequest(id, value & 7, in.Caps());
        break;
      case 19: EPF::OnPathAckCodecRequest(id, value & 7, in.Caps()); break;
      case 20: EPF::OnPathNackCodecRequest(id, value & 7, static_cast<std::int32_t>(value)); break;
      case 21: EPF::OnOutboundStreamAckOpen(id, value & 7, (value >> 3) & 7, value, ~value); break;
      case 22: EPF::OnOutboundStreamNackOpen(id, value & 7, (value >> 3) & 7, 9); break;
      case 23: EPF::OnOutboundStreamAckClose(id, value & 7, (value >> 3) & 7); break;
      case 24: EPF::OnPathCreateInboundStream(id, value & 7, (value & 8) ? &out : nullptr); break;
      case 25:
        answered = {{Fn::kAckOpenInboundStream, Fn::kNackOpenInboundStream}, !ours((value >> 3) & 7)};
        EPF::OnInboundStreamOpen(id, value & 7, (value >> 3) & 7, 0, 2, value, ~value);
        break;
      case 26:
        answered = {{Fn::kAckCloseInboundStream}, !ours((value >> 3) & 7)};
        EPF::OnInboundStreamClose(id, value & 7, (value >> 3) & 7, 4);
        break;
      case 27: emp.Init(static_cast<std::uint16_t>(value)); break;
      case 28: emp.Halt(); break;
      case 29: rmp.Init(static_cast<std::uint16_t>(value)); break;
      case 30: rmp.Halt(); break;
      case 31: rmp.PreOpen(); break;
      case 32: rmp.ForwardTn(static_cast<std::uint16_t>(value)); break;
      case 33: emp.Attach(); break;
      case 34: rmp.Attach(); break;
      default: {
        static constexpr Fn kScripted[] = {Fn::kRegister, Fn::kUnregister, Fn::kAttach, Fn::kAckOpenGateway};
        baxti.SetResult(kScripted[value % 4], static_cast<std::int32_t>(value >> 8) % 16);
        break;
      }
    }
    logger.Clear();
    if (answered.by.empty()) continue;
    const std::size_t answers = CountAnswers(before, answered.by);
    if (answers > 1 || (answered.always && answers != 1)) std::abort();
  }
  return 0;
}

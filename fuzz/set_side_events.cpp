// Event scripts through the set side's machines (media controller, streams,
// arbitrator, reporter) of two sets, and PXQ audio streams on them, with
// any parameters, addresses, transducer codes, negotiation answers, row
// states and pre-NAT texts.
// Whatever comes, every audio message sent to a set has its template's
// length, and no byte is left queued for a set when an event is over (an
// open that is refused queues nothing).
//
// Input: a byte of published address and set flags, then events of one
// byte of kind and set, followed by their arguments.

#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_input.h"
#include "termproxy/config/config.h"
#include "termproxy/diag/log.h"
#include "termproxy/diag/trace.h"
#include "termproxy/pelivox/audio_stream.h"
#include "termproxy/pelivox/pelivox.h"
#include "termproxy/setmedia/streams.h"
#include "termproxy/setmedia/testing/scene.h"
#include "termproxy/sets/set_table.h"
#include "termproxy/zbmlink/zbm_link.h"

namespace vorx = kvt::vorx;
using vorx::testing::SetSideScene;

namespace {

// The length every audio and network message of the set side has, by
// manager and command; 0 for one that has two forms.
std::size_t LengthOf(std::uint8_t manager, std::uint8_t command, std::size_t actual) {
  if (manager == vorx::kManagerNetwork) return command == 0x12 ? 5 : 0;
  if (manager != vorx::kManagerAudio) return 0;
  switch (command) {
    case 0x04:
      return actual == 7 ? 7 : 5;
    case 0x20:
      return 4;
    case 0x21:
      return 5;
    case 0x30:
      return 26;
    case 0x31:
      return 5;
    case 0x32:
      return 6;
    case 0x38:
      return actual == 8 ? 8 : 10;
    case 0x3A:
      return 14;
    default:
      return 0;
  }
}

// Every message traced as sent since `from` ("US0A[0]=> <hex>").
std::uint64_t CheckSent(std::uint64_t from) {
  std::string text;
  const std::uint64_t end = vorx::ReadTraceText(from, &text);
  for (std::size_t at = 0, stop; (stop = text.find("\r\n", at)) != std::string::npos; at = stop + 2) {
    const std::string line = text.substr(at, stop - at);
    const std::size_t mark = line.find("]=> ");
    if (line.rfind("US", 0) != 0 || mark == std::string::npos) continue;
    std::uint8_t bytes[256];
    const std::size_t n = vorx::HexTextToBytes(line.c_str() + mark + 4, bytes, sizeof bytes);
    if (n < 3 || bytes[1] != n) std::abort();
    const std::size_t expected = LengthOf(bytes[0], bytes[2], n);
    if (expected == 0 && bytes[0] == vorx::kManagerAudio && bytes[2] != 0x32 && bytes[2] != 0x21)
      std::abort();
    if (expected != 0 && expected != n) std::abort();
  }
  return end;
}

struct Setup {
  Setup() {
    vorx::InitSetTable();
    vorx::ResetConfigurationForTest();
    vorx::ResetTraceForTest();
    vorx::OpenTraceWindow();
    vorx::SetShowState(vorx::kShowShown);
    vorx::ToggleTraceSelection(vorx::kMenuTxPelivox);
    vorx::ToggleTraceSelection(vorx::kMenuMediaChannel);
    vorx::LoggingLevel = vorx::kDefaultLoggingLevel;
  }
};

StreamAddress Address(FuzzInput& in) {
  StreamAddress a{};
  // Mostly the sets' own addresses and the published one, so that the
  // shared-address and gateway branches are reached.
  const std::uint8_t pick = in.U8();
  a.ipAddress = pick < 200 ? vorx::testing::Ip(pick & 1 ? "10.0.0.10" : (pick & 2 ? "10.0.0.1" : "10.0.0.11"))
                           : in.U32();
  a.dataPort = static_cast<std::uint16_t>(pick & 4 ? 51000 + 2 * (pick >> 6 & 1) : in.U32());
  a.controlPort = static_cast<std::uint16_t>(in.U32());
  return a;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Setup setup;
  vorx::InitSetTable();
  vorx::EmptyTraceBuffer();
  FuzzInput in(data, size);
  const std::uint8_t flags = in.U8();
  vorx::PublishedAddress = flags & 1 ? vorx::testing::Ip("10.0.0.1") : 0;
  char pre_nat[2][9] = {"0a00000a", "0a00000b"};
  if (flags & 2) {
    for (char& c : pre_nat[1]) c = static_cast<char>(in.U8());
    pre_nat[1][8] = '\0';
  }
  sockaddr_in nowhere{};
  SetSideScene scene({{"10.0.0.10", pre_nat[0], 0x2201, nowhere},
                      {flags & 4 ? "10.0.0.10" : "10.0.0.11", pre_nat[1], 0x2202, nowhere}});
  {
    vorx::SetTableGuard guard(vorx::SetTableLock);
    vorx::SetTable[1].mute_on = flags >> 3 & 1;
    vorx::SetTable[0].ReturnHandsetToDefault = flags >> 4 & 1;
  }
  std::uint64_t mark = vorx::AppendedTraceEnd();

  for (int events = 0; !in.empty() && events < 64; ++events) {
    const std::uint8_t op = in.U8();
    const int s = op & 1;
    vorx::tPelivoxSetMediaController& c = scene.controller(s);
    vorx::testing::FakeEmp& emp = scene.emp(s);
    vorx::SetTableGuard guard(vorx::SetTableLock);
    switch ((op >> 1) % 20) {
      case 0: {
        const auto direction = static_cast<std::int32_t>(in.U8());
        const auto status = static_cast<std::int32_t>(in.U8() % 6);
        emp.answer.status = static_cast<std::int32_t>(in.U8() % 6);
        emp.answer.codec = static_cast<std::int32_t>(in.U32());
        emp.answer.desired_frames = static_cast<std::int32_t>(in.U32());
        emp.answer.jitter = static_cast<std::int32_t>(in.U8() % 7) - 1;
        emp.answer.far_end = Address(in);
        c.Connect(direction, status);
        break;
      }
      case 1:
        c.Disconnect();
        break;
      case 2:
        c.Disconnected();
        break;
      case 3: {
        const auto status = static_cast<std::int32_t>(in.U8() % 6);
        const auto codec = static_cast<std::int32_t>(in.U8() % 10);
        const auto fpp = static_cast<std::int32_t>(in.U32() % 300) - 20;
        const auto jitter = static_cast<std::int32_t>(in.U8() % 7) - 1;
        StreamAddress far = Address(in);
        c.NegotiatedParameters(status, codec, fpp, jitter, 6, &far);
        break;
      }
      case 4:
        c.TransducerChange(static_cast<char>("EKLMSRX"[in.U8() % 7]));
        break;
      case 5:
        c.DisconnectAllTransducers();
        break;
      case 6:
        c.EnableOutboundStream(3);
        break;
      case 7:
        c.DisableOutboundStream(4);
        break;
      case 8: {
        StreamAddress far = Address(in);
        c.AckOfferOutboundStream(&far);
        break;
      }
      case 9:
        c.NackOfferOutboundStream(static_cast<std::int32_t>(in.U8()));
        break;
      case 10:
        c.AckWithdrawOutboundStream();
        break;
      case 11: {
        StreamAddress far = Address(in);
        c.StartInboundStream(0, 2, 2, &far);
        break;
      }
      case 12:
        c.StopInboundStream(4);
        break;
      case 13:
        c.GetCapabilities();
        break;
      case 14: {
        CapSet caps{};
        c.InboundCodecRequest(&caps);
        c.ReceivedCapabilities(3, &caps);
        break;
      }
      case 15:
        c.Failure(12);
        break;
      case 16: {
        // An open straight on a stream, with parameters and far end of the input's.
        const vorx::tMediaParameters p{static_cast<std::int32_t>(in.U8() % 10),
                                       static_cast<std::int32_t>(in.U8() % 7) - 1,
                                       6,
                                       static_cast<std::int32_t>(in.U32() % 300) - 20,
                                       Address(in),
                                       Address(in)};
        const StreamAddress far = Address(in);
        vorx::tStream* stream = nullptr;
        if (in.U8() & 1) {
          vorx::tInboundStream* inbound = scene.proxy(s).GetInboundStream();
          inbound->EndpointReady(p, 0);
          inbound->InboundStreamStart(far);
          stream = inbound;
        } else {
          vorx::tOutboundStream* outbound = scene.proxy(s).GetOutboundStream();
          outbound->OutboundStreamStart(p, 0);
          outbound->OutboundStreamOfferAck(far);
          stream = outbound;
        }
        const std::uint16_t before = vorx::SetTable[static_cast<std::size_t>(s)].BufCount;
        if (stream->OpenAudioStream() != 0 && vorx::SetTable[static_cast<std::size_t>(s)].BufCount != before)
          std::abort();
        stream->CloseAudioStream();
        break;
      }
      case 17: {
        static constexpr std::int16_t kStates[] = {vorx::set_state::kOnLine, vorx::set_state::kInCall,
                                                   vorx::set_state::kOffline,
                                                   vorx::set_state::kDownloadPending};
        vorx::SetRowState(vorx::SetTable[static_cast<std::size_t>(s)], kStates[in.U8() % 4]);
        break;
      }
      case 18: {
        // A PXQ application's stream on the set, whatever it asks for.
        const std::uint32_t address = in.U32();
        const auto port = static_cast<std::uint16_t>(in.U32());
        const int payload_type = in.U8() % 20;
        const int fpp = static_cast<int>(in.U32() % 300) - 20;
        vorx::OpenSetAudioStream(s, address, port, payload_type, fpp, in.U8());
        if (in.U8() & 1) vorx::CloseSetAudio(s);
        c.AckAttach();
        c.NackAttach(1);
        break;
      }
      default: {
        EPF::UserIndication u{in.U32(), in.U32()};
        c.InboundUserIndication(&u);
        break;
      }
    }
    for (const vorx::SetDataBlock& row : vorx::SetTable) {
      if (row.BufCount != 0) std::abort();
    }
    mark = CheckSent(mark);
  }
  return 0;
}

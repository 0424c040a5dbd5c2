// The set-side streams: their machines and the opening and closing of a
// set's audio.

#include "termproxy/setmedia/streams.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "framework/results.h"
#include "termproxy/diag/log.h"
#include "termproxy/diag/trace.h"
#include "termproxy/pelivox/audio_stream.h"
#include "termproxy/pelivox/pelivox.h"
#include "termproxy/setmedia/arbitrator.h"
#include "termproxy/setmedia/media_controller.h"
#include "termproxy/setmedia/physical_set.h"
#include "termproxy/setmedia/reporter.h"
#include "termproxy/setmedia/server.h"
#include "termproxy/setmedia/set_proxy.h"
#include "termproxy/setmedia/set_side_log.h"
#include "termproxy/zbmlink/zbm_link.h"

namespace kvt::vorx {
namespace {

constexpr std::int32_t kNegotiationLevel = 2;
// What the outbound stream withdraws with after its audio is closed.
constexpr std::int32_t kWithdrawReason = 4;
// The refusal of an inbound start in a state that cannot take it.
constexpr std::int32_t kStartRefused = 1;
// Caps of the texts an open builds: the codec name and the media summary.
constexpr std::size_t kCodecNameCap = 19;
constexpr std::size_t kSummaryCap = 64;
// A set's voice ports as this server numbers them, by set index.
constexpr int kVoiceDataPortBase = 51000;
constexpr int kVoiceControlPortBase = 51001;

// Sets take port pairs two apart, data on the even port and control on the next: index 0 has 51000
// and 51001, index 3 has 51006 and 51007. OpenAudio works out the ports of both ends from these
// when two sets share one address.
std::uint16_t VoiceDataPort(int index) { return static_cast<std::uint16_t>(kVoiceDataPortBase + 2 * index); }
std::uint16_t VoiceControlPort(int index) {
  return static_cast<std::uint16_t>(kVoiceControlPortBase + 2 * index);
}

// Eight hex digits: the only pre-NAT address that can stand in the open.
bool IsPreNatAddress(const char* text) {
  // Stops at the first character that is not a hex digit, the terminator included, so a shorter
  // text is never read past its end. Anything after the eighth digit is ignored.
  for (int i = 0; i < 8; ++i) {
    // The cast is needed because isxdigit is undefined for negative values, which a plain char can
    // hold.
    if (!std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

void Dotted(char (&out)[16], std::uint32_t address) {
  std::uint8_t o[4];
  std::memcpy(o, &address, 4);
  std::snprintf(out, sizeof out, "%u.%u.%u.%u", o[0], o[1], o[2], o[3]);
}

// ---- Outbound states --------------------------------------------------------------

using ObsHolder = tObsStateHolder;
using Obs = tOutboundStream;

// The resting state. It overrides the start alone; a stop here falls to the default handler, which
// tells the arbitrator at once that the stream has stopped.
class tObsStopped final : public tOutboundStreamState {
 public:
  const char* ClassName() const override { return "tObsStopped"; }
  void OutboundStreamStart(ObsHolder& h, Obs& s) const override {
    Trace(s, "OutboundStreamStart");
    // The state changes before the controller is called, here and in the other handlers, so that
    // an answer arriving inside the call meets the new state and not the old one.
    h.SetState(obs::kStarting);
    s.GetController()->OutboundStreamOffer();
  }
};

// An offer is out and no audio is open. The answer decides between started and stopped, and a stop
// that comes first withdraws the offer without closing any audio.
class tObsStarting final : public tOutboundStreamState {
 public:
  const char* ClassName() const override { return "tObsStarting"; }
  void OutboundStreamOfferAck(ObsHolder& h, Obs& s) const override {
    Trace(s, "OutboundStreamOfferAck");
    if (s.OpenAudioStream() != 0) {
      // The set sends nothing: take the offer back and let the path go.
      h.SetState(obs::kStopping);
      // The offer was already accepted, so it has to be withdrawn and the acknowledgement awaited
      // in kStopping. The arbitrator hears of the failure now and of the stop when that
      // acknowledgement comes.
      s.GetController()->OutboundStreamWithdraw(EPF::kInvalidArgument);
      s.GetArbitrator()->OutboundStreamStartFailed();
      return;
    }
    h.SetState(obs::kStarted);
    s.GetReporter()->ReportPending();
  }
  void OutboundStreamOfferNack(ObsHolder& h, Obs& s) const override {
    Trace(s, "OutboundStreamOfferNack");
    h.SetState(obs::kStopped);
    s.GetArbitrator()->OutboundStreamStartFailed();
  }
  // The caller's reason is passed on here, unlike a stop after the audio was opened, which
  // withdraws with kWithdrawReason.
  void OutboundStreamStop(ObsHolder& h, Obs& s, std::int32_t reason) const override {
    Trace(s, "OutboundStreamStop");
    h.SetState(obs::kStopping);
    s.GetController()->OutboundStreamWithdraw(reason);
  }
};

// A stop does not close the audio yet. The reporter is asked to say when nothing is pending, and
// the closing and the withdrawal wait for that.
class tObsStarted final : public tOutboundStreamState {
 public:
  const char* ClassName() const override { return "tObsStarted"; }
  void OutboundStreamStop(ObsHolder& h, Obs& s, std::int32_t) const override {
    Trace(s, "OutboundStreamStop");
    // Must come before the request: if the reporter has nothing pending and answers inside the
    // call, the event has to find the flushing state. In the started state it would only be traced
    // and the stop would never finish.
    h.SetState(obs::kFlushingPendingReports);
    s.GetReporter()->ReportWhenNoPending();
  }
};

// Finishes the stop begun in tObsStarted: close the audio, then withdraw. A stop goes through here
// only when the audio was open.
class tObsFlushingPendingReports final : public tOutboundStreamState {
 public:
  const char* ClassName() const override { return "tObsFlushingPendingReports"; }
  void NoPendingReports(ObsHolder& h, Obs& s) const override {
    Trace(s, "NoPendingReports");
    s.CloseAudioStream();
    h.SetState(obs::kStopping);
    s.GetController()->OutboundStreamWithdraw(kWithdrawReason);
  }
};

class tObsStopping final : public tOutboundStreamState {
 public:
  const char* ClassName() const override { return "tObsStopping"; }
  void OutboundStreamWithdrawAck(ObsHolder& h, Obs& s) const override {
    Trace(s, "OutboundStreamWithdrawAck");
    h.SetState(obs::kStopped);
    s.GetArbitrator()->OutboundStreamStopped();
  }
};

// The state objects hold no data; all that varies lives in the stream and its holder, so every
// outbound stream shares these constants.
const tObsStopped kObsStopped;
const tObsStarting kObsStarting;
const tObsStarted kObsStarted;
const tObsFlushingPendingReports kObsFlushingPendingReports;
const tObsStopping kObsStopping;
// The table is indexed by the obs constants, so its order must follow theirs. A state added to obs
// needs its object in the same place here.
const tOutboundStreamState* const kObsStates[obs::kStates] = {&kObsStopped, &kObsStarting, &kObsStarted,
                                                              &kObsFlushingPendingReports, &kObsStopping};

// ---- Inbound states ------------------------------------------------------------------

using IbsHolder = tIbsStateHolder;
using Ibs = tInboundStream;

// Opens the set's receive audio and answers the start; a set that could
// not open answers with a refusal and stays ready.
void StartInbound(IbsHolder& h, Ibs& s) {
  if (s.OpenAudioStream() != 0) {
    // Ready also when the start had been pending, for by then the endpoint is ready and a later
    // start can be tried directly.
    h.SetState(ibs::kReady);
    s.GetController()->InboundStreamStartNack(EPF::kInvalidArgument);
    return;
  }
  h.SetState(ibs::kStarted);
  s.GetReporter()->ReportPending();
  // A stream without a first address still acknowledges the start, with an address of zeros.
  const StreamAddress* own = s.GetFirstAddress();
  s.GetController()->InboundStreamStartAck(own != nullptr ? *own : StreamAddress{});
}

// The endpoint and the start may come in either order. A start that comes first is kept as the
// state kNotReadyStartPending; its far end is already stored in the stream.
class tIbsNotReady final : public tInboundStreamState {
 public:
  const char* ClassName() const override { return "tIbsNotReady"; }
  void EndpointReady(IbsHolder& h, Ibs& s) const override {
    Trace(s, "EndpointReady");
    h.SetState(ibs::kReady);
  }
  void InboundStreamStart(IbsHolder& h, Ibs& s) const override {
    Trace(s, "InboundStreamStart");
    h.SetState(ibs::kNotReadyStartPending);
  }
};

class tIbsReady final : public tInboundStreamState {
 public:
  const char* ClassName() const override { return "tIbsReady"; }
  // No change of state: the new parameters were stored in the stream before this handler ran and
  // take effect at the next open.
  void EndpointReady(IbsHolder&, Ibs& s) const override {
    Trace(s, "EndpointReady");
    SetSideLog(kStateTraceLevel, kSevInfo, "receiving EndpointReady with updated capabilities\r\n");
  }
  void PathDisconnecting(IbsHolder& h, Ibs& s) const override {
    Trace(s, "PathDisconnecting");
    h.SetState(ibs::kNotReady);
  }
  void InboundStreamStart(IbsHolder& h, Ibs& s) const override {
    Trace(s, "InboundStreamStart");
    StartInbound(h, s);
  }
};

// The audio is opened when the endpoint becomes ready. A stop before that has nothing to close and
// no reports to wait for, so it is answered at once.
class tIbsNotReadyStartPending final : public tInboundStreamState {
 public:
  const char* ClassName() const override { return "tIbsNotReadyStartPending"; }
  void EndpointReady(IbsHolder& h, Ibs& s) const override {
    Trace(s, "EndpointReady");
    StartInbound(h, s);
  }
  void InboundStreamStop(IbsHolder& h, Ibs& s) const override {
    Trace(s, "InboundStreamStop");
    h.SetState(ibs::kNotReady);
    s.GetController()->InboundStreamStopped();
  }
};

// The stop and the disconnect can come in either order. Each order has its own path, and both lead
// to kDisconnectingFlushingPendingReports unless the reports run out before the disconnect.
class tIbsStarted final : public tInboundStreamState {
 public:
  const char* ClassName() const override { return "tIbsStarted"; }
  void PathDisconnecting(IbsHolder& h, Ibs& s) const override {
    Trace(s, "PathDisconnecting");
    h.SetState(ibs::kWaitingForStop);
  }
  void InboundStreamStop(IbsHolder& h, Ibs& s) const override {
    Trace(s, "InboundStreamStop");
    // The receive audio is closed first and the reports are flushed afterwards, the reverse of the
    // outbound side.
    s.CloseAudioStream();
    h.SetState(ibs::kStoppingFlushingPendingReports);
    s.GetReporter()->ReportWhenNoPending();
  }
};

// The path is going, but the audio stays open until the stop arrives. That stop then ends in
// kNotReady and not in kReady.
class tIbsWaitingForStop final : public tInboundStreamState {
 public:
  const char* ClassName() const override { return "tIbsWaitingForStop"; }
  void InboundStreamStop(IbsHolder& h, Ibs& s) const override {
    Trace(s, "InboundStreamStop");
    s.CloseAudioStream();
    h.SetState(ibs::kDisconnectingFlushingPendingReports);
    s.GetReporter()->ReportWhenNoPending();
  }
};

class tIbsDisconnectingFlushingPendingReports final : public tInboundStreamState {
 public:
  const char* ClassName() const override { return "tIbsDisconnectingFlushingPendingReports"; }
  void NoPendingReports(IbsHolder& h, Ibs& s) const override {
    Trace(s, "NoPendingReports");
    h.SetState(ibs::kNotReady);
    s.GetController()->InboundStreamStopped();
  }
};

// The stop is already under way. If the reports run out first the stream returns to kReady and can
// be started again on the same path; a disconnect before that moves it to the state that ends in
// kNotReady.
class tIbsStoppingFlushingPendingReports final : public tInboundStreamState {
 public:
  const char* ClassName() const override { return "tIbsStoppingFlushingPendingReports"; }
  void PathDisconnecting(IbsHolder& h, Ibs& s) const override {
    Trace(s, "PathDisconnecting");
    h.SetState(ibs::kDisconnectingFlushingPendingReports);
  }
  void NoPendingReports(IbsHolder& h, Ibs& s) const override {
    Trace(s, "NoPendingReports");
    h.SetState(ibs::kReady);
    s.GetController()->InboundStreamStopped();
  }
};

const tIbsNotReady kIbsNotReady;
const tIbsReady kIbsReady;
const tIbsNotReadyStartPending kIbsNotReadyStartPending;
const tIbsStarted kIbsStarted;
const tIbsWaitingForStop kIbsWaitingForStop;
const tIbsDisconnectingFlushingPendingReports kIbsDisconnectingFlushingPendingReports;
const tIbsStoppingFlushingPendingReports kIbsStoppingFlushingPendingReports;
// Indexed by the ibs constants and bound to their order, like the outbound table.
const tInboundStreamState* const kIbsStates[ibs::kStates] = {
    &kIbsNotReady,
    &kIbsReady,
    &kIbsNotReadyStartPending,
    &kIbsStarted,
    &kIbsWaitingForStop,
    &kIbsDisconnectingFlushingPendingReports,
    &kIbsStoppingFlushingPendingReports,
};

}  // namespace

// ---- Default handlers ------------------------------------------------------------------

void tOutboundStreamState::Trace(const tStream& s, const char* event) const {
  // Traces the name of the actual state. The default handlers below use the base class's name
  // instead, so a trace shows whether a state handled an event itself or let it fall through.
  TraceSetSideEvent(ClassName(), event, s.TraceIndex());
}
void tOutboundStreamState::OutboundStreamOfferAck(Holder&, Owner& s) const {
  TraceSetSideEvent("tOutboundStreamState", "OutboundStreamOfferAck", s.TraceIndex());
  LogUnexpectedEvent();
}
void tOutboundStreamState::OutboundStreamOfferNack(Holder&, Owner& s) const {
  TraceSetSideEvent("tOutboundStreamState", "OutboundStreamOfferNack", s.TraceIndex());
  LogUnexpectedEvent();
}
void tOutboundStreamState::OutboundStreamWithdrawAck(Holder&, Owner& s) const {
  TraceSetSideEvent("tOutboundStreamState", "OutboundStreamWithdrawAck", s.TraceIndex());
  LogUnexpectedEvent();
}
void tOutboundStreamState::OutboundStreamStart(Holder&, Owner& s) const {
  TraceSetSideEvent("tOutboundStreamState", "OutboundStreamStart", s.TraceIndex());
  LogUnexpectedEvent();
}
// A state without its own stop has none to begin, so the arbitrator is answered at once instead of
// being left to wait; this is not logged as unexpected.
void tOutboundStreamState::OutboundStreamStop(Holder&, Owner& s, std::int32_t) const {
  TraceSetSideEvent("tOutboundStreamState", "OutboundStreamStop", s.TraceIndex());
  s.GetArbitrator()->OutboundStreamStopped();
}
// Only traced, since the reporter may say this when no stop is waiting for it.
void tOutboundStreamState::NoPendingReports(Holder&, Owner& s) const {
  TraceSetSideEvent("tOutboundStreamState", "NoPendingReports", s.TraceIndex());
}

void tInboundStreamState::Trace(const tStream& s, const char* event) const {
  TraceSetSideEvent(ClassName(), event, s.TraceIndex());
}
void tInboundStreamState::EndpointReady(Holder&, Owner& s) const {
  TraceSetSideEvent("tInboundStreamState", "EndpointReady", s.TraceIndex());
  LogUnexpectedEvent();
}
void tInboundStreamState::PathDisconnecting(Holder&, Owner& s) const {
  TraceSetSideEvent("tInboundStreamState", "PathDisconnecting", s.TraceIndex());
  LogUnexpectedEvent();
}
// Covers the states that have audio open or are still stopping. The controller gets a refusal, so
// each start is answered, and the running stream is not touched.
void tInboundStreamState::InboundStreamStart(Holder&, Owner& s) const {
  TraceSetSideEvent("tInboundStreamState", "InboundStreamStart", s.TraceIndex());
  s.GetController()->InboundStreamStartNack(kStartRefused);
}
// Answers a stop when nothing is open or a stop is already in progress, so the controller is not
// left waiting.
void tInboundStreamState::InboundStreamStop(Holder&, Owner& s) const {
  TraceSetSideEvent("tInboundStreamState", "InboundStreamStop", s.TraceIndex());
  s.GetController()->InboundStreamStopped();
}
void tInboundStreamState::NoPendingReports(Holder&, Owner& s) const {
  TraceSetSideEvent("tInboundStreamState", "NoPendingReports", s.TraceIndex());
}

// ---- The streams ----------------------------------------------------------------------

int tStream::TraceIndex() const { return GetSetProxy() ? GetSetProxy()->GetSetIndex() : -1; }

// Settles the codec, checks everything, then sends the set its messages and records the stream as
// active. A result other than 0 means that nothing was sent or recorded, and the state machines
// rely on it to refuse the start or withdraw the offer.
int tStream::OpenAudio(bool inbound) {
  const char* const name = inbound ? "tInboundStream" : "tOutboundStream";
  tPhysicalSet* set = GetPhysicalSet();
  if (set == nullptr) return err::kInvalidParameter;
  tMediaParameters p{};
  std::int32_t w = 0;
  // The negotiated values go to p and w; the stream's own parameters stay as given, so a later
  // open negotiates afresh.
  PerformAutoCodecNegotiation(this, media_parameters_, wideband_, far_end_, &p, &w);
  // One byte of the open carries the frames per packet.
  const std::int32_t f = p.desiredFramesPerPacket;
  // Beyond 255 the cast into the message byte would wrap, so 256 would be sent as 0.
  if (f < 1 || f > 255) return err::kInvalidParameter;
  // Two indexes are in use: messages are sent to the registered index, while the row's data, the
  // ports, the reports and the log texts go by the set's own index.
  const int set_index = set->GetRegisteredSetIndex();
  const int own = set->GetOwnSetIndex();
  const StreamAddress own_address = set->GetSecondAddress();

  char codec_name[kCodecNameCap + 1] = {};
  std::snprintf(codec_name, sizeof codec_name, "%s", MpmCodecName(p.codec, w != 0));
  char far_dotted[16];
  Dotted(far_dotted, far_end_.ipAddress);
  SetSideLog(
      kNegotiationLevel, kSevInfo,
      "[%s::OpenAudioStream:%d]\r\n\t\tCodec: %s\r\n\t\tJitter: %s\r\n\t\tDesired fpp: %d\r\n\t\tMax fpp: "
      "%d\r\n\t\tFarEnd IP: %s\r\n\t\tFarEnd Data Port: %d\r\n\t\tFarEnd Control Port: %d\r\n\t\tWideband: "
      "%d\r\n",
      name, own, codec_name, MpmJitterName(p.jitter), f, p.maxFramesPerPacket, far_dotted, far_end_.dataPort,
      far_end_.controlPort, w);

  // Everything is checked before the first byte is queued, so that a
  // refusal leaves nothing behind for the set's next send.
  int payload_type = 0;
  const std::uint8_t* codec_message = CodecMessage(p.codec, w != 0, inbound, &payload_type);
  if (codec_message == nullptr) {
    LogPrintf(kSevInfo, "*** Attempting to use unknown CODEC (%d)\r\n", p.codec);
    return err::kInvalidParameter;
  }
  // Depth and watermark are worked out for a receiving stream only. For an outbound one they stay
  // 0 and are neither sent nor logged.
  int depth = 0, watermark = 0;
  if (inbound && InboundJitterDepth(p.codec, p.jitter, f, &depth, &watermark) != 0)
    return err::kInvalidParameter;

  SendTemplate(set_index, codec_message, false);
  if (inbound) {
    SendTemplate(set_index, Tpl::k16_05_04_03_00, false);
    SendJitterMessage(set_index, depth, watermark);
  } else {
    SendTemplate(set_index, Tpl::k16_05_04_01_00, false);
  }

  OpenStreamFields open;
  const auto type = static_cast<std::uint8_t>(payload_type);
  // The first two bytes mark the direction and the third carries the receive type. With payload
  // type 18 and 2 frames, inbound gives 00 FF 12 12 02 00 and outbound FF 00 FF 12 02 00.
  open.head[0] = inbound ? 0x00 : 0xFF;
  open.head[1] = inbound ? 0xFF : 0x00;
  open.head[2] = inbound ? type : 0xFF;
  open.head[3] = type;
  open.head[4] = static_cast<std::uint8_t>(f);
  open.head[5] = 0x00;
  // Two sets of this server behind one address reach each other on the
  // ports this server numbered, at the other's own address behind the NAT.
  const tPhysicalSet* other = nullptr;
  // Only a far end with this set's own address can be behind the same NAT. The search leaves out
  // this set, which has that address too; a match without a usable pre-NAT address is dropped and
  // the ordinary addressing below is used.
  if (far_end_.ipAddress == own_address.ipAddress && GetServer() != nullptr) {
    other = GetServer()->FindSetByMediaAddress(far_end_, own);
    if (other != nullptr && !IsPreNatAddress(other->GetPreNatLocalAddress())) other = nullptr;
  }
  if (other != nullptr) {
    const int o = other->GetOwnSetIndex();
    // Both ends are numbered by set index: set 0 calling set 3 opens 51000 and 51001 towards 51006
    // and 51007, whatever ports the far end was announced with.
    open.own_data_port = VoiceDataPort(own);
    open.own_control_port = VoiceControlPort(own);
    open.far_data_port = VoiceDataPort(o);
    open.far_control_port = VoiceControlPort(o);
    // Exactly eight digits are copied, without a terminator, so the log lines below limit the
    // field with %.8s.
    std::memcpy(open.far_address, other->GetPreNatLocalAddress(), 8);
    SetSideLog(kNegotiationLevel, kSevInfo, "[%s::OpenAudioStream:%d] <<< NATED CALL >>>\r\n", name, own);
  } else {
    open.own_data_port = own_address.dataPort;
    open.own_control_port = own_address.controlPort;
    open.far_data_port = far_end_.dataPort;
    open.far_control_port = far_end_.controlPort;
    FormatAddressHex(open.far_address, far_end_.ipAddress);
  }

  if (TraceSelected(kMenuMediaChannel)) {
    if (inbound)
      LogPrintf(kSevInfo, " Endpoint %d using %.8s, %d FPP, %d frame Jitter, %d frame Watermark.\r\n", own,
                open.far_address, f, depth, watermark);
    else
      LogPrintf(kSevInfo, "Tx Stream-> Endpoint %d using %.8s, %d FPP\r\n", own, open.far_address, f);
  }

  // Uses the far end as negotiated, not the pre-NAT address that may have gone into the open
  // message.
  MpmSetStreamActive(own, far_end_, inbound ? kInboundStreamBit : kOutboundStreamBit);
  // A far end that is not ZebManager's own address is another set or a
  // gateway: the set's watchdog must not cut it off.
  if (far_end_.ipAddress != PublishedAddress) SendTemplate(set_index, Tpl::k1E_05_12_00_00, true);
  SendOpenStream(set_index, open);
  // An inbound stream always gets its closing message. An outbound one gets its own only when the
  // set is not muted, so a muted set has its stream opened without it.
  if (inbound)
    SendTemplate(set_index, Tpl::k16_05_04_02_00, true);
  else if (MpmGetMuteOn(own) == 0)
    SendTemplate(set_index, Tpl::k16_05_04_00_00, true);

  char own_dotted[16];
  Dotted(own_dotted, own_address.ipAddress);
  char media[kSummaryCap] = {};
  MpmFormatMediaSummary(media, sizeof media, p.codec, w, f, p.jitter);
  // The text and the 1 report the set as connected; CloseAudio takes this back with an empty text
  // and 0.
  MpmReportMediaEndpoint(own, media, 1);
  char summary[256];
  // The number is in hex and the stnx in decimal, so directory number 0x2200 with stnx 0x100
  // starts with +2200 and ends with (1:256).
  std::snprintf(summary, sizeof summary, "+%x [at %s] on call with %s using %s (1:%d)\r\n",
                static_cast<unsigned>(MpmGetDn(own)), own_dotted, far_dotted, media, MpmGetStnx(own));
  MpmLogEvent(summary);
  return 0;
}

int tStream::CloseAudio(bool inbound) {
  tPhysicalSet* set = GetPhysicalSet();
  if (set == nullptr) return err::kInvalidParameter;
  const int set_index = set->GetRegisteredSetIndex();
  const int own = set->GetOwnSetIndex();
  std::uint16_t state = 0;
  // A set known to be off line gets no message and no change to its record, and the close still
  // counts as done. If the state cannot be read, the close goes ahead.
  if (MpmGetAudioState(own, &state) == 0 && state == set_state::kOffline) return 0;
  // Clears this direction's bit alone; the other stream of the set may still be active.
  MpmClearStreamActive(own, inbound ? kInboundStreamBit : kOutboundStreamBit);
  SendTemplate(set_index, inbound ? Tpl::k16_05_31_00_FF : Tpl::k16_05_31_FF_00, true);
  MpmReportMediaEndpoint(own, "", 0);
  LogPrintf(kSevInfo, inbound ? "-%x Inbound Stream closed\r\n" : "-%x Outbound Stream closed\r\n",
            static_cast<unsigned>(MpmGetDn(own)));
  return 0;
}

tOutboundStream::tOutboundStream(tPelivoxSetProxy* owner) : tStream(owner), state_(kObsStates) {}
// Forces the state without closing audio, withdrawing an offer or telling the arbitrator, so
// whatever was in progress must be dealt with by the caller.
void tOutboundStream::Reset() { state_.SetState(obs::kStopped); }

// The far end is first known with the acknowledgement, and the handler opens the audio towards it,
// so it must be stored before the event is passed on.
void tOutboundStream::OutboundStreamOfferAck(const StreamAddress& far_end) {
  far_end_ = far_end;
  state_.Current().OutboundStreamOfferAck(state_, *this);
}
void tOutboundStream::OutboundStreamOfferNack() { state_.Current().OutboundStreamOfferNack(state_, *this); }
void tOutboundStream::OutboundStreamWithdrawAck() {
  state_.Current().OutboundStreamWithdrawAck(state_, *this);
}
// The parameters are kept for the open that follows the offer's acknowledgement. They are stored
// whatever the state is, even if the start is then rejected as unexpected.
void tOutboundStream::OutboundStreamStart(const tMediaParameters& parameters, std::int32_t wideband) {
  media_parameters_ = parameters;
  wideband_ = wideband;
  state_.Current().OutboundStreamStart(state_, *this);
}
void tOutboundStream::OutboundStreamStop(std::int32_t reason) {
  state_.Current().OutboundStreamStop(state_, *this, reason);
}
void tOutboundStream::NoPendingReports() { state_.Current().NoPendingReports(state_, *this); }

tInboundStream::tInboundStream(tPelivoxSetProxy* owner) : tStream(owner), state_(kIbsStates) {}
void tInboundStream::Reset() { state_.SetState(ibs::kNotReady); }

// Called again with changed capabilities, this replaces the parameters in every state; a stream
// already started goes on with what it was opened with.
void tInboundStream::EndpointReady(const tMediaParameters& parameters, std::int32_t wideband) {
  media_parameters_ = parameters;
  wideband_ = wideband;
  state_.Current().EndpointReady(state_, *this);
}
void tInboundStream::PathDisconnecting() { state_.Current().PathDisconnecting(state_, *this); }
void tInboundStream::InboundStreamStart(const StreamAddress& far_end) {
  far_end_ = far_end;
  // A far end may give its control port alone. The data port is then taken as the one below it, so
  // control port 51003 gives data port 51002.
  if (far_end_.dataPort == 0) far_end_.dataPort = static_cast<std::uint16_t>(far_end_.controlPort - 1);
  state_.Current().InboundStreamStart(state_, *this);
}
void tInboundStream::InboundStreamStop() { state_.Current().InboundStreamStop(state_, *this); }
void tInboundStream::NoPendingReports() { state_.Current().NoPendingReports(state_, *this); }

}  // namespace kvt::vorx

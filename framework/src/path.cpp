/*
 * Runs one media path between a media proxy and BAXTI. Calls from either side are logged with the
 * path's context, and most then go as events to one of four state machines: main, streams, caps
 * and codec request. The states do their work through the path's action methods, which call BAXTI,
 * tell the media proxy, drive the inbound and outbound streams or raise an event in another
 * machine. The machines share the path's capability sets, negotiated parameters, direction and
 * stopped flags, so the order of stores and notifications matters. DoInit obtains the path's id
 * and BAXTI proxy, and until then there is no proxy to call.
 */
#include "framework/path.h"

#include <new>

#include "framework/capset.h"
#include "framework/log_contexts.h"
#include "framework/log_events.h"
#include "framework/results.h"
#include "objectlayer/exception.h"
#include "baxti_call.h"
#include "path_states.h"

namespace EPF {
namespace {

// The one status under which the negotiated parameters may be used. The code tests for equality,
// so a higher value counts as not negotiated too.
constexpr std::int32_t kNegotiated = 3;

}  // namespace

// The context of one operation of the path: it copies the states' names,
// so it stays sound when the operation ends with the path destroyed.
class PathContext {
 public:
  // The ids are also taken on entry: the context of Init carries the id from before DoInit assigns
  // a new one.
  PathContext(MediaPath& path, const char* operation, LoggerIface* logger, std::uint32_t id,
              std::uint32_t endpoint_id)
      : log_(logger, operation, id, endpoint_id,
             {path.MainStateName(), path.StreamsStateName(), path.CapsStateName(), path.CodecRequestStateName()}) {}

 private:
  PathContextLog log_;
};

// Registers nothing: the id and the BAXTI proxy come later, in DoInit. The streams receive a
// pointer to a path still under construction.
MediaPath::MediaPath(MediaProxyIfaceForPath* media_proxy, BaxtiDispatcherIface* dispatcher, LoggerIface* logger)
    : media_proxy_(media_proxy),
      dispatcher_(dispatcher),
      logger_(logger),
      main_state_(PathMainInitial()),
      streams_state_(PathStreamsInitial()),
      caps_state_(PathCapsInitial()),
      codec_request_state_(PathCodecRequestInitial()),
      inbound_stream_(this, dispatcher, logger),
      outbound_stream_(this, dispatcher, logger) {}

MediaPath::~MediaPath() {
  {
    // The inner block ends the context while the path's members are still alive.
    PathContext context(*this, "~Path", logger_, id_, endpoint_id_);
    WriteLog<GenericIntEventLog>(logger_);
    // The machines are told while the id and the BAXTI proxy are still set, so an action they run
    // here can still use both. The main machine comes last.
    codec_request_state_->Destroy(*this);
    streams_state_->Destroy(*this);
    caps_state_->Destroy(*this);
    main_state_->Destroy(*this);
    // Zero means there is no id to give back. DoInit sets the id before it registers and does not
    // clear it on failure, so a non-zero id does not prove that registration succeeded.
    if (id_ != 0 && dispatcher_ != nullptr) dispatcher_->DeregisterPath(id_);
    id_ = 0;
  }
  media_proxy_ = nullptr;
  baxti_path_ = nullptr;
  // The streams' destructors deregister their own ids.
}

const char* MediaPath::MainStateName() const { return main_state_->Name(); }
const char* MediaPath::StreamsStateName() const { return streams_state_->Name(); }
const char* MediaPath::CapsStateName() const { return caps_state_->Name(); }
const char* MediaPath::CodecRequestStateName() const { return codec_request_state_->Name(); }

// Reports failure by result code and leaves a null in the output when memory runs out. Only
// bad_alloc is turned into a code; another exception passes through to the caller.
std::int32_t Path::Create(MediaProxyIfaceForPath* media_proxy, BaxtiDispatcherIface* dispatcher, LoggerIface* logger,
                          Path** path) {
  if (path == nullptr) return kInvalidArgument;
  *path = nullptr;
  try {
    QOL::ScopedNewHandler new_handler;
    // An installed factory replaces the construction below entirely, and its result is returned as
    // it stands. It runs inside the try, so its bad_alloc is also reported as kMemoryExhausted.
    if (Factory factory = InstalledFactory()) return factory(media_proxy, dispatcher, logger, path);
    *path = new MediaPath(media_proxy, dispatcher, logger);
    return kDone;
  } catch (const std::bad_alloc&) {
    *path = nullptr;
    return kMemoryExhausted;
  }
}

// ---- What the media proxy calls ----

#define EPF_PATH_OPERATION(name)                           \
  PathContext context(*this, name, logger_, id_, endpoint_id_); \
  WriteLog<GenericIntEventLog>(logger_)

// The main state decides what an Init means at this moment and supplies the result. The
// registering itself is in DoInit.
std::int32_t MediaPath::Init(std::uint32_t endpoint_id) {
  EPF_PATH_OPERATION("Init");
  return main_state_->Init(*this, endpoint_id);
}

void MediaPath::Halt() {
  EPF_PATH_OPERATION("Halt");
  main_state_->Halt(*this);
}

void MediaPath::AckMakeActive() {
  EPF_PATH_OPERATION("AckMakeActive");
  streams_state_->AckMakeActive(*this);
}

void MediaPath::Start() {
  EPF_PATH_OPERATION("Start");
  streams_state_->Start(*this);
}

void MediaPath::NotifyDisconnect(std::int32_t reason) {
  EPF_PATH_OPERATION("NotifyDisconnect");
  // The plain value means that no reason was given and selects the overload without one.
  // SendNotifyDisconnect without an argument makes the opposite conversion on the way to BAXTI.
  if (reason == kPlainDisconnect) {
    streams_state_->NotifyDisconnect(*this);
  } else {
    streams_state_->NotifyDisconnect(*this, reason);
  }
}

void MediaPath::AckCapabilities(CapSet* caps) {
  EPF_PATH_OPERATION("AckCapabilities");
  // A null set and a set with no entries become the same separate event, so from here
  // AckCapabilities reaches the state only with a non-null set whose count is not zero.
  if (caps == nullptr || caps->count == 0) {
    caps_state_->AckEmptyCapabilities(*this);
  } else {
    caps_state_->AckCapabilities(*this, caps);
  }
}

void MediaPath::ForwardCapabilities(CapSet* caps) {
  EPF_PATH_OPERATION("ForwardCapabilities");
  // Stands in for a null argument so that the state gets a valid pointer. It lives only until this
  // method returns, so a state must copy what it keeps, as the Store methods do.
  CapSet empty{};
  caps_state_->ForwardCapabilities(*this, caps != nullptr ? caps : &empty);
}

void MediaPath::NackCapabilities(std::int32_t reason) {
  EPF_PATH_OPERATION("NackCapabilities");
  caps_state_->NackCapabilities(*this, reason);
}

// Asks the current caps state instead of reading a stored flag, so the answer changes as soon as
// SetCapsState does. The cast is needed because the states take a mutable path. The status stays 0
// if the state writes nothing.
std::int32_t MediaPath::NegotiationStatus() const {
  std::int32_t status = 0;
  caps_state_->GetNegotiationStatus(const_cast<MediaPath&>(*this), &status);
  return status;
}

void MediaPath::GetNegotiationStatus(std::int32_t* status) {
  EPF_PATH_OPERATION("GetNegotiationStatus");
  if (status != nullptr) *status = NegotiationStatus();
}

void MediaPath::GetNegotiatedParameters(std::int32_t* status, std::int32_t* codec, std::int32_t* desired_frames,
                                        std::int32_t* jitter, std::int32_t* maximum_frames, StreamAddress* address) {
  EPF_PATH_OPERATION("GetNegotiatedParameters");
  // Read once, so that the status handed out and the decision to fill the other outputs cannot
  // disagree.
  const std::int32_t now = NegotiationStatus();
  if (status != nullptr) *status = now;
  // With any other status the remaining outputs keep whatever the caller had in them. The caller
  // must look at the status before using them; ReportNegotiatedParameters sends zeros instead.
  if (now != kNegotiated) return;
  if (codec != nullptr) *codec = outbound_parameters_.codec;
  if (desired_frames != nullptr) *desired_frames = outbound_parameters_.desiredFramesPerPacket;
  if (jitter != nullptr) *jitter = outbound_parameters_.jitter;
  if (maximum_frames != nullptr) *maximum_frames = outbound_parameters_.maxFramesPerPacket;
  if (address != nullptr) *address = outbound_parameters_.secondAddress;
}

void MediaPath::GetThisEndCapabilities(CapSet* caps) {
  EPF_PATH_OPERATION("GetThisEndCapabilities");
  if (caps != nullptr) *caps = this_end_caps_;
}

void MediaPath::GetOtherEndCapabilities(CapSet* caps) {
  EPF_PATH_OPERATION("GetOtherEndCapabilities");
  if (caps != nullptr) *caps = other_end_caps_;
}

void MediaPath::AckInboundCodecRequest(CapSet* caps) {
  EPF_PATH_OPERATION("AckInboundCodecRequest");
  CapSet empty{};
  codec_request_state_->AckInboundCodecRequest(*this, caps != nullptr ? caps : &empty);
}

void MediaPath::NackInboundCodecRequest(std::int32_t reason) {
  EPF_PATH_OPERATION("NackInboundCodecRequest");
  codec_request_state_->NackInboundCodecRequest(*this, reason);
}

void MediaPath::OutboundCodecRequest(CapSet* caps) {
  EPF_PATH_OPERATION("OutboundCodecRequest");
  CapSet empty{};
  codec_request_state_->OutboundCodecRequest(*this, caps != nullptr ? caps : &empty);
}

void MediaPath::AckStartInboundStream(StreamAddress* address) {
  EPF_PATH_OPERATION("AckStartInboundStream");
  StreamAddress none{};
  inbound_stream_.AckStart(address != nullptr ? address : &none);
}

void MediaPath::NackStartInboundStream(std::int32_t reason) {
  EPF_PATH_OPERATION("NackStartInboundStream");
  inbound_stream_.NackStart(reason);
}

void MediaPath::AckStopInboundStream() {
  EPF_PATH_OPERATION("AckStopInboundStream");
  inbound_stream_.AckStop();
}

// The offer must fit the far end's negotiated entry.
void MediaPath::OfferOutboundStream(std::int32_t codec, std::int32_t frames_per_packet, StreamAddress* address) {
  EPF_PATH_OPERATION("OfferOutboundStream");
  StreamAddress none{};
  if (address == nullptr) address = &none;
  // Without a finished negotiation outbound_parameters_ holds nothing to measure the offer
  // against, so the offer is refused before the check below.
  if (NegotiationStatus() != kNegotiated) {
    WriteLog<GenericErrorLog>(logger_, "Unexpected event: received OfferOutboundStream before codec negotiation complete");
    NackOfferOutboundStream(kNotAllowed);
    return;
  }
  // A missing BAXTI proxy counts as an unsupported codec and falls through to the refusal. The
  // stream sees only offers that passed.
  if (baxti_path_ != nullptr && baxti_path_->IsCodecSupported(codec, frames_per_packet, 0, &outbound_parameters_)) {
    outbound_stream_.Offer(codec, frames_per_packet, address);
    return;
  }
  // Built only for the log. The zeros fill fields that the offer does not carry.
  const CapEntry offered{codec, 0, 0, frames_per_packet, *address, {}};
  WriteLog<CapErrorLog>(logger_, "OutboundStream parameters (cap2) incompatible with negotiated parameters (cap1)",
                        outbound_parameters_, offered);
  NackOfferOutboundStream(kInvalidArgument);
}

void MediaPath::WithdrawOutboundStream(std::int32_t value) {
  EPF_PATH_OPERATION("WithdrawOutboundStream");
  outbound_stream_.Withdraw(value);
}

void MediaPath::AckDisableOutboundStream() {
  EPF_PATH_OPERATION("AckDisableOutboundStream");
  outbound_stream_.AckDisable();
}

// The common road for logged calls to BAXTI. IsCodecSupported and SelectCodec do not use it and
// test the proxy for null themselves. Only SendCodecRequest acts on the result; the other callers
// drop it.
template <typename Call>
std::int32_t MediaPath::CallBaxti(const char* name, Call&& call) {
  return CallBaxtiLogged(logger_, name, baxti_path_, call);
}

void MediaPath::ResumeInboundStream() {
  EPF_PATH_OPERATION("ResumeInboundStream");
  CallBaxti("ResumeInboundStream", [&](BaxtiPathProxyIface& b) { return b.ResumeInboundStream(endpoint_id_, id_); });
}

void MediaPath::SuspendInboundStream() {
  EPF_PATH_OPERATION("SuspendInboundStream");
  CallBaxti("SuspendInboundStream",
            [&](BaxtiPathProxyIface& b) { return b.SuspendInboundStream(endpoint_id_, id_); });
}

void MediaPath::OutboundUserIndication(UserIndication* indication) {
  EPF_PATH_OPERATION("OutboundUserIndication");
  UserIndication none{};
  const UserIndication* sent = indication != nullptr ? indication : &none;
  CallBaxti("UsrIndication", [&](BaxtiPathProxyIface& b) { return b.UsrIndication(endpoint_id_, id_, sent); });
}

// ---- BAXTI's path events ----

#define EPF_PATH_BAXTI_EVENT(name)                              \
  PathContext context(*this, name, logger_, id_, endpoint_id_); \
  WriteLog<GenericBaxtiEventLog>(logger_)

// The set arrives by value and the state gets a pointer to this local copy, which is gone after
// the return. The other BAXTI events that carry a set work the same way.
void MediaPath::AckCodecRequest(CapSet caps) {
  EPF_PATH_BAXTI_EVENT("AckCodecRequest");
  codec_request_state_->AckCodecRequest(*this, &caps);
}

// The reason only chooses between two events and is not passed on, so the main state cannot tell
// one abnormal reason from another.
void MediaPath::Close(std::int32_t reason) {
  EPF_PATH_BAXTI_EVENT("Close");
  if (reason == kNormalClose) {
    main_state_->NormalClose(*this);
  } else {
    main_state_->Close(*this);
  }
}

void MediaPath::CodecRequest(CapSet caps) {
  EPF_PATH_BAXTI_EVENT("CodecRequest");
  codec_request_state_->CodecRequest(*this, &caps);
}

void MediaPath::Connect(std::int32_t direction) {
  EPF_PATH_BAXTI_EVENT("Connect");
  streams_state_->Connect(*this, direction);
}

// Creates nothing: the inbound stream is a member of the path, and BAXTI is told its id. No
// machine is consulted, and the result is kDone even when there is nowhere to write the id.
std::int32_t MediaPath::CreateInboundStream(std::uint32_t* stream_id) {
  EPF_PATH_BAXTI_EVENT("CreateInboundStream");
  if (stream_id != nullptr) *stream_id = inbound_stream_.GetId();
  return kDone;
}

void MediaPath::Disconnect() {
  EPF_PATH_BAXTI_EVENT("Disconnect");
  streams_state_->Disconnect(*this);
}

// Goes straight to the media proxy in whatever state the machines are. The pointer is valid only
// during the call.
void MediaPath::Indication(UserIndication indication) {
  EPF_PATH_BAXTI_EVENT("Indication");
  media_proxy_->InboundUserIndication(this, &indication);
}

void MediaPath::NackCodecRequest(std::int32_t reason) {
  EPF_PATH_BAXTI_EVENT("NackCodecRequest");
  codec_request_state_->NackCodecRequest(*this, reason);
}

void MediaPath::Open(std::int32_t value) {
  EPF_PATH_BAXTI_EVENT("Open");
  main_state_->Open(*this, value);
}

void MediaPath::ResetCapabilities() {
  EPF_PATH_BAXTI_EVENT("ResetCapabilities");
  caps_state_->ResetCapabilities(*this);
}

// Suspending and resuming bypass the streams machine and change only the stream. The effect shows
// in TestCodecRequest, which asks whether the stream is enabled and not suspended.
void MediaPath::ResumeOutboundStream() {
  EPF_PATH_BAXTI_EVENT("ResumeOutboundStream");
  outbound_stream_.Resume();
}

void MediaPath::SetCapabilities(CapSet caps) {
  EPF_PATH_BAXTI_EVENT("SetCapabilities");
  caps_state_->SetCapabilities(*this, &caps);
}

void MediaPath::SuspendOutboundStream() {
  EPF_PATH_BAXTI_EVENT("SuspendOutboundStream");
  outbound_stream_.Suspend();
}

// ---- The streams' reports ----

void MediaPath::InboundStreamStopped() {
  EPF_PATH_OPERATION("InboundStreamStopped");
  WriteLog<GenericStateChangeLog>(logger_, "Setting ibsStopped flag");
  ibs_stopped_ = true;
  // Whichever stream reports second raises the event. If the inbound stream stops first,
  // obs_stopped_ is still false and nothing happens; the later outbound report then finds both
  // flags set. The flags stay set until the next disable or halt of both streams.
  if (obs_stopped_) streams_state_->StreamsStopped(*this);
}

void MediaPath::OutboundStreamStopped() {
  EPF_PATH_OPERATION("OutboundStreamStopped");
  WriteLog<GenericStateChangeLog>(logger_, "Setting obsStopped flag");
  obs_stopped_ = true;
  if (ibs_stopped_) streams_state_->StreamsStopped(*this);
}

// The start must fit this end's negotiated entry.
void MediaPath::StartInboundStream(std::int32_t codec, std::int32_t frames_per_packet, StreamAddress* address) {
  EPF_PATH_OPERATION("StartInboundStream");
  StreamAddress none{};
  if (address == nullptr) address = &none;
  if (NegotiationStatus() != kNegotiated) {
    WriteLog<GenericErrorLog>(logger_, "Unexpected event: received StartInboundStream before codec negotiation complete");
    // The refusal takes the same road as one from the media proxy and goes back into the inbound
    // stream, so the stream must be ready for an answer before its start call has returned.
    NackStartInboundStream(kNotAllowed);
    return;
  }
  if (baxti_path_ != nullptr && baxti_path_->IsCodecSupported(codec, frames_per_packet, 0, &inbound_parameters_)) {
    // The start request carries no jitter, so the negotiated value is added for the media proxy.
    media_proxy_->StartInboundStream(this, codec, frames_per_packet, inbound_parameters_.jitter, address);
    return;
  }
  const CapEntry started{codec, inbound_parameters_.jitter, 0, frames_per_packet, *address, {}};
  WriteLog<CapErrorLog>(logger_, "InboundStream parameters (cap2) incompatible with negotiated parameters (cap1)",
                        inbound_parameters_, started);
  NackStartInboundStream(kInvalidArgument);
}

void MediaPath::StopInboundStream(std::int32_t reason) {
  EPF_PATH_OPERATION("StopInboundStream");
  media_proxy_->StopInboundStream(this, reason);
}

void MediaPath::AckOfferOutboundStream(StreamAddress* address) {
  EPF_PATH_OPERATION("AckOfferOutboundStream");
  media_proxy_->AckOfferOutboundStream(this, address);
}

void MediaPath::AckWithdrawOutboundStream() {
  EPF_PATH_OPERATION("AckWithdrawOutboundStream");
  media_proxy_->AckWithdrawOutboundStream(this);
}

void MediaPath::DisableOutboundStream(std::int32_t value) {
  EPF_PATH_OPERATION("DisableOutboundStream");
  // The codec-request machine hears of this before the media proxy does, because the admission of
  // a request can depend on the outbound stream being enabled.
  codec_request_state_->DisableOutboundStream(*this);
  media_proxy_->DisableOutboundStream(this, value);
}

void MediaPath::EnableOutboundStream() {
  EPF_PATH_OPERATION("EnableOutboundStream");
  media_proxy_->EnableOutboundStream(this, NegotiationStatus());
}

void MediaPath::NackOfferOutboundStream(std::int32_t reason) {
  EPF_PATH_OPERATION("NackOfferOutboundStream");
  media_proxy_->NackOfferOutboundStream(this, reason);
}

#undef EPF_PATH_OPERATION
#undef EPF_PATH_BAXTI_EVENT

// ---- Actions shared by the machines ----

void MediaPath::ReportUnexpectedEvent() {
  // Logs and nothing more: the state stays as it is, and the caller decides what happens next.
  WriteLog<GenericWarningLog>(logger_, "Event unexpected in current state");
}

// Sends a report whatever the status is. Unless the negotiation is complete, the codec, the counts
// and the address go out as zeros.
void MediaPath::ReportNegotiatedParameters() {
  std::int32_t status = 0;
  std::int32_t codec = 0;
  std::int32_t desired = 0;
  std::int32_t jitter = 0;
  std::int32_t maximum = 0;
  StreamAddress address{};
  status = NegotiationStatus();
  if (status == kNegotiated) {
    codec = outbound_parameters_.codec;
    desired = outbound_parameters_.desiredFramesPerPacket;
    jitter = outbound_parameters_.jitter;
    maximum = outbound_parameters_.maxFramesPerPacket;
    address = outbound_parameters_.secondAddress;
  }
  media_proxy_->NegotiatedParameters(this, status, codec, desired, jitter, maximum, &address);
}

// ---- Main machine actions ----

void MediaPath::SetMainState(const PathMainState* state) {
  WriteLog<FsmStateChangeLog>(logger_, state->Name());
  main_state_ = state;
}

// Runs registration and then both streams' Init, each only if the step before gave kDone. The
// first failure is the value returned, so a failing inbound stream keeps the outbound one from
// being tried. Completed steps are not undone here.
std::int32_t MediaPath::DoInit(std::uint32_t endpoint_id) {
  endpoint_id_ = endpoint_id;
  // Remains the result when there is no dispatcher to register with.
  std::int32_t outcome = kNotAllowed;
  if (dispatcher_ != nullptr) {
    // The id must be stored before the streams' Init calls below, which pass it on.
    id_ = dispatcher_->NewId();
    outcome = RegistrationOutcome(logger_, dispatcher_->RegisterPath(id_, this, &baxti_path_), baxti_path_,
                                  "RegisterPath returned null proxy");
  }
  if (outcome == kDone) outcome = inbound_stream_.Init(endpoint_id_, id_);
  if (outcome == kDone) outcome = outbound_stream_.Init(endpoint_id_, id_);
  if (outcome == kDone) {
    // The main machine hears first, then caps, then streams. None of these handlers may destroy
    // the path, because its members are still used after each of them; the same holds for the
    // failure branch.
    main_state_->InitSuccess(*this);
    caps_state_->InitSuccess(*this);
    streams_state_->InitSuccess(*this);
    return kDone;
  }
  WriteLog<GenericErrorLog>(logger_, "Initialization failed");
  main_state_->InitFailure(*this);
  caps_state_->InitFailure(*this);
  streams_state_->InitFailure(*this);
  return outcome;
}

void MediaPath::SendAckClosePath() {
  CallBaxti("AckClosePath", [&](BaxtiPathProxyIface& b) { return b.AckClosePath(endpoint_id_, id_); });
}

void MediaPath::SendAckOpenPath() {
  // Accepting the open also sends this end's capabilities, so they must be stored before this
  // call.
  CallBaxti("AckOpenPath", [&](BaxtiPathProxyIface& b) { return b.AckOpenPath(endpoint_id_, id_, &this_end_caps_); });
}

void MediaPath::SendNackOpenPath(std::int32_t reason) {
  CallBaxti("NackOpenPath", [&](BaxtiPathProxyIface& b) { return b.NackOpenPath(endpoint_id_, id_, reason); });
}

// Either may destroy this path: the machines call them last.
void MediaPath::SendAckHalt() { media_proxy_->AckHalt(this); }
void MediaPath::SendDestroyPath() { media_proxy_->DestroyPath(this); }

// These four let one machine raise an event in the caps or streams machine. Replies for the main
// machine come back through methods such as AckCloseCaps and AckHaltStreams, possibly before the
// call has returned.
void MediaPath::CloseCaps() { caps_state_->Close(*this); }
void MediaPath::HaltStreams() { streams_state_->Halt(*this); }
void MediaPath::OpenCaps() { caps_state_->Open(*this); }
void MediaPath::StopStreams() { streams_state_->Stop(*this); }

// ---- Streams machine actions ----

void MediaPath::SetStreamsState(const PathStreamsState* state) {
  WriteLog<FsmStateChangeLog>(logger_, state->Name());
  streams_state_ = state;
}

// The inbound stream first, so that a completion of both happens inside the
// outbound stream's call, the action's last step.
void MediaPath::DisableBothStreams() {
  WriteLog<GenericStateChangeLog>(logger_, "Clearing ibsStopped and obsStopped flags");
  // Cleared before the streams are touched, since a stream may report its stop from inside
  // Disable. Clearing afterwards would wipe out that report, and StreamsStopped would not be
  // raised.
  ibs_stopped_ = obs_stopped_ = false;
  inbound_stream_.Disable();
  outbound_stream_.Disable();
}

void MediaPath::HaltBothStreams() {
  WriteLog<GenericStateChangeLog>(logger_, "Clearing ibsStopped and obsStopped flags");
  // As in DisableBothStreams, the flags must be clear before the first stream can report its stop.
  ibs_stopped_ = obs_stopped_ = false;
  inbound_stream_.Halt();
  outbound_stream_.Halt();
}

// Works from the stored direction: 1 enables both streams, 2 only the inbound one and 3 only the
// outbound one. Another value, including the 0 left by ResetDirection, logs a warning and disables
// both.
void MediaPath::EnableStreams() {
  switch (direction_) {
    case 1:
      inbound_stream_.Enable();
      outbound_stream_.Enable();
      break;
    case 2:
      inbound_stream_.Enable();
      outbound_stream_.Disable();
      break;
    case 3:
      inbound_stream_.Disable();
      outbound_stream_.Enable();
      break;
    default:
      ReportUnexpectedEvent();
      inbound_stream_.Disable();
      outbound_stream_.Disable();
  }
}

// Uses the same direction codes as EnableStreams. The value is stored before it is checked, so an
// unknown one makes a later EnableStreams disable both streams too. Unlike StoreDirection, this
// does not tell the media proxy.
void MediaPath::PreEnableStreams(std::int32_t direction) {
  WriteLog<GenericStateChangeLog>(logger_, "Storing direction");
  direction_ = direction;
  switch (direction) {
    case 1:
      inbound_stream_.PreEnable();
      outbound_stream_.PreEnable();
      break;
    case 2:
      inbound_stream_.PreEnable();
      outbound_stream_.Disable();
      break;
    case 3:
      inbound_stream_.Disable();
      outbound_stream_.PreEnable();
      break;
    default:
      ReportUnexpectedEvent();
      inbound_stream_.Disable();
      outbound_stream_.Disable();
  }
}

void MediaPath::StoreDirection(std::int32_t direction) {
  WriteLog<GenericStateChangeLog>(logger_, "Storing direction");
  direction_ = direction;
  // SendConnect reads the direction from the field, so the store must come first.
  SendConnect();
}

void MediaPath::SendConnect() { media_proxy_->Connect(this, direction_, NegotiationStatus()); }

void MediaPath::ResetDirection() {
  WriteLog<GenericStateChangeLog>(logger_, "Resetting direction");
  // Zero matches none of the known directions, so EnableStreams would disable both streams until a
  // new direction is stored.
  direction_ = 0;
  media_proxy_->Disconnect(this);
}

void MediaPath::SendMakeActive() { media_proxy_->MakeActive(this); }

void MediaPath::SendNotifyDisconnect() { SendNotifyDisconnect(kPlainDisconnect); }

void MediaPath::SendNotifyDisconnect(std::int32_t reason) {
  CallBaxti("NotifyDisconnect",
            [&](BaxtiPathProxyIface& b) { return b.NotifyDisconnect(endpoint_id_, id_, reason); });
}

void MediaPath::SendNotifyInactive() {
  // The codec-request machine learns of the inactivity before the media proxy, whose reaction
  // could otherwise meet a machine that still counts on an active path.
  codec_request_state_->PathInactive(*this);
  media_proxy_->NotifyInactive(this);
}

void MediaPath::StartBothStreams() {
  inbound_stream_.Start();
  outbound_stream_.Start();
}

void MediaPath::AckHaltStreams() { main_state_->AckHaltStreams(*this); }
void MediaPath::AckStopStreams() { main_state_->AckStopStreams(*this); }

// ---- Caps machine actions ----

void MediaPath::SetCapsState(const PathCapsState* state) {
  WriteLog<FsmStateChangeLog>(logger_, state->Name());
  caps_state_ = state;
}

// The first output belongs to the first set and the second output to the second, so the order of
// arguments decides which end each entry describes. Without a BAXTI proxy the result is
// kNotAllowed, which callers treat like any other failure.
std::int32_t MediaPath::SelectCodec(const CapSet& first, const CapSet& second, CapEntry* first_out,
                                    CapEntry* second_out) {
  return baxti_path_ != nullptr ? baxti_path_->SelectCodec(&first, &second, first_out, second_out) : kNotAllowed;
}

// Tests whether a new set for one end would leave the agreed parameters usable. The set is paired
// with the opposite end's stored capabilities, and the trial entries are local, so nothing stored
// changes. With check false the set is not looked at and the result is kDone.
std::int32_t MediaPath::CheckStreamParameters(const CapSet* caps, bool other_end, bool check) {
  if (!check) return kDone;
  CapEntry first{};
  CapEntry second{};
  if (SelectCodec(*caps, other_end ? this_end_caps_ : other_end_caps_, &first, &second) != kDone) return kIncompatible;
  const CapEntry& stored = other_end ? outbound_parameters_ : inbound_parameters_;
  const CapEntry& other = other_end ? inbound_parameters_ : outbound_parameters_;
  // The new entry must keep codec, desired frames and jitter, while its maximum need only cover
  // the stored desired count: with a desired count of 2, a maximum of 3 passes and 1 fails. For
  // the opposite end only the maximum is tested. The casts make the comparison unsigned, so a
  // maximum of -1 counts as 4294967295 and passes.
  const bool kept = first.codec == stored.codec && first.desiredFramesPerPacket == stored.desiredFramesPerPacket &&
                    first.jitter == stored.jitter &&
                    static_cast<std::uint32_t>(first.maxFramesPerPacket) >=
                        static_cast<std::uint32_t>(stored.desiredFramesPerPacket) &&
                    static_cast<std::uint32_t>(second.maxFramesPerPacket) >=
                        static_cast<std::uint32_t>(other.desiredFramesPerPacket);
  return kept ? kDone : kIncompatible;
}

// Returns a flag and not a result code: 1 if the new set is incompatible, 0 if it fits or was not
// checked. Call it before StoreOtherEndCaps, or the log would show the new set as the previous
// one.
std::int32_t MediaPath::RetestNegotiation(const CapSet* caps, bool check) {
  if (CheckStreamParameters(caps, true, check) != kIncompatible) return 0;
  WriteLog<CapSetWarningLog>(
      logger_, "Unexpected event: negotiation test failed or produced different result (caps1=previous, caps2=new)",
      other_end_caps_, *caps);
  return 1;
}

// Returns the result code itself and logs nothing, unlike RetestNegotiation.
std::int32_t MediaPath::TestThisEndCaps(const CapSet* caps, bool check) {
  return CheckStreamParameters(caps, false, check);
}

void MediaPath::ClearAllCaps() {
  ClearThisEndCaps();
  ClearOtherEndCaps();
  // Comes last because it calls the media proxy, which then finds the sets of both ends already
  // cleared.
  ClearRequiredCaps();
}

void MediaPath::ClearOtherEndCaps() {
  WriteLog<GenericStateChangeLog>(logger_, "Clearing other end caps");
  ClearCapSet(other_end_caps_);
}

void MediaPath::ClearRequiredCaps() {
  WriteLog<GenericStateChangeLog>(logger_, "Clearing required caps");
  ClearCapSet(required_caps_);
  // Sent even if the set was empty before, whereas StoreRequiredCaps reports only a change.
  media_proxy_->UpdateCapabilities(this, &required_caps_);
}

void MediaPath::ClearThisEndCaps() {
  WriteLog<GenericStateChangeLog>(logger_, "Clearing this end caps");
  ClearCapSet(this_end_caps_);
}

void MediaPath::NegotiateCaps() {
  // This end's set goes first, so its entry becomes the inbound parameters and the other end's
  // entry the outbound ones. Swapping the sets would swap the directions. The outputs are the
  // stored parameters themselves, not trial copies.
  if (SelectCodec(this_end_caps_, other_end_caps_, &inbound_parameters_, &outbound_parameters_) == kDone) {
    caps_state_->NegotiationSucceeded(*this);
    return;
  }
  WriteLog<CapSetErrorLog>(logger_, "Codec negotiation failure (caps1=this end, caps2=other end)", this_end_caps_,
                           other_end_caps_);
  caps_state_->NegotiationFailed(*this);
}

void MediaPath::RequestThisEndCaps() { media_proxy_->GetCapabilities(this); }

void MediaPath::ReportReceivedCapabilities() {
  media_proxy_->ReceivedCapabilities(this, NegotiationStatus(), &other_end_caps_);
}

void MediaPath::SendResetPathCapabilities() {
  CallBaxti("ResetPathCapabilities",
            [&](BaxtiPathProxyIface& b) { return b.ResetPathCapabilities(endpoint_id_, id_); });
}

void MediaPath::SendSetPathCapabilities() {
  CallBaxti("SetPathCapabilities",
            [&](BaxtiPathProxyIface& b) { return b.SetPathCapabilities(endpoint_id_, id_, &this_end_caps_); });
}

void MediaPath::AckCloseCaps() { main_state_->AckCloseCaps(*this); }
void MediaPath::AckOpenCaps() { main_state_->AckOpenCaps(*this); }
void MediaPath::NackOpenCaps(std::int32_t reason) { main_state_->NackOpenCaps(*this, reason); }

void MediaPath::StoreOtherEndCaps(const CapSet* caps) {
  WriteLog<GenericStateChangeLog>(logger_, "Storing other end caps");
  other_end_caps_ = *caps;
}

void MediaPath::StoreRequiredCaps(const CapSet* caps) {
  WriteLog<GenericStateChangeLog>(logger_, "Storing required caps");
  // Compared before the store, which would make the sets equal. Storing the same set twice
  // therefore leads to at most one update of the media proxy.
  const bool changed = !CapSetsEqual(*caps, required_caps_);
  required_caps_ = *caps;
  if (changed) media_proxy_->UpdateCapabilities(this, &required_caps_);
}

// Narrows the required capabilities to the single agreed inbound entry. Because it goes through
// StoreRequiredCaps, an unchanged entry causes no update.
void MediaPath::StoreInboundAsRequiredCaps() {
  CapSet inbound{};
  inbound.count = 1;
  inbound.entries[0] = inbound_parameters_;
  StoreRequiredCaps(&inbound);
}

void MediaPath::StoreThisEndCaps(const CapSet* caps) {
  WriteLog<GenericStateChangeLog>(logger_, "Storing this end caps");
  this_end_caps_ = *caps;
}

// ---- Codec-request machine actions ----

void MediaPath::SetCodecRequestState(const PathCodecRequestState* state) {
  WriteLog<FsmStateChangeLog>(logger_, state->Name());
  codec_request_state_ = state;
}

void MediaPath::TestCodecRequest(bool skip_outbound_check) {
  // The path must be active and negotiated, and the outbound stream must be running unless the
  // caller waives that. With a suspended stream on an active, negotiated path, false leads to
  // TestFailed and true to TestPassed.
  const bool admitted = streams_state_->IsActive(*this) && NegotiationStatus() == kNegotiated &&
                        (skip_outbound_check || outbound_stream_.IsEnabledNotSuspended());
  if (admitted) {
    codec_request_state_->TestPassed(*this);
  } else {
    codec_request_state_->TestFailed(*this, kNotAllowed);
  }
}

void MediaPath::NegotiateCodecRequest(bool rebuild_this_end, bool rebuild_other_end) {
  // Local entries keep a failed request from touching the parameters in use. They are copied to
  // the members only after SelectCodec succeeds.
  CapEntry inbound{};
  CapEntry outbound{};
  if (SelectCodec(this_end_requested_caps_, other_end_requested_caps_, &inbound, &outbound) != kDone) {
    WriteLog<CapSetErrorLog>(logger_, "Codec request negotiation failure (caps1=this end, caps2=other end)",
                             this_end_requested_caps_, other_end_requested_caps_);
    codec_request_state_->NegotiationFailed(*this);
    return;
  }
  // Merging reads the capabilities now in force, so it must happen before the two stores below
  // replace them with the requested sets.
  if (rebuild_this_end) this_end_requested_caps_ = BuildMergedCapSet(inbound, this_end_requested_caps_, this_end_caps_);
  if (rebuild_other_end) {
    other_end_requested_caps_ = BuildMergedCapSet(outbound, other_end_requested_caps_, other_end_caps_);
  }
  StoreThisEndCaps(&this_end_requested_caps_);
  StoreOtherEndCaps(&other_end_requested_caps_);
  inbound_parameters_ = inbound;
  outbound_parameters_ = outbound;
  // Reads inbound_parameters_, so it must follow the assignment above; earlier, it would require
  // the old codec.
  StoreInboundAsRequiredCaps();
  // Raised last, so that the state's next actions find the new sets and parameters in place.
  codec_request_state_->NegotiationSucceeded(*this);
}

// Sends the requested set as it stands now, including a rebuild by NegotiateCodecRequest.
void MediaPath::SendAckCodecRequest() {
  CallBaxti("AckCodecRequest",
            [&](BaxtiPathProxyIface& b) { return b.AckCodecRequest(endpoint_id_, id_, &this_end_requested_caps_); });
}

void MediaPath::ReportAckOutboundCodecRequest() {
  media_proxy_->AckOutboundCodecRequest(this, &other_end_requested_caps_);
}

// A refusal at once takes the road of BAXTI's own refusal.
void MediaPath::SendCodecRequest() {
  const std::int32_t result = CallBaxti(
      "CodecRequest", [&](BaxtiPathProxyIface& b) { return b.CodecRequest(endpoint_id_, id_, &this_end_requested_caps_); });
  // This raises the refusal in the current state before SendCodecRequest returns. The machine must
  // therefore enter the state that waits for the answer before it calls this method.
  if (result != kDone) NackCodecRequest(result);
}

void MediaPath::ReportInboundCodecRequest() { media_proxy_->InboundCodecRequest(this, &other_end_requested_caps_); }

void MediaPath::SendNackCodecRequest(std::int32_t reason) {
  CallBaxti("NackCodecRequest",
            [&](BaxtiPathProxyIface& b) { return b.NackCodecRequest(endpoint_id_, id_, reason); });
}

void MediaPath::ReportNackOutboundCodecRequest(std::int32_t reason) {
  media_proxy_->NackOutboundCodecRequest(this, reason);
}

// Kept apart from other_end_caps_, so that the capabilities in force stay untouched until
// NegotiateCodecRequest succeeds. StoreThisEndRequestedCaps does the same for this end.
void MediaPath::StoreOtherEndRequestedCaps(const CapSet* caps) {
  WriteLog<GenericStateChangeLog>(logger_, "Storing other end requested caps");
  other_end_requested_caps_ = *caps;
}

void MediaPath::StoreThisEndRequestedCaps(const CapSet* caps) {
  WriteLog<GenericStateChangeLog>(logger_, "Storing this end requested caps");
  this_end_requested_caps_ = *caps;
}

}  // namespace EPF

/*
 * Declares the events that each of a path's four machines can receive, as virtual methods on its
 * current state. A machine starts from the object its Initial function returns; each event gets an
 * actions object, through which the state answers and installs its successor. The machines meet
 * through those actions: the main machine's StopStreams and HaltStreams are answered by the
 * streams machine's AckStopStreams and AckHaltStreams. Since the events are pure virtual, a new
 * one needs a body in its machine's states before their objects can be defined.
 */
#pragma once
// The state interfaces of a path's four machines. Every state is one
// stateless static object; a handler that changes the state does so first
// and then runs its actions in order.

#include <cstdint>

#include "framework/path.h"

namespace EPF {

// Events of the path's life as a whole. The Ack and Nack methods are answers from the streams and
// caps machines; the others are requests or the outcome of initialisation.
class PathMainState {
 public:
  virtual void AckCloseCaps(PathActionsForMain& a) const = 0;
  virtual void AckHaltStreams(PathActionsForMain& a) const = 0;
  virtual void AckOpenCaps(PathActionsForMain& a) const = 0;
  virtual void AckStopStreams(PathActionsForMain& a) const = 0;
  virtual void Destroy(PathActionsForMain& a) const = 0;
  virtual void Close(PathActionsForMain& a) const = 0;
  virtual void Halt(PathActionsForMain& a) const = 0;
  // The one event here that returns a result, so a refusal reaches the caller directly.
  virtual std::int32_t Init(PathActionsForMain& a, std::uint32_t endpoint_id) const = 0;
  virtual void InitFailure(PathActionsForMain& a) const = 0;
  virtual void InitSuccess(PathActionsForMain& a) const = 0;
  virtual void NackOpenCaps(PathActionsForMain& a, std::int32_t reason) const = 0;
  virtual const char* Name() const = 0;
  // Kept apart from Close: a normal close lets the streams stop, while Close halts them.
  virtual void NormalClose(PathActionsForMain& a) const = 0;
  virtual void Open(PathActionsForMain& a, std::int32_t value) const = 0;

  virtual ~PathMainState() = default;
};

// Events about activity and the two streams. Stop and Halt come from the main machine and each
// must be answered by its own ack.
class PathStreamsState {
 public:
  virtual void AckMakeActive(PathActionsForStreams& a) const = 0;
  virtual void Connect(PathActionsForStreams& a, std::int32_t direction) const = 0;
  virtual void Destroy(PathActionsForStreams& a) const = 0;
  virtual void Disconnect(PathActionsForStreams& a) const = 0;
  virtual void Halt(PathActionsForStreams& a) const = 0;
  virtual void InitFailure(PathActionsForStreams& a) const = 0;
  virtual void InitSuccess(PathActionsForStreams& a) const = 0;
  // A query: it reports on the state and changes nothing.
  virtual bool IsActive(PathActionsForStreams& a) const = 0;
  virtual const char* Name() const = 0;
  virtual void NotifyDisconnect(PathActionsForStreams& a) const = 0;
  // The reason is passed on to BAXTI. A state that overrides one overload has to bring the other
  // back with a using declaration.
  virtual void NotifyDisconnect(PathActionsForStreams& a, std::int32_t reason) const = 0;
  virtual void Start(PathActionsForStreams& a) const = 0;
  virtual void Stop(PathActionsForStreams& a) const = 0;
  // Says that both streams are down, which is what the winding-down states wait for.
  virtual void StreamsStopped(PathActionsForStreams& a) const = 0;

  virtual ~PathStreamsState() = default;
};

// Events of the capability exchange, with the two ends' sets arriving separately and negotiation
// ending in success or failure.
class PathCapsState {
 public:
  virtual void AckCapabilities(PathActionsForCaps& a, const CapSet* caps) const = 0;
  virtual void AckEmptyCapabilities(PathActionsForCaps& a) const = 0;
  virtual void Close(PathActionsForCaps& a) const = 0;
  virtual void Destroy(PathActionsForCaps& a) const = 0;
  virtual void ForwardCapabilities(PathActionsForCaps& a, const CapSet* caps) const = 0;
  // The status comes back through the pointer, as the handler itself returns nothing.
  virtual void GetNegotiationStatus(PathActionsForCaps& a, std::int32_t* status) const = 0;
  virtual void InitFailure(PathActionsForCaps& a) const = 0;
  virtual void InitSuccess(PathActionsForCaps& a) const = 0;
  virtual void NackCapabilities(PathActionsForCaps& a, std::int32_t reason) const = 0;
  virtual const char* Name() const = 0;
  virtual void NegotiationFailed(PathActionsForCaps& a) const = 0;
  virtual void NegotiationSucceeded(PathActionsForCaps& a) const = 0;
  virtual void Open(PathActionsForCaps& a) const = 0;
  virtual void ResetCapabilities(PathActionsForCaps& a) const = 0;
  virtual void SetCapabilities(PathActionsForCaps& a, const CapSet* caps) const = 0;

  virtual ~PathCapsState() = default;
};

// Events of a codec change during a call. Inbound and outbound requests have separate answers,
// because requests from the two ends can cross.
class PathCodecRequestState {
 public:
  virtual void AckCodecRequest(PathActionsForCodecRequest& a, const CapSet* caps) const = 0;
  virtual void AckInboundCodecRequest(PathActionsForCodecRequest& a, const CapSet* caps) const = 0;
  virtual void CodecRequest(PathActionsForCodecRequest& a, const CapSet* caps) const = 0;
  virtual void Destroy(PathActionsForCodecRequest& a) const = 0;
  virtual void DisableOutboundStream(PathActionsForCodecRequest& a) const = 0;
  virtual void NackCodecRequest(PathActionsForCodecRequest& a, std::int32_t reason) const = 0;
  virtual void NackInboundCodecRequest(PathActionsForCodecRequest& a, std::int32_t reason) const = 0;
  virtual const char* Name() const = 0;
  virtual void NegotiationFailed(PathActionsForCodecRequest& a) const = 0;
  virtual void NegotiationSucceeded(PathActionsForCodecRequest& a) const = 0;
  virtual void PathInactive(PathActionsForCodecRequest& a) const = 0;
  virtual void OutboundCodecRequest(PathActionsForCodecRequest& a, const CapSet* caps) const = 0;
  virtual void TestFailed(PathActionsForCodecRequest& a, std::int32_t reason) const = 0;
  virtual void TestPassed(PathActionsForCodecRequest& a) const = 0;

  virtual ~PathCodecRequestState() = default;
};

// The initial states.
const PathMainState* PathMainInitial();
// Like the main machine's, each returns a shared const object, so the caller has nothing to free.
const PathStreamsState* PathStreamsInitial();
const PathCapsState* PathCapsInitial();
const PathCodecRequestState* PathCodecRequestInitial();

}  // namespace EPF

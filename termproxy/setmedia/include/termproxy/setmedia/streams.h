/*
 * Gives each direction of a set's audio its own state machine over a common base that holds the
 * far end, the media parameters and the wideband flag. Each event method of a stream has a handler
 * of the same name in its state class, which gets the holder, to change state, and the stream, to
 * act on. Apart from the stop reason, handlers take no event data, so the rest has to reach them
 * through the stream's fields.
 */
#pragma once
// The set-side streams: the audio the IP set sends (outbound) and receives
// (inbound). Each turns stream events into the PELIVOX audio messages that
// open and close the set's RTP streams, and answers the framework through
// the media controller. Events come from the controller, the arbitrator and
// the reporter; all run under the set-table lock.

#include <cstdint>

#include "outside/baxti.h"
#include "termproxy/pelivox/mpm.h"
#include "termproxy/setmedia/set_proxy_element.h"
#include "termproxy/setmedia/set_state.h"

namespace kvt::vorx {

class tOutboundStreamState;
class tInboundStreamState;

namespace obs {
// The values index the state table. Zero is also the index a new holder starts with, so the
// resting state has to stay first.
inline constexpr std::int32_t kStopped = 0;
inline constexpr std::int32_t kStarting = 1;
inline constexpr std::int32_t kStarted = 2;
inline constexpr std::int32_t kFlushingPendingReports = 3;
inline constexpr std::int32_t kStopping = 4;
// Sizes the table the holder refers to, so a new state needs this count raised and a table row at
// its own number.
inline constexpr std::size_t kStates = 5;
}  // namespace obs

namespace ibs {
inline constexpr std::int32_t kNotReady = 0;
inline constexpr std::int32_t kReady = 1;
inline constexpr std::int32_t kNotReadyStartPending = 2;
inline constexpr std::int32_t kStarted = 3;
inline constexpr std::int32_t kWaitingForStop = 4;
inline constexpr std::int32_t kDisconnectingFlushingPendingReports = 5;
inline constexpr std::int32_t kStoppingFlushingPendingReports = 6;
inline constexpr std::size_t kStates = 7;
}  // namespace ibs

using tObsStateHolder = tStateHolder<tOutboundStreamState, obs::kStates>;
using tIbsStateHolder = tStateHolder<tInboundStreamState, ibs::kStates>;

// The derived class only fixes the direction: outbound passes false to OpenAudio and CloseAudio,
// inbound passes true.
class tStream : public tSetProxyElement {
 public:
  explicit tStream(tPelivoxSetProxy* owner) : tSetProxyElement(owner) {}
  virtual ~tStream() = default;

  // Open and close the set's audio of this stream: 0, or 87 when nothing
  // could be opened (then nothing was queued for the set either).
  virtual int OpenAudioStream() = 0;
  virtual int CloseAudioStream() = 0;

  // Returns the live field, as does GetMediaParameters; copy the value if a call made meanwhile
  // can bring in a new event.
  const StreamAddress& GetFarEnd() const { return far_end_; }
  const tMediaParameters& GetMediaParameters() const { return media_parameters_; }
  std::int32_t GetWideband() const { return wideband_; }
  int TraceIndex() const;

 protected:
  int OpenAudio(bool inbound);
  int CloseAudio(bool inbound);

  StreamAddress far_end_{};
  tMediaParameters media_parameters_{};
  std::int32_t wideband_ = 0;
};

class tOutboundStream final : public tStream {
 public:
  explicit tOutboundStream(tPelivoxSetProxy* owner);
  void Reset();
  int OpenAudioStream() override { return OpenAudio(false); }
  int CloseAudioStream() override { return CloseAudio(false); }

  void OutboundStreamOfferAck(const StreamAddress& far_end);
  void OutboundStreamOfferNack();
  void OutboundStreamWithdrawAck();
  // The arbitrator passes a reference to a local copy of its own, so parameters needed after the
  // call have to be copied.
  void OutboundStreamStart(const tMediaParameters& parameters, std::int32_t wideband);
  void OutboundStreamStop(std::int32_t reason);
  // The reporter answers at once, so this can arrive while the handler that asked is still
  // running; that handler must have stored its next state first.
  void NoPendingReports();

  std::int32_t GetState() const { return state_.GetState(); }
  // Gives write access to the state: SetState neither checks the index nor runs any action.
  tObsStateHolder& StateHolder() { return state_; }

 private:
  tObsStateHolder state_;
};

class tInboundStream final : public tStream {
 public:
  explicit tInboundStream(tPelivoxSetProxy* owner);
  void Reset();
  int OpenAudioStream() override { return OpenAudio(true); }
  int CloseAudioStream() override { return CloseAudio(true); }

  void EndpointReady(const tMediaParameters& parameters, std::int32_t wideband);
  void PathDisconnecting();
  // The far end arrives with the start here, whereas the outbound stream gets it earlier, with the
  // offer acknowledgement.
  void InboundStreamStart(const StreamAddress& far_end);
  void InboundStreamStop();
  void NoPendingReports();

  std::int32_t GetState() const { return state_.GetState(); }
  tIbsStateHolder& StateHolder() { return state_; }

 private:
  tIbsStateHolder state_;
};

// Handlers are const because one instance per state serves all sets; anything belonging to one set
// must live in the stream.
class tOutboundStreamState : public tState {
 public:
  using Holder = tObsStateHolder;
  using Owner = tOutboundStream;
  virtual void OutboundStreamOfferAck(Holder& h, Owner& s) const;
  virtual void OutboundStreamOfferNack(Holder& h, Owner& s) const;
  virtual void OutboundStreamWithdrawAck(Holder& h, Owner& s) const;
  virtual void OutboundStreamStart(Holder& h, Owner& s) const;
  virtual void OutboundStreamStop(Holder& h, Owner& s, std::int32_t reason) const;
  virtual void NoPendingReports(Holder& h, Owner& s) const;

 protected:
  void Trace(const tStream& s, const char* event) const;
};

class tInboundStreamState : public tState {
 public:
  using Holder = tIbsStateHolder;
  using Owner = tInboundStream;
  virtual void EndpointReady(Holder& h, Owner& s) const;
  virtual void PathDisconnecting(Holder& h, Owner& s) const;
  virtual void InboundStreamStart(Holder& h, Owner& s) const;
  virtual void InboundStreamStop(Holder& h, Owner& s) const;
  virtual void NoPendingReports(Holder& h, Owner& s) const;

 protected:
  // Takes the common stream base, which is enough for the set index in the trace.
  void Trace(const tStream& s, const char* event) const;
};

}  // namespace kvt::vorx

#pragma once
// The outbound stream arbitrator: holds the set's outbound stream back until
// the endpoint is ready and the framework has enabled it (in either order),
// then starts it with the parameters of the endpoint's readiness; turns the
// framework's disable into a stop and acknowledges the disable only once the
// stream has stopped; reports a failed start to the media controller.

#include <cstdint>

#include "termproxy/pelivox/mpm.h"
#include "termproxy/setmedia/set_proxy_element.h"
#include "termproxy/setmedia/set_state.h"

namespace kvt::vorx {

class tOutboundStreamArbitratorState;

namespace obsa {
inline constexpr std::int32_t kNotReady = 0;
inline constexpr std::int32_t kReadyNotEnabled = 1;
inline constexpr std::int32_t kEnabledNotReady = 2;
inline constexpr std::int32_t kEnabled = 3;
inline constexpr std::int32_t kDisabling = 4;
inline constexpr std::int32_t kShuttingDownWaitingForDisable = 5;
inline constexpr std::int32_t kDisablingAndDisconnecting = 6;
inline constexpr std::size_t kStates = 7;
}  // namespace obsa

using tObsaStateHolder = tStateHolder<tOutboundStreamArbitratorState, obsa::kStates>;

class tOutboundStreamArbitrator final : public tSetProxyElement {
 public:
  explicit tOutboundStreamArbitrator(tPelivoxSetProxy* owner);
  void Reset();

  void EndpointReady(const tMediaParameters& parameters, std::int32_t wideband);
  void PathDisconnecting();
  void OutboundStreamEnable();
  void OutboundStreamDisable();
  void OutboundStreamStopped();
  void OutboundStreamStartFailed();

  const tMediaParameters& GetMediaParameters() const { return media_parameters_; }
  std::int32_t GetWideband() const { return wideband_; }
  std::int32_t GetState() const { return state_.GetState(); }
  int TraceIndex() const;

 private:
  tObsaStateHolder state_;
  tMediaParameters media_parameters_{};
  std::int32_t wideband_ = 0;
};

class tOutboundStreamArbitratorState : public tState {
 public:
  using Holder = tObsaStateHolder;
  using Owner = tOutboundStreamArbitrator;
  virtual void EndpointReady(Holder& h, Owner& a) const;
  virtual void PathDisconnecting(Holder& h, Owner& a) const;
  virtual void OutboundStreamEnable(Holder& h, Owner& a) const;
  virtual void OutboundStreamDisable(Holder& h, Owner& a) const;
  virtual void OutboundStreamStopped(Holder& h, Owner& a) const;
  virtual void OutboundStreamStartFailed(Holder& h, Owner& a) const;

 protected:
  void Trace(const Owner& a, const char* event) const;
};

}  // namespace kvt::vorx

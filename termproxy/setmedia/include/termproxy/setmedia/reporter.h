#pragma once
// The audio stream reporter: a closing stream asks it to say when no stream
// report is pending; it has none to wait for, so it answers at once, to the
// outbound and then the inbound stream. Its state never changes.

#include <cstdint>

#include "termproxy/setmedia/set_proxy_element.h"
#include "termproxy/setmedia/set_state.h"

namespace kvt::vorx {

class tAudioStreamReporterState;

namespace asr {
inline constexpr std::int32_t kIdle = 0;
inline constexpr std::size_t kStates = 1;
}  // namespace asr

using tAsrStateHolder = tStateHolder<tAudioStreamReporterState, asr::kStates>;

class tAudioStreamReporter final : public tSetProxyElement {
 public:
  explicit tAudioStreamReporter(tPelivoxSetProxy* owner);
  void Reset();

  void ReportWhenNoPending();
  void ReportPending();
  void TimeOut();
  void OpenAudioStreamReport(std::int32_t report);

  std::int32_t GetState() const { return state_.GetState(); }
  int TraceIndex() const;

 private:
  tAsrStateHolder state_;
};

class tAudioStreamReporterState : public tState {
 public:
  using Holder = tAsrStateHolder;
  using Owner = tAudioStreamReporter;
  virtual void ReportWhenNoPending(Holder& h, Owner& r) const;
  virtual void ReportPending(Holder& h, Owner& r) const;
  virtual void TimeOut(Holder& h, Owner& r) const;
  virtual void OpenAudioStreamReport(Holder& h, Owner& r, std::int32_t report) const;
};

}  // namespace kvt::vorx

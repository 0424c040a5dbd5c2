// The audio stream reporter. Only its idle state is ever current: it has
// no reports to wait for.

#include "termproxy/setmedia/reporter.h"

#include "termproxy/setmedia/set_proxy.h"
#include "termproxy/setmedia/streams.h"

namespace kvt::vorx {
namespace {

// Turns each reporter event into a call on the current state object, handing it the state holder
// and the reporter so that one shared, constant object can act for any reporter. In the idle state
// only ReportWhenNoPending has an effect beyond its trace line: it tells both streams at once that
// nothing is pending. The base class bodies are the fallback for a state that does not override an
// event; they trace it and log it as unexpected.
constexpr const char* kBaseName = "tAudioStreamReporterState";

class tAsrIdle final : public tAudioStreamReporterState {
 public:
  const char* ClassName() const override { return "tAsrIdle"; }
  // The outbound stream is told before the inbound one, and both calls run before this returns, so
  // a stream that asks from its own code is called back inside its request.
  void ReportWhenNoPending(Holder&, Owner& r) const override {
    TraceSetSideEvent(ClassName(), "ReportWhenNoPending", r.TraceIndex());
    r.GetOutboundStream()->NoPendingReports();
    r.GetInboundStream()->NoPendingReports();
  }
  void ReportPending(Holder&, Owner& r) const override {
    TraceSetSideEvent(ClassName(), "ReportPending", r.TraceIndex());
  }
  void TimeOut(Holder&, Owner& r) const override {
    TraceSetSideEvent(ClassName(), "TimeOut", r.TraceIndex());
  }
  void OpenAudioStreamReport(Holder&, Owner& r, std::int32_t) const override {
    TraceSetSideEvent(ClassName(), "OpenAudioStreamReport", r.TraceIndex());
  }
};

const tAsrIdle kIdle;
// Entries missing from this initialiser become null, so raising asr::kStates needs a state object
// added here as well.
const tAudioStreamReporterState* const kAsrStates[asr::kStates] = {&kIdle};

}  // namespace

void tAudioStreamReporterState::ReportWhenNoPending(Holder&, Owner& r) const {
  TraceSetSideEvent(kBaseName, "ReportWhenNoPending", r.TraceIndex());
  LogUnexpectedEvent();
}
void tAudioStreamReporterState::ReportPending(Holder&, Owner& r) const {
  TraceSetSideEvent(kBaseName, "ReportPending", r.TraceIndex());
  LogUnexpectedEvent();
}
void tAudioStreamReporterState::TimeOut(Holder&, Owner& r) const {
  TraceSetSideEvent(kBaseName, "TimeOut", r.TraceIndex());
  LogUnexpectedEvent();
}
void tAudioStreamReporterState::OpenAudioStreamReport(Holder&, Owner& r, std::int32_t) const {
  TraceSetSideEvent(kBaseName, "OpenAudioStreamReport", r.TraceIndex());
  LogUnexpectedEvent();
}

tAudioStreamReporter::tAudioStreamReporter(tPelivoxSetProxy* owner)
    : tSetProxyElement(owner), state_(kAsrStates) {}

void tAudioStreamReporter::Reset() { state_.SetState(asr::kIdle); }

// -1 marks a reporter without a set proxy, so tracing still works there.
int tAudioStreamReporter::TraceIndex() const { return GetSetProxy() ? GetSetProxy()->GetSetIndex() : -1; }

void tAudioStreamReporter::ReportWhenNoPending() { state_.Current().ReportWhenNoPending(state_, *this); }
void tAudioStreamReporter::ReportPending() { state_.Current().ReportPending(state_, *this); }
void tAudioStreamReporter::TimeOut() { state_.Current().TimeOut(state_, *this); }
void tAudioStreamReporter::OpenAudioStreamReport(std::int32_t report) {
  state_.Current().OpenAudioStreamReport(state_, *this, report);
}

}  // namespace kvt::vorx

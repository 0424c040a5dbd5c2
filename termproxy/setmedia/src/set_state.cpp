// The set-side state machines' shared lines.

#include "termproxy/setmedia/set_state.h"

#include "termproxy/diag/log.h"

namespace kvt::vorx {

// Has no level check of its own, unlike the trace below.
void tState::LogUnexpectedEvent() const {
  LogPrintf(kSevInfo, "***> Unexpected event in class %s\r\n", ClassName());
}

// Gives lines such as "[tIbsReady::EndpointReady:0]"; the set-side scripts compare this exact
// form.
void TraceSetSideEvent(const char* class_name, const char* event, int set_index) {
  if (LoggingLevel < kStateTraceLevel) return;
  LogPrintf(kSevInfo, "[%s::%s:%d]\r\n", class_name, event, set_index);
}

}  // namespace kvt::vorx

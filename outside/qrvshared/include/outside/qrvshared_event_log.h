#pragma once
// The system event log of the original platform is syslog here; tests of
// the programs catch its entries through the sink.

#include <string>

namespace kvt::qrvshared {

using EventLogSink = void (*)(int priority, const std::string& text);

// Sends one entry to the system log, or to the sink set below.
void WriteEventLog(int priority, const std::string& text);

// Sends system-log entries elsewhere (a test's capture); null restores syslog.
void SetEventLogSink(EventLogSink sink);

}  // namespace kvt::qrvshared

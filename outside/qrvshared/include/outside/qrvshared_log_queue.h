#pragma once
// A log file entry in two steps, for a caller that orders its lines under a
// lock of its own but must not write the file while holding it: the entry
// takes its place (and its time) in the module's queue at once, and the
// wait writes everything queued so far in one write, or waits for the
// thread that is writing it.

#include <cstdint>
#include <string>
#include <string_view>

#include "outside/qrvshared.h"

namespace kvt::qrvshared {

// The entry's line as the file will hold it, stamped now: made before the
// caller's lock, so that only the queueing is done under it.
err::Code FormatLogFileEntry(QrvHandle handle, std::uint32_t severity, std::uint32_t event_id, std::string_view text,
                             std::string* line);

// Queues a line that FormatLogFileEntry made; its ticket is for
// WaitLogEntryWritten.
err::Code QueueLogFileLine(QrvHandle handle, std::string line, std::uint64_t* ticket);

// Returns once the entry of `ticket` is in the file: the result of the
// write that took it.
err::Code WaitLogEntryWritten(QrvHandle handle, std::uint64_t ticket);

// Leaves the entries queued so far to the module's writer thread instead of
// waiting for them; the writer writes all that is queued at each wake-up, and
// what is queued when the module is deregistered is written first. The
// result of the last write made (0 before any).
err::Code LeaveLogEntryToWriter(QrvHandle handle);

// Returns once every entry queued so far is in the file.
err::Code WaitLogQueueWritten(QrvHandle handle);

}  // namespace kvt::qrvshared

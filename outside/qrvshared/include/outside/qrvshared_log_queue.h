#pragma once
// A log file entry in two steps, for a caller that orders its lines under a
// lock of its own but must not write the file while holding it: the entry
// takes its place (and its time) in the module's queue at once, and is
// written later in one write with whatever else is queued, either by a
// caller that waits for it or by the module's writer thread.
//
// A caller that logs often keeps the queue instead of its handle, so that a
// line costs no look-up in the handle table.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "outside/qrvshared.h"

namespace kvt::qrvshared {

class LogFileQueue {
 public:
  virtual ~LogFileQueue() = default;

  // The entry's line as the file will hold it, stamped now: made before the
  // caller's lock, so that only the queueing is done under it.
  virtual std::string Format(std::uint32_t severity, std::uint32_t event_id, std::string_view text) const = 0;
  // Queues a line that Format made; its ticket is for WaitWritten. 6 once the
  // module is deregistered.
  virtual err::Code Queue(std::string_view line, std::uint64_t* ticket) = 0;
  // Returns once the entry of `ticket` is in the file: the result of the
  // write that took it.
  virtual err::Code WaitWritten(std::uint64_t ticket) = 0;
  // Leaves the entries queued so far to the writer thread instead of waiting
  // for them. The writer sleeps until a line comes and writes all that is
  // queued in one write; while lines keep coming it lets them gather for a
  // moment between writes. What is queued when the module is deregistered is
  // written first. Only a sleeping writer is woken. The result of the last
  // write made (0 before any).
  virtual err::Code LeaveToWriter() = 0;
  // Returns once every entry queued so far is in the file.
  virtual err::Code WaitAllWritten() = 0;
};

// The queue of a registered module; null for an unknown handle. It stays
// usable while held, but takes no line after the module is deregistered.
std::shared_ptr<LogFileQueue> LogFileQueueOf(QrvHandle handle);

}  // namespace kvt::qrvshared

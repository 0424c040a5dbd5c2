/*
 * Turns log events into text, one piece per Print call, and picks the event that records where a
 * message came from. A Print that returns false is called again for its next line.
 */
#include "framework/log_events.h"

#include "framework/global_lock.h"
#include "objectlayer/exception.h"

namespace EPF {

void PrintCapEntry(std::ostream& out, const CapEntry& entry) {
  char text[256] = {};
  BAXTI_CapEntryText(entry, text, sizeof text);
  text[sizeof text - 1] = '\0';
  out << text;
}

// Only messages from the application are checked for the global lock. The event is logged first,
// so whatever the check logs follows the message it concerns.
void WriteIncoming(LoggerIface* logger, Incoming from) {
  switch (from) {
    case Incoming::kApplication:
      WriteLog<GenericAppEventLog>(logger);
      CheckGlobalLockHeld(logger);
      return;
    case Incoming::kBaxti: return WriteLog<GenericBaxtiEventLog>(logger);
    case Incoming::kInternal: return WriteLog<GenericIntEventLog>(logger);
  }
}

bool ExceptionFatalLog::Print(std::ostream& out) {
  QOL::PrintCaughtException(out, caught_);
  return true;
}

bool BaxtiErrorLog::Print(std::ostream& out) {
  const char* text = BAXTI_ResultText(result_);
  out << "Call to BAXTI_" << call_ << " returned " << (text != nullptr ? text : "");
  return true;
}

// line_ remembers the next piece between calls: text, cap1, cap2. The last piece sets it back to
// 0, so the same object can be logged again from its start.
bool CapErrorLog::Print(std::ostream& out) {
  switch (line_++) {
    case 0: out << text_; return false;
    case 1:
      out << ">  cap1: ";
      PrintCapEntry(out, first_);
      return false;
    default:
      out << ">  cap2: ";
      PrintCapEntry(out, second_);
      line_ = 0;
      return true;
  }
}

bool LockingWarningLog::Print(std::ostream& out) {
  out << "Critical section locked by thread " << owner_ << " instead of " << caller_;
  return true;
}

bool VersionInfoLog::Print(std::ostream& out) {
  out << "EPF Version " << version_ << " initialized successfully";
  return true;
}

}  // namespace EPF

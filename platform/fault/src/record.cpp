// The default translator and its exception. Kept apart from fault.cpp,
// which defines the runtime's throw routine and must hold no throw.

#include <cstdio>

#include "platform/fault.h"

namespace kvt::fault {

Fault::Fault(const Record& record) : record_(record) {
  std::snprintf(text_, sizeof text_, "processor fault 0x%08X", static_cast<unsigned>(record.code));
}

void ThrowFault(const Record& record) { throw Fault(record); }

}  // namespace kvt::fault

#include "dispatch.h"

#include "host.h"
#include "options.h"
#include "util.h"

namespace kvt::leasecfg {

bool AnswerStandardField(const std::string& record, const std::string& field, std::string* buffer, int mode) {
  if (mode != kGetMode || !TheHost().records) return false;
  std::string out;
  if (TheHost().records->StandardField(record, field, &out) <= 0) return false;
  *buffer = out;
  Cut(buffer);
  return true;
}

void FieldLists::Load(const std::string& record, std::size_t room) {
  if (loaded || !TheHost().records) return;
  fields = TheHost().records->Get(record, "Fields");
  options = TheHost().records->Get(record, "OList");
  Cut(&fields, room);
  Cut(&options, room);
  loaded = true;
}

}  // namespace kvt::leasecfg

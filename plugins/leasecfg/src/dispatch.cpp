/*
 * Links string-based field calls to the plug-in field table: standard fields are answered in get
 * mode only, a record's two lists are read once and then kept, and table rows work on a fixed
 * character array.
 */
#include "dispatch.h"

#include "records.h"
#include "options.h"
#include "util.h"

namespace kvt::leasecfg {

bool AnswerStandardField(const std::string& record, const std::string& field, std::string* buffer, int mode) {
  if (mode != kGetMode) return false;
  std::string out;
  if (StandardField(record, field, &out) <= 0) return false;
  *buffer = out;
  Cut(buffer);
  return true;
}

void FieldLists::Load(const std::string& record, std::size_t room) {
  if (loaded) return;
  fields = RecordValue(record, "Fields");
  options = RecordValue(record, "OList");
  Cut(&fields, room);
  Cut(&options, room);
  loaded = true;
}

int RunTable(const FIELD_PROCESSOR_DESC* table, std::size_t rows, int mode, const std::string& record,
             const std::string& field, std::string* buffer) {
  char text[kFieldValueMax + 1] = {};
  // At most kFieldValueMax bytes are copied, so the last byte of the zeroed array still ends the
  // text.
  std::memcpy(text, buffer->data(), std::min(buffer->size(), kFieldValueMax));
  int r = runFieldRow(table, rows, static_cast<SSPROC_TYPE>(mode), record.c_str(), field.c_str(), text);
  *buffer = text;
  return r;
}

}  // namespace kvt::leasecfg

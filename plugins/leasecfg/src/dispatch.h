#pragma once
// What the three record dispatchers (global, scope, remote global) share.
#include <cstddef>
#include <cstring>
#include <string>

#include "plugins/plugin.h"

namespace kvt::leasecfg {

// A get of a standard field (answered by the records themselves): true, with
// the text in the buffer.
bool AnswerStandardField(const std::string& record, const std::string& field, std::string* buffer, int mode);

// A record's "Fields" and "OList", read on the first dispatch and kept for
// every later one, whatever the record, for as long as the library is loaded.
struct FieldLists {
  bool loaded = false;
  std::string fields, options;
  // Reads them, each cut to `room` characters, unless read before.
  void Load(const std::string& record, std::size_t room);
};

// A row function over texts, as the field tables' char-buffer form calls it.
using TextProc = int (*)(const std::string& record, std::string* buffer);
template <TextProc F>
int Row(const char* record, char* buffer) {
  std::string value(buffer, strnlen(buffer, kFieldValueMax));
  int r = F(record, &value);
  std::size_t n = std::min(value.size(), kFieldValueMax);
  std::memcpy(buffer, value.data(), n);
  buffer[n] = 0;
  return r;
}

// Runs the table's row for the field and mode over the text buffer.
int RunTable(const FIELD_PROCESSOR_DESC* table, std::size_t rows, int mode, const std::string& record,
             const std::string& field, std::string* buffer);

}  // namespace kvt::leasecfg

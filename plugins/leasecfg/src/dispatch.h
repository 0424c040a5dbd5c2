#pragma once
// What the three record dispatchers (global, scope, remote global) share.
#include <string>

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

}  // namespace kvt::leasecfg

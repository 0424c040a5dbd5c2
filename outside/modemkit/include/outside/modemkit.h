#pragma once
// modemkit: reads a tool's output line by line against a rule file. The rule
// file has sections; each entry of a section is for one line number and says
// whether that line carries a field and where the field starts:
//
//   ; comment
//   [SECTION]
//   1 = skip
//   2 = field 0 after "="
//
// A field is the text after the first occurrence of the marker, blanks at
// either end removed. The reader is told only the section and the line
// number, never the line; the line goes to the entry's helper procedure,
// which cuts the field out of it.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kvt::modemkit {

struct FileInfo {
  std::string section;  // at most 31 characters are looked at
  int cur_line = 1;
};

struct LineInfo;
// Copies the line's field into `destination`, at most `size` - 1 bytes.
using HelperProc = int (*)(void* record, const LineInfo& info, std::string_view line, char* destination,
                           std::size_t size);

struct LineInfo {
  int action = 0;
  int field_index = -1;  // below 0: the line carries no field
  std::string arg;       // the marker the field follows
  HelperProc helper = nullptr;
};

class Rules {
 public:
  // std::nullopt with a message naming the line when the text is not a rule file.
  static std::optional<Rules> Parse(std::string_view text, std::string* error);

  // Above 0 when `file->section` has an entry for `file->cur_line`; it fills
  // `info` and moves `cur_line` on. 0 when there is none; below 0 when the
  // section does not exist.
  int GetParseInfo4Line(FileInfo* file, LineInfo* info) const;

 private:
  struct Entry {
    int field_index;
    std::string marker;
  };
  std::map<std::string, std::map<int, Entry>> sections_;
};

// The helper every field entry uses: the text after the marker.
int CopyField(void* record, const LineInfo& info, std::string_view line, char* destination, std::size_t size);

}  // namespace kvt::modemkit

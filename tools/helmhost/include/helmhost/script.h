#pragma once
// The call scripts of helmhost: one call a line, so that a scenario of
// plug-in calls is a data file.
//
//   # a comment; blank lines are skipped
//   load LIB                      load LIB.so (calls load it when needed)
//   resolve LIB NAME...           every name must resolve in LIB
//   call LIB NAME ARG...          call an export that answers an int
//   text LIB NAME ARG...          call an export that answers a text
//
// Words are separated by blanks; "a quoted word" may hold blanks, \" and \\.
// Arguments, passed in order:
//   "text" or a word that is no number  a text (const char*)
//   123, -5, 0x1F                       an int
//   buf                                 the zeroed 2048-byte buffer
//   buf="text"                          the buffer, zeroed, then holding the text
//   buf=hex:0A0B...                     the buffer, zeroed, then holding the bytes
//   int, int=N                          an int the call may write (N, else 0, before)
//   null                                a null pointer
// At most six arguments; at most one buffer.

#include <cstdint>
#include <string>
#include <vector>

namespace kvt::helmhost {

struct Arg {
  enum Kind { kText, kInt, kBuffer, kIntCell, kNull } kind = kText;
  std::string text;           // kText, and the buffer's first bytes for kBuffer
  std::int64_t number = 0;    // kInt, and the cell's start value for kIntCell
};

struct Line {
  enum Verb { kNone, kLoad, kResolve, kCall, kText } verb = kNone;
  std::string library;
  std::vector<std::string> names;  // kResolve: every name; kCall, kText: the one export
  std::vector<Arg> args;
};

inline constexpr std::size_t kBufferSize = 2048;
inline constexpr std::size_t kMaxArgs = 6;

// A library name is a plain file name without its ".so": [A-Za-z0-9_.-].
bool PlainLibraryName(const std::string& name);

// Parses one line. False with `error` set when it is not a line of the form
// above; a comment or blank line gives true and verb kNone.
bool ParseLine(const std::string& text, Line* line, std::string* error);

// The buffer as helmhost prints it: up to its last non-NUL byte, in double
// quotes, printable ASCII as it is, \" \\ \0 and \xNN for the rest.
std::string QuoteBuffer(const unsigned char* data, std::size_t size);

}  // namespace kvt::helmhost

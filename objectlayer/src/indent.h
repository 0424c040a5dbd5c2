#pragma once
// Continuation lines of a several-line log text: a line end and the indent
// under which the log file's own columns end.

namespace QOL {

inline constexpr char kTextIndent[] = "\r\n                          ";      // 26 blanks
inline constexpr char kStackIndent[] = "\r\n                             ";  // 29 blanks

}  // namespace QOL

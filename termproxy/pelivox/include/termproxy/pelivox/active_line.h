#pragma once
// A set's active-line mask (bit n: line n is active). The LYM pipe hears
// when the first line becomes active and when the last one goes idle.

#include "termproxy/sets/set_table.h"

namespace kvt::vorx {

// A line 0-30 on or off, or -1 to clear the whole mask. 0, or 87 for no row
// or a line of 31 or more. Under the set-table lock.
int SetActiveLine(SetDataBlock* row, int line, bool on);

}  // namespace kvt::vorx

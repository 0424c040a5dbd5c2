/*
 * Declares the operations on a scope's ranges and exclusions, which take the scope as a subnet
 * text or, for the two lists, as a record name.
 */
#pragma once
// Address ranges (R<n>) and exclusion ranges (E<n>) of a scope, with the
// in-use bit maps of the ranges.
#include <string>

#include "scopes.h"

namespace kvt::leasecfg {

int GetRangeList(const std::string& record, std::string* out);
int GetRange(const std::string& subnet, const std::string& name, std::string* out);
// The value is "start end"; the number in the name may be 1 to 32.
int SetRange(const std::string& subnet, const std::string& name, std::string* value);
int SetRegKeyForRange(const std::string& subnet, const std::string& start, const std::string& end);
int DelRange(const std::string& subnet, const std::string& name);

int GetExclList(const std::string& record, std::string* out);
int GetExclAddr(const std::string& subnet, const std::string& name, std::string* out);
int ExcludeAddr(const std::string& subnet, const std::string& name, std::string* value);
// The name selects the entry; the text only supplies the pair sent to a running server.
int DelExclAddr(const std::string& subnet, const std::string& name, const std::string& text);
int SetExcludeAddr(const std::string& subnet, const std::string& value);

enum MarkMode { kExclude = 1, kInclude = 2 };
int MarkExcludesInIpRange(const std::string& subnet, const std::string& range, const ExclEntry& entry, int mode);
// Returns an error when an address of the entry is marked in use.
int CheckIfExclRangeIsAssigned(const std::string& subnet, const std::string& range, const ExclEntry& entry);
int GetRetVal();

}  // namespace kvt::leasecfg

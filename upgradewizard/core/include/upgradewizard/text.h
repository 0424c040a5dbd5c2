#pragma once
// Small text helpers the wizard's readers share.

#include <string>
#include <string_view>
#include <vector>

namespace kvt::upgrade {

std::string_view Trim(std::string_view text);
std::string ToLower(std::string_view text);

// Lines of a text file of ours: split at LF, a CR before the LF dropped.
std::vector<std::string_view> SplitTextLines(std::string_view text);

// Lines of a server reply: split at LF; a CR stays part of its line, and
// each line is cut to the 511 characters of a 512-byte buffer.
std::vector<std::string> SplitReplyLines(std::string_view body);

// atoi of the text from `offset` on (0 when the text is shorter).
int ValueAt(std::string_view line, std::size_t offset);

// A variable value in a query: everything but RFC 3986 unreserved
// characters becomes %XX.
std::string PercentEncode(std::string_view value);

// A fixed command text that already carries its own escapes: '%' and URL
// characters stay, only bytes a URL cannot carry (blanks, quotes, '\' ...)
// are escaped, so the server decodes exactly the text intended.
std::string EscapeFixed(std::string_view text);

// Undoes PercentEncode (and '+' as a blank); used by the server stand-ins.
std::string PercentDecode(std::string_view text);

// The upgrade key as the package may name it: [A-Za-z0-9._-]{1,64}.
bool IsValidUpgradeKey(std::string_view key);

}  // namespace kvt::upgrade

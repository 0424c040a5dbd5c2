/*
 * Trims, splits, reads and percent-codes text, and checks upgrade keys. The functions share no
 * state. Trim() and SplitTextLines() return views into the caller's text, which must outlive them,
 * while the others return values of their own. Bytes become unsigned char before the ctype calls,
 * which are undefined for negative values.
 */
#include "upgradewizard/text.h"

#include <cctype>
#include <cstdlib>

namespace kvt::upgrade {

std::string_view Trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

std::string ToLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A final line feed adds no empty line: "a\r\n\nb\n" gives "a", "" and "b".
std::vector<std::string_view> SplitTextLines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  return lines;
}

// The body ends at its first NUL, and each line is cut to 511 characters. Unlike SplitTextLines(),
// this keeps a carriage return at the line's end.
std::vector<std::string> SplitReplyLines(std::string_view body) {
  std::vector<std::string> lines;
  std::size_t nul = body.find('\0');
  if (nul != std::string_view::npos) body = body.substr(0, nul);
  while (!body.empty()) {
    std::size_t lf = body.find('\n');
    std::string_view line = body.substr(0, lf);
    lines.emplace_back(line.substr(0, 511));
    if (lf == std::string_view::npos) break;
    body.remove_prefix(lf + 1);
  }
  return lines;
}

int ValueAt(std::string_view line, std::size_t offset) {
  if (offset >= line.size()) return 0;
  // The copy gives atoi the terminating NUL that a view lacks. For "State=2" and offset 6 the
  // result is 2; text that does not start with a number gives 0.
  std::string rest(line.substr(offset));
  return std::atoi(rest.c_str());
}

namespace {
bool Unreserved(unsigned char c) { return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
const char kHex[] = "0123456789ABCDEF";
void AppendEscape(std::string& out, unsigned char c) {
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 15]);
}
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::string PercentEncode(std::string_view value) {
  std::string out;
  for (char ch : value) {
    auto c = static_cast<unsigned char>(ch);
    if (Unreserved(c)) out.push_back(ch);
    else AppendEscape(out, c);
  }
  return out;
}

// Keeps "%" as it is, so escapes already in the text survive: "%22a b" becomes "%22a%20b". "&",
// "=" and "+" also pass unchanged, so a single query value needs PercentEncode() instead.
std::string EscapeFixed(std::string_view text) {
  static constexpr std::string_view kKept = "%:/?#[]@!$&'()*+,;=-._~";
  std::string out;
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || kKept.find(ch) != std::string_view::npos) out.push_back(ch);
    else AppendEscape(out, c);
  }
  return out;
}

std::string PercentDecode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      // A "%" without two hex digits after it is copied as it stands: "a+%41%4" decodes to "a
      // A%4".
      out.push_back(' ');
    } else if (text[i] == '%' && i + 2 < text.size() &&
               HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

bool IsValidUpgradeKey(std::string_view key) {
  if (key.empty() || key.size() > 64) return false;
  for (char ch : key) {
    auto c = static_cast<unsigned char>(ch);
    if (!std::isalnum(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

}  // namespace kvt::upgrade

/*
 * Converts addresses, lists, numbers and hexadecimal text for the rest of the plugin. The helpers
 * keep no state; those that can fail to parse answer std::nullopt, and Cut alone changes its
 * argument.
 */
#include "util.h"

#include <algorithm>
#include <cctype>

#include "outside/basekit.h"
#include "platform/bytes.h"
#include "plugins/plugin.h"

namespace kvt::leasecfg {

// The view is copied into a string because it need not end in a NUL, which the address class
// needs.
std::optional<std::uint32_t> ParseAddr(std::string_view text) {
  IpAddress address(std::string(text).c_str());
  if (!address.isOk()) return std::nullopt;
  return address.getAddrAsHostDWord();
}

std::string Dotted(std::uint32_t a) { return static_cast<const char*>(IpAddress(a)); }

bool IsMask(std::uint32_t mask) { return IpAddress(mask, true).isOk(); }

std::uint64_t AddressesIn(std::uint32_t mask) { return std::uint64_t(~mask) + 1; }

// There is one more item than separators, so "a,,b" gives three and an empty text gives one empty
// item. Callers may therefore take item 0 without a check.
std::vector<std::string> Split(std::string_view text, char sep) {
  std::vector<std::string> out;
  std::size_t from = 0;
  for (;;) {
    std::size_t at = text.find(sep, from);
    out.emplace_back(text.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
    if (at == std::string_view::npos) break;
    from = at + 1;
  }
  return out;
}

std::vector<std::string> Words(std::string_view text) {
  std::vector<std::string> out;
  for (auto& w : Split(text, ' '))
    if (!w.empty()) out.push_back(w);
  return out;
}

std::string Join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

// The sizes are compared first, as std::equal reads b for the full length of a.
bool IEquals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool ListHas(std::string_view list, std::string_view item) {
  return fieldListed(std::string(list).c_str(), std::string(item).c_str());
}

long long AtoiLike(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  long long n = 0;
  while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
    // Digits are taken in only while the number is below 2^40, so it can't overflow; later digits
    // are skipped.
    if (n < (1LL << 40)) n = n * 10 + (text[i] - '0');
    ++i;
  }
  return negative ? -n : n;
}

// substr(1) would throw on an empty name, hence the test.
long long ObjectNumber(std::string_view name) { return name.empty() ? 0 : AtoiLike(name.substr(1)); }

bool IsPlainName(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
  });
}

bool IsAlnum(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
}

// Unlike IsAlnum and IsPlainName, this one refuses the empty text.
bool IsDigits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

std::string ToHex(const std::vector<std::uint8_t>& bytes) {
  return kvt::bytes::Hex(bytes);
}

// The even length is checked first, so each step of two has both its digits.
std::optional<std::vector<std::uint8_t>> FromHex(std::string_view text) {
  if (text.size() % 2) return std::nullopt;
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int byte = kvt::bytes::HexByteAt(text, i);
    if (byte < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(byte));
  }
  return out;
}

void Cut(std::string* text, std::size_t max) {
  if (text->size() > max) text->resize(max);
}

}  // namespace kvt::leasecfg

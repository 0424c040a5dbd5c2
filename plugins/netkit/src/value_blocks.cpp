/*
 * Turns blocks of NUL-terminated strings into one line of space-separated addresses and back. On
 * the way out MultiSzEntries splits the block and FormatStoredList checks and joins the entries;
 * on the way back ShownEntries splits the line for StoredListFromText, which packs the words
 * without checking that they are addresses. No state is kept between calls.
 */
#include "netkit/value_blocks.h"

#include <cstdio>

#include "outside/basekit.h"

namespace netkit {

std::vector<std::string> MultiSzEntries(const void* data, std::size_t size) {
  std::vector<std::string> entries;
  const auto* bytes = static_cast<const char*>(data);
  std::size_t pos = 0;
  while (pos < size) {
    std::size_t end = pos;
    while (end < size && bytes[end] != '\0') ++end;
    // An empty string ends the list, so bytes after a double NUL never become entries.
    if (end == pos) break;
    entries.emplace_back(bytes + pos, end - pos);
    pos = end + 1;
  }
  return entries;
}

std::string BoundAdapterName(const std::string& binding) {
  const auto slash = binding.find_last_of('\\');
  return slash == std::string::npos ? binding : binding.substr(slash + 1);
}

bool StoredMaskValid(std::uint32_t m) { return ((~m + 1) & ~m) == 0; }

int FormatStoredList(const std::vector<std::string>& entries, bool mask, std::string* text) {
  text->clear();
  for (const auto& entry : entries) {
    IpAddress address(entry.c_str());
    const bool valid = address.isOk() && (!mask || StoredMaskValid(address.getAddrAsHostDWord()));
    // On failure text keeps the entries joined before the bad one.
    if (!valid) return ZDR_ERR(13, 5, 4);
    if (!text->empty()) *text += ' ';
    *text += static_cast<const char*>(address);
  }
  return 1;
}

std::vector<std::string> ShownEntries(std::string_view text) {
  std::vector<std::string> entries;
  std::size_t pos = 0;
  while (pos < text.size()) {
    while (pos < text.size() && text[pos] == ' ') ++pos;
    std::size_t end = pos;
    while (end < text.size() && text[end] != ' ') ++end;
    if (end > pos) entries.emplace_back(text.substr(pos, end - pos));
    pos = end;
  }
  return entries;
}

std::string StoredListFromText(std::string_view text) {
  std::string block;
  for (const auto& entry : ShownEntries(text)) {
    block += entry;
    block += '\0';
  }
  block += '\0';
  return block;
}

}  // namespace netkit

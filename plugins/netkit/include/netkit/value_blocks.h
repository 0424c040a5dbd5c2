#pragma once
// The registry value blocks NETKIT reads, taken apart with every byte
// bounds-checked: multi-strings of adapter bindings and address lists.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace netkit {

// The texts of a multi-string: each up to its NUL, ending at the first
// empty text or the end of the block; a last text without its NUL counts.
std::vector<std::string> MultiSzEntries(const void* data, std::size_t size);

// A binding "\Device\NAME" as its adapter name: the part behind the last
// '\' (the whole entry when it has none).
std::string BoundAdapterName(const std::string& binding);

// The shown form of a stored address list: each entry as "%d.%d.%d.%d",
// separated by one space. 1, or (5,4) when an entry is not a valid address
// (`mask`: a valid mask); the text then holds the entries before it.
int FormatStoredList(const std::vector<std::string>& entries, bool mask, std::string* text);

// The stored form of a shown list: entries split at one or more spaces, each
// with its NUL, then one more NUL (the size counts them all).
std::string StoredListFromText(std::string_view text);

// Entries of a shown list split at one or more spaces.
std::vector<std::string> ShownEntries(std::string_view text);

// A mask read from the store: contiguous one-bits from the top (0.0.0.0
// included, as unconfigured adapters store it).
bool StoredMaskValid(std::uint32_t host_order);

}  // namespace netkit

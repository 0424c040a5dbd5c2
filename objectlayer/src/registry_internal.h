#pragma once
// Pieces of the registry that its tests reach.

#include <cstdint>
#include <string>
#include <string_view>

namespace QOL::registry_internal {

// The log's base name: the upper-cased program file name up to its last ".",
// all of it when it has none.
std::string BaseName(std::string_view upper_program_file_name);

// How long the registry waits for its watcher to start (10 s) and to end
// (15 s). Tests shorten them.
void SetWatcherWaits(std::uint32_t start_ms, std::uint32_t stop_ms);

}  // namespace QOL::registry_internal

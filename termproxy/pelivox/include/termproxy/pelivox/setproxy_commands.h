#pragma once
// The handlers of the setproxy debug commands (diag/debug_commands.h): list
// the sets, dump one set record, send a PELIVOX message or a reset to a set,
// and overwrite a set's watchdog flag or state. Each takes the set-table
// lock around the rows.

#include <cstdint>
#include <string>
#include <string_view>

#include "termproxy/diag/debug_commands.h"

namespace kvt::vorx {

err::Code CliShowSet(std::string_view arguments, std::string* output, std::int32_t id);
err::Code CliSendSet(std::string_view arguments, std::string* output, std::int32_t id);
err::Code CliResetSet(std::string_view arguments, std::string* output, std::int32_t id);
err::Code CliSetWatchdog(std::string_view arguments, std::string* output, std::int32_t id);
err::Code CliSetState(std::string_view arguments, std::string* output, std::int32_t id);

// The five, for RegisterSetProxyCommandHandlers.
SetProxyCommandHandlers SetProxyHandlers();

// The set record of one row, field by field, as "show set" answers it.
std::string DumpSetRecord(int set_index);

// A message word of "send set" goes out only within these bounds: a hex
// template of whole bytes, or a raw message whose length byte lies within
// the word; never more than a datagram's messages hold.
inline constexpr std::size_t kMaxMessageWord = 255;
inline constexpr std::size_t kMaxSentMessage = 199;

}  // namespace kvt::vorx

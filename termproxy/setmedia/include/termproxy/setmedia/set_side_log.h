#pragma once
// The set side's log lines: written through VORX's log function only while
// LoggingLevel reaches the line's level (1 registration, creation and
// failures; 2 negotiation and transducers; 3 state-machine traces and set
// look-ups; 5 the most detailed).

#include <cstdint>

namespace kvt::vorx {

// Formats with a constant format of the caller's and logs it as one line.
void SetSideLog(std::int32_t level, std::uint16_t severity, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Ends VORX as a fatal line does, also when no fatal line could be written
// (LoggingLevel 0, or no log yet).
void EndVorxForMediaFailure();

}  // namespace kvt::vorx

#pragma once
// Ports for tests that start servers on real sockets.

#include <cstdint>

namespace kvt::testsupport {

// A UDP port that nothing holds now (the system chose it).
std::uint16_t FreeUdpPort();

}  // namespace kvt::testsupport

#pragma once
// Emulated sets behind a NAT hold the voice ports VORX numbers at private
// addresses of their own; only a socket that another program of the
// machine holds on every address (0.0.0.0) can keep a set from its port.
// The tests of calls between such sets check for that first.

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "sim/ipset.h"

namespace kvt::chain {

// Whether some socket of the machine holds UDP `port` on every address.
inline bool HeldOnEveryAddress(std::uint16_t port) {
  char wanted[16];
  std::snprintf(wanted, sizeof wanted, "00000000:%04X", port);
  std::ifstream table("/proc/net/udp");
  for (std::string line; std::getline(table, line);) {
    if (line.find(std::string(" ") + wanted + " ") != std::string::npos) return true;
  }
  return false;
}

// Every set's RTP socket at its numbered port, 51000 + 2 x its index.
// Where another program holds that port on every address, the result is
// the reason to skip; a set off its port for any other reason is a failure.
inline std::string VoicePortsTaken(const std::vector<sim::IpSet*>& sets) {
  for (sim::IpSet* set : sets) {
    const auto numbered = static_cast<std::uint16_t>(51000 + 2 * set->index());
    if (ntohs(set->voice_address().sin_port) == numbered) continue;
    if (HeldOnEveryAddress(numbered))
      return "another program holds voice port " + std::to_string(numbered) + " on every address";
    ADD_FAILURE() << set->name() << " is not at its voice port " << numbered << " but at "
                  << ntohs(set->voice_address().sin_port);
  }
  return "";
}

}  // namespace kvt::chain

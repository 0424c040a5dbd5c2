#pragma once
// What the system tells of one network interface: the facts behind the
// adapter queries, and its administrative state.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/errors.h"

namespace netkit {

struct LinkFacts {
  bool exists = false;
  std::vector<std::uint8_t> hardware_address;
  bool ethernet = false;
  bool has_carrier = false;
  bool carrier = false;
  bool has_speed = false;
  std::uint64_t speed_bps = 0;
  bool has_duplex = false;
  bool full_duplex = false;
  bool has_driver = false;
  std::string driver;
  bool has_version = false;
  std::uint32_t version_major = 0, version_minor = 0;
};

// Reads the facts of the interface of that name; `exists` false when there
// is none.
LinkFacts ReadLinkFacts(const std::string& name);

// Sets the interface with that index administratively up or down.
kvt::err::Code SetAdminUp(unsigned index, bool up);

}  // namespace netkit

#pragma once
// What the start-up switch query learnt from the core, kept for the run: the
// WELQ release and variation, the language index that the switch
// configuration reports beside the published address, the KX64
// configuration, the address-query form and VDI support that the release
// selects, and how many client addresses the core assigned.

#include <cstdint>

namespace kvt::zbm {

// Releases above this ask for client addresses in the long form.
inline constexpr std::uint8_t kLastShortFormRelease = 67;
// From this release on the core supports VDI channels.
inline constexpr std::uint8_t kFirstVdiRelease = 69;

struct SwitchInfo {
  bool version_received = false;
  std::uint8_t release = 0;
  std::uint8_t variation = 0;
  std::uint8_t language = 0;
  std::uint8_t kx64_configuration = 0;
  bool new_release = false;  // release above 67: the long address form
  bool vdi = false;          // release 69 or above
  unsigned client_addresses = 0;
};

SwitchInfo SwitchQueryResults();
// Forgets what the query learnt (tests).
void SwitchQueryReset();

}  // namespace kvt::zbm

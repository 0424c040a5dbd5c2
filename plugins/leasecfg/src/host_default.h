#pragma once
// The machine's own answers to what LEASECFG asks, set when it is loaded.
#include <chrono>

#include "host.h"

namespace kvt::leasecfg {

// The adapter library NETKIT.
class NetkitLibrary : public Netkit {
 public:
  int GetIPAddr(const std::string& interface, std::string* out) override;
  int GetIPMask(const std::string& interface, std::string* out) override;
  int GetQoSMPName(const std::string& interface, std::string* out) override;
  int GetService(const std::string& record, std::string* out) override;
};

// The time limit of a command tool: "CommandTimeout" seconds under
// SOFTWARE\Quorel Networks\Orvane\MGMT\DHCP, 30 when unset.
std::chrono::milliseconds CommandTimeout();
void UseDefaultHost();

}  // namespace kvt::leasecfg

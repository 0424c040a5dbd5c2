#pragma once
// The machine's own answers to what LEASECFG asks, set when it is loaded.
#include <chrono>

#include "host.h"

namespace kvt::leasecfg {

// Until the adapter library is linked every question about an adapter is
// answered "not available".
class NoNetkit : public Netkit {
 public:
  int GetIPAddr(const std::string&, std::string*) override { return -1; }
  int GetIPMask(const std::string&, std::string*) override { return -1; }
  int GetQoSMPName(const std::string&, std::string*) override { return -1; }
  int GetService(const std::string&, std::string*) override { return -1; }
};

// The time limit of a command tool: "CommandTimeout" seconds under
// SOFTWARE\Quorel Networks\Orvane\MGMT\DHCP, 30 when unset.
std::chrono::milliseconds CommandTimeout();
void UseDefaultHost();

}  // namespace kvt::leasecfg

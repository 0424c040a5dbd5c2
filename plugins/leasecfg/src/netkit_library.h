#pragma once
// The adapter library's answers, which LEASECFG takes when it is loaded.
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

void UseDefaultHost();

}  // namespace kvt::leasecfg

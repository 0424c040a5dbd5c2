#pragma once
// What LEASECFG asks of the adapter library: it is set when the library is
// loaded; tests set their own.
#include <string>

namespace kvt::leasecfg {

class Netkit {
 public:
  virtual ~Netkit() = default;
  virtual int GetIPAddr(const std::string& interface, std::string* out) = 0;
  virtual int GetIPMask(const std::string& interface, std::string* out) = 0;
  virtual int GetQoSMPName(const std::string& interface, std::string* out) = 0;
  virtual int GetService(const std::string& record, std::string* out) = 0;
};

struct Host {
  Netkit* netkit = nullptr;
};

Host& TheHost();

}  // namespace kvt::leasecfg

/*
 * Installs the host's adapter at load time and reads the time limit for command tools.
 */
#include "host_default.h"

#include "reg.h"
#include "result.h"
#include "texts.h"

namespace kvt::leasecfg {

Host& TheHost() {
  static Host host;
  return host;
}

std::chrono::milliseconds CommandTimeout() {
  std::uint32_t seconds = 0;
  // A limit of 600 seconds is still taken; 0 or 601 gives 30.
  if (IsSuccess(reg::ReadDword(std::string(Text(txt::kMgmtRoot)) + "\\DHCP", "CommandTimeout", &seconds)) &&
      seconds > 0 && seconds <= 600)
    return std::chrono::seconds(seconds);
  return std::chrono::seconds(30);
}

void UseDefaultHost() {
  static NoNetkit netkit;
  TheHost() = Host{&netkit};
}

}  // namespace kvt::leasecfg

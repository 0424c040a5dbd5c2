/*
 * Passes the adapter queries on to NETKIT's C functions through one helper, and installs that
 * adapter as the host.
 */
#include "netkit_library.h"

#include <vector>

#include "netkit/netkit.h"

namespace kvt::leasecfg {
namespace {

int Ask(int (*query)(const char*, char*), const std::string& name, std::string* out) {
  std::vector<char> text(2048, 0);
  // The answer is copied only for a positive result; on zero or less the caller's string stays as
  // it was.
  int r = query(name.c_str(), text.data());
  if (r > 0) *out = text.data();
  return r;
}

}  // namespace

int NetkitLibrary::GetIPAddr(const std::string& i, std::string* out) { return Ask(getIPAddr, i, out); }
int NetkitLibrary::GetIPMask(const std::string& i, std::string* out) { return Ask(getIPMask, i, out); }
int NetkitLibrary::GetQoSMPName(const std::string& i, std::string* out) { return Ask(getQoSMPName, i, out); }
int NetkitLibrary::GetService(const std::string& r, std::string* out) { return Ask(getService, r, out); }

void UseDefaultHost() {
  // Static, so the pointer kept in TheHost() outlives this call.
  static NetkitLibrary netkit;
  TheHost() = Host{&netkit};
}

}  // namespace kvt::leasecfg

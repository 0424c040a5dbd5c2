// Routing-table text and dotted addresses, as read from the system and
// from settings.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/net.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<kvt::net::Route> routes;
  if (kvt::net::ParseRouteTable(text, &routes) != kvt::err::kSuccess && !routes.empty()) __builtin_trap();
  kvt::net::Ipv4 address = 0;
  if (kvt::net::ParseIpv4(text, &address) == kvt::err::kSuccess) {
    // What parses formats back to a form that parses to the same address.
    kvt::net::Ipv4 again = 0;
    if (kvt::net::ParseIpv4(kvt::net::FormatIpv4(address), &again) != kvt::err::kSuccess || again != address) {
      __builtin_trap();
    }
  }
  return 0;
}

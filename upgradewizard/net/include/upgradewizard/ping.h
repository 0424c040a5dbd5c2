#pragma once
// ICMP echo of the server: 0 answered, 1 no answer within 3 s, 5 no ICMP
// socket could be made, 6 the address is not dotted IPv4.

#include <string>

namespace kvt::upgrade {
int PingHost(const std::string& dotted_address);
}

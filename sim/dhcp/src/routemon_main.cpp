// routemon: the routing tool, as far as it switches the DHCP relay agent on
// the interfaces of the server kept under $KVT_ROOT.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "sim/dhcp/dhcp_server.h"

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    std::puts("usage: routemon ip add|delete protocol proto= bootp name= <interface>\n"
              "       routemon ip set protocol bootp <interface> enable|disable");
    return 0;
  }
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string out;
  int code = kvt::sim::dhcp::RunRoutemon(args, &out);
  std::fwrite(out.data(), 1, out.size(), stdout);
  return code;
}

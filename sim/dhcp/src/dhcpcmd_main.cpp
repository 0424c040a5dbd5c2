// dhcpcmd: the DHCP server's command tool, acting on the server kept under
// $KVT_ROOT.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "sim/dhcp/dhcp_server.h"

int main(int argc, char** argv) {
  // Help is given only when it is the sole argument, and such a call does not reach the call log.
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    std::puts("usage: dhcpcmd <server> <command> [arguments]\n"
              "commands: createsubnet, deletesubnet, addiprange, addexcluderange, removeexcluderange,\n"
              "          addreservedip, removereservedip, enumclients, checkdb");
    return 0;
  }
  // The program name is dropped, so args[0] is the server, as RunDhcpcmd expects.
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string out;
  int code = kvt::sim::dhcp::RunDhcpcmd(args, &out);
  std::fwrite(out.data(), 1, out.size(), stdout);
  return code;
}

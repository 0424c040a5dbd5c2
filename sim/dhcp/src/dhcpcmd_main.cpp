// dhcpcmd: the DHCP server's command tool, acting on the server kept under
// $KVT_ROOT.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "sim/dhcp/dhcp_server.h"

namespace {
constexpr const char* kUsage =
    "usage: dhcpcmd <server> <command> [arguments]\n"
    "commands: createsubnet, deletesubnet, addiprange, addexcluderange, removeexcluderange,\n"
    "          addreservedip, removereservedip, enumclients, checkdb";
}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::puts(kUsage);
    return 0;
  }
  // No command takes an option: one is a mistake, refused before the server is touched.
  for (int i = 1; i < argc; ++i) {
    if (argv[i][0] == '-') {
      std::fprintf(stderr, "dhcpcmd: unknown option %s\n%s\n", argv[i], kUsage);
      return 87;
    }
  }
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string out;
  int code = kvt::sim::dhcp::RunDhcpcmd(args, &out);
  std::fwrite(out.data(), 1, out.size(), stdout);
  return code;
}

// The DHCP tool's printed client list and error numbers, as LEASECFG reads
// them: any output gives bounded lists of bounded fields, never a crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "commands.h"

namespace {
bool OddLast(const std::string&, const char* address) {
  std::size_t n = std::strlen(address);
  return n > 0 && (address[n - 1] - '0') % 2 == 1;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using kvt::leasecfg::ClientInfo;
  using kvt::leasecfg::GetRSVInfoCmd;
  std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> lines;
  std::size_t from = 0;
  // The <= lets a final line feed yield a last empty line: "a\n" gives "a" and "", and empty input
  // gives one empty line.
  while (from <= text.size()) {
    std::size_t nl = text.find('\n', from);
    lines.push_back(text.substr(from, nl == std::string::npos ? std::string::npos : nl - from));
    if (nl == std::string::npos) break;
    from = nl + 1;
  }
  std::vector<ClientInfo> resv, leases;
  GetRSVInfoCmd::ParseClients(lines, OddLast, "10.0.0.0", &resv, &leases);
  // The limit holds for both lists together, not for each.
  if (resv.size() + leases.size() > GetRSVInfoCmd::kMaxClients) std::abort();
  // Each slot needs its terminating NUL within kClientField bytes.
  for (auto* list : {&resv, &leases})
    for (auto& c : *list)
      for (int i = 0; i < 5; ++i)
        if (std::memchr(c.Slot(i), 0, kvt::leasecfg::kClientField) == nullptr) std::abort();
  // The result is dropped; this call only has to return.
  kvt::leasecfg::ReadErrorNumber(lines, "DHCP-ERR-CODE");
  std::string error;
  if (!kvt::modemkit::Rules::Parse(text, &error) && error.compare(0, 5, "line ") != 0) std::abort();
  return 0;
}

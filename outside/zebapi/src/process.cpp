// What ZebApi knows of the machine and of the program that links it.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <vector>

#include "internal.h"
#include "outside/qrvshared.h"
#include "platform/net.h"

namespace kvt::zebapi {
namespace {

// Equal lengths are checked first, so std::equal cannot run past the end of b. The casts matter
// because std::tolower is undefined for a negative char, which a byte above 127 can be.
bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Tries the interface table first, then the addresses the host name resolves to. A failed table
// read is not an answer in itself: it falls through to the name lookup.
bool IsOwnAddress(net::Ipv4 address, const std::string& host_name) {
  std::vector<net::AddressRow> rows;
  if (net::AddressTable(&rows) == 0 &&
      std::any_of(rows.begin(), rows.end(), [&](const net::AddressRow& row) { return row.address == address; }))
    return true;
  // The name's own addresses count too (a hosts-file line such as 127.0.1.1).
  std::vector<net::Ipv4> resolved;
  return !host_name.empty() && net::ResolveIpv4(host_name, &resolved) == 0 &&
         std::find(resolved.begin(), resolved.end(), address) != resolved.end();
}

}  // namespace

// The tests run from cheap to costly: fixed spellings, then the host name, then the address
// lookups, which only a host that parses as an IPv4 address reaches. When the host name cannot be
// had it is left empty, which skips both the name comparison and the resolving in IsOwnAddress.
bool IsLocalHost(std::string_view host) {
  if (host.empty() || host == "127.0.0.1" || EqualsIgnoringCase(host, "localhost")) return true;
  std::string host_name;
  if (net::HostName(&host_name) != 0) host_name.clear();
  if (!host_name.empty() && EqualsIgnoringCase(host, host_name)) return true;
  net::Ipv4 address = 0;
  return net::ParseIpv4(host, &address) == 0 && IsOwnAddress(address, host_name);
}

std::string ExecutableName() {
  char name[256];
  return QrvGetProgramFileName(nullptr, name, sizeof name) == 0 ? std::string(name) : std::string();
}

service::RunMode ProgramRunMode() {
  std::string text;
  if (int fd = ::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC); fd >= 0) {
    char buffer[4096];
    // Reads until end of file or an error; after an error, what was read so far is still parsed.
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
  }
  std::vector<std::string> args;
  // Each argument ends with a NUL. For "vorx\0--tray\0" the pieces start at 0 and 5, and the next
  // start, 12, equals the size, so no empty argument is added at the end. Empty arguments in the
  // middle are kept.
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\0', start);
    if (end == std::string::npos) end = text.size();
    args.emplace_back(text, start, end - start);
    start = end + 1;
  }
  // These pointers lead into the strings in args, so args must stay unchanged until parsing is
  // done.
  std::vector<const char*> argv;
  for (const std::string& arg : args) argv.push_back(arg.c_str());
  // The program itself refuses a mode it does not take; here any is read.
  service::CommandLine command_line;
  if (service::ParseCommandLine(static_cast<int>(argv.size()), argv.data(), /*allow_tray=*/true,
                                &command_line) != 0)
    return service::RunMode::kWindow;
  return command_line.mode;
}

void LogLine(std::string_view line) {
  std::string text = "ZebApi: ";
  text.append(line);
  text.push_back('\n');
  std::fwrite(text.data(), 1, text.size(), stderr);
}

}  // namespace kvt::zebapi

#pragma once
// The DHCP server as the configuration plug-in meets it: its configuration
// in the registry (scopes, ranges, exclusions, reservations, options), the
// clients it has handed addresses to, the state of its service, and its two
// command tools, dhcpcmd and routemon.
//
// Everything lives under $KVT_ROOT so that a test owns a whole server:
//   - the configuration under SYSTEM\CurrentControlSet\Services\DHCPServer;
//   - the leases under ...\DHCPServer\Leases\<subnet>\<address>;
//   - the service state in run/services/DHCPServer ("Enabled" while it runs,
//     as the fake service control keeps it);
//   - every tool call, one line of tab-separated arguments, in
//     sim/dhcp/calls.log;
//   - failures to play, one a line, in sim/dhcp/script (see ScriptFailure).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kvt::sim::dhcp {

inline constexpr const char* kServiceKey = "SYSTEM\\CurrentControlSet\\Services\\DHCPServer";
inline constexpr const char* kConfigKey = "SYSTEM\\CurrentControlSet\\Services\\DHCPServer\\Configuration";
inline constexpr const char* kLeasesKey = "SYSTEM\\CurrentControlSet\\Services\\DHCPServer\\Leases";
inline constexpr const char* kRelayKey = "SYSTEM\\CurrentControlSet\\Services\\IPRouter\\BootpInterfaces";

// Error numbers the tools print.
inline constexpr int kErrBadArgument = 87;
inline constexpr int kErrNoMoreItems = 259;  // no clients; no such subnet
inline constexpr int kErrExists = 183;
inline constexpr int kErrServerUnavailable = 1753;
inline constexpr int kErrNotFound = 2;

// The fake service control of the DHCP server.
std::filesystem::path ServiceStateFile();
bool ServiceRunning();
void SetServiceRunning(bool running);

std::filesystem::path CallLog();
std::filesystem::path ScriptFile();
// The calls made so far, each as its argument vector (tool name first).
std::vector<std::vector<std::string>> Calls();

// A scripted failure: "<tool> <command> fail <error number>" makes the next
// call of that command print the error and exit 1; "<tool> <command> hang
// <seconds>" makes it sleep first. Each line is used once.
void ScriptFailure(std::string_view line);

// A client lease as the server keeps it.
struct Lease {
  std::string address;
  std::string hardware;  // "00-11-22-33-44-55"
  std::string name;
  std::string comment;
  std::string expires;   // two words, "2026-12-31 10:00:00"
};
// Records a lease in a scope, as the server does when a client is served.
bool AddLease(std::string_view subnet, const Lease& lease);

// Registry helpers of the server's own layout (addresses are host-order).
std::optional<std::uint32_t> ParseAddress(std::string_view text);
std::string FormatAddress(std::uint32_t address);
std::string SubnetKey(std::string_view subnet);

// Runs one tool with its arguments (argv without the program name); writes
// what the tool prints to `out` and answers its exit code.
int RunDhcpcmd(const std::vector<std::string>& args, std::string* out);
int RunRoutemon(const std::vector<std::string>& args, std::string* out);

}  // namespace kvt::sim::dhcp

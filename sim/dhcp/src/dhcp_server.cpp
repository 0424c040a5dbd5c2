/*
 * Carries out dhcpcmd and routemon command lines against keys of the registry model, so that what
 * one run writes a later one finds. A run is logged first and then offered to the script of
 * failures before it touches the registry; its text goes into the caller's string and its result
 * is 0 or 1. Dhcpcmd holds the arguments of one call and picks the handler from the second of
 * them. The service state, the call log and the script are plain files, through which another
 * process can steer the tools and see what they were asked.
 */
#include "sim/dhcp/dhcp_server.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/bytes.h"
#include "platform/path.h"
#include "platform/registry.h"

namespace kvt::sim::dhcp {
namespace {

namespace reg = kvt::registry;

std::filesystem::path SimDir() { return kvt::path::Root() / "sim" / "dhcp"; }

// The tool ends each printed field with a period, an empty one with nothing.
std::string Dotted(const std::string& s) { return s.empty() ? s : s + "."; }

std::string Printed(int error) { return "Command failed. Error = " + std::to_string(error) + ".\n"; }

// Low byte first: 0x0A010200 is appended as 00 02 01 0A.
void AppendLe32(std::vector<std::uint8_t>* out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// Does not check bounds: the caller must make sure that four bytes exist from `at` on. Exclusion
// does so by limiting its entry count to the size of the value.
std::uint32_t Le32(const std::vector<std::uint8_t>& b, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= std::uint32_t(b[at + i]) << (8 * i);
  return v;
}

// The server's bitmap of a range: clusters of 32 addresses, the bits past the
// range's end set, as nothing there can be handed out.
std::vector<std::uint8_t> ClusterMap(std::uint32_t start, std::uint32_t end) {
  std::vector<std::uint8_t> out;
  std::uint32_t count = end >= start ? (end - start) / 32 + 1 : 0;
  AppendLe32(&out, count);
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint32_t first = start + 32 * i;
    std::uint32_t used = 0;
    // end - first is the distance to the last address of the range. For a second cluster starting
    // at .42 and a range ending at .49 it is 7: (2 << 7) - 1 = 0xFF marks the eight real
    // addresses, and the complement 0xFFFFFF00 marks the rest as used. A full cluster skips this,
    // which also keeps the shift below the width of the word.
    if (end - first < 31) used = ~((2u << (end - first)) - 1);
    AppendLe32(&out, first);
    AppendLe32(&out, used);
  }
  return out;
}

// An accepted name can serve as one component of a registry path, since neither slash nor
// backslash passes. The cast is needed because isalnum is undefined for negative char values.
bool ValidName(std::string_view s) {
  return !s.empty() && s.size() <= 64 && std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
  });
}

// Takes exactly twelve hex digits without separators, such as 001122334455, and gives six bytes.
std::optional<std::vector<std::uint8_t>> ParseHardware(std::string_view hex) {
  if (hex.size() != 12) return std::nullopt;
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < 12; i += 2) {
    const int byte = kvt::bytes::HexByteAt(hex, i);
    if (byte < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(byte));
  }
  return out;
}

// The separator is viewed in place as a string of one character, so the view is good only for the
// duration of this call. With '-' the result reads 00-11-22-33-44-55.
std::string HardwareText(const std::vector<std::uint8_t>& mac, char sep) {
  return kvt::bytes::Hex(mac, kvt::bytes::Case::kLower, std::string_view(&sep, 1));
}

// Writes one line per call, the tool name and arguments parted by tabs, which Calls splits again.
// A tab or newline inside an argument becomes a blank, as it would otherwise break that split.
void LogCall(const char* tool, const std::vector<std::string>& args) {
  kvt::path::EnsureDir(SimDir());
  std::string line = tool;
  for (const auto& a : args) {
    line += '\t';
    for (char c : a) line += (c == '\t' || c == '\n') ? ' ' : c;
  }
  line += '\n';
  // The whole line goes out in one write in append mode, so tools running at the same time do not
  // overwrite each other's lines. If the log cannot be opened, the tool still does its work.
  int fd = ::open(CallLog().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0660);
  if (fd < 0) return;
  ssize_t ignored = ::write(fd, line.data(), line.size());
  (void)ignored;
  ::close(fd);
}

// Takes the first script line for this tool and command, if any.
std::optional<std::string> TakeScripted(const char* tool, std::string_view command) {
  // The script is read, shortened and written back under one exclusive lock, held until the
  // descriptor is closed, so that two tools at once cannot both take the same line. Without a
  // script file nothing is scripted.
  int fd = ::open(ScriptFile().c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  ::flock(fd, LOCK_EX);
  std::string all;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) all.append(buf, static_cast<std::size_t>(n));
  std::istringstream in(all);
  std::string line, rest, found;
  bool taken = false;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string t, c;
    words >> t >> c;
    if (!taken && t == tool && c == command) {
      // Keeps what follows the two matched words: "dhcpcmd createsubnet fail 5" leaves " fail 5".
      // The leading blank does no harm, as Scripted reads word by word.
      std::getline(words, found);
      taken = true;
      continue;
    }
    // Later lines for the same command stay in the file, so two equal lines act on two successive
    // calls.
    rest += line + "\n";
  }
  // Reading has left the file offset at the end, so after truncating it must go back to 0;
  // otherwise the remaining lines would land behind a gap of zero bytes.
  if (taken) {
    ::ftruncate(fd, 0);
    ::lseek(fd, 0, SEEK_SET);
    ssize_t ignored = ::write(fd, rest.data(), rest.size());
    (void)ignored;
  }
  ::close(fd);
  if (!taken) return std::nullopt;
  return found;
}

// Plays a scripted line: true when the call is to fail with *error.
bool Scripted(const char* tool, std::string_view command, int* error) {
  auto script = TakeScripted(tool, command);
  if (!script) return false;
  std::istringstream words(*script);
  std::string what;
  long n = 0;
  words >> what >> n;
  // "hang 3" delays the call by three seconds and then lets it run as usual. The line is used up
  // either way.
  if (what == "hang") {
    std::this_thread::sleep_for(std::chrono::seconds(n));
    return false;
  }
  *error = static_cast<int>(n);
  // Only "fail" stops the call; after another word the call goes on and *error means nothing to
  // the caller.
  return what == "fail";
}

// One dhcpcmd call: a_[0] is the server, a_[1] the command and the operands start at a_[2].
// Handlers check the number and form of their arguments before they look for the scope, so
// malformed input is reported as a bad argument even if the scope is missing too.
class Dhcpcmd {
 public:
  explicit Dhcpcmd(const std::vector<std::string>& args) : a_(args) {}

  int Run(std::string* out) {
    out_ = out;
    if (a_.size() < 2) return Fail(kErrBadArgument);
    const std::string& cmd = a_[1];
    int scripted = 0;
    // The script comes before the service check, so a scripted failure is played even while the
    // service is disabled.
    if (Scripted("dhcpcmd", cmd, &scripted)) return Fail(scripted);
    if (!ServiceRunning()) return Fail(kErrServerUnavailable);
    // The server is compared as text: any other spelling of the local host is answered as an
    // unavailable server.
    if (a_[0] != "127.0.0.1") return Fail(kErrServerUnavailable);
    if (cmd == "createsubnet") return CreateSubnet();
    if (cmd == "deletesubnet") return DeleteSubnet();
    if (cmd == "addiprange") return AddRange();
    if (cmd == "addexcluderange") return Exclusion(true);
    if (cmd == "removeexcluderange") return Exclusion(false);
    if (cmd == "addreservedip") return AddReservation();
    if (cmd == "removereservedip") return RemoveReservation();
    if (cmd == "enumclients") return EnumClients();
    if (cmd == "checkdb") return CheckDb();
    return Fail(kErrBadArgument);
  }

 private:
  // The exit code is 1 for every error; the error number itself appears only in the printed text.
  int Fail(int error) {
    *out_ += Printed(error);
    return 1;
  }
  int Ok() {
    *out_ += "Command successful.\n";
    return 0;
  }
  // Parses argument i, counted from the server at 0. On failure *address is left unset, so callers
  // chain these calls with || and use the values only once all have succeeded.
  bool Arg(std::size_t i, std::uint32_t* address) {
    if (i >= a_.size()) return false;
    auto v = ParseAddress(a_[i]);
    if (!v) return false;
    *address = *v;
    return true;
  }
  // The parse keeps anything but a dotted address, a backslash for instance, out of the key path.
  // The key is named by the text as given, not by the parsed number.
  bool OpenScope(const std::string& subnet, reg::Key* key) {
    return ParseAddress(subnet) && reg::OpenKey(SubnetKey(subnet), key) == 0;
  }

  int CreateSubnet() {
    std::uint32_t subnet, mask;
    if (a_.size() != 5 || !Arg(2, &subnet) || !Arg(3, &mask) || !ValidName(a_[4])) return Fail(kErrBadArgument);
    if ((subnet & mask) != subnet) return Fail(kErrBadArgument);
    reg::Key key;
    if (reg::OpenKey(SubnetKey(a_[2]), &key) == 0) return Fail(kErrExists);
    if (reg::CreateKey(SubnetKey(a_[2]), &key) != 0) return Fail(kErrBadArgument);
    key.SetDword("SubnetAddress", subnet);
    key.SetDword("SubnetMask", mask);
    key.SetDword("SubnetState", 0);
    // An empty exclusion list is a count of zero with no pairs after it, the layout that Exclusion
    // reads and rewrites.
    std::uint32_t none = 0;
    key.SetValue("ExcludedIpRanges", reg::kBinary, &none, 4);
    key.SetString("SubnetName", a_[4]);
    key.SetString("SubnetComment", "");
    reg::Key server;
    key.CreateSubKey("DHCPServers\\127.0.0.1", &server);
    server.SetDword("Role", 1);
    server.SetDword("ServerIpAddress", 0x7F000001);
    server.SetString("ServerHostName", "");
    server.SetString("ServerNetBiosName", "");
    return Ok();
  }

  int DeleteSubnet() {
    if (a_.size() != 4 || a_[3] != "dhcpfullforce") return Fail(kErrBadArgument);
    reg::Key key;
    if (!OpenScope(a_[2], &key)) return Fail(kErrNoMoreItems);
    // The scope was opened only to show that it exists; the handle is given back before its tree
    // is deleted.
    key.Close();
    reg::Key config;
    if (reg::OpenKey(std::string(kConfigKey) + "\\Subnets", &config) == 0) config.DeleteTree(a_[2]);
    // Leases are kept under a key of their own, outside the scope. Left behind, they would turn up
    // again in enumclients once the same subnet was created anew.
    reg::Key leases;
    if (reg::OpenKey(kLeasesKey, &leases) == 0) leases.DeleteTree(a_[2]);
    return Ok();
  }

  int AddRange() {
    std::uint32_t start, end;
    reg::Key key;
    if (a_.size() != 5 || !Arg(3, &start) || !Arg(4, &end) || start > end) return Fail(kErrBadArgument);
    if (!OpenScope(a_[2], &key)) return Fail(kErrNoMoreItems);
    std::uint32_t subnet = 0, mask = 0;
    key.ReadDword("SubnetAddress", &subnet);
    key.ReadDword("SubnetMask", &mask);
    // Both ends must lie in the subnet of the scope, which can be tested only after the scope's
    // own address and mask have been read.
    if ((start & mask) != subnet || (end & mask) != subnet) return Fail(kErrBadArgument);
    reg::Key range;
    // A range is identified by its start address alone; the end is just a value in its key.
    if (key.CreateSubKey("IpRanges\\" + a_[3], &range) != 0) return Fail(kErrBadArgument);
    range.SetDword("StartAddress", start);
    range.SetDword("EndAddress", end);
    auto map = ClusterMap(start, end);
    range.SetValue("InUseClusters", reg::kBinary, map.data(), static_cast<std::uint32_t>(map.size()));
    std::uint32_t none = 0;
    range.SetValue("UsedClusters", reg::kBinary, &none, 4);
    return Ok();
  }

  // Unpacks the stored list, adds or removes one range and writes the whole list back. The layout
  // is a count followed by one start and end pair per range, all little-endian.
  int Exclusion(bool add) {
    std::uint32_t start, end;
    reg::Key key;
    if (a_.size() != 5 || !Arg(3, &start) || !Arg(4, &end) || start > end) return Fail(kErrBadArgument);
    if (!OpenScope(a_[2], &key)) return Fail(kErrNoMoreItems);
    std::vector<std::uint8_t> list;
    reg::Type type;
    // A missing value, or one too short to hold the count, is treated as an empty list.
    if (key.QueryValue("ExcludedIpRanges", &type, &list) != 0 || list.size() < 4) list.assign(4, 0);
    // The stored count is not taken beyond what the value can hold: 20 bytes have room for (20 -
    // 4) / 8 = 2 pairs, even if the count says 5. This keeps the reads below in bounds.
    std::uint32_t n = std::min<std::uint32_t>(Le32(list, 0), static_cast<std::uint32_t>((list.size() - 4) / 8));
    std::vector<std::pair<std::uint32_t, std::uint32_t>> entries;
    for (std::uint32_t i = 0; i < n; ++i) entries.emplace_back(Le32(list, 4 + 8 * i), Le32(list, 8 + 8 * i));
    // Only an exact match of both ends counts, so a removal must name the range just as it was
    // added.
    auto it = std::find(entries.begin(), entries.end(), std::make_pair(start, end));
    if (add) {
      if (it != entries.end()) return Fail(kErrExists);
      // Inserting before the first greater start keeps a sorted list sorted; a range with an equal
      // start goes behind the ones already there.
      auto at = std::find_if(entries.begin(), entries.end(), [&](auto& e) { return e.first > start; });
      entries.insert(at, {start, end});
    } else {
      if (it == entries.end()) return Fail(kErrBadArgument);
      entries.erase(it);
    }
    std::vector<std::uint8_t> out;
    AppendLe32(&out, static_cast<std::uint32_t>(entries.size()));
    for (auto& e : entries) {
      AppendLe32(&out, e.first);
      AppendLe32(&out, e.second);
    }
    key.SetValue("ExcludedIpRanges", reg::kBinary, out.data(), static_cast<std::uint32_t>(out.size()));
    return Ok();
  }

  // addreservedip <subnet> <address> <hardware> <name> <comment>
  int AddReservation() {
    std::uint32_t address;
    reg::Key key;
    if (a_.size() < 5 || a_.size() > 7 || !Arg(3, &address)) return Fail(kErrBadArgument);
    auto mac = ParseHardware(a_[4]);
    if (!mac) return Fail(kErrBadArgument);
    // Name and comment are optional. An empty name is accepted, so that a comment can be given
    // without a name.
    if (a_.size() > 5 && !a_[5].empty() && !ValidName(a_[5])) return Fail(kErrBadArgument);
    if (!OpenScope(a_[2], &key)) return Fail(kErrNoMoreItems);
    std::uint32_t subnet = 0;
    key.ReadDword("SubnetAddress", &subnet);
    reg::Key resv;
    if (key.OpenSubKey("ReservedIps\\" + a_[3], &resv) == 0) return Fail(kErrExists);
    if (key.CreateSubKey("ReservedIps\\" + a_[3], &resv) != 0) return Fail(kErrBadArgument);
    resv.SetDword("IPAddress", address);
    std::vector<std::uint8_t> uid;
    AppendLe32(&uid, subnet);
    uid.push_back(0x01);  // how the client identified itself: by hardware address
    uid.push_back(0x01);  // hardware type Ethernet
    uid.insert(uid.end(), mac->begin(), mac->end());
    resv.SetValue("ClientUID", reg::kBinary, uid.data(), static_cast<std::uint32_t>(uid.size()));
    // A reserved address is one of the server's clients from now on.
    AddLease(a_[2], {a_[3], HardwareText(*mac, '-'), a_.size() > 5 ? a_[5] : "", a_.size() > 6 ? a_[6] : "",
                     "RESERVATION INACTIVE"});
    return Ok();
  }

  int RemoveReservation() {
    std::uint32_t address;
    reg::Key key;
    if (a_.size() < 5 || !Arg(3, &address)) return Fail(kErrBadArgument);
    if (!OpenScope(a_[2], &key)) return Fail(kErrNoMoreItems);
    reg::Key resv;
    if (key.OpenSubKey("ReservedIps\\" + a_[3], &resv) != 0) return Fail(kErrBadArgument);
    resv.Close();
    key.DeleteTree("ReservedIps\\" + a_[3]);
    // The lease that AddReservation made goes as well, or enumclients would go on listing the
    // address.
    reg::Key leases;
    if (reg::OpenKey(std::string(kLeasesKey) + "\\" + a_[2], &leases) == 0) leases.DeleteTree(a_[3]);
    return Ok();
  }

  int EnumClients() {
    reg::Key key;
    if (a_.size() != 4 || a_[3] != "-v") return Fail(kErrBadArgument);
    if (!OpenScope(a_[2], &key)) return Fail(kErrNoMoreItems);
    reg::Key leases;
    if (reg::OpenKey(std::string(kLeasesKey) + "\\" + a_[2], &leases) != 0) return Fail(kErrNoMoreItems);
    std::vector<std::string> names;
    std::string name;
    // Indexes run from 0 until EnumKey reports an error, which ends the list.
    for (std::uint32_t i = 0; leases.EnumKey(i, &name) == 0; ++i) names.push_back(name);
    // A scope without clients gives the same error as a scope that does not exist.
    if (names.empty()) return Fail(kErrNoMoreItems);
    // The entries are gathered apart because the two count lines are printed ahead of them.
    std::string body;
    for (const auto& n : names) {
      reg::Key c;
      if (leases.OpenSubKey(n, &c) != 0) continue;
      std::string hw, cname, comment, expires;
      c.ReadString("HardwareAddress", &hw);
      c.ReadString("Name", &cname);
      c.ReadString("Comment", &comment);
      c.ReadString("Expires", &expires);
      body += "ClientInfo :\n";
      body += "\tIP Address = " + n + ".\n";
      body += "\tHardwareAddress = " + hw + ".\n";
      body += "\tName = " + Dotted(cname) + "\n";
      body += "\tComment = " + Dotted(comment) + "\n";
      // Unlike the fields above, the expiry is printed without a closing period.
      body += "\tExpires = " + expires + "\n";
    }
    *out_ += "Num Client info read = " + std::to_string(names.size()) + ".\n";
    *out_ += "Total Elements = " + std::to_string(names.size()) + ".\n";
    *out_ += body;
    return Ok();
  }

  // Looks only at whether the scope exists; the answer does not depend on what the scope contains.
  int CheckDb() {
    reg::Key key;
    if (a_.size() != 4 || a_[3] != "fix") return Fail(kErrBadArgument);
    if (!OpenScope(a_[2], &key)) return Fail(kErrNoMoreItems);
    *out_ += "Database is consistent.\n";
    return Ok();
  }

  // Only a reference: the argument vector must outlive the object. RunDhcpcmd uses the object
  // within a single expression.
  const std::vector<std::string>& a_;
  // Set at the start of Run; Fail, Ok and the handlers write through it and so need Run to have
  // been entered.
  std::string* out_ = nullptr;
};

}  // namespace

std::filesystem::path ServiceStateFile() { return kvt::path::RunDir() / "services" / "DHCPServer"; }

// A missing or empty state file counts as a stopped service, so a fresh root has to be enabled
// first.
bool ServiceRunning() {
  std::ifstream in(ServiceStateFile());
  std::string word;
  in >> word;
  return word == "Enabled";
}

void SetServiceRunning(bool running) {
  kvt::path::EnsureDir(ServiceStateFile().parent_path());
  std::ofstream(ServiceStateFile(), std::ios::trunc) << (running ? "Enabled\n" : "Disabled\n");
}

std::filesystem::path CallLog() { return SimDir() / "calls.log"; }
std::filesystem::path ScriptFile() { return SimDir() / "script"; }

// Reads the log back, oldest call first, with the tool name as element 0. Two tabs in a row give
// an empty string, so empty arguments keep their place. No log file gives an empty list.
std::vector<std::vector<std::string>> Calls() {
  std::vector<std::vector<std::string>> calls;
  std::ifstream in(CallLog());
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> argv;
    std::size_t from = 0;
    for (;;) {
      std::size_t tab = line.find('\t', from);
      argv.push_back(line.substr(from, tab == std::string::npos ? std::string::npos : tab - from));
      if (tab == std::string::npos) break;
      from = tab + 1;
    }
    calls.push_back(std::move(argv));
  }
  return calls;
}

// Takes a line of the form "<tool> <command> fail|hang <number>". Lines are appended and so used
// in the order given.
void ScriptFailure(std::string_view line) {
  kvt::path::EnsureDir(SimDir());
  std::ofstream(ScriptFile(), std::ios::app) << line << "\n";
}

// Stores the lease under subnet and address. Writing stops at the first value that fails, so false
// can leave a key with only some of its values.
bool AddLease(std::string_view subnet, const Lease& lease) {
  reg::Key key;
  if (reg::CreateKey(std::string(kLeasesKey) + "\\" + std::string(subnet) + "\\" + lease.address, &key) != 0)
    return false;
  return key.SetString("HardwareAddress", lease.hardware) == 0 && key.SetString("Name", lease.name) == 0 &&
         key.SetString("Comment", lease.comment) == 0 && key.SetString("Expires", lease.expires) == 0;
}

std::optional<std::uint32_t> ParseAddress(std::string_view text) {
  std::uint32_t v = 0;
  int parts = 0;
  std::size_t i = 0;
  while (parts < 4) {
    if (i >= text.size() || !std::isdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
    unsigned part = 0;
    std::size_t digits = 0;
    // Stopping after four digits keeps the part at 9999 or less, so it cannot overflow before the
    // test against 255.
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])) && digits < 4) {
      part = part * 10 + (text[i++] - '0');
      ++digits;
    }
    if (part > 255) return std::nullopt;
    v = (v << 8) | part;
    if (++parts < 4) {
      if (i >= text.size() || text[i] != '.') return std::nullopt;
      ++i;
    }
  }
  // Refuses trailing text, such as the last dot in "10.1.2.3.".
  if (i != text.size()) return std::nullopt;
  return v;
}

// The reverse of ParseAddress: 0x0A010231 gives 10.1.2.49.
std::string FormatAddress(std::uint32_t a) {
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." + std::to_string((a >> 8) & 255) +
         "." + std::to_string(a & 255);
}

// Joins the text without checking it; the handlers above parse the subnet as an address first.
std::string SubnetKey(std::string_view subnet) {
  return std::string(kConfigKey) + "\\Subnets\\" + std::string(subnet);
}

// Logs before running, so refused and scripted calls show up in Calls too.
int RunDhcpcmd(const std::vector<std::string>& args, std::string* out) {
  LogCall("dhcpcmd", args);
  return Dhcpcmd(args).Run(out);
}

// routemon ip add|delete protocol proto= bootp name= <interface>
// routemon ip set protocol bootp <interface> enable|disable
int RunRoutemon(const std::vector<std::string>& args, std::string* out) {
  LogCall("routemon", args);
  auto fail = [&](int error) {
    *out += Printed(error);
    return 1;
  };
  if (args.size() < 2 || args[0] != "ip") return fail(kErrBadArgument);
  int scripted = 0;
  if (Scripted("routemon", args[1], &scripted)) return fail(scripted);
  // The name stays empty when the arguments fit neither form, and ValidName refuses an empty name;
  // a wrong form and a bad name thus share one error path.
  std::string name;
  bool add = args[1] == "add", del = args[1] == "delete", set = args[1] == "set";
  if ((add || del) && args.size() == 7 && args[2] == "protocol" && args[3] == "proto=" && args[4] == "bootp" &&
      args[5] == "name=")
    name = args[6];
  else if (set && args.size() == 6 && args[2] == "protocol" && args[3] == "bootp" &&
           (args[5] == "enable" || args[5] == "disable"))
    name = args[4];
  if (!ValidName(name)) return fail(kErrBadArgument);
  reg::Key key;
  std::string path = std::string(kRelayKey) + "\\" + name;
  bool exists = reg::OpenKey(path, &key) == 0;
  if (add) {
    if (exists) return fail(kErrExists);
    reg::CreateKey(path, &key);
    key.SetDword("Enabled", 1);
  } else if (del) {
    if (!exists) return fail(kErrNotFound);
    // The handle on the interface key is given back first, as the key is then deleted by name
    // through its parent.
    key.Close();
    reg::Key parent;
    reg::OpenKey(kRelayKey, &parent);
    parent.DeleteTree(name);
  } else {
    // An interface can be switched only after it was added; set does not create the key.
    if (!exists) return fail(kErrNotFound);
    key.SetDword("Enabled", args[5] == "enable" ? 1 : 0);
  }
  *out += "Command successful.\n";
  return 0;
}

}  // namespace kvt::sim::dhcp

/*
 * Turns checked values into command lines for the DHCP and relay tools, runs them and reduces exit
 * code and printed text to one result number. A constructor checks its values, leaves the verdict
 * in ok_ and builds the line; execute() then goes through run(), which starts nothing when ok_ is
 * false. Output is read by line position with the rules in kRulesText, both for error numbers and
 * for client lists. Lines, reservations and leases describe the last run, so they are read after
 * execute().
 */
#include "commands.h"

#include <cstring>

#include "options.h"
#include "reg.h"
#include "result.h"
#include "texts.h"
#include "util.h"

namespace kvt::leasecfg {
namespace {

// The number on the left is a line's position within its section, and the field number is the
// index given to ClientInfo::Slot. The six body lines thus make up one client: a title line to
// skip, then address, hardware address, name, comment and lease text. Rules and Slot must change
// together.
constexpr const char* kRulesText = R"(; The DHCP server's command tool, as LEASECFG reads it.
[DHCP-RESV-HDR]
1 = field 0 after "="
2 = skip
[DHCP-RESV-BODY]
1 = skip
2 = field 0 after "="
3 = field 1 after "="
4 = field 2 after "="
5 = field 3 after "="
6 = field 4 after "="
[DHCP-ENUM-ERR-CODE]
1 = field 0 after "Error ="
[DHCP-ERR-CODE]
1 = field 0 after "Error ="
)";

bool Address(const std::string& s) { return ParseAddr(s).has_value(); }

// A pair "start end" of addresses.
std::vector<std::string> Pair(const std::string& range, bool* ok) {
  // The flag is only ever cleared here, so an earlier failure survives; callers must assign ok_
  // before they call this. The words are returned even when they are wrong, as run() will refuse
  // the command.
  auto w = Words(range);
  if (w.size() != 2 || !Address(w[0]) || !Address(w[1])) *ok = false;
  return w;
}

void DropTrailingDot(char* field) {
  std::size_t n = std::strlen(field);
  // Takes off one dot at most and leaves a lone "." alone: "lab1." becomes "lab1".
  if (n > 1 && field[n - 1] == '.') field[n - 1] = 0;
}

void TidyHardware(char* field) {
  DropTrailingDot(field);
  for (char* p = field; *p; ++p)
    if (*p == '-') *p = ':';
}

const char* Local() { return Text(txt::kLocalServer); }

// The reservation value "address,hardware,name,comment" with the hardware
// address written without ":"; checked word by word.
struct Reservation {
  std::string address, hardware, name, comment;
  bool ok = false;
};
Reservation ReadReservation(const std::string& value) {
  auto items = Split(value, ',');
  Reservation r;
  if (items.size() < 4) return r;
  r.address = items[0];
  for (char c : items[1])
    if (c != ':') r.hardware += c;
  r.name = items[2];
  r.comment = Join(std::vector<std::string>(items.begin() + 3, items.end()), ",");
  auto mac = FromHex(r.hardware);
  r.ok = Address(r.address) && mac && !mac->empty() && mac->size() <= 16 && IsCommandWord(r.name) &&
         IsCommandComment(r.comment);
  return r;
}

}  // namespace

// The pointer leads into this object and has room for kClientField bytes; an index outside 0 to 4
// gives null, which ParseClients skips.
char* ClientInfo::Slot(int i) {
  switch (i) {
    case 0: return ipaddr;
    case 1: return chaddr;
    case 2: return cname;
    case 3: return descr;
    case 4: return leaseinfo;
    default: return nullptr;
  }
}

// The text is parsed once, on the first call. The result is dereferenced unchecked, so an edit to
// kRulesText must leave it parseable.
const modemkit::Rules& OutputRules() {
  static const modemkit::Rules rules = *modemkit::Rules::Parse(kRulesText, nullptr);
  return rules;
}

// At most 255 characters pass. CreateScope and the interface commands test for an empty name
// themselves.
bool IsCommandWord(const std::string& text) {
  return text.size() < 256 && IsPlainName(text) && text.find("..") == std::string::npos;
}

bool IsCommandComment(const std::string& text) {
  if (text.size() >= 256 || text.find("..") != std::string::npos) return false;
  // The unsigned type matters: bytes from 0x80 up, as in UTF-8 text, pass, where a signed char
  // would be negative and count as a control character. Double quotes are refused because build()
  // uses them to keep words together.
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7F || c == '"' || c == '\\') return false;
  return true;
}

std::chrono::milliseconds CommandTimeout() {
  std::uint32_t seconds = 0;
  // Only 1 to 600 seconds count; a stored 0 or 900 gives the default of 30, as a failed read does.
  if (IsSuccess(reg::ReadDword(std::string(Text(txt::kMgmtRoot)) + "\\DHCP", "CommandTimeout", &seconds)) &&
      seconds > 0 && seconds <= 600)
    return std::chrono::seconds(seconds);
  return std::chrono::seconds(30);
}

CommandLine::CommandLine() { setTimeoutMs(static_cast<int>(CommandTimeout().count())); }

void CommandLine::build(const char* format, const std::vector<std::vector<std::string>>& args) {
  std::vector<std::string> words;
  std::size_t next = 0;
  auto quoted = [](const std::string& w) { return w.empty() || w.find(' ') != std::string::npos ? '"' + w + '"' : w; };
  for (const auto& word : Words(format)) {
    if (word != "%s") {
      words.push_back(word);
      continue;
    }
    if (next < args.size())
      for (const auto& a : args[next]) words.push_back(quoted(a));
    ++next;
  }
  setCmdLine(Join(words, " ").c_str());
}

int CommandLine::run() {
  // Cleared before the check, so a refused command does not show the lines of an earlier run.
  lines_.clear();
  if (!ok_) return -1;
  int r = exec();
  lines_ = Split(output(), '\n');
  for (auto& l : lines_)
    if (!l.empty() && l.back() == '\r') l.pop_back();
  // Text that ends in a newline can leave an empty last piece, which is not a line of output.
  if (!lines_.empty() && lines_.back().empty()) lines_.pop_back();
  return r;
}

// Stops at the first line the section has no entry for. "Command failed. Error = 87." gives 87
// once the dot is gone; text without a number gives 0, which matches none of the tolerated numbers
// used here.
int ReadErrorNumber(const std::vector<std::string>& lines, const char* section) {
  modemkit::FileInfo file{section, 1};
  char number[kClientField] = {};
  for (const auto& line : lines) {
    modemkit::LineInfo info;
    if (OutputRules().GetParseInfo4Line(&file, &info) <= 0) break;
    if (info.helper && info.field_index == 0) info.helper(nullptr, info, line, number, sizeof number);
  }
  DropTrailingDot(number);
  return static_cast<int>(AtoiLike(number));
}

// -1 when the tool ran and failed, else what running it answered.
static int PlainResult(CommandLine& cmd) {
  int r = cmd.run();
  return cmd.exitCode() != 0 ? -1 : r;
}

// The run's answer, or, after a refusal, 1 when the tool's error number says
// there was nothing to do.
static int ToleratedResult(CommandLine& cmd, int tolerated) {
  int r = cmd.run();
  // An answer of 0 or below is passed on before the output is looked at. Otherwise, with 87
  // tolerated, a failed exit with "Error = 87." answers 1 and one with "Error = 5." answers -1.
  if (r <= 0 || cmd.exitCode() == 0) return r;
  return ReadErrorNumber(cmd.lines(), "DHCP-ERR-CODE") == tolerated ? 1 : -1;
}

const char* const CreateScope::cmdLineFmt = "dhcpcmd %s createsubnet %s %s %s";
CreateScope::CreateScope(const std::string& name, const std::string& subnet, const std::string& mask) {
  ok_ = IsCommandWord(name) && !name.empty() && Address(subnet) && Address(mask);
  // Placeholders are filled in the tool's order, so the name goes last although it is the first
  // parameter.
  build(cmdLineFmt, {{Local()}, {subnet}, {mask}, {name}});
}
int CreateScope::execute() { return PlainResult(*this); }

const char* const DeleteScope::cmdLineFmt = "dhcpcmd %s deletesubnet %s dhcpfullforce";
DeleteScope::DeleteScope(const std::string& subnet) {
  ok_ = Address(subnet);
  build(cmdLineFmt, {{Local()}, {subnet}});
}
int DeleteScope::execute() { return ToleratedResult(*this, 259); }

const char* const SetAddressRange::cmdLineFmt = "dhcpcmd %s addiprange %s %s";
SetAddressRange::SetAddressRange(const std::string& subnet, const std::string& range) {
  ok_ = Address(subnet);
  build(cmdLineFmt, {{Local()}, {subnet}, Pair(range, &ok_)});
}
int SetAddressRange::execute() { return PlainResult(*this); }

const char* const ExcludeAddressRange::cmdLineFmt = "dhcpcmd %s addexcluderange %s %s";
ExcludeAddressRange::ExcludeAddressRange(const std::string& subnet, const std::string& range) {
  ok_ = Address(subnet);
  build(cmdLineFmt, {{Local()}, {subnet}, Pair(range, &ok_)});
}
int ExcludeAddressRange::execute() { return PlainResult(*this); }

const char* const DelExcludeAddressRange::cmdLineFmt = "dhcpcmd %s removeexcluderange %s %s";
DelExcludeAddressRange::DelExcludeAddressRange(const std::string& subnet, const std::string& range) {
  ok_ = Address(subnet);
  build(cmdLineFmt, {{Local()}, {subnet}, Pair(range, &ok_)});
}
int DelExcludeAddressRange::execute() { return PlainResult(*this); }

const char* const SetResvCmd::cmdLineFmt = "dhcpcmd %s addreservedip %s %s";
SetResvCmd::SetResvCmd(const std::string& subnet, const std::string& value) {
  auto items = Split(value, ',');
  // isOk() reports on the name alone, while valid() covers the whole value: with only two items
  // nRetCode stays 1, yet ok_ becomes false.
  nRetCode = items.size() > 2 && !IsPlainName(items[2]) ? -1 : 1;
  Reservation r = ReadReservation(value);
  ok_ = Address(subnet) && r.ok;
  // The comment travels as one argument of its own: no quoting is needed.
  build(cmdLineFmt, {{Local()}, {subnet}, {r.address, r.hardware, r.name, r.comment}});
}
int SetResvCmd::execute() { return PlainResult(*this); }

const char* const DelResvCmd::cmdLineFmt = "dhcpcmd %s removereservedip %s %s";
DelResvCmd::DelResvCmd(const std::string& subnet, const std::string& value) {
  Reservation r = ReadReservation(value);
  ok_ = Address(subnet) && r.ok;
  build(cmdLineFmt, {{Local()}, {subnet}, {r.address, r.hardware, r.name, r.comment}});
}
int DelResvCmd::execute() { return ToleratedResult(*this, 87); }

// The blank after "name=" is needed, as build() replaces only a word that is exactly "%s".
const char* const InterfaceDelCmd::cmdLineFmt = "routemon ip delete protocol proto= bootp name= %s";
// Without a name there is nothing to remove, so execute() answers -1 and runs nothing.
InterfaceDelCmd::InterfaceDelCmd() { ok_ = false; }
InterfaceDelCmd::InterfaceDelCmd(const char* name) {
  std::string n = name ? name : "";
  ok_ = !n.empty() && IsCommandWord(n);
  build(cmdLineFmt, {{n}});
}
InterfaceDelCmd::~InterfaceDelCmd() = default;
int InterfaceDelCmd::execute() { return PlainResult(*this); }

const char* const InterfaceAddCmd::cmdLineFmt = "routemon ip add protocol proto= bootp name= %s";
InterfaceAddCmd::InterfaceAddCmd(const std::string& name) {
  ok_ = !name.empty() && IsCommandWord(name);
  build(cmdLineFmt, {{name}});
}
int InterfaceAddCmd::execute() { return PlainResult(*this); }

const char* const SetIFCmd::cmdLineFmt = "routemon ip set protocol bootp %s %s";
SetIFCmd::SetIFCmd(const std::string& name, const std::string& state) {
  ok_ = !name.empty() && IsCommandWord(name) && (state == "enable" || state == "disable");
  build(cmdLineFmt, {{name}, {state}});
}
int SetIFCmd::execute() {
  int r = run();
  if (r <= 0) return r;
  return exitCode() != 0 ? -1 : r;
}

const char* const Reconcile::cmdLineFmt = "dhcpcmd 127.0.0.1 checkdb %s fix";
Reconcile::Reconcile(const std::string& subnet) {
  ok_ = Address(subnet);
  build(cmdLineFmt, {{subnet}});
}
int Reconcile::execute() { return PlainResult(*this); }

const char* const GetRSVInfoCmd::cmdLineFmt = "dhcpcmd %s enumclients %s -v";
// The subnet is kept because execute() needs it again to look up reservations in the registry.
GetRSVInfoCmd::GetRSVInfoCmd(const std::string& subnet) : subnet_(subnet) {
  ok_ = Address(subnet);
  build(cmdLineFmt, {{"127.0.0.1"}, {subnet}});
}

static bool ReservedInRegistry(const std::string& subnet, const char* address);

int GetRSVInfoCmd::execute() {
  int r = run();
  // Both lists are emptied before the early returns, so a failed run leaves no clients from the
  // run before. Error number 259 counts as success with empty lists.
  resv_.clear();
  leases_.clear();
  if (r <= 0) return r;
  if (exitCode() != 0) return ReadErrorNumber(lines(), "DHCP-ENUM-ERR-CODE") == 259 ? 1 : -1;
  int parsed = ParseClients(lines(), ReservedInRegistry, subnet_, &resv_, &leases_);
  return IsSuccess(parsed) ? r : parsed;
}

// Clients are appended to both lists, and those already there count towards kMaxClients. On (5,77)
// the clients stored so far remain.
int GetRSVInfoCmd::ParseClients(const std::vector<std::string>& lines,
                                bool (*is_reserved)(const std::string&, const char*), const std::string& subnet,
                                std::vector<ClientInfo>* resv, std::vector<ClientInfo>* leases) {
  const auto& rules = OutputRules();
  std::size_t at = 0;
  // The header ends at the first line its section has no entry for; only
  // then does a client list follow.
  modemkit::FileInfo file{"DHCP-RESV-HDR", 1};
  bool header_over = false;
  for (; at < lines.size(); ++at) {
    modemkit::LineInfo info;
    // The line that ends the header is not consumed: at stays on it and the body loop starts
    // there. Output that stops within the header answers 1 with no clients.
    if (rules.GetParseInfo4Line(&file, &info) <= 0) {
      header_over = true;
      break;
    }
  }
  if (!header_over) return 1;
  file = {"DHCP-RESV-BODY", 1};
  ClientInfo current;
  bool lease = false, started = false;
  auto complete = [&]() -> bool {
    if (started) {
      auto* target = lease ? leases : resv;
      // Checked before storing, so the client that brings the total to 4096 is kept and the next
      // one fails.
      if (resv->size() + leases->size() >= kMaxClients) return false;
      target->push_back(current);
    }
    current = ClientInfo();
    lease = started = false;
    file.cur_line = 1;
    return true;
  };
  for (; at < lines.size(); ++at) {
    modemkit::LineInfo info;
    int found = rules.GetParseInfo4Line(&file, &info);
    // Zero means the current record has used up its six lines. It is stored, the position goes
    // back to 1 and the same line is looked up again as the first of the next record. A closing
    // line such as "Command successful." therefore starts a record too, but fills no field and is
    // never stored.
    if (found == 0) {
      if (!complete()) return DhcpErr(5, 77);
      found = rules.GetParseInfo4Line(&file, &info);
    }
    if (found <= 0 || info.field_index < 0 || !info.helper) continue;
    char* slot = current.Slot(info.field_index);
    if (!slot) continue;
    info.helper(nullptr, info, lines[at], slot, kClientField);
    started = true;
    if (info.field_index == 0) {
      // The dot has to go before the lookup, because the address becomes the last part of a
      // registry key name.
      DropTrailingDot(current.ipaddr);
      lease = !is_reserved(subnet, current.ipaddr);
    } else if (info.field_index == 1) {
      TidyHardware(current.chaddr);
    } else if (info.field_index == 2 || info.field_index == 3) {
      DropTrailingDot(slot);
    }
  }
  // A list whose last record is not followed by another line still ends it.
  if (!complete()) return DhcpErr(5, 77);
  return 1;
}

static bool ReservedInRegistry(const std::string& subnet, const char* address) {
  // Only text that parses as an address is put into the key path; other text counts as not
  // reserved, so its client lands among the leases.
  return ParseAddr(address).has_value() && reg::KeyExists(Fill(txt::kReservedIps, subnet) + "\\" + address);
}

}  // namespace kvt::leasecfg

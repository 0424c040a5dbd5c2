/*
 * Reads, writes, lists and deletes DHCP option values in the registry, either global or for one
 * subnet. AccessOptionValue checks the subnet text and the field number, loads the option's
 * definition with GetOptInfo, and picks a getter or setter by data type. The handlers convert
 * between the text in the buffer and the stored block, so an option must be defined before its
 * value can be read or set. Option 128 is composed from the proxy settings and stored by the same
 * path.
 */
#include "options.h"

#include <cctype>

#include "reg.h"
#include "scopes.h"
#include "result.h"
#include "texts.h"
#include "util.h"
#include "value_block.h"

namespace kvt::leasecfg {
namespace {

// "O%d"; a field that does not parse gives 0. The letter may be written in
// either case, as field names are compared without regard to it.
long long OptionNumber(const std::string& field) {
  if (field.empty() || (field[0] != 'O' && field[0] != 'o')) return 0;
  return AtoiLike(field.substr(1));
}

// Tested while the number is still a long long, ahead of the cast to int, so "O300" and "O-1"
// never reach a key path.
bool InRange(long long number) { return number >= 0 && number <= 255; }

// The subnet becomes part of the key path, so callers check it with IsSubnetText first.
std::string ValueKey(const std::string& subnet, int number) {
  return subnet.empty() ? FillOption(txt::kGlobalOption, number) : FillOption(txt::kSubnetOption, subnet, number);
}

int Store(const OptInfo& info, const std::string& subnet, const std::vector<std::uint8_t>& block) {
  int r = reg::WriteBinary(ValueKey(subnet, info.num), Text(txt::kOptionValue), block);
  return IsSuccess(r) ? kStored : r;
}

int Load(const OptInfo& info, const std::string& subnet, std::vector<std::uint8_t>* block) {
  return reg::ReadBinary(ValueKey(subnet, info.num), Text(txt::kOptionValue), block);
}

using Handler = int (*)(const OptInfo&, const std::string&, std::string*);

// Numbers too wide for the type lose their high bits instead of being refused: for a byte 300 &
// 0xFF stores 44, for a word 70000 & 0xFFFF stores 4464.
int SetIntVal(const OptInfo& info, const std::string& subnet, std::string* buf) {
  std::uint32_t v = static_cast<std::uint32_t>(AtoiLike(*buf));
  if (info.type == block::kByte) v &= 0xFF;
  if (info.type == block::kWord) v &= 0xFFFF;
  return Store(info, subnet, block::Number(info.type, v));
}

int GetIntVal(const OptInfo& info, const std::string& subnet, std::string* buf) {
  std::vector<std::uint8_t> b;
  if (int r = Load(info, subnet, &b); !IsSuccess(r)) return r;
  // The number types share a 24-byte block; a value of another size is an error and is not
  // decoded.
  auto v = b.size() == 24 ? block::ReadNumber(b) : std::nullopt;
  if (!v) return DhcpErr(8, 16);
  *buf = std::to_string(*v);
  return kDone;
}

int SetAddrVal(const OptInfo& info, const std::string& subnet, std::string* buf) {
  auto tokens = Split(*buf, ' ');
  if (info.allow_multiple == 0) tokens.resize(1);
  std::vector<std::uint32_t> addresses;
  for (auto& t : tokens)
    if (auto a = ParseAddr(t)) addresses.push_back(*a);
  if (addresses.empty()) return DhcpErr(5, 5);
  return Store(info, subnet, block::Addresses(addresses));
}

int GetAddrVal(const OptInfo& info, const std::string& subnet, std::string* buf) {
  std::vector<std::uint8_t> b;
  if (int r = Load(info, subnet, &b); !IsSuccess(r)) return r;
  auto addresses = block::ReadAddresses(b);
  if (!addresses) return DhcpErr(8, 18);
  std::vector<std::string> texts;
  for (auto a : *addresses) texts.push_back(Dotted(a));
  *buf = Join(texts, " ");
  Cut(buf);
  return kDone;
}

int SetMaskVal(const OptInfo&, const std::string&, std::string*) { return DhcpErr(4, 8); }

// Reports the mask kept in the subnet's own key, not a stored option value, so a global request
// has nothing to read and is refused.
int GetMaskVal(const OptInfo&, const std::string& subnet, std::string* buf) {
  if (subnet.empty()) return DhcpErr(5, 20);
  std::uint32_t mask = 0;
  if (int r = GetMaskForSubnet(subnet, &mask); !IsSuccess(r)) return r;
  *buf = Dotted(mask);
  return kDone;
}

int SetStrVal(const OptInfo& info, const std::string& subnet, std::string* buf) {
  return Store(info, subnet, block::String(*buf));
}

int GetStrVal(const OptInfo& info, const std::string& subnet, std::string* buf) {
  std::vector<std::uint8_t> b;
  if (int r = Load(info, subnet, &b); !IsSuccess(r)) return r;
  auto text = block::ReadString(b);
  if (!text) return DhcpErr(8, 22);
  *buf = *text;
  Cut(buf);
  return kDone;
}

int SetBinVal(const OptInfo& info, const std::string& subnet, std::string* buf) {
  auto bytes = FromHex(*buf);
  // Refused before Store, so a bad text such as "ABC" leaves the old bytes in place.
  if (!bytes) return DhcpErr(5, 15);
  return Store(info, subnet, block::Binary(*bytes));
}

int GetBinVal(const OptInfo& info, const std::string& subnet, std::string* buf) {
  std::vector<std::uint8_t> b;
  if (int r = Load(info, subnet, &b); !IsSuccess(r)) return r;
  auto bytes = block::ReadBinary(b);
  if (!bytes) return DhcpErr(8, 24);
  *buf = ToHex(*bytes);
  Cut(buf);
  return kDone;
}

// One row per data type: its getter and setter.
struct TypeHandlers {
  std::uint32_t type;
  Handler get;
  Handler set;
};
constexpr TypeHandlers kHandlers[] = {
    {block::kByte, GetIntVal, SetIntVal},    {block::kWord, GetIntVal, SetIntVal},
    {block::kDword, GetIntVal, SetIntVal},   {block::kAddress, GetAddrVal, SetAddrVal},
    {block::kString, GetStrVal, SetStrVal}, {block::kBinary, GetBinVal, SetBinVal},
};

Handler HandlerFor(const OptInfo& info, int mode) {
  if (mode != kGetMode && mode != kSetMode) return nullptr;
  // Option 1 is tested ahead of the table, whose address row would otherwise match it and treat
  // the mask as an ordinary stored value.
  if (info.type == block::kAddress && info.num == 1) return mode == kGetMode ? GetMaskVal : SetMaskVal;
  for (const auto& h : kHandlers)
    if (h.type == info.type) return mode == kGetMode ? h.get : h.set;
  return nullptr;
}

}  // namespace

bool IsSubnetText(const std::string& subnet) { return ParseAddr(subnet).has_value(); }

// The data type comes from the header of the block stored with the definition, and the DWORD named
// by kOptionType supplies allow_multiple. A later read can fail after earlier fields are filled,
// so use info only on success.
int GetOptInfo(int number, OptInfo* info) {
  if (!InRange(number)) return MapSysError(2);
  std::string key = FillOption(txt::kOptionInfo, number);
  if (!reg::KeyExists(key)) return MapSysError(2);
  info->num = number;
  if (int r = reg::ReadString(key, Text(txt::kOptionName), &info->name, 64); !IsSuccess(r)) return r;
  std::vector<std::uint8_t> value;
  if (int r = reg::ReadBinary(key, Text(txt::kOptionValue), &value); !IsSuccess(r)) return r;
  auto header = block::ReadHeader(value);
  if (!header) return DhcpErr(8, 16);
  info->type = header->type;
  return reg::ReadDword(key, Text(txt::kOptionType), &info->allow_multiple);
}

int AccessOptionValue(const std::string& subnet, const std::string& field, int mode, std::string* buffer) {
  if (!subnet.empty() && !IsSubnetText(subnet)) return DhcpErr(5, 109);
  long long number = OptionNumber(field);
  OptInfo info;
  if (!InRange(number)) return MapSysError(2);
  if (int r = GetOptInfo(static_cast<int>(number), &info); !IsSuccess(r)) return r;
  Handler handler = HandlerFor(info, mode);
  if (!handler) return DhcpErr(4, 56);
  // SetAddrVal would skip a bad address and accept a third one, so option 6 has its whole text
  // checked before it is stored.
  if (mode == kSetMode && IEquals(field, "O6")) {
    if (int r = CheckO6(*buffer); !IsSuccess(r)) return r;
  }
  return handler(info, subnet, buffer);
}

int GetOptList(const std::string& subnet, std::string* out) {
  out->clear();
  if (!subnet.empty() && !IsSubnetText(subnet)) return DhcpErr(5, 109);
  std::string key = subnet.empty() ? Text(txt::kGlobalOptions) : Fill(txt::kSubnetOptions, subnet);
  std::vector<std::string> names;
  if (int r = reg::SubKeys(key, &names); !IsSuccess(r)) return r;
  // Each name is charged with a comma: "O3" takes 3 of the 2047 characters, "O15" takes 4. The
  // first name that does not fit ends the loop, leaving a shorter list of whole names and still
  // kDone.
  std::size_t space = kListSpace;
  for (const auto& n : names) {
    std::string name = "O" + std::to_string(AtoiLike(n));
    if (name.size() + 2 >= space) break;
    if (!out->empty()) *out += ",";
    *out += name;
    space -= name.size() + 1;
  }
  return kDone;
}

int GetScopeOptList(const std::string& record, std::string* out) {
  return GetOptList(SubnetNoForSS(record), out);
}

int DelOption(const std::string& subnet, const std::string& field) {
  if (!subnet.empty() && !IsSubnetText(subnet)) return DhcpErr(5, 109);
  long long number = OptionNumber(field);
  if (!InRange(number)) return MapSysError(2);
  // Removes the value's key only; the definition stays, so the option can be set again.
  int r = reg::DeleteTree(ValueKey(subnet, static_cast<int>(number)));
  return IsSuccess(r) ? kStored : r;
}

int OpenOptionName(const std::string& field) {
  long long number = OptionNumber(field);
  return InRange(number) && reg::KeyExists(FillOption(txt::kOptionInfo, static_cast<int>(number))) ? 1 : -1;
}

int GetMaskForSubnet(const std::string& subnet, std::uint32_t* mask) {
  if (!IsSubnetText(subnet)) return DhcpErr(5, 109);
  return reg::ReadDword(Fill(txt::kSubnet, subnet), Text(txt::kSubnetMask), mask);
}

// The prefix must match in exact case; then come one to ten entries, each digits or "none" in any
// case, and a closing dot. "VLAN-A:1,2." leaves "1,2.", which loses its dot and splits into 1 and
// 2. The limit of 255 counts the dot but not the prefix.
int CheckO191(const std::string& value) {
  const std::string prefix = "VLAN-A:";
  if (value.compare(0, prefix.size(), prefix) != 0) return -1;
  std::string rest = value.substr(prefix.size());
  if (rest.empty() || rest.size() > 255 || rest.back() != '.') return -1;
  rest.pop_back();
  auto tokens = Split(rest, ',');
  if (tokens.empty() || tokens.size() > 10) return -1;
  for (auto& t : tokens)
    if (!IsDigits(t) && !IEquals(t, "none")) return -1;
  return 1;
}

bool ValidateIPAddr(const std::string& text) {
  auto parts = Split(text, '.');
  if (parts.size() != 4) return false;
  for (auto& p : parts)
    if (!IsDigits(p) || p.size() > 3 || AtoiLike(p) > 255) return false;
  return true;
}

int CheckO6(const std::string& value) {
  auto tokens = Split(value, ' ');
  if (tokens.size() > 2) return DhcpErr(4, 125);
  for (auto& t : tokens)
    if (!ValidateIPAddr(t)) return DhcpErr(5, 109);
  return 1;
}

int GetPvoxInfo(std::string* out) {
  const std::string key = Text(txt::kVorxConfig);
  std::string id, address;
  if (reg::KeyExists(key)) {
    if (!IsSuccess(reg::ReadString(key, Text(txt::kIdString), &id, 32))) return DhcpErr(4, 61);
  }
  reg::ReadString(key, Text(txt::kHvoAddress), &address, 32);
  std::uint32_t port = 0, action = 0, retry = 0;
  for (auto [index, value] : {std::pair{txt::kHvoPort, &port}, {txt::kHvoAction, &action}, {txt::kHvoRetry, &retry}})
    if (!IsSuccess(reg::ReadDword(key, Text(index), value))) return DhcpErr(4, 61);
  std::string first = id + "," + address + ":" + std::to_string(port) + "," + std::to_string(action) + "," +
                      std::to_string(retry);
  std::string text = first + ";";
  auto tokens = Split(first, ',');
  for (std::size_t i = 1; i < tokens.size(); ++i) text += tokens[i] + ",";
  text.back() = '.';
  *out = text;
  return kDone;
}

// A rebuild that cannot read the terminal proxy server's values keeps the
// option that is stored and reports the failure, rather than storing an
// empty text that would leave every set without its server.
int GetE2Info(const std::string&) {
  std::string text;
  if (!IsSuccess(GetPvoxInfo(&text))) return -1;
  return IsSuccess(AccessOptionValue("", "O128", kSetMode, &text)) ? 1 : -1;
}

}  // namespace kvt::leasecfg

/*
 * Manages DHCP scopes in the server's registry configuration: it creates, reads, replaces and
 * deletes them and checks and edits their exclusion lists, address ranges and cluster maps. A
 * record is tied to its scope by the stored subnet number, which ScopeKey turns into the registry
 * path that the info and state methods read and write. CheckDHCPStatus splits most changes in two:
 * above 0 they go through the server's commands, otherwise straight into the registry. Creating a
 * scope stores the subnet number and deleting it empties the number, so code that replaces a scope
 * has to read the old values first.
 */
#include "scopes.h"

#include "commands.h"
#include "host.h"
#include "options.h"
#include "ranges.h"
#include "reg.h"
#include "records.h"
#include "result.h"
#include "scope_fields.h"
#include "texts.h"
#include "util.h"

namespace kvt::leasecfg {
namespace {

// Reads four bytes, lowest first, so 00 01 00 00 gives 256. There is no bounds check here: the
// caller must know that at + 3 lies inside the vector.
std::uint32_t Le32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return std::uint32_t(b[at]) | std::uint32_t(b[at + 1]) << 8 | std::uint32_t(b[at + 2]) << 16 |
         std::uint32_t(b[at + 3]) << 24;
}
void Append32(std::vector<std::uint8_t>* b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b->push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// The scope name of a record: its letters and digits.
std::string ScopeNameOf(const std::string& record) {
  // "DHCP-LAN1" becomes "DHCPLAN1".
  std::string name;
  for (char c : record)
    if (std::isalnum(static_cast<unsigned char>(c))) name += c;
  return name;
}

int SetSubNetNo(const std::string& record, const std::string& subnet) {
  return SetRecordValue(record, Text(txt::kSubNetNo), subnet);
}

}  // namespace

std::string SubnetNoForSS(const std::string& record) {
  return RecordValue(record, Text(txt::kSubNetNo));
}

// The three key builders answer "" for a text that is no subnet, so such text does not get into a
// registry path. Callers test for the empty key before they use it.
std::string ScopeKey(const std::string& subnet) { return IsSubnetText(subnet) ? Fill(txt::kSubnet, subnet) : ""; }
std::string RangesKey(const std::string& subnet) { return IsSubnetText(subnet) ? Fill(txt::kIpRanges, subnet) : ""; }
std::string ReservationsKey(const std::string& subnet) {
  return IsSubnetText(subnet) ? Fill(txt::kReservedIps, subnet) : "";
}

// Answers 1 when the subnet is still free and (9,103) when its key exists.
int IsSubnetNoDuplicate(const std::string& subnet) {
  std::string key = ScopeKey(subnet);
  if (key.empty()) return DhcpErr(5, 109);
  return reg::KeyExists(key) ? DhcpErr(9, 103) : 1;
}

// The value is "subnet mask"; further words are ignored. The duplicate test comes before the
// status test, so it holds whether or not the service runs.
int CreateScopeEx(const std::string& record, std::string* value) {
  auto words = Words(*value);
  std::string subnet = words.size() > 0 ? words[0] : "", mask = words.size() > 1 ? words[1] : "";
  std::string name = ScopeNameOf(record);
  if (!subnet.empty()) {
    if (!IsSubnetText(subnet)) return DhcpErr(5, 57);
    if (reg::KeyExists(ScopeKey(subnet))) return DhcpErr(9, 103);
  }
  if (CheckDHCPStatus() > 0) {
    int r = CreateScope(name, subnet, mask).execute();
    if (!IsSuccess(r)) return DhcpErr(9, 57);
    // GetIPMapForDHCPSS leaves the text alone for a record without an adapter, so it has to start
    // empty for the test below to mean anything.
    std::string adapter;
    GetIPMapForDHCPSS(record, &adapter);
    if (!adapter.empty()) {
      SetIPAddrToTempLoc(record, adapter);
      SetIPMaskToTempLoc(record, adapter);
    }
    SetSubNetNo(record, subnet);
    return r;
  }
  return SetRegKeyForScope(record, subnet, mask, name);
}

// Writes the scope by hand for a stopped service. The scope starts disabled, since GetScopeState
// reads state 1 as disabled, and its name and comment both start as the given name.
int SetRegKeyForScope(const std::string& record, const std::string& address, const std::string& mask_text,
                      const std::string& name) {
  auto addr = ParseAddr(address);
  auto mask = ParseAddr(mask_text);
  if (!addr || !mask || !IsMask(*mask)) return DhcpErr(5, 57);
  std::uint32_t base = *addr & *mask;
  std::string subnet = Dotted(base);
  std::string key = ScopeKey(subnet);
  if (reg::KeyExists(key)) return DhcpErr(9, 103);
  std::string server = key + "\\" + Text(txt::kScopeServer);
  // The first failing write ends it; what was written stays.
  for (int r : {reg::CreateKey(key), reg::WriteDword(server, Text(txt::kRole), 1),
                reg::WriteDword(server, Text(txt::kServerIpAddress), 0x7F000001),
                reg::WriteString(server, Text(txt::kServerHostName), ""),
                reg::WriteString(server, Text(txt::kServerNetBiosName), ""),
                reg::WriteDword(key, Text(txt::kSubnetAddress), base),
                reg::WriteDword(key, Text(txt::kSubnetMask), *mask),
                reg::WriteDword(key, Text(txt::kSubnetState), 1),
                reg::WriteBinary(key, Text(txt::kExcludedIpRanges), std::vector<std::uint8_t>(4, 0))})
    if (!IsSuccess(r)) return r;
  if (int r = SetSubNetNo(record, subnet); !IsSuccess(r)) return r;
  // The setters take a pointer to a changeable text, so the constant name is copied.
  std::string n = name;
  if (int r = SetScopeName(record, &n); !IsSuccess(r)) return r;
  if (int r = SetScopeComment(record, &n); !IsSuccess(r)) return r;
  return kStored;
}

// Answers "subnet mask", the form CreateScopeEx takes, so ModifyScope and the import can feed it
// back. On failure the text stays empty.
int GetScopeInfo(const std::string& record, std::string* out) {
  out->clear();
  std::string subnet = SubnetNoForSS(record);
  std::string key = ScopeKey(subnet);
  if (key.empty()) return MapSysError(2);
  std::uint32_t mask = 0;
  if (int r = reg::ReadDword(key, Text(txt::kSubnetMask), &mask); !IsSuccess(r)) return r;
  *out = subnet + " " + Dotted(mask);
  return kDone;
}

// Only the first word counts, so the "subnet mask" text of GetScopeInfo can be passed as it is.
int deleteScope(const std::string& record, std::string* value) {
  auto words = Words(*value);
  std::string subnet = words.empty() ? "" : words[0];
  if (!IsSubnetText(subnet)) return DhcpErr(5, 109);
  int result = CheckDHCPStatus();
  if (result > 0) {
    result = DeleteScope(subnet).execute();
    if (IsSuccess(result))
      SetSubNetNo(record, "");
    else
      result = DhcpErr(6, 58);
  }
  // Runs after the command too: a key that is still there is removed with all its subkeys, and the
  // outcome of that removal then replaces the command's result.
  std::string key = ScopeKey(subnet);
  if (reg::KeyExists(key)) {
    result = reg::DeleteTree(key);
    if (IsSuccess(result)) SetSubNetNo(record, "");
  }
  return result;
}

// Replaces the scope by deleting and creating it. Subnet, mask and state are read first, because
// deletion removes the key they live in and empties the subnet number that leads to it.
int ModifyScope(const std::string& record, std::string* value) {
  std::string old, state;
  GetScopeInfo(record, &old);
  bool has_state = IsSuccess(GetScopeState(record, &state));
  deleteScope(record, &old);
  int r = CreateScopeEx(record, value);
  // A new scope has its own starting state, so the old one is written back, but only if it could
  // be read.
  if (IsSuccess(r) && has_state) r = SetScopeState(record, &state);
  return r;
}

int GetScopeState(const std::string& record, std::string* out) {
  std::string key = ScopeKey(SubnetNoForSS(record));
  if (key.empty()) return MapSysError(2);
  std::uint32_t state = 0;
  if (int r = reg::ReadDword(key, Text(txt::kSubnetState), &state); !IsSuccess(r)) return r;
  *out = Text(state == 1 ? txt::kDisabled : txt::kEnabled);
  return kDone;
}

// Takes the two words GetScopeState answers, in upper or lower case. The word is checked before
// the key is looked up, so a bad word gives (5,66) even for a record without a scope.
int SetScopeState(const std::string& record, std::string* value) {
  std::uint32_t state;
  if (IEquals(*value, Text(txt::kEnabled)))
    state = 0;
  else if (IEquals(*value, Text(txt::kDisabled)))
    state = 1;
  else
    return DhcpErr(5, 66);
  std::string key = ScopeKey(SubnetNoForSS(record));
  if (key.empty()) return MapSysError(2);
  int r = reg::WriteDword(key, Text(txt::kSubnetState), state);
  return IsSuccess(r) ? kStored : r;
}

int SubKeyAtIndex(const std::string& key, long long index, std::string* name) {
  std::vector<std::string> names;
  if (int r = reg::SubKeys(key, &names); !IsSuccess(r)) return r;
  // The index is compared as a signed number, so a negative one is refused before the cast to an
  // unsigned size.
  if (index < 0 || index >= static_cast<long long>(names.size())) return DhcpErr(6, 32);
  *name = names[static_cast<std::size_t>(index)];
  return kDone;
}

// The value is a count followed by start and end pairs, four bytes each. The list is emptied
// first, so a failure leaves it empty.
int GetExcludeList(const std::string& subnet, std::vector<ExclEntry>* list) {
  list->clear();
  std::string key = ScopeKey(subnet);
  if (key.empty()) return DhcpErr(5, 109);
  std::vector<std::uint8_t> value;
  if (int r = reg::ReadBinary(key, Text(txt::kExcludedIpRanges), &value); !IsSuccess(r)) return r;
  if (value.size() < 4) return DhcpErr(8, 39);
  std::uint32_t n = Le32(value, 0);
  // Dividing the space avoids the overflow that 8 * n could have with a huge count. A value of 20
  // bytes has room for (20 - 4) / 8 = 2 entries, so a count of 3 is refused.
  if (n > (value.size() - 4) / 8) return DhcpErr(8, 39);
  for (std::uint32_t i = 0; i < n; ++i) list->push_back({Le32(value, 4 + 8 * i), Le32(value, 8 + 8 * i)});
  return kDone;
}

// Writes the layout GetExcludeList reads: two entries make 4 + 2 * 8 = 20 bytes. The whole list is
// replaced.
int SetExcludeList(const std::string& subnet, const std::vector<ExclEntry>& list) {
  std::string key = ScopeKey(subnet);
  if (key.empty()) return DhcpErr(5, 109);
  std::vector<std::uint8_t> value;
  Append32(&value, static_cast<std::uint32_t>(list.size()));
  for (auto& e : list) {
    Append32(&value, e.start);
    Append32(&value, e.end);
  }
  return reg::WriteBinary(key, Text(txt::kExcludedIpRanges), value);
}

// An entry that is only partly inside stays: removing 10 to 20 keeps 15 to 25, since its end lies
// beyond 20.
int RemEntriesFromExclList(std::vector<ExclEntry>* list, std::uint32_t start, std::uint32_t end) {
  std::vector<ExclEntry> kept;
  for (auto& e : *list)
    if (e.start < start || e.end > end) kept.push_back(e);
  *list = kept;
  return static_cast<int>(8 * kept.size() + 4);
}

// Needs at least two words, both addresses. Their order is not checked here.
int GetExclEntryParams(const std::string& text, ExclEntry* entry) {
  auto w = Words(text);
  if (w.size() < 2) return DhcpErr(5, 40);
  auto s = ParseAddr(w[0]), e = ParseAddr(w[1]);
  if (!s || !e) return DhcpErr(5, 39);
  *entry = {*s, *e};
  return kDone;
}

// Tells how a lies to b, both ends included. With b as 10 to 20, a as 5 to 9 is kDisjointLo, 5 to
// 10 kOverlaps, 12 to 20 kEnclosed and 21 to 30 kDisjointHi. The relation is not symmetric: an a
// that surrounds b, such as 5 to 25, counts as kOverlaps.
int CompareAddrRanges(const ExclEntry& a, const ExclEntry& b) {
  if (a.start < b.start) return a.end < b.start ? kDisjointLo : kOverlaps;
  if (a.start > b.end) return kDisjointHi;
  if (a.end > b.end) return kOverlaps;
  return kEnclosed;
}

// Finds the address range that holds the whole entry and answers 1 with its subkey name. The first
// range the entry touches decides, so an entry that sticks out of it gives (5,41), as does one
// that touches none. Ranges whose bounds can't be read are passed over.
int GetIpRangeForExclAddr(const std::string& subnet, const ExclEntry& entry, std::string* range) {
  std::string key = RangesKey(subnet);
  if (key.empty()) return DhcpErr(5, 109);
  std::vector<std::string> names;
  if (int r = reg::SubKeys(key, &names); !IsSuccess(r)) return r;
  int relation = 0;
  for (const auto& n : names) {
    ExclEntry r;
    if (!IsSuccess(reg::ReadDword(key + "\\" + n, Text(txt::kStartAddress), &r.start)) ||
        !IsSuccess(reg::ReadDword(key + "\\" + n, Text(txt::kEndAddress), &r.end)))
      continue;
    relation = CompareAddrRanges(entry, r);
    if (relation == kOverlaps || relation == kEnclosed) {
      *range = n;
      break;
    }
  }
  return relation == kEnclosed ? 1 : DhcpErr(5, 41);
}

// Splits a range into clusters of 32 addresses with one bit each, where a set bit means used. For
// 10 to 50 the distance is 40, so there are 40 / 32 + 1 = 2 clusters, starting at 10 and 42.
int GetClusterInfo(std::uint32_t start, std::uint32_t end, std::vector<Cluster>* clusters) {
  clusters->clear();
  if (end <= start) return kDone;
  std::uint32_t d = end - start;
  std::uint32_t n = d / 32 + 1;
  for (std::uint32_t i = 0; i < n; ++i) clusters->push_back({start + 32 * i, 0});
  Cluster& last = clusters->back();
  std::uint32_t inside = end - last.start + 1;  // 1 to 32 addresses of the last cluster are in the range
  // Bits past the end of the range are set as used, so they can't pass for free addresses. In the
  // cluster from 42 to 50, 9 addresses are inside and the map becomes 0xFFFFFE00. A full cluster
  // is left out because shifting a 32-bit number by 32 is undefined.
  if (inside < 32) last.used = ~((1u << inside) - 1);
  return kDone;
}

std::vector<std::uint8_t> EncodeClusters(const std::vector<Cluster>& clusters) {
  std::vector<std::uint8_t> value;
  Append32(&value, static_cast<std::uint32_t>(clusters.size()));
  for (auto& c : clusters) {
    Append32(&value, c.start);
    Append32(&value, c.used);
  }
  return value;
}

// Reads what EncodeClusters writes, a count and then start and map pairs. False means the value is
// too short for its count, and the list is then empty.
bool DecodeClusters(const std::vector<std::uint8_t>& value, std::vector<Cluster>* clusters) {
  clusters->clear();
  if (value.size() < 4) return false;
  std::uint32_t n = Le32(value, 0);
  if (n > (value.size() - 4) / 8) return false;
  for (std::uint32_t i = 0; i < n; ++i) clusters->push_back({Le32(value, 4 + 8 * i), Le32(value, 8 + 8 * i)});
  return true;
}

// Answers 1 for two addresses in rising order; equal ones pass.
int CompareAddr(const std::string& text) {
  auto w = Words(text);
  if (w.size() != 2) return DhcpErr(5, 101);
  auto s = ParseAddr(w[0]), e = ParseAddr(w[1]);
  if (!s || !e) return DhcpErr(5, 101);
  return *s <= *e ? 1 : DhcpErr(5, 101);
}

// Looks at the text of the fourth parts only: a start ending in ".0" or an end ending in ".255"
// gives 0, whatever the mask is.
int ValidateAddrs(const std::string& text) {
  auto w = Words(text);
  if (w.size() != 2) return 0;
  auto start = Split(w[0], '.'), end = Split(w[1], '.');
  if (start.size() >= 4 && start[3] == "0") return 0;
  if (end.size() >= 4 && end[3] == "255") return 0;
  return 1;
}

// Both ends belong to the range. A text without exactly two words sets no limit and answers 1.
int CompareRangeKey(const std::string& address, const std::string& text) {
  auto w = Words(text);
  if (w.size() != 2) return 1;
  auto a = ParseAddr(address), s = ParseAddr(w[0]), e = ParseAddr(w[1]);
  if (!a || !s || !e) return DhcpErr(5, 102);
  return (*a == *s || *a == *e || (*a > *s && *a < *e)) ? 1 : DhcpErr(5, 102);
}

// The address is the part of the text before the first comma. It passes as soon as one range holds
// it, and also when the scope has no ranges at all.
int IsResvAddrWithInRange(const std::string& subnet, const std::string& text) {
  std::string address = Split(text, ',')[0];
  std::string list;
  if (int r = GetAddrRangeList(subnet, &list); !IsSuccess(r)) return r;
  int result = 1;
  // Splitting an empty text still gives one empty name, which would be looked up as a range.
  if (list.empty()) return result;
  for (const auto& name : Split(list, ',')) {
    std::string range;
    if (int r = GetRange(subnet, name, &range); !IsSuccess(r)) return r;
    if (IsSuccess(CompareRangeKey(address, range))) return 1;
    result = DhcpErr(5, 102);
  }
  return result;
}

// The names are R1, R2 and so on by place, not the subkey names, so a name can mean another range
// once a subkey is added or removed.
int GetAddrRangeList(const std::string& subnet, std::string* out) {
  out->clear();
  std::string key = RangesKey(subnet);
  if (key.empty()) return DhcpErr(5, 109);
  std::vector<std::string> names;
  int r = reg::SubKeys(key, &names);
  // An error of category 6 counts as a scope without ranges: the answer is 1 with an empty list.
  if (!IsSuccess(r)) return Category(r) == 6 ? 1 : r;
  std::vector<std::string> list;
  std::size_t used = 0;
  for (std::size_t i = 0; i < names.size(); ++i) {
    std::string n = "R" + std::to_string(i + 1);
    // Each name is charged with one more character for its comma, and the list stops at the last
    // name that still fits.
    if (used + n.size() + 1 > kListSpace) break;
    used += n.size() + 1;
    list.push_back(n);
  }
  *out = Join(list, ",");
  return kDone;
}

// A running server gets the text unchanged through its command, and a failure of that command is
// answered as (5,29).
int SetRangeifModified(const std::string& subnet, const std::string&, const std::string& text) {
  auto w = Words(text);
  if (w.size() != 2) return DhcpErr(5, 29);
  if (CheckDHCPStatus() > 0) return IsSuccess(SetAddressRange(subnet, text).execute()) ? 1 : DhcpErr(5, 29);
  return SetRegKeyForRange(subnet, w[0], w[1]);
}

// Checks everything before it writes: the entry has to lie inside one address range, must not
// partly overlap another exclusion, and has to pass the check for assigned addresses.
int ExcludeAddrIfModified(const std::string& subnet, const std::string&, const std::string& text) {
  std::vector<ExclEntry> list;
  if (int r = GetExcludeList(subnet, &list); !IsSuccess(r)) return r;
  ExclEntry entry;
  if (int r = GetExclEntryParams(text, &entry); !IsSuccess(r)) return r;
  std::string range;
  if (int r = GetIpRangeForExclAddr(subnet, entry, &range); !IsSuccess(r)) return r;
  // Looks for the first entry that lies wholly above the new one, which then goes in front of it,
  // otherwise at the end. With 10 to 12 and 30 to 35 in the list, 20 to 22 gets place 1.
  std::size_t at = list.size();
  for (std::size_t i = 0; i < list.size(); ++i) {
    int relation = CompareAddrRanges(entry, list[i]);
    if (relation == kOverlaps) return DhcpErr(5, 45);
    if (relation == kEnclosed) break;
    if (relation == kDisjointLo) {
      at = i;
      break;
    }
  }
  if (int r = CheckIfExclRangeIsAssigned(subnet, range, entry); !IsSuccess(r)) return r;
  list.insert(list.begin() + static_cast<long>(at), entry);
  // The server's command takes just the new entry, while the registry value has to be written as a
  // whole list.
  int r = CheckDHCPStatus() > 0 ? SetExcludeAddr(subnet, text) : SetExcludeList(subnet, list);
  if (!IsSuccess(r)) return r;
  MarkExcludesInIpRange(subnet, range, entry, 1);
  return GetRetVal();
}

// Empties a scope by deleting and creating it with the same subnet and mask. Name, comment and
// state are read first and written back afterwards, as they are lost with the key.
int DelandAddScopeForImport(const std::string& record) {
  std::string name, comment, info, state;
  GetScopeName(record, &name);
  GetScopeComment(record, &comment);
  GetScopeInfo(record, &info);
  GetScopeState(record, &state);
  std::string text = info;
  if (IsSuccess(deleteScope(record, &text))) {
    text = info;
    CreateScopeEx(record, &text);
  }
  if (!name.empty()) SetScopeName(record, &name);
  if (!comment.empty()) SetScopeComment(record, &comment);
  if (!state.empty()) SetScopeState(record, &state);
  return 1;
}

int GetIPMapForDHCPSS(const std::string& record, std::string* adapter) {
  if (record == Text(txt::kLan1Record)) *adapter = Text(txt::kLan1Adapter);
  if (record == Text(txt::kLan2Record)) *adapter = Text(txt::kLan2Adapter);
  return 1;
}

// Asks the network kit for one value of the adapter and stores it under the record's binding key;
// the method pointer picks address or mask. The query comes first, so a failed one leaves the
// registry untouched. The record is checked before it becomes part of a key path.
static int SaveAdapterValue(const std::string& record, const std::string& adapter, int value_name,
                            int (Netkit::*query)(const std::string&, std::string*)) {
  if (!TheHost().netkit) return -1;
  std::string text;
  int r = (TheHost().netkit->*query)(adapter, &text);
  if (!IsSuccess(r)) return r;
  if (!IsCommandWord(record)) return -1;
  std::string key = Fill(txt::kBinding, record);
  if (int k = reg::CreateKey(key); !IsSuccess(k)) return k;
  return IsSuccess(reg::WriteString(key, Text(value_name), text)) ? 1 : -1;
}

int SetIPAddrToTempLoc(const std::string& record, const std::string& adapter) {
  return SaveAdapterValue(record, adapter, txt::kIpAddress, &Netkit::GetIPAddr);
}
int SetIPMaskToTempLoc(const std::string& record, const std::string& adapter) {
  return SaveAdapterValue(record, adapter, txt::kSubnetMask, &Netkit::GetIPMask);
}

// 'V' with 3 and 5 gives "V3,V4,V5"; a last number below the first gives "".
std::string NameList(char letter, long long first, long long last) {
  std::vector<std::string> names;
  for (long long n = first; n <= last; ++n) names.push_back(letter + std::to_string(n));
  return Join(names, ",");
}

}  // namespace kvt::leasecfg

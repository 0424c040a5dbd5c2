// Remote scopes: records "RM<n>" listed in "DHCP-RM-GLOBAL", for subnets
// beyond the LAN adapters.
#include <algorithm>
#include <set>

#include "commands.h"
#include "dispatch.h"
#include "global.h"
#include "host.h"
#include "options.h"
#include "ranges.h"
#include "reg.h"
#include "records.h"
#include "result.h"
#include "scope_fields.h"
#include "scopes.h"
#include "texts.h"
#include "util.h"

namespace kvt::leasecfg {
namespace {

constexpr const char* kRemoteGlobal = "DHCP-RM-GLOBAL";
constexpr const char* kRemoteTemplate = "DHCP-RM-SCOPE";
constexpr const char* kDeleted = "EE-Deleted";
constexpr int kMaxScopes = 24;

// Reloaded by each global field call that is not a standard field. AddRemoteScope takes its option
// names from here, so the load has to come before the table runs.
FieldLists remote;

// Empty items are dropped, so an empty list yields no components instead of one nameless
// component.
std::vector<std::string> Components(const std::string& record) {
  std::vector<std::string> out;
  for (auto& c : Split(RecordValue(record, Text(txt::kComponents)), ','))
    if (!c.empty()) out.push_back(c);
  return out;
}

// "RM<n>" with n from 1 to 255, else 0.
int RemoteNumber(const std::string& name) {
  if (name.size() < 3 || name.compare(0, 2, "RM") != 0) return 0;
  long long n = AtoiLike(name.substr(2));
  return n >= 1 && n <= 255 ? static_cast<int>(n) : 0;
}

// Drops the names that are not remote records and appends the lowest free one.
std::string NextRecord(std::vector<std::string>* list) {
  // Gaps are filled first: "LAN1,RM1,RM3" loses LAN1, gets RM2 as the lowest free name and ends as
  // "RM1,RM3,RM2".
  std::set<int> taken;
  std::vector<std::string> kept;
  for (auto& n : *list)
    if (int k = RemoteNumber(n)) {
      taken.insert(k);
      kept.push_back(n);
    }
  int chosen = 1;
  for (int k = 1; k <= 255; ++k)
    if (!taken.count(k)) {
      chosen = k;
      break;
    }
  std::string name = "RM" + std::to_string(chosen);
  kept.push_back(name);
  *list = kept;
  return name;
}

bool ValidOctets(const std::string& text, bool mask) {
  auto parts = Split(text, '.');
  if (parts.size() < 4) return false;
  for (int i = 0; i < 4; ++i)
    if (!IsDigits(parts[i]) || AtoiLike(parts[i]) > 255) return false;
  return mask ? parts[3] != "255" : AtoiLike(parts[3]) != 0;
}

// `options` must name exactly four options, which receive in order the scope's address, the first
// LAN adapter's address twice, and a value taken over from the first LAN scope. Any other number
// of names counts as success and writes nothing.
int SetRemoteScopeOption(const std::string& subnet, const std::string& options, const std::string& address) {
  auto names = Split(options, ',');
  if (names.size() != 4) return 1;
  std::string lan;
  if (TheHost().netkit) TheHost().netkit->GetIPAddr(Text(txt::kLan1Adapter), &lan);
  std::string fourth;
  std::string lan_subnet = SubnetNoForSS(Text(txt::kLan1Record));
  // The fourth value is read only if the LAN scope has that option's key; if it exists but cannot
  // be read, the call fails. Without the key, 259200 is used. The range test comes before the cast
  // to int.
  long long number = ObjectNumber(names[3]);
  if (IsSubnetText(lan_subnet) && number >= 0 && number <= 255 &&
      reg::KeyExists(FillOption(txt::kSubnetOption, lan_subnet, static_cast<int>(number)))) {
    if (!IsSuccess(AccessOptionValue(lan_subnet, names[3], kGetMode, &fourth))) return DhcpErr(5, 89);
  }
  if (fourth.empty()) fourth = "259200";
  std::string values[4] = {address, lan, lan, fourth};
  for (int i = 0; i < 4; ++i)
    if (!IsSuccess(AccessOptionValue(subnet, names[i], kSetMode, &values[i]))) return DhcpErr(5, 89);
  return 1;
}

int SetAutoAddrRange(const std::string& record, std::uint32_t a, std::uint32_t m) {
  std::uint32_t base = a & m;
  std::uint64_t count = AddressesIn(m);
  std::uint32_t start, end;
  if (count < 5) {
    base = a & 0xFFFFFFFCu;
    start = base + 1;
    end = base + 2;
  } else if (a - base < count / 2) {
    start = a + 1;
    end = (base | ~m) - 1;
  } else {
    start = base + 1;
    end = a - 1;
  }
  std::string text = Dotted(start) + " " + Dotted(end);
  int r = SetRange(SubnetNoForSS(record), "R1", &text);
  return IsSuccess(r) ? 1 : r;
}

const FIELD_PROCESSOR_DESC kRemoteProcs[] = {
    {"Add", dummyGetProc, Row<AddRemoteScope>, dummyVerifyProc},
    {"Del", dummyGetProc, Row<DeleteRemoteScope>, dummyVerifyProc},
    {"NULL", nullptr, nullptr, nullptr},
};

// Standard fields are answered before the lists are loaded; a listed field then runs through the
// table, which calls AddRemoteScope or DeleteRemoteScope on a set.
int HandleDHCPRemoteGlobalFields(const std::string& record, const std::string& field, std::string* buffer,
                                 int mode) {
  int result = 1;
  FunctionTrace trace(104, &result, "ss", record.c_str(), field.c_str());
  if (AnswerStandardField(record, field, buffer, mode)) return result;
  remote.Load(record, 2047);
  // A field the record does not list is no error here.
  if (!ListHas(remote.fields, field)) return result;
  traceEvent(105, "s", field.c_str());
  result = RunTable(kRemoteProcs, std::size(kRemoteProcs), mode, record, field, buffer);
  return result;
}

}  // namespace

void ResetRemoteState() { remote = FieldLists(); }

int GetRemoteGlobalInfo(const std::string& record, const std::string& field, std::string* buffer) {
  return HandleDHCPRemoteGlobalFields(record, field, buffer, kGetMode);
}
int SetRemoteGlobalInfo(const std::string& record, const std::string& field, std::string* buffer) {
  return HandleDHCPRemoteGlobalFields(record, field, buffer, kSetMode);
}

// `value` is "name,service,comment,address,mask". The checks come before the first change, so
// refused input leaves nothing behind. Then the scope is created, its record is filled and listed,
// and options and range are set last.
int AddRemoteScope(const std::string& record, std::string* value) {
  if (CheckDHCPStatus() <= 0) return DhcpErr(16, 99);
  auto t = Split(*value, ',');
  // Missing items become empty strings, so the references below stay valid and the checks refuse
  // an absent name, address or mask.
  t.resize(5);
  const std::string &name = t[0], &service = t[1], &comment = t[2], &address = t[3];
  std::string mask = t[4];
  // HandleRMScopeInit uses this name to recognise a LAN scope, so a remote scope must not carry
  // it.
  if (IEquals(name, "DHCPLAN2")) return DhcpErr(5, 123);
  if (Components(record).size() + Components("DHCP").size() > kMaxScopes) return DhcpErr(16, 111);
  auto a = ParseAddr(address);
  if (!a) return DhcpErr(5, 109);
  if (!ValidOctets(address, false)) return DhcpErr(5, 104);
  auto m = ParseAddr(mask);
  if (!m || !IsMask(*m)) return DhcpErr(5, 110);
  if (!ValidOctets(mask, true)) return DhcpErr(5, 105);
  if (name.empty() || !IsAlnum(name)) return DhcpErr(1, 83);
  // The service name names a record key and reaches no command; it stays a plain name.
  if (!IsCommandWord(service)) return DhcpErr(5, 100);
  for (auto& c : Components(record))
    if (RecordValue(c, Text(txt::kServiceName)) == service) return DhcpErr(5, 100);
  if (AddressesIn(*m) < 5) {
    mask = "255.255.255.252";
    m = 0xFFFFFFFCu;
  }
  std::string subnet = Dotted(*a & *m);
  if (reg::KeyExists(ScopeKey(subnet))) return DhcpErr(9, 103);
  if (!IsSuccess(CreateScope(name, subnet, mask).execute())) return DhcpErr(5, 87);
  // A failure is held back until the record is written: the scope already exists by now and must
  // be listed, or DeleteRemoteScope could not find it.
  int result = reg::WriteString(ScopeKey(subnet), Text(txt::kSubnetComment), comment);
  auto list = Components(kRemoteGlobal);
  std::string rec = NextRecord(&list);
  // The template goes in first, since copying it after the keys below would overwrite them.
  CopyRecord(rec, kRemoteTemplate);
  SetRecordValue(rec, Text(txt::kSubNetNo), subnet);
  SetRecordValue(rec, Text(txt::kSubnetName), name);
  SetRecordValue(rec, Text(txt::kServiceName), service);
  SetRecordValue(kRemoteGlobal, Text(txt::kComponents), Join(list, ","));
  if (!IsSuccess(result)) return result;
  if (!IsSuccess(SetRemoteScopeOption(subnet, remote.options, address))) return DhcpErr(5, 87);
  // Finds the subnet through the record, so the record's subnet number must already be set.
  return SetAutoAddrRange(rec, *a, *m);
}

// The first word of `value` is matched against each component's service name or subnet name, and
// the first match is deleted.
int DeleteRemoteScope(const std::string& record, std::string* value) {
  if (CheckDHCPStatus() <= 0) return DhcpErr(16, 99);
  auto w = Words(*value);
  std::string key = w.empty() ? "" : w[0];
  auto list = Components(record);
  std::string target;
  for (auto& c : list) {
    std::string service;
    // Without netkit the service stays empty and only the subnet name can match.
    if (TheHost().netkit) TheHost().netkit->GetService(c, &service);
    if (!key.empty() && (service == key || RecordValue(c, Text(txt::kSubnetName)) == key)) {
      target = c;
      break;
    }
  }
  // Nothing matches: nothing to delete or write.
  if (target.empty()) return 1;
  std::string subnet = SubnetNoForSS(target);
  bool deleted = false;
  // The record itself remains, with its three naming keys overwritten. Once its name leaves the
  // component list, NextRecord can hand the number out again and the template copy replaces the
  // contents.
  auto mark = [&] {
    for (int v : {txt::kSubNetNo, txt::kSubnetName, txt::kServiceName}) SetRecordValue(target, Text(v), kDeleted);
    deleted = true;
  };
  if (IsSuccess(DeleteScope(subnet).execute())) mark();
  int result = 1;
  // A key still present after the command, whether that failed or left something behind, is
  // deleted directly. Success here also counts as deleted, and `deleted` keeps the marking from
  // running twice.
  std::string scope = ScopeKey(subnet);
  if (!scope.empty() && reg::KeyExists(scope)) {
    result = reg::DeleteTree(scope);
    if (IsSuccess(result) && !deleted) mark();
  }
  if (deleted) {
    std::vector<std::string> kept;
    for (auto& c : list)
      if (c != target && std::find(kept.begin(), kept.end(), c) == kept.end()) kept.push_back(c);
    SetRecordValue(kRemoteGlobal, Text(txt::kComponents), Join(kept, ","));
  }
  return result;
}

// Rebuilds the remote list from the subnets in the registry. LAN subnets are filtered out first,
// then each remaining one gets a new record, numbered from RM1 up.
int HandleRMScopeInit(const std::string& record) {
  std::vector<std::string> subnets;
  std::string key = std::string(Text(txt::kDhcpServerKey)) + "\\Configuration\\Subnets";
  if (int r = reg::SubKeys(key, &subnets); !IsSuccess(r)) return r;
  auto components = Components(record);
  std::vector<std::string> remote_subnets;
  if (!components.empty()) {
    std::string lan1 = SubnetNoForSS(Text(txt::kLan1Record)), lan2 = SubnetNoForSS(Text(txt::kLan2Record));
    for (auto& s : subnets) {
      if (!IsSubnetText(s) || s == lan1) continue;
      if (components.size() == 2) {
        if (s == lan2) continue;
      } else if (s == "10.10.11.0") {
        std::string name;
        if (IsSuccess(reg::ReadString(ScopeKey(s), Text(txt::kSubnetName), &name)) && name == "DHCPLAN2") continue;
      }
      remote_subnets.push_back(s);
    }
  }
  // Cleared even when no remote subnet was found, so old entries do not outlive their scopes.
  SetRecordValue(kRemoteGlobal, Text(txt::kComponents), "");
  int result = 1;
  std::vector<std::string> list;
  for (auto& s : remote_subnets) {
    std::string rec = NextRecord(&list);
    SetRecordValue(kRemoteGlobal, Text(txt::kComponents), Join(list, ","));
    CopyRecord(rec, kRemoteTemplate);
    // Must precede GetScopeName, which finds the registry key through the record's subnet.
    result = SetRecordValue(rec, Text(txt::kSubNetNo), s);
    std::string name;
    if (IsSuccess(GetScopeName(rec, &name))) {
      // A scope without a name value reads as an empty name, so the record's name, such as RM2,
      // stands in for it.
      if (name.empty()) name = rec;
      SetRecordValue(rec, Text(txt::kSubnetName), name);
      result = SetRecordValue(rec, Text(txt::kServiceName), name);
    }
  }
  return result;
}

}  // namespace kvt::leasecfg

/*
 * Answers gets and sets on one DHCP scope's record. HandleDHCPScopeFields sends fields the record
 * lists through a table of handlers, and other names by their first letter to options, ranges,
 * reservations, exclusions or leases. Reservations and leases are numbered by their place in a
 * shared cache, which GetResvList fills from the running server, so a list must be read before its
 * items. While the service is stopped, reservations come from the registry instead. Deletes and
 * replacements go by addresses as well as numbers, since numbers shift.
 */
#include "scope_fields.h"

#include <optional>
#include <vector>

#include "commands.h"
#include "dispatch.h"
#include "exim.h"
#include "host.h"
#include "options.h"
#include "ranges.h"
#include "reg.h"
#include "records.h"
#include "result.h"
#include "scopes.h"
#include "texts.h"
#include "util.h"

namespace kvt::leasecfg {
namespace {

// The reservation and lease cache: one scope's clients as the running server
// last listed them. The counts may be refreshed from the registry alone while
// the service is stopped.
struct ClientCache {
  // The scope the client lists belong to; GetResvAddr refuses to answer for another one.
  std::string subnet;
  bool filled = false;
  std::vector<ClientInfo> resv, leases;
  // Kept apart from the vectors' sizes, because with the service stopped the counts change while
  // the vectors keep the last listing.
  long long resv_count = 0, lease_count = 0;
};
ClientCache cache;

FieldLists lists;

int GetResvPageProc(const std::string& record, std::string* out, int page) { return GetResvPage(record, page, out); }
// Table rows take a function without a page argument, so the page number is bound at compile time
// and each VList field gets its own function.
template <int kPage>
int ResvPage(const std::string& record, std::string* out) {
  return GetResvPageProc(record, out, kPage);
}

// Builds names from the cached count alone, so CList or VList1 has to be read first. With no
// leases `out` is left as it was.
int GetLeaseInfoList(const std::string&, std::string* out) {
  if (cache.lease_count > 0) *out = NameList('L', 1, cache.lease_count);
  return 1;
}

int GetLeaseAddr(const std::string&, const std::string& name, std::string* out) {
  if (!cache.filled) return DhcpErr(17, 72);
  long long n = ObjectNumber(name);
  // Numbers start at 1 and the vector at 0: L1 is leases[0], and a number past the end is refused.
  if (n < 1 || n > static_cast<long long>(cache.leases.size())) return DhcpErr(17, 118);
  const ClientInfo& c = cache.leases[static_cast<std::size_t>(n - 1)];
  auto info = Words(c.leaseinfo);
  // Guarantees two items to index, even for a lease whose information is empty or a single word.
  info.resize(2);
  *out = Join({c.ipaddr, c.chaddr, c.cname, c.descr, info[0], info[1]}, ",");
  return kDone;
}

// The first word names the object, but the whole value goes along because some deletes need the
// addresses after it. An object that is already gone counts as deleted.
int DelScopeObj(const std::string& record, std::string* value) {
  auto w = Words(*value);
  int r = HandleDelObj(record, SubnetNoForSS(record), w.empty() ? "" : w[0], *value);
  return IsNotFound(r) ? 1 : r;
}

int DelScopeObjMulti(const std::string& record, std::string* value) {
  return HandleDelObjMulti(record, SubnetNoForSS(record), *value);
}

int ReconcileScope(const std::string& record, std::string*) {
  if (CheckDHCPStatus() <= 0) return DhcpErr(16, 99);
  return Reconcile(SubnetNoForSS(record)).execute();
}

int ScopeOptList(const std::string& record, std::string* out) { return GetScopeOptList(record, out); }

// Order of reading matters among the lists: CList and VList1 refresh the cache, while VList2 to
// VList10 and LList only use its counts.
const FIELD_PROCESSOR_DESC kScopeProcs[] = {
    {"ScopeInfo", Row<GetScopeInfo>, Row<CreateScopeEx>, dummyVerifyProc},
    {"DelScope", dummyGetProc, Row<deleteScope>, dummyVerifyProc},
    {"ModScope", dummyGetProc, Row<ModifyScope>, dummyVerifyProc},
    {"DelMulti", dummyGetProc, Row<DelScopeObjMulti>, nullptr},
    {"Del", dummyGetProc, Row<DelScopeObj>, nullptr},
    {"Status", Row<GetScopeState>, Row<SetScopeState>, dummyVerifyProc},
    {"RList", Row<GetRangeList>, dummySetProc, dummyVerifyProc},
    {"CList", Row<GetResvList>, dummySetProc, dummyVerifyProc},
    {"VList1", Row<ResvPage<1>>, dummySetProc, dummyVerifyProc},
    {"VList2", Row<ResvPage<2>>, dummySetProc, dummyVerifyProc},
    {"VList3", Row<ResvPage<3>>, dummySetProc, dummyVerifyProc},
    {"VList4", Row<ResvPage<4>>, dummySetProc, dummyVerifyProc},
    {"VList5", Row<ResvPage<5>>, dummySetProc, dummyVerifyProc},
    {"VList6", Row<ResvPage<6>>, dummySetProc, dummyVerifyProc},
    {"VList7", Row<ResvPage<7>>, dummySetProc, dummyVerifyProc},
    {"VList8", Row<ResvPage<8>>, dummySetProc, dummyVerifyProc},
    {"VList9", Row<ResvPage<9>>, dummySetProc, dummyVerifyProc},
    {"VList10", Row<ResvPage<10>>, dummySetProc, dummyVerifyProc},
    {"Reconcile", dummyGetProc, Row<ReconcileScope>, nullptr},
    {"EList", Row<GetExclList>, dummySetProc, dummyVerifyProc},
    {"OList", Row<ScopeOptList>, dummySetProc, dummyVerifyProc},
    {"Export", dummyGetProc, Row<ExportHandler>, nullptr},
    {"Import", dummyGetProc, Row<ImportHandler>, nullptr},
    {"Name", Row<GetScopeName>, Row<SetScopeName>, nullptr},
    {"Description", Row<GetScopeComment>, Row<SetScopeComment>, nullptr},
    {"LList", Row<GetLeaseInfoList>, dummySetProc, dummyVerifyProc},
    {"NULL", nullptr, nullptr, nullptr},
};

// A missing scope key fails with the caller's code `unreadable`, but a missing value under an
// existing key is success with an empty text.
int ReadScopeValue(const std::string& record, int value, int unreadable, std::string* out) {
  out->clear();
  std::string key = ScopeKey(SubnetNoForSS(record));
  if (key.empty() || !reg::KeyExists(key)) return DhcpErr(1, unreadable);
  std::string text;
  int r = reg::ReadString(key, Text(value), &text);
  if (IsSuccess(r)) *out = text;
  return IsSuccess(r) || IsNotFound(r) ? 1 : r;
}

// The stopped server's reservation n, read from the registry.
int GetRegKeyForResvAddr(const std::string& subnet, const std::string& name, std::string* out) {
  long long n = ObjectNumber(name);
  if (name.empty() || name[0] != 'V' || n < 1) return DhcpErr(5, 48);
  std::string key = ReservationsKey(subnet);
  if (key.empty()) return DhcpErr(5, 48);
  std::string sub;
  // Names count from 1 and subkeys from 0, so V1 is the subkey at index 0.
  if (int r = SubKeyAtIndex(key, n - 1, &sub); !IsSuccess(r)) return r;
  key += "\\" + sub;
  std::uint32_t address = 0;
  if (int r = reg::ReadDword(key, Text(txt::kIpAddress), &address); !IsSuccess(r)) return r;
  std::vector<std::uint8_t> uid;
  if (int r = reg::ReadBinary(key, Text(txt::kClientUid), &uid); !IsSuccess(r)) return r;
  // Leaves at most 11 bytes for the tail below, which is 32 characters once the colons are in. An
  // identifier of 6 bytes or fewer gives an empty hardware address.
  if (uid.size() > 17) uid.resize(17);
  if (address == 0) return DhcpErr(5, 49);
  // The identifier after the subnet and its first byte: a type byte, then the
  // hardware address, written in pairs of digits separated by ":".
  std::vector<std::uint8_t> tail(uid.size() > 6 ? uid.begin() + 6 : uid.end(), uid.end());
  std::string hex = ToHex(tail), mac;
  // Two digits make one byte, with a colon before each pair but the first: "0A0B0C" becomes
  // "0A:0B:0C". The last two fields are filled with N/A so that the answer has four items, as from
  // the running server.
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    if (i) mac += ":";
    mac += hex.substr(i, 2);
  }
  *out = Dotted(address) + "," + mac + ",N/A,N/A";
  return kDone;
}

// The reservations key is created before the command is built, and a value the command does not
// accept is refused before anything is executed.
int AddResvAddr(const std::string& subnet, const std::string&, const std::string& value) {
  std::string key = ReservationsKey(subnet);
  if (key.empty() || !IsSuccess(reg::CreateKey(key))) return DhcpErr(11, 81);
  SetResvCmd cmd(subnet, value);
  if (!IsSuccess(cmd.isOk()) || !cmd.valid()) return DhcpErr(5, 98);
  return cmd.execute() > 0 ? 1 : DhcpErr(17, 70);
}

// One object of a multiple delete, resolved before anything is deleted.
struct Resolved {
  char letter;
  std::string name, text;
};

}  // namespace

void ResetScopeFieldState() {
  cache = ClientCache();
  lists = FieldLists();
}

// The parse keeps text that is not an address from being joined into the key path.
bool HasReservationKey(const std::string& subnet, const std::string& address) {
  std::string key = ReservationsKey(subnet);
  return !key.empty() && ParseAddr(address) && reg::KeyExists(key + "\\" + address);
}

int GetScopeName(const std::string& record, std::string* out) {
  return ReadScopeValue(record, txt::kSubnetName, 84, out);
}
int GetScopeComment(const std::string& record, std::string* out) {
  return ReadScopeValue(record, txt::kSubnetComment, 85, out);
}

int SetScopeName(const std::string& record, std::string* value) {
  // The name also names the scope's data file: no ".." either.
  if (!IsPlainName(*value) || value->find("..") != std::string::npos) return DhcpErr(1, 83);
  std::string key = ScopeKey(SubnetNoForSS(record));
  // The registry is written first, so if that fails the record still holds the old name.
  if (key.empty() || !reg::KeyExists(key) || !IsSuccess(reg::WriteString(key, Text(txt::kSubnetName), *value)))
    return DhcpErr(1, 82);
  // For "RM3" the number is read from "M3", one letter and digits as in object names. A remote
  // record also keeps the name under two keys, by which DeleteRemoteScope finds it, so both must
  // follow the change.
  if (record.size() > 2 && record.compare(0, 2, "RM") == 0 && ObjectNumber(record.substr(1)) > 0) {
    SetRecordValue(record, Text(txt::kServiceName), *value);
    SetRecordValue(record, Text(txt::kSubnetName), *value);
  }
  return 1;
}

int SetScopeComment(const std::string& record, std::string* value) {
  std::string key = ScopeKey(SubnetNoForSS(record));
  if (key.empty() || !reg::KeyExists(key) || !IsSuccess(reg::WriteString(key, Text(txt::kSubnetComment), *value)))
    return DhcpErr(1, 86);
  return 1;
}

// Returns no text; its work is to refresh the cache. With the service running, lists and counts
// are both replaced, and if the command fails the earlier cache stays.
int GetResvList(const std::string& record, std::string* out) {
  out->clear();
  std::string subnet = SubnetNoForSS(record);
  if (CheckDHCPStatus() > 0) {
    GetRSVInfoCmd cmd(subnet);
    if (!IsSuccess(cmd.execute())) return DhcpErr(17, 69);
    cache.subnet = subnet;
    cache.filled = true;
    cache.resv = cmd.reservations();
    cache.leases = cmd.leases();
    cache.resv_count = static_cast<long long>(cache.resv.size());
    cache.lease_count = static_cast<long long>(cache.leases.size());
    return 1;
  }
  // Leases are not counted from the registry, so LList has nothing to name while the service is
  // stopped.
  cache.lease_count = 0;
  std::vector<std::string> names;
  std::string key = ReservationsKey(subnet);
  cache.resv_count = !key.empty() && IsSuccess(reg::SubKeys(key, &names)) ? static_cast<long long>(names.size()) : 0;
  return 1;
}

int GetResvPage(const std::string& record, int page, std::string* out) {
  // Only the first page refreshes, so later pages continue the same listing and their numbers fit
  // together.
  if (page == 1) {
    std::string ignored;
    if (int r = GetResvList(record, &ignored); !IsSuccess(r)) return r;
  }
  // Page 2 runs from kPageSize + 1 to 2 * kPageSize, cut off at the count. A page past the end
  // leaves `out` unchanged.
  long long first = kPageSize * (page - 1) + 1, last = kPageSize * page;
  if (cache.resv_count >= first) *out = NameList('V', first, std::min(last, cache.resv_count));
  return 1;
}

// With the service running, the answer comes from the cache, which must hold this very subnet;
// nothing is fetched here. V1 is resv[0].
int GetResvAddr(const std::string& subnet, const std::string& name, std::string* out) {
  if (CheckDHCPStatus() <= 0) return GetRegKeyForResvAddr(subnet, name, out);
  long long n = ObjectNumber(name);
  if (!cache.filled || cache.subnet != subnet || n < 1 || n > static_cast<long long>(cache.resv.size()))
    return DhcpErr(17, 72);
  const ClientInfo& c = cache.resv[static_cast<std::size_t>(n - 1)];
  *out = Join({c.ipaddr, c.chaddr, c.cname, c.descr}, ",");
  return kDone;
}

int DeleteResvAddr(const std::string& subnet, const std::string&, const std::string& text) {
  if (CheckDHCPStatus() <= 0) return DhcpErr(16, 99);
  auto items = Split(text, ',');
  std::string tail = Join(std::vector<std::string>(items.begin() + (items.empty() ? 0 : 1), items.end()), ",");
  return DelResvCmd(subnet, tail).execute() > 0 ? 1 : DhcpErr(17, 71);
}

// Sets the reservation at place n: an existing one is deleted and replaced, otherwise a new one is
// added. There is no change in place, so the old text is kept to restore the reservation if the
// new one fails.
int ReserveAddr(const std::string& record, const std::string& name, std::string* value) {
  if (CheckDHCPStatus() <= 0) return DhcpErr(16, 99);
  long long n = ObjectNumber(name);
  if (n == 0) return DhcpErr(5, 115);
  if (n > 256) return DhcpErr(5, 114);
  std::string subnet = SubnetNoForSS(record);
  std::string ignored;
  // Refreshes the cache so that the number is looked up in the server's present order.
  GetResvList(record, &ignored);
  std::string old;
  if (GetResvAddr(subnet, name, &old) == 1) {
    std::string old_text = name + "," + old;
    if (!IsSuccess(DeleteResvAddr(subnet, name, old_text))) return DhcpErr(1, 119);
    // The old reservation is already deleted at this point, so a value outside the range needs it
    // added back. Code 102 means it was restored, 121 that it could not be.
    if (!IsSuccess(IsResvAddrWithInRange(subnet, *value)))
      return IsSuccess(AddResvAddr(subnet, name, old)) ? DhcpErr(5, 102) : DhcpErr(5, 121);
    if (int r = AddResvAddr(subnet, name, *value); IsSuccess(r)) return r;
    // The same restore after a failed add: 119 means the old reservation is back, 120 that it is
    // lost.
    return IsSuccess(AddResvAddr(subnet, name, old)) ? DhcpErr(1, 119) : DhcpErr(1, 120);
  }
  // The service may have stopped since the first test, in which case the lookup above read the
  // registry.
  if (CheckDHCPStatus() <= 0) return DhcpErr(16, 99);
  if (int r = IsResvAddrWithInRange(subnet, *value); !IsSuccess(r)) return r;
  return AddResvAddr(subnet, name, *value);
}

int HandleDelObj(const std::string& record, const std::string& subnet, const std::string& name,
                 const std::string& text) {
  char letter = name.empty() ? 0 : name[0];
  // Options come before the subnet test because they are handled even with an empty subnet; the
  // other kinds need one.
  if (letter == Text(txt::kLetterOption)[0]) return DelOption(subnet, name);
  if (subnet.empty()) return DhcpErr(4, 61);
  if (letter == Text(txt::kLetterRange)[0]) {
    std::string list;
    GetRangeList(record, &list);
    // A list equal to the name means this is the scope's only range, which may not be deleted:
    // "R1" is refused while the list is "R1", but allowed when it is "R1,R2".
    if (IEquals(list, name)) return DhcpErr(16, 68);
    return DelRange(subnet, name);
  }
  if (letter == Text(txt::kLetterResv)[0]) return DeleteResvAddr(subnet, name, text);
  if (letter == Text(txt::kLetterExcl)[0]) return DelExclAddr(subnet, name, text);
  return DhcpErr(4, 60);
}

// Every name is resolved to its object first, because numbers are places
// that shift with each deletion: deleting "V2,V3" must not take V4 for V3.
int HandleDelObjMulti(const std::string& record, const std::string& subnet, const std::string& names) {
  std::vector<Resolved> objects;
  for (const auto& name : Split(names, ',')) {
    if (name.empty()) continue;
    Resolved o{name[0], name, ""};
    // Kinds not resolved below keep this success and go on with an empty text, leaving
    // HandleDelObj to judge them.
    int r = 1;
    if (o.letter == 'V' && !subnet.empty()) {
      std::string t;
      r = GetResvAddr(subnet, name, &t);
      o.text = name + "," + t;
    } else if (o.letter == 'E' && !subnet.empty()) {
      // Unknown here is what its delete would answer.
      if (!IsSuccess(GetExclAddr(subnet, name, &o.text))) r = DhcpErr(5, 47);
    } else if (o.letter == 'R' && !subnet.empty()) {
      r = GetRange(subnet, name, &o.text);
    }
    // Objects that are already gone are skipped. Another failure ends the call here, while nothing
    // has been deleted yet.
    if (IsNotFound(r)) continue;
    if (!IsSuccess(r)) return r;
    objects.push_back(o);
  }
  // The highest success is returned: results of 1 and 2 give 2.
  int best = 1;
  for (const auto& o : objects) {
    std::string name = o.name, text = o.text;
    // Reservations need no new search, since their delete drops the name and goes by the saved
    // text.
    if (o.letter == 'E' || o.letter == 'R') {
      // Its place now, found by its addresses.
      std::string list, current;
      int count = 0;
      if (o.letter == 'E') {
        std::vector<ExclEntry> entries;
        GetExcludeList(subnet, &entries);
        count = static_cast<int>(entries.size());
      } else {
        GetRangeList(record, &list);
        count = list.empty() ? 0 : static_cast<int>(Split(list, ',').size());
      }
      name.clear();
      // Compares the saved text with what each place holds now. After "E1,E2" has lost E1, the
      // former E2 is found at E1 and deleted under that name.
      for (int i = 1; i <= count && name.empty(); ++i) {
        std::string candidate = std::string(1, o.letter) + std::to_string(i);
        bool same = o.letter == 'E' ? IsSuccess(GetExclAddr(subnet, candidate, &current))
                                    : IsSuccess(GetRange(subnet, candidate, &current));
        if (same && current == o.text) name = candidate;
      }
      // No place holds these addresses any more, so there is nothing left to delete.
      if (name.empty()) continue;
      // The exclusion's text must carry its present name, not the one it was requested under.
      if (o.letter == 'E') text = name + " " + o.text;
    }
    int r = HandleDelObj(record, subnet, name, text);
    if (IsNotFound(r)) continue;
    if (!IsSuccess(r)) return r;
    best = std::max(best, r);
  }
  return best;
}

int HandleDHCPScopeFields(const std::string& record, const std::string& field, std::string* buffer, int mode) {
  int result = 1;
  FunctionTrace trace(20, &result, "ssd", record.c_str(), field.c_str(), mode);
  if (AnswerStandardField(record, field, buffer, mode)) return result;
  lists.Load(record, kBufferText);
  // Listed fields go first because names such as VList1 or EList begin with letters that also open
  // object names, and would otherwise be taken for a reservation or an exclusion.
  if (ListHas(lists.fields, field)) {
    result = RunTable(kScopeProcs, std::size(kScopeProcs), mode, record, field, buffer);
    traceEvent(21, "sd", field.c_str(), result);
    return result;
  }
  std::string subnet = SubnetNoForSS(record);
  char letter = field.empty() ? 0 : field[0];
  traceEvent(22, "ss", field.c_str(), subnet.c_str());
  if (letter == Text(txt::kLetterOption)[0]) {
    // The letter alone is not enough: the record must also list the option by name.
    result = ListHas(lists.options, field) ? AccessOptionValue(subnet, field, mode, buffer) : DhcpErr(4, 60);
  } else if (letter == Text(txt::kLetterRange)[0]) {
    // A mode other than get or set falls through with result 1 and does nothing.
    if (mode == kGetMode) result = GetRange(subnet, field, buffer);
    if (mode == kSetMode) result = SetRange(subnet, field, buffer);
  } else if (letter == Text(txt::kLetterResv)[0]) {
    if (mode == kGetMode) result = GetResvAddr(subnet, field, buffer);
    if (mode == kSetMode) result = ReserveAddr(record, field, buffer);
  } else if (letter == Text(txt::kLetterExcl)[0]) {
    if (mode == kGetMode) result = GetExclAddr(subnet, field, buffer);
    if (mode == kSetMode) result = ExcludeAddr(subnet, field, buffer);
  } else if (letter == Text(txt::kLetterLease)[0]) {
    // Leases can only be read here; a set answers 1 and changes nothing.
    if (mode == kGetMode) result = GetLeaseAddr(subnet, field, buffer);
  } else {
    result = DhcpErr(4, 59);
  }
  // Reached by object fields only, since table fields have returned above.
  Cut(buffer);
  traceEvent(23, "s", buffer->c_str());
  return result;
}

}  // namespace kvt::leasecfg

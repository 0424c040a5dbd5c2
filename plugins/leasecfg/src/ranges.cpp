/*
 * Lists, reads and changes the address ranges and exclusions of a DHCP scope. While
 * CheckDHCPStatus is positive, changes go to the server as commands; otherwise range changes and
 * exclusion deletions are written to the registry, and ExcludeAddr refuses. The names R<n> and
 * E<n> are positions counted from 1 in the current list, so a deletion can shift later names.
 * Replacing an entry means deleting the old one, trying the new one, and putting the old one back
 * on failure. WalkClusters keeps the in-use bits of a range in step with its exclusions.
 */
#include "ranges.h"

#include "commands.h"
#include "options.h"
#include "reg.h"
#include "result.h"
#include "texts.h"
#include "util.h"

namespace kvt::leasecfg {
namespace {

// bitSets[n] = 2^n - 1.
constexpr std::uint32_t BitSet(std::uint32_t n) { return n >= 32 ? 0xFFFFFFFFu : (1u << n) - 1; }

std::string Pair(const ExclEntry& e) { return Dotted(e.start) + " " + Dotted(e.end); }

// The range key named by "R<n>", or an error.
int RangeKeyFor(const std::string& subnet, const std::string& name, std::string* key) {
  long long n = ObjectNumber(name);
  // Only a capital R is accepted here, and numbering starts at 1, while SubKeyAtIndex is given n -
  // 1.
  if (name.empty() || name[0] != 'R' || n < 1) return DhcpErr(5, 27);
  std::string ranges = RangesKey(subnet);
  if (ranges.empty()) return DhcpErr(5, 109);
  std::string sub;
  if (int r = SubKeyAtIndex(ranges, n - 1, &sub); !IsSuccess(r)) return r;
  *key = ranges + "\\" + sub;
  return kDone;
}

int ReadRange(const std::string& key, ExclEntry* range) {
  if (int r = reg::ReadDword(key, Text(txt::kStartAddress), &range->start); !IsSuccess(r)) return r;
  return reg::ReadDword(key, Text(txt::kEndAddress), &range->end);
}

// The subnet checks a new range passes: a readable mask, both ends inside
// the scope's subnet, the start not above the end.
int CheckRangeInSubnet(const std::string& subnet, const std::string& start, const std::string& end) {
  std::uint32_t mask = 0;
  auto base = ParseAddr(subnet);
  if (!base || !IsSuccess(GetMaskForSubnet(subnet, &mask)) || !IsMask(mask) || start.empty() || end.empty())
    return DhcpErr(5, 30);
  auto s = ParseAddr(start), e = ParseAddr(end);
  if (!s || !e || *s > *e || (*s & mask) != *base || (*e & mask) != *base) return DhcpErr(5, 29);
  return kDone;
}

// Calls walk for each cluster that overlaps the entry, with a mask of the entry's bits in it, then
// writes the whole list back. A cluster stands for 32 addresses from its start, the lowest bit
// first. A walk that fails returns before the write, so the stored map is unchanged. `unreadable`
// is the code for a range name or bit map that cannot be used.
template <typename Walk>
int WalkClusters(const std::string& subnet, const std::string& range, const ExclEntry& entry, int unreadable,
                 Walk walk) {
  std::string key = RangesKey(subnet);
  if (key.empty() || !IsCommandWord(range)) return DhcpErr(3, unreadable);
  key += "\\" + range;
  std::vector<std::uint8_t> value;
  std::vector<Cluster> clusters;
  if (!IsSuccess(reg::ReadBinary(key, Text(txt::kInUseClusters), &value)) || !DecodeClusters(value, &clusters))
    return DhcpErr(3, unreadable);
  const std::uint32_t lo = entry.start, hi = entry.end;
  for (auto& c : clusters) {
    // Skips clusters that end below the entry, as start + 31 < lo. The test lo >= 31 keeps the
    // unsigned subtraction from wrapping round.
    if (lo >= 31 && c.start < lo - 31) continue;
    // Relies on the clusters being in ascending order of start.
    if (c.start > hi) break;
    std::uint32_t shift, count;
    if (c.start < lo) {
      shift = lo - c.start;
      count = std::min<std::uint32_t>(32 - shift, hi - lo + 1);
    } else {
      shift = 0;
      count = std::min<std::uint32_t>(hi - c.start + 1, 32);
    }
    std::uint32_t mask = BitSet(count) << shift;
    if (int r = walk(c, mask); !IsSuccess(r)) return r;
  }
  return reg::WriteBinary(key, Text(txt::kInUseClusters), EncodeClusters(clusters));
}

}  // namespace

// Result of a change that has succeeded: 1 while the status is positive, 2 when it is zero; a
// negative status is passed on as it is.
int GetRetVal() {
  int state = CheckDHCPStatus();
  if (state > 0) return 1;
  return state == 0 ? 2 : state;
}

int GetRangeList(const std::string& record, std::string* out) {
  return GetAddrRangeList(SubnetNoForSS(record), out);
}

int GetRange(const std::string& subnet, const std::string& name, std::string* out) {
  std::string key;
  if (int r = RangeKeyFor(subnet, name, &key); !IsSuccess(r)) return r;
  ExclEntry range;
  if (int r = ReadRange(key, &range); !IsSuccess(r)) return r;
  *out = Pair(range);
  return kDone;
}

int SetRegKeyForRange(const std::string& subnet, const std::string& start, const std::string& end) {
  if (int r = CheckRangeInSubnet(subnet, start, end); !IsSuccess(r)) return r;
  // The addresses can be dereferenced because CheckRangeInSubnet has already parsed both.
  std::uint32_t s = *ParseAddr(start), e = *ParseAddr(end), mask = 0;
  GetMaskForSubnet(subnet, &mask);
  std::string key = RangesKey(subnet) + "\\" + Dotted(s);
  std::vector<Cluster> clusters;
  if (mask != 0xFF000000u) GetClusterInfo(s, e, &clusters);
  // The braces evaluate all four writes, in order, before the loop looks at a result, so a failed
  // write does not stop the later ones; the first error is returned.
  for (int r : {reg::WriteDword(key, Text(txt::kStartAddress), s), reg::WriteDword(key, Text(txt::kEndAddress), e),
                reg::WriteBinary(key, Text(txt::kUsedClusters), std::vector<std::uint8_t>(4, 0)),
                reg::WriteBinary(key, Text(txt::kInUseClusters), EncodeClusters(clusters))})
    if (!IsSuccess(r)) return r;
  return kStored;
}

// Puts exclusions back into the scope: through the running server or into
// the stored list.
static void RestoreExclusions(const std::string& subnet, const std::vector<ExclEntry>& entries) {
  for (const auto& e : entries) ExcludeAddrIfModified(subnet, "", Pair(e));
}

// Deletes a range and the exclusions wholly inside it; `removed` (may be
// null) receives those exclusions.
static int DeleteRange(const std::string& subnet, const std::string& name, std::vector<ExclEntry>* removed) {
  std::string key;
  if (int r = RangeKeyFor(subnet, name, &key); !IsSuccess(r)) return r;
  ExclEntry range;
  // The bounds must be read before the key is deleted, as they decide which exclusions go with the
  // range.
  if (int r = ReadRange(key, &range); !IsSuccess(r)) return r;
  if (int r = reg::DeleteTree(key); !IsSuccess(r)) return r;
  std::vector<ExclEntry> list;
  if (IsSuccess(GetExcludeList(subnet, &list))) {
    std::vector<ExclEntry> before = list;
    RemEntriesFromExclList(&list, range.start, range.end);
    // The list is written back only if it became shorter. For a range .10 to .50, an exclusion .20
    // to .30 goes and one from .45 to .60 stays.
    if (list.size() != before.size()) {
      if (removed)
        for (auto& e : before)
          if (e.start >= range.start && e.end <= range.end) removed->push_back(e);
      if (int r = SetExcludeList(subnet, list); !IsSuccess(r)) return r;
    }
  }
  return kStored;
}

int DelRange(const std::string& subnet, const std::string& name) { return DeleteRange(subnet, name, nullptr); }

// Creates the range or replaces the one of that name. The value is checked for form before the old
// range is deleted, so a malformed one changes nothing; the subnet check comes after the deletion,
// and its failure brings the old range back.
int SetRange(const std::string& subnet, const std::string& name, std::string* value) {
  long long n = ObjectNumber(name);
  if (n < 1) return DhcpErr(5, 115);
  if (n > 32) return DhcpErr(5, 112);
  if (int r = CompareAddr(*value); !IsSuccess(r)) return r;
  if (!ValidateAddrs(*value)) return DhcpErr(5, 124);
  if (!IsSubnetText(subnet)) return DhcpErr(5, 30);
  std::string old;
  std::vector<ExclEntry> removed;
  bool replaced = false;
  if (IsSuccess(GetRange(subnet, name, &old))) {
    if (int r = DeleteRange(subnet, name, &removed); !IsSuccess(r)) return r;
    replaced = true;
  }
  auto w = Words(*value);
  int result;
  if (CheckDHCPStatus() > 0) {
    // The command path needs this check of its own; SetRegKeyForRange does the same one itself.
    result = CheckRangeInSubnet(subnet, w[0], w[1]);
    if (IsSuccess(result) && !IsSuccess(SetAddressRange(subnet, *value).execute())) result = DhcpErr(5, 29);
  } else {
    result = SetRegKeyForRange(subnet, w[0], w[1]);
  }
  if (!IsSuccess(result)) {
    // The old range comes back with every exclusion it held.
    if (replaced) {
      SetRangeifModified(subnet, name, old);
      RestoreExclusions(subnet, removed);
    }
    return result;
  }
  // Exclusions of the replaced range that fit the new one stay.
  std::vector<ExclEntry> fitting;
  // Both branches have passed CheckRangeInSubnet by now, so both words parse. If .10 to .50 held
  // .12 to .14 and .40 to .45 and the new range is .10 to .30, only the first exclusion is put
  // back.
  ExclEntry now{*ParseAddr(w[0]), *ParseAddr(w[1])};
  for (auto& e : removed)
    if (e.start >= now.start && e.end <= now.end) fitting.push_back(e);
  RestoreExclusions(subnet, fitting);
  return 1;
}

int GetExclList(const std::string& record, std::string* out) {
  out->clear();
  std::vector<ExclEntry> list;
  if (int r = GetExcludeList(SubnetNoForSS(record), &list); !IsSuccess(r)) return r;
  std::vector<std::string> names;
  std::size_t used = 0;
  for (std::size_t i = 0; i < list.size(); ++i) {
    std::string n = "E" + std::to_string(i + 1);
    // Each name is counted with its comma, and the list ends at the last whole name that fits.
    if (used + n.size() + 1 > kListSpace - 1) break;
    used += n.size() + 1;
    names.push_back(n);
  }
  *out = Join(names, ",");
  return kDone;
}

int GetExclAddr(const std::string& subnet, const std::string& name, std::string* out) {
  std::vector<ExclEntry> list;
  if (int r = GetExcludeList(subnet, &list); !IsSuccess(r)) return r;
  long long n = ObjectNumber(name);
  if (name.empty() || name[0] != 'E' || n < 1 || n > static_cast<long long>(list.size())) return DhcpErr(5, 36);
  *out = Pair(list[static_cast<std::size_t>(n - 1)]);
  return kDone;
}

int SetExcludeAddr(const std::string& subnet, const std::string& value) {
  return IsSuccess(ExcludeAddressRange(subnet, value).execute()) ? 1 : DhcpErr(5, 90);
}

// Adds an exclusion or replaces the one of that name. It needs a running server, and tests for
// that before the old exclusion is removed.
int ExcludeAddr(const std::string& subnet, const std::string& name, std::string* value) {
  long long n = ObjectNumber(name);
  if (n < 1) return DhcpErr(5, 115);
  if (n > 32) return DhcpErr(5, 113);
  if (int r = CompareAddr(*value); !IsSuccess(r)) return r;
  if (CheckDHCPStatus() <= 0) return DhcpErr(16, 99);
  std::string old;
  bool replaced = false;
  if (IsSuccess(GetExclAddr(subnet, name, &old))) {
    // The old exclusion goes first, and its bits are cleared with it; otherwise a new one that
    // overlaps it would be refused by the checks below.
    if (int r = DelExclAddr(subnet, name, old); !IsSuccess(r)) return r;
    replaced = true;
  }
  // From here on every error must leave through fail, or the replaced exclusion would be lost.
  auto fail = [&](int r) {
    if (replaced) ExcludeAddrIfModified(subnet, name, old);
    return r;
  };
  std::vector<ExclEntry> list;
  if (int r = GetExcludeList(subnet, &list); !IsSuccess(r)) return fail(r);
  ExclEntry entry;
  if (int r = GetExclEntryParams(*value, &entry); !IsSuccess(r)) return fail(r);
  std::string range;
  if (int r = GetIpRangeForExclAddr(subnet, entry, &range); !IsSuccess(r)) return fail(r);
  for (auto& e : list)
    if (CompareAddrRanges(entry, e) == kOverlaps) return fail(DhcpErr(5, 45));
  // Has to run before the bits are marked, since afterwards the new exclusion's own bits would
  // count as assigned.
  if (int r = CheckIfExclRangeIsAssigned(subnet, range, entry); !IsSuccess(r)) return fail(r);
  if (int r = SetExcludeAddr(subnet, *value); !IsSuccess(r)) return fail(r);
  MarkExcludesInIpRange(subnet, range, entry, kExclude);
  return GetRetVal();
}

int DelExclAddr(const std::string& subnet, const std::string& name, const std::string& text) {
  std::vector<ExclEntry> list;
  if (int r = GetExcludeList(subnet, &list); !IsSuccess(r)) return r;
  long long n = ObjectNumber(name);
  if (n < 1 || n > static_cast<long long>(list.size())) return DhcpErr(5, 47);
  // Copied because the erase below removes it from the list, while the command and the bit map
  // still need it.
  ExclEntry entry = list[static_cast<std::size_t>(n - 1)];
  std::string range;
  GetIpRangeForExclAddr(subnet, entry, &range);
  list.erase(list.begin() + (n - 1));
  if (CheckDHCPStatus() > 0) {
    // The pair the server is told comes from the text; without one, from
    // the entry itself.
    auto w = Words(text);
    std::string pair = text;
    if (!w.empty() && w[0].size() > 1 && w[0][0] == 'E' && ObjectNumber(w[0]) > 0)
      pair = Join(std::vector<std::string>(w.begin() + 1, w.end()), " ");
    if (Words(pair).empty()) pair = Pair(entry);
    if (!IsSuccess(DelExcludeAddressRange(subnet, pair).execute())) return DhcpErr(5, 91);
  } else if (int r = SetExcludeList(subnet, list); !IsSuccess(r)) {
    return r;
  }
  // An empty range means no range was found for the entry, so there are no bits to clear.
  if (!range.empty()) MarkExcludesInIpRange(subnet, range, entry, kInclude);
  return GetRetVal();
}

// Sets the entry's bits for kExclude and clears them for any other mode.
int MarkExcludesInIpRange(const std::string& subnet, const std::string& range, const ExclEntry& entry, int mode) {
  return WalkClusters(subnet, range, entry, 42, [mode](Cluster& c, std::uint32_t mask) {
    if (mode == kExclude)
      c.used |= mask;
    else
      c.used &= ~mask;
    return 1;
  });
}

// One set bit within the entry is enough for a refusal, and bits set by MarkExcludesInIpRange
// count too.
int CheckIfExclRangeIsAssigned(const std::string& subnet, const std::string& range, const ExclEntry& entry) {
  return WalkClusters(subnet, range, entry, 43,
                      [](Cluster& c, std::uint32_t mask) { return (c.used & mask) ? DhcpErr(5, 44) : 1; });
}

}  // namespace kvt::leasecfg

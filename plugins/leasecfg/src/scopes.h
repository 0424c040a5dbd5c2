#pragma once
// A scope in the DHCP server's registry configuration and the helpers the
// scope fields share: object numbers, exclusion lists, range relations,
// cluster maps, value checks and the LAN binding.
#include <cstdint>
#include <string>
#include <vector>

namespace kvt::leasecfg {

// The service runs: above 0; stopped: 0; an error otherwise.
int CheckDHCPStatus();

// The record's "SubNetNo" ("" when absent).
std::string SubnetNoForSS(const std::string& record);
// The scope key of a subnet, "" when the subnet text is not a dotted quad.
std::string ScopeKey(const std::string& subnet);
std::string RangesKey(const std::string& subnet);
std::string ReservationsKey(const std::string& subnet);

int CreateScopeEx(const std::string& record, std::string* value);
int GetScopeInfo(const std::string& record, std::string* out);
int deleteScope(const std::string& record, std::string* value);
int ModifyScope(const std::string& record, std::string* value);
int GetScopeState(const std::string& record, std::string* out);
int SetScopeState(const std::string& record, std::string* value);
int SetRegKeyForScope(const std::string& record, const std::string& address, const std::string& mask,
                      const std::string& name);
int IsSubnetNoDuplicate(const std::string& subnet);

// The name at a zero-based place among a key's subkeys; (6,32) past the end.
int SubKeyAtIndex(const std::string& key, long long index, std::string* name);

struct ExclEntry {
  std::uint32_t start = 0, end = 0;
  bool operator==(const ExclEntry&) const = default;
};
enum RangeRelation { kOverlaps = 1, kEnclosed = 2, kDisjointLo = 3, kDisjointHi = 4 };

int GetExcludeList(const std::string& subnet, std::vector<ExclEntry>* list);
int SetExcludeList(const std::string& subnet, const std::vector<ExclEntry>& list);
// Keeps the entries not inside [start, end]; answers the list's new size in bytes.
int RemEntriesFromExclList(std::vector<ExclEntry>* list, std::uint32_t start, std::uint32_t end);
int GetExclEntryParams(const std::string& text, ExclEntry* entry);
int CompareAddrRanges(const ExclEntry& a, const ExclEntry& b);
int GetIpRangeForExclAddr(const std::string& subnet, const ExclEntry& entry, std::string* range);

struct Cluster {
  std::uint32_t start = 0, used = 0;
};
int GetClusterInfo(std::uint32_t start, std::uint32_t end, std::vector<Cluster>* clusters);
std::vector<std::uint8_t> EncodeClusters(const std::vector<Cluster>& clusters);
bool DecodeClusters(const std::vector<std::uint8_t>& value, std::vector<Cluster>* clusters);

int CompareAddr(const std::string& text);
int ValidateAddrs(const std::string& text);
int CompareRangeKey(const std::string& address, const std::string& text);
int IsResvAddrWithInRange(const std::string& subnet, const std::string& text);
int GetAddrRangeList(const std::string& subnet, std::string* out);

int SetRangeifModified(const std::string& subnet, const std::string& name, const std::string& text);
int ExcludeAddrIfModified(const std::string& subnet, const std::string& name, const std::string& text);
int DelandAddScopeForImport(const std::string& record);

int GetIPMapForDHCPSS(const std::string& record, std::string* adapter);
int SetIPAddrToTempLoc(const std::string& record, const std::string& adapter);
int SetIPMaskToTempLoc(const std::string& record, const std::string& adapter);

// The list names "<letter><n>" for n from `first` to `last`, joined by ",".
std::string NameList(char letter, long long first, long long last);

}  // namespace kvt::leasecfg

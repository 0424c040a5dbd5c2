// Adapter discovery, the interface cache and the interface bits.

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "netkit_internal.h"
#include "netkit/value_blocks.h"

using namespace netkit;

namespace {

// One cached interface record. An empty name marks a slot that clearService4 has freed, so a used
// slot must have a non-empty name.
struct IfInfoEntry {
  char name[kNameField];
  char ServiceName[kNameField];
  char QoSDrvInst[kNameField];
};

constexpr int kCacheEntries = 128;
IfInfoEntry g_cache[kCacheEntries];
// Number of slots used so far, counted from the front of g_cache. It does not shrink when an entry
// is cleared; searches stop here, and freed slots below it are used again first.
int g_handed_out = 0;

void initNetCardMap() {
  std::memset(g_cache, 0, sizeof g_cache);
  g_handed_out = 0;
}

__attribute__((constructor)) void ClearCacheAtLoad() { initNetCardMap(); }

// A name longer than a cache field is refused rather than cut: a cut name
// could name another adapter.
bool Fits(const std::string& text) { return text.size() < kNameField; }

struct Names {
  std::string service;
  std::string miniport;
};

// ServiceName, or DoDIfName when it is empty, and QoSDrvInst, read straight
// from the record.
Names ReadNames(const char* interface_name) {
  // Both names stay empty when the configuration cannot be opened, and a name too long for a cache
  // field is emptied too, so a caller sees the same result as for a missing name.
  Names names;
  SSInfo info;
  if (!info.isOK()) return names;
  char value[kOut];
  if (info.getValue(interface_name, T(kServiceName), value, sizeof value) > 0) names.service = value;
  // The fallback applies to a ServiceName that is missing as well as to one that is present but
  // empty.
  if (names.service.empty() && info.getValue(interface_name, T(kDoDIfName), value, sizeof value) > 0)
    names.service = value;
  if (info.getValue(interface_name, T(kQoSDrvInst), value, sizeof value) > 0) names.miniport = value;
  if (!Fits(names.service)) names.service.clear();
  if (!Fits(names.miniport)) names.miniport.clear();
  return names;
}

// Finds the interface's slot, ignoring case, or fills a new one from its record. The result is -1
// for a null, empty or overlong name and when no slot is left. Names are read once per slot, so a
// later change to the record shows only after clearService4, and an empty ServiceName or
// QoSDrvInst is cached like any other.
int getMapEntryForSS(const char* interface_name) {
  if (interface_name == nullptr || *interface_name == '\0' || !Fits(interface_name)) return -1;
  int free_entry = -1;
  for (int i = 0; i < g_handed_out; ++i) {
    if (g_cache[i].name[0] == '\0') {
      // The first freed slot is remembered, but the search goes on, because the interface may
      // already sit in a later slot.
      if (free_entry < 0) free_entry = i;
      continue;
    }
    if (::strcasecmp(g_cache[i].name, interface_name) == 0) return i;
  }
  int entry = free_entry;
  if (entry < 0) {
    if (g_handed_out >= kCacheEntries) return -1;
    entry = g_handed_out++;
  }
  IfInfoEntry& e = g_cache[entry];
  // Clearing the whole slot first keeps nothing of its former owner.
  std::memset(&e, 0, sizeof e);
  Put(e.name, interface_name, sizeof e.name);
  const Names names = ReadNames(interface_name);
  Put(e.ServiceName, names.service, sizeof e.ServiceName);
  Put(e.QoSDrvInst, names.miniport, sizeof e.QoSDrvInst);
  return entry;
}

// getService and getQoSMPName: the cached name, or, with the cache full,
// the record's.
int CachedName(const char* interface_name, char* out, bool miniport) {
  // The out buffer must hold kNameField bytes. An empty cached name gives 0, which callers such as
  // getCardNo take as failure and pass on.
  if (out == nullptr) return 0;
  out[0] = '\0';
  const int entry = getMapEntryForSS(interface_name);
  if (entry < 0) {
    const Names names = ReadNames(interface_name);
    Put(out, miniport ? names.miniport : names.service, kNameField);
    return 1;
  }
  const char* name = miniport ? g_cache[entry].QoSDrvInst : g_cache[entry].ServiceName;
  Put(out, name, kNameField);
  return name[0] == '\0' ? 0 : 1;
}

// A name that ends in decimal digits after at least two other characters,
// split into the two.
bool GetStringNameIdx(const std::string& text, std::string* name, unsigned long* number) {
  std::size_t digits = text.size();
  while (digits > 0 && text[digits - 1] >= '0' && text[digits - 1] <= '9') --digits;
  // Needs at least one digit and two characters before it, so "eth10" splits into "eth" and 10
  // while "e1" does not split. The limit of nine digits keeps std::stoul within range.
  if (digits == text.size() || digits < 2 || text.size() - digits > 9) return false;
  *name = text.substr(0, digits);
  *number = std::stoul(text.substr(digits));
  return true;
}

bool Before(const std::string& a, const std::string& b) {
  std::string name_a, name_b;
  unsigned long number_a = 0, number_b = 0;
  if (GetStringNameIdx(a, &name_a, &number_a) && GetStringNameIdx(b, &name_b, &number_b)) {
    const int names = ::strcasecmp(name_a.c_str(), name_b.c_str());
    if (names != 0) return names < 0;
    // Comparing numbers puts "eth2" before "eth10", where a comparison as text would put "eth10"
    // first.
    return number_a < number_b;
  }
  return ::strcasecmp(a.c_str(), b.c_str()) < 0;
}

std::string AdapterMap() { return RecordValue("IP", "AdapterMap"); }

}  // namespace

NETKIT_EXPORT int getAdapterList(char* list, int* count) {
  int result = 1;
  // The trace is given the address of result, which is why the returns in these functions assign
  // to it instead of returning a bare value.
  FunctionTrace trace(1, &result, "");
  if (list == nullptr || count == nullptr) return result = TCPIP_ERR(4, 1);
  // Two NULs form an empty list, so the caller finds a properly ended one even when the registry
  // read fails.
  list[0] = list[1] = '\0';
  *count = 0;
  std::vector<unsigned char> block(8096);
  std::size_t size = block.size();
  result = getRegBinVal(RegRoot::LocalMachine, T(kLinkageKey), T(kBind), block.data(), &size);
  if (result <= 0) return result;
  std::vector<std::string> names;
  // The reported size is capped at the buffer's own, so the parser cannot run past the block.
  for (const auto& binding : MultiSzEntries(block.data(), std::min(size, block.size())))
    names.push_back(BoundAdapterName(binding));
  // A stable sort leaves names that compare equal in their binding order.
  std::stable_sort(names.begin(), names.end(), Before);
  // The host's buffer holds whole names only; those that do not fit are left out.
  std::size_t pos = 0;
  for (const auto& name : names) {
    // The 2 covers the name's own NUL and the one that ends the list. The loop stops at the first
    // name that does not fit, so shorter names after it are left out as well, and the count covers
    // just the names written.
    if (pos + name.size() + 2 > kOut) break;
    std::memcpy(list + pos, name.c_str(), name.size() + 1);
    pos += name.size() + 1;
    ++*count;
  }
  list[pos] = '\0';
  return result = 1;
}

NETKIT_EXPORT int getService(const char* interface_name, char* name) {
  int result = 1;
  FunctionTrace trace(2, &result, "s", interface_name);
  return result = CachedName(interface_name, name, false);
}

NETKIT_EXPORT int getQoSMPName(const char* interface_name, char* name) {
  int result = 1;
  FunctionTrace trace(3, &result, "s", interface_name);
  return result = CachedName(interface_name, name, true);
}

NETKIT_EXPORT int clearService4(const char* interface_name) {
  int result = 1;
  FunctionTrace trace(29, &result, "s", interface_name);
  if (interface_name == nullptr) return result;
  for (int i = 0; i < g_handed_out; ++i) {
    if (g_cache[i].name[0] != '\0' && ::strcasecmp(g_cache[i].name, interface_name) == 0) {
      // Zeroing the slot also empties its name, which frees it for the next new interface. The
      // next getService or getQoSMPName then reads the record afresh. The result is 1 whether or
      // not the interface was cached.
      std::memset(&g_cache[i], 0, sizeof g_cache[i]);
      break;
    }
  }
  return result;
}

namespace {

// What getCardNo hands to netCardPicker: the service to look for, the opened parent key, which is
// borrowed and must stay open during the search, and the matching subkey's name as the answer.
struct CardSearch {
  std::string service;
  std::string key;
  RegKey* cards;
};

// Called with the name of a subkey of the network cards key. A card that cannot be opened or has
// no readable ServiceName counts as no match, so one bad entry does not end the search.
int netCardPicker(const char* card, void* context) {
  auto* search = static_cast<CardSearch*>(context);
  RegKey key;
  if (search->cards->OpenSubKey(card, &key) != 0) return 0;
  char service[kNameField + 1];
  if (getRegStrVal(key, T(kServiceName), service, sizeof service) <= 0) return 0;
  if (!EqualNoCase(service, search->service)) return 0;
  search->key = card;
  return 1;
}

}  // namespace

NETKIT_EXPORT int getCardNo(const char* interface_name, char* card) {
  int result = 1;
  FunctionTrace trace(4, &result, "s", interface_name);
  if (card == nullptr) return result = TCPIP_ERR(4, 1);
  card[0] = '\0';
  // The interface leads to its service name, and the card is the subkey whose ServiceName equals
  // it, ignoring case. The subkey's name is the card number handed back.
  char service[kNameField];
  result = getService(interface_name, service);
  if (result <= 0) return result;
  RegKey cards;
  result = openRegKey(RegRoot::LocalMachine, T(kNetworkCardsKey), &cards, false);
  if (result <= 0) return result;
  CardSearch search{service, "", &cards};
  result = firstSubKey(cards, netCardPicker, &search);
  if (result <= 0) return result;
  Put(card, search.key);
  return result = 1;
}

NETKIT_EXPORT int getIsWanForWAN(const char* interface_name, char* text) {
  int result = 1;
  FunctionTrace trace(21, &result, "s", interface_name);
  Put(text, "1");
  return result;
}

NETKIT_EXPORT int getIsWanForLAN(const char* interface_name, char* text) {
  int result = 1;
  FunctionTrace trace(22, &result, "s", interface_name);
  Put(text, "0");
  return result;
}

// Looks the interface up in AdapterMap, a comma-separated list of pairs such as "4:IP-WAN1", which
// gives 4. With an empty map the result is 1 and *bit is left as it was; a map without the name
// gives -1.
NETKIT_EXPORT int getIFName2BitMap(const char* interface_name, std::uint32_t* bit) {
  int result = 1;
  FunctionTrace trace(26, &result, "s", interface_name);
  const std::string map = AdapterMap();
  if (map.empty()) return result;
  TokenList entries(map.c_str(), ",");
  for (const char* entry = entries.first(); entry != nullptr; entry = entries.next()) {
    TokenList parts(entry, ":");
    if (!parts.hasMatch(interface_name)) continue;
    if (bit != nullptr) *bit = static_cast<std::uint32_t>(std::strtoul(parts[0], nullptr, 10));
    return result = 1;
  }
  return result = -1;
}

NETKIT_EXPORT int getBitMap2IFName(char* names, std::uint32_t mask) {
  int result = 1;
  FunctionTrace trace(27, &result, "x", mask);
  if (names == nullptr) return result = TCPIP_ERR(4, 1);
  names[0] = '\0';
  const std::string map = AdapterMap();
  if (map.empty()) return result = 1;
  std::string text;
  TokenList entries(map.c_str(), ",");
  // Bits 0 to 4 are looked up by their decimal values 1 to 16, and higher bits of the mask are
  // ignored. With the map "1:IP-LAN1,4:IP-WAN1", mask 5 gives "IP-LAN1|IP-WAN1". Names follow bit
  // order, not map order.
  for (unsigned b = 0; b < 5; ++b) {
    if ((mask & (1u << b)) == 0) continue;
    const std::string value = std::to_string(1u << b);
    for (const char* entry = entries.first(); entry != nullptr; entry = entries.next()) {
      TokenList parts(entry, ":");
      if (!parts.hasMatch(value.c_str())) continue;
      text += parts[1] != nullptr ? parts[1] : "";
      text += '|';
      break;
    }
  }
  // Each name was followed by '|', so the last one is removed.
  if (!text.empty()) text.pop_back();
  Put(names, text);
  // 0 means that the map was searched, even if no bit had a name; 1 above means that there was no
  // map.
  return result = 0;
}

NETKIT_EXPORT int getAdptrMap(char* text) {
  int result = 1;
  FunctionTrace trace(28, &result, "");
  if (text == nullptr) return result = TCPIP_ERR(4, 1);
  text[0] = '\0';
  SSInfo info;
  if (!info.isOK()) return result = info.getResult();
  return result = info.getValue("IP", "AdapterMap", text, kOut);
}

NETKIT_EXPORT int discoverQoSMPName(const char* prefix, char* name) {
  int result = 1;
  FunctionTrace trace(44, &result, "s", prefix);
  if (name == nullptr || prefix == nullptr) return result = TCPIP_ERR(4, 1);
  name[0] = '\0';
  char selected[kOut];
  result = getRegStrVal(RegRoot::LocalMachine, T(kQosRegKey), T(kSelectedAdapter), selected, sizeof selected);
  if (result <= 0) return result;
  TokenList adapters(selected, ",");
  const std::size_t length = std::strlen(prefix);
  for (const char* adapter = adapters.first(); adapter != nullptr; adapter = adapters.next()) {
    // Takes the first selected adapter that starts with the prefix, ignoring case.
    if (::strncasecmp(adapter, prefix, length) != 0) continue;
    std::uint32_t instance = 0;
    result = getRegDWordVal(RegRoot::LocalMachine, FillIn(kZdrQosKeyFormat, adapter).c_str(), T(kInstanceNumber),
                            &instance);
    // A match without a readable instance number ends the search with that error; later adapters
    // are not tried. Instance 3 would give "zdrQoSMP3".
    if (result <= 0) return result;
    Put(name, "zdrQoSMP" + std::to_string(instance));
    return result = 1;
  }
  return result = TCPIP_ERR(6, 21);
}

NETKIT_EXPORT int getIsdnQoSMPName(const char* interface_name, char* name) {
  int result = 1;
  FunctionTrace trace(45, &result, "s", interface_name);
  if (name == nullptr) return result = TCPIP_ERR(4, 1);
  name[0] = '\0';
  // Reads the record directly, past the cache, so a changed QoSDrvInst shows at once. The result
  // stays 1 even when the name is empty, so the text has to be looked at.
  Put(name, RecordValue(interface_name, T(kQoSDrvInst)), kNameField);
  return result;
}

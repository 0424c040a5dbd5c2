// The core client table and the core's functional messages about sets.

#include "termproxy/registration/core_clients.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "outside/zebapi.h"
#include "platform/bytes.h"
#include "termproxy/config/config.h"
#include "termproxy/diag/log.h"
#include "termproxy/pelivox/lym.h"
#include "termproxy/pelivox/mpm.h"
#include "termproxy/pelivox/pelivox.h"
#include "termproxy/pelivox/set_presence.h"
#include "termproxy/registration/dn_registration.h"
#include "termproxy/sets/set_table.h"
#include "termproxy/timing/watchdog.h"
#include "termproxy/zbmlink/zbm_link.h"

namespace kvt::vorx {

// Keeps a table of the DNs the telephony core knows and moves set rows through registration as the
// core's messages arrive. HandleWelq is the way in: it bounds the message and sorts by port, so
// that replies and DN changes are taken from the core's own port, on-line notices and DN queries
// from a set's stimulus port. A DN answer either prompts the set as new or puts its row in the
// registering state, and the on-line notice is accepted in that state alone. In remote-gateway
// mode a new client can also get an emulated set row. Tables and rows are guarded by the set-table
// lock.
std::array<CoreClientEntry, kCoreClientRows> CoreClientTable{};
int HighestCoreClientIndex = -1;
std::atomic<int> AllRegistrationInfoReceived{0};

namespace {

constexpr std::uint8_t kKindMask = 0x3F;
constexpr std::uint8_t kKindReply = 0x32;
constexpr std::uint8_t kKindNotice = 0x34;
constexpr std::uint8_t kKindBlf = 0x6B;
constexpr std::uint8_t kGroupReply = 0x0A;
constexpr std::uint8_t kGroupSetNotice = 0x0C;
constexpr std::uint8_t kGroupDnChange = 0x0F;
constexpr std::uint8_t kFunctionHwidInfo = 0x1F;
constexpr std::uint8_t kFunctionDnRegistration = 0x1E;
constexpr std::uint8_t kFunctionOnLine = 0x60;
constexpr std::uint8_t kFunctionQueryDn = 0x00;
constexpr std::uint8_t kFunctionDnChange = 0x14;
// Byte 13 of a reply has two meanings: below 33 it opens a registration-information block, from 33
// up it is a set index plus 33, so 36 means row 3.
constexpr std::uint8_t kSetIndexBias = 33;
constexpr std::uint8_t kMayNotMatch = 0x5A;
constexpr std::uint8_t kCoreBusy = 8;
constexpr std::size_t kRasEntrySize = 24;
constexpr std::size_t kRasFirstEntry = 5;
constexpr int kMaxRasEntries = 2;

// The message as far as both its length byte and the bytes received go.
struct Message {
  const std::uint8_t* bytes;
  std::size_t size;
  // The index operator does not check its argument, so Has must be asked first, with one more than
  // the highest index read: m[13] needs Has(14).
  bool Has(std::size_t n) const { return size >= n; }
  std::uint8_t operator[](std::size_t i) const { return bytes[i]; }
};

void SendStimulusByte(const SetDataBlock& row, std::uint8_t byte) {
  if (SendData(row.stimPort, &byte, 1) != 0) LogMessage("*** HandleWelq Failed to send data.\r\n", kSevInfo);
}

// RefuseRegistration copies exactly 24 bytes from the text returned here, so a new or changed
// entry must be padded to 24 characters.
const char* RefusalText(std::uint8_t code) {
  switch (code) {
    case 1: return "   DN already in use    ";
    case 2: return "   DN table is full     ";
    case 3: return "DUPLICATE DEVICE BOOTED ";
    case 4: return " DN already registered  ";
    case 5: return "No auto assign DNs left ";
    case 6: return "  Invalid Hardware ID   ";
    case 7: return " IP set already booted  ";
    case 8: return "Core is busy, try later ";
    default: return "   Unknown core reply   ";
  }
}

// A refused registration: the text on the set and in the log.
void RefuseRegistration(int index, SetDataBlock& row, const Message& m) {
  char text[25] = {};
  // Zero here means the DN itself was wrong, with the required and the given length in bytes 32
  // and 33. When they differ, the required one goes into position 20, so 4 gives "DN length must
  // be 4"; ten or more does not fit one digit and shows '?'.
  if (m[30] == 0) {
    const std::uint8_t required = m[32], given = m.Has(34) ? m[33] : required;
    if (required != given) {
      std::memcpy(text, "  DN length must be     ", 24);
      text[20] = static_cast<char>(required < 10 ? '0' + required : '?');
    } else {
      std::memcpy(text, "      INVALID DN        ", 24);
    }
  } else {
    std::memcpy(text, RefusalText(m[31]), 24);
  }
  if (row.requested_dn[0] == '0') row.dn_position = 0;
  PromptNewSet(index, text);
  LogPrintf(kSevInfo, "**Set Index %d: %s\r\n", index, text);
}

// The core gave the set its DN: the set boots as a terminal of the core.
void AcceptDn(int index, SetDataBlock& row, const std::uint8_t* dn_data, std::size_t dn_size, bool add_client) {
  if (row.subState == 3) return;
  if (RemoteGatewayMode) {
    SetRowState(row, set_state::kRegistering);
    row.FTE_timer = 2400;
    SendStimulusByte(row, 0xDB);
    return;
  }
  SendStimulusByte(row, 0x9C);
  // The client is added with the DN just assigned, not the row's old one.
  AssignSetDn(row, dn_data, dn_size);
  // The six bytes start at hwid[2], so the last five are hwid[3] to hwid[7], the ones HandleReply
  // compares and MakeOfflineSetRecord fills.
  if (add_client) AddCoreClient(static_cast<std::uint32_t>(row.dn), row.SetType, &row.hwid[2]);
  ShowConnectingScreen(index);
  // HandleOnLine drops the notice for a row in any other state, so the boot cannot finish unless
  // this is set.
  SetRowState(row, set_state::kRegistering);
  row.FTE_timer = 2400;
  SendStimulusByte(row, 0xDB);
  SendTemplate(index, Tpl::k16_05_00_C0_00, true);
}

void HandleReply(const Message& m) {
  if (!m.Has(14)) return;
  if (m[13] < kSetIndexBias) {
    HandleCoreRasInfo(m.bytes + 13, m.size - 13);
    return;
  }
  const int index = m[13] - kSetIndexBias;
  if (index > HighestSetIndex || index >= kMaxSets) {
    LogMessage("*** SetIndex destroyed during CORE hwid request.\r\n", kSevInfo);
    return;
  }
  SetDataBlock& row = SetTable[static_cast<std::size_t>(index)];
  if (row.state == set_state::kFree) return;
  // Every field up to the core's hardware id must have come.
  if (!m.Has(29) || std::memcmp(m.bytes + 15, &row.hwid[3], 5) != 0) {
    if (m.Has(23) && m[22] == kMayNotMatch) return;
    LogMessage("*** Set data block destroyed during CORE hwid request.\r\n", kSevInfo);
    return;
  }
  if (m[12] == kFunctionHwidInfo) {
    std::memcpy(row.v_hwid, m.bytes + 23, 6);
    // A set that has got as far as DN selection is not started over by a repeated or late answer;
    // just its v_hwid has been refreshed.
    if (row.state >= set_state::kDnSelect) return;
    // The busy code is looked for in the last byte of the bounded message, so its position moves
    // with the message length.
    if (m[m.size - 1] == kCoreBusy) {
      LogMessage("*Core busy, unable HWID_INFO reply.\r\n", kSevInfo);
      if (!RemoteGatewayMode) {
        // The row is freed last: the port is given back and the reset sent while it still counts
        // as the set's.
        GiveBackStimPort(row);
        SendTemplate(index, Tpl::k1E_03_02, true);
        SetRowState(row, set_state::kFree);
      }
      return;
    }
    static constexpr std::uint8_t kUnknown[5] = {};
    // Five zero bytes at the start of the returned id mean that the core does not know this set,
    // which leads to the new-set screens. The sixth byte is not looked at.
    if (std::memcmp(row.v_hwid, kUnknown, 5) == 0) {
      SendTemplate(index, Tpl::k19_04_00_01, false);
      const std::int8_t contrast = row.setCharacteristics.contrastLevel;
      if (contrast != -1) {
        FillTemplateField(Tpl::k170424cc, "cc", bytes::HexNumber(static_cast<std::uint8_t>(contrast), 2));
        SendTemplate(index, Tpl::k170424cc, false);
      }
      PromptNewSet(index, nullptr);
      return;
    }
    if (!m.Has(31)) return;
    AcceptDn(index, row, m.bytes + 30, m.size - 30, false);
    return;
  }
  // A DN registration's result.
  if (!m.Has(34)) return;
  // Success needs byte 30 nonzero and byte 31 zero. The DN's count is then at 33, three bytes
  // further than in the hardware-id answer. The DN is newly registered, so it also goes into the
  // client table.
  if (m[30] != 0 && m[31] == 0) {
    std::memcpy(row.v_hwid, m.bytes + 23, 6);
    AcceptDn(index, row, m.bytes + 33, m.size - 33, true);
    return;
  }
  RefuseRegistration(index, row, m);
}

bool LocalToServer(std::uint32_t address) {
  for (int i = 0; i < LocalAddressCount && i < kMaxNics; ++i) {
    const NicEntry& nic = NicTable[static_cast<std::size_t>(i)];
    if (nic.mask != 0 && (address & nic.mask) == (nic.address & nic.mask)) return true;
  }
  return false;
}

void LogOnLine(int index, SetDataBlock& row) {
  const std::uint32_t address = row.socket_address.sin_addr.s_addr;
  const auto* ip = reinterpret_cast<const std::uint8_t*>(&address);
  char display[sizeof row.DNdisplay + 1] = {};
  std::memcpy(display, row.DNdisplay, sizeof row.DNdisplay);
  // An address starting with 0 is taken as an emulated set, which gets its log line but neither
  // the local check nor MpmRegisterSet.
  if (ip[0] == 0) {
    LogPrintf(kSevInfo, "Emulator for set %s has completed booting.\r\n", display);
    return;
  }
  row.bSetLocalToKvt = LocalToServer(address) ? 1 : 0;
  MpmRegisterSet(index);
  const auto* pre = reinterpret_cast<const std::uint8_t*>(&row.pre_nat_bin_ip);
  if (row.pre_nat_bin_ip != 0 && row.pre_nat_bin_ip != address) {
    LogPrintf(kSevInfo, "%s is ON line [at %u.%u.%u.%u (Pre NAT: %u.%u.%u.%u)]\r\n", display, ip[0], ip[1], ip[2],
              ip[3], pre[0], pre[1], pre[2], pre[3]);
  } else {
    LogPrintf(kSevInfo, "%s is ON line [at %u.%u.%u.%u]\r\n", display, ip[0], ip[1], ip[2], ip[3]);
  }
  const char* name = row.setCharacteristics.pSetTypeName != nullptr ? row.setCharacteristics.pSetTypeName
                                                                     : kUnknownSetTypeName;
  LogPrintf(kSevInfo, "    IP set type %s Phase %d. Firmware Version %.7s.\r\n", name, row.phase, row.fw_version);
  const auto* gw = reinterpret_cast<const std::uint8_t*>(&row.Gateway.sin_addr.s_addr);
  const auto* mask = reinterpret_cast<const std::uint8_t*>(&row.NetMask.sin_addr.s_addr);
  LogPrintf(kSevInfo, "    Set Gateway = %u.%u.%u.%u, NetMask = %u.%u.%u.%u, DHCP mode = %s.\r\n", gw[0], gw[1],
            gw[2], gw[3], mask[0], mask[1], mask[2], mask[3], DhcpModeText(row.DHCP_mode));
}

bool AllRowsFreeOrOffline() {
  for (int i = 0; i <= HighestSetIndex && i < kMaxSets; ++i) {
    const std::int16_t state = SetTable[static_cast<std::size_t>(i)].state;
    if (state != set_state::kFree && state != set_state::kOffline) return false;
  }
  return true;
}

// The digits of a packed-BCD DN, highest first.
std::string DnDigits(std::uint32_t bcd) {
  char text[12];
  // %x writes one digit per nibble, so 0x2201 becomes "2201"; eight nibbles and the terminator fit
  // the buffer.
  std::snprintf(text, sizeof text, "%x", static_cast<unsigned>(bcd));
  return text;
}

// In the remote-gateway mode setting a core client is also a set that boots
// as an emulated terminal of the core until the gateway brings the real one.
void MakeOfflineSetRecord(int index, std::uint32_t dn, std::uint8_t set_type, const std::uint8_t* hwid6) {
  if (index >= kMaxSets) return;  // the core knows more clients than VORX has rows
  SetDataBlock& row = SetTable[static_cast<std::size_t>(index)];
  if (row.state != set_state::kFree) return;
  ClearSetRow(row);
  SetRowState(row, set_state::kHwidKnown);
  row.SetType = set_type;
  std::memcpy(&row.hwid[3], hwid6 + 1, 5);
  row.phase = 0;
  using Init = int (*)(SetCharacteristics*, std::uint8_t, std::uint8_t);
  Init init = nullptr;
  switch (set_type) {
    case kSetTypeQ6101: init = InitCharacteristicsQ6101; break;
    case kSetTypeQ6102: init = InitCharacteristicsQ6102; break;
    case kSetTypeQ6104: init = InitCharacteristicsQ6104; break;
    case kSetTypeQ6108: init = InitCharacteristicsQ6108; break;
    case kSetTypeQ6150: init = InitCharacteristicsQ6150; break;
    default: break;
  }
  if (init != nullptr) init(&row.setCharacteristics, set_type, 0);
  SetRowDnFields(row, DnDigits(dn));
  if (OpenStimChannel(index, sockaddr_in{}, 0) != 0) {
    SetRowState(row, set_state::kFree);
    // AddCoreClient has just appended this client, so the highest row is the one to take back when
    // the port cannot be opened.
    CoreClientTable[static_cast<std::size_t>(HighestCoreClientIndex)] = CoreClientEntry{};
    --HighestCoreClientIndex;
    LogMessage("*** Unable to open signalling port for offline set.\r\n", kSevInfo);
    return;
  }
  // Loops over the set rows stop at HighestSetIndex, so a new last row is out of their reach until
  // this is set.
  HighestSetIndex = static_cast<std::int16_t>(index);
}

void HandleOnLine(const Message& m, std::uint16_t port) {
  if (!m.Has(10)) return;
  SetDataBlock* found = SetForPort(port);
  if (found == nullptr || found->stimPort != port || found->state != set_state::kRegistering) return;
  SetDataBlock& row = *found;
  const int index = SetIndexOf(&row);
  // Ten bits: the low two of byte 6 above the whole of byte 7, so 0x01 and 0x2C give 300.
  row.stnx = static_cast<std::uint16_t>(((m[6] & 0x03) << 8) | m[7]);
  row.lad = static_cast<std::uint16_t>((m[8] << 8) | m[9]);
  row.bSetLocalToKvt = 0;
  LogOnLine(index, row);
  if (row.NonQUORELset != 0) LogMessage("    [This is a third party set pretending to be a QUOREL set]\r\n", kSevInfo);
  if (RemoteGatewayMode) {
    SetRowState(row, set_state::kOffline);
    row.offline_record = 1;
    // Both conditions are needed: the rows so far may all be offline while the core still has
    // clients to report.
    if (AllRegistrationInfoReceived && AllRowsFreeOrOffline()) {
      LogMessage("*** All FTE's are fully booted - Starting LYM handler and allowing PELIVOX signalling.\r\n",
                 kSevInfo);
      StartLymHandler();
    }
    return;
  }
  SetRowState(row, set_state::kOnLine);
  row.offline_reported = 0;
  row.offline_acknowledged = 0;
  LymSendSetRecord(index);
  SendLineTemplates(index);
  SendTemplate(index, Tpl::k17_03_0A, false);
  if (row.clear_msg_waiting_lamp != 0) SendTemplate(index, Tpl::k19_04_00_00, true);
  if (row.setCharacteristics.numberOfMainDisplayLines > 1) SendDisplayText(index, "190400", AdvertisementBanner);
  if (row.headset_connected != 0) SendStimulusByte(row, 0xCB);
  if (row.watchdog_support != 0) SendTemplate(index, CurrentWatchdogMessage(), true);
}

void HandleQueryDn(std::uint16_t port) {
  SetDataBlock* row = SetForPort(port);
  if (row == nullptr) return;
  if (row->offline_reported != 0) {
    row->offline_reported = 0;
    row->offline_acknowledged = 1;
  }
  LogPrintf(kSevInfo, "QRY_PDN received for index %d\r\n", SetIndexOf(row));
}

// n digits, one per byte, from `at`; false when they run past the message
// or do not fit a DN.
bool ReadDigitDn(const Message& m, std::size_t at, std::uint32_t* dn) {
  if (!m.Has(at + 1)) return false;
  const std::size_t n = m[at];
  // The count is checked against 8 before the copy, as the array below holds no more. The bytes 4,
  // 2, 2, 0, 1 give 0x2201.
  if (n > static_cast<std::size_t>(kMaxDnDigits) || !m.Has(at + 1 + n)) return false;
  std::uint8_t digits[kMaxDnDigits];
  for (std::size_t i = 0; i < n; ++i) digits[i] = m[at + 1 + i];
  return BcdFromDigitBytes(digits, n, dn);
}

void HandleDnChange(const Message& m) {
  std::uint32_t old_dn = 0, new_dn = 0;
  // The new DN follows the old one, so its count byte is at 20 plus the old count: 24 after a
  // four-digit DN. The chain reads m[19] only after the first call has shown that it is there.
  if (!ReadDigitDn(m, 19, &old_dn) || !ReadDigitDn(m, 20 + m[19], &new_dn)) return;
  const int client = FindCoreClient(old_dn);
  // DN 0 marks an unused client row, so a match on it is no client.
  if (client < 0 || old_dn == 0) return;
  CoreClientTable[static_cast<std::size_t>(client)].DN = new_dn;
  for (int i = 0; i <= HighestSetIndex && i < kMaxSets; ++i) {
    SetDataBlock& row = SetTable[static_cast<std::size_t>(i)];
    // Rows that have not reached registering are passed over; AcceptDn stores a DN just before it
    // sets that state.
    if (row.state < set_state::kRegistering || static_cast<std::uint32_t>(row.dn) != old_dn) continue;
    ResetSetScreen(i);
    DisconnectSet(&row);
  }
}

}  // namespace

std::uint8_t CoreClassOfSetType(std::uint8_t set_type) {
  switch (set_type) {
    case kSetTypeQ6104: return 1;
    case kSetTypeQ6102: return 3;
    case kSetTypeQ6101: return 4;
    case kSetTypeQ6108: return 5;
    default: return 2;
  }
}

std::uint8_t SetTypeOfRasClass(std::uint8_t ras_class) {
  using Init = int (*)(SetCharacteristics*, std::uint8_t, std::uint8_t);
  static constexpr Init kBaseModels[] = {InitCharacteristicsQ6101, InitCharacteristicsQ6102, InitCharacteristicsQ6104,
                                         InitCharacteristicsQ6108, InitCharacteristicsQ6150};
  // The class has no table of its own: each initializer fills a scratch record whose rasSetClass
  // is compared, so a new base model has to be listed above to be found.
  for (Init init : kBaseModels) {
    SetCharacteristics c;
    init(&c, 0, 0);
    if (c.rasSetClass == ras_class) return c.setType;
  }
  return 0;
}

int FindCoreClient(std::uint32_t dn) {
  SetTableGuard guard(SetTableLock);
  for (int i = 0; i <= HighestCoreClientIndex; ++i) {
    if (CoreClientTable[static_cast<std::size_t>(i)].DN == dn) return i;
  }
  return -1;
}

int AppendCoreClient(std::uint32_t dn, std::uint8_t set_class, const std::uint8_t* hwid6, bool reuse_free) {
  SetTableGuard guard(SetTableLock);
  int at = reuse_free ? FindCoreClient(0) : -1;
  if (at < 0) {
    if (HighestCoreClientIndex >= kCoreClientRows - 1) {
      LogMessage("*** CORE CLIENT TABLE IS FULL.\r\n", kSevInfo);
      return -1;
    }
    at = ++HighestCoreClientIndex;
  }
  CoreClientEntry& entry = CoreClientTable[static_cast<std::size_t>(at)];
  // Clearing the whole entry keeps a reused row from carrying over its old listed value or
  // hardware id.
  entry = CoreClientEntry{};
  entry.DN = dn;
  entry.set_class = set_class;
  if (hwid6 != nullptr) std::memcpy(entry.hwid, hwid6, sizeof entry.hwid);
  return at;
}

void AddCoreClient(std::uint32_t dn, std::uint8_t set_type, const std::uint8_t* hwid6) {
  if (hwid6 == nullptr) return;
  SetTableGuard guard(SetTableLock);
  if (FindCoreClient(dn) >= 0) return;
  // Appending without reuse makes the new client the highest row, which MakeOfflineSetRecord
  // counts on when it has to undo the entry. The row number doubles as the set index there.
  const int at = AppendCoreClient(dn, CoreClassOfSetType(set_type), hwid6, false);
  if (at >= 0 && RemoteGatewayMode) MakeOfflineSetRecord(at, dn, set_type, hwid6);
}

void HandleCoreRasInfo(const std::uint8_t* block, std::size_t size) {
  if (block == nullptr || size < 3 || block[0] == 0) return;
  const int entries = block[2];
  if (entries > kMaxRasEntries) {
    LogMessage("*** CORE RAS sending more than 2 entries per block.\r\n", kSevInfo);
    return;
  }
  SetTableGuard guard(SetTableLock);
  // exchange lets just the first empty block through. It runs before the mode test, so the flag is
  // set in remote-gateway mode too, where HandleOnLine starts the handler later, once the rows
  // have booted.
  if (entries == 0 && AllRegistrationInfoReceived.exchange(1) == 0 && !RemoteGatewayMode) {
    LogMessage("*** CORE RAS received all information - Starting LYM handler.\r\n", kSevInfo);
    if (const err::Code rc = StartLymPipe(); rc != 0) {
      LogPrintf(kSevFatal, "Failed to start Lym Handler (%08x) -> Terminating\r\n", static_cast<unsigned>(rc));
    }
  }
  const std::uint8_t set_type = SetTypeOfRasClass(block[0]);
  for (int e = 0; e < entries; ++e) {
    const std::size_t start = kRasFirstEntry + static_cast<std::size_t>(e) * kRasEntrySize;
    if (start + kRasEntrySize > size) return;
    const std::uint8_t* entry = block + start;
    // Digits high nibble first up to the nibble F, never past the DN field.
    std::uint32_t dn = 0;
    int digits = 0;
    bool bad = false, ended = false;
    // Digits are packed two to a byte: 22 01 F0 gives 0x2201. Without an F, reading ends after
    // eight digits, which is all that 32 bits hold.
    for (std::size_t i = 0; i < 8 && !ended; ++i) {
      for (const std::uint8_t nibble : {static_cast<std::uint8_t>(entry[i] >> 4), static_cast<std::uint8_t>(entry[i] & 0x0F)}) {
        if (nibble == 0x0F) {
          ended = true;
          break;
        }
        if (digits == kMaxDnDigits) {
          ended = true;
          break;
        }
        if (nibble > 9) bad = true;
        dn = (dn << 4) | nibble;
        ++digits;
      }
    }
    if (bad) {
      LogPrintf(kSevInfo, "/// Receiving bad DN [%x] from CORE.\r\n", static_cast<unsigned>(dn));
      continue;
    }
    AddCoreClient(dn, set_type, entry + 8);
  }
}

void UpdateBlfLamps(const std::uint8_t* message, std::size_t size) {
  if (message == nullptr || size < 4 || message[1] != 4) return;
  const bool off = message[2] == 0x10;
  // blf_keys counts from 1 and the message from 0. As key is at least 1, an entry of 0 never
  // matches.
  const int key = message[3] + 1;
  SetTableGuard guard(SetTableLock);
  for (int i = 0; i <= HighestSetIndex && i < kMaxSets; ++i) {
    SetDataBlock& row = SetTable[static_cast<std::size_t>(i)];
    if ((row.state != set_state::kOnLine && row.state != set_state::kInCall) || row.SetRedirectionIndex != 0) continue;
    for (int j = 0; j < 6; ++j) {
      if (row.blf_keys[j] != key) continue;
      const std::uint8_t lamp[5] = {0x19, 0x05, 0x0F, static_cast<std::uint8_t>(j),
                                    static_cast<std::uint8_t>(off ? 0x00 : 0x24)};
      // StimRedirectionIndex holds the target row plus one, so that 0 can mean none: a value of 3
      // sends the lamp to row 2.
      const int target = row.StimRedirectionIndex != 0 ? row.StimRedirectionIndex - 1 : i;
      SendTemplate(target, lamp, true);
      break;
    }
  }
}

int HandleWelq(const std::uint8_t* bytes, std::uint16_t count, std::uint16_t port) {
  if (bytes == nullptr || count < 2) return 0;
  // Taking the smaller of the received count and the length byte keeps a message that claims more
  // than came from being read past its end.
  const Message m{bytes, std::min<std::size_t>(count, bytes[1])};
  // Compared before masking: 0x6B has a bit outside the mask and would turn into 0x2B.
  if (bytes[0] == kKindBlf) {
    UpdateBlfLamps(m.bytes, m.size);
    return 0;
  }
  if (!m.Has(13)) return 0;
  const std::uint8_t kind = bytes[0] & kKindMask, group = m[11], function = m[12];
  SetTableGuard guard(SetTableLock);
  if (IsWelqPort(port)) {
    if (kind == kKindReply && group == kGroupReply) {
      // Any answer shows that the core load supports registration.
      KillRegistrationAnswerTimer();
      if (function == kFunctionHwidInfo || function == kFunctionDnRegistration) HandleReply(m);
    } else if (kind == kKindNotice && group == kGroupDnChange && function == kFunctionDnChange) {
      HandleDnChange(m);
    }
    return 0;
  }
  if (kind != kKindNotice || group != kGroupSetNotice) return 0;
  if (function == kFunctionOnLine) HandleOnLine(m, port);
  if (function == kFunctionQueryDn) HandleQueryDn(port);
  return 0;
}

void ResetCoreClientsForTest() {
  SetTableGuard guard(SetTableLock);
  CoreClientTable.fill(CoreClientEntry{});
  HighestCoreClientIndex = -1;
  AllRegistrationInfoReceived = 0;
}

const char* DhcpModeText(std::int16_t mode) {
  // Bit 0x04 has to be set for any DHCP at all, so 0x20 alone is NONE, 0x24 is PARTIAL and 0x04 is
  // FULL.
  if ((mode & 0x04) == 0) return "NONE";
  if ((mode & 0x20) != 0) return "PARTIAL";
  return "FULL";
}

}  // namespace kvt::vorx

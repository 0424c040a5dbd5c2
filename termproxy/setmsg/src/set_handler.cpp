// Where every message of a set arrives: hot-desking redirection, the basic
// reports by which a set tells its memory, firmware and type (with the
// relocation of a set that comes back at another index), and the hand-over
// to the services menu or the key and report handler.

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "termproxy/config/services.h"
#include "termproxy/diag/log.h"
#include "termproxy/pelivox/mpm.h"
#include "termproxy/pelivox/pelivox.h"
#include "termproxy/pelivox/set_presence.h"
#include "termproxy/pelivox/stimulus.h"
#include "termproxy/setmsg/set_messages.h"
#include "termproxy/zbmlink/zbm_link.h"

namespace kvt::vorx {
namespace {

// A reply carries the manager's command byte with the reply bit added. Basic replies are handled
// here; the rest goes through HandleOther.
constexpr std::uint8_t kManagerBasicReply = kManagerBasic | kSetReplyBit;
constexpr std::uint8_t kManagerKeysReply = kManagerKeys | kSetReplyBit;
constexpr std::uint8_t kKeyEvent = 0x00;
constexpr std::uint8_t kEndHotDeskingKey = 0x17;

// The low six bits of m[3] are the key and the top two the event: 0x45 presses key 0x05, a plain
// 0x05 releases it. The length test stands first, so a short message is not read past its end.
bool IsKeyPress(const std::uint8_t* m, std::size_t length) {
  return length >= 4 && m[0] == kManagerKeysReply && m[2] == kKeyEvent && (m[3] & 0xC0) != 0;
}
bool IsKeyEvent(const std::uint8_t* m, std::size_t length) {
  return length >= 4 && m[0] == kManagerKeysReply && m[2] == kKeyEvent;
}

bool IsKnownModel(std::uint8_t type) {
  return type == kSetTypeQ6104 || type == kSetTypeQ6102 || type == kSetTypeQ6101 || type == kSetTypeQ6108 ||
         type == kSetTypeQ6150;
}

// HandleSetType checks IsKnownModel first, so the default is not reached from there; a model added
// to one list must be added to the other.
int InitModel(SetDataBlock& row, std::uint8_t type) {
  SetCharacteristics* c = &row.setCharacteristics;
  switch (type) {
    case kSetTypeQ6104: return InitCharacteristicsQ6104(c, type, row.phase);
    case kSetTypeQ6102: return InitCharacteristicsQ6102(c, type, row.phase);
    case kSetTypeQ6101: return InitCharacteristicsQ6101(c, type, row.phase);
    case kSetTypeQ6108: return InitCharacteristicsQ6108(c, type, row.phase);
    case kSetTypeQ6150: return InitCharacteristicsQ6150(c, type, row.phase);
    default: return 87;
  }
}

// Characters 4-6 of a firmware version as one number, hundreds first;
// -1 for a text too short to have them.
int FirmwareNumber(const char* version, std::size_t size) {
  // A letter counts by its distance from '0', so 0602B70 gives 2*100 + 18*10 + 7 = 387 and 0602A99
  // gives 379. The seventh character plays no part. A row without a version yields -1 and so ranks
  // below a readable file version.
  if (version == nullptr || strnlen(version, size) < 6) return -1;
  return (version[3] - '0') * 100 + (version[4] - '0') * 10 + (version[5] - '0');
}

// A set that reports a type again after it moved to this index takes over
// the offline row of its hardware id, with that row's stimulus port; the
// stimulus port to tell the core on, or 0.
std::uint16_t RelocateSet(int set_index, SetDataBlock& row) {
  for (int i = 0; i <= HighestSetIndex && i < kMaxSets; ++i) {
    SetDataBlock& other = SetTable[static_cast<std::size_t>(i)];
    if (i == set_index || other.state == set_state::kFree || other.SetType != row.SetType) continue;
    // Five bytes from offset 3 decide the match; the bytes before and after them may differ.
    if (std::memcmp(other.hwid + 3, row.hwid + 3, 5) != 0) continue;
    // A matching row that is still live, or offline without a port, has nothing to hand over. It
    // is disconnected and the reporting set keeps its own row and port.
    if (other.state != set_state::kOffline || other.stimPort == 0) {
      LogMessage("Disconnecting because of non-free, offline entry in table matching hwid\r\n", kSevInfo);
      DisconnectSet(&other);
      return 0;
    }
    // What the set has just shown of itself goes into the old row first, because the whole old row
    // is then copied over the new one and would bring back the former address and firmware.
    other.socket_address = row.socket_address;
    std::memcpy(other.fw_version, row.fw_version, sizeof other.fw_version);
    other.nic = row.nic;
    other.watchdog_support = other.SetType == kSetTypeQ6104 ? 1 : WatchdogSupportOf(other.fw_version);
    // The set's own port must go back before the copy below overwrites its number.
    if (row.stimPort != 0) {
      LogPrintf(kSevInfo, " Releasing set index %d. Set reassigned to index %d [DN %x]\r\n", set_index, i,
                static_cast<unsigned>(other.dn));
      GiveBackStimPort(row);
    }
    const std::uint16_t port = other.stimPort;
    row = other;
    // The port still points to the old row until this line; lookups by port must find the set at
    // its new index before that row is freed.
    PortToSetVector[port] = &row;
    MpmDeregisterSet(i);
    // The freed row forgets the port, so that its release never gives back
    // the port this set now holds.
    other.stimPort = 0;
    SetRowState(other, set_state::kFree);
    return port;
  }
  return 0;
}

void HandleSetType(int set_index, SetDataBlock& row, std::uint8_t reported) {
  const std::uint8_t type = reported & 0x7F;
  row.NonQUORELset = (reported & kNonQuorelTypeBit) != 0 ? 1 : 0;
  if (!IsKnownModel(type)) {
    LogPrintf(kSevInfo, "*** SetHandler receiving unknown set type: %x\r\n", type);
    return;
  }
  row.SetType = type;
  InitModel(row, type);
  std::uint16_t relocated_port = 0;
  // Relocation and the firmware comparison run on the first accepted type report of a row; a later
  // one still repeats the requests below.
  if (row.set_type_sent_to_ksu == 0 && row.subState != 1) {
    relocated_port = RelocateSet(set_index, row);
    // Set after RelocateSet, since a takeover replaces the whole row, this flag included.
    row.set_type_sent_to_ksu = 1;
    const SetCharacteristics& c = row.setCharacteristics;
    if (c.bDownloadableFirmware != 0 && c.pFirmwareVersionString != nullptr && c.pFirmwareVersionString[0] != '\0' &&
        row.NonQUORELset == 0) {
      if (FirmwareNumber(c.pFirmwareVersionString, 8) > FirmwareNumber(row.fw_version, sizeof row.fw_version))
        row.subState = 1;
    } else {
      row.watchdog_support = 1;
    }
  }
  // This also replaces the offline state that a takeover copies in.
  SetRowState(row, set_state::kTypeKnown);
  SendTemplate(set_index, Tpl::k1E_04_0D_01, false);
  SendTemplate(set_index, Tpl::k1E_04_0D_02, false);
  SendTemplate(set_index, Tpl::k1E_04_0D_09, true);
  ReportSetMediaEndpoint(&row, "", 0, 0, 0, 0, 0, "", false);
  if (relocated_port != 0) {
    // The second byte is the message length: three leading bytes and five of v_hwid make 8. After
    // a takeover v_hwid is that of the inherited row.
    std::uint8_t moved[8] = {0xE8, 0x08, 0x20};
    std::memcpy(moved + 3, row.v_hwid, 5);
    SendData(relocated_port, moved, sizeof moved);
  }
}

// SetHandler has made sure of three bytes, so m[2] is readable; each report that carries data
// checks its own length, and a short one is dropped without a log line.
void HandleBasic(int set_index, SetDataBlock& row, const std::uint8_t* m, std::size_t length) {
  switch (m[2]) {
    case 0x00:
      if (length < 5) return;
      row.StaticEeprom = m[3];
      row.DynamicEeprom = m[4];
      return;
    case 0x02:
      if (length < 10) return;
      std::memcpy(row.fw_version, m + 3, 7);
      row.fw_version[7] = '\0';
      row.watchdog_support = WatchdogSupportOf(row.fw_version);
      return;
    case 0x03:
      if (length < 4) return;
      HandleSetType(set_index, row, m[3]);
      return;
    // Accepted in silence, so that it is not logged as unknown.
    case 0x0B:
      return;
    default:
      LogPrintf(kSevInfo, "*** SetHandler receiving unknown BASIC command type: %x\r\n", m[2]);
  }
}

void HandleOther(int set_index, SetDataBlock& row, const std::uint8_t* m) {
  if (!IsKnownModel(row.SetType)) {
    LogMessage("*** Receiving PELIVOX from unknown set type.\r\n", kSevInfo);
    SendTemplate(set_index, Tpl::k1A_04_01_15, true);
    return;
  }
  // The services menu gets its keys in mode 1; other messages go to Q6104Handler, which serves the
  // other known models too.
  if (row.mode == 1 && IsMenuKey(m, row)) {
    HandleServicesKey(set_index, m);
    return;
  }
  Q6104Handler(set_index, m);
}

// The home set of a hot desking: only its end key is taken.
void HandleHomeSet(int set_index, SetDataBlock& row, const std::uint8_t* m, std::size_t length) {
  if (!IsKeyPress(m, length) || (m[3] & 0x3F) != kEndHotDeskingKey) return;
  if (MpmIsMediaConnected(set_index) == 1) {
    // Redirection fields hold the row index plus one, so 7 means row 6 and 0 means none. An index
    // out of range shows DN 0 instead of reading outside the table.
    const int other = row.StimRedirectionIndex - 1;
    const unsigned dn = other >= 0 && other < kMaxSets ? static_cast<unsigned>(SetTable[other].dn) : 0u;
    char text[32];
    std::snprintf(text, sizeof text, "%x is on a call", dn);
    ShowPrompt(set_index, text, true);
    return;
  }
  CancelHotDesking(set_index);
}

// The keys of the services screen that a visited set keeps for itself.
bool KeptByVisitedSet(const SetDataBlock& row, const std::uint8_t* m, std::size_t length) {
  // Presses and releases are both kept, so a key's release stays with the set that handled its
  // press.
  if (!IsKeyEvent(m, length) || row.mode != 1 || row.service_state == 0) return false;
  const std::uint8_t key = m[3] & 0x3F;
  return key == 0x0C || key == 0x0D || key == 0x10 || (key >= 0x14 && key <= 0x17);
}

}  // namespace

// Support is withheld from 0602A65, whose build 65 is below 66, but given to 0602A66 and to
// 0602B00, whose letter is past 'A'. A missing or short version counts as supported.
int WatchdogSupportOf(const char* fw_version) {
  if (fw_version == nullptr || strnlen(fw_version, 8) < 7) return 1;
  const int build = (fw_version[5] - '0') * 10 + (fw_version[6] - '0');
  return fw_version[3] == '2' && fw_version[4] <= 'A' && build < 66 ? 0 : 1;
}

// The second byte gives the length of the whole message, so the caller must pass a buffer of at
// least that many bytes.
void SetHandler(int set_index, const std::uint8_t* message) {
  if (set_index < 0 || set_index >= kMaxSets || message == nullptr) return;
  const std::size_t length = message[1];
  if (length < 3) return;
  // Held through the whole dispatch, because the handlers below change rows, and a relocation
  // changes two at once.
  SetTableGuard guard(SetTableLock);
  SetDataBlock* row = &SetTable[static_cast<std::size_t>(set_index)];
  if (row->StimRedirectionIndex != 0) {
    HandleHomeSet(set_index, *row, message, length);
    return;
  }
  if (row->SetRedirectionIndex != 0 && !KeptByVisitedSet(*row, message, length)) {
    const int home = row->SetRedirectionIndex - 1;
    if (home < 0 || home > HighestSetIndex || home >= kMaxSets) {
      LogMessage("*** Invalid redirection index\r\n", kSevInfo);
      DisconnectSet(row);
      return;
    }
    // Index and row change together, so from here the message counts as the home set's and its
    // stimuli leave on the home set's port.
    set_index = home;
    row = &SetTable[static_cast<std::size_t>(home)];
  }
  if (message[0] == kManagerBasicReply) {
    HandleBasic(set_index, *row, message, length);
    return;
  }
  HandleOther(set_index, *row, message);
}

// True means that the set was told and its row freed, so the caller must not carry on with it.
bool CheckServerAddress(SetDataBlock& row) {
  if (static_cast<std::int32_t>(row.nic) == PublishedInterface) return false;
  const int set_index = SetIndexOf(&row);
  if (set_index < 0) return false;
  // Mode 0x04 takes this branch; 0x24 and 0x00 have the address shown on the set instead.
  if ((row.DHCP_mode & 0x04) != 0 && (row.DHCP_mode & 0x20) == 0) {
    SendTemplate(set_index, Tpl::k1E_03_03, true);
  } else {
    // The address is in network order, so its bytes in memory are already the dotted parts from
    // left to right.
    const auto* a = reinterpret_cast<const std::uint8_t*>(&PublishedAddress);
    char line2[40];
    std::snprintf(line2, sizeof line2, "Use S1: %u.%u.%u.%u", a[0], a[1], a[2], a[3]);
    std::string padded = line2;
    padded.resize(25, ' ');
    SendDisplayText(set_index, "190400", "Invalid Server Address");
    SendDisplayText(set_index, "190420", padded.c_str());
    SendTemplate(set_index, Tpl::k17_03_0A, false);
    SendTemplate(set_index, Tpl::k1E_05_12_00_1E, false);
    SendTemplate(set_index, Tpl::k19_04_00_06, true);
    LogPrintf(kSevWarning, "**Set Index %d not configured properly; change configuration.\r\n", set_index);
  }
  GiveBackStimPort(row);
  SetRowState(row, set_state::kFree);
  return true;
}

}  // namespace kvt::vorx

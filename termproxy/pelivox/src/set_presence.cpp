// Binding a set's stimulus port, and releasing a set.

#include "termproxy/pelivox/set_presence.h"

#include <cstring>
#include <string>

#include "outside/zebapi.h"
#include "termproxy/config/config.h"
#include "termproxy/diag/log.h"
#include "termproxy/pelivox/firmware.h"
#include "termproxy/pelivox/lym.h"
#include "termproxy/pelivox/mpm.h"
#include "termproxy/pelivox/pelivox.h"
#include "termproxy/pelivox/screens.h"
#include "termproxy/pelivox/stimulus.h"
#include "termproxy/zbmlink/zbm_link.h"

namespace kvt::vorx {

void AssignStimulusPort(std::uint32_t set_index, std::uint16_t port, std::uint16_t port_given) {
  SetTableGuard guard(SetTableLock);
  SetDataBlock* row = set_index < static_cast<std::uint32_t>(kMaxSets) ? &SetTable[set_index] : nullptr;
  const int index = static_cast<int>(set_index);
  // Only a set that waits for its port takes one.
  if (row == nullptr || index > HighestSetIndex || row->state != set_state::kHwidKnown) {
    LogPrintf(kSevInfo, "*** Problem assigning STIMULUS port for set index %d. \r\n", index);
    if (row != nullptr && index <= HighestSetIndex) {
      SendTemplate(index, Tpl::k1E_03_02, true);
      // The freed row gives back the port it held, as on every release, so
      // that the core's data on it reaches no later set of the row.
      if (row->stimPort == port) port = 0;
      GiveBackStimPort(*row);
      SetRowState(*row, set_state::kFree);
    }
    if (port != 0) ZebApiReleasePort(0, port);
    return;
  }
  LogPrintf(kSevInfo, " ZBM assigning port %d to set index %d.\r\n", port, index);
  if (port_given == 0) {
    SendTemplate(index, Tpl::k17_03_0A, false);
    SendTemplate(index, Tpl::k19_04_00_06, true);
    SendTemplate(index, Tpl::k1E_07_13_00_00_00_0A, true);
    SendTemplate(index, Tpl::k1E_05_12_03_84, true);
    SendDisplayText(index, "190400", SetLanguageText(SystemLanguage, kTextNoPortsLeft));
    LogPrintf(kSevInfo, "**The ZEB was unable to obtain a signalling channel for set index %d\r\n", index);
    SetRowState(*row, set_state::kFree);
    if (NoPortsWarningGiven == 0) {
      NoPortsWarningGiven = 1;
      LogMessage("*** ZebManager has no signalling ports left for IP sets.\r\n", kSevWarning);
    }
    return;
  }
  // The vector has room for ports 0 to 100 only.
  if (port > kMaxStimPort) {
    LogMessage("*** PortToSet vector overflow.\r\n", kSevInfo);
    return;
  }
  // A port given again belongs to this set now.
  for (int i = 0; i <= HighestSetIndex && i < kMaxSets; ++i) {
    SetDataBlock& other = SetTable[static_cast<std::size_t>(i)];
    if (i == index || other.state == set_state::kFree || other.stimPort != port) continue;
    LogPrintf(kSevInfo, "Duplicate port %d being assigned; Resetting Set index %d.\r\n", port, i);
    SendTemplate(i, Tpl::k1E_03_02, true);
    SetRowState(other, set_state::kFree);
    // Its record of the port goes too, so that its release never gives back
    // the port of this set.
    other.stimPort = 0;
  }
  row->stimPort = port;
  PortToSetVector[port] = row;
  SetRowState(*row, set_state::kPortAssigned);
  // In the remote-gateway setting the set is an emulated one: it goes
  // straight on to the core's DN query.
  if (RemoteGatewayMode) {
    LogPrintf(kSevInfo, "Initiating emulator boot sequence for offline set %x.\r\n", static_cast<unsigned>(row->dn));
    RequestCoreDn(index);
    return;
  }
  // A set with a download waiting is sent to it; any other is asked for its type.
  if (FindDownloadSlot(row->hwid) != 0) {
    SendTemplate(index, Tpl::k1A_04_01_10, true);
    row->subState = 1;
  } else {
    SendTemplate(index, Tpl::k1A_04_01_15, false);
    SendTemplate(index, Tpl::k1E_07_13_00_00_00_0A, false);
    SendTemplate(index, Tpl::k1E_05_12_03_84, true);
    row->subState = 0;
  }
}

void ReleaseSetIndex(int set_index) {
  if (set_index < 0 || set_index >= kMaxSets) return;
  static constexpr char kBlankLine[] = "                        ";  // 24 blanks
  SetTableGuard guard(SetTableLock);
  SetDataBlock& row = SetTable[static_cast<std::size_t>(set_index)];
  SendTemplate(set_index, Tpl::k17_03_0A, false);
  SendTemplate(set_index, Tpl::k19_04_00_06, true);
  SendDisplayText(set_index, "190440", kBlankLine);
  SendTemplate(set_index, Tpl::k1E_05_12_00_00, true);
  GiveBackStimPort(row);
  SetRowState(row, set_state::kFree);
}

void ReleaseCall(int set_index) {
  if (set_index < 0 || set_index >= kMaxSets) return;
  SetTableGuard guard(SetTableLock);
  const int redirected = SetTable[static_cast<std::size_t>(set_index)].SetRedirectionIndex - 1;
  const int index = redirected >= 0 && redirected < kMaxSets ? redirected : set_index;
  SetDataBlock& row = SetTable[static_cast<std::size_t>(index)];
  if (row.state == set_state::kOffline) return;
  SendTemplate(index, Tpl::k16_05_31_00_00, true);
  SetRowState(row, set_state::kOnLine);
  LogPrintf(kSevInfo, "-%x call release\r\n", static_cast<unsigned>(row.dn));
  const std::string dn(row.dnString, strnlen(row.dnString, sizeof row.dnString));
  ReportSetMediaEndpoint(&row, dn.c_str(), 0, 0, 0, 0, 0, "", false);
}

void DisconnectSet(SetDataBlock* row) {
  const int index = SetIndexOf(row);
  if (index < 0) return;
  SetTableGuard guard(SetTableLock);
  row->remote_set = 0;
  if (row->state == set_state::kFree) return;
  if (row->state == set_state::kInCall) ReleaseCall(index);
  MpmDeregisterSet(index);
  GiveBackStimPort(*row);
  if (row->state != set_state::kInCall) SendTemplate(index, Tpl::k1E_03_02, true);
  if (row->dn != 0)
    LogPrintf(kSevInfo, "** Set index %d [DN=%x] is being disconnected.\r\n", index, static_cast<unsigned>(row->dn));
  SetRowState(*row, set_state::kFree);
  LymSendSetRemoved(index);
}

namespace {

// The set-language texts. No translation is given yet, so every language's
// row holds the English text; the bytes are Latin-1 as the sets show them.
constexpr int kLanguages = 16;
constexpr const char* kEnglishTexts[kSetLanguageTexts] = {
    "  Downloading firmware  ", "  Connecting to server  ", "Key not yet implemented ",
    " SERVER: NO PORTS LEFT  ", " SERVER: NO VOICE PORT  ", "CANNOT OPEN AUDIO STREAM",
    "  INCOMING PACKET LOSS  ", "  Empty Services table  ", " Updating services menu ",
    "Illegal when hot desking", "Hot Desking",              "Do Not Disturb",
    "Call Forward",             "Page",                     "Background Music",
    "Call Park",                "Call Pickup",              "Voice Call",
    "Speed Call",               "Message Send",             "Last Number Redial",
    "Conference"};
struct LanguageTexts {
  const char* const* messages;
  const char* dn_label;
};
constexpr LanguageTexts kEnglish{kEnglishTexts, "DN:  "};
constexpr LanguageTexts kTextsByLanguage[kLanguages] = {kEnglish, kEnglish, kEnglish, kEnglish, kEnglish, kEnglish,
                                                        kEnglish, kEnglish, kEnglish, kEnglish, kEnglish, kEnglish,
                                                        kEnglish, kEnglish, kEnglish, kEnglish};

const LanguageTexts& TextsOf(int language) {
  return kTextsByLanguage[language >= 0 && language < kLanguages ? language : 0];
}

}  // namespace

const char* SetLanguageText(int language, int message) {
  return message >= 0 && message < kSetLanguageTexts ? TextsOf(language).messages[message] : nullptr;
}

const char* DnLabel(int language) { return TextsOf(language).dn_label; }

}  // namespace kvt::vorx

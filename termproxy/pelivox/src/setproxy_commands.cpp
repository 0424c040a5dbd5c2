// The setproxy commands: the set rows listed, dumped and changed, and
// messages sent to a set.

#include "termproxy/pelivox/setproxy_commands.h"

#include <cctype>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/net.h"
#include "termproxy/pelivox/pelivox.h"
#include "termproxy/sets/set_table.h"

namespace kvt::vorx {
namespace {

// Answers typed commands about set rows: the argument text is split into words, the leading
// numbers are parsed, and then a row is read or changed or a message goes to its set. The handlers
// share one contract: the answer lands in the caller's string and the result is 0 or 87, and a
// refused line changes no row and sends nothing. Numbers are range-checked before they are
// narrowed or used as an index. Rows are read and changed under the set-table lock; the show
// handler still holds it when it calls the dump, which locks again, so the lock has to be
// recursive.
std::vector<std::string_view> Words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
    std::size_t end = at;
    while (end < text.size() && text[end] != ' ' && text[end] != '\t') ++end;
    if (end > at) words.push_back(text.substr(at, end - at));
    at = end;
  }
  return words;
}

// Accepts a word only if all of it is one number: "12", "+12" and "-1" pass, while "12x", a lone
// "+" and a value too big for long long do not. from_chars takes no leading plus sign, so one is
// cut off first. On failure *out keeps its old value.
bool Decimal(std::string_view word, long long* out) {
  if (!word.empty() && word.front() == '+') word.remove_prefix(1);
  long long value = 0;
  auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
  if (word.empty() || ec != std::errc() || end != word.data() + word.size()) return false;
  *out = value;
  return true;
}

// Takes the full long long so that the check runs before any cast to int: a typed 4294967296 is
// refused here and cannot shrink to row 0.
bool ValidIndex(long long index) { return index >= 0 && index < kMaxSets; }

void Append(std::string* out, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Append(std::string* out, const char* format, ...) {
  char line[512];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  // vsnprintf returns the length the whole text would have had, so it is capped at what the buffer
  // really holds: a result of 600 appends 511 characters. A negative result is a format error and
  // adds nothing.
  if (n > 0) out->append(line, std::min(static_cast<std::size_t>(n), sizeof line - 1));
}

// A text field, never read past its end.
template <std::size_t N>
std::string Text(const char (&field)[N]) {
  return std::string(field, strnlen(field, N));
}

// Lets a handler set its answer and its result in a single return; whatever the caller's string
// held is replaced.
err::Code Answer(std::string* output, const char* text, err::Code rc) {
  *output = text;
  return rc;
}

constexpr const char* kNoMatch = "No argument match\r\n";
constexpr const char* kInvalidIndex = "Invalid set index\r\n";
constexpr const char* kInvalidArguments = "Invalid arguments\r\n";

// Two numbers, the first a set index: 0; else the usage text or the index
// text with 87.
err::Code IndexAndValue(std::string_view arguments, const char* usage, std::string* output, long long* index,
                        long long* value) {
  const std::vector<std::string_view> words = Words(arguments);
  // Shape comes before range: "92 x" gets the usage text, "92 0" the index text. With fewer than
  // two words the chain stops before words[1] is read. Words after the second are ignored.
  if (words.size() < 2 || !Decimal(words[0], index) || !Decimal(words[1], value))
    return Answer(output, usage, err::kInvalidParameter);
  if (!ValidIndex(*index)) return Answer(output, kInvalidIndex, err::kInvalidParameter);
  return 0;
}

// The message word as the bytes that go to the set; false when it is none
// that may be sent.
bool SendableMessage(std::string_view word) {
  if (word.empty() || word.size() > kMaxMessageWord) return false;
  // A word that starts with '1' is hex text, two characters to a byte: 1E0302 stands for three
  // bytes, and 1E030 fails for its odd length. That is why the byte limit is compared with half
  // the word's size.
  if (word.front() == '1') {
    if (word.size() % 2 != 0 || word.size() / 2 > kMaxSentMessage) return false;
    for (char c : word) {
      // The cast matters, because isxdigit is undefined for a negative char.
      if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    }
    return true;
  }
  // Other words are raw bytes whose second one is the message length, counting itself and the
  // first byte. "x(" with 38 more characters passes, as '(' is 40; "AB" fails, because 'B' is 66
  // and the length would reach far past the two characters typed.
  if (word.size() < 2) return false;
  const auto length = static_cast<unsigned char>(word[1]);
  return length >= 2 && length <= word.size();
}

// One show handler serves two commands; the id passed to it tells whether the typed number is a
// set index or a DN. These values have to agree with the ids the handler is called with.
constexpr std::int32_t kShowSetId = 2;
constexpr std::int32_t kShowDnId = 9;

}  // namespace

// ---- The handlers ---------------------------------------------------------------------

err::Code CliShowSet(std::string_view arguments, std::string* output, std::int32_t id) {
  // Clearing first makes a listing with no row in use an empty answer with result 0, and leaves an
  // id that is neither of the two with no text.
  output->clear();
  const std::vector<std::string_view> words = Words(arguments);
  SetTableGuard guard(SetTableLock);
  // "all" counts only as the sole word. It is tested before the id, so it lists the rows for
  // either command.
  if (words.size() == 1 && words[0] == "all") {
    for (int i = 0; i < kMaxSets; ++i) {
      const SetDataBlock& row = SetTable[static_cast<std::size_t>(i)];
      if (row.state == set_state::kFree) continue;
      Append(output, "Set %d => State = %d; DN = %s; IP Address = %s\r\n", i, static_cast<int>(row.state),
             Text(row.dnString).c_str(), net::FormatIpv4(row.socket_address.sin_addr.s_addr).c_str());
    }
    return 0;
  }
  long long number = 0;
  // With no words the test stops before words[0] is touched, and the request is then refused as
  // not a number.
  const bool is_number = !words.empty() && Decimal(words[0], &number);
  if (id == kShowDnId) {
    // hexdn holds the DN's digits read as a decimal number, so typing 2201 finds the row whose
    // packed dn is 0x2201. The first match in row order wins.
    for (int i = 0; is_number && i < kMaxSets; ++i) {
      if (SetTable[static_cast<std::size_t>(i)].hexdn == number) {
        *output = DumpSetRecord(i);
        return 0;
      }
    }
    return Answer(output, kNoMatch, err::kInvalidParameter);
  }
  if (id == kShowSetId) {
    if (!is_number || !ValidIndex(number)) return Answer(output, kNoMatch, err::kInvalidParameter);
    *output = DumpSetRecord(static_cast<int>(number));
    return 0;
  }
  return err::kInvalidParameter;
}

err::Code CliSendSet(std::string_view arguments, std::string* output, std::int32_t) {
  const std::vector<std::string_view> words = Words(arguments);
  long long index = 0;
  // The word's length is checked together with the shape, so an overlong message gets the
  // arguments text even when the index is out of range too.
  if (words.size() < 2 || !Decimal(words[0], &index) || words[1].size() > kMaxMessageWord)
    return Answer(output, kInvalidArguments, err::kInvalidParameter);
  if (!ValidIndex(index)) return Answer(output, kInvalidIndex, err::kInvalidParameter);
  if (!SendableMessage(words[1])) return Answer(output, kInvalidArguments, err::kInvalidParameter);
  // words[1] is a view into the typed line with no terminator of its own. The copy gives c_str()
  // one, which the %s in the answer below needs.
  const std::string message(words[1]);
  {
    // The lock covers just the send; the answer is built after it is released.
    SetTableGuard guard(SetTableLock);
    SendTemplate(static_cast<int>(index), reinterpret_cast<const std::uint8_t*>(message.c_str()), true);
  }
  output->clear();
  Append(output, "Sent %s to set %d\r\n", message.c_str(), static_cast<int>(index));
  return 0;
}

err::Code CliResetSet(std::string_view arguments, std::string* output, std::int32_t) {
  const std::vector<std::string_view> words = Words(arguments);
  long long index = 0;
  // A missing, non-numeric or out-of-range index gets the same text here, unlike the send command,
  // which tells bad arguments from a bad index.
  if (words.empty() || !Decimal(words[0], &index) || !ValidIndex(index))
    return Answer(output, kInvalidIndex, err::kInvalidParameter);
  {
    SetTableGuard guard(SetTableLock);
    // The set gets the same bytes as from a send command with 1E0302.
    SendTemplate(static_cast<int>(index), Tpl::k1E_03_02, true);
  }
  output->clear();
  Append(output, "Sent RESET to set %d\r\n", static_cast<int>(index));
  return 0;
}

err::Code CliSetWatchdog(std::string_view arguments, std::string* output, std::int32_t) {
  long long index = 0, value = 0;
  if (err::Code rc = IndexAndValue(arguments, "Usage: <set index> <0:1>\r\n", output, &index, &value); rc != 0)
    return rc;
  {
    SetTableGuard guard(SetTableLock);
    // IndexAndValue has already checked the index, so the row access needs no further test. The
    // value is stored in the row and nothing is sent to the set.
    SetTable[static_cast<std::size_t>(index)].watchdog_support = static_cast<std::int32_t>(value);
  }
  output->clear();
  Append(output, "New watchdog setting for set %d: %d\r\n", static_cast<int>(index), static_cast<int>(value));
  return 0;
}

err::Code CliSetState(std::string_view arguments, std::string* output, std::int32_t) {
  long long index = 0, value = 0;
  if (err::Code rc = IndexAndValue(arguments, "Usage: <set index> <new state>\r\n", output, &index, &value); rc != 0)
    return rc;
  {
    SetTableGuard guard(SetTableLock);
    // Only the state moves: setting 0 on a row with stimulus port 7 leaves the port number in the
    // row and sends no message to the set.
    SetRowState(SetTable[static_cast<std::size_t>(index)], static_cast<std::int16_t>(value));
  }
  output->clear();
  Append(output, "New state setting for set %d: %d\r\n", static_cast<int>(index), static_cast<int>(value));
  return 0;
}

SetProxyCommandHandlers SetProxyHandlers() {
  SetProxyCommandHandlers handlers;
  handlers.show_set = CliShowSet;
  handlers.send_set = CliSendSet;
  handlers.reset_set = CliResetSet;
  handlers.set_watchdog = CliSetWatchdog;
  handlers.set_state = CliSetState;
  return handlers;
}

// ---- The dump ---------------------------------------------------------------------------

std::string DumpSetRecord(int set_index) {
  std::string out;
  // A bad index gives an empty string, not an error text, and the check has to stay ahead of the
  // table access below.
  if (!ValidIndex(set_index)) return out;
  SetTableGuard guard(SetTableLock);
  const SetDataBlock& r = SetTable[static_cast<std::size_t>(set_index)];
  // Taking long long lets fields of different integer widths share one %lld format; passed
  // straight to a variadic call, they would need a matching format for each type.
  auto number = [&out](const char* name, long long value) { Append(&out, "%s = %lld\r\n", name, value); };
  auto text = [&out](const char* name, const std::string& value) {
    Append(&out, "%s = '%s'\r\n", name, value.c_str());
  };

  // dn is packed BCD printed in decimal, so 0x2201 appears as 8705. The number as dialled comes
  // further down, as hexdn.
  Append(&out, "SetProxy %d data block dump: DN:%d\r\n", set_index, r.dn);
  for (int j = 0; j < 6; ++j) {
    Append(&out, "blf_keys[%d] = %d\r\n", j, r.blf_keys[j]);
    Append(&out, "segment_icons[%d] = %d\r\n", j, r.segment_icons[j]);
    Append(&out, "ProgramKeyLabels[%d] = '%s'\r\n", j, Text(r.ProgramKeyLabels[j]).c_str());
  }
  number("activeStreams", r.activeStreams);
  number("alert_tone", r.alert_tone);
  number("BufCount", r.BufCount);
  number("clear_msg_waiting_lamp", r.clear_msg_waiting_lamp);
  number("comm_status", r.comm_status);
  number("consecutive_resets", r.consecutive_resets);
  number("contrast_level", r.contrast_level);
  number("DHCP_mode", r.DHCP_mode);
  number("display_config_info", r.display_config_info);
  number("disable_input", r.disable_input);
  number("dn", r.dn);
  number("dn_position", r.dn_position);
  number("DynamicEeprom", r.DynamicEeprom);
  // FarEnd is an array, and its first element alone is shown.
  number("FarEnd", r.FarEnd[0]);
  number("FTE_timer", r.FTE_timer);
  text("fw_version", Text(r.fw_version));
  number("headset_connected", r.headset_connected);
  number("hexdn", r.hexdn);
  out += "hwid = ";
  // A space follows the last byte too, and the line break comes with the jitter entry's Append, so
  // these statements have to stay together.
  for (std::uint8_t b : r.hwid) Append(&out, "%02x ", b);
  Append(&out, "\r\njitter = %d\r\n", r.jitter);
  number("lad", r.lad);
  number("language", r.language);
  number("last_key_pressed", r.last_key_pressed);
  number("LCDposition", r.LCDposition);
  number("maintain_stim_port", r.maintain_stim_port);
  number("msg_waiting_lamp_on", r.msg_waiting_lamp_on);
  number("MissedSanitys", r.MissedSanitys);
  number("mode", r.mode);
  number("mute_on", r.mute_on);
  // Entries written with Append have a spacing the number helper would not give, such as the two
  // spaces after nic. The tests match such lines exactly.
  Append(&out, "nic  = %d\r\n", r.nic);
  number("NonQUORELset", r.NonQUORELset);
  number("number_of_resume_connects_received", r.number_of_resume_connects_received);
  number("OtherSetIndex", r.OtherSetIndex);
  number("phase", r.phase);
  number("preferred_codec", r.preferred_codec);
  text("requested_dn", Text(r.requested_dn));
  number("ReturnHandsetToDefault", r.ReturnHandsetToDefault);
  number("ReturnHeadsetToDefault", r.ReturnHeadsetToDefault);
  number("set_type_sent_to_ksu", r.set_type_sent_to_ksu);
  number("state", r.state);
  number("subState", r.subState);
  number("valid_pw", r.valid_pw);
  number("watchdog_support", r.watchdog_support);
  number("StaticEeprom", r.StaticEeprom);
  number("stimPort", r.stimPort);
  number("SetType", r.SetType);
  number("stnx", r.stnx);
  number("timer_reason", r.timer_reason);
  number("timer_countdown", r.timer_countdown);
  out += "v_hwid = ";
  for (std::uint8_t b : r.v_hwid) Append(&out, "%02x ", b);
  Append(&out, "\r\nvoice_data_port = %d\r\n", r.voice_data_port);
  number("voice_control_port", r.voice_control_port);
  number("UpArrowIcon", r.UpArrowIcon);
  number("LeftArrowIcon", r.LeftArrowIcon);
  number("RightArrowIcon", r.RightArrowIcon);
  number("DownArrowIcon", r.DownArrowIcon);
  Append(&out, "IPaddress  = %s\r\n", net::FormatIpv4(r.socket_address.sin_addr.s_addr).c_str());
  Append(&out, "pre_nat_bin_ip = %s\r\n", net::FormatIpv4(r.pre_nat_bin_ip).c_str());
  // The precision stops %s after eight characters, so the field needs no terminator there:
  // "0a0001ffEXTRA" is shown as '0a0001ff'.
  Append(&out, "pre_nat_local_address = '%.8s'\r\n", r.pre_nat_local_address);
  Append(&out, "NetMask  = %s\r\n", net::FormatIpv4(r.NetMask.sin_addr.s_addr).c_str());
  Append(&out, "Gateway  = %s\r\n", net::FormatIpv4(r.Gateway.sin_addr.s_addr).c_str());
  number("far_end_IP_port", r.far_end_IP_port);
  text("IPaddressASCII", Text(r.IPaddressASCII));
  number("bSetLocalToKvt", r.bSetLocalToKvt);
  text("DNdisplay", Text(r.DNdisplay));
  text("dnString", Text(r.dnString));
  number("service_state", r.service_state);
  Append(&out, "activeLines= %d\r\n", r.activeLines);
  number("last_RTCP_error", r.last_RTCP_error);
  number("eventIDsentToSystemLog", r.eventIDsentToSystemLog);
  number("StimRedirectionIndex", r.StimRedirectionIndex);
  number("SetRedirectionIndex", r.SetRedirectionIndex);
  number("HIJACKERmsg_waiting_lamp_on", r.HIJACKERmsg_waiting_lamp_on);
  text("LastPhoneWrite", Text(r.LastPhoneWrite));
  for (int m = 0; m < 4; ++m) {
    Append(&out, "phoneSoftkey[%d] = '%s'\r\n", m, Text(r.phoneSoftkey[m]).c_str());
    Append(&out, "servicesSoftkey[%d] = '%s'\r\n", m, Text(r.servicesSoftkey[m]).c_str());
  }
  for (int m = 0; m < 3; ++m) Append(&out, "phoneDisplayLine[%d] = '%s'\r\n", m, Text(r.phoneDisplayLine[m]).c_str());
  // The hijacker's third line is the last phone write.
  for (int m = 0; m < 3; ++m) {
    Append(&out, "HijackerLines[%d] = '%s'\r\n", m, (m < 2 ? Text(r.HijackerLines[m]) : Text(r.LastPhoneWrite)).c_str());
  }
  number("service_index", r.service_index);
  number("service_index_of_first_line", r.service_index_of_first_line);
  number("services_line_highlight", r.services_line_highlight);
  number("transient_PXQ_line_index", r.transient_PXQ_line_index);
  number("PXQmonitorDisplay", r.PXQmonitorDisplay);
  number("ReleaseKeypressCounter", r.ReleaseKeypressCounter);
  number("HoldKeypressCounter", r.HoldKeypressCounter);
  number("ReleaseMagicKeySequenceLock", r.ReleaseMagicKeySequenceLock);
  number("widebandKeySequenceCounter", r.widebandKeySequenceCounter);
  number("widebandToggleState", r.widebandToggleState);
  number("oldPreferredCodec", r.oldPreferredCodec);
  const SetCharacteristics& c = r.setCharacteristics;
  auto characteristic = [&](const char* name, long long value) {
    Append(&out, "setCharacteristics.%s = %lld\r\n", name, value);
  };
  auto characteristic_text = [&](const char* name, const char* value) {
    // Handing a null pointer to %s is undefined, so null is printed as NULL without quotes, which
    // also keeps it apart from an empty name, shown as ''.
    if (value == nullptr) {
      Append(&out, "setCharacteristics.%s = NULL\r\n", name);
    } else {
      Append(&out, "setCharacteristics.%s = '%s'\r\n", name, value);
    }
  };
  characteristic("setType", c.setType);
  characteristic("oamSetType", c.oamSetType);
  characteristic("rasSetClass", c.rasSetClass);
  characteristic("stimSetMType", c.stimSetMType);
  characteristic("stimSetIType", c.stimSetIType);
  characteristic_text("pSetTypeName", c.pSetTypeName);
  characteristic_text("pFirmwareVersionString", c.pFirmwareVersionString);
  characteristic_text("pDownloadFilename", c.pDownloadFilename);
  characteristic("softkeySize", c.softkeySize);
  characteristic("numberOfSoftkeys", c.numberOfSoftkeys);
  characteristic("numberOfMainDisplayLines", c.numberOfMainDisplayLines);
  characteristic("numberOfSoftLabelKeys", c.numberOfSoftLabelKeys);
  characteristic("numberOfConspicuousValueKeys", c.numberOfConspicuousValueKeys);
  characteristic("numberOfUtilityKeys", c.numberOfUtilityKeys);
  characteristic("contrastLevel", c.contrastLevel);
  characteristic("contrastAdjustmentFactor", c.contrastAdjustmentFactor);
  characteristic("navIconType", c.navIconType);
  characteristic("softkeyType", c.softkeyType);
  characteristic("bBitmapIconDownloadSupported", c.bBitmapIconDownloadSupported);
  characteristic("bWidebandCapable", c.bWidebandCapable);
  characteristic("bTimeAndDateField", c.bTimeAndDateField);
  characteristic("bDownloadableFirmware", c.bDownloadableFirmware);
  characteristic("conspicuousKey0Mode", c.conspicuousKey0Mode);
  return out;
}

}  // namespace kvt::vorx

// The terminal-proxy record: the exports, the field table and the scalar
// fields, each read from and written to VORX's registry values, with the
// running VORX told over its OAM pipe where it must act at once.

#include <strings.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fields.h"
#include "netkit/netkit.h"

namespace voicecfg {
namespace {

constexpr char kPelivoxKey[] = "SOFTWARE\\Quorel Networks\\PELIVOX Terminal Proxy Server";
// Source of the registration password when VORX's own key has none; see ReadPassword.
constexpr char kInstallationDefaults[] =
    "SOFTWARE\\Quorel Networks\\PELIVOX Terminal Proxy Server\\Installation Defaults";
constexpr char kGroup[] = "PELIVOX";
constexpr char kService[] = "VORX";
// String numbers for T(), not switch values: GetOnOff shows these texts and ParseOnOff accepts
// them.
constexpr int kOn = 347, kOff = 348;
constexpr std::size_t kMaxPassword = 10;
constexpr std::size_t kMaxLogo = 24;
constexpr char kDefaultLogo[] = "    Quorel Networks";
constexpr char kDefaultIdString[] = "Quorel-q6104-A";
// The longest IdString that LEASECFG reads.
constexpr std::size_t kMaxIdString = 32;

// Set by the first handleUInit and not cleared again, so the threshold is looked up at most once
// per process.
bool first_call_done = false;

// Separates a value that does not exist from a read that failed. Only the first may lead to a
// default being written; otherwise a passing read error could overwrite a stored setting.
bool NotFound(int result) { return ZDR_ERR_ERRCODE(static_cast<unsigned>(result)) == kZdrCategoryNotFound; }

// A decimal integer, all of the text; false for anything else.
bool ReadNumber(const char* text, long* out) {
  if (text == nullptr || *text == '\0') return false;
  char* end = nullptr;
  // strtol sets errno on overflow but does not clear it on success, so an older error would make a
  // good number look bad.
  errno = 0;
  const long value = std::strtol(text, &end, 10);
  // Rejects overflow, text without digits and trailing characters such as "12x". The int range is
  // tested as well, because callers cast the long down to int. On failure out is left untouched.
  if (errno != 0 || end == text || *end != '\0' || value > INT_MAX || value < INT_MIN) return false;
  *out = value;
  return true;
}

// With the default size, out must have room for kOut bytes.
int ReadText(const char* name, char* out, std::size_t size = kOut) {
  return getRegStrVal(RegRoot::LocalMachine, VorxKey(), name, out, size);
}
int WriteText(const char* name, const char* text) { return setRegStrVal(RegRoot::LocalMachine, VorxKey(), name, text); }
int ReadDword(const char* name, int* value) {
  *value = 0;
  return getRegIntVal(RegRoot::LocalMachine, VorxKey(), name, value);
}
int WriteDword(const char* name, int value) { return setRegIntVal(RegRoot::LocalMachine, VorxKey(), name, value); }
// A switch VORX reads as the first byte of a value of any type (the packaged
// defaults hold one byte), so it is read here the same way: 1 on, 0 off.
int ReadSwitch(const char* name, int* on) {
  *on = 0;
  std::uint8_t data[80] = {};
  std::size_t size = sizeof data;
  const int result = getRegBinVal(RegRoot::LocalMachine, VorxKey(), name, data, &size);
  // The size test makes an empty value read as off. Only the first byte counts, whatever follows
  // it.
  if (result > 0) *on = size > 0 && static_cast<std::int8_t>(data[0]) != 0 ? 1 : 0;
  return result;
}

// ---- Registration password: stored as typed, never shown -------------------------

// The stored password; a missing one is the installation's default (a
// setting of the installation, the one VORX uses), stored from then on.
int ReadPassword(char* password, std::size_t size) {
  int result = ReadText("RegistrationPassword", password, size);
  if (result <= 0 && NotFound(result)) {
    result = getRegStrVal(RegRoot::LocalMachine, kInstallationDefaults, "RegistrationPassword", password, size);
    // The result is now that of the write, so a default that was read but could not be stored is
    // reported as a failure.
    if (result > 0) result = WriteText("RegistrationPassword", password);
  }
  return result;
}

// Shows the mask for any stored password and an empty text for an empty one, so the user can tell
// whether one is set without seeing it.
int getURegPasswd(const char*, char* out) {
  int result = 1;
  FunctionTrace trace(10, &result, "");
  char password[kOut] = {};
  result = ReadPassword(password, sizeof password);
  if (result > 0) Put(out, password[0] != '\0' ? kPasswordMask : "");
  std::memset(password, 0, sizeof password);
  return result;
}

// Checks, stores, then tells the running VORX if registration is on. If the pipe call fails, its
// error is returned but the new password stays in the registry.
int setURegPasswd(const char*, char* text) {
  int result = 1;
  FunctionTrace trace(11, &result, "*", text);
  // The form sends back what the get showed. Without this test the asterisks would fail the
  // letters-and-digits check and an untouched field would give an error.
  if (text != nullptr && std::strcmp(text, kPasswordMask) == 0) return result;  // unchanged
  if (text == nullptr || std::strlen(text) > kMaxPassword || !isAlphaNumeric(text, 0)) return result = VCFG_ERR(5, 11);
  result = WriteText("RegistrationPassword", text);
  if (result <= 0) return result;
  int mode = 0;
  result = ReadSwitch("RegistrationMode", &mode);
  if (result <= 0) return result;
  // With registration off there is nothing to send, as a mode 0 message carries no password;
  // setURegMode reads the stored one when the mode is turned on.
  if (mode == 1) {
    PelivoxHVO hvo;
    result = hvo.setRegMode(1, text);
  }
  return result;
}

// ---- On/off fields ----------------------------------------------------------------

int GetOnOff(const char* name, char* out) {
  int value = 0;
  int result = ReadSwitch(name, &value);
  // A missing switch is stored as off, so later reads find a value. Other errors go back to the
  // caller.
  if (result <= 0 && NotFound(result)) result = WriteDword(name, 0);
  if (result <= 0) return result;
  Put(out, T(value != 0 ? kOn : kOff));
  return 1;
}

// Returns 1 or 0 for the on and off texts, compared without regard to case. The error passed in
// must be negative, because callers recognise failure by a result below 0.
int ParseOnOff(const char* text, int error) {
  if (text != nullptr && ::strcasecmp(text, T(kOn)) == 0) return 1;
  if (text != nullptr && ::strcasecmp(text, T(kOff)) == 0) return 0;
  return error;
}

int getURegMode(const char*, char* out) {
  int result = 1;
  FunctionTrace trace(8, &result, "");
  result = GetOnOff("RegistrationMode", out);
  return result;
}

// Stores the mode first and then tells VORX. A failure in reading the password or on the pipe is
// returned with the new mode already stored.
int setURegMode(const char*, char* text) {
  int result = 1;
  FunctionTrace trace(9, &result, "s", text);
  const int mode = ParseOnOff(text, VCFG_ERR(5, 10));
  if (mode < 0) return result = mode;
  result = WriteDword("RegistrationMode", mode);
  if (result <= 0) return result;
  // Stays empty for mode 0, where RegModeRequest leaves the password out anyway.
  char password[40] = {};
  if (mode == 1) {
    result = ReadPassword(password, sizeof password);
    if (result <= 0) return result;
  }
  PelivoxHVO hvo;
  result = hvo.setRegMode(mode, password);
  std::memset(password, 0, sizeof password);
  return result;
}

int getUAutoAssignDnMode(const char*, char* out) {
  int result = 1;
  FunctionTrace trace(133, &result, "");
  result = GetOnOff("AutoAssignDn", out);
  return result;
}

int setUAutoAssignDnMode(const char*, char* text) {
  int result = 1;
  FunctionTrace trace(134, &result, "s", text);
  const int on = ParseOnOff(text, VCFG_ERR(5, 15));
  if (on < 0) return result = on;
  // Stored before the pipe call, so the setting is kept even when VORX cannot be reached and the
  // caller gets an error.
  result = WriteDword("AutoAssignDn", on);
  if (result <= 0) return result;
  PelivoxHVO hvo;
  result = hvo.setAutoAssignDnMode(on);
  return result;
}

// ---- Texts -----------------------------------------------------------------------------

int getULogo(const char*, char* out) {
  int result = 1;
  FunctionTrace trace(12, &result, "");
  result = ReadText("AdvertisementLogo", out);
  // An empty logo is treated like a missing one: the default is shown and stored. A get can
  // therefore write to the registry, and a failed write is returned although out is already
  // filled.
  if ((result <= 0 && NotFound(result)) || (result > 0 && out[0] == '\0')) {
    Put(out, kDefaultLogo);
    result = WriteText("AdvertisementLogo", kDefaultLogo);
  }
  return result;
}

int setULogo(const char*, char* text) {
  int result = 1;
  FunctionTrace trace(13, &result, "s", text);
  // The limit of 24 characters is checked before anything is stored, so a refused text changes
  // neither the registry nor VORX.
  if (text == nullptr || std::strlen(text) > kMaxLogo || !isAlphaNumeric(text, 1)) return result = VCFG_ERR(5, 12);
  result = WriteText("AdvertisementLogo", text);
  if (result <= 0) return result;
  PelivoxHVO hvo;
  result = hvo.setLogo(text);
  return result;
}

int getULogFile(const char*, char* out) {
  int result = 1;
  FunctionTrace trace(14, &result, "");
  result = ReadText("HVOLogFileName", out);
  // The error is still returned, but the caller's buffer holds an empty text instead of whatever
  // it held before.
  if (result <= 0) out[0] = '\0';
  return result;
}

int setULogFile(const char*, char* text) {
  int result = 1;
  FunctionTrace trace(15, &result, "s", text);
  // Null is stored as an empty name. The registry is written first, so the name stays there even
  // if VORX refuses the request that follows.
  result = WriteText("HVOLogFileName", text != nullptr ? text : "");
  if (result <= 0) return result;
  PelivoxHVO hvo;
  result = hvo.setLogFile(text != nullptr ? text : "");
  return result;
}

// The text goes through IpAddress, so the registry gets that class's own form of the address
// rather than the text as typed.
int StoreAddress(const char* text) {
  IpAddress address(text);
  return WriteText("HVOAddress1", static_cast<const char*>(address));
}

// Falls back to the address of IP-LAN1 when none is stored, and stores it as well. If that lookup
// fails too, the field is empty but the get still succeeds.
int getVORXAddr1(const char*, char* out) {
  int result = 1;
  FunctionTrace trace(16, &result, "");
  result = ReadText("HVOAddress1", out);
  if ((result <= 0 && NotFound(result)) || (result > 0 && out[0] == '\0')) {
    out[0] = '\0';
    char address[kOut] = {};
    if (getIPAddr("IP-LAN1", address) > 0) {
      IpAddress dotted(address);
      Put(out, static_cast<const char*>(dotted));
      StoreAddress(address);
    }
    // Replaces the not-found error of the first read; a missing address is not a failure of this
    // field. The outcome of StoreAddress is not looked at, so a failed write does not hide the
    // address found.
    result = 1;
  }
  return result;
}

int setVORXAddr1(const char*, char* text) {
  int result = 1;
  FunctionTrace trace(17, &result, "s", text);
  result = StoreAddress(text);
  return result;
}

int getVORXIdStr(const char*, char* out) {
  int result = 1;
  FunctionTrace trace(125, &result, "");
  result = ReadText("IdString", out);
  // An empty string is handled like a missing value, so clearing the field through setVORXIdStr
  // brings back the default at the next get.
  if ((result <= 0 && NotFound(result)) || (result > 0 && out[0] == '\0')) {
    Put(out, kDefaultIdString);
    result = WriteText("IdString", kDefaultIdString);
  }
  return result;
}

int setVORXIdStr(const char*, char* text) {
  int result = 1;
  FunctionTrace trace(126, &result, "s", text);
  // Exactly 32 characters still pass. An empty text passes too and is stored.
  if (text == nullptr || std::strlen(text) > kMaxIdString) return result = VCFG_ERR(5, 128);
  result = WriteText("IdString", text);
  return result;
}

// ---- Numbers ----------------------------------------------------------------------------

struct NumberField {
  // Name of the registry value under VorxKey().
  const char* value;
  // Shown when the value is missing or 0.
  int fallback;
  // Returned by SetNumber for text that is not a number or is below 1.
  int error;
  bool store_default;  // a get of a missing or 0 value writes the default
};
// The port's default is only shown, not stored: a get of a missing port prints 7000 and leaves the
// registry alone, while retry and action write their default of 1.
constexpr NumberField kPort{"HVOPort1", 7000, VCFG_ERR(5, 13), false};
constexpr NumberField kRetry{"HVORetry1", 1, VCFG_ERR(5, 14), true};
constexpr NumberField kAction{"HVOAction1", 1, VCFG_ERR(5, 132), true};

// Prints the stored number or the fallback. Read errors other than not-found are returned before
// out is touched.
int GetNumber(const NumberField& field, char* out) {
  int value = 0;
  int result = ReadDword(field.value, &value);
  if (result <= 0 && !NotFound(result)) return result;
  // Zero counts as unset. SetNumber refuses values below 1, so a stored 0 did not come through
  // this field.
  if (result <= 0 || value == 0) {
    value = field.fallback;
    result = field.store_default ? WriteDword(field.value, value) : 1;
  }
  std::snprintf(out, kOut, "%d", value);
  return result;
}

// Accepts whole decimal numbers from 1 up to the int range. An upper limit of the field's own must
// be checked by the caller, as setVORXPort1 does.
int SetNumber(const NumberField& field, const char* text) {
  long value = 0;
  if (!ReadNumber(text, &value) || value < 1) return field.error;
  return WriteDword(field.value, static_cast<int>(value));
}

int getVORXPort1(const char*, char* out) {
  int result = 1;
  FunctionTrace trace(18, &result, "");
  result = GetNumber(kPort, out);
  return result;
}
int setVORXPort1(const char*, char* text) {
  int result = 1;
  FunctionTrace trace(19, &result, "s", text);
  long value = 0;
  // VORX uses the low 16 bits: a number past them would name another port.
  if (ReadNumber(text, &value) && value > 65535) return result = kPort.error;
  result = SetNumber(kPort, text);
  return result;
}
int getVORXRetry1(const char*, char* out) {
  int result = 1;
  FunctionTrace trace(20, &result, "");
  result = GetNumber(kRetry, out);
  return result;
}
int setVORXRetry1(const char*, char* text) {
  int result = 1;
  FunctionTrace trace(21, &result, "s", text);
  result = SetNumber(kRetry, text);
  return result;
}
int getVORXAction1(const char*, char* out) {
  int result = 1;
  FunctionTrace trace(149, &result, "");
  result = GetNumber(kAction, out);
  return result;
}
int setVORXAction1(const char*, char* text) {
  int result = 1;
  FunctionTrace trace(150, &result, "s", text);
  result = SetNumber(kAction, text);
  return result;
}

// ---- Payload sizes: frames per packet, shown in milliseconds -------------------------------

struct PayloadField {
  // Number of the string that names the registry value; the key itself comes from string 504.
  int value_text;
  // Milliseconds in one frame. The registry holds frames while the user sees and types
  // milliseconds.
  int unit_ms;
  // Frames stored when the value is missing.
  int fallback;
  int most;  // the most frames VORX takes
};
// The default of 3 frames shows as 30 ms, and 51 frames allow up to 510 ms.
constexpr PayloadField kG729{505, 10, 3, 51};
// A frame lasts 30 ms here, so the default is 30 ms and 21 frames make 630 ms.
constexpr PayloadField kG723{506, 30, 1, 21};
// The default of 2 frames shows as 20 ms, and 6 frames make 60 ms.
constexpr PayloadField kG711{507, 10, 2, 6};

// Reads frames and prints milliseconds. A missing value is first stored as the fallback, and out
// is written only when the read or that store succeeded.
int GetPayload(const PayloadField& field, char* out) {
  int frames = 0;
  int result = getRegIntVal(RegRoot::LocalMachine, T(504), T(field.value_text), &frames);
  if (result <= 0 && NotFound(result)) {
    frames = field.fallback;
    result = setRegIntVal(RegRoot::LocalMachine, T(504), T(field.value_text), frames);
  }
  if (result <= 0) return result;
  std::snprintf(out, kOut, "%d", frames * field.unit_ms);
  return result;
}

// Rounds down to whole frames: 45 ms for a 30 ms unit stores 1 frame, and the next get shows 30.
// Less than one frame, such as 20 ms there, is refused.
int SetPayload(const PayloadField& field, const char* text) {
  int result = 1;
  FunctionTrace trace(19, &result, "s", text);
  long ms = 0;
  // A size VORX would not take (it falls back to its default) is refused here.
  if (!ReadNumber(text, &ms) || ms < 1 || ms / field.unit_ms < 1 || ms / field.unit_ms > field.most)
    return result = VCFG_ERR(5, 13);
  result = setRegIntVal(RegRoot::LocalMachine, T(504), T(field.value_text), static_cast<int>(ms / field.unit_ms));
  return result;
}

int getDesiredG729PayloadSize(const char*, char* out) { return GetPayload(kG729, out); }
int setDesiredG729PayloadSize(const char*, char* text) { return SetPayload(kG729, text); }
int getDesiredG723PayloadSize(const char*, char* out) { return GetPayload(kG723, out); }
int setDesiredG723PayloadSize(const char*, char* text) { return SetPayload(kG723, text); }
int getDesiredG711PayloadSize(const char*, char* out) { return GetPayload(kG711, out); }
int setDesiredG711PayloadSize(const char*, char* text) { return SetPayload(kG711, text); }

// ---- Service, name, version ---------------------------------------------------------------

int getDescrip(const char*, char* out) {
  int result = 1;
  FunctionTrace trace(165, &result, "");
  result = getDescr(kGroup, out);
  return result;
}
int getName(const char*, char* out) {
  int result = 1;
  FunctionTrace trace(166, &result, "");
  Put(out, kService);
  return result;
}
int getVer(const char*, char* out) {
  int result = 1;
  FunctionTrace trace(167, &result, "");
  // A version that cannot be read is replaced by string 121 and the get still succeeds.
  if (getRegStrVal(RegRoot::LocalMachine, kPelivoxKey, "CurrentVersion", out, 64) <= 0) Put(out, T(121));
  return result;
}

}  // namespace

// Reports success as 5 instead of the usual 1; setServiceStatusOf does the same. Errors pass
// through unchanged.
int getServiceStatusOf(const char* group, const char* service, char* out) {
  const int result = getServiceStatus(group, service, out);
  return result > 0 ? 5 : result;
}

// Two particular texts, strings 220 and 221, go through the extended call and the rest through the
// plain one. The status is applied only after it has been set, and a not-found error from either
// step is turned into -1.
int setServiceStatusOf(const char* group, const char* service, const char* text) {
  int result = (text != nullptr && (std::strcmp(text, T(220)) == 0 || std::strcmp(text, T(221)) == 0))
                   ? setServiceStatusEx(group, service, text)
                   : setServiceStatus(group, service, text);
  if (result > 0) result = applyServiceStatus(group, service, text);
  if (result > 0) return 5;
  return ZDR_ERR_ERRCODE(static_cast<unsigned>(result)) == kZdrCategoryNotFound ? -1 : result;
}

namespace {

int getPelivoxServiceStatus(const char*, char* out) {
  int result = 1;
  FunctionTrace trace(168, &result, "");
  result = getServiceStatusOf(kGroup, kService, out);
  return result;
}
int setPelivoxServiceStatus(const char*, char* text) {
  int result = 1;
  FunctionTrace trace(169, &result, "s", text);
  result = setServiceStatusOf(kGroup, kService, text);
  return result;
}

// Refreshes the stored address of VORX. "IPChanged" takes the published address, and any other
// non-empty text is used as the interface name for getIPAddr. The result stays 1 on every path, so
// a failed lookup just leaves the old address in place.
int setVORXReSync(const char*, char* text) {
  int result = 1;
  FunctionTrace trace(0, &result, "s", text);
  if (text == nullptr || text[0] == '\0') return result;
  if (std::strcmp(text, "IPChanged") == 0) {
    std::uint32_t published = 0;
    if (getRegDWordVal(RegRoot::LocalMachine, T(379), T(380), &published) > 0) {
      IpAddress address;
      // The published value is a number in host byte order, so it is converted by this call and
      // not parsed as text.
      address.setAddrFromHostDWord(published);
      WriteText("HVOAddress1", static_cast<const char*>(address));
    }
    return result;
  }
  char address[kOut] = {};
  if (getIPAddr(text, address) > 0) StoreAddress(address);
  return result;
}

// The eight TList fields differ only in the part number given to getUTList; the table needs a
// separate function for each because a getter receives no field name it could use.
int getUTList1(const char*, char* out) { return getUTList(1, out); }
int getUTList2(const char*, char* out) { return getUTList(2, out); }
int getUTList3(const char*, char* out) { return getUTList(3, out); }
int getUTList4(const char*, char* out) { return getUTList(4, out); }
int getUTList5(const char*, char* out) { return getUTList(5, out); }
int getUTList6(const char*, char* out) { return getUTList(6, out); }
int getUTList7(const char*, char* out) { return getUTList(7, out); }
int getUTList8(const char*, char* out) { return getUTList(8, out); }

// Links each field name to its getter and setter. SetPelivoxInfo skips a null setter and still
// reports success, so updates to fields such as Ver and Name are ignored. The T and F rows with a
// number are not listed here; they are recognised by pattern after the lookup.
const FIELD_PROCESSOR_DESC pelivoxFieldTable[] = {
    {"DfltJitBuf", getDfltJitBuf, setDfltJitBuf, nullptr},
    {"RegMode", getURegMode, setURegMode, nullptr},
    {"Descr", getDescrip, nullptr, nullptr},
    {"Ver", getVer, nullptr, nullptr},
    {"servicestatus", getPelivoxServiceStatus, setPelivoxServiceStatus, nullptr},
    {"Name", getName, nullptr, nullptr},
    {"RegPasswd", getURegPasswd, setURegPasswd, nullptr},
    {"AutoAssignDn", getUAutoAssignDnMode, setUAutoAssignDnMode, nullptr},
    {"Logo", getULogo, setULogo, nullptr},
    {"LogFile", getULogFile, setULogFile, nullptr},
    {"HVOAddr1", getVORXAddr1, setVORXAddr1, nullptr},
    {"HVOPort1", getVORXPort1, setVORXPort1, nullptr},
    {"HVORetry1", getVORXRetry1, setVORXRetry1, nullptr},
    {"HVOIdStr", getVORXIdStr, setVORXIdStr, nullptr},
    {"DefCodec", getUDefCodec, setUDefCodec, nullptr},
    {"DesiredG729PayloadSize", getDesiredG729PayloadSize, setDesiredG729PayloadSize, nullptr},
    {"DesiredG723PayloadSize", getDesiredG723PayloadSize, setDesiredG723PayloadSize, nullptr},
    {"DesiredG711PayloadSize", getDesiredG711PayloadSize, setDesiredG711PayloadSize, nullptr},
    {"DeReg", nullptr, handleUDeReg, nullptr},
    {"DnLd", nullptr, handleUDnLd, nullptr},
    {"TList1", getUTList1, dummySetProc, nullptr},
    {"TList2", getUTList2, dummySetProc, nullptr},
    {"TList3", getUTList3, dummySetProc, nullptr},
    {"TList4", getUTList4, dummySetProc, nullptr},
    {"TList5", getUTList5, dummySetProc, nullptr},
    {"TList6", getUTList6, dummySetProc, nullptr},
    {"TList7", getUTList7, dummySetProc, nullptr},
    {"TList8", getUTList8, dummySetProc, nullptr},
    {"HVOAction1", getVORXAction1, setVORXAction1, nullptr},
    {"DeregDnVal", dummyGetProc, setDeregDNVal, nullptr},
    {"ReSync", dummyGetProc, setVORXReSync, nullptr},
    {"FList", GetFeatureList, dummySetProc, nullptr},
    {"Del", dummyGetProc, deleteFeature, nullptr},
    {"RHDP", dummyGetProc, ResetHotDeskingPswd, nullptr},
    {"F#", dummyGetProc, AddFeature, nullptr},
    {"NONE", nullptr, nullptr, nullptr},
};
constexpr std::size_t kRows = sizeof pelivoxFieldTable / sizeof pelivoxFieldTable[0];
// Counts the closing NONE row too, so adding or removing a field means changing this number as
// well.
static_assert(kRows == 36);


}  // namespace

const char* VorxKey() { return T(339); }

// Cuts the text to kOut - 1 characters, so out must have room for kOut bytes. Passing the text as
// an argument of "%s" keeps a percent sign in it from being read as a format.
void Put(char* out, const std::string& text) {
  if (out == nullptr) return;
  std::snprintf(out, kOut, "%s", text.c_str());
}

bool isNumberedField(const char* field, char letter, int* number) {
  if (field == nullptr || field[0] != letter) return false;
  int value = 0;
  char tail = 0;
  // The extra %c catches trailing characters: "T7" converts one item, while "T7x" converts two and
  // is refused.
  if (std::sscanf(field + 1, "%d%c", &value, &tail) != 1) return false;
  char again[32];
  // Printing the number again and comparing allows one spelling per row. sscanf alone would also
  // take "T07", "T+7" and "T 7", which all print back as "T7".
  std::snprintf(again, sizeof again, "%c%d", letter, value);
  if (std::strcmp(again, field) != 0) return false;
  *number = value;
  return true;
}

// Passes the set threshold to the model, once per process. The flag is raised before the read, so
// a missing or malformed threshold is not tried again and the model keeps its own default.
void handleUInit(const char* record) {
  if (first_call_done) return;
  first_call_done = true;
  SSInfo info;
  char text[kOut] = {};
  long threshold = 0;
  if (info.isOK() && info.getValue(record, "Threshold4All", text, sizeof text) > 0 && ReadNumber(text, &threshold))
    model().setThresholdForAll(static_cast<int>(threshold));
}

// Lists rows from..to, stopping at count. For 13 to 24 with 14 rows it writes "T13,T14"; when from
// lies past count the text is empty.
void genTListValFor(char* out, int from, int to, int count) {
  std::string list;
  for (int row = from; row <= to && row <= count; ++row) {
    if (!list.empty()) list += ',';
    list += "T" + std::to_string(row);
  }
  Put(out, list);
}

}  // namespace voicecfg

using namespace voicecfg;

VOICECFG_EXPORT int GetProc1(const char* record, const char* field, char* buffer) {
  int result = 1;
  FunctionTrace trace(0, &result, "ss", record, field);
  result = handleStdFlds(record, field, buffer);
  // Whatever handleStdFlds reports, callers see this one error for a field it cannot deliver.
  if (result <= 0) result = VCFG_ERR(4, 1);
  return result;
}

VOICECFG_EXPORT int SetProc1(const char*, const char*, char*) {
  int result = VCFG_ERR(4, 2);
  FunctionTrace trace(2, &result, "");
  return result;
}

namespace {
// Returns false for names it does not recognise and leaves result alone, so GetRecordField can
// tell an unknown field from a numbered row whose getter failed.
bool NumberedPelivoxRow(const char* field, char* buffer, int* result) {
  int number = 0;
  if (isNumberedField(field, 'T', &number)) {
    *result = getUTermInfo(number, buffer);
  } else if (isNumberedField(field, 'F', &number)) {
    *result = getFeatureInfo(number, buffer);
  } else {
    return false;
  }
  return true;
}
}  // namespace

VOICECFG_EXPORT int GetPelivoxInfo(const char* record, const char* field, char* buffer) {
  int result = 1;
  FunctionTrace trace(3, &result, "ss", record, field);
  if (buffer == nullptr || field == nullptr) return result = VCFG_ERR(4, 5);
  result = GetRecordField(pelivoxFieldTable, record, field, buffer, NumberedPelivoxRow, VCFG_ERR(4, 5));
  return result;
}

VOICECFG_EXPORT int SetPelivoxInfo(const char* record, const char* field, char* buffer) {
  int result = 1;
  // The new value is left out of the trace arguments, as buffer may carry a registration password.
  FunctionTrace trace(4, &result, "s", field);
  if (buffer == nullptr || field == nullptr) return result = VCFG_ERR(4, 5);
  // Must come before the isValidPvoxDN call below, so that the model has its threshold before it
  // is asked about sets.
  handleUInit(record);
  int number = 0;
  int row_number = 0;
  // The order decides the meaning of a name: first the fixed fields, then T rows and names of
  // listed sets, and whatever remains is taken as a feature. A new fixed field therefore hides a
  // feature of the same name.
  if (const FIELD_PROCESSOR_DESC* row = FindFieldRow(pelivoxFieldTable, field); row != nullptr) {
    if (row->setProc != nullptr) result = row->setProc(record, buffer);
  } else if (isNumberedField(field, 'T', &number) || model().isValidPvoxDN(field, &row_number) == 1) {
    // Neither the row number nor the DN is passed on; setUTermInfo has to find the set from the
    // text itself.
    result = setUTermInfo(buffer);
  } else {
    result = setFeatureInfo(field, buffer);
  }
  return result;
}

// Nothing is left to apply, because the setters write to the registry and call VORX at once.
VOICECFG_EXPORT int ApplyPelivoxInfo(const char*, const char*, char*) { return 1; }

namespace {
// The constructor attribute runs Attach when the library is loaded, before a caller can reach the
// exports.
__attribute__((constructor)) void Attach();
void Attach() {
  attachLibrary({kModule, 0x100000, 20}, reinterpret_cast<const void*>(&Attach));
  // Creates the process-wide gateway client at load time rather than at the first terminal
  // request.
  cZoltInterface::instance();
}
}  // namespace

// The H.323 gateway service's record: its service fields, the terminals'
// defaults and the terminal rows, read from the block it shares with us and
// changed through its request area.

#include <arpa/inet.h>
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fields.h"

namespace voicecfg {

int getServiceStatusOf(const char* group, const char* service, char* out);
int setServiceStatusOf(const char* group, const char* service, const char* text);

namespace {

constexpr char kGroup[] = "VoIP";
constexpr char kService[] = "OrvaneVoIPGateway";
constexpr char kNotReached[] = "";

struct StatusText {
  int value;
  const char* text;
};
constexpr StatusText kStatusTexts[] = {
    {100, "Out Of Service"}, {1000, "Out Of Service"}, {1001, "Registered"},
    {1010, "Starting"},      {1011, "Registered-Starting"}, {1020, "Unregistered"},
    {1021, "Idle"},          {1030, "Unregistered-Busy"},   {1031, "Busy"},
};

// Turns the numeric status text into words, "1001" into "Registered". Text that is no number or
// has no row falls back to the first row, so that row must stay an out-of-service one.
const char* StatusOf(const char* status) {
  const int value = std::atoi(status);
  for (const auto& row : kStatusTexts)
    if (row.value == value) return row.text;
  return kStatusTexts[0].text;
}

int getServiceName(const char*, char* out) {
  Put(out, "VoIP Gateway");
  return 1;
}
int getServiceDesc(const char*, char* out) {
  Put(out, "H.323 Voice Over IP Gateway");
  return 1;
}
// A failed or empty registry read is not passed on: the field then shows the substitute text and
// still reports success.
int getServiceVer(const char*, char* out) {
  if (getRegStrVal(RegRoot::LocalMachine, "SOFTWARE\\Quorel Networks\\ZOLT", "CurrentVersion", out, 64) <= 0)
    Put(out, T(121));
  return 1;
}
int getServiceState(const char*, char* out) { return getServiceStatusOf(kGroup, kService, out); }
int setServiceState(const char*, char* text) { return setServiceStatusOf(kGroup, kService, text); }

// The defaults live in the block; while the service is away nothing of it
// can be read or changed, and the field says so.
int GetGatewayDefault(bool codec, char* out) {
  // The sizes match the 32 bytes that getDefaults writes to each buffer. Both defaults are
  // fetched, and the flag picks the one to show.
  char codec_text[32] = {}, jitter_text[32] = {};
  const int rc = cZoltInterface::instance().getDefaults(codec_text, jitter_text);
  if (rc != 0) return displayError(rc);
  Put(out, codec ? codec_text : jitter_text);
  return 1;
}
int SetGatewayDefault(bool codec, const char* text) {
  // At most 31 characters, which leaves room for the terminator in the 32-byte buffers used for
  // reading back. Empty text is refused because sendRequest takes it as "leave this default
  // alone".
  if (text == nullptr || text[0] == '\0' || std::strlen(text) > 31) return VCFG_ERR(5, 95);
  const int rc = cZoltInterface::instance().sendRequest(gateway::kSettings, nullptr, codec ? text : kNotReached,
                                                        codec ? kNotReached : text);
  if (!validResult(rc)) return displayError(rc);
  return 1;
}
int getDefCodec(const char*, char* out) { return GetGatewayDefault(true, out); }
int setDefCodec(const char*, char* text) { return SetGatewayDefault(true, text); }
int getDefJitBuf(const char*, char* out) { return GetGatewayDefault(false, out); }
int setDefJitBuf(const char*, char* text) { return SetGatewayDefault(false, text); }

// Each list names a window of 40 terminals, numbered from 1: list 1 covers 1 to 40, list 2 covers
// 41 to 80 and list 4 ends at 160. Asking for the count also refreshes a stale cache.
int HTList(int list, char* out) {
  genTListValFor(out, 40 * (list - 1) + 1, 40 * list, model().numEntriesOf(kTerminals));
  return 5;
}
int getHTList1(const char*, char* out) { return HTList(1, out); }
int getHTList2(const char*, char* out) { return HTList(2, out); }
int getHTList3(const char*, char* out) { return HTList(3, out); }
int getHTList4(const char*, char* out) { return HTList(4, out); }

// The first column names the terminal. The lookup refreshes the cache and yields the row that
// delH323Entry needs, so it has to come first.
int handleHDel(const char*, char* text) {
  TokenList columns(text != nullptr ? text : "");
  int row = -1;
  if (columns[0] == nullptr || model().isValidH323Name(columns[0], &row) != 1) return VCFG_ERR(6, 86);
  return model().delH323Entry(columns[1], row);
}

// A null getter or setter marks a direction the field does not offer. SetH323Info answers 1 for a
// field without a setter and changes nothing.
const FIELD_PROCESSOR_DESC h323FieldTable[] = {
    {"ServiceName", getServiceName, nullptr, nullptr},
    {"ServiceStatus", getServiceState, setServiceState, nullptr},
    {"ServiceVer", getServiceVer, nullptr, nullptr},
    {"ServiceDescr", getServiceDesc, nullptr, nullptr},
    {"defCodec", getDefCodec, setDefCodec, nullptr},
    {"defJitBuf", getDefJitBuf, setDefJitBuf, nullptr},
    {"TList1", getHTList1, nullptr, nullptr},
    {"TList2", getHTList2, nullptr, nullptr},
    {"TList3", getHTList3, nullptr, nullptr},
    {"TList4", getHTList4, nullptr, nullptr},
    {"Del", nullptr, handleHDel, nullptr},
    {"NONE", nullptr, nullptr, nullptr},
};


// Takes an index from 0. The count must be asked for first, because that call reloads a stale list
// and sets the error code tested next; getH323TermInfoAt itself does not reload.
int getHTermInfo(int index, char* out) {
  TermInfoCache& cache = model();
  const int count = cache.numEntriesOf(kTerminals);
  if (cache.getErrCode() <= 0) return cache.getErrCode();
  if (index < 0 || index >= count) return VCFG_ERR(6, 88);
  const H323_TERM_ENTRY* entry = cache.getH323TermInfoAt(index);
  if (entry == nullptr) return VCFG_ERR(6, 89);
  char address[INET_ADDRSTRLEN] = "0.0.0.0";
  if (entry->ipAddr != 0) {
    in_addr in{};
    in.s_addr = entry->ipAddr;
    ::inet_ntop(AF_INET, &in, address, sizeof address);
  }
  // The terminal's password is never shown.
  char text[kOut];
  // Writes six columns: name, DN, mask, address, status and codec. An update needs a seventh, the
  // jitter buffer, so a row read here cannot be sent back as it stands. The mask appears only when
  // a password is set.
  std::snprintf(text, sizeof text, "%s,%d,%s,%s,%.16s,%s", entry->Name, entry->DN,
                entry->passwd[0] != '\0' ? kPasswordMask : "", address, StatusOf(entry->Status), entry->codec);
  Put(out, text);
  return 5;
}

}  // namespace

}  // namespace voicecfg

using namespace voicecfg;

namespace {
// Field numbers start at 1 and indexes at 0, so "T1" reads row 0. On false, the result is left
// untouched.
bool NumberedTerminalRow(const char* field, char* buffer, int* result) {
  int number = 0;
  if (!isNumberedField(field, 'T', &number) || number < 1) return false;
  *result = getHTermInfo(number - 1, buffer);
  return true;
}
}  // namespace

VOICECFG_EXPORT int GetH323Info(const char* record, const char* field, char* buffer) {
  int result = 1;
  FunctionTrace trace(3, &result, "ss", record, field);
  if (buffer == nullptr || field == nullptr) return result = VCFG_ERR(4, 80);
  result = GetRecordField(h323FieldTable, record, field, buffer, NumberedTerminalRow, VCFG_ERR(4, 80));
  return result;
}

// The field decides the action: a name in the table runs its setter, the name of a known terminal
// updates that terminal, and any other name adds one from the buffer. Table names are tried first,
// so they take precedence over terminals of the same name.
VOICECFG_EXPORT int SetH323Info(const char* record, const char* field, char* buffer) {
  int result = 1;
  // The trace is given the field name but not the buffer, which can carry a terminal's password.
  FunctionTrace trace(4, &result, "s", field);
  if (buffer == nullptr || field == nullptr) return result = VCFG_ERR(4, 80);
  handleUInit(record);
  int row = -1;
  if (const FIELD_PROCESSOR_DESC* found = FindFieldRow(h323FieldTable, field); found != nullptr) {
    if (found->setProc != nullptr) result = found->setProc(record, buffer);
  } else if (model().isValidH323Name(field, &row) == 1) {
    result = model().updateH323Entry(buffer, row);
  } else {
    result = model().addH323Entry(buffer);
  }
  return result;
}

// Changes to terminals and defaults are sent to the gateway by SetH323Info itself, so they leave
// nothing to apply here.
VOICECFG_EXPORT int ApplyH323Info(const char*, const char*, char*) { return 1; }

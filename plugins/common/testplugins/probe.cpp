// A plug-in of the smallest kind: a field table over subsys.cfg records,
// traced under its own identity.

#include <cstdio>
#include <cstring>

#include "plugins/plugin.h"

namespace {

// The buffer must have room for kFieldValueMax + 1 bytes, since that size is passed on and the
// caller states none.
int GetColor(const char* record, char* buffer) {
  SSInfo info;
  return info.getValue(record, "Color", buffer, kFieldValueMax + 1);
}

int SetColor(const char* record, char* buffer) {
  SSInfo info;
  return info.setValue(record, "Color", buffer);
}

// Up to eight characters pass: "darkblue" (8) answers 1, while "turquoise" (9) answers error (5,1)
// and ProbeSetInfo then stores nothing.
int VerifyColor(const char*, char* buffer) { return std::strlen(buffer) <= 8 ? 1 : ZDR_ERR(PROBE_MODULE, 5, 1); }

int SetPin(const char* record, char* buffer) {
  int result = 1;
  FunctionTrace trace(7, &result, "s*", record, buffer);
  SSInfo info;
  result = info.setValue(record, "Pin", buffer);
  return result;
}

// Lets a test change a record's service name while a host runs.
int SetServiceName(const char* record, char* buffer) {
  SSInfo info;
  return info.setValue(record, "ServiceName", buffer);
}

const FIELD_PROCESSOR_DESC kTable[] = {
    {"ServiceName", dummyGetProc, SetServiceName, nullptr},
    {"Color", GetColor, SetColor, VerifyColor},
    {"Pin", dummyGetProc, SetPin, nullptr},
    {"Descr", getDescr, dummySetProc, dummyVerifyProc},
    {"NULL", nullptr, nullptr, nullptr},
};

int Dispatch(SSPROC_TYPE mode, const char* record, const char* field, char* buffer) {
  int result = 1;
  // The trace is given the address of result, so result is declared first and outlives it. Verify
  // and set calls share number 2.
  FunctionTrace trace(mode == ssGetProc ? 1 : 2, &result, "ss", record, field);
  if (mode == ssGetProc && handleStdFlds(record, field, buffer) > 0) return result;
  SSInfo info;
  char fields[kFieldValueMax + 1];
  // The order matters: fields has no contents until getFields answers above 0, so fieldListed has
  // to come last.
  if (!info.isOK() || info.getFields(record, fields, sizeof fields) <= 0 || !fieldListed(fields, field)) {
    result = ZDR_ERR(PROBE_MODULE, 4, 59);
    return result;
  }
  result = runFieldRow(kTable, sizeof kTable / sizeof kTable[0], mode, record, field, buffer);
  return result;
}

// Runs as the library is loaded, before a host can call an exported function. Its own address is
// passed as one that lies inside this library.
__attribute__((constructor)) void Attach() {
  attachLibrary({PROBE_MODULE, PROBE_TRACE_BIT, PROBE_TRACE_MODULE}, reinterpret_cast<const void*>(&Attach));
}

}  // namespace

KVT_PLUGIN_EXPORT int ProbeGetInfo(const char* record, const char* field, char* buffer) {
  return Dispatch(ssGetProc, record, field, buffer);
}

KVT_PLUGIN_EXPORT int ProbeSetInfo(const char* record, const char* field, char* buffer) {
  // Verification is a full Dispatch of its own, field list check included. When it fails, its code
  // is the answer and the set pass never starts.
  const int verified = Dispatch(ssVerifyProc, record, field, buffer);
  return IS_SUCCESS(verified) ? Dispatch(ssSetProc, record, field, buffer) : verified;
}

// The library's own trace mask, as text.
KVT_PLUGIN_EXPORT int ProbeTraceFlags(const char*, const char*, char* buffer) {
  std::snprintf(buffer, kFieldValueMax + 1, "0x%08X", static_cast<unsigned>(traceFlags));
  return 1;
}

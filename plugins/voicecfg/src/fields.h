#pragma once
// What VOICECFG's field units share.

#include <cstddef>
#include <cstdint>
#include <string>

#include <strings.h>

#include "model.h"
#include "plugins/plugin.h"

#define VOICECFG_EXPORT KVT_PLUGIN_EXPORT

namespace voicecfg {

inline constexpr std::size_t kOut = kFieldValueMax + 1;

const char* VorxKey();
void Put(char* out, const std::string& text);
// "T%d" / "F%d": the number when the field is exactly what the format
// writes for it (no sign, no leading zero).
bool isNumberedField(const char* field, char letter, int* number);

// The first row of a field table (terminator included) whose name is the
// field's without regard to case; null when none is.
template <std::size_t N>
const FIELD_PROCESSOR_DESC* FindFieldRow(const FIELD_PROCESSOR_DESC (&table)[N], const char* field) {
  for (const auto& row : table)
    if (field != nullptr && ::strcasecmp(row.field, field) == 0) return &row;
  return nullptr;
}

// The first call of the library reads the record's Threshold4All.
void handleUInit(const char* record);

// Serves a field that no table row names (a numbered row); false when the
// field is none of those.
using NumberedGet = bool (*)(const char* field, char* buffer, int* result);

// The get of a record's field: the standard fields first, then the table's
// row, then a numbered row; `unknown` for anything else.
template <std::size_t N>
int GetRecordField(const FIELD_PROCESSOR_DESC (&table)[N], const char* record, const char* field, char* buffer,
                   NumberedGet numbered, int unknown) {
  handleUInit(record);
  int result = handleStdFlds(record, field, buffer);
  if (result > 0) return result;
  if (const FIELD_PROCESSOR_DESC* row = FindFieldRow(table, field); row != nullptr) {
    buffer[0] = '\0';
    return row->getProc != nullptr ? row->getProc(record, buffer) : 1;
  }
  if (numbered(field, buffer, &result)) return result;
  return unknown;
}

// Rows of a list: "T%d" from `from` to min(to, count), joined by commas.
void genTListValFor(char* out, int from, int to, int count);

// Set rows and per-DN settings.
int getUTermInfo(int number, char* out);
int setUTermInfo(const char* text);
int getUDefCodec(const char*, char* out);
int setUDefCodec(const char*, char* text);
int getDfltJitBuf(const char*, char* out);
int setDfltJitBuf(const char*, char* text);
int handleUDeReg(const char*, char* text);
int handleUDnLd(const char*, char* text);
int setDeregDNVal(const char*, char* text);
int ResetHotDeskingPswd(const char*, char* text);
int getUTList(int list, char* out);

// Feature table.
int GetFeatureList(const char*, char* out);
int getFeatureInfo(int number, char* out);
int setFeatureInfo(const char* field, const char* text);
int AddFeature(const char*, char* text);
int deleteFeature(const char*, char* text);

}  // namespace voicecfg

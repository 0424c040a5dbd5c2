/*
 * Looks a field up by name, in a record's comma-separated list or in a plug-in's row table, and
 * runs the function the mode picks.
 */
#include <strings.h>

#include "plugins/plugin.h"

bool fieldListed(const char* fields_list, const char* field) {
  return field != nullptr && TokenList(fields_list, ",").hasMatch(field);
}

int runFieldRow(const FIELD_PROCESSOR_DESC* table, std::size_t rows, SSPROC_TYPE mode, const char* record,
                const char* field, char* buffer) {
  if (table == nullptr || field == nullptr) return 1;
  for (std::size_t i = 0; i < rows; ++i) {
    const FIELD_PROCESSOR_DESC& row = table[i];
    // A null name, as in a terminator row, is passed over before strcasecmp could read it.
    if (row.field == nullptr || ::strcasecmp(row.field, field) != 0) continue;
    FieldProc proc = mode == ssGetProc ? row.getProc : mode == ssSetProc ? row.setProc
                                                   : mode == ssVerifyProc ? row.verifyProc : nullptr;
    return proc == nullptr ? 1 : proc(record, buffer);
  }
  return 1;
}

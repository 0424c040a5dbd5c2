/*
 * Looks texts up by index, checking both bounds before the table is touched.
 */
#include "zdrstrings/zdrstrings.h"

#include "table.h"

extern "C" __attribute__((visibility("default"))) const char* getZDRStr(int index) {
  static const char kEmpty[] = "";
  if (index < 0 || index >= zdrstrings::kCount) return kEmpty;
  return zdrstrings::kTable[index];
}

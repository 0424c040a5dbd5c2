#pragma once
// The fixed texts of the configuration plug-ins (registry paths, value
// names, record and field names, state words), by index.

extern "C" {

// The text of entry `index` (0 to 509), or "" outside the table; never
// null. The text is constant and lives as long as the library; the same
// index always gives the same pointer.
const char* getZDRStr(int index);

}  // extern "C"

// A scope's data file as an import reads it: any text is either accepted
// whole or refused with the line at fault named.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "exim.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  std::string problem;
  if (!kvt::leasecfg::CheckImportText(text, 0x0A010100, &problem) && problem.compare(0, 5, "line ") != 0)
    std::abort();
  return 0;
}

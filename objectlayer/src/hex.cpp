#include "objectlayer/hex.h"

#include <cinttypes>
#include <cstdio>

namespace QOL {

std::ostream& operator<<(std::ostream& out, Hex8 hex) {
  char text[24];
  std::snprintf(text, sizeof text, "%08" PRIX64, hex.value);
  return out << text;
}

}  // namespace QOL

/*
 * Streams a Hex8 by passing its value to HexNumber with 8.
 */
#include "objectlayer/hex.h"

#include "platform/bytes.h"

namespace QOL {

std::ostream& operator<<(std::ostream& out, Hex8 hex) {
  return out << kvt::bytes::HexNumber(hex.value, 8);
}

}  // namespace QOL

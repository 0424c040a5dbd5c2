/*
 * Holds the one Host object, built on the first call.
 */
#include "host.h"

namespace kvt::leasecfg {

Host& TheHost() {
  static Host host;
  return host;
}

}  // namespace kvt::leasecfg

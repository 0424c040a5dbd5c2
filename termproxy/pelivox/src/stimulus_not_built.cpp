// Set message handling is not built: no call exists, nothing is reported.

#include "termproxy/pelivox/stimulus.h"

namespace kvt::vorx {

void ReleaseCall(int) {}

}  // namespace kvt::vorx

#include "mediaserver/resources/pending_requests.h"

namespace kvt::zbm {

// Not built yet: no request is ever left waiting on the resource manager,
// so there is nothing to time out.
void AsyncRequestTimerTick() {}

}  // namespace kvt::zbm

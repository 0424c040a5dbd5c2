#include "mediaserver/media/t38_unload.h"

namespace kvt::zbm {

// Not built yet: no media channel loads a T.38 task, so none waits to be
// unloaded.
void T38UnloadTimerTick() {}

}  // namespace kvt::zbm

#pragma once
// The main thread's message queue: the 500-ms timer and the close that ends
// the run come through it. Any thread may post to it; app/ runs it (or a
// window front-end drives it through Fd and DispatchPending).

#include "platform/msgloop.h"

namespace kvt::zbm {

msgloop::MessageLoop& MainLoop();
// Posts the close message: the window is destroyed and the run ends. From any
// thread.
void MainWndPostClose();

}  // namespace kvt::zbm

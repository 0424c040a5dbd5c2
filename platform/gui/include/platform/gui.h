#pragma once
// What every Qt front-end of ours does alike: see whether a display opens
// before Qt tries (Qt ends the process when it does not), open the
// application, and drive the program's message queue inside Qt's event loop.

#include <cstdint>
#include <memory>

#include "platform/msgloop.h"

class QApplication;

namespace kvt::gui {

// Whether a display opens: an X server that accepts us, or a Qt platform
// other than xcb named in QT_QPA_PLATFORM.
bool DisplayAvailable();

// The application when a display opens, else null. Once per process. The
// run ends through the queue's quit, never because the last window closed.
std::unique_ptr<QApplication> OpenApplication(int& argc, char** argv);

// Drives `loop` with `handler` inside Qt's event loop until the queue quits;
// the quit code.
std::uint32_t RunQueue(msgloop::MessageLoop& loop, const msgloop::Handler& handler);

}  // namespace kvt::gui

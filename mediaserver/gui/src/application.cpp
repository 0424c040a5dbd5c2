/*
 * Hands the program's main queue and the caller's handler to the platform's loop.
 */
#include "mediaserver/core/main_queue.h"
#include "mediaserver/gui/qt_ui.h"
#include "platform/gui.h"

namespace kvt::zbm::gui {

std::uint32_t QtUi::Run(const msgloop::Handler& handler) { return kvt::gui::RunQueue(MainLoop(), handler); }

}  // namespace kvt::zbm::gui

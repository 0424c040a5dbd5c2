#include "platform/gui.h"

#include <QApplication>
#include <QSocketNotifier>

#include <xcb/xcb.h>

#include <cstdlib>
#include <optional>
#include <string_view>

namespace kvt::gui {

bool DisplayAvailable() {
  // A platform named outright (offscreen, for instance) needs no X server.
  if (const char* platform = std::getenv("QT_QPA_PLATFORM"); platform != nullptr && *platform != '\0' &&
                                                              !std::string_view(platform).starts_with("xcb"))
    return true;
  // Ask the X server first, with the same authority Qt would use.
  xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
  const bool open = xcb_connection_has_error(connection) == 0;
  xcb_disconnect(connection);
  return open;
}

std::unique_ptr<QApplication> OpenApplication(int& argc, char** argv) {
  if (!DisplayAvailable()) return nullptr;
  auto app = std::make_unique<QApplication>(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  return app;
}

std::uint32_t RunQueue(msgloop::MessageLoop& loop, const msgloop::Handler& handler) {
  QSocketNotifier notifier(loop.Fd(), QSocketNotifier::Read);
  auto dispatch = [&] {
    if (std::optional<std::uint32_t> code = loop.DispatchPending(handler)) QApplication::exit(static_cast<int>(*code));
  };
  QObject::connect(&notifier, &QSocketNotifier::activated, &notifier, dispatch);
  // What was posted before the loop started runs without waiting for a wake.
  QMetaObject::invokeMethod(&notifier, dispatch, Qt::QueuedConnection);
  return static_cast<std::uint32_t>(QApplication::exec());
}

}  // namespace kvt::gui

// vorx [--service | --window] [ZebManager host]

#include "termproxy/app/vorx.h"

#ifdef KVT_VORX_QT
#include <QApplication>

#include <memory>

#include "termproxy/app/console.h"
#include "termproxy/config/config.h"
#include "platform/gui.h"
#include "termproxy/gui/trace_window.h"
#endif

int main(int argc, char** argv) {
#ifdef KVT_VORX_QT
  namespace gui = kvt::vorx::gui;
  std::unique_ptr<QApplication> app;
  // Declared after the application so that it is destroyed before it. The callbacks below hold
  // both by reference, which works because these locals live until VorxMain has returned.
  std::unique_ptr<gui::TraceWindow> window;
  kvt::vorx::WindowFrontEnd front;
  front.open = [&] {
    app = kvt::gui::OpenApplication(argc, argv);
    // False leaves the window unmade and no view added to the trace.
    if (!app) return false;
    gui::TraceWindowOptions options;
    options.title = kvt::vorx::kWindowTitle;
    options.version = kvt::vorx::kVersion;
    options.run_line = [](const std::string& line) { kvt::vorx::RunCommandLineIntoTrace(line); };
    window = std::make_unique<gui::TraceWindow>(std::move(options));
    kvt::vorx::AddTraceView(window.get());
    window->show();
    return true;
  };
  front.run = gui::RunMainQueue;
  front.close = [&] {
    // The view is taken out before the window is destroyed, so the trace never holds a pointer to
    // a dead window.
    kvt::vorx::RemoveTraceView(window.get());
    window.reset();
  };
  kvt::vorx::SetWindowFrontEnd(std::move(front));
#endif
  return kvt::vorx::VorxMain(argc, argv);
}

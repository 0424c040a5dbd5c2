// zebmanager: the media channel server.

#include <malloc.h>

#include <memory>

#include "mediaserver/app/main_window.h"
#include "platform/service.h"

#ifdef KVT_ZBM_QT
#include <QApplication>

#include "mediaserver/gui/qt_ui.h"
#include "platform/gui.h"
#include "mediaserver/gui/stats_wiring.h"

namespace {

// The Qt window where a display opens, unless we run as a service (which
// makes no application at all) or only print the usage.
bool WantsWindow(int argc, char** argv) {
  kvt::service::CommandLine command_line;
  return kvt::service::ParseCommandLine(argc, argv, true, &command_line) == 0 && command_line.args.empty() &&
         command_line.mode != kvt::service::RunMode::kService;
}

}  // namespace
#endif

int main(int argc, char** argv) {
  // Memory creeps under load with an arena per thread, as the pieces that the
  // pipe threads and the switch link's threads hand one another strand across
  // them; two arenas hold it. The mapping threshold is glibc's default held
  // fixed (it would rise), so that a log burst's buffer goes back when freed.
  mallopt(M_ARENA_MAX, 2);
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
#ifdef KVT_ZBM_QT
  namespace gui = kvt::zbm::gui;
  std::unique_ptr<QApplication> app;
  std::unique_ptr<gui::QtUi> ui;
  if (WantsWindow(argc, argv)) app = kvt::gui::OpenApplication(argc, argv);
  if (app) {
    kvt::service::CommandLine command_line;
    kvt::service::ParseCommandLine(argc, argv, true, &command_line);
    ui = std::make_unique<gui::QtUi>(
        gui::QtUiOptions{kvt::zbm::WindowTitle, command_line.mode == kvt::service::RunMode::kWindow});
    gui::QtUi* u = ui.get();
    kvt::zbm::FrontEnd front;
    front.create = [u](bool show) { return u->Create(show); };
    front.show = [u] { u->Show(); };
    front.destroy = [u] { u->Destroy(); };
    front.message_box = [u](const std::string& text, const std::string& title) { u->MessageBox(text, title); };
    front.shell_needs_polling = [u] { return u->ShellNeedsPolling(); };
    front.tray_poll = [u] { u->TrayPoll(); };
    front.tray_add = [u] { return u->TrayAdd(); };
    front.tray_remove = [u] { return u->TrayRemove(); };
    front.run = [u](const kvt::msgloop::Handler& handler) { return u->Run(handler); };
    kvt::zbm::SetFrontEnd(std::move(front));
    gui::StatsDialogWire();
  }
  const int status = kvt::service::ExitStatus(kvt::zbm::ZbmMain(argc, argv));
  kvt::zbm::SetFrontEnd({});
  gui::StatsDialogUnwire();
  ui.reset();
  return status;
#else
  return kvt::service::ExitStatus(kvt::zbm::ZbmMain(argc, argv));
#endif
}

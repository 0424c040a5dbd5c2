// VORX's log lines per second with the trace window shown on a real display,
// as a ratio to the same lines with no window (a service's hidden trace).
// A worker thread logs, as the sets' threads do; the main thread runs the
// main window's queue, inside Qt's event loop when the window is shown. A
// round ends when the last line is logged and the window shows it.
//
//   vorx_window_bench [LINES] [ROUNDS]   (default 40000 and 5)
//
// Started without a display it runs itself under xvfb-run.

#include <QApplication>
#include <QPlainTextEdit>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "load_rounds.h"
#include "platform/msgloop.h"
#include "termproxy/app/vorx.h"
#include "termproxy/diag/log.h"
#include "termproxy/diag/trace.h"
#include "termproxy/gui/trace_window.h"
#include "testsupport/temp_root.h"

namespace {

namespace vorx = kvt::vorx;
using Clock = std::chrono::steady_clock;

// Lines per second of one round.
double Round(int lines, vorx::gui::TraceWindow* window) {
  vorx::ResetTraceForTest();
  vorx::OpenTraceWindow();
  vorx::SetShowState(window != nullptr ? vorx::kShowNormal : vorx::kShowHidden);
  if (window != nullptr) vorx::AddTraceView(window);
  const std::string last = "line " + std::to_string(lines - 1) + " of the bench";
  const Clock::time_point start = Clock::now();
  std::thread worker([lines] {
    for (int i = 0; i < lines; ++i) {
      const std::string line = "line " + std::to_string(i) + " of the bench\r\n";
      vorx::LogMessage(line.c_str(), vorx::kSevInfo);
    }
    vorx::MainWindow().Quit(0);
  });
  if (window != nullptr) {
    vorx::gui::RunMainQueue(vorx::MainWndProc);
    // What the queue asked for before the quit is shown by now; wait for the
    // last line all the same, so the figure never counts a line not shown.
    while (!window->trace()->toPlainText().contains(QString::fromStdString(last)))
      QApplication::processEvents(QEventLoop::AllEvents, 10);
  } else {
    vorx::MainWindow().Run(vorx::MainWndProc);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  worker.join();
  if (window != nullptr) vorx::RemoveTraceView(window);
  vorx::CloseTraceWindow();
  return lines / seconds;
}

}  // namespace

int main(int argc, char** argv) {
  const int lines = argc > 1 ? std::atoi(argv[1]) : 40000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  if (lines <= 0 || rounds <= 0) {
    std::fputs("usage: vorx_window_bench [LINES] [ROUNDS]\n", stderr);
    return 2;
  }
  kvt::testsupport::TempRoot root;
  vorx::RegisterVorxHandlers();
  vorx::MainWindow().Init();
  // The lines go to VORX.log as well as to the trace, as in a real run.
  if (vorx::RegisterLog() != 0) {
    std::fputs("vorx_window_bench: cannot open VORX.log\n", stderr);
    return 1;
  }
  QApplication app(argc, argv);
  vorx::gui::TraceWindowOptions options;
  options.version = vorx::kVersion;
  vorx::gui::TraceWindow window(std::move(options));
  window.show();
  QApplication::processEvents();

  // Interleaved, so that the machine's load falls on both alike.
  std::vector<double> service, shown;
  for (int r = 0; r < rounds; ++r) {
    service.push_back(Round(lines, nullptr));
    shown.push_back(Round(lines, &window));
  }
  const double s = kvt::bench::Median(service), w = kvt::bench::Median(shown);
  std::printf("VORX log lines per second, %d lines, median of %d rounds (platform %s)\n", lines, rounds,
              QGuiApplication::platformName().toStdString().c_str());
  std::printf("  --service (no window)  %12.0f\n", s);
  std::printf("  window shown           %12.0f\n", w);
  std::printf("  ratio window/service   %12.2f\n", w / s);
  vorx::UnregisterLog();
  return 0;
}

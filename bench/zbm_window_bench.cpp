// ZebManager's tree updates per second with 31 clients of 92 media items
// each, with the window shown on a real display, as a ratio to the same
// changes with no window (service mode, where only the model changes). One
// thread per client changes its items, as the pipe threads do; the GUI
// thread runs Qt's event loop meanwhile. A round ends when the window shows
// every item.
//
//   zbm_window_bench [PASSES] [ROUNDS]   (default 20 and 5: each pass
//                                         updates every item once)
//
// Started without a display it runs itself under xvfb-run.

#include <QApplication>
#include <QTreeWidget>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "load_rounds.h"
#include "mediaserver/core/log.h"
#include "mediaserver/gui/main_window.h"
#include "mediaserver/gui/qt_ui.h"
#include "mediaserver/server/client.h"
#include "mediaserver/tree/tree_model.h"
#include "testsupport/temp_root.h"

namespace {

namespace zbm = kvt::zbm;
using Clock = std::chrono::steady_clock;

constexpr int kClients = 31;
constexpr int kItems = 92;

int MediaText(char* buffer, std::size_t size, std::size_t index) {
  std::snprintf(buffer, size, "Media channel %zu", index + 1);
  return 0;
}

int ShownChildren(QTreeWidget* tree) {
  int n = 0;
  for (int i = 0; i < tree->topLevelItemCount(); ++i) n += tree->topLevelItem(i)->childCount();
  return n;
}

// Tree changes per second of one round: each client adds its items, updates
// each of them `passes` times and ends with them all in the tree.
double Round(int passes, zbm::gui::QtUi* ui) {
  zbm::TreeViewCreate();
  if (ui != nullptr) ui->Create(true);
  for (int c = 0; c < kClients; ++c) zbm::TreeClientAdd(&zbm::g_clients[static_cast<std::size_t>(c)]);
  std::atomic<int> running{kClients};
  const Clock::time_point start = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < kClients; ++c) {
    threads.emplace_back([c, passes, &running] {
      zbm::ClientRecord* client = &zbm::g_clients[static_cast<std::size_t>(c)];
      for (int i = 0; i < kItems; ++i) zbm::TreeResourceAdd(client, zbm::kTreeMedia, static_cast<std::uint32_t>(i));
      for (int p = 0; p < passes; ++p) {
        for (int i = 0; i < kItems; ++i)
          zbm::TreeResourceUpdate(client, zbm::kTreeMedia, static_cast<std::uint32_t>(i));
      }
      running.fetch_sub(1);
    });
  }
  if (ui != nullptr) {
    QTreeWidget* tree = ui->window()->tree();
    while (running.load() > 0 || ShownChildren(tree) != kClients * kItems)
      QApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  for (std::thread& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (ui != nullptr) ui->Destroy();
  zbm::TreeViewDestroy();
  return static_cast<double>(kClients) * kItems * (passes + 1) / seconds;
}

}  // namespace

int main(int argc, char** argv) {
  const int passes = argc > 1 ? std::atoi(argv[1]) : 20;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  if (passes < 0 || rounds <= 0) {
    std::fputs("usage: zbm_window_bench [PASSES] [ROUNDS]\n", stderr);
    return 2;
  }
  kvt::testsupport::TempRoot root;
  zbm::LogOpen();
  zbm::ClientTableInit();
  zbm::TreeResourceTextSet(zbm::kTreeMedia, MediaText);
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  zbm::gui::QtUi ui(zbm::gui::QtUiOptions{[] { return std::string("ZebManager - 127.0.0.1"); }, true});

  // Interleaved, so that the machine's load falls on both alike.
  std::vector<double> service, shown;
  for (int r = 0; r < rounds; ++r) {
    service.push_back(Round(passes, nullptr));
    shown.push_back(Round(passes, &ui));
  }
  const double s = kvt::bench::Median(service), w = kvt::bench::Median(shown);
  std::printf("ZebManager tree updates per second, %d clients x %d items, %d passes, median of %d rounds (platform %s)\n",
              kClients, kItems, passes, rounds, QGuiApplication::platformName().toStdString().c_str());
  std::printf("  --service (no window)  %12.0f\n", s);
  std::printf("  window shown           %12.0f\n", w);
  std::printf("  ratio window/service   %12.2f\n", w / s);
  zbm::LogClose();
  return 0;
}

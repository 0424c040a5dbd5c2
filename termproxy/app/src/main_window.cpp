// The main window: its message table, its commands and the close message.
// Without a display the window is the main thread's message queue; the views
// of the trace (terminal, Qt) show what the model holds.

#include <future>
#include <memory>

#include "outside/zebapi.h"
#include "termproxy/app/vorx.h"
#include "termproxy/diag/trace.h"
#include "termproxy/timing/tick.h"

namespace kvt::vorx {

namespace {

using Task = std::function<void()>;

// The close box: a service's window is only hidden; any other window closes,
// as the default window procedure does with it.
void OnSysCommand(const msgloop::Message& message) {
  if (message.wparam != kScClose) return;
  if (ServiceModeFlag.load() == 1) {
    ToggleWindow();
  } else {
    MainWindow().PostClose();
  }
}

void OnRunTask(const msgloop::Message& message) {
  std::unique_ptr<Task> task(reinterpret_cast<Task*>(message.lparam));
  if (task && *task) (*task)();
}

struct Row {
  std::uint32_t message;
  void (*handler)(const msgloop::Message&);
};

constexpr Row kMessageTable[] = {
    {kWmCommand, [](const msgloop::Message& m) { OnCommand(m.wparam); }},
    {kWmSysCommand, OnSysCommand},
    {msgloop::kTimer, [](const msgloop::Message& m) { OnTimerTick(m.wparam); }},
    {msgloop::kClose, [](const msgloop::Message&) { OnClose(); }},
    {kWmRunTask, OnRunTask},
};

}  // namespace

void MainWndProc(const msgloop::Message& message) {
  for (const Row& row : kMessageTable) {
    if (row.message == message.id) {
      row.handler(message);
      return;
    }
  }
}

err::Code OnCommand(std::uintptr_t command) {
  switch (command) {
    case kMenuExit:
      if (ServiceModeFlag.load() == 1) {
        ToggleWindow();
      } else {
        MainWindow().PostClose();
      }
      return 0;
    case kMenuCopy: CopyTraceSelection(); return 0;
    case kMenuClearWindow: EmptyTraceBuffer(); return 0;
    case kMenuSelectAll: SelectAllTraceText(); return 0;
    case kRefreshCommand: RefreshTraceViews(); return 0;
    case kMenuDisableAll: ToggleTextOutput(); return 0;
    case kMenuAbout: return ZebApiAboutBox(nullptr, kWindowTitle, kVersion, nullptr, 1);
    default:
      if (command >= kMenuRxPelivox && command <= kMenuMediaChannel) {
        ToggleTraceSelection(static_cast<std::uint32_t>(command));
        return 0;
      }
      return err::kNotSupported;
  }
}

void OnClose() {
  if (ServiceModeFlag.load() == 1) ZebApiServiceStopReport();
  MainWindow().Quit(0);
}

err::Code PostToMainThread(std::function<void()> task) {
  auto* posted = new Task(std::move(task));
  err::Code rc = MainWindow().Post(kWmRunTask, 0, reinterpret_cast<std::intptr_t>(posted));
  if (rc != 0) delete posted;
  return rc;
}

err::Code RunOnMainThread(std::function<err::Code()> task, int timeout_ms) {
  auto result = std::make_shared<std::promise<err::Code>>();
  std::future<err::Code> done = result->get_future();
  if (err::Code rc = PostToMainThread([task = std::move(task), result] { result->set_value(task()); }); rc != 0)
    return rc;
  if (done.wait_for(std::chrono::milliseconds(timeout_ms)) != std::future_status::ready) return err::kTimeout;
  return done.get();
}

}  // namespace kvt::vorx

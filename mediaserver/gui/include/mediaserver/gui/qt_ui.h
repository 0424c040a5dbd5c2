#pragma once
// ZebManager's window on Qt 6: the main window with the resource tree, the
// tray icon, and the log-options, statistics and disconnect dialogs. app/
// hands the members of QtUi to the program's front-end; the libraries below
// never see Qt, and service mode makes none of this.
//
// Everything here runs on the GUI thread (the program's main thread), except
// where a function says it may be called from any thread: the tree's
// observer and the statistics entry points only queue calls to it, so no
// core thread ever waits for the window.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "mediaserver/gui/stats_figures.h"
#include "platform/msgloop.h"

class QString;

namespace kvt::zbm::gui {

// Menu and dialog command ids.
inline constexpr int kCmdExit = 271;
inline constexpr int kCmdLogFile = 272;
inline constexpr int kCmdLogOptions = 273;
inline constexpr int kCmdAbout = 415;
inline constexpr int kCmdClientInformation = 416;
inline constexpr int kCmdStatistics = 513;

// A text from a client or the core as the window shows it: its bytes as
// Latin-1, every control character replaced by '?'.
QString ShownText(std::string_view bytes);

// The index the disconnect dialog's edit names: one or two digits, 0 to 99;
// -1 for anything else.
int DisconnectInput(std::string_view text);

// What the statistics dialog shows of a channel besides its counters, from
// the libraries that own the RTP sets.
struct StatsChannel {
  std::string source;       // "a.b.c.d:port  " and the channel's details
  std::string destination;  // "a.b.c.d:port  " and the far end's name
  std::string codec;
  bool jitter_buffer = false;
  std::uint32_t start_tick = 0;
};
// How the dialog reaches the RTP sets. Until they are set, no media item has
// an RTP set and no statistics open.
struct StatsHooks {
  bool (*rtp_set_exists)(std::uint16_t row) = nullptr;
  int (*monitor_set)(std::uint16_t row, std::uint16_t monitor, std::uint32_t enable, std::uint16_t owner) = nullptr;
  int (*describe)(std::uint16_t row, StatsChannel* out) = nullptr;
};
void StatsHooksSet(const StatsHooks& hooks);
// The dialog's monitor index.
inline constexpr std::uint16_t kStatsMonitor = 31;
// The channel the dialog shows, 92 for none.
inline constexpr std::uint16_t kStatsNone = 92;

// From any thread: a new sample for the open statistics dialog (command
// 576), queued to the GUI thread. 5023 when no dialog is open.
int StatsDialogUpdate(const StatsBlock& block);
// From any thread: closes the open statistics dialog; 5023 when none is open.
int StatsDialogClose();

struct QtUiOptions {
  std::function<std::string()> title;  // the window title as it stands now
  bool window_mode = true;             // false: started hidden, no File menu, the close box hides
};

class MainWindow;

// Needs the QApplication to exist.
class QtUi {
 public:
  explicit QtUi(QtUiOptions options);
  ~QtUi();
  QtUi(const QtUi&) = delete;
  QtUi& operator=(const QtUi&) = delete;

  // The window and its tree, shown when `show`; 0 or the error.
  int Create(bool show);
  void Show();
  void Destroy();
  void MessageBox(const std::string& text, const std::string& title);
  // The tray: whether no system tray is there yet (start-up then adds the
  // 5-s poll slot), the poll itself, and the icon.
  bool ShellNeedsPolling();
  void TrayPoll();
  int TrayAdd();
  int TrayRemove();
  // Drives the program's main queue with `handler` until it quits; the quit
  // code.
  std::uint32_t Run(const msgloop::Handler& handler);

  MainWindow* window() const { return window_.get(); }

 private:
  QtUiOptions options_;
  std::unique_ptr<MainWindow> window_;
};

}  // namespace kvt::zbm::gui

#pragma once
// VORX's main window on Qt 6: the trace, navy on white, above an 18-pixel
// command strip, with the menu of the trace's model. It is one more view of
// the trace (diag/trace.h): the model holds the text and the menu state,
// whoever changes them, and the window only shows them. Its commands go
// through the main window's queue like any other, so they run where the
// terminal's and vorxctl's run.
//
// Everything here runs on the main thread, which is the GUI thread.

#include <QMainWindow>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "platform/msgloop.h"
#include "termproxy/diag/trace.h"

class QAction;
class QLineEdit;
class QPlainTextEdit;

namespace kvt::vorx::gui {

// Drives the main window's queue with `handler` inside Qt's event loop until
// it quits; the quit code.
std::uint32_t RunMainQueue(const msgloop::Handler& handler);

inline constexpr int kStripHeight = 18;

struct TraceWindowOptions {
  std::string title = "PELIVOX Terminal Proxy Server";
  std::string version;
  // Runs a line typed in the strip (on the main thread); its answer goes to
  // the trace.
  std::function<void(const std::string& line)> run_line;
};

class TraceWindow : public QMainWindow, public TraceView {
 public:
  explicit TraceWindow(TraceWindowOptions options);
  ~TraceWindow() override;

  // TraceView.
  void Refresh() override;
  void Show(std::int32_t show_state) override;
  void Copy() override;
  void SelectAll() override;
  void Raise() override;

  // The checks and greyed items as the model holds them now.
  void SyncMenu();
  QAction* action(std::uint32_t id) const;
  QPlainTextEdit* trace() const { return trace_; }
  QLineEdit* strip() const { return strip_; }

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void About();

  TraceWindowOptions options_;
  QPlainTextEdit* trace_ = nullptr;
  QLineEdit* strip_ = nullptr;
  std::map<std::uint32_t, QAction*> actions_;
};

}  // namespace kvt::vorx::gui

#pragma once
// The Qt classes behind QtUi, public for the window's own tests. Every
// control that the operator uses carries its command or control id as its
// object name ("273", "528", "592"), so tests find it as a person would.

#include <QDialog>
#include <QMainWindow>

#include <cstdint>
#include <set>

#include "mediaserver/gui/qt_ui.h"
#include "mediaserver/gui/stats_figures.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QMenu;
class QSystemTrayIcon;
class QTreeWidget;
class QTreeWidgetItem;

namespace kvt::zbm::gui {

// Log options: box 528 + i shows LogOptions bit i; OK stores the 14 bits.
class LogOptionsDialog : public QDialog {
 public:
  explicit LogOptionsDialog(QWidget* parent);
  QCheckBox* box(int id) const;
  std::uint32_t Bits() const;

 private:
  void SetBits(std::uint32_t bits);
  QCheckBox* boxes_[14] = {};
};

// Drops a client by its index.
class DisconnectDialog : public QDialog {
 public:
  explicit DisconnectDialog(QWidget* parent);
  QLineEdit* edit() const { return edit_; }
  // OK: 0 when the client was dropped; else a beep and the edit keeps the
  // focus (87).
  int Ok();

 private:
  QLineEdit* edit_ = nullptr;
};

// The voice transport statistics of one channel.
class StatsDialog : public QDialog {
 public:
  explicit StatsDialog(QWidget* parent);
  // Fills the texts for `row` as the dialog opens on it.
  void Open(std::uint16_t row, const StatsChannel& channel);
  void Apply(const StatsBlock& block);
  QLabel* text(int id) const;

 private:
  void SetMode(int mode);
  StatsFigures figures_;
  QLabel* texts_[14] = {};  // 560 to 573
};

class MainWindow : public QMainWindow {
 public:
  explicit MainWindow(QtUiOptions options);
  ~MainWindow() override;

  // The menus' and the tray's commands; 50 for an unknown one. 415 with
  // Shift and Ctrl held opens the disconnect dialog, else About.
  int OnCommand(int id, Qt::KeyboardModifiers modifiers = Qt::NoModifier);
  // A double click or Return on an item with this data: a media item whose
  // channel has an RTP set opens its statistics; else 13.
  int TreeOnActivate(std::uint32_t item_data);
  int LogFileView();
  // Moves the statistics monitor to `row` and opens (or points the open)
  // dialog at it.
  int StatsDialogOpenFor(std::uint16_t row);
  void StatsApply(const StatsBlock& block);
  void StatsClose();
  std::uint16_t stats_channel() const { return stats_channel_; }

  // Rebuilds the tree from the model, keeping what is selected and folded.
  void RefreshTree();
  QTreeWidget* tree() const { return tree_; }
  QDialog* open_dialog() const { return open_dialog_; }
  QSystemTrayIcon* tray() const { return tray_; }
  QMenu* tray_menu() const { return tray_menu_; }
  int TrayAdd();
  int TrayRemove();
  void TrayPoll();
  void TitleRefresh();
  void ShowForward();

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  // The one dialog at a time: opened by `make` unless one is open, which is
  // then brought forward.
  template <typename Make>
  void OpenDialog(Make make);
  // Brings the open dialog forward; false when none is open.
  bool RaiseOpenDialog();
  void DialogEnded(QDialog* dialog, int code);
  void ShowStats();

  QtUiOptions options_;
  QTreeWidget* tree_ = nullptr;
  QDialog* open_dialog_ = nullptr;
  StatsDialog* stats_dialog_ = nullptr;
  std::uint16_t stats_channel_ = kStatsNone;
  QSystemTrayIcon* tray_ = nullptr;
  QMenu* tray_menu_ = nullptr;
  std::set<std::uint32_t> folded_;  // client items the operator folded
};

}  // namespace kvt::zbm::gui

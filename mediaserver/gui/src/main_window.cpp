/*
 * Shows the server's clients and resources in a tree window with a tray icon, and runs the
 * dialogs. Menu and tray actions meet in OnCommand, and OpenDialog lets one tracked dialog stand
 * at a time. Calls from other threads touch no widget: they queue a lambda that looks up g_window
 * when it runs and does nothing if the window has gone. For statistics, activating a media item
 * starts the monitor and queues ShowStats; samples come in through StatsApply, and DialogEnded
 * stops the monitor again.
 */
#include "mediaserver/gui/main_window.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPainter>
#include <QProcess>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "mediaserver/core/log.h"
#include "mediaserver/core/main_queue.h"
#include "mediaserver/core/settings.h"
#include "mediaserver/server/client.h"
#include "mediaserver/server/pipe_server.h"
#include "mediaserver/tree/tree_model.h"
#include "platform/errors.h"

namespace kvt::zbm::gui {
namespace {

// Each tree row carries two numbers: the handle, which recognises the item again after a rebuild,
// and the data, which TreeOnActivate uses to find the media row.
constexpr int kHandleRole = Qt::UserRole;
constexpr int kDataRole = Qt::UserRole + 1;
constexpr std::uint32_t kMediaItemFirst = kItemMediaBase;
constexpr std::uint32_t kMediaItemLast = 0x1FFFF;
// A box's id is this plus its bit, so the boxes run from 528 to 541.
constexpr int kFirstLogBox = 528;
// Ids 560 to 563 are the head texts and 564 to 573 the counters, without a gap; text() relies on
// that.
constexpr int kStatsFirstText = 560;
constexpr int kStatsFirstCounter = 564;
constexpr int kTrayFailed = 110;  // the icon could not be added

// The window, while it exists; GUI thread only.
MainWindow* g_window = nullptr;
// Read by the entry points of any thread.
std::atomic<bool> g_stats_open{false};
// True from the moment a refresh is queued until it starts to run.
std::atomic<bool> g_refresh_queued{false};

std::mutex g_hooks_mutex;
StatsHooks g_hooks;

// Returns a copy, so a hook is called without the lock held and may itself take as long as it
// likes or set the hooks anew.
StatsHooks Hooks() {
  std::lock_guard<std::mutex> lock(g_hooks_mutex);
  return g_hooks;
}

QString Id(int id) { return QString::number(id); }

// Drawn at run time, so no image file is needed. A QPixmap requires the QApplication to exist.
QIcon ProgramIcon() {
  QPixmap pixmap(16, 16);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setBrush(QColor(0, 0, 128));
  painter.setPen(Qt::NoPen);
  painter.drawRoundedRect(0, 0, 16, 16, 3, 3);
  painter.setPen(Qt::white);
  QFont font = painter.font();
  font.setBold(true);
  font.setPixelSize(12);
  painter.setFont(font);
  painter.drawText(QRect(0, 0, 16, 16), Qt::AlignCenter, "Z");
  return QIcon(pixmap);
}

// The tree's observer runs on whichever thread changed the tree: it only
// queues one refresh to the GUI thread, however many changes come first.
void QueueTreeRefresh() {
  if (g_refresh_queued.exchange(true) || qApp == nullptr) return;
  QMetaObject::invokeMethod(
      qApp,
      [] {
        // Cleared before the tree is read. A change that comes in during the rebuild then queues
        // another refresh; cleared afterwards, that change could stay invisible until the next
        // one.
        g_refresh_queued.store(false);
        if (g_window != nullptr) g_window->RefreshTree();
      },
      Qt::QueuedConnection);
}

// The box labels, by bit, and the group each belongs to. Every mnemonic of
// the dialog is its own, buttons included, so Alt and a letter always reach
// the one control.
struct LogBox {
  const char* label;
  int group;
};
// The position is the bit: "WELQ data" at position 3 is mask value 8 and id 531. Reordering the
// entries would change what each box switches.
constexpr LogBox kLogBoxes[14] = {
    {"&Errors", 0},        {"&Warnings", 0},     {"&Information", 0},  {"WE&LQ data", 1},
    {"Sti&mulus data", 1}, {"&VDI data", 1},     {"Re&quests", 2},     {"Res&ponses", 2},
    {"Det&ails", 2},       {"C&hannels", 3},     {"C&ost tables", 3},  {"Rese&rvations", 3},
    {"DSP tas&ks", 3},     {"RTP s&tatistics", 3},
};
constexpr const char* kLogGroups[4] = {"Messages", "Channel Data", "ZEB API", "Resources"};

// Buttons in a dialog become auto-default by themselves, and the focused one would then take the
// Return key. Switching that off leaves Return to the button explicitly made the default.
QPushButton* Button(const QString& text, int id, QWidget* parent) {
  auto* button = new QPushButton(text, parent);
  button->setObjectName(Id(id));
  button->setAutoDefault(false);
  return button;
}

}  // namespace

// ---- Entry points --------------------------------------------------------------

QString ShownText(std::string_view bytes) {
  // Latin-1 maps each byte to one character, so no input is invalid. Passing the size keeps an
  // embedded NUL from ending the text.
  QString text = QString::fromLatin1(bytes.data(), static_cast<qsizetype>(bytes.size()));
  for (QChar& c : text) {
    const char16_t u = c.unicode();
    // Covers the controls below 0x20, DEL, and the second control range 0x80 to 0x9F. So 0x85
    // becomes '?', while 0xE9 stays é.
    if (u < 0x20 || (u >= 0x7F && u < 0xA0)) c = u'?';
  }
  return text;
}

int DisconnectInput(std::string_view text) {
  // The length limit also rules out overflow. Signs and blanks fail the digit check, so "-1" is
  // refused there.
  if (text.empty() || text.size() > 2) return -1;
  int index = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return -1;
    // For "30" the index goes 3, then 3 * 10 + 0 = 30.
    index = index * 10 + (c - '0');
  }
  return index;
}

void StatsHooksSet(const StatsHooks& hooks) {
  std::lock_guard<std::mutex> lock(g_hooks_mutex);
  g_hooks = hooks;
}

// Other threads may read g_stats_open but not g_window, which belongs to the GUI thread. A return
// of 0 means queued, not shown: if the dialog closes first, StatsApply drops the sample.
int StatsDialogUpdate(const StatsBlock& block) {
  if (!g_stats_open.load() || qApp == nullptr) return err::kInvalidState;
  QMetaObject::invokeMethod(
      qApp,
      [block] {
        if (g_window != nullptr) g_window->StatsApply(block);
      },
      Qt::QueuedConnection);
  return 0;
}

// Returns before the dialog has closed. A second call made in that time also gives 0 and does no
// harm, since StatsClose finds no dialog then.
int StatsDialogClose() {
  if (!g_stats_open.load() || qApp == nullptr) return err::kInvalidState;
  QMetaObject::invokeMethod(
      qApp,
      [] {
        if (g_window != nullptr) g_window->StatsClose();
      },
      Qt::QueuedConnection);
  return 0;
}

// ---- Log options -----------------------------------------------------------------

LogOptionsDialog::LogOptionsDialog(QWidget* parent) : QDialog(parent) {
  setWindowTitle("ZBM Log Options");
  auto* layout = new QVBoxLayout(this);
  auto* groups = new QGridLayout;
  QVBoxLayout* group_layouts[4];
  for (int g = 0; g < 4; ++g) {
    auto* box = new QGroupBox(kLogGroups[g], this);
    group_layouts[g] = new QVBoxLayout(box);
    // Places the four groups two by two: group 2, "ZEB API", goes to row 1, column 0.
    groups->addWidget(box, g / 2, g % 2, Qt::AlignTop);
  }
  for (int i = 0; i < 14; ++i) {
    boxes_[i] = new QCheckBox(kLogBoxes[i].label, this);
    boxes_[i]->setObjectName(Id(kFirstLogBox + i));
    group_layouts[kLogBoxes[i].group]->addWidget(boxes_[i]);
  }
  layout->addLayout(groups);
  auto* buttons = new QHBoxLayout;
  QPushButton* set_all = Button("&Set All", 544, this);
  QPushButton* clear_all = Button("&Clear All", 545, this);
  QPushButton* defaults = Button("&Defaults", 546, this);
  QPushButton* ok = Button("OK", 1, this);
  QPushButton* cancel = Button("Cancel", 2, this);
  ok->setDefault(true);
  for (QPushButton* b : {set_all, clear_all, defaults, ok, cancel}) buttons->addWidget(b);
  layout->addLayout(buttons);
  // The three buttons only change the check boxes. The program's mask stays as it is until OK.
  connect(set_all, &QPushButton::clicked, this, [this] { SetBits((1u << kLogOptionBits) - 1); });
  connect(clear_all, &QPushButton::clicked, this, [this] { SetBits(0); });
  connect(defaults, &QPushButton::clicked, this, [this] { SetBits(kLogOptionsDefault); });
  connect(ok, &QPushButton::clicked, this, [this] {
    LogOptionsSet(Bits());
    done(1);
  });
  connect(cancel, &QPushButton::clicked, this, [this] { done(static_cast<int>(err::kCancelled)); });
  // Starts from the mask in force. Bits without a box aren't shown, and OK builds its mask from
  // the boxes alone.
  SetBits(g_log_options.load());
}

QCheckBox* LogOptionsDialog::box(int id) const {
  return id >= kFirstLogBox && id < kFirstLogBox + 14 ? boxes_[id - kFirstLogBox] : nullptr;
}

// Boxes 528 and 530 checked give 1 | 4 = 5. SetBits is the exact reverse for the bits that have a
// box.
std::uint32_t LogOptionsDialog::Bits() const {
  std::uint32_t bits = 0;
  for (int i = 0; i < 14; ++i) {
    if (boxes_[i]->isChecked()) bits |= 1u << i;
  }
  return bits;
}

void LogOptionsDialog::SetBits(std::uint32_t bits) {
  for (int i = 0; i < 14; ++i) boxes_[i]->setChecked((bits & (1u << i)) != 0);
}

// ---- Disconnect ---------------------------------------------------------------------

DisconnectDialog::DisconnectDialog(QWidget* parent) : QDialog(parent) {
  setWindowTitle("Disconnect Client");
  auto* layout = new QVBoxLayout(this);
  auto* row = new QHBoxLayout;
  auto* label = new QLabel("&Client Index:", this);
  edit_ = new QLineEdit(this);
  edit_->setObjectName(Id(592));
  // Matches DisconnectInput, which accepts no more than two characters.
  edit_->setMaxLength(2);
  label->setBuddy(edit_);
  row->addWidget(label);
  row->addWidget(edit_);
  layout->addLayout(row);
  auto* buttons = new QHBoxLayout;
  QPushButton* ok = Button("OK", 1, this);
  QPushButton* cancel = Button("Cancel", 2, this);
  QPushButton* help = Button("&Help", 9, this);
  help->setEnabled(false);
  ok->setDefault(true);
  for (QPushButton* b : {ok, cancel, help}) buttons->addWidget(b);
  layout->addLayout(buttons);
  connect(ok, &QPushButton::clicked, this, [this] { Ok(); });
  connect(cancel, &QPushButton::clicked, this, [this] { done(static_cast<int>(err::kCancelled)); });
}

// Returns 0 once the client is dropped and the dialog finished. On unusable input it beeps,
// selects the text for overtyping and leaves the dialog open.
int DisconnectDialog::Ok() {
  const int index = DisconnectInput(edit_->text().toStdString());
  // The range is checked before g_clients is indexed, since two digits can name more than the
  // array holds. A free slot is refused too.
  if (index >= 0 && index < static_cast<int>(kPipeClients) &&
      g_clients[static_cast<std::size_t>(index)].connected.load() != 0) {
    LogInfo("Killing connection to the client %d", index);
    PipeClientDrop(&g_clients[static_cast<std::size_t>(index)]);
    done(1);
    return 0;
  }
  QApplication::beep();
  edit_->setFocus();
  edit_->selectAll();
  return err::kInvalidParameter;
}

// ---- Statistics ------------------------------------------------------------------------

StatsDialog::StatsDialog(QWidget* parent) : QDialog(parent) {
  setWindowTitle("ZBM Voice Transport Statistics");
  auto* layout = new QVBoxLayout(this);
  auto* head = new QGridLayout;
  const char* head_labels[4] = {"Source:", "Destination:", "Codec:", "Duration:"};
  for (int i = 0; i < 4; ++i) {
    texts_[i] = new QLabel(this);
    texts_[i]->setObjectName(Id(kStatsFirstText + i));
    // Source and destination can carry text from the far end. A label left to itself guesses the
    // format and would render markup found in such text.
    texts_[i]->setTextFormat(Qt::PlainText);
    head->addWidget(new QLabel(head_labels[i], this), i, 0);
    head->addWidget(texts_[i], i, 1);
  }
  layout->addLayout(head);
  auto* counters = new QHBoxLayout;
  struct Group {
    const char* title;
    int first, count;
  };
  // The numbers are positions in the sample's pairs, 10 in all; texts_ holds the four head texts
  // first, so pair 8 is texts_[12], id 572.
  const Group groups[3] = {{"KX64", 0, 4}, {"RTP", 4, 4}, {"Jitter Buffer", 8, 2}};
  for (const Group& g : groups) {
    auto* box = new QGroupBox(g.title, this);
    auto* grid = new QVBoxLayout(box);
    for (int i = g.first; i < g.first + g.count; ++i) {
      // A reference to the slot, so that the new label is stored in texts_ and text() can find it.
      QLabel*& text = texts_[4 + i];
      text = new QLabel("-", box);
      text->setObjectName(Id(kStatsFirstCounter + i));
      text->setMinimumWidth(90);
      grid->addWidget(text);
    }
    counters->addWidget(box);
  }
  layout->addLayout(counters);
  auto* modes = new QHBoxLayout;
  auto* per_second = new QRadioButton("&Per second", this);
  auto* totals = new QRadioButton("&Totals", this);
  per_second->setObjectName(Id(kStatsPerSecond));
  totals->setObjectName(Id(kStatsTotals));
  // Set before the signals are connected, so nothing is called yet; it agrees with the mode
  // StatsFigures starts in.
  per_second->setChecked(true);
  modes->addWidget(per_second);
  modes->addWidget(totals);
  QPushButton* close = Button("Close", 2, this);
  modes->addStretch();
  modes->addWidget(close);
  layout->addLayout(modes);
  // Switching modes makes both buttons report a toggle, one off and one on. Only the one going on
  // sets the mode.
  connect(per_second, &QRadioButton::toggled, this, [this](bool on) {
    if (on) SetMode(kStatsPerSecond);
  });
  connect(totals, &QRadioButton::toggled, this, [this](bool on) {
    if (on) SetMode(kStatsTotals);
  });
  connect(close, &QPushButton::clicked, this, [this] { done(1); });
}

QLabel* StatsDialog::text(int id) const {
  return id >= kStatsFirstText && id < kStatsFirstText + 14 ? texts_[id - kStatsFirstText] : nullptr;
}

// Used for a new dialog and also to turn an open one to another channel, so it overwrites every
// text the previous channel left.
void StatsDialog::Open(std::uint16_t row, const StatsChannel& channel) {
  // Counted from 1 and in hex, so row 9 is channel A and row 15 is channel 10.
  setWindowTitle(QString("ZBM Voice Transport Statistics - channel %1").arg(QString::number(row + 1, 16).toUpper()));
  text(560)->setText(ShownText(channel.source));
  text(561)->setText(ShownText(channel.destination));
  text(562)->setText(ShownText(channel.codec));
  text(563)->clear();
  for (int id = kStatsFirstCounter; id < kStatsFirstCounter + 10; ++id) text(id)->setText("-");
  // Without a jitter buffer the samples fill only 8 pairs, so Apply never overwrites these two
  // texts.
  if (!channel.jitter_buffer) {
    text(572)->setText("Disabled");
    text(573)->setText("Disabled");
  }
  // Forgets the previous sample; otherwise the first rate would be the difference between two
  // channels.
  figures_.Reset(channel.start_tick, channel.jitter_buffer);
}

// The labels stay as they are until the next sample, which is the first to be shown in the new
// mode.
void StatsDialog::SetMode(int mode) { figures_.SetMode(mode); }

void StatsDialog::Apply(const StatsBlock& block) {
  const StatsTexts shown = figures_.Update(block);
  text(563)->setText(QString::fromStdString(shown.duration));
  // The first per-second sample has nothing to compare with. The duration moves on, and the
  // counters keep the text they had.
  if (!shown.pairs) return;
  for (std::size_t i = 0; i < shown.pair_count; ++i)
    text(kStatsFirstCounter + static_cast<int>(i))->setText(QString::fromStdString((*shown.pairs)[i]));
}

// ---- Main window ---------------------------------------------------------------------------

MainWindow::MainWindow(QtUiOptions options) : options_(std::move(options)) {
  setObjectName(kClassName);
  setWindowIcon(ProgramIcon());
  Qt::WindowFlags flags = Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowMaximizeButtonHint | Qt::WindowCloseButtonHint;
  if (options_.window_mode) flags |= Qt::WindowMinimizeButtonHint;
  setWindowFlags(flags);

  auto add = [this](QMenu* menu, int id, const char* text) {
    QAction* action = menu->addAction(text);
    action->setObjectName(Id(id));
    // The keys are read from the keyboard at the moment of the choice, because the triggered
    // signal doesn't carry them; the About command needs them.
    connect(action, &QAction::triggered, this, [this, id] { OnCommand(id, QGuiApplication::queryKeyboardModifiers()); });
  };
  if (options_.window_mode) add(menuBar()->addMenu("&File"), kCmdExit, "E&xit ZebManager");
  QMenu* view = menuBar()->addMenu("&View");
  add(view, kCmdLogFile, "&Log File...");
  add(view, kCmdLogOptions, "&Log Options...");
  add(menuBar()->addMenu("&Help"), kCmdAbout, "A&bout ZebManager...");

  tree_ = new QTreeWidget(this);
  tree_->setObjectName("Tree View");
  tree_->setHeaderHidden(true);
  tree_->setRootIsDecorated(true);
  tree_->setUniformRowHeights(true);
  setCentralWidget(tree_);
  connect(tree_, &QTreeWidget::itemActivated, this, [this](QTreeWidgetItem* item, int) {
    TreeOnActivate(item->data(0, kDataRole).toUInt());
  });
  // Remembers by handle which items the user has folded, because the items themselves don't
  // survive a refresh.
  connect(tree_, &QTreeWidget::itemCollapsed, this,
          [this](QTreeWidgetItem* item) { folded_.insert(item->data(0, kHandleRole).toUInt()); });
  connect(tree_, &QTreeWidget::itemExpanded, this,
          [this](QTreeWidgetItem* item) { folded_.erase(item->data(0, kHandleRole).toUInt()); });

  // The right third of the work area and its lower two thirds.
  const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
  const int right = area.x() + area.width();
  const int bottom = area.y() + area.height();
  // On a work area of 1920 by 1080 at the origin this gives 640 by 720 at (1280, 360).
  const int width = right / 3;
  const int height = 2 * (bottom / 3);
  setGeometry(right - width, bottom - height, width, height);
  TitleRefresh();

  // The order matters: the observer's refresh needs g_window, and the observer is set before the
  // first fill, so a change that falls in between queues a refresh and isn't lost.
  g_window = this;
  TreeSetObserver(QueueTreeRefresh);
  RefreshTree();
}

// The observer goes first so that no new refresh is asked for. The statistics dialog is ended
// while this object is still whole, because DialogEnded has to stop the monitor. Refreshes already
// queued find g_window null and do nothing.
MainWindow::~MainWindow() {
  TreeSetObserver(nullptr);
  if (stats_dialog_ != nullptr) StatsClose();
  TrayRemove();
  g_window = nullptr;
}

void MainWindow::TitleRefresh() {
  if (options_.title) setWindowTitle(QString::fromStdString(options_.title()));
}

void MainWindow::ShowForward() {
  TitleRefresh();
  // show() alone would leave a minimized window minimized.
  if (isMinimized()) showNormal();
  show();
  raise();
  activateWindow();
}

int MainWindow::OnCommand(int id, Qt::KeyboardModifiers modifiers) {
  switch (id) {
    case kCmdExit:
      MainWndPostClose();
      return 0;
    case kCmdLogFile:
      return LogFileView();
    case kCmdLogOptions:
      OpenDialog([this] { return new LogOptionsDialog(this); });
      return 0;
    case kCmdAbout:
      // Compares against both bits together, so Shift or Ctrl alone still gives the About box.
      if ((modifiers & (Qt::ShiftModifier | Qt::ControlModifier)) == (Qt::ShiftModifier | Qt::ControlModifier)) {
        OpenDialog([this] { return new DisconnectDialog(this); });
      } else {
        const QString title = windowTitle();
        auto* about = new QMessageBox(QMessageBox::Information, "About " + title,
                                      title + " version " + VersionText(), QMessageBox::Ok, this);
        // This box deletes itself and is never stored in open_dialog_, so it neither blocks the
        // other dialogs nor is blocked by them.
        about->setAttribute(Qt::WA_DeleteOnClose);
        about->open();
      }
      return 0;
    case kCmdClientInformation:
      // A toggle: the same command hides a visible window and brings a hidden one forward.
      if (isVisible()) {
        hide();
      } else {
        ShowForward();
      }
      return 0;
    case kCmdStatistics:
      ShowStats();
      return 0;
    default:
      return err::kNotSupported;
  }
}

bool MainWindow::RaiseOpenDialog() {
  if (open_dialog_ == nullptr) return false;
  open_dialog_->show();
  open_dialog_->raise();
  open_dialog_->activateWindow();
  return true;
}

// The dialog is built by make, and only when none is open; otherwise the open one, whichever it
// is, comes forward.
template <typename Make>
void MainWindow::OpenDialog(Make make) {
  if (RaiseOpenDialog()) return;
  QDialog* dialog = make();
  // The dialog deletes itself after closing, so the pointers to it must be cleared when it
  // finishes. DialogEnded does that for both open_dialog_ and stats_dialog_.
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  open_dialog_ = dialog;
  connect(dialog, &QDialog::finished, this, [this, dialog](int code) { DialogEnded(dialog, code); });
  dialog->show();
  dialog->raise();
  dialog->activateWindow();
}

void MainWindow::DialogEnded(QDialog* dialog, int) {
  if (dialog == stats_dialog_) {
    const StatsHooks hooks = Hooks();
    // Stops the monitor while the channel is still known; the next line forgets it.
    if (hooks.monitor_set != nullptr && stats_channel_ != kStatsNone)
      hooks.monitor_set(stats_channel_, kStatsMonitor, 0, kInternalClient);
    stats_channel_ = kStatsNone;
    stats_dialog_ = nullptr;
    // From here on the entry points refuse new samples. Those already queued find stats_dialog_
    // null.
    g_stats_open.store(false);
  }
  if (dialog == open_dialog_) open_dialog_ = nullptr;
}

int MainWindow::TreeOnActivate(std::uint32_t item_data) {
  if (item_data < kMediaItemFirst || item_data > kMediaItemLast) return err::kInvalidData;
  const StatsHooks hooks = Hooks();
  const std::uint32_t row = item_data - kMediaItemFirst;
  // The limit is checked on the full 32-bit value, before the cast to 16 bits could fold a large
  // row onto a small one. Rows 0 to 91 pass, as 92 means no channel.
  if (row >= kStatsNone || hooks.rtp_set_exists == nullptr || !hooks.rtp_set_exists(static_cast<std::uint16_t>(row)))
    return err::kInvalidData;
  return StatsDialogOpenFor(static_cast<std::uint16_t>(row));
}

// Moves the monitor to the given row and queues the dialog. It returns 0 when monitoring has
// started, which is before the dialog is visible.
int MainWindow::StatsDialogOpenFor(std::uint16_t row) {
  if (row >= kStatsNone) return err::kInvalidParameter;
  const StatsHooks hooks = Hooks();
  if (hooks.monitor_set == nullptr) return err::kInvalidData;
  if (stats_channel_ != kStatsNone) hooks.monitor_set(stats_channel_, kStatsMonitor, 0, kInternalClient);
  // Cleared before the new start, so that a failing monitor_set leaves no channel recorded as
  // monitored.
  stats_channel_ = kStatsNone;
  if (int rc = hooks.monitor_set(row, kStatsMonitor, 1, kInternalClient); rc != 0) return rc;
  stats_channel_ = row;
  // Queued so that the tree finishes handling the click or key before a dialog opens and takes the
  // focus.
  QMetaObject::invokeMethod(this, [this] { OnCommand(kCmdStatistics); }, Qt::QueuedConnection);
  return 0;
}

void MainWindow::ShowStats() {
  // The command arrives through the queue, and the channel may have been given up in the meantime.
  if (stats_channel_ == kStatsNone) return;
  StatsChannel channel;
  const StatsHooks hooks = Hooks();
  if (hooks.describe != nullptr) hooks.describe(stats_channel_, &channel);
  // An open statistics dialog follows the channel now monitored, so that it
  // never shows one channel's title over another's counters.
  if (stats_dialog_ != nullptr) stats_dialog_->Open(stats_channel_, channel);
  if (RaiseOpenDialog()) return;
  OpenDialog([&] {
    // Kept in stats_dialog_ as well, since DialogEnded tells the statistics from other dialogs by
    // this pointer.
    stats_dialog_ = new StatsDialog(this);
    stats_dialog_->Open(stats_channel_, channel);
    return stats_dialog_;
  });
  // Set last: a sample is accepted only when there is a dialog to show it.
  g_stats_open.store(true);
}

void MainWindow::StatsApply(const StatsBlock& block) {
  if (stats_dialog_ != nullptr) stats_dialog_->Apply(block);
}

// done() emits finished, and so the clean-up runs in DialogEnded as for any other way of closing.
void MainWindow::StatsClose() {
  if (stats_dialog_ != nullptr) stats_dialog_->done(1);
}

int MainWindow::LogFileView() {
  const QString path = QString::fromStdString(LogPath().string());
  QStringList command;
  // splitCommand honours quotes but starts no shell, so characters such as ';' have no special
  // meaning. A VISUAL that is unset, empty or blank falls back to xdg-open.
  if (const char* visual = std::getenv("VISUAL"); visual != nullptr && *visual != '\0')
    command = QProcess::splitCommand(QString::fromLocal8Bit(visual));
  if (command.isEmpty()) command = {"xdg-open"};
  const QString program = command.takeFirst();
  // The path is one argument of its own, so blanks in it need no quoting.
  command.append(path);
  // Tells only whether the viewer started; it then runs on by itself and how it ends isn't seen.
  if (!QProcess::startDetached(program, command)) {
    LogWarning("Unable to show the log file - %s", program.toLocal8Bit().constData());
    return err::kFileNotFound;
  }
  return 0;
}

// Rebuilds the whole tree from the model and then puts back the selection and the folded state,
// both found again by handle.
void MainWindow::RefreshTree() {
  std::uint32_t selected = 0;
  if (QTreeWidgetItem* item = tree_->currentItem()) selected = item->data(0, kHandleRole).toUInt();
  // A copy, because expanding and collapsing below fires the signals that edit folded_.
  const std::set<std::uint32_t> folded = folded_;
  tree_->setUpdatesEnabled(false);
  tree_->clear();
  QTreeWidgetItem* root = nullptr;
  QTreeWidgetItem* current = nullptr;
  std::vector<QTreeWidgetItem*> roots;
  for (const TreeItem& item : TreeItems()) {
    QTreeWidgetItem* shown = nullptr;
    // A child goes under the root read last, so the model has to list each client directly before
    // its resources. A child that comes before any root is skipped.
    if (item.parent == 0) {
      shown = new QTreeWidgetItem(tree_);
      root = shown;
      roots.push_back(root);
    } else if (root != nullptr) {
      shown = new QTreeWidgetItem(root);
    } else {
      continue;
    }
    shown->setText(0, ShownText(item.text));
    shown->setData(0, kHandleRole, item.handle);
    shown->setData(0, kDataRole, item.data);
    if (item.handle == selected) current = shown;
  }
  // New items start collapsed, so every root is opened unless its handle was folded before.
  for (QTreeWidgetItem* r : roots) r->setExpanded(folded.count(r->data(0, kHandleRole).toUInt()) == 0);
  // Refilled from what the tree now shows, which drops the handles of items that have gone.
  folded_.clear();
  for (QTreeWidgetItem* r : roots) {
    if (!r->isExpanded()) folded_.insert(r->data(0, kHandleRole).toUInt());
  }
  if (current != nullptr) tree_->setCurrentItem(current);
  tree_->setUpdatesEnabled(true);
}

int MainWindow::TrayAdd() {
  if (tray_ != nullptr) return err::kAlreadyExists;
  // Without a tray the call fails and leaves nothing behind, so TrayPoll can simply try again
  // later.
  if (!QSystemTrayIcon::isSystemTrayAvailable()) return kTrayFailed;
  tray_menu_ = new QMenu(this);
  auto add = [this](int id, const char* text) {
    QAction* action = tray_menu_->addAction(text);
    action->setObjectName(Id(id));
    connect(action, &QAction::triggered, this, [this, id] { OnCommand(id); });
    return action;
  };
  add(kCmdLogFile, "&Log File...");
  add(kCmdLogOptions, "&Log Options...");
  tray_menu_->addSeparator();
  QAction* info = add(kCmdClientInformation, "&Client Information...");
  info->setCheckable(true);
  // The window can be shown or hidden by other ways than this menu, so the check mark is set
  // afresh each time the menu opens.
  connect(tray_menu_, &QMenu::aboutToShow, this, [this, info] { info->setChecked(isVisible()); });
  tray_ = new QSystemTrayIcon(ProgramIcon(), this);
  tray_->setToolTip(windowTitle());
  tray_->setContextMenu(tray_menu_);
  connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::DoubleClick) ShowForward();
  });
  tray_->show();
  return 0;
}

int MainWindow::TrayRemove() {
  if (tray_ == nullptr) return err::kNotFound;
  tray_->hide();
  delete tray_;
  tray_ = nullptr;
  // The icon doesn't own its context menu, so the menu is deleted separately, after the icon that
  // points to it.
  delete tray_menu_;
  tray_menu_ = nullptr;
  return 0;
}

// Follows the tray both ways, so an icon lost with a restarted desktop panel comes back on a later
// poll. Without a change it does nothing.
void MainWindow::TrayPoll() {
  const bool available = QSystemTrayIcon::isSystemTrayAvailable();
  if (available && tray_ == nullptr) {
    TrayAdd();
  } else if (!available && tray_ != nullptr) {
    TrayRemove();
  }
}

void MainWindow::closeEvent(QCloseEvent* event) {
  // Ignored in both modes, so Qt never closes the window itself: window mode asks the main queue
  // for the ordinary end, and the other mode only hides.
  event->ignore();
  if (options_.window_mode) {
    MainWndPostClose();
  } else {
    hide();
  }
}

// ---- QtUi -------------------------------------------------------------------------------

QtUi::QtUi(QtUiOptions options) : options_(std::move(options)) {}

QtUi::~QtUi() { Destroy(); }

int QtUi::Create(bool show) {
  // Qt aborts the program when a widget is made without a QApplication, so this is turned into an
  // error code first.
  if (qApp == nullptr) return err::kInvalidWindowHandle;
  window_ = std::make_unique<MainWindow>(options_);
  if (show) window_->ShowForward();
  return 0;
}

void QtUi::Show() {
  if (window_) window_->ShowForward();
}

// May be called repeatedly; the destructor calls it again after an explicit Destroy.
void QtUi::Destroy() {
  if (!window_) return;
  window_->hide();
  window_.reset();
}

void QtUi::MessageBox(const std::string& text, const std::string& title) {
  // Blocks until the user answers, while Qt's events go on being handled. Without a window the
  // parent is null and the box stands alone.
  QMessageBox::critical(window_.get(), ShownText(title), ShownText(text));
}

bool QtUi::ShellNeedsPolling() { return !QSystemTrayIcon::isSystemTrayAvailable(); }

void QtUi::TrayPoll() {
  if (window_) window_->TrayPoll();
}

// Without a window this gives the invalid-handle code, which sets it apart from a tray that isn't
// there.
int QtUi::TrayAdd() { return window_ ? window_->TrayAdd() : static_cast<int>(err::kInvalidWindowHandle); }

int QtUi::TrayRemove() { return window_ ? window_->TrayRemove() : static_cast<int>(err::kInvalidWindowHandle); }

}  // namespace kvt::zbm::gui

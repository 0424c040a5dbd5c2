#include "termproxy/gui/trace_window.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QFontDatabase>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QScreen>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

#include <cstdlib>
#include <string_view>

#include "platform/gui.h"
#include "termproxy/diag/run_state.h"

namespace kvt::vorx::gui {
namespace {

const QColor kNavy(0, 0, 128);
// How often the menu looks at the model's flags, which vorxctl and the
// terminal change too.
constexpr int kMenuSyncMs = 200;

// The trace as the window shows it: lines end in LF alone.
QString WindowText(const std::string& text) {
  QString out = QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
  out.remove(QChar(u'\r'));
  return out;
}

}  // namespace

std::uint32_t RunMainQueue(const msgloop::Handler& handler) { return kvt::gui::RunQueue(MainWindow(), handler); }

TraceWindow::TraceWindow(TraceWindowOptions options) : options_(std::move(options)) {
  setObjectName("VORX");
  setWindowTitle(QString::fromStdString(options_.title));

  QMenu* menu = nullptr;
  const char* menu_name = nullptr;
  for (const MenuItem& item : MenuItems()) {
    if (menu_name == nullptr || std::string_view(menu_name) != item.menu) {
      menu = menuBar()->addMenu(item.menu);
      menu_name = item.menu;
    }
    // Separators: before Clear Window, after Disable All, and between the
    // pairs of traces.
    if (item.id == kMenuClearWindow || item.id == kMenuRxPelivox || item.id == kMenuRxStimulus ||
        item.id == kMenuRxFunctional || item.id == kMenuMediaChannel)
      menu->addSeparator();
    QAction* action = menu->addAction(QString(item.text).section('\t', 0, 0));
    action->setObjectName(QString::number(item.id));
    if (item.id == kMenuCopy) action->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_C));
    if (item.id == kMenuDisableAll || (item.id >= kMenuRxPelivox && item.id <= kMenuMediaChannel))
      action->setCheckable(true);
    const std::uint32_t id = item.id;
    connect(action, &QAction::triggered, this, [this, id] {
      if (id == kMenuAbout) {
        About();
      } else {
        MainWindow().Post(kWmCommand, id);
      }
      // The check follows the model, not the click.
      SyncMenu();
    });
    connect(menu, &QMenu::aboutToShow, this, &TraceWindow::SyncMenu);
    actions_[id] = action;
  }

  auto* central = new QWidget(this);
  auto* layout = new QVBoxLayout(central);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  const QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  trace_ = new QPlainTextEdit(central);
  trace_->setObjectName("trace");
  trace_->setReadOnly(true);
  trace_->setFont(fixed);
  trace_->setLineWrapMode(QPlainTextEdit::NoWrap);
  trace_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  QPalette palette = trace_->palette();
  palette.setColor(QPalette::Text, kNavy);
  palette.setColor(QPalette::Base, Qt::white);
  trace_->setPalette(palette);
  strip_ = new QLineEdit(central);
  strip_->setObjectName("strip");
  strip_->setFont(fixed);
  strip_->setFixedHeight(kStripHeight);
  strip_->setFrame(false);
  layout->addWidget(trace_);
  layout->addWidget(strip_);
  setCentralWidget(central);
  connect(strip_, &QLineEdit::returnPressed, this, [this] {
    const std::string line = strip_->text().toStdString();
    strip_->clear();
    if (options_.run_line && !line.empty()) options_.run_line(line);
  });

  // The work area's left and top, as wide as its right edge, nine tenths of
  // its bottom.
  const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
  const int right = area.x() + area.width();
  const int bottom = area.y() + area.height();
  setGeometry(area.x(), area.y(), right, bottom / 10 * 9);

  auto* sync = new QTimer(this);
  connect(sync, &QTimer::timeout, this, &TraceWindow::SyncMenu);
  sync->start(kMenuSyncMs);
  SyncMenu();
  Refresh();
}

TraceWindow::~TraceWindow() = default;

QAction* TraceWindow::action(std::uint32_t id) const {
  auto it = actions_.find(id);
  return it == actions_.end() ? nullptr : it->second;
}

void TraceWindow::SyncMenu() {
  for (auto& [id, action] : actions_) {
    if (action->isCheckable()) action->setChecked(MenuItemChecked(id));
    action->setEnabled(MenuItemEnabled(id));
  }
}

void TraceWindow::Refresh() {
  // The whole buffer replaces the text, caret and view at its end.
  trace_->setUpdatesEnabled(false);
  trace_->setPlainText(WindowText(TraceBufferText()));
  trace_->moveCursor(QTextCursor::End);
  trace_->setUpdatesEnabled(true);
  trace_->ensureCursorVisible();
  SyncMenu();
}

void TraceWindow::Show(std::int32_t show_state) {
  if (show_state == kShowHidden) {
    hide();
  } else {
    show();
  }
}

void TraceWindow::Copy() { trace_->copy(); }

void TraceWindow::SelectAll() { trace_->selectAll(); }

void TraceWindow::Raise() {
  if (!isVisible()) return;
  if (isMinimized()) showNormal();
  raise();
  activateWindow();
}

void TraceWindow::About() {
  const QString title = QString::fromStdString(options_.title);
  auto* box = new QMessageBox(QMessageBox::Information, "About " + title,
                              title + "\nVersion " + QString::fromStdString(options_.version), QMessageBox::Ok, this);
  box->setObjectName("about");
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->open();
}

void TraceWindow::closeEvent(QCloseEvent* event) {
  // The close box is a system command of the main window: a service's
  // window hides, any other asks for the ordinary stop.
  event->ignore();
  MainWindow().Post(kWmSysCommand, kScClose);
}

}  // namespace kvt::vorx::gui

// VORX's trace window in a real window system, driven through its menu and
// strip as the operator would, with the process's own command handler
// behind it. Pictures go to <build>/screenshots/vorxgui.

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QScreen>
#include <QTest>

#include <filesystem>

#include "termproxy/app/console.h"
#include "termproxy/diag/debug_commands.h"
#include "termproxy/gui/trace_window.h"
#include "termproxy/testing/core_test.h"
#include "testsupport/temp_root.h"

namespace kvt::vorx::gui {
namespace {

namespace fs = std::filesystem;

fs::path ShotDir() { return testsupport::ScreenshotDir("vorxgui"); }

// Puts a real TraceWindow on the shared trace model and runs the main window's queue by hand. A
// menu action or a traced line therefore has its full effect only after Pump.
class TraceWindowTest : public testing::CoreTest {
 protected:
  static void SetUpTestSuite() {
    // QApplication keeps references to argc and argv for its whole life, so both are static. The
    // application itself is made once and never deleted, as a process can have just one at a time.
    static int argc = 1;
    static char name[] = "vorx_gui_test";
    static char* argv[] = {name, nullptr};
    static QApplication* app = new QApplication(argc, argv);
    (void)app;
    // Several tests close or hide the only window, which would otherwise ask the application to
    // quit.
    QApplication::setQuitOnLastWindowClosed(false);
  }

  void SetUp() override {
    CoreTest::SetUp();
    RegisterSetProxyCommands();  // as the window's making does; once per process
    // Text traced before this is dropped, since the model takes none without a window.
    OpenTraceWindow();
    SetShowState(kShowNormal);
    TraceWindowOptions options;
    options.version = kVersion;
    options.run_line = [](const std::string& line) { RunCommandLineIntoTrace(line); };
    window_ = std::make_unique<TraceWindow>(std::move(options));
    // From here on the model's refreshes and show changes reach the window.
    AddTraceView(window_.get());
    window_->show();
    QApplication::processEvents();
  }

  void TearDown() override {
    // The model holds a bare pointer, so the window leaves its list before it is destroyed.
    RemoveTraceView(window_.get());
    window_.reset();
    CloseTraceWindow();
    CoreTest::TearDown();
  }

  // The main window's queue as the process runs it; the messages it saw.
  std::vector<msgloop::Message> Pump() {
    std::vector<msgloop::Message> seen;
    // Handling one message can post another, as when a command traces a line and that line asks
    // for a refresh. Further rounds pick those up, with Qt's own events run in between.
    for (int i = 0; i < 3; ++i) {
      MainWindow().DispatchPending([&](const msgloop::Message& m) {
        seen.push_back(m);
        MainWndProc(m);
      });
      QApplication::processEvents();
    }
    return seen;
  }

  std::string WindowText() const { return window_->trace()->toPlainText().toStdString(); }
  // The window drops carriage returns, so model text must lose them too before the two are
  // compared.
  static std::string Plain(std::string text) {
    std::erase(text, '\r');
    return text;
  }

  void Shot(const std::string& name) {
    // Lets pending layout and painting finish before the picture is taken.
    QApplication::processEvents();
    EXPECT_TRUE(window_->grab().save(QString::fromStdString((ShotDir() / (name + ".png")).string()))) << name;
  }

  std::unique_ptr<TraceWindow> window_;
};

TEST_F(TraceWindowTest, TheWindowHasItsTitlePlaceColoursStripAndMenu) {
  EXPECT_EQ(window_->windowTitle(), "PELIVOX Terminal Proxy Server");
  const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
  // The width is the work area's right edge, not its width. The height divides before it
  // multiplies: a bottom of 1085 gives 108 * 9 = 972, so the expected value must use the same
  // order.
  EXPECT_EQ(window_->geometry(),
            QRect(area.x(), area.y(), area.x() + area.width(), (area.y() + area.height()) / 10 * 9));
  EXPECT_EQ(window_->trace()->palette().color(QPalette::Text), QColor(0, 0, 128));
  EXPECT_EQ(window_->trace()->palette().color(QPalette::Base), QColor(Qt::white));
  EXPECT_EQ(window_->strip()->height(), 18);
  // QRect::bottom() is the last row inside the rectangle, one less than its top plus height, hence
  // the 1.
  EXPECT_EQ(window_->strip()->geometry().bottom() + 1, window_->centralWidget()->height());

  std::vector<std::string> layout;
  for (QAction* menu : window_->menuBar()->actions()) {
    std::string line = menu->text().toStdString() + ":";
    // Each item's object name is its id, so the line shows the order of the ids and where the
    // separators fall.
    for (QAction* item : menu->menu()->actions()) line += " " + (item->isSeparator() ? "-" : item->objectName().toStdString());
    layout.push_back(line);
  }
  EXPECT_EQ(layout, (std::vector<std::string>{"&File: 271", "&Edit: 272 - 273 274",
                                              "&View: 288 - 289 290 - 291 292 - 293 294 - 295", "&Help: 511"}));
  EXPECT_EQ(window_->action(272)->text(), "&Copy");
  EXPECT_EQ(window_->action(272)->shortcut(), QKeySequence("Ctrl+C"));
  EXPECT_EQ(window_->action(271)->text(), "E&xit PELIVOX Terminal Proxy Server");
  EXPECT_EQ(window_->action(289)->text(), "Received &PELIVOX");
  EXPECT_EQ(window_->action(511)->text(), "A&bout PELIVOX Terminal Proxy Server...");
  // About is opened directly by the action and not through the queue, so Qt's events are enough
  // here and no Pump is needed.
  window_->action(511)->trigger();
  QApplication::processEvents();
  auto* about = window_->findChild<QMessageBox*>("about");
  ASSERT_NE(about, nullptr);
  EXPECT_TRUE(about->text().contains("36.160.50.12")) << about->text().toStdString();
  // The box deletes itself on closing, so the pointer must not be used after this.
  about->close();
}

TEST_F(TraceWindowTest, TheBannerShowsInNavyOnWhite) {
  LogMessage("Running the RELEASE version of VORX, version 36.160.50.12\r\n", kSevBanner);
  LogMessage("\r\n", kSevInfo);
  Pump();
  EXPECT_EQ(WindowText(), "Running the RELEASE version of VORX, version 36.160.50.12\n\n");
  Shot("banner");
  // The picture holds navy text on a white ground.
  const QImage image = window_->trace()->viewport()->grab().toImage();
  // Smoothed glyph edges blend the two colours, so one pixel of each exact colour is enough.
  bool navy = false, white = false;
  for (int y = 0; y < 20 && y < image.height(); ++y) {
    for (int x = 0; x < 300 && x < image.width(); ++x) {
      const QColor c = image.pixelColor(x, y);
      if (c == QColor(0, 0, 128)) navy = true;
      if (c == QColor(Qt::white)) white = true;
    }
  }
  EXPECT_TRUE(navy);
  EXPECT_TRUE(white);
}

TEST_F(TraceWindowTest, ChecksFollowTheModelWhoeverChangesIt) {
  window_->action(289)->trigger();
  EXPECT_FALSE(TraceSelected(289));  // the command runs on the queue
  Pump();
  EXPECT_TRUE(TraceSelected(289));
  // ToggleTraceSelection asks for no refresh, so the check may wait for the window's 200 ms timer;
  // 1000 ms leaves room for several ticks.
  EXPECT_TRUE(QTest::qWaitFor([&] { return window_->action(289)->isChecked(); }, 1000));
  std::string listing;
  ASSERT_EQ(RunConsoleCommand("menu", &listing), 0);
  EXPECT_NE(listing.find("289"), std::string::npos);

  // vorxctl's menu 290 runs the same command on the main thread.
  std::string output;
  ASSERT_EQ(RunConsoleCommand("menu 290", &output), 0);
  // No Pump comes first: the console command has changed the model by the time it returns.
  EXPECT_TRUE(TraceSelected(290));
  EXPECT_TRUE(QTest::qWaitFor([&] { return window_->action(290)->isChecked(); }, 1000));

  // Disable All greys the seven and says so last.
  window_->action(288)->trigger();
  Pump();
  EXPECT_TRUE(QTest::qWaitFor([&] { return window_->action(288)->isChecked(); }, 1000));
  // SyncMenu updates checks and greying in one pass, so once 288 shows its check these are up to
  // date as well.
  for (std::uint32_t id = 289; id <= 295; ++id) EXPECT_FALSE(window_->action(id)->isEnabled()) << id;
  LogMessage("not shown\r\n", kSevInfo);
  Pump();
  EXPECT_TRUE(WindowText().ends_with("Text output disabled\n")) << WindowText();
  Shot("disabled");
  window_->action(288)->trigger();
  Pump();
  EXPECT_TRUE(window_->action(289)->isEnabled());
  EXPECT_TRUE(WindowText().ends_with("Text output enabled\n"));
}

TEST_F(TraceWindowTest, TheStripRunsLinesThroughTheConsoleAndEditWorks) {
  QTest::keyClicks(window_->strip(), "menu");
  QTest::keyClick(window_->strip(), Qt::Key_Return);
  // Return runs the line at once; the queue is needed for the refresh that brings its answer into
  // the window.
  Pump();
  EXPECT_TRUE(window_->strip()->text().isEmpty());
  EXPECT_NE(WindowText().find("289 "), std::string::npos) << WindowText();
  // The command tree answers through the same path.
  QTest::keyClicks(window_->strip(), "setproxy show set 92");
  QTest::keyClick(window_->strip(), Qt::Key_Return);
  Pump();
  const std::string after = WindowText();
  // The line feeds on both sides make sure the answer stands on a line of its own.
  EXPECT_NE(after.find("\nNo argument match\n"), std::string::npos) << after;
  Shot("strip");

  window_->action(274)->trigger();
  Pump();
  // Only the sizes are compared: selectedText() has a paragraph separator where toPlainText() has
  // a line feed, one character each.
  EXPECT_EQ(window_->trace()->textCursor().selectedText().size(), window_->trace()->toPlainText().size());
  // Emptied first so that text left from earlier cannot satisfy the check. The selection lasts
  // until the copy as long as no refresh comes between, since a refresh replaces the window's
  // text.
  QApplication::clipboard()->clear();
  window_->action(272)->trigger();
  Pump();
  EXPECT_EQ(QApplication::clipboard()->text().toStdString(), after);

  window_->action(273)->trigger();
  Pump();
  EXPECT_EQ(WindowText(), "");
  EXPECT_EQ(TraceBufferText(), "");
}

TEST_F(TraceWindowTest, AfterFortyThousandLinesTheWindowHoldsTheBufferCutAfterALineFeed) {
  // The queue is not run inside the loop, so the appends share one pending refresh while the model
  // trims itself again and again; close to 989000 characters pass through it.
  for (int i = 0; i < 40000; ++i) {
    const std::string line = "line " + std::to_string(i) + " of the trace\r\n";
    LogMessage(line.c_str(), kSevInfo);
  }
  Pump();
  const std::string buffer = TraceBufferText();
  EXPECT_LE(buffer.size(), kTraceBufferSize);
  // A cut in the middle of a line would leave a fragment at the front.
  EXPECT_TRUE(buffer.starts_with("line ")) << buffer.substr(0, 40);
  EXPECT_TRUE(buffer.ends_with("line 39999 of the trace\r\n"));
  // A single refresh is enough, because it copies the whole buffer as it stands when it runs.
  EXPECT_EQ(WindowText(), Plain(buffer));
  EXPECT_LE(window_->trace()->toPlainText().size(), 32768);
  Shot("forty-thousand");
}

TEST_F(TraceWindowTest, TheCloseBoxAsksForTheOrdinaryStopOrHidesAService) {
  window_->close();
  // closeEvent ignores the event and only posts a command, so nothing has happened to the window
  // yet.
  EXPECT_TRUE(window_->isVisible());
  bool closed = false;
  for (const msgloop::Message& m : Pump()) closed = closed || m.id == msgloop::kClose;
  EXPECT_TRUE(closed);

  // A service's window only hides.
  ServiceModeFlag = 1;
  // SetUp left kShowNormal, which ToggleWindow would not change; only the shown state flips to
  // hidden.
  SetShowState(kShowShown);
  window_->close();
  Pump();
  // The window hides because it is registered as a view and is told the new state.
  EXPECT_FALSE(window_->isVisible());
  EXPECT_EQ(ShowState(), kShowHidden);
}

}  // namespace
}  // namespace kvt::vorx::gui

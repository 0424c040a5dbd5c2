// ZebManager's window in a real window system, driven as the operator
// would. Each screen is saved under <build>/screenshots/zbmgui.

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QProcess>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTest>
#include <QTreeWidget>

#include <atomic>
#include <map>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "mediaserver/core/main_queue.h"
#include "mediaserver/drivers/driver_channels.h"
#include "mediaserver/drivers/rtp_stats.h"
#include "mediaserver/gui/main_window.h"
#include "mediaserver/gui/stats_wiring.h"
#include "outside/mediacard.h"
#include "outside/mediacard_testing/udp_peer.h"
#include "platform/bytes.h"
#include "mediaserver/server/testing/fixture.h"
#include "mediaserver/testsupport/client.h"
#include "mediaserver/tree/tree_model.h"
#include "testsupport/temp_root.h"
#include "testsupport/wait.h"

namespace kvt::zbm::gui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path ShotDir() { return testsupport::ScreenshotDir("zbmgui"); }

// Pending events run first, so that queued layout and text changes are in the picture. A picture
// that can't be saved fails the test without ending it.
void Shot(QWidget& widget, const std::string& name) {
  QApplication::processEvents();
  EXPECT_TRUE(widget.grab().save(QString::fromStdString((ShotDir() / (name + ".png")).string()))) << name;
}

// Runs the event loop until `done` or 5 s.
bool Until(const std::function<bool()>& done, int ms = 5000) {
  // The condition is tested before the clock, so one that already holds returns at once, even with
  // a limit of 0. Events must be pumped here: tree refreshes, samples and dialog closes are queued
  // calls, and a plain sleep would never deliver them.
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > ms) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 20);
    QTest::qWait(5);
  }
  return true;
}

// Flattens the tree to one line per row, with children indented by two spaces, so that a test can
// compare structure and text in one go. It goes two levels deep, which is as deep as RefreshTree
// builds.
std::vector<std::string> TreeTexts(QTreeWidget* tree) {
  std::vector<std::string> texts;
  for (int i = 0; i < tree->topLevelItemCount(); ++i) {
    QTreeWidgetItem* root = tree->topLevelItem(i);
    texts.push_back(root->text(0).toStdString());
    for (int j = 0; j < root->childCount(); ++j) texts.push_back("  " + root->child(j)->text(0).toStdString());
  }
  return texts;
}

// Controls carry their decimal id as object name, so 546 is found as "546". The result is null
// when no child of type T has that name.
template <typename T>
T* Find(QWidget* in, int id) {
  return in->findChild<T*>(QString::number(id));
}

// The RTP sets as the statistics dialog sees them: row 5 has one.
struct FakeSets {
  // Guards monitor_calls, which is static and therefore outlives a single test; SetUp empties it.
  static inline std::mutex mutex;
  static inline std::vector<std::vector<std::uint32_t>> monitor_calls;
  static inline bool jitter = false;
  static bool Exists(std::uint16_t row) { return row == 5 || row == 7; }
  // Every call is recorded, failing ones too, so a test can check the exact order of starts and
  // stops. Opening and closing row 5 leaves {5, 31, 1, 31} and {5, 31, 0, 31}.
  static int Monitor(std::uint16_t row, std::uint16_t monitor, std::uint32_t enable, std::uint16_t owner) {
    std::lock_guard<std::mutex> lock(mutex);
    monitor_calls.push_back({row, monitor, enable, owner});
    return Exists(row) ? 0 : 87;
  }
  // The destination holds a control byte and a byte above 0x7F, so the dialog's labels show
  // whether the text went through ShownText.
  static int Describe(std::uint16_t row, StatsChannel* out) {
    out->source = "10.0.0.1:5004  KX64 " + std::to_string(row);
    out->destination = "10.0.0.2:6000  \x01set\xe9";
    out->codec = "G.711 u-law";
    out->jitter_buffer = jitter;
    out->start_tick = 1000;
    return 0;
  }
};

// Each test gets a running pipe server, an empty set of statistics hooks and, through Open, a
// window of its own. The QApplication and the main queue are shared by the whole suite.
class ZbmWindowTest : public testing::ServerTest {
 protected:
  // Qt allows one QApplication per process and keeps references to argc and argv, so all of them
  // are static and the application is never deleted.
  static void SetUpTestSuite() {
    static int argc = 1;
    static char name[] = "zbmgui_test";
    static char* argv[] = {name, nullptr};
    static QApplication* app = new QApplication(argc, argv);
    (void)app;
    // Tests hide and close windows all the time; without this, closing the last one would ask the
    // application to quit.
    QApplication::setQuitOnLastWindowClosed(false);
    MainLoop().Init();
  }

  void SetUp() override {
    ServerTest::SetUp();
    TreeHandlersRegister();
    ASSERT_EQ(PipeServerStart(), 0);
    FakeSets::monitor_calls.clear();
    FakeSets::jitter = false;
    // Empty hooks are the state before any wiring. Tests that want statistics install their own,
    // so nothing leaks from one test to the next.
    StatsHooksSet({});
  }

  // The window goes first: its destructor detaches the tree observer and ends an open statistics
  // dialog, which still needs the hooks and the tree model. The model itself is destroyed last,
  // after the clients and the server that change it.
  void TearDown() override {
    ui_.reset();
    StatsHooksSet({});
    for (auto& client : clients_) client.Close();
    ServerTest::TearDown();
    TreeViewDestroy();
  }

  // The tree model must exist before the window, whose constructor reads it. The mode also decides
  // whether the window is shown, so Open(false) is the hidden start.
  MainWindow* Open(bool window_mode) {
    TreeViewCreate();
    ui_ = std::make_unique<QtUi>(QtUiOptions{[] { return std::string("ZebManager - 10.1.2.3"); }, window_mode});
    EXPECT_EQ(ui_->Create(window_mode), 0);
    return ui_->window();
  }

  // The reference stays good for the whole test, because clients_ is a deque and adding at its end
  // moves no element.
  zbmtest::Client& Connect() {
    clients_.emplace_back();
    EXPECT_EQ(clients_.back().Connect(), 0);
    return clients_.back();
  }

  std::unique_ptr<QtUi> ui_;
  // A deque on purpose: with a vector, connecting a second client could move the first and leave
  // earlier references dangling.
  std::deque<zbmtest::Client> clients_;
};

// Checks the placement, the title and the menus of window mode, then that the close box only posts
// a message.
TEST_F(ZbmWindowTest, WindowModeHasItsPlaceTitleMenusAndExit) {
  MainWindow* w = Open(true);
  ASSERT_TRUE(Until([&] { return w->isVisible(); }));
  const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
  const int right = area.x() + area.width(), bottom = area.y() + area.height();
  // The expected rectangle repeats the window's integer arithmetic, since the order of the
  // division matters: a bottom edge of 1001 gives 2 * 333 = 666, while 2 * 1001 / 3 would give
  // 667.
  EXPECT_EQ(w->geometry(), QRect(right - right / 3, bottom - 2 * (bottom / 3), right / 3, 2 * (bottom / 3)));
  EXPECT_EQ(w->windowTitle(), "ZebManager - 10.1.2.3");
  std::vector<std::string> menus;
  for (QAction* menu : w->menuBar()->actions()) menus.push_back(menu->text().toStdString());
  EXPECT_EQ(menus, (std::vector<std::string>{"&File", "&View", "&Help"}));
  ASSERT_NE(w->findChild<QAction*>("271"), nullptr);
  EXPECT_EQ(w->findChild<QAction*>("271")->text(), "E&xit ZebManager");
  EXPECT_EQ(w->findChild<QAction*>("415")->text(), "A&bout ZebManager...");
  // An id that no command has comes back as 50, the not-supported code, and does nothing.
  EXPECT_EQ(w->OnCommand(999), 50);

  // The close box asks for the ordinary end, through the main queue.
  w->close();
  Shot(*w, "window-mode");
  EXPECT_TRUE(w->isVisible());
  // The window ignored the close event, so it is still visible and the request is waiting in the
  // main queue. Draining the queue here shows exactly one message, the close.
  std::vector<std::uint32_t> ids;
  MainLoop().DispatchPending([&](const msgloop::Message& m) { ids.push_back(m.id); });
  EXPECT_EQ(ids, std::vector<std::uint32_t>{msgloop::kClose});
}

// Follows one client from connecting through identification to its resources, then floods the
// model from several threads. Every step waits for the tree, because refreshes reach it as queued
// calls.
TEST_F(ZbmWindowTest, TheTreeFollowsClientsFromTheirThreads) {
  MainWindow* w = Open(true);
  zbmtest::Client& c0 = Connect();
  ASSERT_TRUE(Until([&] { return TreeTexts(w->tree()) == std::vector<std::string>{"??? (0)"}; }))
      << TreeTexts(w->tree()).size();
  Shot(*w, "tree-1-connected");
  ASSERT_EQ(c0.Identify("zbmmon"), 0);
  ASSERT_TRUE(Until([&] {
    const auto texts = TreeTexts(w->tree());
    return texts.size() == 1 && texts[0].find("(0-") != std::string::npos && texts[0] != "??? (0)";
  }));
  const std::string identified = TreeTexts(w->tree())[0];
  Shot(*w, "tree-2-identified");

  // A child added from another thread, as a pipe thread adds it.
  std::thread([] { TreeResourceAdd(&g_clients[0], kTreeWelq, 0); }).join();
  ASSERT_TRUE(Until([&] { return TreeTexts(w->tree()) == std::vector<std::string>{identified, "  WELQ"}; }));
  Shot(*w, "tree-3-welq");

  // Many changes at once from several threads come out as the model holds them.
  zbmtest::Client& c1 = Connect();
  // Four threads make 50 remove-and-add pairs each, 400 changes in all. Every thread ends with an
  // add, so the WELQ item has to be there at the end, and just once, however the refreshes were
  // merged.
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 50; ++i) {
        TreeResourceRemove(&g_clients[0], kTreeWelq, 0);
        TreeResourceAdd(&g_clients[0], kTreeWelq, 0);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  ASSERT_TRUE(Until([&] { return TreeTexts(w->tree()).size() == 3; }));
  EXPECT_EQ(TreeTexts(w->tree()), (std::vector<std::string>{identified, "  WELQ", "??? (1)"}));
  // A closing client takes its root item with it, which leaves the first client and its WELQ
  // child.
  c1.Close();
  ASSERT_TRUE(Until([&] { return TreeTexts(w->tree()).size() == 2; }));
}

// Checks both text filters without opening a window.
TEST_F(ZbmWindowTest, ClientTextsAreShownAsLatin1WithControlsReplaced) {
  // The literal is split after \x01 because a hex escape would swallow the following b. The length
  // of 7 covers a, 01, b, 7F, 85, E9 and 0A; only E9 is printable among the last four, so it alone
  // comes through, as é.
  EXPECT_EQ(ShownText(std::string("a\x01" "b\x7f\x85\xe9\n", 7)), QString::fromUtf8("a?b??\xc3\xa9?"));
  // A NUL inside the text is replaced like other control characters and doesn't cut the text
  // short.
  EXPECT_EQ(ShownText(std::string("x\0y", 3)), "x?y");
  EXPECT_EQ(DisconnectInput("3"), 3);
  EXPECT_EQ(DisconnectInput("30"), 30);
  // Refused for its length, although its value would be 31: the limit is on characters, not on the
  // number.
  EXPECT_EQ(DisconnectInput("031"), -1);
  EXPECT_EQ(DisconnectInput("x"), -1);
  EXPECT_EQ(DisconnectInput(""), -1);
  EXPECT_EQ(DisconnectInput("-1"), -1);
}

// Walks through Defaults, Clear All, OK and Cancel, and checks that only OK changes the stored
// mask.
TEST_F(ZbmWindowTest, LogOptionsDefaultsClearAllAndOkStoreTheBits) {
  MainWindow* w = Open(true);
  // Starting with every bit set makes sure that Defaults also clears boxes and doesn't merely add
  // to them.
  g_log_options.store(0xFFFFFFFF);
  EXPECT_EQ(w->OnCommand(kCmdLogOptions), 0);
  auto* dialog = dynamic_cast<LogOptionsDialog*>(w->open_dialog());
  ASSERT_NE(dialog, nullptr);
  ASSERT_TRUE(Until([&] { return dialog->isVisible(); }));
  EXPECT_EQ(dialog->windowTitle(), "ZBM Log Options");
  // Alt and a letter reach one control each.
  std::map<QChar, QString> mnemonics;
  for (QAbstractButton* control : dialog->findChildren<QAbstractButton*>()) {
    const QString text = control->text();
    const qsizetype at = text.indexOf('&');
    // Controls without a mnemonic, OK and Cancel, are passed over, as is an ampersand at the very
    // end of a text.
    if (at < 0 || at + 1 >= text.size()) continue;
    const auto [it, fresh] = mnemonics.emplace(text[at + 1].toLower(), text);
    EXPECT_TRUE(fresh) << text.toStdString() << " and " << it->second.toStdString();
  }
  // Fourteen boxes plus Set All, Clear All and Defaults.
  EXPECT_EQ(mnemonics.size(), 17u);
  QTest::mouseClick(Find<QPushButton>(dialog, 546), Qt::LeftButton);
  std::vector<int> checked;
  // Ids run with the bits, so the list checked below stands for bits 0, 1, 2, 6, 7 and 8, a mask
  // of 0x1C7.
  for (int id = 528; id <= 541; ++id) {
    if (Find<QCheckBox>(dialog, id)->isChecked()) checked.push_back(id);
  }
  EXPECT_EQ(checked, (std::vector<int>{528, 529, 530, 534, 535, 536}));
  Shot(*dialog, "log-options-defaults");

  QTest::mouseClick(Find<QPushButton>(dialog, 545), Qt::LeftButton);
  QCheckBox* errors = Find<QCheckBox>(dialog, 528);
  // The click goes to the left edge, where the check mark is. The box may be stretched wider than
  // its label, and a click in its middle could then miss the part that reacts.
  QTest::mouseClick(errors, Qt::LeftButton, {}, QPoint(6, errors->height() / 2));
  EXPECT_EQ(Find<QCheckBox>(dialog, 528)->text(), "&Errors");
  QTest::mouseClick(Find<QPushButton>(dialog, 1), Qt::LeftButton);
  // Only box 528 is checked, which is bit 0. The mask is stored when OK is clicked, before the
  // dialog has gone.
  EXPECT_EQ(g_log_options.load(), 1u);
  ASSERT_TRUE(Until([&] { return w->open_dialog() == nullptr; }));

  // Set All then Cancel changes nothing.
  w->OnCommand(kCmdLogOptions);
  dialog = dynamic_cast<LogOptionsDialog*>(w->open_dialog());
  ASSERT_NE(dialog, nullptr);
  // A new dialog is filled from the stored mask, so it shows what OK left behind.
  EXPECT_TRUE(Find<QCheckBox>(dialog, 528)->isChecked());
  EXPECT_FALSE(Find<QCheckBox>(dialog, 529)->isChecked());
  int code = 0;
  QObject::connect(dialog, &QDialog::finished, [&](int c) { code = c; });
  QTest::mouseClick(Find<QPushButton>(dialog, 544), Qt::LeftButton);
  QTest::mouseClick(Find<QPushButton>(dialog, 2), Qt::LeftButton);
  // Cancel ends the dialog with the cancelled code, 1223, and the boxes that Set All had checked
  // are dropped with it.
  EXPECT_EQ(code, 1223);
  EXPECT_EQ(g_log_options.load(), 1u);
}

// Uses a small script as the viewer and lets it record the arguments it was given.
TEST_F(ZbmWindowTest, LogFileStartsVisualWithItsWordsAndThePathNeverThroughAShell) {
  MainWindow* w = Open(true);
  const fs::path script = root_.path() / "viewer";
  const fs::path seen = root_.path() / "seen.txt";
  {
    std::ofstream out(script);
    // The script writes to a side file and renames it when complete, so the wait below can't see
    // seen.txt half written.
    out << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << seen.string() << ".part' && mv '" << seen.string() << ".part' '"
        << seen.string() << "'\n";
  }
  fs::permissions(script, fs::perms::owner_all);
  // A shell would run the second command; the viewer gets it as words.
  ::setenv("VISUAL", (script.string() + " --flag ;touch " + (root_.path() / "ran").string()).c_str(), 1);
  EXPECT_EQ(w->OnCommand(kCmdLogFile), 0);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return fs::exists(seen); }, 10s));
  // The words of VISUAL arrive as separate arguments and the log path comes last. The semicolon
  // stays an ordinary character of its word, and so no file named "ran" appears.
  EXPECT_EQ(testsupport::ReadFile(seen),
            "--flag\n;touch\n" + (root_.path() / "ran").string() + "\n" + LogPath().string() + "\n");
  EXPECT_FALSE(fs::exists(root_.path() / "ran"));
  ::setenv("VISUAL", (root_.path() / "no-such-viewer").string().c_str(), 1);
  // A program that can't be started gives 2, the file-not-found code, and a line in the log.
  EXPECT_EQ(w->LogFileView(), 2);
  EXPECT_TRUE(Logged("Unable to show the log file"));
  ::unsetenv("VISUAL");
}

// Takes the statistics dialog through its whole life on the fake sets: opening, samples, both
// modes, and a close that comes from outside the window.
TEST_F(ZbmWindowTest, AMediaItemWithAnRtpSetOpensItsStatisticsWhichCountAndClose) {
  StatsHooksSet({FakeSets::Exists, FakeSets::Monitor, FakeSets::Describe});
  MainWindow* w = Open(true);
  // With no dialog open both entry points refuse with 5023 and queue nothing.
  EXPECT_EQ(StatsDialogClose(), 5023);
  EXPECT_EQ(StatsDialogUpdate({}), 5023);
  EXPECT_EQ(w->TreeOnActivate(kItemMediaBase + 6), 13);  // no RTP set
  EXPECT_EQ(w->TreeOnActivate(kItemWelq), 13);
  EXPECT_EQ(w->TreeOnActivate(kItemMediaBase + 5), 0);
  ASSERT_TRUE(Until([&] { return w->open_dialog() != nullptr && w->open_dialog()->isVisible(); }));
  auto* stats = dynamic_cast<StatsDialog*>(w->open_dialog());
  ASSERT_NE(stats, nullptr);
  // The title counts channels from 1, so row 5 is channel 6.
  EXPECT_EQ(stats->windowTitle(), "ZBM Voice Transport Statistics - channel 6");
  EXPECT_EQ(stats->text(560)->text(), "10.0.0.1:5004  KX64 5");
  EXPECT_EQ(stats->text(561)->text(), QString::fromUtf8("10.0.0.2:6000  ?set\xc3\xa9"));
  // FakeSets reports no jitter buffer, so the last two counters say so from the start and keep
  // doing so when samples arrive.
  EXPECT_EQ(stats->text(572)->text(), "Disabled");
  EXPECT_EQ(stats->text(573)->text(), "Disabled");

  // Samples arrive from the timer's thread, once a second.
  std::thread([] {
    StatsBlock block;
    // The session began at tick 1000, so this sample stands at 59 s and the next one, 2000 ms
    // later, at 61 s, shown as 0:01:01. The first only serves as the base. The second differs by
    // 640 and 4, and scaling from 2000 ms to one second gives 320/2.
    block.tick = 1000 + 59000;
    for (auto& pair : block.pairs) pair = {160, 1};
    StatsDialogUpdate(block);
    block.tick += 2000;
    for (auto& pair : block.pairs) pair = {800, 5};
    StatsDialogUpdate(block);
  }).join();
  ASSERT_TRUE(Until([&] { return stats->text(564)->text() == "320/2"; }));
  EXPECT_EQ(stats->text(563)->text(), "0:01:01");
  EXPECT_EQ(stats->text(571)->text(), "320/2");
  EXPECT_EQ(stats->text(572)->text(), "Disabled");
  Shot(*stats, "statistics");

  // Totals show the block as it is.
  QTest::mouseClick(Find<QRadioButton>(stats, 575), Qt::LeftButton);
  StatsBlock block;
  block.tick = 63000;
  // In totals mode the previous sample plays no part: 900 and 6 appear just as they came.
  block.pairs[0] = {900, 6};
  StatsDialogUpdate(block);
  ASSERT_TRUE(Until([&] { return stats->text(564)->text() == "900/6"; }));

  // Log Options while it is open: the statistics come forward instead.
  EXPECT_EQ(w->OnCommand(kCmdLogOptions), 0);
  // Only one dialog may be open at a time, so the command raises the statistics and builds no log
  // options.
  EXPECT_EQ(w->open_dialog(), stats);
  for (QDialog* d : w->findChildren<QDialog*>()) EXPECT_EQ(dynamic_cast<LogOptionsDialog*>(d), nullptr);

  // Closed from below (the RTP set went): the monitoring stops.
  EXPECT_EQ(StatsDialogClose(), 0);
  ASSERT_TRUE(Until([&] { return w->open_dialog() == nullptr; }));
  EXPECT_EQ(w->stats_channel(), kStatsNone);
  EXPECT_EQ(StatsDialogClose(), 5023);
  std::lock_guard<std::mutex> lock(FakeSets::mutex);
  // One start and one stop of monitor 31 on row 5, both under owner 31; a close from outside stops
  // the monitor just as the button would.
  EXPECT_EQ(FakeSets::monitor_calls,
            (std::vector<std::vector<std::uint32_t>>{{5, 31, 1, 31}, {5, 31, 0, 31}}));
}

// With the hooks still empty, activating a media item is refused like an item without an RTP set,
// and no dialog is queued.
TEST_F(ZbmWindowTest, WithoutTheRtpSetsNoStatisticsOpen) {
  MainWindow* w = Open(true);
  EXPECT_EQ(w->TreeOnActivate(kItemMediaBase + 5), 13);
  QApplication::processEvents();
  EXPECT_EQ(w->open_dialog(), nullptr);
}

// Needs four clients so that index 3 is connected while 5 is not.
TEST_F(ZbmWindowTest, ShiftCtrlAboutDropsAConnectedClientAndBeepsAtAnythingElse) {
  MainWindow* w = Open(true);
  for (int i = 0; i < 4; ++i) Connect();
  ASSERT_TRUE(Until([&] { return TreeTexts(w->tree()).size() == 4; }));
  w->OnCommand(kCmdAbout);  // About, not the dialog
  // The About box isn't tracked as the open dialog, so it doesn't keep the disconnect dialog from
  // opening next.
  EXPECT_EQ(w->open_dialog(), nullptr);
  EXPECT_EQ(w->OnCommand(kCmdAbout, Qt::ShiftModifier | Qt::ControlModifier), 0);
  auto* dialog = dynamic_cast<DisconnectDialog*>(w->open_dialog());
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->windowTitle(), "Disconnect Client");
  EXPECT_FALSE(Find<QPushButton>(dialog, 9)->isEnabled());
  QLineEdit* edit = Find<QLineEdit>(dialog, 592);
  QTest::keyClicks(edit, "123");
  // The edit takes two characters at most, so the third key is ignored.
  EXPECT_EQ(edit->text(), "12");
  // Text that is no number, an empty edit and an index without a connected client all give 87 and
  // leave the dialog open for another try.
  for (const char* bad : {"31", "x", "5", ""}) {
    edit->setText(bad);
    EXPECT_EQ(dialog->Ok(), 87) << bad;
    EXPECT_TRUE(dialog->isVisible());
  }
  edit->setText("3");
  Shot(*dialog, "disconnect");
  QTest::mouseClick(Find<QPushButton>(dialog, 1), Qt::LeftButton);
  EXPECT_TRUE(Logged("Killing connection to the client 3"));
  // The client's pipe closes and its item goes.
  EXPECT_TRUE(testsupport::WaitUntil(
      [&] {
        // The client reads off what was sent before the drop, then has nothing more to read; the
        // server's side counts as done once connected is back to 0.
        clients_[3].Drain(10);
        return !clients_[3].Read(10).has_value() && g_clients[3].connected.load() == 0;
      },
      5s));
  ASSERT_TRUE(Until([&] { return TreeTexts(w->tree()).size() == 3; }));
  EXPECT_EQ(w->open_dialog(), nullptr);
}

// In this mode the close box must hide the window and leave the program running, so no close
// message may reach the main queue.
TEST_F(ZbmWindowTest, HiddenStartHasNoFileMenuAndTheCloseBoxHides) {
  MainWindow* w = Open(false);
  QApplication::processEvents();
  EXPECT_FALSE(w->isVisible());
  EXPECT_EQ(w->findChild<QAction*>("271"), nullptr);
  // View and Help; the File menu with its Exit command is left out.
  EXPECT_EQ(w->menuBar()->actions().size(), 2);
  EXPECT_FALSE(w->windowFlags() & Qt::WindowMinimizeButtonHint);
  w->OnCommand(kCmdClientInformation);
  ASSERT_TRUE(Until([&] { return w->isVisible(); }));
  Shot(*w, "hidden-start-shown");
  w->close();
  ASSERT_TRUE(Until([&] { return !w->isVisible(); }));
  bool posted = false;
  MainLoop().DispatchPending([&](const msgloop::Message&) { posted = true; });
  EXPECT_FALSE(posted);
}

// Runs a real tray program and takes it away again. The display must have no tray of its own at
// the start.
TEST_F(ZbmWindowTest, TheTrayIconComesWithTheTrayThroughThePoll) {
  MainWindow* w = Open(false);
  if (QGuiApplication::platformName() != "xcb") GTEST_SKIP() << "a tray needs an X server";
  ASSERT_TRUE(ui_->ShellNeedsPolling());
  EXPECT_EQ(ui_->TrayAdd(), 110);
  QProcess trayer;
  trayer.start("trayer", {"--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "100"});
  ASSERT_TRUE(trayer.waitForStarted(5000));
  // Each round polls once, as the start-up slot does, until the tray has announced itself and the
  // icon is added.
  ASSERT_TRUE(Until([&] {
    ui_->TrayPoll();
    return w->tray() != nullptr;
  }, 5000));
  std::vector<std::string> items;
  for (QAction* a : w->tray_menu()->actions()) items.push_back(a->isSeparator() ? "-" : a->objectName().toStdString());
  EXPECT_EQ(items, (std::vector<std::string>{"272", "273", "-", "416"}));
  QAction* info = w->findChild<QAction*>("416");
  EXPECT_EQ(info->text(), "&Client Information...");
  w->OnCommand(kCmdClientInformation);
  // Emitting the signal by hand brings the check mark up to date without popping up a menu, which
  // would grab the mouse.
  emit w->tray_menu()->aboutToShow();
  EXPECT_TRUE(info->isChecked());
  w->OnCommand(kCmdClientInformation);
  emit w->tray_menu()->aboutToShow();
  EXPECT_FALSE(info->isChecked());
  // A second icon is refused with 183, already exists.
  EXPECT_EQ(ui_->TrayAdd(), 183);
  trayer.kill();
  trayer.waitForFinished(5000);
  ASSERT_TRUE(Until([&] {
    ui_->TrayPoll();
    return w->tray() == nullptr;
  }, 5000));
  // The poll already removed the icon when the tray went, so an explicit removal finds nothing and
  // says 1168.
  EXPECT_EQ(ui_->TrayRemove(), 1168);
}

// The dialog on a real RTP set of the media-card emulator, wired as the
// program wires it.
TEST_F(ZbmWindowTest, TheStatisticsOfARealRtpSetCountEachSecondAndClosingStopsTheMonitor) {
  using mediacard::testing::kLoopback;
  using mediacard::testing::UdpPeer;
  auto io = mediacard::MakeEmulator((root_.logs() / "drivers.journal").string(), "");
  mediacard::SetDefault(io.get());
  g_published_address.store(kLoopback);
  g_codec_frame_counts = {2, 2, 1};
  UdpPeer peer;
  MediaChannelConfig c;
  c.task_type = 0x2;
  c.stream_flags = kStreamCoding;
  c.connection_type = kConnectionRtp;
  c.SetWord(0, UdpPeer::FreePort());
  c.SetWord(4, 1);
  bytes::WriteLe32(c.connection.data() + 8, kLoopback);
  c.SetWord(12, peer.port);
  c.SetWord(16, 2);
  std::uint16_t flag = 0, kx64 = 0;
  ASSERT_EQ(RtpSetOpen(5, c, &flag, &kx64), 0);
  StatsDialogWire();
  // The text counts from 1 in two hex digits, so index 5 becomes "MEDIA 06", which is what the
  // search below looks for.
  ASSERT_EQ(TreeResourceTextSet(kTreeMedia, [](char* buffer, std::size_t size, std::size_t index) {
              std::snprintf(buffer, size, "MEDIA %02zX G.711 u-law", index + 1);
              return 0;
            }),
            0);
  MainWindow* w = Open(true);
  Connect();
  // The client's own item must be in the tree model before a resource can be hung beneath it.
  ASSERT_TRUE(Until([&] { return g_clients[0].client_tree_item.load() != 0; }));
  ASSERT_EQ(TreeResourceAdd(&g_clients[0], kTreeMedia, 5), 0);
  // This pointer is good only as long as the tree isn't rebuilt: RefreshTree deletes all items and
  // makes new ones.
  QTreeWidgetItem* media = nullptr;
  ASSERT_TRUE(Until([&] {
    const auto found = w->tree()->findItems("MEDIA 06", Qt::MatchStartsWith | Qt::MatchRecursive);
    media = found.isEmpty() ? nullptr : found.front();
    return media != nullptr;
  }));
  EXPECT_EQ(StatsDialogClose(), 5023);

  // A double-click on the item opens the dialog and starts monitor 31.
  ASSERT_TRUE(QTest::qWaitForWindowExposed(w));
  // Brings the item into view, because the clicks below need its place on the screen.
  w->tree()->scrollToItem(media);
  QApplication::processEvents();
  const QRect at = w->tree()->visualItemRect(media);
  ASSERT_TRUE(at.isValid());
  // A double-click as the window system gives it: press, release, then the
  // second press as a double-click.
  QTest::mouseClick(w->tree()->viewport(), Qt::LeftButton, {}, at.center());
  QTest::mouseDClick(w->tree()->viewport(), Qt::LeftButton, {}, at.center());
  ASSERT_TRUE(Until([&] { return w->open_dialog() != nullptr && w->open_dialog()->isVisible(); }));
  auto* stats = dynamic_cast<StatsDialog*>(w->open_dialog());
  ASSERT_NE(stats, nullptr);
  EXPECT_EQ(stats->windowTitle(), "ZBM Voice Transport Statistics - channel 6");
  EXPECT_EQ(StatsDialogSample().row, 5);
  EXPECT_EQ(stats->text(572)->text(), "Disabled");
  EXPECT_EQ(stats->text(573)->text(), "Disabled");

  // The timer's ticks, a second apart, on a thread of their own as in the
  // program: the per-second figures appear and move on.
  auto tick = [] { std::thread(RtpStatsTimerTick).join(); };
  // The first tick gives the figures a base and a duration. Per-second counters need a second
  // sample, hence the wait of a second in between.
  tick();
  QTest::qWait(1000);
  tick();
  ASSERT_TRUE(Until([&] { return !stats->text(564)->text().isEmpty(); })) << "no counters";
  const QString first = stats->text(569)->text();  // RTP sent to the network, per second
  QTest::qWait(1000);
  tick();
  ASSERT_TRUE(Until([&] { return stats->text(569)->text() != first; }));
  // The RTP channel really sends, so its rate must not be zero.
  EXPECT_FALSE(stats->text(569)->text().startsWith("0/")) << stats->text(569)->text().toStdString();
  EXPECT_EQ(stats->text(572)->text(), "Disabled");
  Shot(*stats, "statistics-live");

  // Closing it stops the monitoring.
  stats->reject();
  ASSERT_TRUE(Until([&] { return w->open_dialog() == nullptr; }));
  EXPECT_EQ(StatsDialogSample().row, kNoStatsRow);
  EXPECT_TRUE(Logged("Channel 6 monitoring enabled"));
  EXPECT_TRUE(Logged("Channel 6 monitoring disabled"));
  EXPECT_EQ(StatsDialogClose(), 5023);

  // Return on the item opens it again; the set's close closes it.
  w->tree()->setCurrentItem(media);
  w->tree()->setFocus();
  QTest::keyClick(w->tree(), Qt::Key_Return);
  ASSERT_TRUE(Until([&] { return w->open_dialog() != nullptr && w->open_dialog()->isVisible(); }));
  EXPECT_EQ(StatsDialogSample().row, 5);
  // The closing set asks the dialog to close through the wiring; the test itself never touches the
  // dialog.
  ASSERT_EQ(RtpSetClose(5), 0);
  ASSERT_TRUE(Until([&] { return w->open_dialog() == nullptr; }));
  EXPECT_EQ(StatsDialogClose(), 5023);

  // The emulator is a local object and dies at the end of this test, so the pointer set as default
  // has to be cleared before that, after the pending clean-up is drained.
  StatsDialogUnwire();
  TreeResourceTextSet(kTreeMedia, nullptr);
  DrvCleanupDrain();
  mediacard::SetDefault(nullptr);
}

}  // namespace
}  // namespace kvt::zbm::gui

// The real programs' windows under Xvfb: kvt-core-emu, zebmanager and vorx
// started as an administrator would, then the sets and clients; the windows
// found and driven with xdotool from the keyboard and the mouse, and the
// screen saved by kvt-screenshot under <build>/screenshots/processes.
//
// Nothing here sleeps to let a window catch up: every step polls for what it
// waits for, with a deadline generous enough for a loaded machine.

#include <gtest/gtest.h>
#include <signal.h>

#include <QImage>

#include <array>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "mediaserver/testsupport/client.h"
#include "outside/zbm_wire.h"
#include "sim/oam_client.h"
#include "testsupport/child_process.h"
#include "testsupport/temp_root.h"
#include "testsupport/wait.h"
#include "zbmtest/process.h"

namespace kvt {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::ChildProcess;

// Generous: on a loaded machine a start of the chain can take most of it.
constexpr auto kWindowWait = 60s;
constexpr const char* kVorxTitle = "^PELIVOX Terminal Proxy Server$";
constexpr const char* kZbmTitle = "^ZebManager - ";
constexpr const char* kZbmKey = "SYSTEM\\CurrentControlSet\\Services\\ZebManager\\Configuration";
constexpr const char* kVorxKey = "SYSTEM\\CurrentControlSet\\Services\\VORX\\Configuration";

fs::path ShotDir() { return testsupport::ScreenshotDir("processes"); }

std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class WindowsProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // In sanitizer builds the programs meet the window system's libraries,
    // whose caches live as long as the process.
    const fs::path suppressions = root_.path() / "lsan.supp";
    std::ofstream(suppressions) << "leak:libfontconfig.so\nleak:libdbus-1.so\nleak:libX11.so\nleak:libxcb\n";
    ::setenv("LSAN_OPTIONS", ("suppressions=" + suppressions.string()).c_str(), 1);
    // View > Log File, should a key reach it, opens nothing on the screen.
    ::setenv("VISUAL", "true", 1);
  }
  void TearDown() override {
    testsupport::StopInOrder({&ipset_, &vorx_, &trayer_}, 20s);
    ::unsetenv("LSAN_OPTIONS");
    ::unsetenv("VISUAL");
  }

  // A tool's exit status and output.
  std::pair<int, std::string> Run(std::vector<std::string> argv) {
    ChildProcess child({std::move(argv), {}, root_.path() / ("tool-" + std::to_string(++runs_) + ".txt")});
    const int status = child.Wait(30s).value_or(-1);
    return {status, child.Output()};
  }
  std::pair<int, std::string> Xdo(std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/bin/xdotool");
    return Run(std::move(args));
  }
  std::pair<int, std::string> X11(std::vector<std::string> args) {
    args.insert(args.begin(), (testsupport::TestBinDir() / "kvt-x11").string());
    return Run(std::move(args));
  }
  std::pair<int, std::string> Vorxctl(std::vector<std::string> args) {
    args.insert(args.begin(), (testsupport::BinDir() / "vorxctl").string());
    return Run(std::move(args));
  }
  int Kvtreg(std::vector<std::string> args) {
    args.insert(args.begin(), (testsupport::BinDir() / "kvtreg").string());
    return Run(std::move(args)).first;
  }

  // The first visible window whose title matches `pattern`; "" when none.
  std::string FindWindow(const std::string& pattern) {
    std::istringstream ids(Xdo({"search", "--onlyvisible", "--name", pattern}).second);
    std::string id;
    ids >> id;
    return id;
  }
  std::string WaitWindow(const std::string& pattern, std::chrono::milliseconds timeout = kWindowWait) {
    std::string id;
    testsupport::WaitUntil([&] { return !(id = FindWindow(pattern)).empty(); }, timeout);
    return id;
  }
  bool WaitNoWindow(const std::string& pattern) {
    return testsupport::WaitUntil([&] { return FindWindow(pattern).empty(); }, kWindowWait);
  }
  // Keyboard focus on `window`, asked for again until the server says so.
  void Focus(const std::string& window) {
    std::string said;
    ASSERT_TRUE(testsupport::WaitUntil(
        [&] {
          Xdo({"windowfocus", window});
          said = Xdo({"getwindowfocus"}).second;
          std::istringstream focus(said);
          std::string id;
          focus >> id;
          return id == window;
        },
        kWindowWait))
        << window << " has not the focus: " << said;
  }
  // Keys as a person types them, to whatever has the focus.
  void Keys(std::vector<std::string> keys) {
    keys.insert(keys.begin(), {"key", "--delay", "80"});
    ASSERT_EQ(Xdo(std::move(keys)).first, 0);
  }
  void Type(const std::string& text) { ASSERT_EQ(Xdo({"type", "--delay", "30", text}).first, 0); }

  fs::path Shot(const std::string& name) {
    const fs::path file = ShotDir() / (name + ".png");
    auto [status, output] = Run({(testsupport::TestBinDir() / "kvt-screenshot").string(), file.string()});
    EXPECT_EQ(status, 0) << output;
    EXPECT_GT(fs::exists(file) ? fs::file_size(file) : 0, 1000u) << file;
    return file;
  }

  std::string VorxLog() const { return testsupport::ReadFile(root_.log_folder() / "VORX.log"); }

  // The packaged registry, with a transport port of this test's own.
  void Registry() {
    port_ = static_cast<std::uint16_t>(20000 + ::getpid() % 20000);
    ASSERT_EQ(Kvtreg({"import", (testsupport::SourceDir() / "packaging" / "default-registry.txt").string()}), 0);
    char dword[32];
    std::snprintf(dword, sizeof dword, "dword:%08x", port_);
    ASSERT_EQ(Kvtreg({"write", kVorxKey, "HVOPort1", dword}), 0);
  }

  // The core emulator and a ZebManager listening for clients.
  void StartZebManager(const std::string& mode) {
    ASSERT_TRUE(programs_.StartCore());
    programs_.StartZebManager({mode});
    ASSERT_TRUE(programs_.WaitLog("Listen for clients", kWindowWait)) << programs_.Log();
  }

  void StartVorxWindow() {
    vorx_ = testsupport::StartProgram({"vorx", "--window"}, root_.path() / "vorx.txt");
    vorx_window_ = WaitWindow(kVorxTitle);
    ASSERT_FALSE(vorx_window_.empty()) << vorx_->Output();
    ASSERT_TRUE(testsupport::WaitForText(root_.log_folder() / "VORX.log", "The trace window is shown on the display",
                                         kWindowWait))
        << VorxLog();
  }

  void StartSets(int count) {
    ipset_ = testsupport::StartProgram({"kvt-ipset", "--port", std::to_string(port_), "--sets", std::to_string(count)},
                                       root_.path() / "ipset.txt");
    ASSERT_TRUE(testsupport::WaitForText(ipset_->output_path(), "kvt-ipset ready", 20s)) << ipset_->Output();
    ASSERT_TRUE(testsupport::WaitUntil(
        [&] { return Count(VorxLog(), "ZBM assigning port") >= static_cast<std::size_t>(count); }, 30s))
        << VorxLog();
  }

  // `vorxctl trace`: the trace VORX holds and every line after it.
  std::unique_ptr<ChildProcess> Follow(const std::string& name) {
    return testsupport::StartProgram({"vorxctl", "trace"}, root_.path() / (name + ".txt"));
  }

  // The state column of `vorxctl menu` for one item: "on", "off", "greyed".
  std::string MenuState(int id) {
    std::istringstream lines(Vorxctl({"menu"}).second);
    for (std::string line; std::getline(lines, line);) {
      std::istringstream words(line);
      std::string first, name, state;
      words >> first >> name >> state;
      if (first == std::to_string(id)) return state;
    }
    return "";
  }

  // The geometry xdotool reports for a window: x, y, width, height.
  std::array<int, 4> Geometry(const std::string& window) {
    const std::string text = Xdo({"getwindowgeometry", "--shell", window}).second;
    std::array<int, 4> out{};
    const char* names[4] = {"X=", "Y=", "WIDTH=", "HEIGHT="};
    for (int i = 0; i < 4; ++i) {
      const std::size_t at = text.find(std::string("\n") + names[i]);
      if (at != std::string::npos) out[i] = std::atoi(text.c_str() + at + 1 + std::strlen(names[i]));
    }
    return out;
  }

  // The dialog that `keys` open from `window`'s menu. A key that a loaded
  // machine's window missed leaves at most a menu open, which Escape closes,
  // and asking again for an open dialog only brings it forward.
  std::string OpenFromMenu(const std::string& window, const std::vector<std::string>& keys, const std::string& title) {
    std::string dialog;
    for (int attempt = 0; attempt < 3 && dialog.empty(); ++attempt) {
      Focus(window);
      Keys(keys);
      testsupport::WaitUntil([&] { return !(dialog = FindWindow(title)).empty(); }, 10s);
      if (dialog.empty()) Keys({"Escape", "Escape"});
    }
    return dialog;
  }

  // A click on VORX's command strip, the window's bottom 18 pixels.
  void ClickStrip() {
    const auto [x, y, width, height] = Geometry(vorx_window_);
    (void)x;
    (void)y;
    ASSERT_GT(height, 18);
    ASSERT_EQ(Xdo({"mousemove", "--window", vorx_window_, std::to_string(width / 2), std::to_string(height - 9)}).first, 0);
    ASSERT_EQ(Xdo({"click", "1"}).first, 0);
  }

  // The View menu of VORX's window opened from the keyboard, its picture
  // cut from the screen's (saved as NAME), then closed again.
  QImage MenuPicture(const std::string& name) {
    Focus(vorx_window_);
    Keys({"alt+v"});
    std::string popup;
    testsupport::WaitUntil(
        [&] {
          std::istringstream ids(Xdo({"search", "--onlyvisible", "--classname", "vorx"}).second);
          for (std::string id; ids >> id;) {
            if (id != vorx_window_) popup = id;
          }
          return !popup.empty();
        },
        kWindowWait);
    QImage picture;
    if (!popup.empty()) {
      const auto [x, y, width, height] = Geometry(popup);
      picture = QImage(QString::fromStdString(Shot(name).string())).copy(x, y, width, height);
    }
    Keys({"Escape", "Escape"});
    return picture;
  }

  testsupport::TempRoot root_;
  zbmtest::Processes programs_{root_.path()};
  std::unique_ptr<ChildProcess> vorx_, ipset_, trayer_;
  std::string vorx_window_;
  std::uint16_t port_ = 0;
  int runs_ = 0;
};

// ---- VORX -------------------------------------------------------------------------------

TEST_F(WindowsProcessTest, VorxsWindowShowsTheBannerAndEndsWithZero) {
  StartZebManager("--service");
  StartVorxWindow();
  // The trace is in the window, not on the terminal.
  EXPECT_EQ(vorx_->Output().find("Running the RELEASE version of VORX"), std::string::npos) << vorx_->Output();
  // The banner, in navy on white, in the window's picture.
  auto trace = Follow("trace");
  ASSERT_TRUE(testsupport::WaitForText(trace->output_path(), "Running the RELEASE version of VORX, version 36.160.50.12",
                                       20s))
      << trace->Output();
  const auto [x, y, width, height] = Geometry(vorx_window_);
  const QImage picture = QImage(QString::fromStdString(Shot("vorx-window").string())).copy(x, y, width, height);
  int navy = 0, white = 0;
  for (int py = 0; py < picture.height(); ++py) {
    for (int px = 0; px < picture.width(); ++px) {
      const QRgb c = picture.pixel(px, py);
      navy += c == qRgb(0, 0, 128);
      white += c == qRgb(255, 255, 255);
    }
  }
  EXPECT_GT(navy, 50);
  EXPECT_GT(white, picture.width() * picture.height() / 2);
  vorx_->Signal(SIGTERM);
  EXPECT_EQ(vorx_->Wait(20s), std::optional<int>(0)) << VorxLog() << vorx_->Output();
}

TEST_F(WindowsProcessTest, VorxsMenuStripAndEditAnswerTheKeyboardAndFileExitEndsWithZero) {
  Registry();
  StartZebManager("--service");
  StartVorxWindow();
  StartSets(1);
  auto trace = Follow("trace-1");
  ASSERT_TRUE(testsupport::WaitForText(trace->output_path(), "Running the RELEASE version of VORX", 20s))
      << trace->Output();

  // View > Received PELIVOX, chosen from the keyboard, is on for vorxctl.
  ASSERT_EQ(MenuState(289), "off");
  Focus(vorx_window_);
  Keys({"alt+v", "p"});
  EXPECT_TRUE(testsupport::WaitUntil([&] { return MenuState(289) == "on"; }, kWindowWait)) << Vorxctl({"menu"}).second;

  // vorxctl's menu 290 checks Sent PELIVOX in the window's menu: the open
  // menu's picture changes, and only in its check column.
  const QImage before = MenuPicture("vorx-view-menu-before-290");
  ASSERT_FALSE(before.isNull());
  ASSERT_EQ(Vorxctl({"menu", "290"}).first, 0);
  ASSERT_EQ(MenuState(290), "on");
  QRect changed;
  // The window follows the model within its sync period.
  testsupport::WaitUntil(
      [&] {
        const QImage after = MenuPicture("vorx-view-menu-after-290");
        changed = {};
        for (int y = 0; y < before.height() && y < after.height(); ++y) {
          for (int x = 0; x < before.width() && x < after.width(); ++x) {
            if (before.pixel(x, y) != after.pixel(x, y)) changed |= QRect(x, y, 1, 1);
          }
        }
        return changed.isValid();
      },
      kWindowWait);
  ASSERT_TRUE(changed.isValid());
  EXPECT_LT(changed.right(), 40) << changed.x() << "," << changed.y() << " " << changed.width() << "x" << changed.height();
  EXPECT_LT(changed.height(), 40) << changed.x() << "," << changed.y() << " " << changed.width() << "x" << changed.height();

  // A line typed in the strip answers in the trace.
  ClickStrip();
  Type("setproxy show set all");
  Keys({"Return"});
  ASSERT_TRUE(testsupport::WaitForText(trace->output_path(), "Set 0 => State = ", kWindowWait)) << trace->Output();
  Shot("vorx-strip-answer");

  // Edit > Select All, then Edit > Copy: the clipboard holds the trace.
  // A new trace line replaces the window's text and its selection, so the
  // two are asked for again until the copy holds what was selected.
  std::string clipboard;
  EXPECT_TRUE(testsupport::WaitUntil(
      [&] {
        Keys({"alt+e", "a"});
        Keys({"alt+e", "c"});
        clipboard = X11({"clipboard"}).second;
        return clipboard.find("Set 0 => State = ") != std::string::npos;
      },
      kWindowWait))
      << clipboard;
  EXPECT_NE(clipboard.find("Running the RELEASE version of VORX"), std::string::npos) << clipboard;

  // Edit > Clear Window empties the trace: a new follower sees only what
  // comes after it.
  Keys({"alt+e", "l"});
  ClickStrip();
  Type("setproxy show set 92");
  Keys({"Return"});
  auto after_clear = Follow("trace-2");
  ASSERT_TRUE(testsupport::WaitForText(after_clear->output_path(), "No argument match", kWindowWait))
      << after_clear->Output();
  EXPECT_EQ(after_clear->Output().find("Set 0 => State = "), std::string::npos) << after_clear->Output();
  EXPECT_EQ(after_clear->Output().find("Running the RELEASE version"), std::string::npos) << after_clear->Output();
  Shot("vorx-cleared");

  // File > Exit: the ordinary stop, exit status 0, no shutdown condition.
  Keys({"alt+f", "x"});
  EXPECT_EQ(vorx_->Wait(30s), std::optional<int>(0)) << VorxLog() << vorx_->Output();
  EXPECT_EQ(VorxLog().find("Shutdown condition"), std::string::npos) << VorxLog();
  EXPECT_TRUE(WaitNoWindow(kVorxTitle));
}

TEST_F(WindowsProcessTest, VorxsCloseBoxIsTheOrdinaryStop) {
  StartZebManager("--service");
  StartVorxWindow();
  ASSERT_EQ(X11({"close", vorx_window_}).first, 0);
  EXPECT_EQ(vorx_->Wait(30s), std::optional<int>(0)) << VorxLog() << vorx_->Output();
  EXPECT_EQ(VorxLog().find("Shutdown condition"), std::string::npos) << VorxLog();
}

// 40,000 numbered lines through the OAM pipe, each DN of a force-download
// request that cannot be a DN: the trace keeps its last 32768 characters cut
// after a line feed, vorxctl dumps what the window shows, and no line of the
// part kept is lost.
TEST_F(WindowsProcessTest, AfterFortyThousandLinesTheTraceHoldsWholeLinesWithinItsSizeAsTheWindowShowsThem) {
  StartZebManager("--service");
  StartVorxWindow();
  sim::oam::Client oam;
  ASSERT_EQ(oam.Open(20000), 0u);
  constexpr int kLines = 40000;
  constexpr int kPerRequest = 55;  // 7 bytes each: the request stays within 392
  auto line = [](int n) {
    char text[64];
    std::snprintf(text, sizeof text, "** OAM request names a bad DN \"L%05d\"; skipped.", n);
    return std::string(text);
  };
  for (int first = 0; first < kLines; first += kPerRequest) {
    const int count = std::min(kPerRequest, kLines - first);
    sim::oam::Bytes body{static_cast<std::uint8_t>(count)};
    for (int n = first; n < first + count; ++n) {
      char dn[16];
      const int length = std::snprintf(dn, sizeof dn, "L%05d", n);
      body.insert(body.end(), dn, dn + length + 1);  // with its ending zero
    }
    sim::oam::Bytes reply;
    ASSERT_EQ(oam.Exchange(sim::oam::Message(3, body), &reply), 0u) << first;
    std::int32_t result = -1;
    ASSERT_TRUE(sim::oam::DecodeStatus(reply, &result)) << first;
    ASSERT_EQ(result, 0) << first;
  }
  oam.Close();

  // The dump: whole lines, the last one driven at its end, consecutive from
  // the first kept, within the buffer's size with their CR LF ends.
  auto [status, dump] = Vorxctl({"trace", "dump"});
  ASSERT_EQ(status, 0) << dump;
  std::vector<std::string> lines;
  {
    std::istringstream in(dump);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
  }
  ASSERT_FALSE(lines.empty());
  std::size_t held = 0;
  for (const std::string& l : lines) held += l.size() + 2;
  EXPECT_LE(held, 32768u);
  // A cut drops the new text's length, 3276 more and the rest of a line.
  EXPECT_GT(held, 32768u - 3276u - 2 * (line(0).size() + 2)) << "the cut takes only what the new text needs";
  // VORX's own lines among them: the time stamp ("* " and the asctime
  // date) and the pipe's instances.
  auto own = [](const std::string& l) {
    return (l.starts_with("* ") && l.size() == 21) || l.starts_with("Opening OAnM pipe instance ") ||
           l.starts_with("Closing OAnM pipe instance ");
  };
  int expected = -1, driven = 0;
  if (!own(lines[0])) {
    ASSERT_EQ(lines[0].size(), line(0).size()) << "the first line is cut: " << lines[0];
    expected = std::atoi(lines[0].c_str() + line(0).find('L') + 1);
  }
  for (const std::string& l : lines) {
    if (own(l)) continue;
    if (expected < 0) expected = std::atoi(l.c_str() + line(0).find('L') + 1);
    ASSERT_EQ(l, line(expected)) << "after " << driven << " lines";
    ++expected;
    ++driven;
  }
  EXPECT_EQ(expected, kLines) << "the last line driven ends the trace";
  EXPECT_GT(driven, 500);

  // Select All, then Copy: the window holds the same text (a line VORX
  // writes meanwhile is in both the next time round).
  std::string plain, clipboard;
  EXPECT_TRUE(testsupport::WaitUntil(
      [&] {
        Focus(vorx_window_);
        Keys({"alt+e", "a"});
        Keys({"alt+e", "c"});
        clipboard = Run({"/bin/sh", "-c", (testsupport::TestBinDir() / "kvt-x11").string() + " clipboard 2>/dev/null"})
                        .second;
        plain = Vorxctl({"trace", "dump"}).second;
        return clipboard == plain;
      },
      kWindowWait))
      << clipboard.size() << " characters copied, " << plain.size() << " dumped\n"
      << clipboard.substr(0, 200);
  Shot("vorx-forty-thousand-lines");
  vorx_->Signal(SIGTERM);
  EXPECT_EQ(vorx_->Wait(20s), std::optional<int>(0)) << vorx_->Output();
}

// ---- ZebManager ----------------------------------------------------------------------------

TEST_F(WindowsProcessTest, ZebManagersTreeShowsAClientAsItIdentifiesAndOpensWelq) {
  StartZebManager("--window");
  const std::string window = WaitWindow(kZbmTitle);
  ASSERT_FALSE(window.empty()) << programs_.zebmanager()->Output();
  const fs::path empty = Shot("zebmanager-tree-0-empty");

  // Each step of the client changes the picture: "??? (0)", then
  // "zbmmon (0-15)", then its "WELQ" child.
  zbmtest::Client client;
  ASSERT_EQ(client.Connect(), 0);
  auto changes = [&](const fs::path& from, const std::string& name) {
    fs::path now;
    const QImage old(QString::fromStdString(from.string()));
    EXPECT_TRUE(testsupport::WaitUntil(
        [&] {
          now = Shot(name);
          return QImage(QString::fromStdString(now.string())) != old;
        },
        kWindowWait))
        << name;
    return now;
  };
  const fs::path connected = changes(empty, "zebmanager-tree-1-connected");
  ASSERT_EQ(client.Identify("zbmmon"), 0);
  const fs::path identified = changes(connected, "zebmanager-tree-2-identified");
  ASSERT_EQ(client.Request(zbmwire::req::kSignalingChannelOpen, 1, std::vector<std::uint8_t>{0}), 0);
  ASSERT_TRUE(client.WaitResponse(zbmwire::ResponseCode(zbmwire::req::kSignalingChannelOpen), 1, 10000));
  changes(identified, "zebmanager-tree-3-welq");
  programs_.zebmanager()->Signal(SIGTERM);
  EXPECT_EQ(programs_.zebmanager()->Wait(20s), std::optional<int>(0))
      << programs_.Log() << programs_.zebmanager()->Output();
}

TEST_F(WindowsProcessTest, LogOptionsFromTheKeyboardAreStoredAtExit) {
  Registry();
  ASSERT_EQ(Kvtreg({"write", kZbmKey, "LogOptions", "dword:00003fff"}), 0);
  ASSERT_TRUE(programs_.StartCore());
  struct Case {
    std::vector<std::string> keys;
    const char* stored;
    const char* shot;
  };
  // Defaults alone; then Clear All and Errors.
  const Case cases[] = {{{"alt+d"}, "dword:000001c7\n", "zebmanager-log-options-defaults"},
                        {{"alt+c", "alt+e"}, "dword:00000001\n", "zebmanager-log-options-errors"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shot);
    programs_.StartZebManager({"--window"});
    // The second start meets the core again, which on a loaded machine can
    // take most of ZebManager's own start-up waits.
    const std::string window = WaitWindow(kZbmTitle, 90s);
    ASSERT_FALSE(window.empty()) << programs_.zebmanager()->Output() << programs_.Log();
    // View > Log Options (the second "L" of the menu).
    const std::string dialog = OpenFromMenu(window, {"alt+v", "Down", "Return"}, "^ZBM Log Options$");
    ASSERT_FALSE(dialog.empty()) << programs_.Log();
    Focus(dialog);
    Keys(c.keys);
    Shot(c.shot);
    // OK, the default button; then File > Exit.
    Keys({"Return"});
    ASSERT_TRUE(WaitNoWindow("^ZBM Log Options$"));
    Focus(window);
    Keys({"alt+f", "x"});
    EXPECT_EQ(programs_.zebmanager()->Wait(30s), std::optional<int>(0)) << programs_.Log();
    EXPECT_EQ(Run({(testsupport::BinDir() / "kvtreg").string(), "read", kZbmKey, "LogOptions"}).second, c.stored);
  }
}

TEST_F(WindowsProcessTest, ShiftCtrlAboutDropsClientThreeAndBeepsAtThirtyOneOrAnX) {
  StartZebManager("--window");
  const std::string window = WaitWindow(kZbmTitle);
  ASSERT_FALSE(window.empty()) << programs_.zebmanager()->Output();
  std::deque<zbmtest::Client> clients(4);
  for (zbmtest::Client& c : clients) ASSERT_EQ(c.Connect(), 0);

  // Help > About with Shift and Ctrl held opens the Disconnect dialog.
  Focus(window);
  Keys({"alt+h"});
  ASSERT_EQ(Xdo({"keydown", "shift", "ctrl"}).first, 0);
  Keys({"Return"});
  ASSERT_EQ(Xdo({"keyup", "shift", "ctrl"}).first, 0);
  std::string dialog = WaitWindow("^Disconnect Client$");
  ASSERT_FALSE(dialog.empty());
  Focus(dialog);

  // 31, then "x": a beep each, and the dialog stays for another try.
  for (const char* bad : {"31", "x"}) {
    SCOPED_TRACE(bad);
    ChildProcess bells({{(testsupport::TestBinDir() / "kvt-x11").string(), "bell", "20"}, {},
                        root_.path() / (std::string("bells-") + bad + ".txt")});
    ASSERT_TRUE(testsupport::WaitForText(bells.output_path(), "ready", 20s)) << bells.Output();
    Keys({"ctrl+a", "BackSpace"});
    Type(bad);
    Keys({"Return"});
    ASSERT_EQ(bells.Wait(30s), std::optional<int>(0)) << bells.Output();
    EXPECT_EQ(bells.Output(), "ready\n1\n");
    EXPECT_FALSE(FindWindow("^Disconnect Client$").empty());
  }
  Shot("zebmanager-disconnect");

  // View > Log Options while the dialog is open brings it forward instead.
  Focus(window);
  Keys({"alt+v", "Down", "Return"});
  EXPECT_EQ(WaitWindow("^Disconnect Client$"), dialog);
  std::string focused;
  EXPECT_TRUE(testsupport::WaitUntil(
      [&] {
        std::istringstream focus(Xdo({"getwindowfocus"}).second);
        focus >> focused;
        return focused == dialog;
      },
      kWindowWait))
      << focused << " is not " << dialog;
  EXPECT_TRUE(FindWindow("^ZBM Log Options$").empty());

  // 3: the client is dropped and its pipe closes.
  Focus(dialog);
  Keys({"ctrl+a", "BackSpace"});
  Type("3");
  Keys({"Return"});
  EXPECT_TRUE(programs_.WaitLog("Killing connection to the client 3", kWindowWait)) << programs_.Log();
  EXPECT_TRUE(testsupport::WaitUntil(
      [&] {
        clients[3].Drain(10);
        return !clients[3].Read(10).has_value();
      },
      kWindowWait));
  EXPECT_TRUE(WaitNoWindow("^Disconnect Client$"));
  EXPECT_EQ(programs_.CountInLog("Killing connection to the client"), 1u) << programs_.Log();
}

TEST_F(WindowsProcessTest, TrayIconComesWithTrayerAndItsMenuShowsTheWindowWhoseCloseBoxHides) {
  trayer_ = std::make_unique<ChildProcess>(ChildProcess::Options{
      {"/usr/bin/trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "64", "--height",
       "24"},
      {},
      root_.path() / "trayer.txt"});
  ASSERT_FALSE(WaitWindow("^panel$").empty()) << trayer_->Output();
  StartZebManager("--tray");
  EXPECT_TRUE(FindWindow(kZbmTitle).empty());

  // The icon: a window of zebmanager's own docked in the panel, within 5 s.
  std::string icon;
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] {
        std::istringstream ids(Xdo({"search", "--onlyvisible", "--classname", "zebmanager"}).second);
        for (std::string id; ids >> id;) {
          const auto [ix, iy, iw, ih] = Geometry(id);
          (void)ix;
          (void)iy;
          if (iw > 0 && iw <= 64 && ih > 0 && ih <= 64) icon = id;
        }
        return !icon.empty();
      },
      5s))
      << programs_.Log();
  Shot("zebmanager-tray-icon");

  // Its menu: Log File, Log Options, a separator, Client Information; the
  // last shows the window.
  ASSERT_EQ(Xdo({"mousemove", "--window", icon, "4", "4"}).first, 0);
  ASSERT_EQ(Xdo({"click", "3"}).first, 0);
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] {
        std::istringstream ids(Xdo({"search", "--onlyvisible", "--classname", "zebmanager"}).second);
        int n = 0;
        for (std::string id; ids >> id;) ++n;
        return n >= 2;
      },
      kWindowWait));
  Shot("zebmanager-tray-menu");
  Keys({"Up", "Return"});
  const std::string window = WaitWindow(kZbmTitle);
  ASSERT_FALSE(window.empty()) << programs_.Log();
  Shot("zebmanager-tray-window");

  // Run from the tray, the window's close box hides it; the program runs on.
  ASSERT_EQ(X11({"close", window}).first, 0);
  EXPECT_TRUE(WaitNoWindow(kZbmTitle));
  EXPECT_TRUE(programs_.zebmanager()->Running());
  zbmtest::Client client;
  EXPECT_EQ(client.Connect(), 0);
  programs_.zebmanager()->Signal(SIGTERM);
  EXPECT_EQ(programs_.zebmanager()->Wait(20s), std::optional<int>(0)) << programs_.Log();
}

TEST_F(WindowsProcessTest, ServiceModeWithADisplayThatIsNotThereRunsAsBefore) {
  ASSERT_TRUE(programs_.StartCore());
  ::setenv("DISPLAY", ":9876", 1);
  programs_.StartZebManager({"--service"});
  ASSERT_TRUE(programs_.WaitLog("ZBM started", 20s)) << programs_.Log();
  ChildProcess vorx({{(testsupport::BinDir() / "vorx").string(), "--service"}, {}, root_.path() / "vorx.txt"});
  ASSERT_TRUE(testsupport::WaitForText(root_.log_folder() / "VORX.log", "VORX is monitoring the following IP addresses", 20s))
      << VorxLog() << vorx.Output();
  vorx.Signal(SIGTERM);
  EXPECT_EQ(vorx.Wait(20s), std::optional<int>(0)) << VorxLog();
  programs_.zebmanager()->Signal(SIGTERM);
  EXPECT_EQ(programs_.zebmanager()->Wait(20s), std::optional<int>(0)) << programs_.Log();
  // Window mode without a display: the terminal shows VORX's trace.
  ChildProcess windowless({{(testsupport::BinDir() / "vorx").string(), "--window"}, {}, root_.path() / "w.txt"});
  EXPECT_EQ(windowless.Wait(20s), std::optional<int>(1));
  EXPECT_NE(windowless.Output().find("Running the RELEASE version of VORX"), std::string::npos) << windowless.Output();
  EXPECT_NE(VorxLog().find("No display: the terminal shows the trace"), std::string::npos);
}

}  // namespace
}  // namespace kvt

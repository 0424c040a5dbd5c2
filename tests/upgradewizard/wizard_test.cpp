// The wizard in real windows (offscreen), driven like an operator would,
// against real lighttpd and vsftpd. Each screen is saved as a picture under
// <build>/upgradewizard-screenshots.

#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTextEdit>

#include <deque>

#include "server_fixture.h"
#include "upgradewizard/app.h"
#include "upgradewizard/ftp.h"

// The font library keeps a cache for the life of the process.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace kvt::upgrade::testing {
namespace {

namespace fs = std::filesystem;

// An unset or empty KVT_BUILD_DIR means the current directory. The folder may already exist, so
// this can be called for each picture.
fs::path ShotDir() {
  const char* build = std::getenv("KVT_BUILD_DIR");
  fs::path dir = fs::path(build && *build ? build : ".") / "upgradewizard-screenshots";
  fs::create_directories(dir);
  return dir;
}

// Pending events are handled first so that layout and painting are finished before the widget is
// grabbed. A picture that cannot be saved fails the test but lets it go on.
void Shot(QWidget& w, const std::string& name) {
  QApplication::processEvents();
  EXPECT_TRUE(w.grab().save(QString::fromStdString((ShotDir() / (name + ".png")).string()))) << name;
}

// The operator: answers questions from a script (yes by default), records
// every message, and runs modal dialogs with a picture of each.
class ScriptedOperator : public Operator {
 public:
  struct Shown {
    std::string text, caption;
    Icon icon;
  };
  // A box with just an OK button takes nothing from the script, so `answers` lists replies to real
  // questions alone. With {false}, the first question gets a no and later ones get the default
  // yes.
  bool Message(const QString& text, const QString& caption, Icon icon, Buttons buttons) override {
    shown.push_back({text.toStdString(), caption.toStdString(), icon});
    if (buttons == Buttons::kOk || answers.empty()) return true;
    bool a = answers.front();
    answers.pop_front();
    return a;
  }
  std::optional<fs::path> PickUpgFile() override { return picked; }
  // An upload dialog really runs, because its result is what the caller acts on. Any other dialog
  // would wait for a person in exec(), so it is shown, photographed and closed, and counts as
  // accepted. The completion text is read before the dialog closes.
  int RunModal(QDialog& dialog) override {
    if (auto* upload = qobject_cast<UploadDialog*>(&dialog)) {
      ++uploads;
      return upload->exec();
    }
    dialog.show();
    // The count starts again with each test's operator, so a later test overwrites an earlier
    // picture of the same number.
    Shot(dialog, "dialog-" + std::to_string(++dialogs));
    if (auto* done = qobject_cast<CompleteDialog*>(&dialog)) completion = done->text().toStdString();
    dialog.close();
    return QDialog::Accepted;
  }
  // The code is only recorded, so the test process keeps running; -1 means that no exit was asked
  // for.
  void Exit(int code) override { exit_code = code; }
  bool Saw(const std::string& text) const {
    for (const Shown& s : shown)
      if (s.text == text) return true;
    return false;
  }

  std::vector<Shown> shown;
  std::deque<bool> answers;
  std::optional<fs::path> picked;
  int uploads = 0, dialogs = 0, exit_code = -1;
  std::string completion;
};

// Tests append further lines, such as upgradeStarted or ConfigErr, to get a reply that passes all
// nine checks and still says something more.
const char kAllPassed[] = "Version=1\nTGRs=1\nMemory=1\nFreeDiskSpace=1\nCore=1\nProfile=1\nZVQ=1\nTime=1\nServices=1\n";

class Wizard : public ServerTest {
 protected:
  // This runs once for each suite, and WizardWithoutHttps inherits it, so it can run twice in one
  // process. Qt allows a single application object, and the static variables make the second run
  // reuse the first one. The platform has to be chosen before that object is built.
  static void SetUpTestSuite() {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // QApplication keeps references to argc and argv for its whole life, so they must be static
    // and not locals that end with this function.
    static int argc = 1;
    static char name[] = "upgrade_wizard_test";
    static char* argv[] = {name, nullptr};
    static QApplication* app = new QApplication(argc, argv);
    (void)app;
  }

  void SetUp() override {
    ServerTest::SetUp();
    // A skip or a fatal failure in the base SetUp returns from that function alone. Without this
    // check the code below would go on and use a server that was never started.
    if (IsSkipped() || HasFatalFailure()) return;
    // The local build ID is 361 while the scripted summary says 360, which gives the mismatch that
    // the first test looks for in the log. The order of the activities sets the order of the rows
    // in the progress view.
    WritePackageFile("config/r36.upg",
                     "[UPGRADE]\r\naction=Release 36.1 Update\r\nkey=R36\r\n[BUILD]\r\nID=361\r\n"
                     "[ACTIVITIES]\r\nactivities=3\r\nactivity1=CoreSw\r\nactivityName1=Core software\r\n"
                     "activity2=Voice\r\nactivityName2=Voice services\r\nactivity3=Db\r\nactivityName3=Database conversion\r\n");
    WritePackageFile("config/profiles.ini", "[PROFILES]\r\n7=Hotel Profile\r\n");
    WritePackageFile("Information.txt", "Read the Upgrade Guide first.\r\nThe upgrade takes about an hour.\r\n");
    WritePackageFile("prepdir.lst", "\\prepfiles\r\n\\patch\r\n");
    WritePackageFile("prepfile.lst", "#PrepFiles\r\n\\prepfiles\\prepare.bat\r\n");
    WritePackageFile("Software Components.lst", "#PatchFiles\r\n\\patch\\core.dll\r\n\\patch\\voice.dll\r\n");
    WritePackageFile("PrepFiles/prepare.bat", "@echo checking\r\n");
    WritePackageFile("patch/core.dll", std::string(2 * 1024 * 1024, 'c'));
    WritePackageFile("patch/voice.dll", "voice");
    WritePackageFile("patch/late.dll", "asked for later");
    // Line ends are mixed, and Slot2 holds the single byte 0xE9, which is not valid UTF-8 by
    // itself, so the parser meets text that is not plain ASCII.
    server_->Script("summary.reply",
                    "version=36.0\r\nTGRs=4\nmemory=512 MB\nE:drive=2 GB\ncoreVer=7.1\ncoreType=CS-1000\nprofile=7\n"
                    "zvq=ZVQ-2\nSlot1=TGR-8\nSlot2=TGR\xe9-8\nfileTran=0\nbuildID=360\n");
    // This has to come after the base SetUp, which clears the asker; from here on the consent
    // question goes to the scripted operator.
    InstallConsentQuestion(op_);
  }

  // File transfers still running use the server, so they are waited for and the window is
  // destroyed before the base stops the server. A test that never opened a window has no frame.
  void TearDown() override {
    if (frame_) frame_->progress_view()->WaitForFileTransfers();
    frame_.reset();
    ServerTest::TearDown();
  }

  void Open() {
    frame_ = std::make_unique<MainWindow>(op_);
    frame_->show();
    QApplication::processEvents();
  }
  WizardView& wizard() { return *frame_->wizard_view(); }
  void EnterLogin(const std::string& address, const std::string& user, const std::string& password) {
    wizard().address->setText(QString::fromStdString(address));
    wizard().user->setText(QString::fromStdString(user));
    wizard().password->setText(QString::fromStdString(password));
  }
  // The click travels as mouse events, so a disabled button does not react, just as for a person.
  void Click(QPushButton* b) { QTest::mouseClick(b, Qt::LeftButton); }

  ScriptedOperator op_;
  // Declared after op_ and so destroyed before it, because the window works with that operator.
  std::unique_ptr<MainWindow> frame_;
};

TEST_F(Wizard, WholeUpgradeFromValidationToCompletion) {
  // The first health reply fails the version check. Page 2 can be reached only because the check
  // is repeated after the preparation and then gets the passing reply.
  server_->Script("prep.reply", "Version=0\n");
  server_->Script("prep.after.reply", kAllPassed);
  // The first reply asks for two files, one of them outside the package, before it gives the
  // status. In the second, Db=101 stands for a failed activity, while 100 means complete.
  server_->Script("progress.1.reply",
                  "FILE_TRANSFER\n\\patch\\late.dll\n..\\..\\etc\\passwd\nCOMP_STATUS\nProgressWidth=20\nCoreSw=100\n"
                  "Voice=40\nServiceState=1\n");
  server_->Script("progress.2.reply", "COMP_STATUS\nProgressWidth=60\nCoreSw=100\nVoice=100\nDb=101\nServiceState=0\n");
  server_->Script("progress.3.reply", "COMP_STATUS\nProgressWidth=100\nCoreSw=100\nVoice=100\nDb=100\nComplete=1\n");

  SplashDialog splash;
  splash.show();
  Shot(splash, "01-splash");
  Open();
  EXPECT_EQ(frame_->view(), 1);
  EXPECT_TRUE(frame_->selection_view()->text->toPlainText().contains("The upgrade takes about an hour."));
  Shot(*frame_, "02-information");

  Click(frame_->selection_view()->accept);
  ASSERT_EQ(frame_->view(), 2);
  EXPECT_EQ(wizard().user->text(), "ee_admin");
  EXPECT_EQ(frame_->windowTitle(), "KVT Update Wizard - Release 36.1 Update");
  EnterLogin("127.0.0.1", "ee_admin", options_.password);
  Shot(*frame_, "03-page1");

  wizard().on_upload = [](UploadDialog& upload) {
    // Each upload dialog gets its own copy of the flag, so each could take one picture. The
    // preparation upload is a single 16-byte file, too small to report progress, so the checks
    // here see the patch upload.
    upload.on_progress = [shot = false](UploadDialog& u) mutable {
      if (!shot && u.percent() > 20) {
        shot = true;
        Shot(u, "05-upload-progress");
        // The two patch files have 2097152 + 5 = 2097157 bytes, and the dialog shows the total cut
        // down to whole thousands.
        EXPECT_EQ(u.total_text(), "2097000 bytes");
        EXPECT_TRUE(u.sent_text().endsWith("000 bytes"));
      }
    };
  };
  Click(wizard().next_button);
  ASSERT_EQ(wizard().page(), 2) << (op_.shown.empty() ? "" : op_.shown.back().text);
  // The summary says profile=7, and profiles.ini turns that into a name. The other numbers pick
  // the version, the core type and the first slot.
  EXPECT_EQ(wizard().value(1017)->text(), "Hotel Profile");
  EXPECT_EQ(wizard().value(1036)->text(), "36.0");
  EXPECT_EQ(wizard().value(1040)->text(), "CS-1000");
  EXPECT_EQ(wizard().value(1043)->text(), "TGR-8");
  EXPECT_EQ(wizard().finish_button->text(), "Apply");
  EXPECT_TRUE(wizard().transfer->isEnabled());
  // Differing build IDs are noted in the log but do not keep the wizard from page 2.
  EXPECT_NE(LogText().find("Build ID's do not match.\nKVT buildID = 360\nLocal buildID = 361"), std::string::npos);
  EXPECT_EQ(ReadText(server_->ftp_root() / "prepfiles/prepare.bat"), "@echo checking\r\n");
  EXPECT_TRUE(Journaled("qrwSpawn.exe command=\"e:\\quorel networks\\R36\\prepfiles\\prepare.bat\" > c:\\temp\\prepare.log"));
  Shot(*frame_, "04-page2");

  wizard().transfer->setChecked(true);
  wizard().apply->setChecked(true);
  Click(wizard().finish_button);
  EXPECT_TRUE(op_.Saw("You are about to apply the Release 36.1 Update patch.\nOnce the update has started, it must be "
                      "allowed to run to completion.\n\n\t\tDo you wish to continue?\n"));
  ASSERT_EQ(frame_->view(), 0);
  // One upload was for the preparation and one for the patch files.
  EXPECT_EQ(op_.uploads, 2);
  EXPECT_EQ(ReadText(server_->ftp_root() / "patch/core.dll").size(), 2u * 1024 * 1024);
  EXPECT_EQ(ReadText(server_->ftp_root() / "patch/voice.dll"), "voice");
  EXPECT_NE(server_->Registry().find("SOFTWARE\\quorel networks\\upgrade\\R36\\status\\FileTransfer=3 (DWORD)"),
            std::string::npos);
  // The upgrade itself starts through the short 8.3 form of the path, which has no space in it,
  // unlike the path used for prepare.bat.
  EXPECT_TRUE(Journaled("qrwSpawn.exe command=\"e:\\quorel~1\\R36\\prepfi~1\\R36.bat\""));
  ProgressView& view = *frame_->progress_view();
  ASSERT_EQ(view.rows(), 3);
  Shot(*frame_, "06-progress-start");

  // Waiting this way keeps the event loop running, so the view can go on asking for progress. The
  // error text lasts only until the third reply sets Db to 100, so it has to be caught in between.
  ASSERT_TRUE(QTest::qWaitFor([&] { return view.row_bar(2)->text() == "Error"; }, 20000));
  Shot(*frame_, "07-progress-running");
  EXPECT_FALSE(view.services_light());
  EXPECT_EQ(view.row_bar(0)->text(), "Complete");
  // An unanswered echo turns both lights red; the next answer brings the
  // services light back as it was.
  view.OnPingResult(1);
  EXPECT_FALSE(view.connection_light());
  EXPECT_FALSE(view.services_light());
  view.OnPingResult(0);
  EXPECT_TRUE(view.connection_light());
  EXPECT_FALSE(view.services_light());
  ASSERT_TRUE(QTest::qWaitFor([&] { return view.completed(); }, 20000));
  EXPECT_FALSE(view.polling());
  // The final reply has no ServiceState line, yet the light must be on again after the 0 in the
  // reply before it.
  EXPECT_TRUE(view.services_light());
  EXPECT_EQ(view.overall(), 100);
  EXPECT_EQ(view.row_bar(2)->text(), "Complete");
  EXPECT_EQ(view.row_animation(2)->frame() >= 120 && view.row_animation(2)->frame() <= 142, true);
  EXPECT_EQ(op_.completion, " The Update - Release 36.1 Update- has been installed successfully. ");
  Shot(*frame_, "08-progress-complete");

  // Requested files are sent apart from the progress requests and may still be under way at
  // completion, so the server's folder is checked only after this wait.
  view.WaitForFileTransfers();
  EXPECT_EQ(ReadText(server_->ftp_root() / "patch/late.dll"), "asked for later");
  EXPECT_NE(server_->Registry().find("R36\\fileTransfer\\\\\\patch\\late.dll=0"), std::string::npos);
  EXPECT_EQ(server_->Registry().find("passwd"), std::string::npos);
  EXPECT_EQ(server_->FtpLog().find("passwd"), std::string::npos);
  frame_->ShowSystemInfo();
  // The transfer reset the FTP service already; leaving resets it again.
  const std::size_t before = server_->Journal().size();
  frame_->close();
  // Exactly one more line is expected, so leaving must send the reset once and nothing else.
  ASSERT_EQ(server_->Journal().size(), before + 1);
  EXPECT_EQ(server_->Journal().back(), "qrwSpawn.exe command=net stop MSFTPSVC command=net start MSFTPSVC");
  ExpectPasswordNowhere();
}

TEST_F(Wizard, InputAndLoginErrorsStayOnPageOne) {
  Open();
  Click(frame_->selection_view()->accept);
  Shot(*frame_, "10-page1-empty");
  struct Case {
    std::string address, user, password, message;
  } cases[] = {
      {"", "ee_admin", "x", "You must specify an IP address"},
      {"255.255.255.255", "ee_admin", "x", "You must enter a valid IP address"},
      {"10.1.2", "ee_admin", "x", "You must enter a valid IP address"},
      {"127.0.0.1", "", "x", "You must include a username and password"},
      {"127.0.0.1", "ee_admin", "", "You must include a username and password"},
      {"127.0.0.1", "ee_admin", "wrong", "Connect failed. Invalid username or password."},
  };
  // The messages are cleared for each case, so back() cannot be one left from the case before. The
  // first five cases fail on the input itself; the last has a well-formed login that the server
  // turns down.
  for (const Case& c : cases) {
    op_.shown.clear();
    EnterLogin(c.address, c.user, c.password);
    Click(wizard().next_button);
    ASSERT_FALSE(op_.shown.empty()) << c.message;
    EXPECT_EQ(op_.shown.back().text, c.message);
    EXPECT_EQ(wizard().page(), 1);
  }
  // Even the refused login must leave the journal empty, so no command may be sent before the
  // login has been accepted.
  EXPECT_TRUE(server_->Journal().empty());
  Click(wizard().exit_button);
  EXPECT_EQ(op_.exit_code, 0);
  EXPECT_TRUE(server_->Journal().empty()) << "no FTP set-up was made, so none is reset";
}

TEST_F(Wizard, ReconnectToARunningUpgradeAndServerErrors) {
  // All checks pass and upgradeStarted is set, which is what turns the Apply button into
  // Reconnect.
  server_->Script("prep.reply", std::string(kAllPassed) + "upgradeStarted=1\n");
  server_->Script("summary.reply", "version=36.1\nTGRs=4\nmemory=1\nE:drive=1\ncoreVer=7\ncoreType=CS\nprofile=9\nzvq=Z\nfileTran=3\n");
  server_->Script("progress.1.reply", "COMP_STATUS\nupgradeError=6\n");
  server_->Script("progress.2.reply", "COMP_STATUS\nupgradeError=1\nErrorMsg=Database conversion failed\n");
  server_->Script("progress.3.reply", "COMP_STATUS\nComplete=1\n");
  Open();
  Click(frame_->selection_view()->accept);
  EnterLogin("127.0.0.1", "ee_admin", options_.password);
  Click(wizard().next_button);
  ASSERT_EQ(wizard().page(), 2);
  EXPECT_EQ(wizard().finish_button->text(), "Reconnect");
  EXPECT_TRUE(wizard().apply->isChecked());
  EXPECT_FALSE(wizard().transfer->isEnabled());
  // profiles.ini has no entry for 9, so the bare number is shown.
  EXPECT_EQ(wizard().value(1017)->text(), "9");
  Shot(*frame_, "11-page2-reconnect");
  op_.shown.clear();
  Click(wizard().finish_button);
  ASSERT_EQ(frame_->view(), 0);
  EXPECT_TRUE(op_.shown.empty()) << "a reconnection asks nothing";
  // The command that starts the upgrade holds this short path, so no line with it means that the
  // running upgrade was not started a second time.
  for (const std::string& line : server_->Journal())
    EXPECT_EQ(line.find("prepfi~1"), std::string::npos) << "a reconnection starts nothing: " << line;

  ProgressView& view = *frame_->progress_view();
  ASSERT_TRUE(QTest::qWaitFor([&] { return view.completed(); }, 20000));
  // Error 6 came without a text and gets the general message; error 1 brought its own ErrorMsg,
  // which is shown as it is. The third reply completes without a box. The count is asserted
  // because the lines below index into the list.
  ASSERT_EQ(op_.shown.size(), 2u);
  EXPECT_EQ(op_.shown[0].text,
            "An unknown error has occured. Please contact support and report this error. Upgrade is aborting.");
  EXPECT_EQ(op_.shown[0].caption, "Error Encountered");
  EXPECT_EQ(op_.shown[1].text, "Database conversion failed");
  EXPECT_EQ(op_.shown[1].caption, "Critical Error Encountered");
  const std::string registry = server_->Registry();
  EXPECT_NE(registry.find("R36\\Status\\upgradeError=4 (DWORD)"), std::string::npos) << registry;
  EXPECT_NE(registry.find("R36\\Status\\upgradeError=3 (DWORD)"), std::string::npos) << registry;
  // The registry text keeps both writes in the order they arrived: 4 answers the unknown error and
  // 3 the one that came with a message.
  EXPECT_LT(registry.find("upgradeError=4"), registry.find("upgradeError=3"));
}

TEST_F(Wizard, UploadDialogShowsTimeLeftAndCancelStopsIt) {
  // Real pauses (a breath after each MiB) so the upload spans clock seconds.
  CurrentSettings().time_scale = 1.0;
  WritePackageFile("big/big.bin", std::string(5 * 1024 * 1024, 'z'));
  WritePackageFile("big.lst", "#Big\r\n\\big\\big.bin\r\n");
  // The upload does not get a folder list here, so the remote folder is made beforehand.
  ASSERT_EQ(CreateRemoteFolders(Login(), {"big"}), 1);
  {
    UploadDialog upload(op_, Login(), package() / "big.lst", "Big", nullptr);
    upload.SetTitle("Uploading System Check");
    bool shot = false;
    upload.on_progress = [&](UploadDialog& u) {
      if (!shot && u.remaining_text().contains("seconds")) {
        shot = true;
        Shot(u, "09-upload-time-left");
      }
    };
    EXPECT_EQ(op_.RunModal(upload), 0);
    EXPECT_TRUE(shot) << "no estimate of the time left was shown";
    // 5 MiB is 5242880 bytes, shown as 5242000.
    EXPECT_EQ(upload.total_text(), "5242000 bytes");
  }
  EXPECT_EQ(fs::file_size(server_->ftp_root() / "big/big.bin"), 5u * 1024 * 1024);

  // The complete file from the first upload has to go, or the size check at the end could measure
  // that one instead of the cancelled one.
  fs::remove(server_->ftp_root() / "big/big.bin");
  UploadDialog upload(op_, Login(), package() / "big.lst", "Big", nullptr);
  upload.on_progress = [](UploadDialog& u) { u.Cancel(); };
  // A cancelled dialog returns 2, where a finished upload returned 0. The short wait that follows
  // lets the transfer come to rest before the file is measured.
  EXPECT_EQ(op_.RunModal(upload), 2);
  QTest::qWait(300);
  std::error_code ec;
  EXPECT_LT(fs::file_size(server_->ftp_root() / "big/big.bin", ec), 5u * 1024 * 1024);
}

TEST_F(Wizard, PackageChoiceOnPageOne) {
  // The package file is removed before the window opens, so the search on page 1 finds none and
  // has to ask through the picker.
  fs::remove(package() / "config/r36.upg");
  Open();
  Click(frame_->selection_view()->accept);  // no package found, the picker cancelled
  EXPECT_FALSE(wizard().next_button->isEnabled());
  WritePackageFile("elsewhere/noaction.upg", "[UPGRADE]\r\nkey=R36\r\n");
  op_.picked = package() / "elsewhere/noaction.upg";
  // The file has a key but no action, and that alone makes it invalid. The r37 file below has both
  // and is accepted without any build or activity sections.
  EXPECT_FALSE(wizard().ActivatePage1());
  EXPECT_TRUE(op_.Saw("Not a valid upgrade file!"));
  WritePackageFile("elsewhere/r37.upg", "[UPGRADE]\r\naction=Release 37\r\nkey=R37\r\n");
  op_.picked = package() / "elsewhere/r37.upg";
  EXPECT_TRUE(wizard().ActivatePage1());
  EXPECT_TRUE(wizard().next_button->isEnabled());
  EXPECT_EQ(frame_->windowTitle(), "KVT Update Wizard - Release 37");
}

TEST_F(Wizard, FailedHealthCheckResetsTheFtpServiceAndTwoStepUpdate) {
  server_->Script("prep.reply", "Version=0\n");
  // All nine checks pass, but a ConfigErr line still stops the wizard on page 1. The FTP service
  // was set up by then, so it has to be reset, and that reset is the last command in the journal.
  server_->Script("prep.after.reply", std::string(kAllPassed) + "ConfigErr=Profile 7 cannot take this update\n");
  Open();
  Click(frame_->selection_view()->accept);
  EnterLogin("127.0.0.1", "ee_admin", options_.password);
  Click(wizard().next_button);
  EXPECT_EQ(wizard().page(), 1);
  EXPECT_TRUE(op_.Saw("Profile 7 cannot take this update"));
  EXPECT_EQ(server_->Journal().back(), "qrwSpawn.exe command=net stop MSFTPSVC command=net start MSFTPSVC");

  // Now the check passes: a transfer alone leaves the page with the box greyed.
  server_->Script("prep.after.reply", kAllPassed);
  Click(wizard().next_button);
  ASSERT_EQ(wizard().page(), 2);
  wizard().transfer->setChecked(true);
  wizard().apply->setChecked(false);
  Click(wizard().finish_button);
  EXPECT_EQ(wizard().page(), 2);
  EXPECT_EQ(frame_->view(), 2);
  // The box is both cleared and greyed, so the files cannot be sent twice. With the apply box
  // empty too, the next click has nothing to do and brings the input error.
  EXPECT_FALSE(wizard().transfer->isEnabled());
  EXPECT_FALSE(wizard().transfer->isChecked());
  EXPECT_NE(server_->Registry().find("R36\\status\\FileTransfer=3 (DWORD)"), std::string::npos);
  EXPECT_EQ(ReadText(server_->ftp_root() / "patch/voice.dll"), "voice");
  op_.shown.clear();
  Click(wizard().finish_button);
  ASSERT_FALSE(op_.shown.empty());
  EXPECT_EQ(op_.shown.back().caption, "Input Error");
  EXPECT_EQ(op_.shown.back().text.rfind("The upgrade has already been transferred to the KVT.", 0), 0u);
  Shot(*frame_, "12-page2-transferred");

  // Back to page 1 presets the user name again.
  wizard().user->setText("someone");
  // Going back puts the preset name in place of the one typed, so a changed user name does not
  // survive the return to page 1.
  Click(wizard().back_button);
  EXPECT_EQ(wizard().page(), 1);
  EXPECT_EQ(wizard().user->text(), "ee_admin");
}

class WizardWithoutHttps : public Wizard {
  // The base SetUp calls this before it starts the server, so the rest of the set-up stays the
  // same.
  kvtserver::Options ServerOptions() override { return WithoutHttps(); }
};

TEST_F(WizardWithoutHttps, RefusedConsentSendsNoLogin) {
  // A single no is enough: it answers the consent question, and the failure message after it must
  // leave the wizard on page 1.
  op_.answers = {false};
  Open();
  Click(frame_->selection_view()->accept);
  EnterLogin("127.0.0.1", "ee_admin", options_.password);
  Click(wizard().next_button);
  ASSERT_GE(op_.shown.size(), 2u);
  // The reason in the parentheses may vary, so the text before and after it is checked separately.
  EXPECT_EQ(op_.shown[0].text.rfind("the KVT did not accept a secure connection (", 0), 0u) << op_.shown[0].text;
  EXPECT_NE(op_.shown[0].text.find("); send the login unencrypted over HTTP port 6800?"), std::string::npos);
  EXPECT_EQ(op_.shown.back().text, "Connect failed. Please validate KVT information.");
  EXPECT_EQ(wizard().page(), 1);
  EXPECT_TRUE(server_->Journal().empty());
  // Beyond the empty journal, the access log must not hold the user name, which proves that no
  // request carried the login.
  EXPECT_EQ(server_->AccessLog().find("ee_admin"), std::string::npos);
}

}  // namespace
}  // namespace kvt::upgrade::testing

/*
 * Builds the wizard's Qt windows and drives the upgrade from the operator's clicks. MainWindow
 * stacks three views by index: 0 progress, 1 the notice to accept, 2 the two-page wizard.
 * Accepting the notice opens page 1, which loads the package description. Next then checks the KVT
 * and fills page 2, and Finish sends files, starts the upgrade or does both before switching to
 * the progress view. The pages share the package, the server summary and a record of whether FTP
 * was configured, so page 1 must succeed before Next or Finish may run. Questions and messages go
 * through the Operator interface.
 */
#include <QApplication>
#include <QDesktopServices>
#include <QUrl>
#include <QCheckBox>
#include <QCloseEvent>
#include <QFile>
#include <QGroupBox>
#include <QLineEdit>
#include <QMenuBar>
#include <QPainter>
#include <QPushButton>
#include <QRegularExpression>
#include <QStackedWidget>
#include <QStatusBar>
#include <QTextEdit>
#include <QTextStream>
#include <QVBoxLayout>

#include <arpa/inet.h>

#include "upgradewizard/app.h"
#include "upgradewizard/cgi.h"
#include "upgradewizard/ftp.h"
#include "upgradewizard/log.h"

namespace kvt::upgrade {

namespace {

const QString kTitle = "KVT Upgrade Wizard";

// The parent owns the label, so callers may drop the returned pointer or use it just to chain a
// style or an object name.
QLabel* Text(QWidget* parent, const QString& text, int x, int y, int w, int h = 16) {
  auto* l = new QLabel(text, parent);
  l->setGeometry(x, y, w, h);
  l->setWordWrap(true);
  return l;
}

// The 600 width matches the fixed size of the views that use it, and their own content starts
// below its 40 pixels.
QLabel* Banner(QWidget* parent) {
  auto* banner = new QLabel("  KVT Upgrade Wizard", parent);
  banner->setGeometry(0, 0, 600, 40);
  banner->setStyleSheet("background: rgb(0,60,130); color: white; font: bold 16pt 'Times New Roman';");
  return banner;
}

// The address control's check: four fields filled, not 0.0.0.0 nor
// 255.255.255.255.
bool IsAddressValid(const QString& text) {
  static const QRegularExpression dotted("^(\\d{1,3})\\.(\\d{1,3})\\.(\\d{1,3})\\.(\\d{1,3})$");
  auto m = dotted.match(text.trimmed());
  if (!m.hasMatch()) return false;
  for (int i = 1; i <= 4; ++i)
    if (m.captured(i).toInt() > 255) return false;
  return text.trimmed() != "0.0.0.0" && text.trimmed() != "255.255.255.255";
}

// Both directions go through UTF-8, so text survives a round trip between Qt and the core library.
std::string Std(const QString& s) { return s.toStdString(); }
QString Q(const std::string& s) { return QString::fromStdString(s); }

// The UPG file as page 1 and the upgrade's start choose it: the first
// config/*.upg, or one the operator picks.
std::optional<UpgFile> ChooseUpgFile(Operator& op, bool* cancelled) {
  *cancelled = false;
  // A package found in config/ is used without asking. If it turns out invalid, the operator gets
  // the message but is not offered the picker instead.
  if (std::optional<std::filesystem::path> found = FindUpgFile(PackageFolder())) {
    // A package without an action or with a key unfit for server paths is
    // refused rather than sent on.
    std::optional<UpgFile> upg = ReadUpgFile(*found);
    if (!upg) op.Message("Not a valid upgrade file!", kTitle);
    return upg;
  }
  std::optional<std::filesystem::path> picked = op.PickUpgFile();
  // The flag tells a dismissed picker from a refused file. Both return nullopt, but a dismissal
  // shows no message.
  if (!picked) {
    *cancelled = true;
    return std::nullopt;
  }
  std::optional<UpgFile> upg = ReadUpgFile(*picked);
  if (!upg) op.Message("Not a valid upgrade file!", kTitle);
  return upg;
}

}  // namespace

// Creates both pages and the button row once; later activations just refill and switch them. The
// buttons are children of the view rather than of a page, so one row serves both pages.
WizardView::WizardView(Operator& op, MainWindow& frame, QWidget* parent)
    : QWidget(parent), op_(op), frame_(frame), pages_(new QStackedWidget(this)) {
  setFixedSize(600, 440);
  Banner(this);
  pages_->setGeometry(10, 46, 580, 340);

  auto* page1 = new QWidget;
  auto* picture = new QLabel(page1);
  picture->setGeometry(0, 0, 110, 330);
  picture->setStyleSheet("background: qlineargradient(x1:0, y1:0, x2:0, y2:1, stop:0 rgb(0,60,130), stop:1 rgb(0,140,190));");
  Text(page1, "KVT Upgrade Wizard - Validation", 125, 0, 440, 20)->setStyleSheet("font-weight: bold;");
  Text(page1, "Enter the following information to allow validation of the KVT.\nValidation time is approximately 1 minute.", 125, 28, 440, 36);
  Text(page1, "Please identify the KVT by its IP address.", 125, 76, 440);
  Text(page1, "IP Address:", 145, 102, 90);
  address = new QLineEdit(page1);
  address->setObjectName("1004");
  address->setGeometry(240, 98, 140, 24);
  Text(page1, "Please enter the KVT Administrator Account information.", 125, 140, 440);
  Text(page1, "Username:", 145, 166, 90);
  user = new QLineEdit(page1);
  user->setObjectName("1005");
  user->setGeometry(240, 162, 140, 24);
  Text(page1, "Password:", 145, 198, 90);
  password = new QLineEdit(page1);
  password->setObjectName("1006");
  password->setEchoMode(QLineEdit::Password);
  password->setGeometry(240, 194, 140, 24);
  Text(page1, "Press \"Next\" to validate the KVT, or press \"Exit\" to exit the application.", 125, 250, 440, 32);
  pages_->addWidget(page1);

  auto* page2 = new QWidget;
  Text(page2, "KVT Upgrade Wizard - Validation Results", 0, 0, 560, 20)->setStyleSheet("font-weight: bold;");
  // Boxes and value labels are siblings on page2, so all their coordinates are relative to the
  // page. A box is created before the labels inside it, because later siblings are stacked on top.
  auto group = [&](const char* title, QRect r) {
    auto* g = new QGroupBox(title, page2);
    g->setGeometry(r);
  };
  // Makes a caption with a value label 74 pixels to its right and registers the label in values_
  // under its id. ActivatePage2 looks the labels up by these ids without checking, so an id used
  // there must be created here.
  auto field = [&](const char* caption, int id, int x, int y) {
    Text(page2, caption, x, y, 72);
    QLabel* v = Text(page2, "Unknown", x + 74, y, 100);
    v->setObjectName(QString::number(id));
    values_[id] = v;
  };
  group("KVT System Information", QRect(0, 22, 185, 92));
  field("Name:", 1016, 8, 42);
  field("Profile:", 1017, 8, 62);
  field("Version:", 1036, 8, 82);
  group("KVT Telephony Services", QRect(0, 118, 185, 66));
  field("Type:", 1040, 8, 138);
  field("Version:", 1041, 8, 158);
  group("Hardware", QRect(195, 22, 185, 162));
  field("ZVQ Card:", 1042, 203, 42);
  Text(page2, "ZQ-TGRs", 203, 66, 100);
  field("Slot 1 :", 1039, 213, 86);
  field("Slot 2 :", 1043, 213, 106);
  field("Slot 3 :", 1044, 213, 126);
  field("Slot 4 :", 1045, 213, 146);
  group("Options", QRect(0, 188, 575, 150));
  Text(page2, "To perform a One-Step Update, select both \"Transfer Update Files to KVT\" and \"Apply Update to KVT\", and press \"Apply\".", 8, 206, 560, 30)->setObjectName("1093");
  Text(page2, "To perform a Two-Step Update, first select \"Transfer Update Files to KVT\" and press \"Apply\". \nLater, select \"Apply Update to KVT\" and press \"Apply\".", 8, 238, 560, 30);
  transfer = new QCheckBox("Transfer Update Files to KVT", page2);
  transfer->setObjectName("1094");
  transfer->setGeometry(8, 272, 260, 20);
  apply = new QCheckBox("Apply Update to KVT", page2);
  apply->setObjectName("1095");
  apply->setGeometry(8, 294, 260, 20);
  for (auto [note, y] : {std::pair{"If \"Transfer Update Files to KVT\" is greyed-out, then your KVT has already completed this step successfully.", 268},
                         std::pair{"If an update has been stopped or interrupted, select the same options again to re-connect to the update.", 302}}) {
    QLabel* l = Text(page2, note, 275, y, 295, 34);
    QFont small = l->font();
    small.setPointSizeF(small.pointSizeF() * 0.85);
    l->setFont(small);
  }
  pages_->addWidget(page2);

  back_button = new QPushButton("< &Back", this);
  next_button = new QPushButton("&Next >", this);
  finish_button = new QPushButton("Finish", this);
  exit_button = new QPushButton("Exit", this);
  // Steps of 86 put the 80-wide buttons at 250, 336, 422 and 508; the last ends at 588, inside the
  // 600-wide view.
  int x = 250;
  for (QPushButton* b : {back_button, next_button, finish_button, exit_button}) {
    b->setGeometry(x, 400, 80, 28);
    x += 86;
  }
  connect(back_button, &QPushButton::clicked, this, &WizardView::Back);
  connect(next_button, &QPushButton::clicked, this, &WizardView::Next);
  connect(finish_button, &QPushButton::clicked, this, &WizardView::Finish);
  connect(exit_button, &QPushButton::clicked, this, &WizardView::ExitPressed);
  SetButtons(false, true, false);
}

// Pages count from 1 here but from 0 in the stack.
int WizardView::page() const { return pages_->currentIndex() + 1; }
QLabel* WizardView::value(int control) const { return values_.at(control); }

// Exit is not a parameter: it stays enabled even when the other three are switched off, so the
// operator can still leave.
void WizardView::SetButtons(bool back, bool next, bool finish) {
  back_button->setEnabled(back);
  next_button->setEnabled(next);
  finish_button->setEnabled(finish);
  exit_button->setText("Exit");
}

ServerLogin WizardView::Login() const {
  QString a = address->text();
  a.remove(' ');
  return {Std(a), Std(user->text()), Std(password->text())};
}

// Runs when the wizard view is opened and again on Back. Each run resets the user name to its
// default and reads the package anew, so a package changed in between is picked up.
bool WizardView::ActivatePage1() {
  SetButtons(false, true, false);
  finish_button->setText("Finish");
  user->setText("ee_admin");
  bool cancelled = false;
  upg_ = ChooseUpgFile(op_, &cancelled);
  // Next and Finish use upg_ without testing it, so without a package their buttons must be off.
  // Returning here also leaves the current page and the window title as they were.
  if (!upg_) {
    SetButtons(false, false, false);
    return false;
  }
  pages_->setCurrentIndex(0);
  frame_.setWindowTitle("KVT Update Wizard - " + Q(upg_->action));
  return true;
}

// Checks the input, then the connection, then the KVT's state, and moves to page 2 only if all
// pass. On failure page 1 stays up with the fields filled, ready for another try.
void WizardView::Next() {
  ServerLogin login = Login();
  QString typed = address->text();
  // Removing dots and spaces separates an untouched field from a partly filled one: " . . . "
  // becomes empty and asks for an address, while "10..1" goes on to the validity check.
  typed.remove('.').remove(' ');
  if (typed.isEmpty()) {
    op_.Message("You must specify an IP address", "");
    return;
  }
  if (!IsAddressValid(Q(login.address))) {
    op_.Message("You must enter a valid IP address", "");
    return;
  }
  if (login.user.empty() || login.password.empty()) {
    op_.Message("You must include a username and password", "");
    return;
  }
  // ValidateKvt reports its steps through busy_ without testing it, so the dialog must exist
  // before that call and may go only after it.
  busy_ = new ProcessingDialog(this);
  busy_->show();
  busy_->SetStep("Validating Information ...... Please Wait");
  int up = IsKvtUp(login);
  if (up != 0) {
    // The dialog is closed before the message so that the two do not overlap. deleteLater leaves
    // destruction to the event loop, and clearing the pointer keeps later code off the dying
    // dialog.
    busy_->close();
    busy_->deleteLater();
    busy_ = nullptr;
    const QString text = up == 110   ? "Connect failed. Could not establish connection to network."
                         : up == 401 ? "Connect failed. Invalid username or password."
                         : up == 12164 ? "Connect failed. Unable to validate server."
                                       : "Connect failed. Please validate KVT information.";
    op_.Message(text, "Error");
    return;
  }
  bool ok = ValidateKvt(login);
  busy_->close();
  busy_->deleteLater();
  busy_ = nullptr;
  // Success leaves the FTP service as validation set it up, since files may be sent next. A failed
  // validation undoes the setup at once.
  if (ok) {
    ActivatePage2();
  } else if (ftp_configured_) {
    ResetFtpSvr(login);
  }
}

// Probes up to 300 times with Pause(100) in between and returns at the first success. After that
// it has told the operator why it failed, so callers just stop.
bool WizardView::WaitForFtp(const ServerLogin& login, const QString& cannot_start) {
  for (int i = 0; i < 300; ++i) {
    if (TestFtpServer(login) == 0) return true;
    Pause(100);
  }
  // One more probe picks the message: 12015 is reported as a login failure, and other results use
  // the caller's text.
  if (TestFtpServer(login) == 12015)
    op_.Message("Failure to transfer files to KVT due to login failure. See Upgrade Guide for resolution.", "Failure",
                Operator::Icon::kExclamation);
  else
    op_.Message(cannot_start, kTitle);
  return false;
}

// Makes sure FTP answers, then creates the folders the list names. An empty list name skips the
// folders and still counts as success.
bool WizardView::OnFileTransfer(const ServerLogin& login, const std::string& folder_list) {
  if (TestFtpServer(login) != 0) {
    // Configures directly instead of through OpenFtp: both callers have already gone through
    // OpenFtp, so the login needed for the later reset is on record.
    ConfigFtpSvr(login);
    bool answered = false;
    for (int i = 0; i < 16 && !answered; ++i) {
      answered = TestFtpServer(login) == 0;
      if (!answered) Pause(1000);
    }
    if (!answered) {
      if (TestFtpServer(login) == 12015) {
        WriteLog(LastFtpResponse());
        op_.Message("Failure to transfer files to KVT due to login failure. See Upgrade Guide for resolution.", kTitle,
                    Operator::Icon::kExclamation);
      } else {
        op_.Message("Failure to transfer files to KVT.", kTitle);
      }
      return false;
    }
  }
  if (!folder_list.empty()) {
    std::optional<std::vector<std::string>> folders = ReadFolderList(PackageFolder() / folder_list);
    // An unreadable folder list is reported but does not fail the step; the caller goes on to the
    // upload.
    if (!folders) op_.Message("Cannot find directory listing file", kTitle);
    else CreateRemoteFolders(login, *folders);
  }
  return true;
}

// Runs the upload dialog modally and returns its result code. The callers read it differently:
// ValidateKvt stops on 2, while Finish continues only on 0.
int WizardView::RunUpload(const ServerLogin& login, const std::string& list, const std::string& section,
                          const QString& title) {
  UploadDialog upload(op_, login, PackageFolder() / list, section, this);
  upload.SetTitle(title);
  // The hook gets the dialog fully set up but before it runs. The dialog lives on this stack
  // frame, so the hook must not keep the reference past this call.
  if (on_upload) on_upload(upload);
  return op_.RunModal(upload);
}

// Returns true when page 2 may be shown, which does not mean that a health check ran: only states
// 0 and 2 lead to one. That path configures FTP, uploads the check's files, starts it on the KVT
// and polls for its result. Needs upg_ and busy_ to be set.
bool WizardView::ValidateKvt(const ServerLogin& login) {
  // Cleared first because an earlier validation, perhaps of another address, may have left it
  // true.
  upgrade_started_ = false;
  int status = GetUpgradeStatus(login, upg_->key);
  // State 3 is taken as an upgrade already under way. Page 2 then offers "Reconnect", and no
  // preparation is sent into the running upgrade.
  if (status == 3) {
    upgrade_started_ = true;
    return true;
  }
  if (status != 0 && status != 2) return true;
  busy_->SetStep("Configuring FTP server on KVT...");
  OpenFtp(login);
  Pause(8000);
  if (!WaitForFtp(login, "FTP server cannot be started.")) return false;
  busy_->SetStep("FTP Server Running...");
  if (!OnFileTransfer(login, upg_->prepfolder)) return false;
  if (RunUpload(login, upg_->prepfile, "PrepFiles", "Uploading System Check") == 2) return false;
  busy_->SetStep("Performing System Health Check...");
  HttpSpawnCommand(login, PreparationCommand(upg_->key));
  Pause(1000);
  auto show = [this](const std::string& text) { op_.Message(Q(text), kTitle); };
  // Polls up to 200 times: 0 means no result yet, 2 ends validation as failed, and other values
  // let it pass. With 0 throughout, the loop runs out and the timeout message follows.
  for (int i = 0; i < 200; ++i) {
    int health = ParsePrepCgi(login, upg_->key, show);
    if (health == 2) return false;
    if (health != 0) return true;
    Pause(100);
  }
  op_.Message("Timeout waiting for initial information from KVT.", kTitle);
  return false;
}

// Fetches the server's summary and shows it. summary_ outlives this call because Finish takes the
// facts for the progress view from it.
bool WizardView::ActivatePage2() {
  pages_->setCurrentIndex(1);
  SetButtons(true, false, true);
  const ServerLogin login = Login();
  auto notice = [this](const std::string& text) { op_.Message(Q(text), kTitle, Operator::Icon::kInformation); };
  ParseSummaryCgi(login, upg_->key, summary_, notice);
  // The fields come from the server, so characters below 32 or above 127 are dropped before
  // display.
  auto shown = [&](SummaryField f) { return Q(StripControlChars(summary_.field[f])); };
  values_[1016]->setText(Q(login.address));
  values_[1017]->setText(Q(ProfileName(PackageFolder(), StripControlChars(summary_.field[kProfile]))));
  values_[1040]->setText(shown(kCoreType));
  values_[1041]->setText(shown(kCoreVer));
  values_[1036]->setText(shown(kVersion));
  values_[1042]->setText(shown(kZvq));
  values_[1039]->setText(shown(kSlot1));
  values_[1043]->setText(shown(kSlot2));
  values_[1044]->setText(shown(kSlot3));
  values_[1045]->setText(shown(kSlot4));
  transfer->setFocus();
  // Finish works from this copy: when it is true, the final confirmation is skipped and the start
  // command is not sent again.
  page2_started_ = upgrade_started_;
  finish_button->setText(page2_started_ ? "Reconnect" : "Apply");
  apply->setChecked(page2_started_);
  // A differing build is only logged; the operator can still go on.
  if (summary_.field[kBuildId] != upg_->build_id)
    WriteLog("Build ID's do not match.\nKVT buildID = " + summary_.field[kBuildId] + "\nLocal buildID = " + upg_->build_id);
  // rfind from position 0 is a prefix test, so "3" followed by a line end counts as well. The
  // disabled box is what Finish reads as "already transferred".
  if (summary_.field[kFileTran].rfind("3", 0) == 0) {
    transfer->setEnabled(false);
  } else {
    transfer->setEnabled(true);
    transfer->setChecked(false);
  }
  return true;
}

void WizardView::Back() {
  if (page() == 2) ActivatePage1();
}

// Sorts out the chosen options, hands the facts to the progress view, asks for confirmation, then
// transfers and starts as chosen. The questions come before any change on the KVT, so declining
// one leaves it untouched.
void WizardView::Finish() {
  QApplication::setOverrideCursor(Qt::WaitCursor);
  // Override cursors stack, so the one set above needs exactly one restore. The destructor
  // supplies it on every return below.
  struct Restore {
    ~Restore() { QApplication::restoreOverrideCursor(); }
  } restore;
  const ServerLogin login = Login();
  const bool apply_checked = apply->isChecked();
  // 2 = already transferred (box disabled), 1 = transfer chosen, 0 = not chosen. Choosing neither
  // step is refused, as is state 2 without apply. State 0 with apply asks whether to do both, and
  // OK turns the transfer on.
  const int transfer_state = !transfer->isEnabled() ? 2 : transfer->isChecked() ? 1 : 0;
  bool do_transfer = transfer_state == 1;
  if (transfer_state == 0 && !apply_checked) {
    op_.Message("An option must be selected. Check the desired options and click \"Begin\". Click \"Exit\" to exit the application",
                "Input Error");
    return;
  }
  if (transfer_state == 0 && apply_checked) {
    if (!op_.Message("The upgrade must be transferred to the KVT before starting. Do you want to complete both operations? If yes, press \"OK\". If no, press \"Cancel\" and make another selection.",
                     "Input Error", Operator::Icon::kNone, Operator::Buttons::kOkCancel))
      return;
    do_transfer = true;
  }
  if (transfer_state == 2 && !apply_checked) {
    op_.Message("The upgrade has already been transferred to the KVT. Check the \"Apply Upgrade to KVT\" selection and press \"Begin\" to proceed with the upgrade . Press Cancel to exit the application",
                "Input Error");
    return;
  }
  ProgressView::ServerFacts facts;
  facts.profile = StripControlChars(summary_.field[kProfile]);
  facts.core_type = StripControlChars(summary_.field[kCoreType]);
  facts.core_version = StripControlChars(summary_.field[kCoreVer]);
  facts.zvq = StripControlChars(summary_.field[kZvq]);
  facts.version = StripControlChars(summary_.field[kVersion]);
  facts.memory = StripControlChars(summary_.field[kMemory]);
  // Relies on the four slot fields being consecutive in SummaryField, starting at kSlot1.
  for (int i = 0; i < 4; ++i) facts.slot[i] = StripControlChars(summary_.field[kSlot1 + i]);
  // Must precede StartUpgrade, which takes the login and the started flag back from the progress
  // view. A transfer-only run passes here too, so System Info has data afterwards.
  frame_.SetUpgradeData(login, facts, page2_started_);
  // Reconnecting to a running upgrade changes nothing on the KVT, so only a fresh start asks.
  if (apply_checked && !page2_started_ &&
      !op_.Message("You are about to apply the " + Q(upg_->action) +
                       " patch.\nOnce the update has started, it must be allowed to run to completion.\n\n\t\tDo you wish to continue?\n",
                   "Final Confirmation Before Update Begins", Operator::Icon::kQuestion, Operator::Buttons::kYesNo))
    return;
  if (do_transfer) {
    busy_ = new ProcessingDialog(this);
    busy_->show();
    busy_->SetStep("Configuring Transport Service on KVT...");
    OpenFtp(login);
    Pause(4000);
    bool answering = false;
    for (int i = 0; i < 300 && !answering; ++i) {
      answering = TestFtpServer(login) == 0;
      if (!answering) Pause(100);
    }
    if (!answering) {
      int last = TestFtpServer(login);
      busy_->close();
      if (last == 12015)
        op_.Message("Failure to transfer files to KVT due to login failure. See Upgrade Guide for resolution.", "Failure",
                    Operator::Icon::kExclamation);
      else
        op_.Message("Transport server cannot be started.", kTitle);
      return;
    }
    busy_->close();
    busy_->deleteLater();
    busy_ = nullptr;
    OnFileTransfer(login, upg_->prepfolder);
    // Any result but 0 ends here, before the transfer is recorded or the upgrade started. FTP then
    // stays configured for another try, and leaving the wizard resets it.
    if (RunUpload(login, "Software Components.lst", "PatchFiles", QString()) != 0) return;
    ResetFtpSvr(login);
  }
  // Reached after a completed upload or when the files were already there, so the KVT is told that
  // the transfer is done. Locking the box makes a second click count as state 2 and not upload
  // again.
  SetRegVal(login, StatusSubkey(upg_->key), "3", "FileTransfer", "DWORD", true);
  transfer->setEnabled(false);
  transfer->setChecked(false);
  if (apply_checked) {
    // The view changes only if the upgrade could begin; otherwise page 2 stays in front.
    if (frame_.StartUpgrade()) frame_.SwitchView(0);
  }
}

// Keeps its own copy of the login, because the operator may edit the fields before the service has
// to be reset.
void WizardView::OpenFtp(const ServerLogin& login) {
  ConfigFtpSvr(login);
  ftp_configured_ = true;
  ftp_login_ = login;
}

// May be called repeatedly: once the flag is cleared, further calls return at once. The password
// is wiped last because the reset still needs it.
void WizardView::ResetFtpOnExit() {
  if (!ftp_configured_) return;
  ResetFtpSvr(ftp_login_);
  ftp_configured_ = false;
  Wipe(ftp_login_.password);
}

void WizardView::ExitPressed() {
  if (page() == 2) {
    const ServerLogin login = Login();
    op_.Message(Q(login.address) + " " + Q(login.user), kTitle);
    // On page 2 the reset uses the login now in the fields. Clearing the flag turns the
    // ResetFtpOnExit call below into a no-op, so the KVT is not reset twice; from page 1 that call
    // does the work.
    ResetFtpSvr(login);
    ftp_configured_ = false;
  }
  ResetFtpOnExit();
  op_.Exit(0);
}

SelectionView::SelectionView(Operator& op, MainWindow& frame, QWidget* parent) : QWidget(parent) {
  setFixedSize(600, 440);
  Banner(this);
  auto* group = new QGroupBox(this);
  group->setGeometry(20, 90, 560, 250);
  text = new QTextEdit(this);
  text->setObjectName("1092");
  text->setReadOnly(true);
  text->setGeometry(30, 100, 540, 232);
  text->setLineWrapMode(QTextEdit::WidgetWidth);
  QFile file(QString::fromStdString((PackageFolder() / "Information.txt").string()));
  // A missing text is only logged: the box stays empty and both buttons still work.
  if (!file.open(QIODevice::ReadOnly)) {
    WriteLog("Cannot open Information.txt file.");
  } else {
    QString all;
    // readLine strips LF and CR LF alike, so the file's own line ends do not matter.
    QTextStream in(&file);
    while (!in.atEnd()) all += in.readLine() + "\r\n";
    text->setPlainText(all);
  }
  Text(this, "If prepared to continue, press \"I Accept\", otherwise press \"I Do Not Accept / Exit\" to exit the application. ",
       40, 346, 520, 32)->setAlignment(Qt::AlignCenter);
  accept = new QPushButton("I &Accept", this);
  accept->setObjectName("1086");
  accept->setGeometry(150, 392, 130, 28);
  decline = new QPushButton("I Do Not Accept / E&xit", this);
  decline->setObjectName("1091");
  decline->setGeometry(310, 392, 160, 28);
  // The lambdas hold references, which works because the frame owns this view and so outlives it;
  // the Operator must outlive it as well.
  connect(accept, &QPushButton::clicked, this, [&frame] { frame.SwitchView(2); });
  connect(decline, &QPushButton::clicked, this, [&op] { op.Exit(0); });
}

// Draws straight onto the view, beneath its child widgets. The y values are text baselines, and 60
// and 80 lie in the gap between the banner, which ends at 40, and the box, which starts at 90.
void SelectionView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  QFont times("Times New Roman");
  times.setPixelSize(14);
  p.setFont(times);
  p.setPen(Qt::black);
  p.drawText(170, 60, "Welcome to the KVT Update Wizard.");
  p.drawText(50, 80, "The following information must be read to determine if you are prepared to continue.");
}

MainWindow::MainWindow(Operator& op) : op_(op), stack_(new QStackedWidget(this)) {
  setWindowTitle(kTitle);
  setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                 Qt::WindowCloseButtonHint);
  progress_ = new ProgressView(op, stack_);
  selection_ = new SelectionView(op, *this, stack_);
  wizard_ = new WizardView(op, *this, stack_);
  // The order of these three calls fixes the indexes 0, 1 and 2 that SwitchView's callers pass;
  // reordering them would open the wrong view.
  stack_->addWidget(progress_);
  stack_->addWidget(selection_);
  stack_->addWidget(wizard_);
  setCentralWidget(stack_);
  QMenu* file = menuBar()->addMenu("&File");
  // Goes through close() so that closeEvent runs and resets FTP, as it does for the title bar's
  // button.
  file->addAction("E&xit", this, [this] { close(); });
  QMenu* view = menuBar()->addMenu("&View");
  view->addAction("System Info", this, &MainWindow::ShowSystemInfo);
  QMenu* options = menuBar()->addMenu("&Options");
  options->addAction("Download Logs")->setEnabled(false);
  QMenu* help = menuBar()->addMenu("&Help");
  help->addAction("Online Help", this, [this] {
    const auto file_path = PackageFolder() / "KVTUpdateWizard.html";
    if (!std::filesystem::exists(file_path) ||
        !QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(file_path.string()))))
      op_.Message("Cannot find help file.", "Failed");
  });
  help->addAction("&About KVT Upgrade Wizard...", this, [this] {
    op_.Message("KVT Update Wizard 1.1", "About KVT Update Wizard", Operator::Icon::kInformation);
  });
  statusBar()->showMessage("Ready");
  SwitchView(1);
}

// Returns the index shown before. Opening the wizard view also activates page 1, which may bring
// up the file picker or a message.
int MainWindow::SwitchView(int index) {
  int before = view_;
  // Both values are compared because a stacked widget shows its first page as soon as it is added,
  // whatever view_ holds. A repeated request ends here, so page 1 is not activated a second time.
  if (index == view_ && stack_->currentIndex() == index) return before;
  view_ = index;
  stack_->setCurrentIndex(index);
  if (index == 2) wizard_->ActivatePage1();
  return before;
}

// Resets FTP while the window and its wizard view still exist; without a configured service this
// does nothing.
void MainWindow::closeEvent(QCloseEvent* e) {
  wizard_->ResetFtpOnExit();
  QMainWindow::closeEvent(e);
}

void MainWindow::SetUpgradeData(const ServerLogin& login, const ProgressView::ServerFacts& facts, bool started) {
  progress_->SetUpgradeData(login, facts, started);
}

// Needs SetUpgradeData first, as the login and the started flag come from the progress view.
// Returns false without sending anything when there is no package or the progress view cannot
// begin with it.
bool MainWindow::StartUpgrade() {
  // The package page 1 read is the one the upgrade follows.
  const std::optional<UpgFile>& upg = wizard_->upg();
  if (!upg || !progress_->Begin(upg->path)) return false;
  // An upgrade that is already running is only followed; sending the command again would ask the
  // KVT to start it a second time.
  if (!progress_->started()) HttpSpawnCommand(progress_->login(), UpgradeCommand(upg->key));
  return true;
}

// Shows what Finish last handed to the progress view, not the labels of page 2, so the values
// appear only after Finish has got that far.
void MainWindow::ShowSystemInfo() {
  const ProgressView::ServerFacts& f = progress_->facts();
  // Takes its argument by value because it edits it. Tabs go first, so a value holding nothing but
  // tabs also reads "Unknown".
  auto shown = [](std::string v) {
    std::erase(v, '\t');
    return v.empty() ? QString("Unknown") : QString::fromStdString(v);
  };
  QDialog info(this);
  info.setWindowTitle("System Information");
  auto* layout = new QVBoxLayout(&info);
  const std::pair<const char*, QString> rows[] = {
      {"KVT", shown(progress_->login().address)},
      {"Core", shown(f.core_type + " " + f.core_version)},
      {"ZVQ", shown(f.zvq)},
      {"TGRs", shown(f.slot[0] + "/" + f.slot[1] + "/" + f.slot[2] + "/" + f.slot[3])},
      {"Version", shown(f.version)},
      {"Memory", shown(f.memory)}};
  for (const auto& [caption, value] : rows) {
    auto* row = new QHBoxLayout;
    row->addWidget(new QLabel(caption, &info));
    auto* edit = new QLineEdit(value, &info);
    edit->setReadOnly(true);
    row->addWidget(edit);
    layout->addLayout(row);
  }
  auto* ok = new QPushButton("OK", &info);
  connect(ok, &QPushButton::clicked, &info, &QDialog::accept);
  layout->addWidget(ok);
  // The dialog is on the stack and owns its rows and button, so they are freed when this returns.
  op_.RunModal(info);
}

// Registers the question to put before a login goes out unencrypted; its answer becomes the
// asker's result. The port is read when the question is asked, so a later settings change shows.
// The Operator is held by reference and must live as long as the asker is installed.
void InstallConsentQuestion(Operator& op) {
  Consent().SetAsker([&op](const std::string& reason) {
    return op.Message("the KVT did not accept a secure connection (" + Q(reason) +
                          "); send the login unencrypted over HTTP port " +
                          QString::number(CurrentSettings().http_port) + "?",
                      kTitle, Operator::Icon::kQuestion, Operator::Buttons::kYesNo);
  });
}

}  // namespace kvt::upgrade

#pragma once
// The KVT Upgrade Wizard's windows: the frame with its three views
// (progress, information, wizard), the wizard's two pages, and the dialogs.
// Message boxes, the file picker, modal runs and the program's exit go
// through an Operator, so tests drive the windows in-process.

#include <QDialog>
#include <QLabel>
#include <QMainWindow>
#include <QPointer>
#include <QWidget>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "upgradewizard/package.h"
#include "upgradewizard/progress.h"
#include "upgradewizard/replies.h"
#include "upgradewizard/settings.h"

class QCheckBox;
class QLineEdit;
class QPushButton;
class QStackedWidget;
class QTextEdit;
class QTimer;
class QProgressBar;

namespace kvt::upgrade {

class Operator {
 public:
  enum class Icon { kNone, kInformation, kWarning, kError, kQuestion, kExclamation };
  enum class Buttons { kOk, kOkCancel, kYesNo };
  virtual ~Operator() = default;
  // True for OK or Yes.
  virtual bool Message(const QString& text, const QString& caption, Icon icon = Icon::kNone,
                       Buttons buttons = Buttons::kOk) = 0;
  virtual std::optional<std::filesystem::path> PickUpgFile() = 0;
  virtual int RunModal(QDialog& dialog) = 0;
  virtual void Exit(int code) = 0;
};
// The real one: message boxes, a file dialog, exec, and the process's exit.
std::unique_ptr<Operator> DesktopOperator();

// A wait of the procedures that keeps the windows painted.
void Pause(int ms);

// The percentage bar of the overall progress and of each row.
class TextProgressBar : public QWidget {
  Q_OBJECT
 public:
  explicit TextProgressBar(QWidget* parent = nullptr);
  void SetRange(int lower, int upper);
  int SetPos(int position);
  int pos() const { return position_; }
  void SetText(const QString& text);
  QString text() const { return text_; }
  void SetBarColour(QColor c);
  void SetBgColour(QColor c);
  void SetTextColour(QColor c);
  QColor bar_colour() const { return bar_; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  int position_ = 0, lower_ = 0, upper_ = 100;
  QString text_;
  QColor bar_, background_, text_over_background_, text_over_bar_;
};

// A row's animation: frames played by a timer, drawn as a turning wheel.
class RowAnimation : public QWidget {
  Q_OBJECT
 public:
  explicit RowAnimation(QWidget* parent);
  void Play(const Animation& a);
  int frame() const { return frame_; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  int frame_ = 310, first_ = 310, last_ = 310, repeat_ = 0;
  QTimer* timer_;
};

class ProcessingDialog : public QDialog {
  Q_OBJECT
 public:
  explicit ProcessingDialog(QWidget* parent);
  void SetStep(const QString& text);
  QString step() const;

 private:
  QLabel* text_;
};

// The upload of one list section, with its progress and remaining time.
class UploadDialog : public QDialog {
  Q_OBJECT
 public:
  UploadDialog(Operator& op, const ServerLogin& login, std::filesystem::path list, std::string section, QWidget* parent);
  ~UploadDialog() override;
  void SetTitle(const QString& title);
  QString total_text() const;
  QString sent_text() const;
  QString remaining_text() const;
  int percent() const;
  std::function<void(UploadDialog&)> on_progress;  // tests: a look while it runs
  void Cancel();

 protected:
  void showEvent(QShowEvent*) override;
  void reject() override;

 private:
  void OnEvent(int kind, long value);
  Operator& op_;
  ServerLogin login_;
  std::filesystem::path list_;
  std::string section_;
  QLabel *title_, *sent_, *total_, *remaining_;
  QProgressBar* bar_;
  std::thread worker_;
  std::shared_ptr<std::atomic<bool>> cancel_;
  UploadEstimate estimate_;
  bool started_ = false;
};

class ProgressView : public QWidget {
  Q_OBJECT
 public:
  ProgressView(Operator& op, QWidget* parent);
  ~ProgressView() override;

  struct ServerFacts {
    std::string profile, core_type, core_version, zvq, version, memory, slot[4];
  };
  void SetUpgradeData(const ServerLogin& login, const ServerFacts& facts, bool started);
  // Reads the package, builds the rows and starts the two timers.
  bool Begin(const std::filesystem::path& upg);
  const ServerLogin& login() const { return login_; }
  const ServerFacts& facts() const { return facts_; }
  const UpgFile& upg() const { return upg_; }
  bool started() const { return started_; }

  // One status poll; false when no reply was read.
  bool PollStatus();
  void OnPingResult(int result);
  void SetUpgProg(int value);

  // What tests look at.
  int overall() const;
  bool connection_light() const { return connection_; }
  bool services_light() const { return services_; }
  bool polling() const;
  bool completed() const { return completed_; }
  const TextProgressBar* row_bar(int i) const;
  const RowAnimation* row_animation(int i) const;
  int rows() const { return static_cast<int>(bars_.size()); }
  void WaitForFileTransfers();

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  void StartPing();
  void UpdateComponentRows();
  void AnimateNext();
  Operator& op_;
  ServerLogin login_;
  ServerFacts facts_;
  bool started_ = false;
  UpgFile upg_;
  UpgComponents comps_;
  std::map<std::string, std::string> state_;
  std::vector<std::string> applied_;
  std::vector<TextProgressBar*> bars_;
  std::vector<RowAnimation*> animations_;
  QLabel *name_, *profile_, *action_, *core_version_, *core_type_, *version_;
  TextProgressBar* overall_;
  OverallProgress progress_;
  std::vector<std::pair<int, int>> steps_;  // (position, pause) still to show
  QTimer *poll_, *echo_, *step_timer_;
  bool connection_ = true, services_ = true, saved_services_ = true, completed_ = false;
  std::vector<std::thread> transfers_;
  std::shared_ptr<std::atomic<bool>> alive_;
};

class MainWindow;

class WizardView : public QWidget {
  Q_OBJECT
 public:
  WizardView(Operator& op, MainWindow& frame, QWidget* parent);
  // Page 1's activation; false when it was refused.
  bool ActivatePage1();
  bool ActivatePage2();
  void Next();
  void Back();
  void Finish();
  void ExitPressed();
  // Once this run opened the server's FTP service, every way out closes it.
  void ResetFtpOnExit();
  int page() const;
  const std::optional<UpgFile>& upg() const { return upg_; }

  // Page 1's fields.
  QLineEdit *address, *user, *password;
  // Page 2's fields.
  QCheckBox *transfer, *apply;
  QLabel* value(int control) const;
  QPushButton *back_button, *next_button, *finish_button, *exit_button;
  ProcessingDialog* busy() const { return busy_; }
  std::function<void(UploadDialog&)> on_upload;  // tests: look at each upload dialog

 private:
  bool ValidateKvt(const ServerLogin& login);
  bool OnFileTransfer(const ServerLogin& login, const std::string& folder_list);
  int RunUpload(const ServerLogin& login, const std::string& list, const std::string& section, const QString& title);
  bool WaitForFtp(const ServerLogin& login, const QString& cannot_start);
  ServerLogin Login() const;
  void SetButtons(bool back, bool next, bool finish);
  Operator& op_;
  MainWindow& frame_;
  QStackedWidget* pages_;
  ProcessingDialog* busy_ = nullptr;
  std::optional<UpgFile> upg_;
  void OpenFtp(const ServerLogin& login);
  bool upgrade_started_ = false, ftp_configured_ = false, page2_started_ = false;
  ServerLogin ftp_login_;  // the login the FTP service was opened with
  Summary summary_;
  std::map<int, QLabel*> values_;
};

class SelectionView : public QWidget {
  Q_OBJECT
 public:
  SelectionView(Operator& op, MainWindow& frame, QWidget* parent);
  QTextEdit* text;
  QPushButton *accept, *decline;

 protected:
  void paintEvent(QPaintEvent*) override;
};

class MainWindow : public QMainWindow {
  Q_OBJECT
 public:
  explicit MainWindow(Operator& op);
  // 0 progress, 1 information, 2 wizard; returns the view shown before.
  int SwitchView(int index);
  int view() const { return view_; }
  ProgressView* progress_view() const { return progress_; }
  SelectionView* selection_view() const { return selection_; }
  WizardView* wizard_view() const { return wizard_; }
  // Hands the login and the summary to the progress view and starts it.
  void SetUpgradeData(const ServerLogin& login, const ProgressView::ServerFacts& facts, bool started);
  bool StartUpgrade();
  void ShowSystemInfo();

 protected:
  void closeEvent(QCloseEvent* e) override;

 private:
  Operator& op_;
  QStackedWidget* stack_;
  ProgressView* progress_;
  SelectionView* selection_;
  WizardView* wizard_;
  int view_ = 0;
};

// The splash picture, shown while the first view is made.
class SplashDialog : public QDialog {
  Q_OBJECT
 public:
  explicit SplashDialog(QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent*) override;
};

class CompleteDialog : public QDialog {
  Q_OBJECT
 public:
  CompleteDialog(const QString& text, QWidget* parent);
  QString text() const;

 private:
  QLabel* label_;
};

// Start-up checks: libcurl with TLS present, one wizard at a time. Returns
// the exit code to end with, or nullopt to go on.
std::optional<int> StartupChecks(Operator& op);

// Puts the plain-HTTP question to the operator, once per run.
void InstallConsentQuestion(Operator& op);

}  // namespace kvt::upgrade

/*
 * Supplies the desktop side of the wizard: message boxes and file picking, the start-up checks,
 * and the small widgets and dialogs. The bar and the row animation hold their own state and
 * repaint from it when a setter or timer changes it. UploadDialog does its work on a thread:
 * showing it starts the worker, whose events are queued to the window thread, where OnEvent
 * updates the labels and ends the dialog with a result code. Dialog and worker share a cancel
 * flag, which the destructor sets before it joins the worker.
 */
#include <curl/curl.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <QApplication>
#include <QDateTime>
#include <QEventLoop>
#include <QFileDialog>
#include <QMessageBox>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <ctime>

#include "upgradewizard/app.h"
#include "upgradewizard/ftp.h"
#include "upgradewizard/log.h"

namespace kvt::upgrade {

namespace {

class Desktop : public Operator {
 public:
  bool Message(const QString& text, const QString& caption, Icon icon, Buttons buttons) override {
    QMessageBox box(QApplication::activeWindow());
    box.setText(text);
    box.setWindowTitle(caption);
    switch (icon) {
      case Icon::kInformation: box.setIcon(QMessageBox::Information); break;
      case Icon::kWarning: case Icon::kExclamation: box.setIcon(QMessageBox::Warning); break;
      case Icon::kError: box.setIcon(QMessageBox::Critical); break;
      case Icon::kQuestion: box.setIcon(QMessageBox::Question); break;
      case Icon::kNone: break;
    }
    if (buttons == Buttons::kOk) box.setStandardButtons(QMessageBox::Ok);
    if (buttons == Buttons::kOkCancel) box.setStandardButtons(QMessageBox::Ok | QMessageBox::Cancel);
    if (buttons == Buttons::kYesNo) box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
    int r = box.exec();
    // Closing the box by Escape counts as Cancel or No and gives false. With OK as the single
    // button, closing it counts as OK and gives true.
    return r == QMessageBox::Ok || r == QMessageBox::Yes;
  }
  std::optional<std::filesystem::path> PickUpgFile() override {
    QString file = QFileDialog::getOpenFileName(nullptr, QString(), QString::fromStdString(PackageFolder().string()),
                                                "Upgrade files (*.upg)");
    // Cancelling the picker returns an empty name.
    if (file.isEmpty()) return std::nullopt;
    return std::filesystem::path(file.toStdString());
  }
  // Returns the code given to done(), which is how UploadDialog reports its outcome.
  int RunModal(QDialog& dialog) override { return dialog.exec(); }
  // std::exit does not unwind the stack, so destructors of local objects in the callers do not
  // run.
  void Exit(int code) override { std::exit(code); }
};

}  // namespace

std::unique_ptr<Operator> DesktopOperator() { return std::make_unique<Desktop>(); }

// Timers, queued calls and painting still run while this waits, so a caller must expect its
// object's slots to be called in between. Clicks and keys are held back until a later loop accepts
// them.
void Pause(int ms) {
  auto wait = CurrentSettings().Wait(ms);
  QEventLoop loop;
  QTimer::singleShot(static_cast<int>(wait.count()), &loop, &QEventLoop::quit);
  loop.exec(QEventLoop::ExcludeUserInputEvents);
}

// Returns 1 when libcurl is missing TLS, after a message, and 0 without a message when the lock
// cannot be had.
std::optional<int> StartupChecks(Operator& op) {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  if (info == nullptr || (info->features & CURL_VERSION_SSL) == 0) {
    op.Message("The KVT Upgrade Wizard cannot be used\nuntil a network library with secure connections "
               "is installed.\n\nSee the Upgrade Guide for specific requirements.",
               "Unable to Proceed");
    return 1;
  }
  // One wizard at a time: a lock beside the log, held until the process ends.
  const std::filesystem::path lock = LogPath().parent_path() / "wizard.lock";
  std::error_code ec;
  // The error code is ignored here; without the folder, the open below fails and ends the start.
  std::filesystem::create_directories(lock.parent_path(), ec);
  // O_CLOEXEC keeps programs started from here from inheriting the descriptor, which would hold
  // the lock after the wizard ends. O_NOFOLLOW makes the open fail if the lock's name is a
  // symbolic link.
  int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  // LOCK_NB makes a second wizard fail at once instead of waiting for the first. On success the
  // descriptor is deliberately left open, since closing it would release the lock.
  if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) return 0;
  return std::nullopt;
}

TextProgressBar::TextProgressBar(QWidget* parent)
    : QWidget(parent),
      bar_(palette().color(QPalette::Highlight)),
      background_(palette().color(QPalette::Base)),
      text_over_background_(palette().color(QPalette::Highlight)),
      text_over_bar_(palette().color(QPalette::Base)) {
  setAttribute(Qt::WA_OpaquePaintEvent);  // painted whole, never erased first
}

void TextProgressBar::SetRange(int lower, int upper) {
  lower_ = lower;
  upper_ = upper;
  update();
}

// Returns the previous position. A repaint is asked for when the filled width changes in whole
// pixels: at width 130 and range 0 to 100, going from 50 to 51 moves the edge from 65 to 66.
int TextProgressBar::SetPos(int position) {
  int old = position_;
  auto width_of = [&](int p) {
    // An empty range counts as width 0, which avoids a division by zero.
    return upper_ > lower_ ? static_cast<int>(width() * (double(p - lower_) / (upper_ - lower_))) : 0;
  };
  bool changed = width_of(old) != width_of(position);
  position_ = position;
  if (changed) update();
  return old;
}

void TextProgressBar::SetText(const QString& text) {
  if (text == text_) return;
  text_ = text;
  update();
}
void TextProgressBar::SetBarColour(QColor c) { bar_ = c; update(); }
void TextProgressBar::SetBgColour(QColor c) { background_ = c; update(); }
void TextProgressBar::SetTextColour(QColor c) { text_over_background_ = c; update(); }

void TextProgressBar::paintEvent(QPaintEvent*) {
  if (lower_ >= upper_) return;
  QPainter p(this);
  const double f = double(position_ - lower_) / (upper_ - lower_);
  QRect filled = rect();
  filled.setWidth(static_cast<int>(width() * f));
  QRect empty = rect();
  // The two parts meet without gap or overlap. At width 130 and half way, the filled part covers
  // pixels 0 to 64 and the empty part starts at 65; at position 0 the filled part has no width and
  // right() is -1, so the empty part starts at 0.
  empty.setLeft(filled.right() + 1);
  p.fillRect(filled, bar_);
  p.fillRect(empty, background_);
  // The overall bar sets no text and so shows its percentage, while the rows show the text of
  // their state.
  const QString text = text_.isEmpty() ? QString("%1%").arg(static_cast<int>(f * 100)) : text_;
  // The same text is drawn twice in the same place, each time clipped to one part, so a letter
  // crossing the edge changes colour exactly there.
  p.setClipRect(filled);
  p.setPen(text_over_bar_);
  p.drawText(rect(), Qt::AlignCenter, text);
  p.setClipRect(empty);
  p.setPen(text_over_background_);
  p.drawText(rect(), Qt::AlignCenter, text);
}

RowAnimation::RowAnimation(QWidget* parent) : QWidget(parent), timer_(new QTimer(this)) {
  // Moves one frame per tick. At the last frame a negative repeat starts over from the first;
  // otherwise the timer stops and the last frame stays on show.
  connect(timer_, &QTimer::timeout, this, [this] {
    if (frame_ < last_) {
      ++frame_;
    } else if (repeat_ < 0) {
      frame_ = first_;
    } else {
      timer_->stop();
    }
    update();
  });
}

void RowAnimation::Play(const Animation& a) {
  if (a.stop_first) timer_->stop();
  first_ = a.first;
  last_ = a.last;
  repeat_ = a.repeat;
  frame_ = a.first;
  // A single frame without repeat needs no timer. Otherwise a frame lasts 40 ms.
  if (a.first != a.last || a.repeat != 0) timer_->start(40);
  else timer_->stop();
  update();
}

void RowAnimation::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QRectF r = QRectF(rect()).adjusted(2, 2, -2, -2);
  p.setPen(QColor(80, 80, 80));
  p.setBrush(QColor(220, 220, 220));
  p.drawEllipse(r);
  // The frame number selects the colour as well as the angle. The initial frame 310 matches none
  // of the three ranges and is drawn grey.
  p.setBrush(frame_ >= 120 && frame_ <= 142 ? QColor(0, 135, 48)
             : frame_ >= 315                ? QColor(0, 0, 190)
             : frame_ <= 100                ? QColor(190, 0, 0)
                                            : QColor(130, 130, 130));
  // Qt counts pie angles in sixteenths of a degree, so each frame turns the wedge by 12 degrees
  // and 30 frames make a full turn, 1.2 s at 40 ms. Frame 310 gives 3720 degrees, which is 120
  // after the modulo.
  p.drawPie(r, (frame_ * 16 * 12) % (360 * 16), 90 * 16);
}

ProcessingDialog::ProcessingDialog(QWidget* parent) : QDialog(parent), text_(new QLabel(this)) {
  setWindowTitle("Processing");
  setModal(false);
  auto* layout = new QVBoxLayout(this);
  text_->setObjectName("1028");
  text_->setText("Validating Information ...... Please Wait");
  text_->setMinimumWidth(320);
  layout->addWidget(text_);
}
void ProcessingDialog::SetStep(const QString& text) {
  text_->setText(text);
  // Lets the new text be painted while the caller carries on working without returning to the
  // event loop. User input is left out, so a click cannot start something else in the middle of a
  // step.
  QApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
}
QString ProcessingDialog::step() const { return text_->text(); }

// Building the dialog starts nothing; the upload begins when it is first shown, so a title can be
// set beforehand.
UploadDialog::UploadDialog(Operator& op, const ServerLogin& login, std::filesystem::path list, std::string section,
                           QWidget* parent)
    : QDialog(parent),
      op_(op),
      login_(login),
      list_(std::move(list)),
      section_(std::move(section)),
      cancel_(std::make_shared<std::atomic<bool>>(false)) {
  setWindowTitle("KVT Upgrade Wizard");
  auto* layout = new QVBoxLayout(this);
  title_ = new QLabel("Uploading Files", this);
  bar_ = new QProgressBar(this);
  bar_->setRange(0, 100);
  sent_ = new QLabel("0 k", this);
  total_ = new QLabel("0 k", this);
  remaining_ = new QLabel("0:00", this);
  for (QLabel* l : {sent_, total_, remaining_}) l->setMinimumWidth(150);
  auto* bytes = new QHBoxLayout;
  bytes->addWidget(new QLabel("Transferred: ", this));
  bytes->addWidget(sent_);
  bytes->addWidget(new QLabel("of", this));
  bytes->addWidget(total_);
  bytes->addStretch();
  auto* time = new QHBoxLayout;
  time->addWidget(new QLabel("Estimated Time Remaining:", this));
  time->addWidget(remaining_);
  time->addStretch();
  auto* cancel = new QPushButton("Cancel", this);
  connect(cancel, &QPushButton::clicked, this, &UploadDialog::Cancel);
  layout->addWidget(title_);
  layout->addWidget(bar_);
  layout->addLayout(bytes);
  layout->addLayout(time);
  layout->addWidget(cancel, 0, Qt::AlignRight);
  resize(420, 170);
}

UploadDialog::~UploadDialog() {
  // The flag has to be set before the join, so that UploadSection is told to stop. The join then
  // waits until it has returned.
  cancel_->store(true);
  if (worker_.joinable()) worker_.join();
}

void UploadDialog::SetTitle(const QString& title) {
  // An empty title keeps "Uploading Files".
  if (!title.isEmpty()) title_->setText(title);
}
QString UploadDialog::total_text() const { return total_->text(); }
QString UploadDialog::sent_text() const { return sent_->text(); }
QString UploadDialog::remaining_text() const { return remaining_->text(); }
int UploadDialog::percent() const { return bar_->value(); }

// Ends the dialog with 2, apart from the 0 of a finished upload. The worker is not waited for
// here; the destructor does that.
void UploadDialog::Cancel() {
  cancel_->store(true);
  done(2);
}
// Escape and the window's close button arrive here. The base version would end with
// QDialog::Rejected, which is 0 and would read as a finished upload, and it would leave the worker
// running.
void UploadDialog::reject() { Cancel(); }

void UploadDialog::showEvent(QShowEvent* e) {
  QDialog::showEvent(e);
  // A dialog can receive more than one show event. Assigning a second thread to worker_ while it
  // is still joinable would end the process.
  if (started_) return;
  started_ = true;
  // The dialog outlives the worker (its destructor joins it), so events
  // queued to it are delivered or dropped with it, never to a dead object.
  UploadDialog* dialog = this;
  auto cancel = cancel_;
  UploadEvents events;
  // Called on the worker thread, where widgets must not be touched, so the event is queued to the
  // dialog's own thread. After a cancel nothing more is posted.
  events.post = [dialog, cancel](UploadEvents::Kind kind, long value) {
    if (cancel->load()) return;
    QMetaObject::invokeMethod(dialog, [dialog, kind, value] { dialog->OnEvent(kind, value); }, Qt::QueuedConnection);
  };
  // The message is queued as well, so the worker goes on without waiting for the operator to close
  // it.
  events.message = [dialog, cancel](const std::string& text) {
    if (cancel->load()) return;
    QMetaObject::invokeMethod(
        dialog, [dialog, text] { dialog->op_.Message(QString::fromStdString(text), "KVT Upgrade Wizard"); },
        Qt::QueuedConnection);
  };
  // The worker gets its own copies of the login, list and section and shares the cancel flag, so
  // it reads no members of the dialog.
  worker_ = std::thread([login = login_, list = list_, section = section_, events, cancel] {
    UploadSection(login, PackageFolder(), list, section, events, *cancel);
  });
}

void UploadDialog::OnEvent(int kind, long value) {
  const std::time_t now = std::time(nullptr);
  switch (kind) {
    case UploadEvents::kStart:
      estimate_.Start(value, now);
      bar_->setValue(0);
      // Values count thousands of bytes: 512 is shown as "512000 bytes".
      total_->setText(QString::number(value) + "000 bytes");
      break;
    case UploadEvents::kProgress: {
      UploadEstimate::Shown shown = estimate_.Progress(value, now);
      bar_->setValue(shown.percent);
      sent_->setText(QString::number(value) + "000 bytes");
      // Without a new estimate, the previous remaining time stays on show.
      if (shown.remaining) remaining_->setText(QString::fromStdString(*shown.remaining));
      // Called after the labels are updated, so the hook sees the values of this event.
      if (on_progress) on_progress(*this);
      break;
    }
    case UploadEvents::kDone: done(0); break;
    // The worker's failure code becomes the result of the modal run.
    case UploadEvents::kFailed: done(static_cast<int>(value)); break;
  }
}

// Has no button or timer of its own; whoever shows it must also close it.
SplashDialog::SplashDialog(QWidget* parent) : QDialog(parent, Qt::SplashScreen | Qt::FramelessWindowHint) {
  setFixedSize(420, 240);
}

void SplashDialog::paintEvent(QPaintEvent*) {
  QPainter p(this);
  QLinearGradient g(0, 0, width(), height());
  g.setColorAt(0, QColor(0, 40, 110));
  g.setColorAt(1, QColor(0, 110, 170));
  p.fillRect(rect(), g);
  p.setPen(Qt::white);
  QFont f("Times New Roman", 26, QFont::Bold);
  p.setFont(f);
  // Moving the top edge by -30 raises the centre by 15: at height 240 the title is centred on 105,
  // and the line below, with its top edge at 60, on 150.
  p.drawText(rect().adjusted(0, -30, 0, 0), Qt::AlignCenter, "KVT Upgrade Wizard");
  p.setFont(QFont("Times New Roman", 12));
  p.drawText(rect().adjusted(0, 60, 0, 0), Qt::AlignCenter, "KVT Update Wizard 1.1");
}

CompleteDialog::CompleteDialog(const QString& text, QWidget* parent) : QDialog(parent), label_(new QLabel(text, this)) {
  setWindowTitle("KVT Upgrade Wizard");
  auto* layout = new QVBoxLayout(this);
  auto* banner = new QLabel("KVT Upgrade Wizard", this);
  banner->setStyleSheet("background: rgb(0,60,130); color: white; font: bold 16pt 'Times New Roman'; padding: 8px;");
  label_->setObjectName("1096");
  // Lets a long action name in the text break over several lines.
  label_->setWordWrap(true);
  auto* ok = new QPushButton("OK", this);
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);
  layout->addWidget(banner);
  layout->addWidget(label_);
  layout->addWidget(ok, 0, Qt::AlignRight);
  resize(420, 180);
}
QString CompleteDialog::text() const { return label_->text(); }

}  // namespace kvt::upgrade

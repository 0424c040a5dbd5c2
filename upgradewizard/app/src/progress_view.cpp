/*
 * Shows a running upgrade and keeps it current by asking the server on a timer. SetUpgradeData has
 * to come before Begin, which reads the package, builds the activity rows and starts a poll timer
 * and an echo timer using the stored login and facts. A poll feeds its reply into the overall bar,
 * the services light, the row states and background file transfers, and opens a dialog on
 * completion or error. The echo runs on a thread of its own and hands its result back to the
 * window thread, where the view's state is changed.
 */
#include <QApplication>
#include <QGroupBox>
#include <QPainter>
#include <QTimer>

#include "upgradewizard/app.h"
#include "upgradewizard/cgi.h"
#include "upgradewizard/ftp.h"
#include "upgradewizard/log.h"
#include "upgradewizard/ping.h"

namespace kvt::upgrade {

namespace {
QColor Colour(Rgb c) { return QColor(c.r, c.g, c.b); }

// The label reads "Unknown" until Begin fills it in. The id becomes the object name, so findChild
// can reach the label.
QLabel* Field(QWidget* parent, const char* id, int x, int y, int w, int h = 16) {
  auto* label = new QLabel("Unknown", parent);
  label->setObjectName(id);
  label->setGeometry(x, y, w, h);
  label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  return label;
}
void Caption(QWidget* parent, const char* text, int x, int y) {
  auto* l = new QLabel(text, parent);
  l->move(x, y);
}
void Group(QWidget* parent, const char* title, QRect r) {
  auto* g = new QGroupBox(title, parent);
  g->setGeometry(r);
  // Goes to the bottom of the stacking order, so the frame does not cover the labels placed inside
  // it.
  g->lower();
}
}  // namespace

ProgressView::ProgressView(Operator& op, QWidget* parent)
    : QWidget(parent),
      op_(op),
      poll_(new QTimer(this)),
      echo_(new QTimer(this)),
      step_timer_(new QTimer(this)),
      alive_(std::make_shared<std::atomic<bool>>(true)) {
  // The children sit at absolute coordinates without a layout, so the size has to stay fixed.
  setFixedSize(600, 440);
  auto* banner = new QLabel("  KVT Upgrade Wizard", this);
  banner->setGeometry(0, 0, 600, 40);
  banner->setStyleSheet("background: rgb(0,60,130); color: white; font: bold 16pt 'Times New Roman';");
  Group(this, "Action", QRect(10, 46, 140, 40));
  action_ = Field(this, "1015", 18, 64, 128);
  action_->setText("No Action Requested");
  Group(this, "KVT Information", QRect(10, 90, 140, 120));
  Caption(this, "Name:", 16, 108);
  name_ = Field(this, "1016", 66, 108, 82);
  Caption(this, "Profile:", 16, 126);
  profile_ = Field(this, "1017", 66, 126, 82);
  Caption(this, "Version:", 16, 144);
  version_ = Field(this, "1036", 66, 144, 82, 60);
  version_->setWordWrap(true);
  Group(this, "KVT Telephony Services", QRect(10, 214, 140, 64));
  Caption(this, "Type:", 16, 232);
  core_type_ = Field(this, "1040", 66, 232, 82);
  Caption(this, "Version:", 16, 252);
  core_version_ = Field(this, "1041", 66, 252, 82);
  Group(this, "KVT Status", QRect(10, 284, 140, 70));
  Caption(this, "KVT Connection:", 16, 305);
  Caption(this, "KVT Services:", 16, 325);
  Group(this, "Progress", QRect(160, 46, 430, 322));
  Caption(this, "Overall Progress:", 160, 382);
  overall_ = new TextProgressBar(this);
  overall_->setObjectName("1001");
  overall_->setGeometry(270, 378, 320, 22);
  // The timers are connected here but stay idle: Begin starts the poll and the echo, and
  // SetUpgProg sets the step timer going.
  connect(poll_, &QTimer::timeout, this, [this] { PollStatus(); });
  connect(echo_, &QTimer::timeout, this, &ProgressView::StartPing);
  connect(step_timer_, &QTimer::timeout, this, &ProgressView::AnimateNext);
  step_timer_->setSingleShot(true);
}

ProgressView::~ProgressView() {
  // Cleared first, so an echo that finishes from here on drops its result. The transfers must then
  // be joined, since destroying a joinable std::thread ends the process; closing the view
  // therefore waits for running uploads.
  alive_->store(false);
  WaitForFileTransfers();
}

void ProgressView::WaitForFileTransfers() {
  for (std::thread& t : transfers_)
    if (t.joinable()) t.join();
  transfers_.clear();
}

void ProgressView::SetUpgradeData(const ServerLogin& login, const ServerFacts& facts, bool started) {
  login_ = login;
  facts_ = facts;
  started_ = started;
}

bool ProgressView::Begin(const std::filesystem::path& upg) {
  std::optional<UpgFile> file = ReadUpgFile(upg);
  // An unreadable package leaves the view as it was, with no timer started.
  if (!file) return false;
  upg_ = *file;
  overall_->SetRange(0, 100);
  overall_->SetPos(0);
  name_->setText(QString::fromStdString(login_.address));
  action_->setText(QString::fromStdString(upg_.action));
  profile_->setText(QString::fromStdString(ProfileName(PackageFolder(), facts_.profile)));
  core_type_->setText(QString::fromStdString(facts_.core_type));
  core_version_->setText(QString::fromStdString(facts_.core_version));
  version_->setText(QString::fromStdString(facts_.version));
  WriteLog("Parsing configuration (UPG) file");
  if (std::optional<UpgComponents> comps = ReadUpgComponents(upg)) comps_ = std::move(*comps);
  // Activities beyond kMaxRows get a state too, although they have no row.
  for (const Activity& a : comps_.activities) state_[a.key] = std::string(1, '0');

  const int r = std::min<int>(static_cast<int>(comps_.activities.size()), kMaxRows);
  // Matches the initial state "0", so UpdateComponentRows leaves a row alone until the server
  // reports something else.
  applied_.assign(static_cast<std::size_t>(r), "0");
  for (int i = 0; i < r; ++i) {
    const int y = RowBaseline(r, i);
    auto* bar = new TextProgressBar(this);
    bar->setObjectName(QString::number(1000 + i));
    bar->setGeometry(430, y - 18, 130, 18);
    bar->SetText("Not Started Yet");
    bar->SetBgColour(QColor(192, 192, 192));
    bar->SetTextColour(QColor(130, 130, 130));
    // Needed because a child added to a parent that is already visible stays hidden until shown.
    bar->show();
    bars_.push_back(bar);
  }
  for (int i = 0; i < r; ++i) {
    const int y = RowBaseline(r, i);
    auto* anim = new RowAnimation(this);
    anim->setObjectName(QString::number(2000 + i));
    anim->setGeometry(170, y - 20, 20, 20);
    anim->Play({310, 310, 0, false});
    anim->show();
    animations_.push_back(anim);
  }
  poll_->start(static_cast<int>(CurrentSettings().Wait(11000).count()));
  // Pause runs an event loop, so painting and timers go on meanwhile. It also sets the first echo
  // apart from the start of the poll timer.
  Pause(1500);
  echo_->start(static_cast<int>(CurrentSettings().Wait(8000).count()));
  update();
  return true;
}

int ProgressView::overall() const { return overall_->pos(); }
bool ProgressView::polling() const { return poll_->isActive(); }
// An index outside the built rows throws std::out_of_range, here and in row_animation.
const TextProgressBar* ProgressView::row_bar(int i) const { return bars_.at(static_cast<std::size_t>(i)); }
const RowAnimation* ProgressView::row_animation(int i) const { return animations_.at(static_cast<std::size_t>(i)); }

void ProgressView::SetUpgProg(int value) {
  OverallProgress::Move move = progress_.Set(value);
  if (move.kind == OverallProgress::Move::kIgnore) return;
  // A jump drops the steps still queued and stops the timer, so that no older, lower position is
  // shown after 100.
  if (move.kind == OverallProgress::Move::kJump) {
    steps_.clear();
    step_timer_->stop();
    overall_->SetPos(100);
    return;
  }
  // Animations run one after another, each over about 6 s.
  const int pause = static_cast<int>(CurrentSettings().Wait(move.step_ms).count());
  // Both ends are included: a move from 10 to 12 queues 10, 11 and 12, each with the same pause.
  for (int p = move.from; p <= move.to; ++p) steps_.emplace_back(p, pause);
  // An active timer means a position is still being held; the new steps then wait their turn
  // behind it.
  if (!step_timer_->isActive()) AnimateNext();
}

void ProgressView::AnimateNext() {
  // The timer also fires once after the last step. Returning here leaves it inactive, which is how
  // SetUpgProg knows it must start the next run itself.
  if (steps_.empty()) return;
  auto [position, pause] = steps_.front();
  steps_.erase(steps_.begin());
  overall_->SetPos(position);
  step_timer_->start(pause);
}

void ProgressView::StartPing() {
  // The echo takes up to 3 s; its answer comes back on this thread, or is
  // dropped when the view has gone meanwhile.
  auto alive = alive_;
  // The thread gets copies and a guarded pointer instead of this, because it is detached and may
  // outlast the view.
  QPointer<ProgressView> self(this);
  std::thread([address = login_.address, alive, self] {
    int result = PingHost(address);
    if (!alive->load()) return;
    // Posted to the application object, so the check of self and the call both run on the window
    // thread. The view may be destroyed between the alive test and this moment, hence the second
    // check.
    QMetaObject::invokeMethod(qApp, [self, result] {
      if (ProgressView* view = self.data()) view->OnPingResult(result);
    }, Qt::QueuedConnection);
  }).detach();
}

// Acts on changes alone. Losing the connection turns both lights red and remembers the services
// light; regaining it restores that value. A repeated 1 is ignored, otherwise the remembered value
// would be overwritten with false. Results other than 0 and 1 change nothing.
void ProgressView::OnPingResult(int result) {
  if (result == 0 && !connection_) {
    connection_ = true;
    services_ = saved_services_;
    update();
  } else if (result == 1 && connection_) {
    saved_services_ = services_;
    connection_ = services_ = false;
    update();
  }
}

// The request is made on the calling thread, so the window waits for it. The reply is applied in a
// fixed order, with the rows brought up to date before a dialog can open.
bool ProgressView::PollStatus() {
  HttpResult r = RequestProgress(login_, upg_.key);
  if (!r.sent) {
    WriteLog("parseStatusCgi : InternetQueryDataAvailable failed");
    return false;
  }
  ProgressReply reply = ParseProgressReply(r.body);
  for (const std::string& file : reply.files) {
    WriteLog("parseStatusCgi - locking p_cs");
    // The lambda holds copies, so the upload does not depend on later changes to the view. The
    // thread stays in transfers_ until WaitForFileTransfers joins it.
    transfers_.emplace_back([login = login_, key = upg_.key, file] { PutOneFile(login, key, file, PackageFolder()); });
  }
  for (int v : reply.progress) SetUpgProg(v);
  // With several states in one reply, the last one decides.
  for (int s : reply.service_states) services_ = s != 0;
  for (const auto& [key, value] : reply.states) state_[key] = value;
  update();
  UpdateComponentRows();
  if (reply.complete) {
    // Stopped before the dialog opens, because a modal event loop would keep firing the timer and
    // start further polls underneath it.
    poll_->stop();
    SetUpgProg(100);
    services_ = true;
    completed_ = true;
    update();
    CompleteDialog done(" The Update - " + QString::fromStdString(upg_.action) + "- has been installed successfully. ", this);
    op_.RunModal(done);
  }
  if (reply.error == 1 || reply.error == 6) {
    // Stopped for the same reason while the message is open, and started again once the status has
    // been written back.
    poll_->stop();
    const QString text = reply.error_message.empty()
                             ? "An unknown error has occured. Please contact support and report this error. Upgrade is aborting."
                             : QString::fromStdString(reply.error_message);
    // Code 1 shows an error and writes status "3"; code 6 shows a warning and writes "4".
    const bool critical = reply.error == 1;
    op_.Message(text, critical ? "Critical Error Encountered" : "Error Encountered",
                critical ? Operator::Icon::kError : Operator::Icon::kWarning);
    SetRegVal(login_, "SOFTWARE\\quorel networks\\upgrade\\" + upg_.key + "\\Status", critical ? "3" : "4",
              "upgradeError", "DWORD", true);
    poll_->start(static_cast<int>(CurrentSettings().Wait(11000).count()));
  }
  return true;
}

void ProgressView::UpdateComponentRows() {
  for (std::size_t i = 0; i < bars_.size(); ++i) {
    const std::string& now = state_[comps_.activities[i].key];
    // Replaying an unchanged state would send its animation back to the first frame at each poll.
    if (now == applied_[i]) continue;
    // Recorded before the lookup, so a state without a look is not looked up again until it
    // changes.
    applied_[i] = now;
    std::optional<RowLook> look = LookOf(std::atoi(now.c_str()));
    if (!look) continue;
    bars_[i]->SetText(QString::fromStdString(look->bar_text));
    // Parts that the look leaves unset keep what the previous state gave them.
    if (look->text_colour) bars_[i]->SetTextColour(Colour(*look->text_colour));
    if (look->bar_colour) bars_[i]->SetBarColour(Colour(*look->bar_colour));
    if (look->position) bars_[i]->SetPos(*look->position);
    animations_[i]->Play(look->animation);
  }
}

void ProgressView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setBackgroundMode(Qt::TransparentMode);
  p.setPen(Qt::black);
  p.drawText(200, 80, "  Action");
  p.drawText(450, 80, "  Status");
  const int r = static_cast<int>(bars_.size());
  const int pitch = RowPitch(r);
  // Declared outside the loop: a row whose state has no look takes the colour of the row above, or
  // this grey if it is the first.
  QColor colour(130, 130, 130);
  for (int i = 0; i < r; ++i) {
    const Activity& a = comps_.activities[static_cast<std::size_t>(i)];
    if (std::optional<RowLook> look = LookOf(std::atoi(state_[a.key].c_str()))) colour = Colour(look->name_colour);
    p.setPen(colour);
    // With a pitch of 30, the first name has its baseline at 80 + 30 + 14 = 124 and the second at
    // 154.
    p.drawText(200, 80 + pitch * (i + 1) + 14, QString::fromStdString(a.name));
  }
  p.setPen(Qt::black);
  p.setBrush(QColor(192, 192, 192));
  p.drawRect(QRect(QPoint(115, 300), QPoint(140, 345)));
  auto light = [&](bool on, QRect box) {
    QColor c = on ? QColor(5, 255, 67) : QColor(255, 17, 23);
    p.setPen(c);
    p.setBrush(c);
    p.drawEllipse(box);
  };
  // Corner points are inclusive, so 120 to 135 gives a light 16 pixels wide.
  light(connection_, QRect(QPoint(120, 305), QPoint(135, 320)));
  light(services_, QRect(QPoint(120, 325), QPoint(135, 340)));
}

}  // namespace kvt::upgrade

#include "notifier.h"

#include <chrono>

namespace kvt::registry::detail {
namespace {

// Well inside the 100 ms in which a change must reach every waiter.
constexpr auto kPollPeriod = std::chrono::milliseconds(10);

}  // namespace

std::shared_ptr<Notifier> Notifier::Start(std::filesystem::path file) {
  std::shared_ptr<Notifier> notifier(new Notifier(std::move(file)));
  // The thread keeps its notifier alive, so that Stop may come from a
  // callback running on it.
  notifier->thread_ = std::thread([self = notifier] { self->Run(); });
  return notifier;
}

Notifier::~Notifier() {
  if (thread_.joinable()) thread_.detach();
}

void Notifier::Arm(std::uint64_t handle, std::int64_t key, bool subtree, std::uint32_t filter, const Counters& base,
                   std::function<void()> callback) {
  std::lock_guard lock(mu_);
  watches_.push_back(Watch{handle, key, subtree, filter, base, std::move(callback)});
  wake_.notify_all();
}

void Notifier::Cancel(std::uint64_t handle) {
  std::unique_lock lock(mu_);
  std::erase_if(watches_, [handle](const Watch& w) { return w.handle == handle; });
  if (std::this_thread::get_id() == thread_.get_id()) return;
  settled_.wait(lock, [&] { return running_ != handle; });
}

void Notifier::Poke() {
  std::lock_guard lock(mu_);
  poked_ = true;
  wake_.notify_all();
}

void Notifier::Stop() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
    watches_.clear();
    wake_.notify_all();
  }
  if (std::this_thread::get_id() == thread_.get_id()) {
    thread_.detach();
  } else if (thread_.joinable()) {
    thread_.join();
  }
}

bool Notifier::Changed(const Watch& w, const Counters& now) {
  if ((w.filter & kNotifyLastSet) != 0 &&
      (w.subtree ? now.tree_values != w.base.tree_values : now.values != w.base.values))
    return true;
  if ((w.filter & kNotifyName) != 0 && (w.subtree ? now.tree_names != w.base.tree_names : now.names != w.base.names))
    return true;
  return false;
}

std::vector<Notifier::Watch> Notifier::Collect(Db& db) {
  std::vector<std::pair<std::uint64_t, std::int64_t>> armed;  // (handle, key) to look at
  {
    std::lock_guard lock(mu_);
    for (const Watch& w : watches_) armed.emplace_back(w.handle, w.key);
  }
  // Read without the lock, so that arming never waits for the database.
  std::vector<std::pair<std::int64_t, err::Code>> state;
  std::vector<Counters> now;
  for (const auto& [handle, key] : armed) {
    Counters c;
    err::Code rc = ReadCounters(db, key, &c);
    state.emplace_back(key, rc);
    now.push_back(c);
  }
  std::vector<Watch> fired;
  std::lock_guard lock(mu_);
  for (auto it = watches_.begin(); it != watches_.end();) {
    bool fire = false;
    for (std::size_t i = 0; i < state.size(); ++i) {
      if (state[i].first != it->key) continue;
      // A deleted key is a change too; a failed read is tried again later.
      fire = state[i].second == err::kKeyDeleted || (state[i].second == err::kSuccess && Changed(*it, now[i]));
      break;
    }
    if (fire) {
      fired.push_back(std::move(*it));
      it = watches_.erase(it);
    } else {
      ++it;
    }
  }
  return fired;
}

void Notifier::Run() {
  Db db;
  std::int64_t seen_version = -1;
  std::unique_lock lock(mu_);
  while (!stop_) {
    if (watches_.empty()) {
      wake_.wait(lock, [&] { return stop_ || !watches_.empty(); });
      continue;
    }
    wake_.wait_for(lock, kPollPeriod, [&] { return stop_ || poked_; });
    if (stop_) break;
    poked_ = false;
    lock.unlock();

    std::vector<Watch> fired;
    if (db.handle() != nullptr || db.Open(file_) == err::kSuccess) {
      std::int64_t version = -1;
      {
        Stmt s(db, "PRAGMA data_version");
        if (s.Step() == SQLITE_ROW) version = s.Int(0);
      }
      // New watches need no look: their base was read after any commit the
      // last version told of, and a later commit moves the version.
      if (version < 0 || version != seen_version) {
        fired = Collect(db);
        if (version >= 0) seen_version = version;
      }
    }
    for (Watch& w : fired) {
      lock.lock();
      if (stop_) break;
      running_ = w.handle;
      lock.unlock();
      try {
        w.callback();
      } catch (...) {
        // A callback's failure is its own; the other waiters still get theirs.
      }
      lock.lock();
      running_ = 0;
      settled_.notify_all();
      lock.unlock();
    }
    if (!lock.owns_lock()) lock.lock();
  }
  running_ = 0;
  settled_.notify_all();
}

}  // namespace kvt::registry::detail

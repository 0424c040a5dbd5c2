#include "platform/thread.h"

#include <pthread.h>
#include <sys/resource.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/sync.h"

namespace kvt::thread {
namespace {

// "Normal" is the nice value the process started with, so that a unit file's
// Nice= setting moves every level with it.
int ReadStartNice() {
  errno = 0;
  int nice = ::getpriority(PRIO_PROCESS, 0);
  return errno == 0 ? nice : 0;
}
const int g_normal_nice = ReadStartNice();

std::atomic<PriorityClass> g_class{PriorityClass::kNormal};

int ClampNice(int nice) { return nice < -20 ? -20 : (nice > 19 ? 19 : nice); }

int ClassBase(PriorityClass priority_class) {
  switch (priority_class) {
    case PriorityClass::kHigh: return -5;
    case PriorityClass::kRealtime: return -10;
    default: return 0;
  }
}

int NiceFor(Priority priority) {
  // Offsets from the class's normal, in the order of Priority.
  constexpr int kOffsets[] = {19, 10, 5, 0, -5, -10, -20};
  const auto level = static_cast<std::size_t>(priority);
  return ClampNice(g_normal_nice + ClassBase(g_class.load()) + (level < std::size(kOffsets) ? kOffsets[level] : 0));
}

}  // namespace

bool SetProcessPriorityClass(PriorityClass priority_class) {
  static std::mutex changing;
  std::lock_guard<std::mutex> guard(changing);
  const PriorityClass before = g_class.load();
  const int shift = ClassBase(priority_class) - ClassBase(before);
  g_class.store(priority_class);
  if (shift == 0) return true;
  // Each thread keeps its level within the class.
  std::vector<std::pair<id_t, int>> moved;  // thread, nice before
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().native();
    char* stop = nullptr;
    const long tid = std::strtol(name.c_str(), &stop, 10);
    if (stop == name.c_str() || *stop != '\0') continue;
    errno = 0;
    const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
    if (errno != 0) continue;  // the thread has ended
    if (::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), ClampNice(nice + shift)) == 0) {
      moved.emplace_back(static_cast<id_t>(tid), nice);
      continue;
    }
    if (errno == ESRCH) continue;
    // A raise the process may not make: it stays in the class it was in.
    for (const auto& [thread, old_nice] : moved) ::setpriority(PRIO_PROCESS, thread, old_nice);
    g_class.store(before);
    return false;
  }
  return true;
}

PriorityClass ProcessPriorityClass() { return g_class.load(); }

bool SetThreadPriority(std::uint32_t thread_id, Priority priority) {
  if (thread_id == 0) return false;
  // On Linux a nice value set for a thread id applies to that thread alone.
  return ::setpriority(PRIO_PROCESS, static_cast<id_t>(thread_id), NiceFor(priority)) == 0;
}

bool SetCurrentThreadPriority(Priority priority) {
  return SetThreadPriority(sync::CurrentThreadId(), priority);
}

void SetCurrentThreadName(std::string_view name) {
  char buffer[16] = {};
  name.copy(buffer, sizeof buffer - 1);
  ::pthread_setname_np(::pthread_self(), buffer);
}

struct Thread::State {
  std::mutex mutex;
  std::condition_variable changed;
  bool started = false;                    // guarded by mutex
  bool done = false;                       // guarded by mutex
  std::uint32_t id = 0;                    // guarded by mutex
  std::uint32_t exit_code = kStillActive;  // guarded by mutex
  std::stop_source stop;
};

Thread::Thread(std::string name) : name_(std::move(name)), state_(std::make_shared<State>()) {}

Thread::~Thread() {
  if (!thread_.joinable()) return;
  bool done = false;
  {
    std::lock_guard<std::mutex> guard(state_->mutex);
    done = state_->done;
  }
  if (done && thread_.get_id() != std::this_thread::get_id()) {
    thread_.join();
    return;
  }
  state_->stop.request_stop();
  thread_.detach();  // the body holds its own reference to the state
}

err::Code Thread::Start(Body body) {
  {
    std::lock_guard<std::mutex> guard(state_->mutex);
    if (state_->started) return err::kAlreadyExists;
    state_->started = true;
  }
  std::shared_ptr<State> state = state_;
  try {
    thread_ = std::thread([state, body = std::move(body), name = name_]() mutable {
      if (!name.empty()) SetCurrentThreadName(name);
      SetCurrentThreadPriority(Priority::kNormal);
      {
        std::lock_guard<std::mutex> guard(state->mutex);
        state->id = sync::CurrentThreadId();
      }
      state->changed.notify_all();
      std::uint32_t code = body(state->stop.get_token());
      body = nullptr;  // what the body captured goes before the thread counts as ended
      {
        std::lock_guard<std::mutex> guard(state->mutex);
        state->exit_code = code;
        state->done = true;
      }
      state->changed.notify_all();
    });
  } catch (const std::system_error& e) {
    std::lock_guard<std::mutex> guard(state_->mutex);
    state_->started = false;
    return err::FromErrno(e.code().value());
  }
  // The id is known once Start returns, as callers log and compare it at once.
  std::unique_lock<std::mutex> guard(state_->mutex);
  state_->changed.wait(guard, [this] { return state_->id != 0; });
  return err::kSuccess;
}

std::optional<std::uint32_t> Thread::ExitCode() const {
  std::lock_guard<std::mutex> guard(state_->mutex);
  if (!state_->started) return std::nullopt;
  return state_->exit_code;
}

err::Code Thread::Wait(std::uint32_t timeout_ms) const {
  std::unique_lock<std::mutex> guard(state_->mutex);
  if (!state_->started) return err::kInvalidHandle;
  auto ended = [this] { return state_->done; };
  if (timeout_ms == sync::kInfinite) {
    state_->changed.wait(guard, ended);
    return err::kSuccess;
  }
  return state_->changed.wait_for(guard, std::chrono::milliseconds(timeout_ms), ended) ? err::kSuccess
                                                                                       : sync::kWaitTimeout;
}

std::uint32_t Thread::Id() const {
  std::lock_guard<std::mutex> guard(state_->mutex);
  return state_->id;
}

bool Thread::Running() const {
  std::lock_guard<std::mutex> guard(state_->mutex);
  return state_->started && !state_->done;
}

void Thread::RequestStop() { state_->stop.request_stop(); }

bool Thread::SetPriority(Priority priority) const {
  // Only while the body runs: the id of an ended thread may already name
  // another one.
  std::lock_guard<std::mutex> guard(state_->mutex);
  if (!state_->started || state_->done) return false;
  return SetThreadPriority(state_->id, priority);
}

}  // namespace kvt::thread

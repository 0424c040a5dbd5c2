/*
 * Wraps the platform's threads, events and waits in calls that return codes instead of throwing. A
 * started thread shares an Ended block with its owner; GetExitCode, Wait and Handle read that
 * block and not the platform thread, so they still work after Terminate has let the thread go.
 * Stopping is cooperative: Terminate makes the request and the entry function polls StopRequested.
 */
#include "objectlayer/thread.h"

#include <stop_token>

#include "platform/thread.h"

namespace QOL {
namespace err = kvt::err;

namespace {

// Points at the running thread's own token; null on a thread that Init did not start, where
// StopRequested answers false.
thread_local const std::stop_token* t_stop = nullptr;

WaitResult FromWait(err::Code rc) {
  // A time-out is a valid answer, not a failure: ok is true and the value tells the two apart.
  if (rc == err::kSuccess || rc == err::kWaitTimeout) return {true, rc};
  return {false, rc};
}

}  // namespace

// What the thread leaves behind for its owner, who may have let it go.
struct Thread::Ended {
  kvt::sync::Event event;  // manual reset, set when the entry function returned
  std::atomic<std::uint32_t> exit_code{kStillActive};
};

Thread::Thread() = default;

Thread::~Thread() {
  if (!started_) return;
  if (WaitResult code = GetExitCode(); code.ok && code.value == kStillActive) Terminate(0);
}

err::Code Thread::Init(EntryFunction entry, void* argument, std::uint32_t creation_flags) {
  // Terminate leaves started_ set, so an object starts one thread at most.
  if (started_) return err::kAlreadyExists;
  if (entry == nullptr || creation_flags != 0) return err::kInvalidParameter;
  auto ended = std::make_shared<Ended>();
  if (err::Code rc = ended->event.Init(kvt::sync::Event::ResetMode::kManual, false)) return rc;
  auto thread = std::make_unique<kvt::thread::Thread>();
  // The lambda holds its own reference to the Ended block, which therefore outlives a destroyed
  // owner. The argument is a bare pointer that the caller must keep alive.
  err::Code rc = thread->Start([entry, argument, ended](std::stop_token stop) -> std::uint32_t {
    t_stop = &stop;
    std::uint32_t code = entry(argument);
    t_stop = nullptr;
    // Stored before the event is set, so whoever wakes from Wait reads the real code and not
    // kStillActive.
    ended->exit_code.store(code, std::memory_order_release);
    ended->event.Set();
    return code;
  });
  if (rc != err::kSuccess) return rc;
  started_ = true;
  id_ = thread->Id();
  ended_ = std::move(ended);
  thread_ = std::move(thread);
  return err::kSuccess;
}

WaitResult Thread::GetExitCode() const {
  if (!started_) return {false, err::kInvalidHandle};
  return {true, ended_->exit_code.load(std::memory_order_acquire)};
}

WaitResult Thread::Wait(std::uint32_t timeout_ms) const {
  if (!started_) return {false, err::kInvalidHandle};
  return FromWait(ended_->event.Wait(timeout_ms));
}

err::Code Thread::Terminate(std::uint32_t /*exit_code*/) {
  if (!started_) return err::kInvalidHandle;
  if (thread_ != nullptr) {
    thread_->RequestStop();
    thread_.reset();  // detaches a thread that still runs
  }
  return err::kSuccess;
}

kvt::sync::Waitable* Thread::Handle() const { return started_ ? &ended_->event : nullptr; }

bool Thread::StopRequested() { return t_stop != nullptr && t_stop->stop_requested(); }

err::Code Event::Init(const char* name, bool manual_reset, bool initially_signalled) {
  // An empty name counts as no name.
  if (name != nullptr && name[0] != '\0') return err::kNotSupported;
  return event_.Init(manual_reset ? kvt::sync::Event::ResetMode::kManual : kvt::sync::Event::ResetMode::kAuto,
                     initially_signalled);
}

err::Code Event::Signal() {
  if (Handle() == nullptr) return err::kInvalidHandle;
  return event_.Set();
}

WaitResult Event::Wait(std::uint32_t timeout_ms) { return FromWait(event_.Wait(timeout_ms)); }

kvt::sync::Waitable* Event::Handle() { return event_.Fd() >= 0 ? &event_ : nullptr; }

WaitResult EventList::Wait(bool wait_all, std::uint32_t timeout_ms) const {
  return wait_all ? kvt::sync::WaitAll(handles_, timeout_ms) : kvt::sync::WaitAny(handles_, timeout_ms);
}

}  // namespace QOL

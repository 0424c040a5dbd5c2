#pragma once
// Thin wrappers for a thread, an event and a list of events to wait for, in
// the shape the object layer's users know: every call returns 0 or the
// system's error code and never throws.

#include <cstdint>
#include <memory>
#include <vector>

#include "objectlayer/lock.h"
#include "platform/errors.h"
#include "platform/sync.h"

namespace kvt::thread {
class Thread;
}

namespace QOL {

// {ok, value}: ok is false only when the wait itself failed, and value is
// then the error; otherwise value is 0 or the index of the signalled
// object, or 258 when the time ran out.
using WaitResult = kvt::sync::WaitResult;

inline constexpr std::uint32_t kInfinite = kvt::sync::kInfinite;
inline constexpr std::uint32_t kStillActive = kvt::err::kStillActive;  // 259

class Thread : private NonCopyable {
 public:
  using EntryFunction = std::uint32_t (*)(void* argument);

  Thread();
  // A thread still running is asked to stop and left to end on its own
  // (see Terminate).
  ~Thread();

  // Starts entry(argument). 183 when this object has started a thread
  // already (that thread runs on); 87 for a null entry or creation flags
  // other than 0, as a thread cannot be created suspended here; else 0 or
  // the system's error.
  kvt::err::Code Init(EntryFunction entry, void* argument, std::uint32_t creation_flags = 0);
  // {true, 259} while the thread runs, {true, its exit code} once it has
  // ended, {false, 6} when no thread was started.
  WaitResult GetExitCode() const;
  // {true, 0} once the thread has ended, {true, 258} on time-out, {false, 6}
  // when no thread was started.
  WaitResult Wait(std::uint32_t timeout_ms) const;
  // A thread cannot be killed safely on this platform (it may hold a lock or
  // be inside the allocator), so this asks it to stop (StopRequested turns
  // true on it) and lets it go: the thread ends when its body sees the
  // request or returns, and Wait and GetExitCode report that real end. The
  // exit code cannot be imposed. 6 when no thread was started, else 0.
  kvt::err::Code Terminate(std::uint32_t exit_code);

  std::uint32_t Id() const { return id_; }
  // Signalled once the thread has ended, for waits together with events;
  // null when no thread was started.
  kvt::sync::Waitable* Handle() const;

  // True on a thread started by a Thread whose Terminate was called (or
  // whose object was destroyed while it ran): it should end without
  // touching what its owner held. False on any other thread.
  static bool StopRequested();

 private:
  struct Ended;

  bool started_ = false;
  std::uint32_t id_ = 0;
  std::shared_ptr<Ended> ended_;  // shared with the running thread
  std::unique_ptr<kvt::thread::Thread> thread_;
};

class Event : private NonCopyable {
 public:
  Event() = default;

  // Creates the event. The platform's events are private to the process, so
  // a name (null or empty for none) gives 50; 183 when already created.
  kvt::err::Code Init(const char* name, bool manual_reset, bool initially_signalled);
  // 6 until Init succeeded.
  kvt::err::Code Signal();
  WaitResult Wait(std::uint32_t timeout_ms);

  // The object to wait for; null until Init succeeded.
  kvt::sync::Waitable* Handle();
  kvt::sync::Event* Raw() { return Handle() != nullptr ? &event_ : nullptr; }

 private:
  kvt::sync::Event event_;
};

// Objects waited for together, in the order added.
class EventList {
 public:
  void Add(kvt::sync::Waitable* handle) { handles_.push_back(handle); }
  // Any: value is the index of the signalled object (the lowest when several
  // are). All: value 0 once all are signalled together. An empty list or
  // more than 64 objects give {false, 87}, a null handle {false, 6}.
  WaitResult Wait(bool wait_all, std::uint32_t timeout_ms) const;

 private:
  std::vector<kvt::sync::Waitable*> handles_;
};

}  // namespace QOL

/*
 * Reads registry values and tells clients when the watched key changes. The state lies in a Shared
 * block that the Registry and its watcher thread own together, so it stays valid if the thread
 * outlasts the Registry. The constructor opens the log and starts the thread; Watch asks for a
 * notification, signals that it is ready and then waits for a change or for the stop event,
 * running RefreshClients after a change. The destructor signals stop and waits for the thread to
 * end. SetComponent refreshes the clients too, on the caller's thread.
 */
#include "objectlayer/registry.h"

#include <algorithm>
#include <cstring>
#include <sstream>
#include <vector>

#include "objectlayer/exception.h"
#include "objectlayer/log.h"
#include "objectlayer/registry_key.h"
#include "outside/qrvshared.h"
#include "registry_internal.h"

namespace QOL {
namespace err = kvt::err;

namespace {

constexpr char kWatchedKey[] = "SOFTWARE\\Quorel Networks";
constexpr std::uint32_t kStopped = 31;  // a client's refresh threw

std::atomic<std::uint32_t> g_start_wait_ms{10000};
std::atomic<std::uint32_t> g_stop_wait_ms{15000};

}  // namespace

namespace registry_internal {

std::string BaseName(std::string_view upper_program_file_name) {
  // "A.B.EXE" gives "A.B". Without a dot rfind returns npos, and substr then takes the whole name.
  std::size_t dot = upper_program_file_name.rfind('.');
  return std::string(upper_program_file_name.substr(0, dot));
}

void SetWatcherWaits(std::uint32_t start_ms, std::uint32_t stop_ms) {
  g_start_wait_ms.store(start_ms);
  g_stop_wait_ms.store(stop_ms);
}

}  // namespace registry_internal

struct Registry::Shared {
  // Guards component and clients. Taken after the registry's lock, never
  // before it; recursive, as a client's refresh reads the component.
  mutable std::recursive_mutex mutex;
  std::string component;
  std::vector<RegistryClient*> clients;
  // Null until SetLock is called, and the scoped locks then hold nothing. It is atomic because the
  // watcher reads it while another thread may set it.
  std::atomic<CriticalSection*> lock{nullptr};
  // The watcher signals started once its notification is armed; the registry signals stop to end
  // the watcher.
  Event started;
  Event stop;
  Log log{Log::Private, true};

  void Write(const std::string& text) { log.AddEntry(Log::kToFile, 4, 0, text); }

  void Report(const char* call, std::uint32_t code) {
    Write(std::string("Registry:: ") + call + " returned error " + std::to_string(code));
  }

  // The watcher's reports, under the registry's lock.
  void ReportLocked(const char* call, std::uint32_t code) {
    ScopedCriticalSectionLock hold(lock.load(std::memory_order_acquire));
    Report(call, code);
  }

  // Calls the clients in the order they were added, under both locks. When one throws, the
  // exception is logged, the clients after it are not called and the result is false.
  bool RefreshClients() {
    ScopedCriticalSectionLock hold(lock.load(std::memory_order_acquire));
    std::lock_guard<std::recursive_mutex> guard(mutex);
    // Goes by index because the recursive mutex lets a client add another during its own refresh,
    // which may move the vector's storage and would invalidate an iterator.
    for (std::size_t i = 0; i < clients.size(); ++i) {
      // A watcher that was let go calls nobody any more.
      if (Thread::StopRequested()) return true;
      RegistryClient* client = clients[i];
      try {
        GuardedCall([client] { client->RegistryChanged(); });
      } catch (const std::exception& caught) {
        std::ostringstream text;
        text << CaughtExceptionReport("Registry", caught);
        Write(text.str());
        return false;
      }
    }
    return true;
  }
};

// Without a program name the log stays unregistered and its entries are lost, but the watcher is
// started all the same. For "APP.EXE" the module is "Registry(APP)" and the file "APP.log".
Registry::Registry() : shared_(std::make_shared<Shared>()) {
  std::string program;
  if (UpperCaseProgramFileName(&program)) {
    std::string base = registry_internal::BaseName(program);
    shared_->log.Register(program, "Registry(" + base + ")", base, base + ".log");
  }
  StartWatcherThread();
}

Registry::~Registry() { StopWatcherThread(); }

std::uint32_t Registry::GetDword(std::string_view component, std::string_view key, std::string_view value_name,
                                 std::uint32_t default_value) {
  // The default goes in first and the result code is not looked at, so the caller gets whatever
  // the read leaves here. A caller cannot tell a failed read from a stored value equal to the
  // default.
  std::uint32_t value = default_value;
  QrvRegReadDword(std::string(component).c_str(), std::string(key).c_str(), std::string(value_name).c_str(),
                  &value);
  return value;
}

std::uint32_t Registry::GetComponentDword(std::string_view key, std::string_view value_name,
                                          std::uint32_t default_value) const {
  return GetDword(Component(), key, value_name, default_value);
}

// max_length counts the terminating zero, so 4 allows three characters and a default of "abcdef"
// is cut to "abc". With 0 there is no room even for the terminator, and the result is empty.
std::string Registry::GetString(std::string_view component, std::string_view key, std::string_view value_name,
                                std::string_view default_value, std::uint16_t max_length) {
  if (max_length == 0) return {};
  std::vector<char> buffer(max_length, '\0');
  default_value.copy(buffer.data(), max_length - 1u);
  QrvRegReadString(std::string(component).c_str(), std::string(key).c_str(), std::string(value_name).c_str(),
                   buffer.data(), max_length);
  // Ends the text inside the buffer even if the read filled it to the last byte.
  buffer.back() = '\0';
  return std::string(buffer.data());
}

std::string Registry::GetComponentString(std::string_view key, std::string_view value_name,
                                         std::string_view default_value, std::uint16_t max_length) const {
  return GetString(Component(), key, value_name, default_value, max_length);
}

// Keeps the bare pointer, so the client must be removed before it is destroyed. A client added
// twice is called twice.
void Registry::AddClient(RegistryClient* client) {
  std::lock_guard<std::recursive_mutex> guard(shared_->mutex);
  shared_->clients.push_back(client);
}

// Takes out every entry for this client. It waits while another thread is refreshing clients, so
// after it returns no such refresh is still inside this one.
void Registry::RemoveClient(RegistryClient* client) {
  std::lock_guard<std::recursive_mutex> guard(shared_->mutex);
  std::erase(shared_->clients, client);
}

bool Registry::RefreshClients() { return shared_->RefreshClients(); }

// Throws an Assertion for an empty name and leaves the old component in place.
void Registry::SetComponent(std::string_view component) {
  if (component.empty()) throw Assertion("::strlen( component ) > 0", "Registry", 275);
  {
    std::lock_guard<std::recursive_mutex> guard(shared_->mutex);
    shared_->component = std::string(component);
  }
  // Called after the mutex is released, since the refresh takes the registry's lock first and the
  // mutex second. Holding the mutex here would turn that order round and could deadlock with the
  // watcher.
  RefreshClients();
}

std::string Registry::Component() const {
  std::lock_guard<std::recursive_mutex> guard(shared_->mutex);
  return shared_->component;
}

// Only the pointer is stored, so the lock must stay alive as long as the registry or its watcher
// may use it.
void Registry::SetLock(CriticalSection* lock) { shared_->lock.store(lock, std::memory_order_release); }

bool Registry::HasLock() const { return shared_->lock.load(std::memory_order_acquire) != nullptr; }

// Failures are written to the log and not thrown, so the registry can still be read when no
// watcher is running.
void Registry::StartWatcherThread() {
  Shared& shared = *shared_;
  if (err::Code rc = shared.started.Init(nullptr, false, false)) return shared.Report("Event::Init", rc);
  if (err::Code rc = shared.stop.Init(nullptr, false, false)) return shared.Report("Event::Init", rc);
  // The thread takes a plain pointer, so a reference to Shared travels in a heap object. Watch
  // deletes it, or the failure branch below does if the thread was never made.
  auto* argument = new std::shared_ptr<Shared>(shared_);
  if (err::Code rc = watcher_.Init(&Registry::Watch, argument)) {
    delete argument;
    return shared.Report("Thread::Init", rc);
  }
  // A watcher that gives up before it is ready ends the wait at once.
  EventList ready;
  ready.Add(shared.started.Handle());
  ready.Add(watcher_.Handle());
  WaitResult wait = ready.Wait(false, g_start_wait_ms.load());
  // The value is the position in the list: 0 is the started event, 1 the thread having ended
  // early.
  if (wait.ok && wait.value == 0) return;
  if (wait.ok && (wait.value == 1 || wait.value == kvt::err::kWaitTimeout))
    return shared.Write("Registry::StartWatcherThread Thread didn't start");
  shared.Report("Event::Wait", wait.value);
}

void Registry::StopWatcherThread() {
  WaitResult code = watcher_.GetExitCode();
  // No watcher is running, because it never started or has already returned, so there is nothing
  // to stop.
  if (!code.ok || code.value != kStillActive) return;
  Shared& shared = *shared_;
  if (err::Code rc = shared.stop.Signal()) shared.Report("Event::Signal", rc);
  WaitResult wait = watcher_.Wait(g_stop_wait_ms.load());
  if (!wait.ok) return shared.Report("Thread::Wait", wait.value);
  if (wait.value == 0) return;
  if (wait.value == kvt::err::kWaitTimeout)
    shared.Write("Registry::StopWatcherThread Thread didn't exit");
  else
    shared.Report("Thread::Wait", wait.value);
  // Reached only when the wait timed out or gave an unexpected value. The watcher's own reference
  // keeps Shared alive for as long as Watch is still running.
  if (err::Code rc = watcher_.Terminate(0)) shared.Report("Thread::Terminate", rc);
}

// The thread's body; its return value becomes the exit code, 0 for an ordinary stop.
std::uint32_t Registry::Watch(void* argument) {
  const std::shared_ptr<Shared> keep = std::move(*static_cast<std::shared_ptr<Shared>*>(argument));
  delete static_cast<std::shared_ptr<Shared>*>(argument);
  Shared& shared = *keep;
  ScopedSeTranslator translator;

  // The change event outlives the key, whose closing cancels the
  // notification that signals it.
  Event change;
  if (err::Code rc = change.Init(nullptr, false, false)) {
    shared.ReportLocked("Event::Init", rc);
    return rc;
  }
  RegistryKey key;
  if (err::Code rc = key.Init(RegistryRoot::LocalMachine, kWatchedKey)) {
    shared.ReportLocked("RegistryKey::Init", rc);
    return rc;
  }
  // Armed before started is signalled, so a change made once the registry has seen that signal is
  // not missed.
  if (err::Code rc = key.RequestChangeNotification(change)) {
    shared.ReportLocked("RegistryKey::RequestChangeNotification", rc);
    return rc;
  }
  EventList events;
  // The order fixes the numbers tested below: 0 is a change and 1 is the stop event.
  events.Add(change.Handle());
  events.Add(shared.stop.Handle());
  if (err::Code rc = shared.started.Signal()) {
    shared.ReportLocked("Event::Signal", rc);
    return rc;
  }
  for (;;) {
    WaitResult wait = events.Wait(false, kInfinite);
    if (Thread::StopRequested()) return 0;
    if (!wait.ok) {
      shared.ReportLocked("EventList::Wait", wait.value);
      return wait.value;
    }
    if (wait.value == 1) return 0;
    if (wait.value != 0) {
      shared.ReportLocked("EventList::Wait", wait.value);
      return wait.value;
    }
    // Armed again before the clients read, so that a change made while they
    // read wakes the watcher once more.
    if (err::Code rc = key.RequestChangeNotification(change)) {
      shared.ReportLocked("RegistryKey::RequestChangeNotification", rc);
      return rc;
    }
    bool refreshed = shared.RefreshClients();
    if (Thread::StopRequested()) return 0;
    // A client that threw ends the watcher, so later changes are no longer announced.
    if (!refreshed) return kStopped;
  }
}

}  // namespace QOL

/*
 * Ties a Log to a module registered with the diagnostic service and sends entries through the
 * module's handle, where 0 stands for no handle. Register settles the component and file names and
 * stores the handle, AddEntry uses it, and Deregister gives it back. Public and shared logs meet
 * in one process-wide set of names under a mutex, and numbered logs draw from one process-wide
 * counter.
 */
#include "objectlayer/log.h"

#include <cctype>
#include <mutex>

#include "objectlayer/exception.h"
#include "outside/qrvshared.h"

namespace QOL {
namespace {

// The names of the process's public log, which shared logs write under.
struct PublicNames {
  std::mutex mutex;
  bool registered = false;
  std::string component;
  std::string file;
};

PublicNames& ThePublicNames() {
  static PublicNames names;
  return names;
}

// Holds the number last given out, so the first entry gets 1001.
std::atomic<std::uint32_t> g_sequence{1000};

}  // namespace

Log::Log(Type type, bool numbered) : type_(type), numbered_(numbered) {}

Log::~Log() {
  if (Registered()) Deregister();
}

std::int32_t Log::Register(const std::string& program_file_name, const std::string& module_name,
                           const std::string& component_name, const std::string& file_name) {
  PublicNames& names = ThePublicNames();
  const auto refuse_second_public = [&] {
    if (type_ == Public && names.registered)
      throw Assertion("( m_type != Public ) || ( !publicRegistered )", "Log", 118);
  };
  {
    // Checked before anything is let go: the public log, registered once,
    // stays registered when it is asked again.
    std::lock_guard<std::mutex> guard(names.mutex);
    refuse_second_public();
  }
  // A handle from an earlier registration would otherwise be lost.
  if (Registered()) Deregister();
  std::string component = component_name;
  std::string file = file_name;
  bool takes_public_names = false;
  {
    std::lock_guard<std::mutex> guard(names.mutex);
    // Asked again because another thread may have registered a public log since the first check.
    // The mutex cannot be held in between, as Deregister takes it too and it is not recursive.
    refuse_second_public();
    if (type_ == Shared && names.registered) {
      component = names.component;
      file = names.file;
    }
    // A shared log that comes first sets the public names itself, and a Public log is then refused
    // until that log deregisters.
    if ((type_ == Public || type_ == Shared) && !names.registered) {
      // Whatever the service answers below, these are the public names now.
      names.component = component;
      names.file = file;
      names.registered = true;
      takes_public_names = true;
    }
  }
  // Marks this log as the one whose Deregister has to clear the public names.
  set_public_ = set_public_ || takes_public_names;
  file_ = file;
  QrvHandle handle = 0;
  kvt::err::Code rc = QrvDiagRegisterModule(program_file_name.c_str(), module_name.c_str(), component.c_str(),
                                            file.c_str(), &handle);
  if (rc == kvt::err::kSuccess) handle_.store(handle, std::memory_order_release);
  return static_cast<std::int32_t>(rc);
}

std::int32_t Log::AddEntry(std::uint32_t flags, std::uint32_t severity, std::uint32_t sequence_number,
                           const std::string& text) {
  // The caller's number counts only with kToEventLog; otherwise it is replaced, even when it is
  // not 0.
  if ((flags & kToEventLog) == 0) sequence_number = numbered_ ? NextSequenceNumber() : kNoSequenceNumber;
  return static_cast<std::int32_t>(
      QrvDiagAddLogEntry(handle_.load(std::memory_order_acquire), flags, severity, sequence_number, text.c_str()));
}

std::int32_t Log::Deregister() {
  // The exchange leaves 0 behind, so two threads deregistering at once cannot both hand back the
  // same handle.
  kvt::err::Code rc = QrvDiagDeregisterModule(handle_.exchange(0, std::memory_order_acq_rel));
  if (set_public_) {
    PublicNames& names = ThePublicNames();
    std::lock_guard<std::mutex> guard(names.mutex);
    names.component.clear();
    names.file.clear();
    names.registered = false;
    set_public_ = false;
  }
  return static_cast<std::int32_t>(rc);
}

std::uint32_t Log::NextSequenceNumber() {
  std::uint32_t current = g_sequence.load(std::memory_order_relaxed);
  std::uint32_t next;
  // A failed exchange loads the newer value into current, so next is worked out afresh and no two
  // threads take the same step. 1000 gives 1001, and 9999 gives 1000.
  do {
    next = current >= 9999 ? 1000 : current + 1;
  } while (!g_sequence.compare_exchange_weak(current, next, std::memory_order_relaxed));
  return next;
}

// On failure it returns false and leaves *out as it was.
bool UpperCaseProgramFileName(std::string* out) {
  char name[260] = {};
  if (QrvGetProgramFileName(nullptr, name, sizeof name) != kvt::err::kSuccess) return false;
  name[sizeof name - 1] = '\0';
  std::string upper(name);
  // The cast to unsigned char is needed because toupper is undefined for negative values, which a
  // plain char above 127 may have.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  *out = std::move(upper);
  return true;
}

}  // namespace QOL

/*
 * Hands out the device interface: the object last given to SetDefault, or else one emulator shared
 * by all callers and built once on first use. The faults variable is read at that moment alone, so
 * later changes to it do nothing.
 */
#include <atomic>
#include <cstdlib>
#include <mutex>

#include "outside/mediacard.h"
#include "platform/path.h"

namespace kvt::mediacard {

namespace {
std::atomic<IDeviceIo*> g_set{nullptr};
}  // namespace

std::string JournalPath() { return (path::Root() / "logs" / "drivers.journal").string(); }

IDeviceIo& Default() {
  if (IDeviceIo* io = g_set.load()) return *io;
  static std::once_flag once;
  static std::unique_ptr<IDeviceIo> emulator;
  std::call_once(once, [] {
    path::EnsureDir(path::Root() / "logs");
    const char* faults = std::getenv("KVT_DRIVER_FAULTS");
    emulator = MakeEmulator(JournalPath(), faults != nullptr ? faults : "");
  });
  return *emulator;
}

void SetDefault(IDeviceIo* io) { g_set.store(io); }

}  // namespace kvt::mediacard

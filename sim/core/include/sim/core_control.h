#pragma once
// The client of kvt-core-emu's control socket, for tests and scripts: runs
// its commands and reads and waits on its journal.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors.h"
#include "platform/service.h"

namespace kvt::sim {

// The program's name: its control socket is kvt-core-emu.ctl in the pipe folder.
inline constexpr const char* kCoreProgram = "kvt-core-emu";

class CoreControl {
 public:
  // Waits up to `wait_ms` for the emulator's control socket.
  err::Code Connect(int wait_ms = 5000);
  // One command line. 0 when it ran; else its own code, or the socket's
  // error when it could not be asked. Its output lines go to `lines`.
  err::Code Run(std::string_view command, std::vector<std::string>* lines = nullptr, int timeout_ms = 5000);
  // Journal lines numbered above `after`.
  std::vector<std::string> Journal(std::uint64_t after = 0);
  // The number of the latest journal line (0 when there is none).
  std::uint64_t LastSeq();
  // Waits until a journal line numbered above `after` holds every one of
  // `parts`; that line, or nullopt when none came in time.
  std::optional<std::string> WaitForJournal(const std::vector<std::string>& parts,
                                            std::chrono::milliseconds timeout, std::uint64_t after = 0);

 private:
  service::ControlClient client_;
};

// A journal line's number ("12 rx open ..." gives 12; 0 when it has none).
std::uint64_t JournalSeq(std::string_view line);

}  // namespace kvt::sim

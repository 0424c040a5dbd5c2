/*
 * Waits by polling: WaitUntil tests its condition before the clock, so even a zero time-out tests
 * once, and WaitForText rereads the whole file on each turn until the text is in it.
 */
#include "testsupport/wait.h"

#include <thread>

#include "testsupport/temp_root.h"

namespace kvt::testsupport {

bool WaitUntil(const std::function<bool()>& ready, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (ready()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool WaitForText(const std::filesystem::path& file, const std::string& text, std::chrono::milliseconds timeout) {
  return WaitUntil([&] { return ReadFile(file).find(text) != std::string::npos; }, timeout);
}

}  // namespace kvt::testsupport

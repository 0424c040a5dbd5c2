#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

namespace kvt::testsupport {

// Polls `ready` every few milliseconds until it holds or the time is up.
bool WaitUntil(const std::function<bool()>& ready, std::chrono::milliseconds timeout);

// Waits until `file` contains `text`; true when it does in time.
bool WaitForText(const std::filesystem::path& file, const std::string& text, std::chrono::milliseconds timeout);

}  // namespace kvt::testsupport

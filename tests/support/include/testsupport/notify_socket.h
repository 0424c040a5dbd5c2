#pragma once
// systemd's notify socket as a test plays it: a program started with
// NOTIFY_SOCKET set to path() tells it when it is ready ("READY=1") and when
// it stops ("STOPPING=1").

#include <chrono>
#include <filesystem>
#include <string>

namespace kvt::testsupport {

class NotifySocket {
 public:
  explicit NotifySocket(const std::filesystem::path& path);
  ~NotifySocket();
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  const std::string& path() const { return path_; }
  // The next message, or "" when none came in time.
  std::string Next(std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  std::string path_;
  int fd_ = -1;
};

}  // namespace kvt::testsupport

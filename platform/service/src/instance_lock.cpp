/*
 * Keeps a program to one running instance by a lock on a file in the run folder, and lets a later
 * start ask the first one to show itself. The kernel holds the lock while the descriptor is open,
 * so it also ends with the process. A lock file left on disk therefore does not mean that anyone
 * runs.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "internal.h"
#include "platform/path.h"

namespace kvt::service {

err::Code InstanceLock::Acquire(std::string_view name) {
  if (fd_ >= 0) return err::kSuccess;
  if (err::Code rc = detail::CheckName(name); rc != 0) return rc;
  if (err::Code rc = path::EnsureDir(path::RunDir()); rc != 0) return rc;
  const std::filesystem::path file = detail::RunFile(name, ".lock");
  // Opened without O_TRUNC, as the file may belong to a running holder; it is emptied only once
  // the lock is taken.
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0640);
  if (fd < 0) return err::LastError();
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    // Saved first, as close may change errno.
    int e = errno;
    ::close(fd);
    return e == EWOULDBLOCK ? err::kServiceAlreadyRunning : err::FromErrno(e);
  }
  // For people looking: which process holds it.
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) == 0) {
    [[maybe_unused]] ssize_t n = ::write(fd, pid.data(), pid.size());
  }
  fd_ = fd;
  return err::kSuccess;
}

void InstanceLock::Release() {
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
}

err::Code ShowFirstInstance(std::string_view name, int wait_ms) {
  if (err::Code rc = detail::CheckName(name); rc != 0) return rc;
  // One deadline covers the connection, its retries and the request; a negative wait counts as 0.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms < 0 ? 0 : wait_ms);
  auto left = [&] {
    auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return ms.count() > 0 ? static_cast<int>(ms.count()) : 0;
  };
  ControlClient client;
  err::Code rc;
  // The first instance takes its lock before it opens its control socket:
  // give it the time to get there.
  while ((rc = client.Connect(name, left())) == err::kFileNotFound && left() > 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (rc != 0) return rc;
  ControlClient::Answer answer;
  if ((rc = client.Request("show", left(), &answer)) != 0) return rc;
  return answer.code;
}

}  // namespace kvt::service

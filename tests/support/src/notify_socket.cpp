/*
 * Binds a Unix datagram socket at the given path and hands out the messages sent there, one per
 * call of Next. The constructor throws if it cannot bind, and the destructor removes the socket
 * file.
 */
#include "testsupport/notify_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace kvt::testsupport {

NotifySocket::NotifySocket(const std::filesystem::path& path) : path_(path.native()) {
  sockaddr_un addr{};
  // A path as long as sun_path is refused too, since its closing NUL needs a byte.
  if (path_.size() >= sizeof addr.sun_path) throw std::length_error("notify socket path too long: " + path_);
  fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "socket");
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // Saved first, because close may change errno.
    int error = errno;
    ::close(fd_);
    throw std::system_error(error, std::generic_category(), "bind " + path_);
  }
}

NotifySocket::~NotifySocket() {
  ::close(fd_);
  ::unlink(path_.c_str());
}

std::string NotifySocket::Next(std::chrono::milliseconds timeout) {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return "";
  char buf[256];
  ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
}

}  // namespace kvt::testsupport

/*
 * Sends a state text such as "READY=1" as one datagram to the socket named in NOTIFY_SOCKET, and
 * does nothing, with success, when that is unset or empty.
 */
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "internal.h"
#include "platform/path.h"

namespace kvt::service {

err::Code Notify(std::string_view state) {
  const char* target = std::getenv("NOTIFY_SOCKET");
  if (target == nullptr || *target == '\0') return err::kSuccess;
  std::string_view where = target;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (where.size() > path::kMaxSocketPath) return err::kFilenameExcedRange;
  if (where.front() != '/' && where.front() != '@') return err::kBadPathname;
  std::memcpy(addr.sun_path, where.data(), where.size());
  // "@name" is a socket in the abstract namespace: a NUL takes the '@'.
  if (where.front() == '@') addr.sun_path[0] = '\0';
  // Covers just the bytes of the name, since each byte counts in an abstract name: "@abc" gives
  // the offset plus 4, and a trailing NUL would name another socket.
  auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + where.size());
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return err::LastError();
  ssize_t sent =
      ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr), length);
  err::Code rc = sent == static_cast<ssize_t>(state.size()) ? err::kSuccess : err::LastError();
  ::close(fd);
  return rc;
}

}  // namespace kvt::service

/*
 * Serves a named pipe as a Unix socket in the pipe folder and hands out one connection per
 * admitted client. Create prepares the folder, binds and listens. Accept then holds a free
 * instance, waits for a client and passes its descriptor to Admit, which checks the peer's
 * credentials and sends the handshake. The counters, cancel flag and condition variable in the
 * shared Instances tie the methods together: Accept waits on them, Cancel wakes it, and Close
 * cancels first and closes the listening socket only after the last Accept has left.
 */
#include <grp.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>

#include "internal.h"
#include "platform/path.h"

namespace kvt::pipe {
namespace {

// An empty or unknown name gives nullopt, which callers take as "no admin group". The entry's
// strings must fit in buf, so it doubles from 4096 bytes up to 1 MiB; an entry too large even for
// that counts as not found.
std::optional<gid_t> GroupId(const std::string& name) {
  if (name.empty()) return std::nullopt;
  group gr{};
  group* found = nullptr;
  std::vector<char> buf(4096);
  while (::getgrnam_r(name.c_str(), &gr, buf.data(), buf.size(), &found) == ERANGE && buf.size() < (1u << 20))
    buf.resize(buf.size() * 2);
  if (found == nullptr) return std::nullopt;
  return found->gr_gid;
}

// The supplementary groups of the process that connected.
std::vector<gid_t> PeerGroups(int fd) {
  std::vector<gid_t> groups(64);
  for (int attempt = 0; attempt < 2; ++attempt) {
    socklen_t len = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &len) == 0) {
      groups.resize(len / sizeof(gid_t));
      return groups;
    }
    if (errno != ERANGE) break;
    // On ERANGE the kernel has put the needed size in len: 100 groups give 400 bytes, so the
    // second try has 101 slots. If that fails too, the list stays empty and only the peer's
    // primary group can match.
    groups.resize(len / sizeof(gid_t) + 1);
  }
  return {};
}

// Best effort: without the right to change it, a file keeps its group.
void TrySetGroup(const char* file, gid_t gid) {
  [[maybe_unused]] int rc = ::chown(file, static_cast<uid_t>(-1), gid);
}

void LogLine(const LogFn& log, const std::string& line) {
  if (log) {
    log(line);
    return;
  }
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fputc('\n', stderr);
}

// The pipe folder: 0750 (keeping a set-group-id bit an administrator gave
// it) and, when the admin group exists, owned by that group so that its
// members can reach the sockets at all.
err::Code PrepareFolder(std::optional<gid_t> admin_gid) {
  const std::filesystem::path dir = path::PipeDir();
  if (err::Code rc = path::EnsureDir(dir, 0750); rc != 0) return rc;
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return err::LastError();
  // A folder that belongs to another account is used as it is, with its mode and group left alone.
  if (st.st_uid != ::geteuid()) return err::kSuccess;
  // The special bits stay and the rest is fixed: 02700 becomes 02750, and 0777 becomes 0750.
  mode_t wanted = (st.st_mode & 07000) | 0750;
  if ((st.st_mode & 07777) != wanted) ::chmod(dir.c_str(), wanted);
  if (admin_gid && st.st_gid != *admin_gid) TrySetGroup(dir.c_str(), *admin_gid);
  return err::kSuccess;
}

// After a bind found the path taken: a socket whose server is gone is
// removed (0); a live one gives 231, anything else 183.
err::Code ClearStale(const std::string& path, const sockaddr_un& addr) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? err::kSuccess : err::LastError();
  if (!S_ISSOCK(st.st_mode)) return err::kAlreadyExists;
  // The probe is a stream socket for either pipe mode: a live message pipe answers with a type
  // mismatch, which is not ECONNREFUSED and so still counts as live. Being non-blocking, it cannot
  // hang on a full backlog.
  int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (probe < 0) return err::LastError();
  int rc = ::connect(probe, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
  // Saved before the close, which may overwrite errno.
  int e = errno;
  ::close(probe);
  if (rc != 0 && e == ECONNREFUSED) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return err::LastError();
    return err::kSuccess;
  }
  return err::kPipeBusy;
}

}  // namespace

err::Code Server::Create(std::string_view name, const ServerOptions& options, std::unique_ptr<Server>* out) {
  if (out == nullptr) return err::kInvalidParameter;
  out->reset();
  if (options.max_instances == 0 || options.max_instances > kMaxInstances || options.default_timeout_ms < -1)
    return err::kInvalidParameter;
  std::filesystem::path path;
  if (err::Code rc = path::PipePath(name, &path); rc != 0) return rc;
  const std::optional<gid_t> admin_gid = GroupId(options.admin_group);
  if (err::Code rc = PrepareFolder(admin_gid); rc != 0) return rc;

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.native().size() + 1);
  int type = options.mode == Mode::kMessage ? SOCK_SEQPACKET : SOCK_STREAM;
  int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return err::LastError();
  auto fail = [fd](err::Code rc) {
    ::close(fd);
    return rc;
  };
  // The socket file takes this mode at bind, so it is never open wider.
  const mode_t socket_mode = options.socket_mode & 0777;
  ::fchmod(fd, socket_mode);
  // At most two binds: if the first finds the path taken, ClearStale either removes a dead socket
  // or ends the call with its code. A path taken again at the second bind means that another
  // server was quicker, hence busy.
  for (int attempt = 0;; ++attempt) {
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0) break;
    if (errno != EADDRINUSE) return fail(err::LastError());
    if (attempt > 0) return fail(err::kPipeBusy);
    if (err::Code rc = ClearStale(path.native(), addr); rc != 0) return fail(rc);
  }
  ::chmod(path.c_str(), socket_mode);
  if (admin_gid) TrySetGroup(path.c_str(), *admin_gid);
  if (options.sole_account && *options.sole_account != ::geteuid()) {
    // Only root may give the file away; elsewhere the mode and the check at
    // accept keep everyone else out.
    [[maybe_unused]] int ignored = ::chown(path.c_str(), *options.sole_account, static_cast<gid_t>(-1));
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    err::Code rc = err::LastError();
    ::unlink(path.c_str());
    return fail(rc);
  }
  struct stat st {};
  ::stat(path.c_str(), &st);

  // From here the server owns fd, so later errors must return without fail(), or the descriptor
  // would be closed twice.
  std::unique_ptr<Server> server(new Server());
  server->listen_fd_ = fd;
  server->cancel_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  server->path_ = path.native();
  server->name_ = path.filename().native();
  // Device and inode identify the socket file made here, so that Close can tell it from a later
  // one of the same name.
  server->dev_ = st.st_dev;
  server->ino_ = st.st_ino;
  server->options_ = options;
  server->instances_ = std::make_shared<detail::Instances>();
  server->instances_->max = options.max_instances;
  if (server->cancel_fd_ < 0) return err::LastError();  // the server's destructor cleans up
  *out = std::move(server);
  return err::kSuccess;
}

Server::~Server() {
  Close();
  if (cancel_fd_ >= 0) ::close(cancel_fd_);
}

void Server::Cancel() {
  if (!instances_) return;
  {
    // Accept can be asleep in two places: the condition variable, woken by the notify, and the
    // poll, woken by the eventfd. Setting the flag under the mutex keeps an Accept that has just
    // tested it from missing the notify.
    std::lock_guard<std::mutex> lock(instances_->mutex);
    instances_->cancelled = true;
    instances_->changed.notify_all();
  }
  if (cancel_fd_ >= 0) {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(cancel_fd_, &one, sizeof(one));
  }
}

void Server::Close() {
  Cancel();
  if (instances_) {
    std::unique_lock<std::mutex> lock(instances_->mutex);
    // An Accept still running may be using listen_fd_; closing it earlier could let that thread
    // poll or accept on a reused descriptor number.
    instances_->changed.wait(lock, [this] { return instances_->accepting == 0; });
  }
  if (listen_fd_ < 0) return;
  ::close(listen_fd_);
  listen_fd_ = -1;
  // Only our own socket: a later server may have taken the name meanwhile.
  struct stat st {};
  if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) ::unlink(path_.c_str());
}

unsigned Server::instances_in_use() const {
  std::lock_guard<std::mutex> lock(instances_->mutex);
  return instances_->connected;
}

err::Code Server::Accept(int timeout_ms, std::unique_ptr<Connection>* out) {
  if (out == nullptr) return err::kInvalidParameter;
  out->reset();
  detail::Instances& in = *instances_;
  {
    std::lock_guard<std::mutex> lock(in.mutex);
    if (in.cancelled) return err::kOperationAborted;
    ++in.accepting;
  }
  // Counts this call out on every return path, since Close waits for accepting to reach 0.
  struct Leave {
    detail::Instances& in;
    ~Leave() {
      std::lock_guard<std::mutex> lock(in.mutex);
      --in.accepting;
      in.changed.notify_all();
    }
  } leave{in};

  // Set once for the whole call, so refused clients and lost races do not extend the caller's
  // time-out.
  detail::Deadline deadline(timeout_ms);
  for (;;) {
    {
      // Hold a free instance first: a client accepted now must have one.
      std::unique_lock<std::mutex> lock(in.mutex);
      auto ready = [&in] { return in.cancelled || in.in_use < in.max; };
      if (deadline.infinite()) {
        in.changed.wait(lock, ready);
      } else if (!in.changed.wait_until(lock, deadline.at(), ready)) {
        return err::kWaitTimeout;
      }
      if (in.cancelled) return err::kOperationAborted;
      // With max 2 and two clients connected, Accept stays in the wait above and a third client
      // remains in the listen backlog. Each path below that yields no connection must give this
      // instance back.
      ++in.in_use;
    }
    err::Code rc = detail::PollOne(listen_fd_, POLLIN, cancel_fd_, deadline, err::kWaitTimeout);
    if (rc != 0) {
      in.Release(false);
      return rc;
    }
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      int e = errno;
      in.Release(false);
      // Another thread took the client, or it gave up before we got to it.
      if (e == EAGAIN || e == EINTR || e == ECONNABORTED) continue;
      return err::FromErrno(e);
    }
    // A client that is refused or already gone does not end the call: its instance is released and
    // the loop waits for the next one.
    if (Admit(fd, out) == 0) {
      std::lock_guard<std::mutex> lock(in.mutex);
      // in_use also counts instances held by waiting Accept calls, connected only clients handed
      // out: two clients and one polling Accept make 3 and 2.
      ++in.connected;
      return err::kSuccess;
    }
    in.Release(false);
  }
}

// Depends on its arguments alone. The primary group is compared separately because the
// supplementary list need not contain it.
bool PeerAdmitted(const PeerCredentials& peer, uid_t server_uid, std::optional<gid_t> admin_group) {
  if (peer.uid == 0 || peer.uid == server_uid) return true;
  if (!admin_group) return false;
  if (peer.gid == *admin_group) return true;
  return std::find(peer.groups.begin(), peer.groups.end(), *admin_group) != peer.groups.end();
}

bool SoleAccountAdmitted(const PeerCredentials& peer, uid_t sole_account) {
  return peer.uid == 0 || peer.uid == sole_account;
}

// Takes over fd: each failure closes it, and success passes it to the new Connection.
err::Code Server::Admit(int fd, std::unique_ptr<Connection>* out) {
  unsigned char hello[detail::kHandshakeSize];
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    err::Code rc = err::LastError();
    ::close(fd);
    return rc;
  }
  const PeerCredentials peer{cred.uid, cred.gid, PeerGroups(fd)};
  // A sole account replaces the usual rule entirely, so the admin group no longer counts.
  // Otherwise the group is looked up anew for each client.
  const bool admitted = options_.sole_account ? SoleAccountAdmitted(peer, *options_.sole_account)
                                              : PeerAdmitted(peer, ::geteuid(), GroupId(options_.admin_group));
  if (!admitted) {
    LogLine(options_.log, "pipe " + name_ + ": refused a client under account " + AccountName(cred.uid) +
                              " (uid " + std::to_string(cred.uid) + ", pid " + std::to_string(cred.pid) +
                              ")");
    detail::EncodeHandshake(err::kAccessDenied, hello);
    // The refusal is sent without waiting and without SIGPIPE, so a client that has left can
    // neither block nor kill the server.
    [[maybe_unused]] ssize_t n = ::send(fd, hello, sizeof(hello), MSG_DONTWAIT | MSG_NOSIGNAL);
    ::close(fd);
    return err::kAccessDenied;
  }
  detail::RaiseBuffers(fd, options_.in_buffer, options_.out_buffer);
  detail::EncodeHandshake(err::kSuccess, hello);
  // A short send counts as failure too, since the client needs the whole handshake.
  if (::send(fd, hello, sizeof(hello), MSG_DONTWAIT | MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof(hello))) {
    // The client gave up waiting before it was admitted.
    ::close(fd);
    return err::kNoData;
  }
  out->reset(new Connection(fd, options_.mode, options_.default_timeout_ms, instances_));
  return err::kSuccess;
}

}  // namespace kvt::pipe

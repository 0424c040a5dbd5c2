/*
 * Carries bytes or whole messages over Unix domain sockets, with deadlines and with cancellation
 * from other threads. Connect opens a socket, waits for the server's handshake and hands back a
 * Connection, whose reads and writes each run under their own mutex. Timed calls poll the socket
 * together with an eventfd, while the "until woken" reads block inside the receive itself and are
 * ended by a signal. A message longer than the caller's buffer leaves its rest in a pending store,
 * which must be drained before the socket is read again. Cancel wakes both kinds of waiter, and
 * Close relies on that to get the two mutexes before it closes the socket.
 */
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <thread>

#include "internal.h"
#include "platform/path.h"

namespace kvt::pipe {
namespace detail {

// Cancellation is tested before the socket, so it wins when both are ready. Errors and hang-ups
// also set revents and count as success here: the caller's next recv or send then reports what
// happened. An interrupted poll starts again with the time still left, not with the full time-out.
err::Code PollOne(int fd, short events, int cancel_fd, const Deadline& deadline, err::Code timeout_code) {
  for (;;) {
    pollfd fds[2] = {{fd, events, 0}, {cancel_fd, POLLIN, 0}};
    int n = ::poll(fds, 2, deadline.RemainingMs());
    if (n < 0) {
      if (errno == EINTR) continue;
      return err::LastError();
    }
    if (fds[1].revents != 0) return err::kOperationAborted;
    if (fds[0].revents != 0) return err::kSuccess;
    if (deadline.RemainingMs() == 0) return timeout_code;
  }
}

// Best effort: failures are ignored and a buffer is never shrunk. With a reported size of 200000
// the usable half is 100000, so a wish for 65536 changes nothing while 150000 is set. The upper
// bound keeps the value, and its doubling by the kernel, within an int.
void RaiseBuffers(int fd, std::size_t in_buffer, std::size_t out_buffer) {
  auto raise = [fd](int option, std::size_t wanted) {
    int current = 0;
    socklen_t len = sizeof(current);
    if (::getsockopt(fd, SOL_SOCKET, option, &current, &len) != 0) return;
    // The kernel reports twice what was set; it keeps room for its own use.
    if (wanted > static_cast<std::size_t>(current) / 2 && wanted < (1u << 30)) {
      int value = static_cast<int>(wanted);
      ::setsockopt(fd, SOL_SOCKET, option, &value, sizeof(value));
    }
  };
  raise(SO_RCVBUF, in_buffer);
  raise(SO_SNDBUF, out_buffer);
}

}  // namespace detail

// Falls back to the number in decimal when the uid has no entry or the lookup fails, so the result
// is usable either way.
std::string AccountName(uid_t uid) {
  if (uid == 0) return "SYSTEM";
  passwd pw{};
  passwd* found = nullptr;
  std::vector<char> buf(4096);
  // ERANGE means the buffer was too small. It doubles from 4096 up to 1 MiB and then the loop
  // gives up, leaving found null.
  while (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == ERANGE && buf.size() < (1u << 20))
    buf.resize(buf.size() * 2);
  if (found != nullptr && found->pw_name != nullptr) return found->pw_name;
  return std::to_string(uid);
}

// Takes ownership of fd; Close closes it later. The peer's uid and pid are read once here, and the
// members keep their initial values if the kernel can't supply them. The instances pointer may be
// null, as it is for connections made by Connect.
Connection::Connection(int fd, Mode mode, int default_timeout_ms,
                       std::shared_ptr<detail::Instances> instances)
    : fd_(fd),
      cancel_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      mode_(mode),
      default_timeout_ms_(default_timeout_ms),
      instances_(std::move(instances)) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) {
    peer_uid_ = cred.uid;
    peer_pid_ = cred.pid;
  }
}

// The eventfd outlives the socket: Close still signals through it, and blocked calls poll it until
// they have left.
Connection::~Connection() {
  Close();
  if (cancel_fd_ >= 0) ::close(cancel_fd_);
}

// Only the first call acts. The flag is set before the wake-ups, so a woken thread finds it set.
// The eventfd is not read back here and so stays readable, which ends later polls as well as
// current ones. A reader blocked in a receive doesn't poll it and needs the signal from
// WakeReader.
void Connection::Cancel() {
  if (cancelled_.exchange(true)) return;
  if (cancel_fd_ >= 0) {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(cancel_fd_, &one, sizeof(one));
  }
  WakeReader();
}

// Must not be called from a keep_waiting callback: that runs with read_mutex_ held by the same
// thread, and this takes the mutex again.
void Connection::Close() {
  if (closed_.exchange(true)) return;
  Cancel();
  // Blocked calls leave on the cancel; only then may the socket go.
  std::scoped_lock lock(read_mutex_, write_mutex_);
  int fd = fd_.exchange(-1);
  if (fd >= 0) ::close(fd);
  // Gives the server its instance back, counted as connected, and wakes whoever waits for a free
  // one.
  if (instances_) instances_->Release(true);
}

// Uses a mutex of its own, so it can answer while a reader sits blocked with read_mutex_ held.
bool Connection::pending() const {
  std::lock_guard<std::mutex> lock(pending_mutex_);
  return pending_pos_ < pending_.size();
}

// The default marker is compared first, before the remaining negative values are folded into
// kInfinite.
int Connection::ResolveTimeout(int timeout_ms) const {
  if (timeout_ms == kDefaultTimeout) return default_timeout_ms_;
  return timeout_ms < 0 ? kInfinite : timeout_ms;
}

// Success means "try the socket now", not "data is there": a hang-up or socket error ends the wait
// the same way. Callers that loop pass what is left of their own deadline, and -1 passes through
// as no limit.
err::Code Connection::WaitFor(short events, int timeout_ms) {
  if (cancelled_.load()) return err::kOperationAborted;
  return detail::PollOne(fd_.load(), events, cancel_fd_, detail::Deadline(timeout_ms), err::kTimeout);
}

err::Code Connection::WaitUnlessPolled(bool first, int timeout_ms, const detail::Deadline& deadline) {
  // A read that may not wait comes from a caller that has polled the socket
  // already: it goes straight to the socket, one system call instead of two.
  if (first && timeout_ms == 0) return cancelled_.load() ? err::kOperationAborted : err::kSuccess;
  return WaitFor(POLLIN, deadline.RemainingMs());
}

// Looks without waiting. POLLHUP is reported without being asked for, so only POLLRDHUP is
// requested.
bool Connection::PeerHungUp() const {
  pollfd p{fd_.load(), POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP)) != 0;
}

// Returns false when nothing is pending and the caller must go to the socket. With 10 bytes
// pending and a buffer of 4, three calls give 4 and 4 with kMoreData, then 2 with kSuccess. A
// buffer of size 0 takes nothing and reports kMoreData.
bool Connection::TakePending(void* buffer, std::size_t size, std::size_t* got, err::Code* result) {
  std::lock_guard<std::mutex> lock(pending_mutex_);
  if (pending_pos_ >= pending_.size()) return false;
  std::size_t left = pending_.size() - pending_pos_;
  std::size_t n = left < size ? left : size;
  if (n > 0) std::memcpy(buffer, pending_.data() + pending_pos_, n);
  pending_pos_ += n;
  *got = n;
  if (pending_pos_ >= pending_.size()) {
    pending_.clear();
    pending_pos_ = 0;
    *result = err::kSuccess;
  } else {
    *result = err::kMoreData;
  }
  return true;
}

err::Code Connection::Read(void* buffer, std::size_t size, std::size_t* got, int timeout_ms) {
  if (got == nullptr || (buffer == nullptr && size > 0)) return err::kInvalidParameter;
  *got = 0;
  if (closed_.load()) return err::kInvalidHandle;
  std::lock_guard<std::mutex> lock(read_mutex_);
  // Checked again because Close may have run while this thread waited for the mutex.
  if (closed_.load() || fd_.load() < 0) return err::kInvalidHandle;
  timeout_ms = ResolveTimeout(timeout_ms);
  if (mode_ == Mode::kMessage) return ReadMessage(buffer, size, got, timeout_ms);

  // A recv of zero bytes returns 0, which the loop below would take for the end of the stream.
  if (size == 0) return err::kSuccess;
  detail::Deadline deadline(timeout_ms);
  for (bool first = true;; first = false) {
    if (err::Code rc = WaitUnlessPolled(first, timeout_ms, deadline); rc != 0) return rc;
    ssize_t n = ::recv(fd_.load(), buffer, size, MSG_DONTWAIT);
    if (n > 0) {
      *got = static_cast<std::size_t>(n);
      return err::kSuccess;
    }
    if (n == 0) return err::kBrokenPipe;
    // A caller that may not wait gets its answer at once. Otherwise EAGAIN after a successful poll
    // goes round again on the same deadline.
    if (errno == EAGAIN && timeout_ms == 0) return err::kTimeout;
    if (errno != EAGAIN && errno != EINTR) return err::LastError();
  }
}

// Expects read_mutex_ held and nothing pending. With a buffer of 4 and a message of 10, the first
// 4 bytes go to the caller, the other 6 become pending and the result is kMoreData. With flags 0
// it blocks as long as the socket is in blocking mode.
err::Code Connection::ReceiveMessage(void* buffer, std::size_t size, std::size_t* got, int flags) {
  // What does not fit the caller's buffer lands in the scratch and becomes
  // the pending rest; MSG_TRUNC makes recvmsg tell the whole length.
  if (scratch_.empty()) scratch_.resize(kMaxMessage);
  iovec iov[2] = {{buffer, size}, {scratch_.data(), scratch_.size()}};
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = 2;
  ssize_t n = ::recvmsg(fd_.load(), &msg, flags | MSG_TRUNC);
  // An interruption and an empty queue both become kTimeout; the callers decide whether that means
  // retry or return.
  if (n < 0) return errno == EAGAIN || errno == EINTR ? err::kTimeout : err::LastError();
  std::size_t length = static_cast<std::size_t>(n);
  if (length == 0) {
    // An empty message and the end of the connection read alike.
    if (PeerHungUp()) return err::kBrokenPipe;
    return err::kSuccess;
  }
  // The message exceeded both buffers. The kernel has dropped the excess and taken the message off
  // the queue, so it can't be read again.
  if ((msg.msg_flags & MSG_TRUNC) != 0 || length > size + scratch_.size()) return err::kInvalidData;
  if (length <= size) {
    *got = length;
    return err::kSuccess;
  }
  std::lock_guard<std::mutex> lock(pending_mutex_);
  // Only the part that overflowed is copied; the scratch keeps its full size for the next message.
  pending_.assign(scratch_.begin(), scratch_.begin() + static_cast<std::ptrdiff_t>(length - size));
  pending_pos_ = 0;
  *got = size;
  return err::kMoreData;
}

err::Code Connection::ReadMessage(void* buffer, std::size_t size, std::size_t* got, int timeout_ms) {
  err::Code result = 0;
  // The rest of an earlier message comes first, or the next message would overtake it.
  if (TakePending(buffer, size, got, &result)) return result;
  detail::Deadline deadline(timeout_ms);
  for (bool first = true;; first = false) {
    if (err::Code rc = WaitUnlessPolled(first, timeout_ms, deadline); rc != 0) return rc;
    err::Code rc = ReceiveMessage(buffer, size, got, MSG_DONTWAIT);
    // kTimeout from the receive means only that nothing was there this time. If the deadline has
    // really passed, the wait at the top of the loop returns kTimeout.
    if (rc != err::kTimeout || timeout_ms == 0) return rc;
  }
}

namespace {

// A wake-up reaches a reader blocked in recvmsg as a signal on its thread.
// The handler makes the socket non-blocking, so the receive ends whether the
// signal came before it started or while it waited (with SA_RESTART a
// restarted receive finds the socket non-blocking too); any other call the
// signal happens to meet is restarted or sees EINTR, which every wait here
// already takes.
constexpr int kWakeSignal = SIGURG;
// The socket this thread is about to receive on, or -1, which tells the handler to leave
// everything alone.
thread_local volatile int t_waiting_fd = -1;
// Set by the handler and cleared by WaitInReceive on the same thread once it has put the socket
// back into blocking mode.
thread_local volatile bool t_made_nonblocking = false;

void OnWakeSignal(int) {
  // The signal can land between a failed system call and the code that reads its errno, and fcntl
  // may overwrite it.
  const int saved = errno;
  const int fd = t_waiting_fd;
  if (fd >= 0) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    t_made_nonblocking = true;
  }
  errno = saved;
}

// Once per process the handler, once per thread the mask.
void ReadyForWakeSignal() {
  static std::once_flag once;
  // The handler is process-wide and replaces whatever was installed for this signal before.
  std::call_once(once, [] {
    struct sigaction action {};
    action.sa_handler = &OnWakeSignal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    ::sigaction(kWakeSignal, &action, nullptr);
  });
  // A mask inherited from whoever started the process would keep the wake-up
  // away for good.
  thread_local bool unblocked = false;
  if (!unblocked) {
    sigset_t wake;
    sigemptyset(&wake);
    sigaddset(&wake, kWakeSignal);
    ::pthread_sigmask(SIG_UNBLOCK, &wake, nullptr);
    unblocked = true;
  }
}

}  // namespace

// Has no time-out: it ends with a message, an error, Cancel or a wake-up, the last giving
// kTimeout. The keep_waiting callback runs with read_mutex_ held, so it must not read from or
// close this connection.
err::Code Connection::ReadUntilWoken(void* buffer, std::size_t size, std::size_t* got,
                                     const std::function<bool()>& keep_waiting) {
  if (got == nullptr || (buffer == nullptr && size > 0)) return err::kInvalidParameter;
  *got = 0;
  if (mode_ != Mode::kMessage) return err::kInvalidParameter;
  if (closed_.load()) return err::kInvalidHandle;
  std::lock_guard<std::mutex> lock(read_mutex_);
  if (closed_.load() || fd_.load() < 0) return err::kInvalidHandle;
  if (cancelled_.load()) return err::kOperationAborted;
  err::Code result = 0;
  if (TakePending(buffer, size, got, &result)) return result;
  return WaitInReceive(keep_waiting, [&] { return ReceiveMessage(buffer, size, got, 0); });
}

namespace {

// Once the other end has closed, every further entry reads empty: the
// messages before the first empty one are the last.
unsigned MessagesTaken(std::span<const mmsghdr> messages, int received) {
  // Lengths of 5, 7, 0, 0 with four received give 2.
  unsigned taken = 0;
  while (taken < static_cast<unsigned>(received) && messages[taken].msg_len != 0) ++taken;
  return taken;
}

}  // namespace

// Each header takes one message, straight into the caller's buffers and without the scratch. An
// optional spin polls the socket first, which can spare the sleep and wake-up when the next
// message is close; after it the thread blocks as in ReadUntilWoken.
err::Code Connection::ReadManyUntilWoken(std::span<mmsghdr> messages, unsigned* count,
                                         const std::function<bool()>& keep_waiting, std::chrono::microseconds spin) {
  if (count == nullptr || messages.empty()) return err::kInvalidParameter;
  *count = 0;
  if (mode_ != Mode::kMessage) return err::kInvalidParameter;
  if (closed_.load()) return err::kInvalidHandle;
  std::lock_guard<std::mutex> lock(read_mutex_);
  if (closed_.load() || fd_.load() < 0) return err::kInvalidHandle;
  if (cancelled_.load()) return err::kOperationAborted;
  // The rest of a partly read message must be fetched with Read or ReadUntilWoken first, so that
  // the order is kept.
  if (pending()) return err::kMoreData;
  const auto size = static_cast<unsigned>(messages.size());
  if (spin > std::chrono::microseconds::zero()) {
    const auto until = std::chrono::steady_clock::now() + spin;
    do {
      const int n = ::recvmmsg(fd_.load(), messages.data(), size, MSG_DONTWAIT, nullptr);
      if (n < 0 && errno != EAGAIN && errno != EINTR) break;  // the wait below reports it
      if (n >= 0) {
        if (const unsigned taken = MessagesTaken(messages, n); taken > 0) {
          *count = taken;
          return err::kSuccess;
        }
        break;  // the other end closed, which the wait below sees
      }
      // A stop asked for during the spin needs no handling here: WaitInReceive tests both
      // conditions again and returns without blocking.
      std::this_thread::yield();  // to any thread that waits for this processor
    } while (!cancelled_.load() && keep_waiting() && std::chrono::steady_clock::now() < until);
  }
  return WaitInReceive(keep_waiting, [&]() -> err::Code {
    // MSG_WAITFORONE blocks for the first message only and then takes what is already queued, so a
    // batch isn't held back until it is full.
    const int n = ::recvmmsg(fd_.load(), messages.data(), size, MSG_WAITFORONE, nullptr);
    if (n < 0) return errno == EAGAIN || errno == EINTR ? err::kTimeout : err::LastError();
    const unsigned taken = MessagesTaken(messages, n);
    if (taken == 0 && PeerHungUp()) return err::kBrokenPipe;
    *count = taken;
    return err::kSuccess;
  });
}

// All buffers are allocated here once and reused by each Read, so a batch's contents last only
// until the next one.
MessageBatch::MessageBatch(std::size_t count, std::size_t size, std::chrono::microseconds spin)
    : buffers_(count, std::vector<std::uint8_t>(size)), iov_(count), headers_(count), spin_(spin) {}

err::Code MessageBatch::Read(Connection& connection, const std::function<bool()>& keep_waiting) {
  taken_ = 0;
  // The kernel writes lengths and flags into the headers, so they are built afresh before each
  // receive.
  for (std::size_t i = 0; i < headers_.size(); ++i) {
    iov_[i] = {buffers_[i].data(), buffers_[i].size()};
    headers_[i] = {};
    headers_[i].msg_hdr.msg_iov = &iov_[i];
    headers_[i].msg_hdr.msg_iovlen = 1;
  }
  return connection.ReadManyUntilWoken(headers_, &taken_, keep_waiting, spin_);
}

err::Code Connection::WaitInReceive(const std::function<bool()>& keep_waiting,
                                    const std::function<err::Code()>& receive) {
  ReadyForWakeSignal();
  const int fd = fd_.load();
  // Either the socket is not in blocking mode yet, or an earlier wake-up on this thread left its
  // mark.
  if (!blocking_ || t_made_nonblocking) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return err::LastError();
    blocking_ = true;
    t_made_nonblocking = false;
  }
  // Must be set before the thread id is published, since the signal may arrive right after that.
  // The fence keeps the compiler from moving the write past that point as seen by the handler.
  t_waiting_fd = fd;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  thread_local const pid_t self = ::gettid();  // a system call each time otherwise
  waiting_reader_.store(self);
  err::Code rc = err::kTimeout;
  // When the wait is called off before it starts, rc stays kTimeout, the same result as for a
  // wake-up during the receive.
  if (!cancelled_.load() && keep_waiting()) rc = receive();
  // Undone in reverse: first no new signals are invited, then the handler is disarmed. A signal
  // already on its way finds -1 and does nothing.
  waiting_reader_.store(0);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  t_waiting_fd = -1;
  // Every other read and write passes MSG_DONTWAIT; only this one waits.
  if (t_made_nonblocking) blocking_ = false;
  return rc;
}

void Connection::WakeReader() {
  // An id of 0 means no reader is blocked in a receive, and nothing is sent.
  if (pid_t reader = waiting_reader_.load(); reader != 0) ::syscall(SYS_tgkill, ::getpid(), reader, kWakeSignal);
}

// In byte mode the data may go out in several pieces, and written is brought up to date after
// each, so it holds after a time-out too. A time-out of 0 still makes one attempt.
err::Code Connection::Write(const void* data, std::size_t size, int timeout_ms, std::size_t* written) {
  if (written != nullptr) *written = 0;
  if (data == nullptr && size > 0) return err::kInvalidParameter;
  // An empty message would look like the end of the connection to the reader, so it is refused.
  if (mode_ == Mode::kMessage && (size == 0 || size > kMaxMessage)) return err::kInvalidParameter;
  if (closed_.load()) return err::kInvalidHandle;
  std::lock_guard<std::mutex> lock(write_mutex_);
  if (closed_.load() || fd_.load() < 0) return err::kInvalidHandle;
  if (cancelled_.load()) return err::kOperationAborted;
  detail::Deadline deadline(ResolveTimeout(timeout_ms));
  const auto* bytes = static_cast<const unsigned char*>(data);
  std::size_t done = 0;
  while (done < size) {
    // A message goes in one send: a seqpacket socket never splits it.
    ssize_t n = ::send(fd_.load(), bytes + done, size - done, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) {
      done += static_cast<std::size_t>(n);
      if (written != nullptr) *written = done;
      continue;
    }
    // Reads errno from the send above, so no other call may come between them.
    if (err::Code rc = AfterRefusedSend(deadline); rc != 0) return rc;
  }
  return err::kSuccess;
}

// Waits for nothing: kTimeout stands both for another writer holding the mutex and for a full
// socket.
err::Code Connection::TryWrite(const void* data, std::size_t size) {
  if (mode_ != Mode::kMessage || data == nullptr || size == 0 || size > kMaxMessage) return err::kInvalidParameter;
  if (closed_.load()) return err::kInvalidHandle;
  std::unique_lock<std::mutex> lock(write_mutex_, std::try_to_lock);
  if (!lock.owns_lock()) return err::kTimeout;
  if (closed_.load() || fd_.load() < 0) return err::kInvalidHandle;
  if (cancelled_.load()) return err::kOperationAborted;
  for (;;) {
    if (::send(fd_.load(), data, size, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) return err::kSuccess;
    if (errno == EINTR) continue;
    return errno == EAGAIN ? err::kTimeout : err::LastError();
  }
}

// Success tells the caller to send again, either after an interruption or because the socket has
// room.
err::Code Connection::AfterRefusedSend(const detail::Deadline& deadline) {
  if (errno == EINTR) return err::kSuccess;
  if (errno != EAGAIN) return err::LastError();
  return WaitFor(POLLOUT, deadline.RemainingMs());
}

// Sends in batches of up to 64, so 150 messages go as 64, 64 and 22 if the socket takes them all.
// If it takes only 40 of the first batch, the next starts at message 40. On failure, written says
// how many went out.
err::Code Connection::WriteMany(std::span<const std::span<const std::uint8_t>> messages, int timeout_ms,
                               std::size_t* written) {
  if (written != nullptr) *written = 0;
  if (mode_ != Mode::kMessage) return err::kInvalidParameter;
  if (closed_.load()) return err::kInvalidHandle;
  std::lock_guard<std::mutex> lock(write_mutex_);
  if (closed_.load() || fd_.load() < 0) return err::kInvalidHandle;
  if (cancelled_.load()) return err::kOperationAborted;
  detail::Deadline deadline(ResolveTimeout(timeout_ms));
  constexpr std::size_t kAtOnce = 64;
  std::array<iovec, kAtOnce> iov{};
  std::array<mmsghdr, kAtOnce> headers{};
  std::size_t done = 0;
  while (done < messages.size()) {
    std::size_t count = 0;
    while (count < kAtOnce && done + count < messages.size()) {
      const std::span<const std::uint8_t> message = messages[done + count];
      // An unusable message ends the batch early. If the one at index 3 is empty, messages 0 to 2
      // are sent, the next round collects none and returns kInvalidParameter with written at 3.
      if (message.empty() || message.size() > kMaxMessage) break;
      iov[count] = {const_cast<std::uint8_t*>(message.data()), message.size()};
      headers[count] = {};
      headers[count].msg_hdr.msg_iov = &iov[count];
      headers[count].msg_hdr.msg_iovlen = 1;
      ++count;
    }
    if (count == 0) return err::kInvalidParameter;
    const int sent = ::sendmmsg(fd_.load(), headers.data(), static_cast<unsigned>(count), MSG_DONTWAIT | MSG_NOSIGNAL);
    // An error after some messages went out shows up as a smaller count; the next round meets it
    // again at the first unsent message.
    if (sent > 0) {
      done += static_cast<std::size_t>(sent);
      if (written != nullptr) *written = done;
      continue;
    }
    if (err::Code rc = AfterRefusedSend(deadline); rc != 0) return rc;
  }
  return err::kSuccess;
}

// Takes no read lock, so it doesn't wait for a blocked reader. In message mode it gives the length
// of the next message or pending rest, in byte mode all that is queued.
err::Code Connection::Available(std::size_t* bytes) {
  if (bytes == nullptr) return err::kInvalidParameter;
  *bytes = 0;
  if (closed_.load() || fd_.load() < 0) return err::kInvalidHandle;
  if (cancelled_.load()) return err::kOperationAborted;
  {
    std::lock_guard<std::mutex> lock(pending_mutex_);
    if (pending_pos_ < pending_.size()) {
      *bytes = pending_.size() - pending_pos_;
      return err::kSuccess;
    }
  }
  if (mode_ == Mode::kMessage) {
    // With no buffer, MSG_TRUNC still returns the full length, and MSG_PEEK leaves the message in
    // the queue.
    ssize_t n = ::recv(fd_.load(), nullptr, 0, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
    if (n > 0) {
      *bytes = static_cast<std::size_t>(n);
      return err::kSuccess;
    }
    if (n < 0 && errno != EAGAIN) return err::LastError();
  } else {
    int queued = 0;
    if (::ioctl(fd_.load(), FIONREAD, &queued) != 0) return err::LastError();
    if (queued > 0) {
      *bytes = static_cast<std::size_t>(queued);
      return err::kSuccess;
    }
  }
  // The hang-up is asked about only once nothing is left to read, so data sent before the close is
  // still announced.
  return PeerHungUp() ? err::kBrokenPipe : err::kSuccess;
}

// One deadline covers both the wait for room in the server's queue and the wait for its answer. On
// failure the out pointer is left empty.
err::Code Connect(std::string_view name, Mode mode, int wait_ms, std::unique_ptr<Connection>* out) {
  if (out == nullptr) return err::kInvalidParameter;
  out->reset();
  std::filesystem::path path;
  if (err::Code rc = path::PipePath(name, &path); rc != 0) return rc;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The terminating zero is copied too, so the path may take at most sizeof(sun_path) - 1 bytes.
  std::memcpy(addr.sun_path, path.c_str(), path.native().size() + 1);

  int type = mode == Mode::kMessage ? SOCK_SEQPACKET : SOCK_STREAM;
  int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return err::LastError();
  // Owns the cleanup of the socket on each failure until the Connection takes it over.
  auto fail = [fd](err::Code rc) {
    ::close(fd);
    return rc;
  };

  detail::Deadline deadline(wait_ms);
  for (;;) {
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0) break;
    if (errno == EINTR) continue;
    // A socket file whose server is gone is no pipe either.
    if (errno == ECONNREFUSED) return fail(err::kFileNotFound);
    if (errno != EAGAIN) return fail(err::LastError());
    // The server's queue is full: wait like any client beyond the limit.
    if (deadline.RemainingMs() == 0) return fail(err::kPipeBusy);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  // The server answers once it admits us; until then every instance is busy.
  unsigned char hello[detail::kHandshakeSize];
  std::size_t have = 0;
  // A stream may deliver the 8 bytes in pieces, so they are collected. Never asking for more than
  // is missing leaves data sent right after the handshake for the first Read.
  while (have < sizeof(hello)) {
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, deadline.RemainingMs());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(err::LastError());
    if (n == 0) return fail(err::kPipeBusy);
    ssize_t r = ::recv(fd, hello + have, sizeof(hello) - have, MSG_DONTWAIT);
    if (r < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    // Closed before it answered: the server went away.
    if (r <= 0) return fail(err::kFileNotFound);
    have += static_cast<std::size_t>(r);
    // A handshake message arrives whole or not at all; a short one fails the length check below.
    if (mode == Mode::kMessage) break;
  }
  err::Code admitted = 0;
  if (have != sizeof(hello) || !detail::DecodeHandshake(hello, &admitted)) return fail(err::kGenFailure);
  // The server's refusal code is passed on to the caller unchanged.
  if (admitted != 0) return fail(admitted);
  out->reset(new Connection(fd, mode, kInfinite, nullptr));
  return err::kSuccess;
}

}  // namespace kvt::pipe

#pragma once
// Named pipes: Unix-domain sockets at path::PipePath(name), local clients
// only. Message pipes (SOCK_SEQPACKET) keep each write one message and read
// it whole as the original platform does: a read shorter than the message
// returns its first part with 234 and the rest stays for the next reads.
// Byte pipes (SOCK_STREAM) are a plain byte stream.
//
// One accepted connection is one pipe instance. A server admits at most its
// instance limit at a time; a client beyond it waits in Connect (as in
// WaitNamedPipe) until a connection ends or its wait runs out. Every
// accepted client is checked by its kernel credentials: root, the server's
// own account and members of the group `kvtadmin` are admitted, anyone else
// is refused (its Connect fails with 5) and the refusal is logged.
//
// Result codes:
//   0     done
//   2     Connect: no server serves the name
//   5     Connect: the server refused this account (or the socket's mode did)
//   6     the connection is closed
//   13    Read: a message longer than the buffer plus kMaxMessage (no writer of
//         this library sends one), dropped
//   87    bad argument (a message pipe write of 0 or more than kMaxMessage bytes)
//   109   the other end closed the connection (reads)
//   123   the name is not a pipe name or leaves the pipe folder
//   206   the socket path would pass 107 bytes
//   231   Connect: every instance stayed busy for the whole wait;
//         Create: a running server already serves the name
//   232   the other end closed the connection (writes)
//   233   the socket is not connected (the system said so)
//   234   Read: the message is longer than the buffer; the rest is pending
//   258   Accept: no client came within the time-out (a wait that ran out)
//   995   Cancel() or Close() ended the operation
//   1460  Read or Write did not complete within the time-out

#include <sys/socket.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors.h"

namespace kvt::pipe {
namespace detail {
struct Instances;  // a server's instance count, shared with its connections
class Deadline;
}

enum class Mode { kMessage, kByte };

// Time-outs in milliseconds.
inline constexpr int kInfinite = -1;
// For Read and Write on a server's connection: the server's default time-out.
// A client's connection has none and treats it as kInfinite.
inline constexpr int kDefaultTimeout = -2;
// The largest message a message pipe carries.
inline constexpr std::size_t kMaxMessage = 65536;
// The most instances a server may allow.
inline constexpr unsigned kMaxInstances = 255;

// Where refusals and other notable events go; the text is one line without
// its end. Never a format.
using LogFn = std::function<void(std::string_view line)>;

// The name the original platform gives an account: its user name, "SYSTEM"
// for root, the number when the account has no name.
std::string AccountName(uid_t uid);

// Who is on the other end of an accepted connection.
struct PeerCredentials {
  uid_t uid = 0;
  gid_t gid = 0;                // primary group
  std::vector<gid_t> groups;    // supplementary groups
};
// The access rule of every pipe: root, the server's own account and members
// of the admin group (primary or supplementary) are admitted, anyone else is
// refused. Without an admin group only the first two are.
bool PeerAdmitted(const PeerCredentials& peer, uid_t server_uid, std::optional<gid_t> admin_group);
// The rule of a pipe with a sole account: root and that account.
bool SoleAccountAdmitted(const PeerCredentials& peer, uid_t sole_account);

struct ServerOptions {
  Mode mode = Mode::kMessage;
  unsigned max_instances = 1;  // 1 to kMaxInstances
  // Socket buffer sizes. They are a floor: a larger system default is kept,
  // so that a message larger than the stated size still passes, as on the
  // original platform where these sizes are advisory.
  std::size_t in_buffer = 4096;
  std::size_t out_buffer = 4096;
  int default_timeout_ms = 50;  // what kDefaultTimeout means on accepted connections
  LogFn log;                    // empty: standard error
  // The group whose members are admitted besides root and our own account;
  // empty for none. Tests name another; the product keeps the default.
  std::string admin_group = "kvtadmin";
  // A pipe for one outside account: when set, only root and this account are
  // admitted (neither our own account nor the admin group), and the socket
  // file is given to it where we may change its owner.
  std::optional<uid_t> sole_account;
  // The socket file's mode.
  mode_t socket_mode = 0660;
};

class Server;

// One end of a connected pipe. Thread-safe: one Read and one Write may run at
// the same time on different threads, and Cancel and Close may be called from
// any thread.
class Connection {
 public:
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Message pipe: the next message, or what is left of it. *got is the number
  // of bytes placed in `buffer`; 234 when more of the same message remains,
  // which the next Read returns at once. Byte pipe: whatever is there, at
  // least one byte. 109 when the other end has closed. A time-out of 0 (for
  // a caller that has polled the socket) is one attempt: 1460 when nothing
  // is there.
  err::Code Read(void* buffer, std::size_t size, std::size_t* got, int timeout_ms = kInfinite);
  // Message pipe: one message, written whole or not at all. Byte pipe: all
  // bytes; *written (may be null) tells how many went before a failure.
  err::Code Write(const void* data, std::size_t size, int timeout_ms = kInfinite,
                  std::size_t* written = nullptr);
  // Message pipe: one message, only if it can go at once, with no other
  // write under way and room in the socket; 1460 when it cannot.
  err::Code TryWrite(const void* data, std::size_t size);
  // Message pipe: the messages in order, as many in each system call as the
  // socket takes, waiting for room up to `timeout_ms` in all. 0 once all have
  // gone; else the error of the first that did not, *written (may be null)
  // telling how many went before it.
  err::Code WriteMany(std::span<const std::span<const std::uint8_t>> messages, int timeout_ms = kInfinite,
                      std::size_t* written = nullptr);
  // Bytes that a Read would return now without waiting: the pending rest of a
  // message, else the size of the next message (message pipe) or the bytes
  // queued (byte pipe). 109 when the other end has closed and nothing is left.
  err::Code Available(std::size_t* bytes);

  // Message pipe, for the one thread that reads: waits for the next message
  // in the socket's own receive (one system call, no poll) until a message
  // comes, the other end closes, or another thread calls WakeReader.
  // `keep_waiting` is asked once the wait can be woken and before it starts:
  // a waker sets its reason first, then calls WakeReader, so no reason is
  // missed. 1460 when woken or when `keep_waiting` says no.
  err::Code ReadUntilWoken(void* buffer, std::size_t size, std::size_t* got,
                           const std::function<bool()>& keep_waiting);
  // The same wait for a reader that empties the pipe: once one message has
  // come, every other one waiting goes into the following buffers in the
  // same system call, up to `messages.size()`. Each buffer should take the
  // longest message the peer may send; a longer one comes back cut, with
  // MSG_TRUNC in its msg_flags. *count is how many came. 109 when the other
  // end closed before any; 234 when a Read left the rest of a message.
  // With `spin`, the call looks for messages without sleeping for up to that
  // long first, yielding the processor between looks to any thread that
  // waits for it: for a reader whose next messages mostly come within it,
  // waking a thread whose processor has gone idle (on a virtual machine
  // above all) costs more than the look.
  err::Code ReadManyUntilWoken(std::span<mmsghdr> messages, unsigned* count,
                               const std::function<bool()>& keep_waiting,
                               std::chrono::microseconds spin = std::chrono::microseconds::zero());
  // Ends a ReadUntilWoken or ReadManyUntilWoken that waits or is about to;
  // nothing is taken from the socket. No effect when no one waits.
  void WakeReader();

  // Ends every blocked and later Read, Write and Available with 995 (a
  // ReadUntilWoken that waits with 1460); the
  // connection stays open until Close or destruction.
  void Cancel();
  // Cancels, waits for blocked calls to leave, closes the socket and frees the
  // server instance. Calls after it return 6.
  void Close();

  // The socket, for poll. Readable also means that the other end has closed.
  // After a Read that returned 234 the rest is pending without the socket
  // being readable: call Read again before polling.
  int fd() const { return fd_.load(); }
  Mode mode() const { return mode_; }
  bool pending() const;
  // The account on the other end, taken when the connection was made.
  uid_t peer_uid() const { return peer_uid_; }
  pid_t peer_pid() const { return peer_pid_; }
  std::string UserName() const { return AccountName(peer_uid_); }

 private:
  friend class Server;
  friend err::Code Connect(std::string_view, Mode, int, std::unique_ptr<Connection>*);
  Connection(int fd, Mode mode, int default_timeout_ms, std::shared_ptr<detail::Instances> instances);
  bool TakePending(void* buffer, std::size_t size, std::size_t* got, err::Code* result);
  err::Code ReadMessage(void* buffer, std::size_t size, std::size_t* got, int timeout_ms);
  err::Code WaitFor(short events, int timeout_ms);
  // Before a read's attempt: waits for the socket, except for the first
  // attempt of a read that may not wait.
  err::Code WaitUnlessPolled(bool first, int timeout_ms, const detail::Deadline& deadline);
  int ResolveTimeout(int timeout_ms) const;
  // After a send that took nothing (errno tells why): 0 to try again once
  // the socket has room, else the error.
  err::Code AfterRefusedSend(const detail::Deadline& deadline);
  bool PeerHungUp() const;
  // Takes one message (MSG_DONTWAIT or 0 in `flags`) into the caller's buffer
  // and the scratch; 1460 when there is none yet.
  err::Code ReceiveMessage(void* buffer, std::size_t size, std::size_t* got, int flags);
  // With read_mutex_ held: runs `receive` on the socket made blocking, where
  // WakeReader can end it; 1460 when woken before or during it.
  err::Code WaitInReceive(const std::function<bool()>& keep_waiting, const std::function<err::Code()>& receive);

  std::atomic<int> fd_;
  int cancel_fd_;
  Mode mode_;
  int default_timeout_ms_;
  uid_t peer_uid_ = static_cast<uid_t>(-1);
  pid_t peer_pid_ = 0;
  std::shared_ptr<detail::Instances> instances_;  // null on a client's end
  std::atomic<bool> cancelled_{false};
  std::atomic<bool> closed_{false};
  std::atomic<pid_t> waiting_reader_{0};  // the thread in ReadUntilWoken's wait
  bool blocking_ = false;                 // the socket's O_NONBLOCK cleared (reader only)
  std::mutex read_mutex_;
  std::mutex write_mutex_;
  mutable std::mutex pending_mutex_;
  std::vector<unsigned char> pending_;  // the unread rest of a message
  std::size_t pending_pos_ = 0;
  std::vector<unsigned char> scratch_;  // takes what a short buffer cannot
};

// The buffers a reader that empties a message pipe reads into: `count`
// messages of up to `size` bytes each, taken by ReadManyUntilWoken.
class MessageBatch {
 public:
  MessageBatch(std::size_t count, std::size_t size, std::chrono::microseconds spin = std::chrono::microseconds::zero());
  // Waits for the next messages and takes all that wait, as
  // ReadManyUntilWoken with this batch's spin; what the last read took is
  // what follows.
  err::Code Read(Connection& connection, const std::function<bool()>& keep_waiting);
  std::size_t size() const { return taken_; }
  std::span<const std::uint8_t> message(std::size_t i) const {
    return std::span<const std::uint8_t>(buffers_[i].data(), headers_[i].msg_len);
  }
  // Longer than its buffer: what came is cut, the rest is gone.
  bool truncated(std::size_t i) const { return (headers_[i].msg_hdr.msg_flags & MSG_TRUNC) != 0; }

 private:
  std::vector<std::vector<std::uint8_t>> buffers_;
  std::vector<iovec> iov_;
  std::vector<mmsghdr> headers_;
  std::chrono::microseconds spin_;
  unsigned taken_ = 0;
};

// The server end of one pipe name with all its instances.
class Server {
 public:
  // Makes the pipe folder (0750) and the socket (0660 unless the options
  // say otherwise). `name` is "NAME" or
  // "\\.\pipe\NAME"; see path::PipePath. A stale socket left by a server that
  // is gone is replaced; a live one gives 231.
  static err::Code Create(std::string_view name, const ServerOptions& options, std::unique_ptr<Server>* out);
  ~Server();  // Close()
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Waits for a client while an instance is free, checks its account and
  // hands it over. Any number of threads may wait here at once. 258 when no
  // client came in time, 995 after Cancel or Close.
  err::Code Accept(int timeout_ms, std::unique_ptr<Connection>* out);
  // Ends every waiting and later Accept with 995 (for shutdown). Connections
  // already made are not touched.
  void Cancel();
  // Cancels, waits for Accept calls to leave and removes the socket. Clients
  // still waiting in Connect fail.
  void Close();

  // The listening socket, for poll: readable when a client is waiting. Accept
  // may still wait when every instance is in use.
  int fd() const { return listen_fd_; }
  const std::string& path() const { return path_; }
  unsigned instances_in_use() const;

 private:
  Server() = default;
  // 0 and a connection, or non-zero when the client was refused or is gone.
  err::Code Admit(int fd, std::unique_ptr<Connection>* out);

  int listen_fd_ = -1;
  int cancel_fd_ = -1;
  std::string path_;
  std::string name_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  ServerOptions options_;
  std::shared_ptr<detail::Instances> instances_;
};

// Connects to the server of `name`, waiting up to `wait_ms` (kInfinite: no
// limit; 0: no wait) for a free instance. A name that no server serves fails
// at once with 2, as WaitNamedPipe does for a pipe that does not exist.
err::Code Connect(std::string_view name, Mode mode, int wait_ms, std::unique_ptr<Connection>* out);

}  // namespace kvt::pipe

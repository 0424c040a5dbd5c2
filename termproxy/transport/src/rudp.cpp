// The transport's sockets, events and socket thread around the protocol
// core: everything here is the thin shell that the core's Environment asks
// for, and the plain functions the rest of VORX calls.

#include "termproxy/transport/rudp.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <cstdio>
#include <memory>
#include <optional>
#include <random>
#include <span>

#include "platform/clock.h"
#include "platform/sync.h"
#include "platform/thread.h"
#include "termproxy/diag/exception_guard.h"
#include "termproxy/diag/log.h"
#include "termproxy/diag/run_state.h"
#include "termproxy/diag/stranger_log.h"
#include "termproxy/sets/set_table.h"

namespace kvt::vorx {

sync::Event ReceiveWakeEvent;
std::atomic<std::int32_t> RudpLogOnceFlag{1};
std::atomic<std::int32_t> SocketWriteCounter{0};
std::atomic<std::int32_t> SocketReadCounter{0};

namespace {

using rudp::kMaxSockets;

constexpr std::size_t kReadBuffer = 2048;  // datagrams longer than any frame are cut and refused
constexpr int kSocketBuffer = 1 << 20;     // 92 sets' windows arriving at once

// The system side of one socket record.
struct SystemSocket {
  int fd = -1;
  std::unique_ptr<sync::ReadableFd> readable;
  sync::Event send_pending;       // auto-reset
  sync::Event receive_available;  // manual reset: set while the ring holds records
  // receive_available is set: stored records need no more signalling.
  // Guarded by the set-table lock, as every Set and Reset of it is.
  bool available_set = false;

  void MarkAvailable() {
    if (available_set) return;
    available_set = true;
    receive_available.Set();
  }
  void MarkDrained() {
    available_set = false;
    receive_available.Reset();
  }
};

// The process's one transport. It outlives every thread that waits on its
// events: a shutdown closes the sockets and tables but keeps the events.
class Transport final : public rudp::Environment {
 public:
  bool started = false;  // the socket-record table exists (RUDPinit)
  std::unique_ptr<rudp::Engine> engine;
  std::uint16_t sockets_created = 0;
  std::uint32_t retransmit_ms = 500;
  SystemSocket sockets[kMaxSockets];
  sync::WaitableTimer timer;
  sync::Event wake;  // the socket thread's
  std::unique_ptr<thread::Thread> socket_thread;
  std::atomic<bool> thread_running{false};
  // Set by RUDPshutdown: the socket thread ends even when the process is not
  // shutting down, before the tables it reads go.
  std::atomic<bool> stopping{false};
  // What the deadlock watchdog may read of the socket thread without a
  // lock: whether it sits in its wait, and whether frames wait for their
  // acknowledgement while it does.
  std::atomic<bool> in_wait{false};
  std::atomic<bool> frames_unacknowledged{false};
  std::atomic<std::int32_t> last_error{0};
  std::atomic<std::int32_t> receive_error{rudp::kRecvGood};
  std::minstd_rand random{std::random_device{}()};
  // Counts the starts: records taken before a shutdown are not handed out after it.
  std::atomic<std::uint64_t> generation{0};

  int SendDatagram(int socket, const sockaddr_in& to, const std::uint8_t* data, std::size_t length) override {
    const int fd = sockets[socket].fd;
    if (::sendto(fd, data, length, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0) {
      return static_cast<int>(err::LastError());
    }
    return 0;
  }
  // While the socket thread handles a batch of datagrams, their
  // acknowledgements wait here and go out in one system call after it lets
  // go of the set-table lock.
  int SendAcknowledgement(int socket, const sockaddr_in& to, const std::uint8_t* data,
                          std::size_t length) override {
    if (!acks.holding || acks.count == acks.frames.size() || length != rudp::kHeaderSize)
      return SendDatagram(socket, to, data, length);
    PendingAcks::Frame& f = acks.frames[acks.count++];
    f.to = to;
    std::memcpy(f.bytes, data, length);
    return 0;
  }
  struct PendingAcks {
    struct Frame {
      sockaddr_in to;
      std::uint8_t bytes[rudp::kHeaderSize];
    };
    bool holding = false;  // the socket thread's, under the set-table lock
    std::size_t count = 0;
    std::array<Frame, 64> frames;
  } acks;
  // Sends the held acknowledgements on socket fd; outside the set-table lock.
  void SendHeldAcks(int fd);
  int ArmTimer() override { return static_cast<int>(timer.Set(retransmit_ms)); }
  void CancelTimer() override { timer.Cancel(); }
  void Log(const char* text, std::uint16_t severity) override { LogMessage(text, severity); }
  void LogOnce(const char* text) override { RUDPlogOnce(text, 0); }
  std::uint32_t Random() override { return static_cast<std::uint32_t>(random() % 32768); }
  void Stored(int socket) override { sockets[socket].MarkAvailable(); }
  void SocketWritten() override { SocketWriteCounter = 0; }
  void SocketRead() override { SocketReadCounter = 0; }
  std::uint64_t NowMs() override { return clock::Default().NowMs(); }
  // Called with the set-table lock held, as every call of the engine is.
  bool HeldBySet(int socket, const sockaddr_in& address) override { return AnyRowAt(address, socket); }
};

// Never destroyed: a socket thread still running at process exit must not
// find its tables gone.
Transport& T() {
  static Transport* const transport = new Transport;
  return *transport;
}

// One pass over socket k: every datagram waiting, read in batches outside
// the set-table lock and each batch handled under one taking of it.
void ReadRudpSocket(int k) {
  Transport& t = T();
  constexpr unsigned kBatch = 32;
  static thread_local std::array<std::array<std::uint8_t, kReadBuffer>, kBatch> buffers;
  std::array<sockaddr_in, kBatch> from{};
  std::array<iovec, kBatch> iov{};
  std::array<mmsghdr, kBatch> messages{};
  for (;;) {
    for (unsigned i = 0; i < kBatch; ++i) {
      iov[i] = {buffers[i].data(), buffers[i].size()};
      messages[i] = {};
      messages[i].msg_hdr.msg_name = &from[i];
      messages[i].msg_hdr.msg_namelen = sizeof from[i];
      messages[i].msg_hdr.msg_iov = &iov[i];
      messages[i].msg_hdr.msg_iovlen = 1;
    }
    const int fd = t.sockets[k].fd;
    const int got = ::recvmmsg(fd, messages.data(), kBatch, MSG_DONTWAIT | MSG_TRUNC, nullptr);
    if (got <= 0) return;  // nothing more waiting, or the socket failed
    {
      SetTableGuard guard(SetTableLock);
      if (!t.engine || !t.engine->InUse(k)) return;
      t.acks.holding = true;
      for (int i = 0; i < got; ++i) {
        // With MSG_TRUNC the length is the datagram's own: longer ones are cut and refused.
        const std::size_t full = messages[i].msg_len;
        // Lines about a sender that is no set's are limited while its datagram is handled.
        std::optional<StrangerLogScope> stranger;
        if (!AnyRowAt(from[i])) stranger.emplace(from[i]);
        t.engine->OnDatagram(k, from[i], buffers[i].data(), std::min(full, kReadBuffer), full);
      }
      t.acks.holding = false;
    }
    t.SendHeldAcks(fd);
    if (static_cast<unsigned>(got) < kBatch) return;
  }
}

void Transport::SendHeldAcks(int fd) {
  std::array<iovec, std::tuple_size_v<decltype(acks.frames)>> iov{};
  std::array<mmsghdr, std::tuple_size_v<decltype(acks.frames)>> messages{};
  for (std::size_t i = 0; i < acks.count; ++i) {
    PendingAcks::Frame& f = acks.frames[i];
    iov[i] = {f.bytes, sizeof f.bytes};
    messages[i].msg_hdr.msg_name = &f.to;
    messages[i].msg_hdr.msg_namelen = sizeof f.to;
    messages[i].msg_hdr.msg_iov = &iov[i];
    messages[i].msg_hdr.msg_iovlen = 1;
  }
  std::size_t done = 0;
  while (done < acks.count) {
    const int sent = ::sendmmsg(fd, &messages[done], static_cast<unsigned>(acks.count - done), 0);
    if (sent > 0) {
      done += static_cast<std::size_t>(sent);
      continue;
    }
    // The first one failed: say so, as a single send would, and go on with the rest.
    rudp::LogAckWriteError(*this, static_cast<int>(err::LastError()));
    ++done;
  }
  acks.count = 0;
}

void RudpLoop(Transport& t);

// The socket thread, inside the process's exception guard.
std::uint32_t RudpThread() {
  Transport& t = T();
  thread::SetCurrentThreadName("rudp");
  RunInExceptionGuard([&t] { RudpLoop(t); });
  LogMessage("RUDP thread shutting down\r\n", kSevInfo);
  t.thread_running = false;
  return 0;
}

void RudpLoop(Transport& t) {
  std::vector<sync::Waitable*> list;
  std::vector<int> socket_of;  // per entry: socket k, or -1 wake, -2 timer
  while (ShutdownFlag.load() == 0 && !t.stopping.load()) {
    list.clear();
    socket_of.clear();
    bool armed = false;
    {
      SetTableGuard guard(SetTableLock);
      for (int k = 0; k < t.sockets_created; ++k) {
        if (!t.engine->InUse(k)) continue;
        list.push_back(t.sockets[k].readable.get());
        socket_of.push_back(k);
        list.push_back(&t.sockets[k].send_pending);
        socket_of.push_back(k);
      }
      armed = t.engine->timer_armed();
    }
    list.push_back(&t.wake);
    socket_of.push_back(-1);
    if (armed) {
      list.push_back(&t.timer);
      socket_of.push_back(-2);
    }
    t.frames_unacknowledged = armed;
    t.in_wait = true;
    const sync::WaitResult r = sync::WaitAny(list, sync::kInfinite);
    t.in_wait = false;
    if (!r.ok || r.value >= list.size()) {
      char text[96];
      std::snprintf(text, sizeof text, "~RUDP: Error %d on WaitForMultipleObjects; Handle count = %d\r\n",
                    static_cast<int>(r.value), static_cast<int>(list.size()));
      RUDPlogOnce(text, 0);
      continue;
    }
    const int who = socket_of[r.value];
    if (who == -1) break;
    if (who == -2) {
      SetTableGuard guard(SetTableLock);
      t.engine->OnTimer();
    } else if (list[r.value] == t.sockets[who].readable.get()) {
      ReadRudpSocket(who);
    } else {
      SetTableGuard guard(SetTableLock);
      t.engine->ServiceSends(who);
    }
  }
}

// Socket k for (address, port): the record keeps its index whether or not
// the socket can be made, so that socket k stays NIC-table row k.
void CreateSocket(int k, net::Ipv4 address, std::uint16_t port, std::uint16_t max_peers,
                  std::uint16_t largest_payload, std::uint16_t largest_datagram, std::uint16_t window_slots,
                  std::uint16_t records_per_peer, std::int32_t no_peer_on_send) {
  Transport& t = T();
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(port);
  local.sin_addr.s_addr = address;
  char text[96];
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    std::snprintf(text, sizeof text, "~RUDP: Socket error %d on socket()\r\n",
                  static_cast<int>(err::LastError()));
    LogMessage(text, kSevInfo);
    t.last_error = rudp::kErrSocketCreate;
    return;
  }
  socklen_t length = sizeof local;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    std::snprintf(text, sizeof text, "~RUDP: Socket error %d on bind()\r\n",
                  static_cast<int>(err::LastError()));
    LogMessage(text, kSevInfo);
    ::close(fd);
    t.last_error = rudp::kErrBindOrSelect;
    return;
  }
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kSocketBuffer, sizeof kSocketBuffer);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSocketBuffer, sizeof kSocketBuffer);
  SetTableGuard guard(SetTableLock);
  if (const std::int32_t rc = t.engine->OpenRecord(k, local, fd, max_peers, largest_payload, largest_datagram,
                                                   window_slots, records_per_peer, no_peer_on_send);
      rc != 0) {
    ::close(fd);
    t.last_error = rc;
    return;
  }
  SystemSocket& s = t.sockets[k];
  s.fd = fd;
  s.readable = std::make_unique<sync::ReadableFd>(fd);
  s.send_pending.Reset();
  s.MarkDrained();
}

// The transport is started and has no sockets yet; else the last error says why not.
bool MayOpenSockets() {
  Transport& t = T();
  SetTableGuard guard(SetTableLock);
  if (!t.started) {
    t.last_error = rudp::kErrNotStarted;
    return false;
  }
  if (t.sockets_created != 0) {
    LogMessage("~RUDPsocket called more than once.\r\n", kSevInfo);
    t.last_error = rudp::kErrSocketTwice;
    return false;
  }
  return true;
}

// Records the receive thread took out of a ring in the same holding of the
// set-table lock as the one it asked for, handed out by its next calls
// without the lock: the ring empties as fast as the socket thread fills it.
struct TakenRecords {
  struct Record {
    sockaddr_in from;
    std::uint8_t type;
    std::uint8_t channel;
    std::uint16_t socket;
    std::uint32_t length;
    std::array<std::uint8_t, kReadBuffer> payload;
  };
  std::uint64_t generation = 0;  // of the transport they came from
  std::size_t count = 0;
  std::size_t next = 0;
  std::array<Record, 64> records;
};

TakenRecords& ReceiverTaken() {
  static thread_local std::unique_ptr<TakenRecords> taken = std::make_unique<TakenRecords>();
  return *taken;
}

// Under the set-table lock: the records after the one handed out, as many
// as fit and as the caller's buffer could take (a longer one stays first in
// the ring for the next call to refuse).
void TakeMore(Transport& t, int k, std::uint32_t size, TakenRecords* taken) {
  taken->count = taken->next = 0;
  taken->generation = t.generation.load();
  while (taken->count < taken->records.size()) {
    const int front = t.engine->FrontPayload(k);
    if (front == rudp::kRingEmpty || static_cast<std::uint32_t>(front) > size) return;
    TakenRecords::Record& r = taken->records[taken->count];
    rudp::ReceivedRecord record;
    std::int32_t error = rudp::kRecvGood;
    const int n = t.engine->Receive(k, r.payload.data(), r.payload.size(), &record, &error);
    if (n <= 0) return;
    r.from = record.from;
    r.type = record.type;
    r.channel = record.channel;
    r.socket = static_cast<std::uint16_t>(k);
    r.length = static_cast<std::uint32_t>(n);
    ++taken->count;
  }
}

}  // namespace

int RUDPinit(std::uint32_t retransmit_ms, std::uint16_t retry_limit, std::uint32_t) {
  Transport& t = T();
  SetTableGuard guard(SetTableLock);
  if (t.started) return 5;
  t.engine = std::make_unique<rudp::Engine>(t, retry_limit);
  if (t.timer.Fd() < 0 && t.timer.Init() != 0) return 11;
  for (SystemSocket& s : t.sockets) {
    if (s.send_pending.Fd() < 0 && s.send_pending.Init(sync::Event::ResetMode::kAuto, false) != 0) return 11;
    if (s.receive_available.Fd() < 0 &&
        s.receive_available.Init(sync::Event::ResetMode::kManual, false) != 0) {
      return 11;
    }
  }
  t.retransmit_ms = retransmit_ms;
  ++t.generation;
  t.sockets_created = 0;
  t.last_error = 0;
  t.started = true;
  return 1;
}

std::uint16_t RUDPsocket(std::uint16_t port, std::uint16_t max_peers, std::uint16_t largest_payload,
                         std::uint16_t largest_datagram, std::uint16_t window_slots,
                         std::uint16_t receive_records_per_peer, std::int32_t no_peer_on_send) {
  if (!MayOpenSockets()) return kNoRudpSocket;
  std::vector<net::Ipv4> addresses;
  std::string host;
  if (net::HostName(&host) != 0) {
    LogMessage("~RUDP: VORX is unable to resolve the QM host name; Check IP address.\r\n", kSevFatal);
  } else if (net::ResolveIpv4(host, &addresses) != 0) {
    LogMessage("~RUDP: VORX is unable to obtain the list of IP addresses from QM.\r\n", kSevFatal);
    addresses.clear();
  }
  return RudpOpenSockets(addresses, port, max_peers, largest_payload, largest_datagram, window_slots,
                         receive_records_per_peer, no_peer_on_send);
}

std::uint16_t RudpOpenSockets(const std::vector<net::Ipv4>& addresses, std::uint16_t port,
                              std::uint16_t max_peers, std::uint16_t largest_payload,
                              std::uint16_t largest_datagram, std::uint16_t window_slots,
                              std::uint16_t receive_records_per_peer, std::int32_t no_peer_on_send) {
  Transport& t = T();
  if (!MayOpenSockets()) return kNoRudpSocket;
  int k = 0;
  for (net::Ipv4 address : addresses) {
    if (k == kMaxSockets) break;
    CreateSocket(k, address, port, max_peers, largest_payload, largest_datagram, window_slots,
                 receive_records_per_peer, no_peer_on_send);
    ++k;
    SetTableGuard guard(SetTableLock);
    t.sockets_created = static_cast<std::uint16_t>(k);
  }
  if (!t.thread_running) {
    if (t.wake.Fd() < 0) t.wake.Init(sync::Event::ResetMode::kAuto, false);
    t.wake.Reset();
    t.socket_thread = std::make_unique<thread::Thread>("rudp");
    t.stopping = false;
    t.thread_running = true;
    if (t.socket_thread->Start([] { return RudpThread(); }) != 0) t.thread_running = false;
  }
  return 0;
}

int RUDPsend(std::uint16_t, sockaddr_in destination, const std::uint8_t* data, std::uint16_t length,
             std::uint8_t channel, std::uint16_t local_socket) {
  Transport& t = T();
  SetTableGuard guard(SetTableLock);
  if (!t.started || local_socket >= t.sockets_created || !t.engine->InUse(local_socket)) {
    return rudp::kSendBadSocket;
  }
  const int rc = t.engine->Send(local_socket, destination, data, length, channel);
  if (rc == rudp::kSendQueued && t.sockets[local_socket].send_pending.Set() != 0)
    return rudp::kSendSignalFailed;
  return rc;
}

int RUDPrecv(std::uint16_t, sockaddr_in* sender, std::uint8_t* buffer, std::uint32_t size, std::uint8_t* type,
             std::uint8_t* channel, std::uint16_t* local_socket) {
  Transport& t = T();
  t.receive_error = rudp::kRecvGood;
  TakenRecords& taken = ReceiverTaken();
  if (taken.generation != t.generation.load()) taken.count = taken.next = 0;  // a transport since shut down
  if (taken.next < taken.count) {
    const TakenRecords::Record& r = taken.records[taken.next];
    if (r.length > size) {
      RUDPlogOnce("~RUDP: Client supplied buffer that is too small to store packet!\r\n", 0);
      t.receive_error = rudp::kRecvBufferTooSmall;
      return 0;
    }
    ++taken.next;
    std::memcpy(buffer, r.payload.data(), r.length);
    if (sender) *sender = r.from;
    if (type) *type = r.type;
    if (channel) *channel = r.channel;
    if (local_socket) *local_socket = r.socket;
    return static_cast<int>(r.length);
  }
  // Every socket's receive-available event and, last, the receive wake event.
  std::array<sync::Waitable*, kMaxSockets + 1> events{};
  std::size_t count = 0;
  {
    SetTableGuard guard(SetTableLock);
    bool any_in_use = false;
    for (int k = 0; t.started && k < t.sockets_created; ++k) any_in_use = any_in_use || t.engine->InUse(k);
    // A socket that could not be made leaves the others working.
    if (t.sockets_created != 0 && !any_in_use) {
      t.receive_error = rudp::kRecvNotInUse;
      return 0;
    }
    for (int k = 0; k < t.sockets_created; ++k) events[count++] = &t.sockets[k].receive_available;
  }
  if (count == 0) {
    LogMessage("~RUDP: No Network Adaptors present. Terminating.\r\n", kSevFatal);
    return 0;
  }
  events[count++] = &ReceiveWakeEvent;
  const std::span<sync::Waitable* const> list(events.data(), count);
  for (;;) {
    const sync::WaitResult r = sync::WaitAny(list, sync::kInfinite);
    if (!r.ok) {
      char text[64];
      std::snprintf(text, sizeof text, "~RUDP: WaitForMultipleObjects failure %08x\r\n", r.value);
      RUDPlogOnce(text, 0);
      continue;
    }
    if (r.value == list.size() - 1) return -1;
    const int k = static_cast<int>(r.value);
    SetTableGuard guard(SetTableLock);
    if (!t.started || !t.engine->InUse(k)) {
      t.sockets[k].MarkDrained();
      continue;
    }
    rudp::ReceivedRecord record;
    std::int32_t error = rudp::kRecvGood;
    const int n = t.engine->Receive(k, buffer, size, &record, &error);
    if (n == rudp::kRingEmpty) {
      t.sockets[k].MarkDrained();
      continue;
    }
    if (n == 0) {
      t.receive_error = error;
      t.sockets[k].MarkDrained();
      return 0;
    }
    if (sender) *sender = record.from;
    if (type) *type = record.type;
    if (channel) *channel = record.channel;
    if (local_socket) *local_socket = static_cast<std::uint16_t>(k);
    TakeMore(t, k, size, &taken);
    if (t.engine->RingEmpty(k)) t.sockets[k].MarkDrained();
    return n;
  }
}

void RUDPclose(std::uint16_t socket) {
  Transport& t = T();
  SetTableGuard guard(SetTableLock);
  if (t.started && socket < kMaxSockets) t.engine->CloseRecord(socket);
}

void RUDPshutdown() {
  Transport& t = T();
  {
    SetTableGuard guard(SetTableLock);
    if (!t.started) return;
  }
  if (t.socket_thread) {
    t.stopping = true;
    if (t.thread_running) t.wake.Set();
    t.socket_thread->Wait(5000);
    t.socket_thread.reset();
  }
  SetTableGuard guard(SetTableLock);
  for (int k = 0; k < kMaxSockets; ++k) {
    t.engine->CloseRecord(k);
    SystemSocket& s = t.sockets[k];
    s.readable.reset();
    if (s.fd >= 0) ::close(s.fd);
    s.fd = -1;
    s.send_pending.Reset();
    s.MarkDrained();
  }
  t.timer.Cancel();
  ++t.generation;
  t.engine.reset();
  t.sockets_created = 0;
  t.started = false;
}

std::int32_t RUDPgetLastError() { return T().last_error; }
std::int32_t RUDPgetRecvError() { return T().receive_error; }

void RUDPlogOnce(const char* text, std::int32_t) {
  if (RudpLogOnceFlag.exchange(0) != 0) LogMessage(text, kSevInfo);
}

bool RudpLinkBusy() {
  const Transport& t = T();
  return t.thread_running.load() && (!t.in_wait.load() || t.frames_unacknowledged.load());
}

void WakeRudpThread() {
  Transport& t = T();
  if (t.thread_running && t.wake.Fd() >= 0) t.wake.Set();
}

bool RudpLocalAddress(int k, sockaddr_in* out) {
  Transport& t = T();
  SetTableGuard guard(SetTableLock);
  if (!t.started || !t.engine->InUse(k)) return false;
  *out = t.engine->record(k).local;
  return true;
}

int RudpPeerCount(int k) {
  Transport& t = T();
  SetTableGuard guard(SetTableLock);
  if (!t.started || !t.engine->InUse(k)) return 0;
  return t.engine->record(k).peers.count();
}

std::uint64_t RudpRefusedForRoom() {
  Transport& t = T();
  SetTableGuard guard(SetTableLock);
  return t.started ? t.engine->refused_for_room() : 0;
}

}  // namespace kvt::vorx

#pragma once
// The reliable-UDP transport's protocol core: per local socket a table of
// peers with their go-back-N windows and transmit buffers, and a receive
// ring; datagrams, sends and retransmit-timer expiries drive it. It owns no
// socket, thread, lock or clock: what it sends, logs and arms goes through
// an Environment, so that a test drives it frame by frame. The caller
// serialises every call (VORX holds the set-table lock).
//
// Frames (big-endian): data {u32 sequence, 2, channel, payload}, reset = a
// data frame of sequence 0xFFFFFFFF, acknowledgement {u32 sequence, 1,
// channel}, negative acknowledgement {u32 expected, 0, channel}, unreliable
// {0xFFFFFFFF, payload}. Any other datagram of six bytes or more is raw: it
// is handed up without its first six bytes, with byte 4 as its type and
// channel 10.

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace kvt::vorx::rudp {

inline constexpr std::size_t kHeaderSize = 6;
inline constexpr std::size_t kUnreliableHeaderSize = 4;
inline constexpr std::uint32_t kResetSequence = 0xFFFFFFFF;
inline constexpr std::uint8_t kTypeNack = 0;
inline constexpr std::uint8_t kTypeAck = 1;
inline constexpr std::uint8_t kTypeData = 2;
inline constexpr std::uint8_t kChannelPelivox = 1;
inline constexpr std::uint8_t kChannelFirmware = 3;
inline constexpr std::uint8_t kChannelRaw = 10;
inline constexpr std::uint8_t kChannelUnreliable = 254;
// Firmware blocks (one byte and up to 1024 data bytes) may pass the payload
// limit of PELIVOX datagrams.
inline constexpr std::size_t kFirmwarePayloadLimit = 1025;
inline constexpr int kMaxSockets = 5;
inline constexpr std::uint16_t kDueTicks = 3;
inline constexpr std::size_t kHashBuckets = 256;
// A bucket chain longer than this means the table is corrupt.
inline constexpr int kChainLimit = 100;
// A peer with no traffic either way for this long gives its slot to a new
// one when the table is full, unless a set row talks through it: a spoofed
// reset or a set that moved must not hold a slot for the whole run.
inline constexpr std::uint64_t kPeerAgeOutMs = 5 * 60 * 1000;

// Send results.
inline constexpr int kSendQueued = 1;
inline constexpr int kSendBadSocket = 3;
inline constexpr int kSendAddPeerFailed = 7;
inline constexpr int kSendWindowFull = 8;
inline constexpr int kSendNoRoom = 9;
inline constexpr int kSendPeerMissing = 14;
inline constexpr int kSendUnknownPeer = 15;
inline constexpr int kSendSignalFailed = 16;

// Last-error values.
inline constexpr std::int32_t kErrNotStarted = 4;
inline constexpr std::int32_t kErrAllInUse = 6;
inline constexpr std::int32_t kErrOutOfMemory = 10;
inline constexpr std::int32_t kErrSocketCreate = 11;
inline constexpr std::int32_t kErrBindOrSelect = 13;
inline constexpr std::int32_t kErrSocketTwice = 17;

// Receive-error values.
inline constexpr std::int32_t kRecvGood = 1;
inline constexpr std::int32_t kRecvNotInUse = 3;
inline constexpr std::int32_t kRecvBufferTooSmall = 12;

// Receive result when the ring holds nothing (never returned by RUDPrecv).
inline constexpr int kRingEmpty = -1;

// Severities as the log function takes them.
inline constexpr std::uint16_t kLogInfo = 0;
inline constexpr std::uint16_t kLogFatal = 1;
inline constexpr std::uint16_t kLogWarning = 2;

// What the core needs from its surroundings.
class Environment {
 public:
  virtual ~Environment() = default;
  // One datagram from local socket k; 0, or the socket error.
  virtual int SendDatagram(int socket, const sockaddr_in& to, const std::uint8_t* data,
                           std::size_t length) = 0;
  // An acknowledgement or negative one: the shell may hold it back and send
  // it once its lock is let go (0 then; a later failure goes to
  // LogAckWriteError).
  virtual int SendAcknowledgement(int socket, const sockaddr_in& to, const std::uint8_t* data,
                                  std::size_t length) {
    return SendDatagram(socket, to, data, length);
  }
  // Arms the retransmit timer for one period; 0, or the system error.
  virtual int ArmTimer() = 0;
  virtual void CancelTimer() = 0;
  virtual void Log(const char* text, std::uint16_t severity) = 0;
  // At most one such line per 100 ms.
  virtual void LogOnce(const char* text) = 0;
  // 0 to 32767.
  virtual std::uint32_t Random() = 0;
  // A record went into socket k's receive ring.
  virtual void Stored(int /*socket*/) {}
  // For the deadlock watchdog: a send attempt, a good read.
  virtual void SocketWritten() {}
  virtual void SocketRead() {}
  // Monotonic milliseconds, for ageing out idle peers.
  virtual std::uint64_t NowMs() = 0;
  // True when a set row in use has this transport address on socket k: its
  // peer is never aged out.
  virtual bool HeldBySet(int /*socket*/, const sockaddr_in& /*address*/) { return false; }
};

struct WindowSlot {
  std::uint32_t sequence = 0;
  std::uint32_t start = 0;  // transmit-buffer offsets of the frame, end inclusive
  std::uint32_t end = 0;
  std::int32_t sent = 0;
  std::uint16_t due = 0;  // tick at which it times out
};

struct Peer {
  std::uint32_t front = 0;  // offset of the oldest unacknowledged frame
  std::uint32_t back = 0;   // where the next frame goes
  std::vector<std::uint8_t> buffer;
  sockaddr_in address = {};
  std::vector<WindowSlot> window;
  std::uint16_t head = 0;  // oldest unacknowledged slot
  std::uint16_t tail = 0;  // next free slot
  std::uint32_t expected = 0;
  std::uint32_t next_sequence = 0;
  std::uint32_t base = 0;
  std::uint32_t last_nacked = kResetSequence;
  std::uint16_t retries = 0;
  std::uint64_t last_traffic_ms = 0;  // a datagram from or to it
};

struct HashNode {
  std::uint32_t address = 0;  // network order
  std::uint16_t port = 0;     // network order
  std::uint16_t slot = 0;
  HashNode* next = nullptr;
};

class PeerTable {
 public:
  PeerTable() = default;
  PeerTable(const PeerTable&) = delete;
  PeerTable& operator=(const PeerTable&) = delete;
  ~PeerTable() { Free(); }

  // All memory of the table at once; false when it cannot be had.
  bool Create(std::uint16_t max_peers, std::uint16_t window_slots, std::uint32_t buffer_size);
  void Free();
  bool created() const { return !peers_.empty(); }

  std::uint16_t max_peers() const { return max_peers_; }
  std::uint16_t window_slots() const { return window_slots_; }
  std::uint32_t buffer_size() const { return buffer_size_; }
  std::uint32_t free_head() const { return free_head_; }

  // The peer's slot, or -1. A corrupt chain is logged as a fatal line.
  int Find(const sockaddr_in& address, Environment& env) const;
  // A new peer with fresh numbering; -1 when the table is full or a node
  // cannot be had (both logged).
  int Add(const sockaddr_in& address, Environment& env, bool* too_many_logged);
  void Remove(int slot, Environment& env);
  // True when the slot is linked in the hash (the send path checks it).
  bool Linked(int slot, Environment& env) const;

  Peer& peer(int slot) { return peers_[static_cast<std::size_t>(slot)]; }
  std::int32_t& send_pending(int slot) { return send_pending_[static_cast<std::size_t>(slot)]; }
  std::int32_t& active(int slot) { return active_[static_cast<std::size_t>(slot)]; }
  int count() const;

 private:
  static std::size_t Bucket(std::uint32_t address);

  std::uint16_t max_peers_ = 0;
  std::uint16_t window_slots_ = 0;
  std::uint32_t buffer_size_ = 0;
  HashNode* buckets_[kHashBuckets] = {};
  std::vector<Peer> peers_;
  std::vector<std::uint32_t> free_chain_;
  std::uint32_t free_head_ = 0;
  std::vector<std::int32_t> send_pending_;
  std::vector<std::int32_t> active_;
};

// Records {u16 datagram length, 16-byte sender address, datagram} back to
// back in one byte ring. The writer never passes the reader: a record that
// finds no room is refused.
class ReceiveRing {
 public:
  static constexpr std::size_t kRecordHeader = 2 + sizeof(sockaddr_in);

  bool Create(std::size_t largest_datagram, std::size_t records);
  void Free();
  bool Empty() const { return read_ == write_; }
  std::size_t size() const { return bytes_.size(); }

  // False when there is no room for it.
  bool Store(const sockaddr_in& from, const std::uint8_t* datagram, std::size_t length);
  // The oldest record, or null when empty.
  const std::uint8_t* Front(std::size_t* length, sockaddr_in* from);
  void Pop();

 private:
  std::vector<std::uint8_t> bytes_;
  std::size_t largest_ = 0;
  std::size_t read_ = 0;
  std::size_t write_ = 0;
  std::size_t wrap_ = kNoWrap;  // where the writer went back to 0
  static constexpr std::size_t kNoWrap = static_cast<std::size_t>(-1);
};

struct SocketRecord {
  std::int32_t in_use = 0;
  sockaddr_in local = {};
  std::uint32_t local_address = 0;
  int system_socket = -1;
  ReceiveRing ring;
  PeerTable peers;
  std::int32_t no_peer_on_send = 0;
  std::uint16_t largest_payload = 0;
  std::uint16_t largest_datagram = 0;  // largest payload that is stored
};

struct ReceivedRecord {
  sockaddr_in from = {};
  std::uint8_t type = 0;
  std::uint8_t channel = 0;
};

// The line for an acknowledgement that could not be written.
void LogAckWriteError(Environment& env, int rc);

class Engine {
 public:
  Engine(Environment& env, std::uint16_t retry_limit, std::uint64_t age_out_ms = kPeerAgeOutMs)
      : env_(env), retry_limit_(retry_limit), age_out_ms_(age_out_ms) {}
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Fills record k's tables; 0, or kErrOutOfMemory (logged).
  std::int32_t OpenRecord(int k, const sockaddr_in& local, int system_socket, std::uint16_t max_peers,
                          std::uint16_t largest_payload, std::uint16_t largest_datagram,
                          std::uint16_t window_slots, std::uint16_t records_per_peer,
                          std::int32_t no_peer_on_send);
  void CloseRecord(int k);
  SocketRecord& record(int k) { return records_[static_cast<std::size_t>(k)]; }
  bool InUse(int k) const {
    return k >= 0 && k < kMaxSockets && records_[static_cast<std::size_t>(k)].in_use;
  }

  // Queues a frame (channel 254: sends it at once). The send results above,
  // or for channel 254 the byte count sent or the socket error.
  int Send(int k, const sockaddr_in& to, const std::uint8_t* data, std::size_t length, std::uint8_t channel);

  // One datagram as read from socket k: `length` bytes of it are in `data`,
  // `full_length` is its size on the wire.
  void OnDatagram(int k, const sockaddr_in& from, const std::uint8_t* data, std::size_t length,
                  std::size_t full_length);
  // Frames were queued on socket k.
  void ServiceSends(int k);
  // The retransmit timer expired.
  void OnTimer();

  // The oldest stored datagram of socket k without its first six bytes: its
  // payload length, kRingEmpty, or 0 with *error kRecvBufferTooSmall (the
  // record stays).
  int Receive(int k, std::uint8_t* buffer, std::size_t size, ReceivedRecord* out, std::int32_t* error);
  bool RingEmpty(int k) { return record(k).ring.Empty(); }
  // The payload length of socket k's oldest stored datagram, or kRingEmpty.
  int FrontPayload(int k);

  std::uint16_t tick() const { return tick_; }
  bool timer_armed() const { return timer_armed_; }
  bool too_many_peers_logged() const { return too_many_logged_; }
  // Datagrams the receive rings had no room for since the start: a data
  // frame among them went unacknowledged, for its sender to send again.
  std::uint64_t refused_for_room() const { return refused_for_room_; }

 private:
  void HandleAck(int k, const sockaddr_in& from, const std::uint8_t* data, std::size_t length);
  void HandleNack(int k, const sockaddr_in& from, const std::uint8_t* data, std::size_t length);
  void ReceivePayload(int k, const sockaddr_in& from, const std::uint8_t* data, std::size_t length,
                      std::size_t full_length);
  bool StoreDatagram(int k, const sockaddr_in& from, const std::uint8_t* data, std::size_t length);
  void SendAck(int k, const sockaddr_in& to, std::uint8_t type, std::uint32_t sequence, std::uint8_t channel);
  void TransmitWindow(int k, int slot);
  // Every frame up to and including slot j is acknowledged.
  void AcknowledgeThrough(PeerTable& table, int slot, std::uint16_t j);
  void InitPeer(Peer& peer, const sockaddr_in& address);
  // table.Add, first ageing out idle peers when the table is full.
  int AddPeer(int k, const sockaddr_in& address);
  void AgeOutIdlePeers(int k);
  void Heard(Peer& peer) { peer.last_traffic_ms = env_.NowMs(); }
  void LogUnknownClient(const char* what, const sockaddr_in& from, std::uint32_t sequence,
                        const std::uint8_t* data, std::size_t length);

  Environment& env_;
  std::uint16_t retry_limit_;
  std::uint64_t age_out_ms_;
  SocketRecord records_[kMaxSockets];
  std::uint16_t tick_ = 0;
  bool timer_armed_ = false;
  bool too_many_logged_ = false;
  std::uint64_t refused_for_room_ = 0;
};

}  // namespace kvt::vorx::rudp

/*
 * Adds numbering, acknowledgement and resending to datagram traffic, with many peers sharing one
 * socket. Send frames a payload into the peer's transmit buffer and window, ServiceSends puts it
 * on the wire, and OnTimer resends it until an ACK or NACK moves the window head past it. Incoming
 * datagrams enter through OnDatagram, which sorts them by type byte; accepted payloads wait in the
 * socket's ReceiveRing until Receive takes them. PeerTable maps an address and port to a slot
 * number, and that number also indexes the send_pending and active flags that steer ServiceSends
 * and OnTimer. A record must be opened before traffic flows, while the tick count and the timer
 * are shared by every socket.
 */
#include "termproxy/transport/rudp_engine.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "platform/bytes.h"

namespace kvt::vorx::rudp {

namespace {

// The four octets in wire order and the port, for "%u.%u.%u.%u / %d".
struct Printable {
  unsigned o[4];
  int port;
};

Printable Print(const sockaddr_in& a) {
  const auto* b = reinterpret_cast<const std::uint8_t*>(&a.sin_addr.s_addr);
  return {{b[0], b[1], b[2], b[3]}, ntohs(a.sin_port)};
}

}  // namespace

// ---- Peer table ----------------------------------------------------------------

bool PeerTable::Create(std::uint16_t max_peers, std::uint16_t window_slots, std::uint32_t buffer_size) {
  // Starting from an empty table lets Create be called again on a table already in use, and means
  // a refused or failed call leaves no peers behind.
  Free();
  // A window keeps one slot open to tell full from empty, so n slots hold n - 1 frames and fewer
  // than two could hold none.
  if (max_peers == 0 || window_slots < 2) return false;
  try {
    peers_.resize(max_peers);
    for (Peer& p : peers_) {
      p.buffer.assign(buffer_size, 0);
      p.window.assign(window_slots, WindowSlot{});
    }
    free_chain_.resize(max_peers);
    send_pending_.assign(max_peers, 0);
    active_.assign(max_peers, 0);
  } catch (const std::bad_alloc&) {
    Free();
    return false;
  }
  // Free slots form a list threaded through free_chain_. With three peers it starts as {1, 2, 3}:
  // slot 0 leads to 1, 1 to 2, and 3, equal to max_peers, marks the end. Add therefore reads
  // free_head_ >= max_peers_ as a full table.
  for (std::uint32_t i = 0; i < max_peers; ++i) free_chain_[i] = i + 1;
  free_head_ = 0;
  max_peers_ = max_peers;
  window_slots_ = window_slots;
  buffer_size_ = buffer_size;
  return true;
}

void PeerTable::Free() {
  for (HashNode*& head : buckets_) {
    int walked = 0;
    while (head && walked++ <= kChainLimit) {
      HashNode* next = head->next;
      delete head;
      head = next;
    }
    head = nullptr;
  }
  peers_.clear();
  free_chain_.clear();
  send_pending_.clear();
  active_.clear();
  max_peers_ = 0;
  free_head_ = 0;
}

std::size_t PeerTable::Bucket(std::uint32_t address) {
  return reinterpret_cast<const std::uint8_t*>(&address)[3];  // the last octet
}

// Returns the slot for an exact address and port match, both compared in network order, or -1. A
// walk of more than kChainLimit nodes is treated as a looped chain and given up, so a damaged
// chain cannot hang the caller.
int PeerTable::Find(const sockaddr_in& address, Environment& env) const {
  if (peers_.empty()) return -1;
  int walked = 0;
  for (const HashNode* n = buckets_[Bucket(address.sin_addr.s_addr)]; n; n = n->next) {
    if (++walked > kChainLimit) {
      env.Log("~### RUDP deadlock 2\r\n", kLogFatal);
      return -1;
    }
    if (n->address == address.sin_addr.s_addr && n->port == address.sin_port) return n->slot;
  }
  return -1;
}

// A slot is in use only if a hash node points to it. The bucket comes from the address kept in the
// peer, so that address must stay the one passed to Add; a freed slot still holds its old address
// but has no node.
bool PeerTable::Linked(int slot, Environment& env) const {
  if (slot < 0 || slot >= max_peers_) return false;
  const Peer& p = peers_[static_cast<std::size_t>(slot)];
  int walked = 0;
  for (const HashNode* n = buckets_[Bucket(p.address.sin_addr.s_addr)]; n; n = n->next) {
    if (++walked > kChainLimit) {
      env.Log("~### RUDP deadlock 3\r\n", kLogFatal);
      return false;
    }
    if (n->slot == slot) return true;
  }
  return false;
}

// Takes the first free slot and links it under the address. It does not look for an existing
// entry, so callers run Find first or remove the old one. Only the address and the two flags are
// set here; the window, buffer positions and sequence numbers are stale until InitPeer runs.
int PeerTable::Add(const sockaddr_in& address, Environment& env, bool* too_many_logged) {
  if (peers_.empty()) return -1;
  if (free_head_ >= max_peers_) {
    if (!*too_many_logged) {
      *too_many_logged = true;
      env.Log("~RUDP: Number of IP clients is greater than maximum.\r\n", kLogWarning);
    }
    return -1;
  }
  HashNode*& head = buckets_[Bucket(address.sin_addr.s_addr)];
  int walked = 0;
  for (const HashNode* n = head; n; n = n->next) {
    if (++walked > kChainLimit) {
      env.Log("~### RUDP deadlock 4\r\n", kLogFatal);
      return -1;
    }
  }
  // The node is allocated before the free list or the chain is touched, so a failed allocation
  // leaves the table as it was.
  auto* node = new (std::nothrow) HashNode;
  if (!node) {
    env.LogOnce("~RUDP: Unable to allocate hash table element.\r\n");
    return -1;
  }
  const std::uint32_t slot = free_head_;
  node->address = address.sin_addr.s_addr;
  node->port = address.sin_port;
  node->slot = static_cast<std::uint16_t>(slot);
  node->next = head;
  head = node;
  free_head_ = free_chain_[slot];
  send_pending_[slot] = 0;
  active_[slot] = 0;
  peers_[slot].address = address;
  return static_cast<int>(slot);
}

// Unlinks the node and returns the slot to the free list. The peer's buffer and window stay
// allocated for the next owner, and a slot with no node is left alone, so a second Remove does not
// put it on the free list twice.
void PeerTable::Remove(int slot, Environment& env) {
  if (slot < 0 || slot >= max_peers_) return;
  const std::size_t s = static_cast<std::size_t>(slot);
  HashNode** link = &buckets_[Bucket(peers_[s].address.sin_addr.s_addr)];
  int walked = 0;
  while (*link && (*link)->slot != slot) {
    if (++walked > kChainLimit) {
      env.Log("~### RUDP deadlock 1\r\n", kLogFatal);
      return;
    }
    link = &(*link)->next;
  }
  if (!*link) return;
  HashNode* node = *link;
  *link = node->next;
  delete node;
  // The freed slot goes to the front of the list, so an Add straight after a Remove gets the same
  // slot back.
  free_chain_[s] = free_head_;
  free_head_ = static_cast<std::uint32_t>(slot);
  // Nothing of the old peer may go out to whoever takes the slot next.
  send_pending_[s] = 0;
  active_[s] = 0;
}

// The n <= max_peers_ test ends the walk even if a chain loops, since a sound table never holds
// more nodes than slots.
int PeerTable::count() const {
  int n = 0;
  for (const HashNode* head : buckets_) {
    for (const HashNode* node = head; node && n <= max_peers_; node = node->next) ++n;
  }
  return n;
}

// ---- Receive ring ----------------------------------------------------------------

bool ReceiveRing::Create(std::size_t largest_datagram, std::size_t records) {
  Free();
  try {
    // Room for the given number of datagrams of the largest size. Shorter ones take only what they
    // need, so more of them fit.
    bytes_.assign((largest_datagram + kRecordHeader) * records + 1, 0);
  } catch (const std::bad_alloc&) {
    return false;
  }
  largest_ = largest_datagram;
  return true;
}

void ReceiveRing::Free() {
  bytes_.clear();
  bytes_.shrink_to_fit();
  read_ = write_ = 0;
  wrap_ = kNoWrap;
}

// Appends one record: a two-byte length, the sender's address, then the datagram. A record is
// never split across the end of the ring, so Front can hand out one contiguous pointer. Returns
// false, changing no stored record, when the datagram is empty, too long or finds no room.
bool ReceiveRing::Store(const sockaddr_in& from, const std::uint8_t* datagram, std::size_t length) {
  if (bytes_.empty() || length == 0 || length > largest_) return false;
  if (Empty()) read_ = write_ = 0;  // the whole ring is free: start at its beginning
  const std::size_t need = kRecordHeader + length;
  std::size_t at = 0;
  if (write_ >= read_) {
    if (bytes_.size() - write_ >= need) {
      at = write_;
    } else if (read_ > need) {
      // wrap_ marks where the records at the high end stop. With 100 bytes, read_ at 60, write_ at
      // 90 and a need of 20, only 10 bytes remain, so wrap_ becomes 90 and the record goes to 0,
      // leaving write_ at 20. The room tests use > rather than >= so that write_ stays below read_
      // while wrapped; if they met, the next Store would take the ring for unwrapped.
      wrap_ = write_;
      at = 0;
    } else {
      return false;
    }
  } else if (read_ - write_ > need) {
    at = write_;
  } else {
    return false;
  }
  const auto len16 = static_cast<std::uint16_t>(length);
  std::memcpy(&bytes_[at], &len16, 2);
  std::memcpy(&bytes_[at + 2], &from, sizeof from);
  std::memcpy(&bytes_[at + kRecordHeader], datagram, length);
  write_ = at + need;
  return true;
}

// The returned pointer leads into the ring and holds until Pop, so the caller must copy what it
// needs first. Length and address are copied out with memcpy because records start at any byte
// offset.
const std::uint8_t* ReceiveRing::Front(std::size_t* length, sockaddr_in* from) {
  if (Empty()) return nullptr;
  std::uint16_t len16 = 0;
  std::memcpy(&len16, &bytes_[read_], 2);
  std::memcpy(from, &bytes_[read_ + 2], sizeof *from);
  *length = len16;
  return &bytes_[read_ + kRecordHeader];
}

void ReceiveRing::Pop() {
  if (Empty()) return;
  std::uint16_t len16 = 0;
  std::memcpy(&len16, &bytes_[read_], 2);
  read_ += kRecordHeader + len16;
  // The last record before the wrap has been read, so reading goes on at 0, where Store put the
  // next one.
  if (read_ == wrap_) {
    read_ = 0;
    wrap_ = kNoWrap;
  }
  if (Empty()) {
    read_ = write_ = 0;
    wrap_ = kNoWrap;
  }
}

// ---- Engine ------------------------------------------------------------------------

std::int32_t Engine::OpenRecord(int k, const sockaddr_in& local, int system_socket, std::uint16_t max_peers,
                                std::uint16_t largest_payload, std::uint16_t largest_datagram,
                                std::uint16_t window_slots, std::uint16_t records_per_peer,
                                std::int32_t no_peer_on_send) {
  // The record is marked in use only as the last step, after both allocations succeed. If the peer
  // table fails, the ring made before it is freed again.
  SocketRecord& r = record(k);
  r.local = local;
  r.local_address = local.sin_addr.s_addr;
  r.system_socket = system_socket;
  r.no_peer_on_send = no_peer_on_send;
  // A zero for either count gives zero records and is reported as out of memory too.
  const std::size_t records = static_cast<std::size_t>(max_peers) * records_per_peer;
  if (records == 0 || !r.ring.Create(largest_datagram + kHeaderSize, records)) {
    env_.Log("~RUDP: Out of memory Initializing Receive data.\r\n", kLogInfo);
    return kErrOutOfMemory;
  }
  // One firmware block must fit whatever the window.
  const std::uint32_t buffer_size =
      std::max<std::uint32_t>((largest_payload + kHeaderSize) * std::uint32_t{window_slots} + 1,
                              kFirmwarePayloadLimit + kHeaderSize + 1);
  if (!r.peers.Create(max_peers, window_slots, buffer_size)) {
    r.ring.Free();
    env_.Log("~RUDP: Out of memory allocating transmit buffer\r\n", kLogInfo);
    return kErrOutOfMemory;
  }
  r.largest_payload = largest_payload;
  r.largest_datagram = largest_datagram;
  r.in_use = 1;
  return 0;
}

void Engine::CloseRecord(int k) {
  if (!InUse(k)) return;
  SocketRecord& r = record(k);
  r.peers.Free();
  r.ring.Free();
  r.in_use = 0;
}

// Starts a conversation from nothing: empty window, empty buffer and fresh sequence numbers.
// Masking with 0x7FFF keeps the starting numbers within 0 to 32767. base remembers the first
// number expected from this peer, so old duplicates can be told from unknown numbers.
void Engine::InitPeer(Peer& peer, const sockaddr_in& address) {
  peer.front = peer.back = 0;
  peer.head = peer.tail = 0;
  peer.retries = 0;
  peer.last_nacked = kResetSequence;
  peer.address = address;
  for (WindowSlot& s : peer.window) s = WindowSlot{};
  Heard(peer);
  peer.next_sequence = env_.Random() & 0x7FFF;
  peer.expected = peer.base = env_.Random() & 0x7FFF;
}

// Idle peers are looked for only when the table is full, since that scan visits every slot. The
// result is still -1 if none could be removed, and a new slot needs InitPeer before use.
int Engine::AddPeer(int k, const sockaddr_in& address) {
  PeerTable& table = record(k).peers;
  if (table.created() && table.free_head() >= table.max_peers()) AgeOutIdlePeers(k);
  return table.Add(address, env_, &too_many_logged_);
}

void Engine::AgeOutIdlePeers(int k) {
  PeerTable& table = record(k).peers;
  const std::uint64_t now = env_.NowMs();
  int aged = 0;
  for (int slot = 0; slot < table.max_peers(); ++slot) {
    Peer& p = table.peer(slot);
    // Unused slots keep old traffic times and would look idle, so Linked rules them out. The cheap
    // time test comes first to avoid most chain walks.
    if (now - p.last_traffic_ms < age_out_ms_ || !table.Linked(slot, env_)) continue;
    if (env_.HeldBySet(k, p.address)) continue;
    table.Remove(slot, env_);
    ++aged;
  }
  if (aged == 0) return;
  char text[96];
  std::snprintf(text, sizeof text, "~RUDP: %d idle peers aged out.\r\n", aged);
  env_.Log(text, kLogInfo);
}

// Unreliable payloads go out at once, without peer, window or resend, and return the bytes sent or
// the socket error. All others are only queued here and return kSendQueued; ServiceSends transmits
// them later. A null data pointer is accepted only with a zero length.
int Engine::Send(int k, const sockaddr_in& to, const std::uint8_t* data, std::size_t length,
                 std::uint8_t channel) {
  if (!InUse(k)) return kSendBadSocket;
  SocketRecord& r = record(k);
  const std::size_t limit = channel == kChannelFirmware || channel == kChannelUnreliable
                                ? kFirmwarePayloadLimit
                                : r.largest_payload;
  if ((!data && length != 0) || length > limit) return kSendNoRoom;

  if (channel == kChannelUnreliable) {
    std::uint8_t frame[kUnreliableHeaderSize + kFirmwarePayloadLimit];
    bytes::WriteBe32(frame, kResetSequence);
    if (length) std::memcpy(frame + kUnreliableHeaderSize, data, length);
    const int rc = env_.SendDatagram(k, to, frame, kUnreliableHeaderSize + length);
    env_.SocketWritten();
    if (rc != 0) {
      char text[96];
      std::snprintf(text, sizeof text, "~RUDP: Error %d on socket write (RUDPsend).\r\n", rc);
      env_.LogOnce(text);
      return rc;
    }
    return static_cast<int>(kUnreliableHeaderSize + length);
  }

  PeerTable& table = r.peers;
  int slot = table.Find(to, env_);
  if (slot < 0) {
    // With no_peer_on_send set, a peer must already be known; otherwise the first send creates it.
    if (r.no_peer_on_send) return kSendUnknownPeer;
    slot = AddPeer(k, to);
    if (slot < 0) return kSendAddPeerFailed;
    InitPeer(table.peer(slot), to);
  }
  Peer& p = table.peer(slot);
  const std::uint16_t n = table.window_slots();
  // head == tail means an empty window, so the last open slot must not be filled, or a full window
  // would look empty.
  if ((p.tail + 1) % n == p.head) return kSendWindowFull;

  const std::uint32_t frame_length = static_cast<std::uint32_t>(length + kHeaderSize);
  const std::uint32_t size = table.buffer_size();
  std::uint32_t at = 0;
  // The buffer is a ring of whole frames between front and back. With size 100, front 50 and back
  // 90, a 20-byte frame would end at 110, so it goes to 0 and back becomes 20. The next one fits
  // at 20 to 39, but a third would end at 60, past front, and is refused. The strict comparisons
  // keep back from catching up with front while frames are queued.
  if (p.back + frame_length < size) {
    if (p.front > p.back && p.back + frame_length >= p.front) return kSendNoRoom;
    at = p.back;
  } else {
    // Going back to 0 is possible only while nothing lies between 0 and back.
    if (p.front > p.back || frame_length >= p.front) {
      char text[128];
      std::snprintf(text, sizeof text, "~RUDP Tx Buffer Overflow: front=%d , back=%d ,buffsize=%d/r/n",
                    static_cast<int>(p.front), static_cast<int>(p.back), static_cast<int>(size));
      env_.LogOnce(text);
      return kSendNoRoom;
    }
    at = 0;
  }
  WindowSlot& s = p.window[p.tail];
  s.sequence = p.next_sequence;
  s.sent = 0;
  s.start = at;
  // end is the last byte of the frame, not one past it: a 30-byte frame at 20 has end 49, and
  // TransmitWindow adds the 1 back.
  s.end = at + frame_length - 1;
  std::uint8_t* frame = &p.buffer[at];
  bytes::WriteBe32(frame, s.sequence);
  frame[4] = kTypeData;
  frame[5] = channel;
  if (length) std::memcpy(frame + kHeaderSize, data, length);
  p.back = at + frame_length;
  p.tail = static_cast<std::uint16_t>((p.tail + 1) % n);
  // While the number is kResetSequence it stays put, so every frame queued meanwhile carries the
  // reset mark until a NACK tells HandleNack how to number them.
  if (p.next_sequence != kResetSequence) ++p.next_sequence;

  if (!table.Linked(slot, env_)) return kSendPeerMissing;
  table.send_pending(slot) = 1;
  return kSendQueued;
}

void Engine::OnDatagram(int k, const sockaddr_in& from, const std::uint8_t* data, std::size_t length,
                        std::size_t full_length) {
  if (!InUse(k)) return;
  // length is what was read into data and full_length the datagram's real size. The handlers read
  // the sequence, type and channel bytes unchecked and subtract kHeaderSize, so shorter input must
  // stop here.
  if (full_length < kHeaderSize || length < kHeaderSize) {
    char text[96];
    std::snprintf(text, sizeof text, "~RUDP: Received runt packet (size = %d) from socket: %d\r\n",
                  static_cast<int>(full_length), record(k).system_socket);
    env_.Log(text, kLogInfo);
    return;
  }
  switch (data[4]) {
    case kTypeNack:
      HandleNack(k, from, data, length);
      break;
    case kTypeAck:
      HandleAck(k, from, data, length);
      break;
    default:
      ReceivePayload(k, from, data, length, full_length);
      break;
  }
}

void Engine::LogUnknownClient(const char* what, const sockaddr_in& from, std::uint32_t sequence,
                              const std::uint8_t* data, std::size_t length) {
  // An acknowledgement is read into ten bytes; the line shows twelve.
  std::uint8_t b[12] = {};
  const std::size_t read = std::min<std::size_t>(length, 10);
  std::memcpy(b, data, read);
  const Printable a = Print(from);
  char text[256];
  std::snprintf(
      text, sizeof text,
      "~RUDP: %s received from unknown client at %d.%d.%d.%d:%d, Sequence %d: len: %d data: %02x %02x "
      "%02x %02x %02x %02x %02x %02x %02x %02x %02x %02x\r\n",
      what, a.o[0], a.o[1], a.o[2], a.o[3], a.port, static_cast<int>(sequence), static_cast<int>(read), b[0],
      b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11]);
  env_.LogOnce(text);
}

// Acknowledgement is cumulative: slot j and everything before it is done. With 8 slots, head 6,
// tail 2 and j = 7, head becomes 0 and front moves to that frame's start, freeing the buffer space
// of slots 6 and 7.
void Engine::AcknowledgeThrough(PeerTable& table, int slot, std::uint16_t j) {
  Peer& p = table.peer(slot);
  p.head = static_cast<std::uint16_t>((j + 1) % table.window_slots());
  // Nothing is outstanding, so the timer can skip this peer, and the next frame gets the whole
  // buffer from 0.
  if (p.head == p.tail) {
    table.active(slot) = 0;
    p.front = p.back = 0;
    p.head = p.tail = 0;
  } else {
    p.front = p.window[p.head].start;
  }
}

void Engine::HandleAck(int k, const sockaddr_in& from, const std::uint8_t* data, std::size_t length) {
  env_.SocketRead();
  const std::uint32_t sequence = bytes::ReadBe32(data);
  PeerTable& table = record(k).peers;
  const int slot = table.Find(from, env_);
  if (slot < 0) {
    LogUnknownClient("Ack", from, sequence, data, length);
    return;
  }
  Peer& p = table.peer(slot);
  Heard(p);
  const std::uint16_t n = table.window_slots();
  // Only numbers still in the window count. A repeated or late ACK matches nothing and changes
  // nothing.
  for (std::uint16_t i = p.head; i != p.tail; i = static_cast<std::uint16_t>((i + 1) % n)) {
    if (p.window[i].sequence == sequence) {
      AcknowledgeThrough(table, slot, i);
      return;
    }
  }
}

// A NACK names the next frame the receiver wants, so it also confirms all frames before it. With
// 100 to 104 queued, a NACK for 102 drops 100 and 101 and sends 102, 103 and 104 again.
void Engine::HandleNack(int k, const sockaddr_in& from, const std::uint8_t* data, std::size_t length) {
  env_.SocketRead();
  const std::uint32_t sequence = bytes::ReadBe32(data);
  PeerTable& table = record(k).peers;
  const int slot = table.Find(from, env_);
  if (slot < 0) {
    LogUnknownClient("NACK", from, sequence, data, length);
    return;
  }
  Peer& p = table.peer(slot);
  Heard(p);
  const std::uint16_t n = table.window_slots();
  if (p.next_sequence == kResetSequence) {
    // A sender that started with a reset learns its numbering: what it has
    // queued is numbered from the receiver's expected value on.
    std::uint32_t next = sequence;
    // A NACK for 500 with three frames queued numbers them 500, 501 and 502 and leaves
    // next_sequence at 503. The number must also be rewritten in the buffer, because that copy is
    // what goes on the wire.
    for (std::uint16_t i = p.head; i != p.tail; i = static_cast<std::uint16_t>((i + 1) % n)) {
      WindowSlot& s = p.window[i];
      s.sequence = next++;
      bytes::WriteBe32(&p.buffer[s.start], s.sequence);
      s.sent = 0;
    }
    p.next_sequence = next;
    TransmitWindow(k, slot);
    return;
  }
  for (std::uint16_t j = p.head; j != p.tail; j = static_cast<std::uint16_t>((j + 1) % n)) {
    if (p.window[j].sequence != sequence) continue;
    if (j != p.head) {
      p.head = j;
      p.front = p.window[j].start;
    }
    // TransmitWindow skips slots marked sent, so clearing the mark is what makes them go out
    // again.
    for (std::uint16_t i = j; i != p.tail; i = static_cast<std::uint16_t>((i + 1) % n)) p.window[i].sent = 0;
    TransmitWindow(k, slot);
    return;
  }
}

bool Engine::StoreDatagram(int k, const sockaddr_in& from, const std::uint8_t* data, std::size_t length) {
  if (!record(k).ring.Store(from, data, length)) {
    ++refused_for_room_;
    return false;
  }
  env_.Stored(k);
  return true;
}

void Engine::ReceivePayload(int k, const sockaddr_in& from, const std::uint8_t* data, std::size_t length,
                            std::size_t full_length) {
  env_.SocketRead();
  SocketRecord& r = record(k);
  // True only if the whole datagram was read and its payload is within the socket's limit; a
  // cut-off datagram must not be passed up as complete.
  const bool fits = full_length == length && full_length - kHeaderSize <= r.largest_datagram;
  const std::uint32_t sequence = bytes::ReadBe32(data);

  if (data[4] != kTypeData) {
    std::uint8_t raw[kHeaderSize + kFirmwarePayloadLimit];
    // A socket opened for larger datagrams still copies no more than fits here.
    if (!fits || length > sizeof raw) {
      env_.LogOnce("~RUDP: Rx Oversize packet.\r\n");
      return;
    }
    if (full_length == kHeaderSize) return;  // nothing to hand up
    std::memcpy(raw, data, length);
    // The stored copy gets kChannelRaw in the channel byte, so the reader of the ring can tell it
    // from sequenced data. Raw datagrams need no known peer.
    raw[5] = kChannelRaw;
    StoreDatagram(k, from, raw, length);  // raw datagrams are not acknowledged: no room, no datagram
    return;
  }

  const std::uint8_t channel = data[5];
  PeerTable& table = r.peers;
  int slot = table.Find(from, env_);
  if (slot < 0) {
    // Only a reset may open a conversation; other numbers from a stranger are dropped without an
    // answer.
    if (sequence != kResetSequence) return;
    slot = AddPeer(k, from);
    if (slot < 0) return;
    Peer& p = table.peer(slot);
    InitPeer(p, from);
    const Printable a = Print(from);
    char text[96];
    std::snprintf(text, sizeof text, "~RUDP: %u.%u.%u.%u / %d has reset.\r\n", a.o[0], a.o[1], a.o[2], a.o[3],
                  a.port);
    env_.Log(text, kLogInfo);
    // The reset's payload is not kept. The NACK gives the sender the number to start from, and the
    // sender then repeats its data under that number.
    SendAck(k, from, kTypeNack, p.expected, channel);
    return;
  }

  Peer& p = table.peer(slot);
  Heard(p);
  // With base 100 and expected 105, frame 105 is accepted, 103 is a duplicate and is only
  // acknowledged again in case the first ACK was lost, and 107 shows a gap and draws a NACK for
  // 105.
  if (sequence == p.expected) {
    // Only what is kept is acknowledged; the set sends the rest again.
    if (!fits) {
      env_.LogOnce("~RUDP: Rx Oversize packet.\r\n");
      return;
    }
    // Storing comes before the ACK. If the ring is full, no ACK goes out and expected stays, so
    // the resent frame is accepted later. A frame without payload is acknowledged but not stored.
    if (full_length > kHeaderSize && !StoreDatagram(k, from, data, length)) return;
    SendAck(k, from, kTypeAck, sequence, channel);
    ++p.expected;
    p.retries = 0;
  } else if (sequence < p.expected && sequence >= p.base) {
    SendAck(k, from, kTypeAck, sequence, channel);
  } else if (sequence == kResetSequence) {
    // base is saved because InitPeer draws new random numbers. Putting it back gives a repeated
    // reset the same starting number as the first one, so both replies agree.
    const std::uint32_t base = p.base;
    table.Remove(slot, env_);
    slot = table.Add(from, env_, &too_many_logged_);
    if (slot < 0) {
      env_.LogOnce("~RUDP: Unable to create data table element.\r\n");
      return;
    }
    Peer& fresh = table.peer(slot);
    InitPeer(fresh, from);
    fresh.expected = fresh.base = base;
    const Printable a = Print(from);
    char text[96];
    std::snprintf(text, sizeof text, "~RUDP: %u.%u.%u.%u / %d has re-reset.\r\n", a.o[0], a.o[1], a.o[2],
                  a.o[3], a.port);
    env_.Log(text, kLogInfo);
    SendAck(k, from, kTypeNack, fresh.expected, channel);
  } else if (p.expected != p.last_nacked) {
    // Each gap is reported once: after 107 drew a NACK for 105, frame 108 stays unanswered.
    // Otherwise every frame behind the gap would make the sender repeat its whole window.
    p.last_nacked = p.expected;
    SendAck(k, from, kTypeNack, p.expected, channel);
  }
}

// The reply is a bare header, laid out like a data frame's. A write error is only logged, since
// the peer's resend brings another chance to answer.
void Engine::SendAck(int k, const sockaddr_in& to, std::uint8_t type, std::uint32_t sequence,
                     std::uint8_t channel) {
  std::uint8_t frame[kHeaderSize];
  bytes::WriteBe32(frame, sequence);
  frame[4] = type;
  frame[5] = channel;
  const int rc = env_.SendAcknowledgement(k, to, frame, sizeof frame);
  env_.SocketWritten();
  if (rc != 0) LogAckWriteError(env_, rc);
}

void LogAckWriteError(Environment& env, int rc) {
  char text[64];
  std::snprintf(text, sizeof text, "~RUDP: Error %d on socket write.\r\n", rc);
  env.LogOnce(text);
}

void Engine::ServiceSends(int k) {
  if (!InUse(k)) return;
  PeerTable& table = record(k).peers;
  for (int slot = 0; slot < table.max_peers(); ++slot) {
    if (table.send_pending(slot) != 1) continue;
    TransmitWindow(k, slot);
    table.send_pending(slot) = 0;
    // From here on OnTimer watches the slot, until AcknowledgeThrough empties the window or the
    // peer is removed.
    table.active(slot) = 1;
  }
}

// Sends the unsent frames from head to tail, oldest first. The first socket error stops the loop,
// so that frame and the later ones stay unsent and keep their order for the next call.
void Engine::TransmitWindow(int k, int slot) {
  PeerTable& table = record(k).peers;
  Peer& p = table.peer(slot);
  const std::uint16_t n = table.window_slots();
  for (std::uint16_t i = p.head; i != p.tail; i = static_cast<std::uint16_t>((i + 1) % n)) {
    WindowSlot& s = p.window[i];
    if (s.sent) continue;
    int rc = env_.SendDatagram(k, p.address, &p.buffer[s.start], s.end - s.start + 1);
    if (rc != 0) {
      char text[64];
      std::snprintf(text, sizeof text, "~RUDP: Socket error on payload send: %d\r\n", rc);
      env_.LogOnce(text);
      break;
    }
    s.sent = 1;
    Heard(p);
    s.due = static_cast<std::uint16_t>((tick_ + kDueTicks) % 65535);
    // One timer serves all sockets and peers, so it is started only if it is not already running.
    if (!timer_armed_) {
      rc = env_.ArmTimer();
      if (rc != 0) {
        char text[96];
        std::snprintf(text, sizeof text,
                      "~RUDP: Error setting timer: %d, packet enroute with NO TIMER ACTIVE\r\n", rc);
        env_.LogOnce(text);
        break;
      }
      timer_armed_ = true;
    }
  }
  env_.SocketWritten();
}

void Engine::OnTimer() {
  tick_ = tick_ == 0xFFFF ? 0 : static_cast<std::uint16_t>(tick_ + 1);
  bool any_active = false;
  for (int k = 0; k < kMaxSockets; ++k) {
    if (!InUse(k)) continue;
    PeerTable& table = record(k).peers;
    const std::uint16_t n = table.window_slots();
    for (int slot = 0; slot < table.max_peers(); ++slot) {
      if (!table.active(slot)) continue;
      any_active = true;
      Peer& p = table.peer(slot);
      // Only the oldest frame's due tick is checked, because a receiver cannot accept later frames
      // before that one.
      if (p.head == p.tail || p.window[p.head].due != tick_) continue;
      // With retry_limit_ at 3 and retries at 0, the first two expiries resend the window and the
      // third removes the peer along with everything queued for it.
      if (++p.retries == retry_limit_) {
        const Printable a = Print(p.address);
        char text[96];
        std::snprintf(text, sizeof text, "*** %u.%u.%u.%u / %d not responding.\r\n", a.o[0], a.o[1], a.o[2],
                      a.o[3], a.port);
        env_.Log(text, kLogInfo);
        table.Remove(slot, env_);
        table.active(slot) = 0;
        continue;
      }
      for (std::uint16_t i = p.head; i != p.tail; i = static_cast<std::uint16_t>((i + 1) % n))
        p.window[i].sent = 0;
      TransmitWindow(k, slot);
    }
  }
  // The timer is armed anew after each tick for as long as some slot was active, and stopped
  // otherwise. If arming fails, clearing timer_armed_ lets the next TransmitWindow try again.
  if (any_active) {
    if (int rc = env_.ArmTimer(); rc != 0) {
      char text[64];
      std::snprintf(text, sizeof text, "~RUDP: Unable to set timer: %d\r\n", rc);
      env_.LogOnce(text);
      timer_armed_ = false;
    } else {
      timer_armed_ = true;
    }
  } else {
    env_.CancelTimer();
    timer_armed_ = false;
  }
}

// Gives the payload size of the next record without removing it, so a caller can provide a large
// enough buffer for Receive.
int Engine::FrontPayload(int k) {
  std::size_t length = 0;
  sockaddr_in from{};
  if (!record(k).ring.Front(&length, &from)) return kRingEmpty;
  return static_cast<int>(length - kHeaderSize);
}

int Engine::Receive(int k, std::uint8_t* buffer, std::size_t size, ReceivedRecord* out, std::int32_t* error) {
  ReceiveRing& ring = record(k).ring;
  std::size_t length = 0;
  const std::uint8_t* datagram = ring.Front(&length, &out->from);
  if (!datagram) return kRingEmpty;
  const std::size_t payload = length - kHeaderSize;
  // The record stays in the ring, so the caller can try again with a larger buffer. Stored
  // payloads hold at least one byte, so a return of 0 always means this error, and error is
  // written only here.
  if (payload > size) {
    env_.LogOnce("~RUDP: Client supplied buffer that is too small to store packet!\r\n");
    *error = kRecvBufferTooSmall;
    return 0;
  }
  // datagram points into the ring, so the payload, type and channel are all copied out before Pop
  // releases the record.
  std::memcpy(buffer, datagram + kHeaderSize, payload);
  out->type = datagram[4];
  out->channel = datagram[5];
  ring.Pop();
  return static_cast<int>(payload);
}

}  // namespace kvt::vorx::rudp

/*
 * Runs emulated sets against a server over UDP. One farm thread polls the sockets of its sets,
 * hands each datagram to the owning set and runs the timers. In a set, numbered data is put in
 * order and acknowledged, then delivered to the screen, the voice side, the loader and the
 * scripted answers; what the set sends waits in a queue until the server acknowledges it. The
 * farm's mutex guards this state: methods ending in Locked expect it held, and the public ones
 * take it where they need it. A set is opened by the farm's Add and stays silent until Boot.
 */
#include "sim/ipset.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/bytes.h"

namespace kvt::sim {

namespace {

// On the wire, the sequence number of a reset frame. In next_sequence_ it means that the reset is
// still unanswered, and in last_nacked_ that no gap has been reported.
constexpr std::uint32_t kReset = 0xFFFFFFFF;
// Frame types, the fifth byte of a frame: it follows the four-byte sequence number and comes
// before the channel byte.
constexpr std::uint8_t kNack = 0;
constexpr std::uint8_t kAck = 1;
constexpr std::uint8_t kData = 2;
// A local label for the record only; datagrams of the unreliable form carry no channel byte.
constexpr std::uint8_t kUnreliableChannel = 254;
constexpr std::size_t kMaxDatagram = 2048;

// The address is in network order already, as ParseAddress returns it, while the port is in host
// order.
sockaddr_in Endpoint(std::uint32_t address, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = address;
  a.sin_port = htons(port);
  return a;
}

// Port 0 lets the system choose, and getsockname then puts the real port in *local. On failure the
// result is -1, *error is set and no descriptor stays open.
int BoundSocket(std::uint32_t address, std::uint16_t port, sockaddr_in* local, err::Code* error) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = err::LastError();
    return -1;
  }
  sockaddr_in a = Endpoint(address, port);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    *error = err::LastError();
    ::close(fd);
    return -1;
  }
  // Many sets share the machine with the server: give bursts some room.
  int size = 1 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  if (local) *local = a;
  return fd;
}

}  // namespace

std::uint32_t ParseAddress(const std::string& text) {
  in_addr a{};
  return ::inet_pton(AF_INET, text.c_str(), &a) == 1 ? a.s_addr : 0;
}

// Clears *out first, so a caller can use one buffer for several texts, as the key command does.
bool ParseHex(const std::string& text, Bytes* out) {
  out->clear();
  return bytes::ParseHex(text, out, bytes::Blanks::kAnywhere);
}

std::string Hex(const Bytes& data) { return bytes::Hex(data); }

// ---- One set ---------------------------------------------------------------------

IpSet::IpSet(IpSetFarm& farm, IpSetOptions options) : farm_(farm), options_(std::move(options)) {
  // The version answer copies seven bytes from this string, so it is cut or filled to that length:
  // "1234" becomes "1234000".
  if (options_.fw_version.size() != 7) options_.fw_version.resize(7, '0');
  // Without an inside address of its own, the set announces the one it is bound to.
  if (options_.private_address.empty()) options_.private_address = options_.address;
  index_ = options_.index;
}

IpSet::~IpSet() { CloseSockets(); }

// Opens the transport socket alone; the voice sockets come when the server asks for a port
// mapping.
err::Code IpSet::Open() {
  const bool any = options_.address == "0.0.0.0";
  const std::uint32_t address = any ? 0 : ParseAddress(options_.address);
  const std::uint32_t server = ParseAddress(options_.server_address);
  if ((!any && address == 0) || server == 0) return err::kInvalidParameter;
  server_ = Endpoint(server, options_.server_port);
  err::Code rc = 0;
  fd_ = BoundSocket(address, options_.port, &local_, &rc);
  return fd_ < 0 ? rc : 0;
}

// The -1 marks a closed socket, so a second call does nothing.
void IpSet::CloseSockets() {
  for (int* fd : {&fd_, &rtp_fd_, &rtcp_fd_, &rtp_mapped_fd_, &rtcp_mapped_fd_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

// Needs no lock: Open fills local_ before Add hands out the set.
sockaddr_in IpSet::address() const { return local_; }

int IpSet::index() const {
  std::lock_guard lock(farm_.mutex_);
  return index_;
}

bool IpSet::connected() const {
  std::lock_guard lock(farm_.mutex_);
  return next_sequence_ != kReset;
}

void IpSet::Boot() {
  std::lock_guard lock(farm_.mutex_);
  BootLocked();
  farm_.Changed();
}

void IpSet::SendMessages(const Bytes& messages) {
  std::lock_guard lock(farm_.mutex_);
  Bytes payload = PrefixLocked();
  payload.insert(payload.end(), messages.begin(), messages.end());
  QueueLocked(payload, 1);
  // QueueLocked has already sent what the window allows. The wake makes Loop work out its wait
  // again, since a retransmission may now be due sooner.
  farm_.Wake();
}

// Bit 0x40 marks a press and the low six bits are the key: key 5 goes out as 99 04 00 45 when
// pressed and 99 04 00 05 when released.
void IpSet::PressKey(std::uint8_t key) { SendMessages({0x99, 0x04, 0x00, static_cast<std::uint8_t>(0x40 | (key & 0x3F))}); }

void IpSet::ReleaseKey(std::uint8_t key) { SendMessages({0x99, 0x04, 0x00, static_cast<std::uint8_t>(key & 0x3F)}); }

void IpSet::Key(std::uint8_t key) {
  PressKey(key);
  ReleaseKey(key);
}

// A copy, so the caller can read it while the thread goes on changing the original.
SetScreen IpSet::screen() const {
  std::lock_guard lock(farm_.mutex_);
  return screen_;
}

VoiceReport IpSet::voice() const {
  std::lock_guard lock(farm_.mutex_);
  return voice_.report();
}

// All zero until a port mapping has opened the RTP socket.
sockaddr_in IpSet::voice_address() const {
  std::lock_guard lock(farm_.mutex_);
  sockaddr_in a{};
  socklen_t length = sizeof a;
  if (rtp_fd_ >= 0) ::getsockname(rtp_fd_, reinterpret_cast<sockaddr*>(&a), &length);
  return a;
}

void IpSet::SendPayload(const Bytes& payload, std::uint8_t channel) {
  std::lock_guard lock(farm_.mutex_);
  QueueLocked(payload, channel);
  farm_.Wake();
}

// Goes round the queue: the bytes get no header, are never sent again and are not held back by
// quiet, though loss-out still applies.
void IpSet::SendRaw(const Bytes& datagram) {
  std::lock_guard lock(farm_.mutex_);
  if (fd_ >= 0) SendDatagramLocked(fd_, server_, datagram);
}

// The mark waits for the next payload queued once the server has answered the reset; a boot clears
// it.
void IpSet::SkipSequence() {
  std::lock_guard lock(farm_.mutex_);
  skip_next_ = true;
}

void IpSet::SetMisbehaviour(const Misbehaviour& m) {
  std::lock_guard lock(farm_.mutex_);
  misbehaviour_ = m;
}

Misbehaviour IpSet::misbehaviour() const {
  std::lock_guard lock(farm_.mutex_);
  return misbehaviour_;
}

std::vector<ReceivedDatagram> IpSet::Received(std::size_t from) const {
  std::lock_guard lock(farm_.mutex_);
  if (from >= received_.size()) return {};
  return {received_.begin() + static_cast<std::ptrdiff_t>(from), received_.end()};
}

std::vector<DeliveredPayload> IpSet::Delivered(std::size_t from) const {
  std::lock_guard lock(farm_.mutex_);
  if (from >= delivered_.size()) return {};
  return {delivered_.begin() + static_cast<std::ptrdiff_t>(from), delivered_.end()};
}

std::size_t IpSet::delivered_count() const {
  std::lock_guard lock(farm_.mutex_);
  return delivered_.size();
}

// Positions start at 0 again, so a `from` taken before this call no longer fits.
void IpSet::ForgetHistory() {
  std::lock_guard lock(farm_.mutex_);
  received_.clear();
  delivered_.clear();
}

// Splits channel 1 payloads into messages. The second byte of a message is its whole length,
// itself included: 19 04 00 24 17 03 0A gives one message of 4 bytes and one of 3.
std::vector<TimedMessage> IpSet::TimedMessages() const {
  std::lock_guard lock(farm_.mutex_);
  std::vector<TimedMessage> out;
  for (const DeliveredPayload& d : delivered_) {
    if (d.channel != 1) continue;
    std::size_t at = 0;
    while (at + 2 <= d.payload.size()) {
      const std::size_t length = d.payload[at + 1];
      // A length under 2 would not get past its own header, and 0 would loop for ever; a length
      // beyond the payload would read outside it. Either one ends this payload, and the messages
      // before it are kept.
      if (length < 2 || at + length > d.payload.size()) break;
      out.push_back({d.time, Bytes(d.payload.begin() + static_cast<std::ptrdiff_t>(at),
                                   d.payload.begin() + static_cast<std::ptrdiff_t>(at + length))});
      at += length;
    }
  }
  return out;
}

std::vector<Bytes> IpSet::Messages() const {
  std::vector<Bytes> out;
  for (TimedMessage& m : TimedMessages()) out.push_back(std::move(m.message));
  return out;
}

std::size_t IpSet::unacknowledged() const {
  std::lock_guard lock(farm_.mutex_);
  return frames_.size();
}

// Index 0x0123 gives 00 00 01 23, and a set without an index sends FF 00 00 00.
Bytes IpSet::PrefixLocked() const {
  if (index_ < 0) return {0xFF, 0x00, 0x00, 0x00};
  return {0x00, 0x00, static_cast<std::uint8_t>(index_ >> 8), static_cast<std::uint8_t>(index_)};
}

// Starts the connection afresh: queued frames are lost, numbered or not. The received and
// delivered history, the misbehaviour settings and open voice sockets stay.
void IpSet::BootLocked() {
  frames_.clear();
  next_sequence_ = kReset;
  skip_next_ = false;
  have_expected_ = false;
  last_nacked_ = kReset;
  // Back to the configured index, dropping one the server assigned. This has to come before
  // PrefixLocked below, which reads it.
  index_ = options_.index;
  loader_.Reset();
  screen_.Reset();
  voice_.Reset();
  // The reset frame carries the first datagram; the server's answer numbers it.
  Bytes payload;
  if (options_.play) {
    payload = PrefixLocked();
    payload.insert(payload.end(), {0x9E, 0x03, 0x08});  // resume connect
  }
  // Pushed directly, because QueueLocked drops payloads while the set is quiet. The reset frame
  // then stays queued, and the timer sends it once quiet is lifted.
  frames_.push_back({kReset, 1, std::move(payload), false});
  SendFramesLocked();
}

void IpSet::QueueLocked(const Bytes& payload, std::uint8_t channel) {
  // Dropped, not put off: nothing queued during quiet comes out later.
  if (misbehaviour_.quiet) return;
  Frame f;
  f.channel = channel;
  f.payload = payload;
  if (next_sequence_ != kReset) {
    // If 10 is the next number, this frame takes 11 and the one after it 12; 10 is never used, so
    // the server sees a hole.
    if (skip_next_) {
      ++next_sequence_;
      skip_next_ = false;
    }
    f.sequence = next_sequence_++;
  } else {
    f.sequence = kReset;  // numbered when the server answers the reset
  }
  frames_.push_back(std::move(f));
  SendFramesLocked();
}

void IpSet::SendFramesLocked() {
  if (fd_ < 0 || misbehaviour_.quiet) return;
  // Until the reset is answered only the reset itself goes out.
  const std::size_t limit =
      next_sequence_ == kReset ? 1 : static_cast<std::size_t>(std::max(1, options_.window));
  // Only the first `limit` frames may be under way. With a window of 4 and six frames queued, four
  // go out, and an acknowledgement of the first two lets the last two follow. A window of 0 or
  // less counts as 1, so the queue can still move.
  for (std::size_t i = 0; i < frames_.size() && i < limit; ++i) {
    if (!frames_[i].sent) TransmitLocked(frames_[i]);
  }
}

// Builds the frame: sequence number high byte first, type, channel, payload. The frame counts as
// sent even if loss-out swallowed it, so only a nack or the timer brings it back.
void IpSet::TransmitLocked(Frame& frame) {
  Bytes datagram;
  bytes::AppendBe32(&datagram, frame.sequence);
  datagram.push_back(kData);
  datagram.push_back(frame.channel);
  datagram.insert(datagram.end(), frame.payload.begin(), frame.payload.end());
  SendDatagramLocked(fd_, server_, datagram, true);
  if (misbehaviour_.duplicates) SendDatagramLocked(fd_, server_, datagram, true);
  frame.sent = true;
  // One timer serves the whole queue, and each frame sent starts it again.
  last_send_ = Clock::now();
}

// A failed sendto is treated like a lost datagram; for queued frames the retransmission makes up
// for it.
void IpSet::SendDatagramLocked(int fd, const sockaddr_in& to, const Bytes& datagram, bool reliable_frame) {
  if (reliable_frame && misbehaviour_.runts) {
    static constexpr std::uint8_t kRunt[4] = {0, 0, 0, 0};
    ::sendto(fd, kRunt, sizeof kRunt, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
  // Chance gives values from 0 up to but not including 1, so a share of 1 loses everything, and a
  // share of 0 draws no number at all. Each copy of a duplicated frame has its own draw.
  if (misbehaviour_.loss_out > 0 && farm_.Chance() < misbehaviour_.loss_out) return;
  ::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

void IpSet::SendControlLocked(std::uint8_t type, std::uint32_t sequence, std::uint8_t channel) {
  // Covers nacks as well as acknowledgements.
  if (misbehaviour_.no_acks) return;
  Bytes frame;
  bytes::AppendBe32(&frame, sequence);
  frame.push_back(type);
  frame.push_back(channel);
  SendDatagramLocked(fd_, server_, frame);
}

// Every datagram is recorded first, even a dropped or malformed one. RTP arrivals then go to the
// voice side, and only the transport socket's go on to the protocol.
void IpSet::OnDatagramLocked(int fd, const sockaddr_in& from, const Bytes& datagram) {
  ReceivedDatagram r;
  r.time = Clock::now();
  const bool rtp = fd == rtp_fd_ || fd == rtp_mapped_fd_;  // a mapping hands on what reaches it
  r.socket = fd == fd_ ? "transport" : rtp ? "rtp" : "rtcp";
  r.from = from;
  r.bytes = datagram;
  r.dropped = misbehaviour_.loss_in > 0 && farm_.Chance() < misbehaviour_.loss_in;
  received_.push_back(r);
  if (!r.dropped && rtp) voice_.OnVoiceDatagram(datagram);
  // The sequence number needs four bytes; the full header checked further down needs six.
  if (r.dropped || fd != fd_ || datagram.size() < 4) return;

  const std::uint32_t sequence = bytes::ReadBe32(datagram.data());
  if (sequence == kReset) {
    // The server never resets towards a set: this is the unreliable form.
    DeliverLocked(kUnreliableChannel, Bytes(datagram.begin() + 4, datagram.end()));
    return;
  }
  if (datagram.size() < 6) return;
  const std::uint8_t type = datagram[4];
  const std::uint8_t channel = datagram[5];
  if (type == kNack) {
    if (next_sequence_ == kReset) {
      // The answer to our reset: everything queued is numbered from here.
      std::uint32_t next = sequence;
      // If the server answers with 100 and three frames wait, they become 100, 101 and 102, and
      // the next is 103. The reset frame is among them, so its payload goes out again under a real
      // number.
      for (Frame& f : frames_) {
        f.sequence = next++;
        f.sent = false;
      }
      next_sequence_ = next;
      // The server made a fresh record for us: its numbering starts anew
      // with the first frame it sends from now on.
      have_expected_ = false;
      last_nacked_ = kReset;
    } else {
      while (!frames_.empty() && frames_.front().sequence < sequence) frames_.pop_front();
      // A nack names the frame the server waits for. With 100 to 103 queued, a nack of 102 removes
      // 100 and 101 as received and sends 102 and 103 again.
      for (Frame& f : frames_) f.sent = false;
    }
    SendFramesLocked();
  } else if (type == kAck) {
    if (next_sequence_ == kReset || frames_.empty()) return;
    // An acknowledgement covers all frames up to its number. One for a frame already removed, or
    // for a number not yet given out, is ignored.
    if (sequence < frames_.front().sequence || sequence >= next_sequence_) return;
    while (!frames_.empty() && frames_.front().sequence <= sequence) frames_.pop_front();
    SendFramesLocked();
  } else if (type == kData) {
    // Until our reset is answered, data can only be the rest of what the
    // server sent before we restarted, numbered by a record it is about to
    // replace: taking it would fix the wrong numbering for good.
    if (next_sequence_ == kReset) return;
    OnDataLocked(sequence, channel, Bytes(datagram.begin() + 6, datagram.end()));
  }
}

// Takes frames strictly in order and keeps none that come early. Waiting for 8, the set answers 10
// with a nack of 8 and discards it, stays silent on 11, and on 8 acknowledges, delivers and waits
// for 9.
void IpSet::OnDataLocked(std::uint32_t sequence, std::uint8_t channel, const Bytes& payload) {
  // The server's numbering is whatever its first frame carries.
  if (!have_expected_) {
    have_expected_ = true;
    expected_ = sequence;
  }
  if (sequence == expected_) {
    ++expected_;
    // The acknowledgement leaves before delivery, because delivery can send answers of its own or
    // boot the set.
    if (!WithholdsAckLocked()) SendControlLocked(kAck, sequence, channel);
    DeliverLocked(channel, payload);
  } else if (sequence < expected_) {
    // A repeat means that our acknowledgement may have been lost: acknowledge again, but do not
    // deliver twice.
    if (!WithholdsAckLocked()) SendControlLocked(kAck, sequence, channel);
  } else if (expected_ != last_nacked_) {
    // One nack for each gap, or a whole window arriving behind a lost frame would set off a nack
    // per frame.
    last_nacked_ = expected_;
    SendControlLocked(kNack, expected_, channel);
  }
}

// Screen and voice follow channel 1 even when `play` is off; that option only governs the scripted
// answers below.
void IpSet::DeliverLocked(std::uint8_t channel, const Bytes& payload) {
  delivered_.push_back({Clock::now(), channel, payload});
  if (channel == 1) {
    for (std::size_t at = 0; at + 2 <= payload.size();) {
      const std::size_t length = payload[at + 1];
      if (length < 2 || at + length > payload.size()) break;
      screen_.Apply(&payload[at], length);
      voice_.OnMessage(&payload[at], length, Clock::now());
      at += length;
    }
  }
  // A payload the loader has dealt with goes no further.
  if (PlayLoaderLocked(channel, payload)) return;
  if (!options_.play) return;
  if (channel != 1) return;
  Bytes answer;
  bool reboot = false;
  std::size_t at = 0;
  // The answers to all messages of one payload are gathered and leave together in one datagram.
  while (at + 2 <= payload.size()) {
    const std::size_t length = payload[at + 1];
    if (length < 2 || at + length > payload.size()) break;
    PlayMessageLocked(&payload[at], length, &answer, &reboot);
    at += length;
  }
  // Acted on only when the whole payload has been played, since a boot resets the state the
  // messages work on. Answers gathered so far are discarded with it.
  if (reboot && options_.restart_on_reset) {
    BootLocked();
    return;
  }
  if (!answer.empty()) {
    // Built after the messages were played, so an index assigned in this same payload is already
    // in the prefix.
    Bytes datagram = PrefixLocked();
    datagram.insert(datagram.end(), answer.begin(), answer.end());
    QueueLocked(datagram, 1);
  }
}

// Adds answers to *answer and sets *reboot, but sends nothing itself. Each branch checks the
// length before it reads a field, and messages it does not know get no answer.
void IpSet::PlayMessageLocked(const std::uint8_t* m, std::size_t length, Bytes* answer, bool* reboot) {
  if (length < 3) return;
  const std::uint8_t manager = m[0];
  const std::uint8_t command = m[2];
  auto add = [answer](std::initializer_list<std::uint8_t> head, const std::uint8_t* rest, std::size_t n) {
    answer->insert(answer->end(), head);
    answer->insert(answer->end(), rest, rest + n);
  };
  if (manager == 0x1A && command == 0x01 && length >= 4) {  // basic query
    // Each bit asks for one item: 0x15 is 0x10 + 0x04 + 0x01 and brings three answers, in the
    // order of the tests below.
    const std::uint8_t what = m[3];
    if (what & 0x01) add({0x9A, 0x05, 0x00, options_.static_eeprom, options_.dynamic_eeprom}, nullptr, 0);
    if (what & 0x04) {
      // The second byte counts the whole message, here 3 + 7 = 0x0A, which is why the version must
      // have exactly seven characters.
      add({0x9A, 0x0A, 0x02}, reinterpret_cast<const std::uint8_t*>(options_.fw_version.data()), 7);
    }
    if (what & 0x10) add({0x9A, 0x04, 0x03, options_.set_type}, nullptr, 0);
    if (what & 0x08) add({0x9A, 0x0D, 0x07}, options_.hwid.data(), options_.hwid.size());
  } else if (manager == 0x1A && command == 0x07 && length >= 7) {  // our index
    const std::uint32_t index = bytes::ReadBe32(m + 3);
    // The prefix has room for 16 bits, so a larger index is ignored and the present one kept.
    if (index <= 0xFFFF) index_ = static_cast<int>(index);
  } else if (manager == 0x1E && command == 0x04) {  // sanity probe
    add({0x9E, 0x03, 0x01}, nullptr, 0);
  } else if (manager == 0x1E && command == 0x02) {  // reset
    *reboot = true;
  } else if (manager == 0x1E && command == 0x0D && length >= 4) {  // network report
    const std::uint8_t item = m[3];
    if (item == 1 || item == 2) {
      // Already in network order in memory, so its bytes can be copied as they are. An address
      // that does not parse is reported as zeros.
      const std::uint32_t v = ParseAddress(item == 1 ? options_.netmask : options_.gateway);
      add({0x9E, 0x08, 0x0B, item}, reinterpret_cast<const std::uint8_t*>(&v), 4);
    } else if (item == 9) {
      add({0x9E, 0x05, 0x0B, 0x09, options_.dhcp_mode}, nullptr, 0);
    }
  } else if (manager == 0x16 && command == 0x3B && length >= 11) {  // port-mapping discovery
    std::uint32_t server = 0;
    // Copied without swapping, because Endpoint wants network order; the two ports are put
    // together high byte first, so C8 00 is 51200.
    std::memcpy(&server, m + 7, 4);
    PortMappingLocked(static_cast<std::uint16_t>(m[3] << 8 | m[4]),
                      static_cast<std::uint16_t>(m[5] << 8 | m[6]), server);
  }
}

// An odd port is taken as RTCP, an even one as RTP. The first request opens the socket, and later
// ones are answered from the same one.
void IpSet::PortMappingLocked(std::uint16_t port, std::uint16_t server_port, std::uint32_t server_address) {
  const bool rtcp = (port & 1) != 0;
  int* fd = rtcp ? &rtcp_fd_ : &rtp_fd_;
  int* mapped = rtcp ? &rtcp_mapped_fd_ : &rtp_mapped_fd_;
  if (*fd < 0) {
    if (!OpenVoicePortLocked(port, fd, mapped)) return;
    // Loop's list of descriptors lacks the new socket; the change of generation makes it build the
    // list again.
    ++farm_.generation_;
    farm_.Wake();
  }
  std::uint32_t private_address = ParseAddress(options_.private_address);
  if (private_address == 0) private_address = server_.sin_addr.s_addr;  // bound to any: the server's host
  // Port 51200 is written as C8 00, and the inside address follows in network order, 13 bytes in
  // all.
  Bytes datagram = {
      0, 0, 0, 0, 0x96, 0, 0x11, static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port)};
  const auto* p = reinterpret_cast<const std::uint8_t*>(&private_address);
  datagram.insert(datagram.end(), p, p + 4);
  // Through the NAT the server sees the mapping's address and port.
  SendDatagramLocked(*mapped >= 0 ? *mapped : *fd, Endpoint(server_address, server_port), datagram);
}

// True when *fd is open and, behind a NAT, *mapped_fd too. If the mapping fails the inside socket
// is closed again, so *fd is -1 and the next request makes a new attempt.
bool IpSet::OpenVoicePortLocked(std::uint16_t port, int* fd, int* mapped_fd) {
  err::Code rc = 0;
  // A set bound to any address takes its voice ports at its server's host
  // address, so that no set holds a voice port on every address of the
  // machine.
  std::uint32_t address = ParseAddress(options_.nat ? options_.private_address : options_.address);
  if (address == 0) address = server_.sin_addr.s_addr;
  *fd = BoundSocket(address, port, nullptr, &rc);
  // Another program of the machine may hold the numbered port (behind a
  // NAT, only one bound to every address can): the set then speaks from
  // another port, which a server learns from the datagram, but which a set
  // behind the same NAT, told the numbered one, does not reach.
  if (*fd < 0) *fd = BoundSocket(address, 0, nullptr, &rc);
  if (*fd < 0 || !options_.nat) return *fd >= 0;
  *mapped_fd = BoundSocket(ParseAddress(options_.address), 0, nullptr, &rc);
  if (*mapped_fd >= 0) return true;
  ::close(*fd);
  *fd = -1;
  return false;
}

int IpSet::VoiceSendSocketLocked() const {
  if (rtp_mapped_fd_ < 0) return rtp_fd_;
  const std::uint32_t mask = ParseAddress(options_.netmask);
  const std::uint32_t inside = ParseAddress(options_.private_address) & mask;
  return (voice_.report().far_address & mask) == inside ? rtp_fd_ : rtp_mapped_fd_;
}

// The earlier of the next voice packet and the next retransmission; max when there is neither.
Clock::time_point IpSet::NextDueLocked() const {
  const Clock::time_point voice = voice_.NextDue();
  if (frames_.empty()) return voice;
  return std::min(voice, last_send_ + std::chrono::milliseconds(options_.retransmit_ms));
}

// Called on every turn of Loop, so it has to check for itself whether anything is due.
void IpSet::OnTimerLocked(Clock::time_point now) {
  voice_.Tick(VoiceSendSocketLocked(), now);
  if (frames_.empty() || now < last_send_ + std::chrono::milliseconds(options_.retransmit_ms)) return;
  for (Frame& f : frames_) f.sent = false;  // the whole window again
  SendFramesLocked();
  // Set even when quiet kept everything back; otherwise the due time would stay in the past and
  // Loop would spin without waiting.
  last_send_ = now;
}

// ---- The farm ------------------------------------------------------------------

IpSetFarm::IpSetFarm(std::uint32_t seed) : random_(seed) {
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // Started after the eventfd exists, because Loop polls it from its first turn.
  thread_ = std::thread([this] { Loop(); });
}

// The order matters: the thread is told to stop, woken from poll and joined before the sets it
// points to are destroyed. The eventfd goes last, since Wake writes to it.
IpSetFarm::~IpSetFarm() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  Wake();
  thread_.join();
  sets_.clear();
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

// The eventfd adds up its writes, so several wakes before the thread reads it cost a single turn.
void IpSetFarm::Wake() {
  const std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
}

std::string IpSetFarm::NextPrivateAddressLocked() {
  if (private_network_ == 0) {
    // A /24 of 127.64.0.0 to 127.253.255.255 by the process and the farm's
    // number in it, so that farms running at once keep apart.
    static std::atomic<unsigned> farms{0};
    // Process 1000 with its first farm gives 8000; 8000 / 256 is 31 with 64 left over, so the
    // network is 127.95.64.0. Its second farm gets 127.95.65.0.
    const unsigned key = (static_cast<unsigned>(::getpid()) * 8u + farms.fetch_add(1)) % (190u * 256u);
    private_network_ = (127u << 24) | ((64u + key / 256u) << 16) | ((key % 256u) << 8);
  }
  // Hosts run from 1 to 254, leaving out .0 and .255; the 255th address handed out is .1 again.
  const std::uint32_t host = private_network_ | (1u + private_hosts_++ % 254u);
  in_addr a{};
  a.s_addr = htonl(host);
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

double IpSetFarm::Chance() { return std::uniform_real_distribution<double>(0.0, 1.0)(random_); }

// An empty name is refused with the same code as a taken one. On failure the result is null and
// the new set is destroyed along with its sockets; on success the set is open but not booted.
IpSet* IpSetFarm::Add(const IpSetOptions& options, err::Code* error) {
  std::lock_guard lock(mutex_);
  err::Code rc = 0;
  if (options.name.empty() ||
      std::any_of(sets_.begin(), sets_.end(), [&](const auto& s) { return s->name() == options.name; })) {
    rc = err::kAlreadyExists;
  }
  IpSetOptions own = options;
  if (rc == 0 && own.nat && own.private_address.empty()) own.private_address = NextPrivateAddressLocked();
  auto set = std::make_unique<IpSet>(*this, own);
  if (rc == 0) rc = set->Open();
  if (error) *error = rc;
  if (rc != 0) return nullptr;
  sets_.push_back(std::move(set));
  ++generation_;
  Wake();
  return sets_.back().get();
}

// Copies the hardware id and any inside address along with the other options, and takes the index
// the set has now instead of its configured one, so the server meets the same identity on another
// port.
IpSet* IpSetFarm::Twin(IpSet& set, const std::string& name, std::uint16_t port, err::Code* error) {
  IpSetOptions options = set.options();
  options.name = name;
  options.port = port;
  options.index = set.index();
  return Add(options, error);
}

// The pointer is good until the set is removed or the farm ends.
IpSet* IpSetFarm::Find(const std::string& name) {
  std::lock_guard lock(mutex_);
  for (auto& s : sets_) {
    if (s->name() == name) return s.get();
  }
  return nullptr;
}

// The set is destroyed under the lock, so the thread cannot be using it at that moment, and the
// new generation keeps Loop from following its old pointer.
void IpSetFarm::Remove(const std::string& name) {
  std::lock_guard lock(mutex_);
  std::erase_if(sets_, [&](const auto& s) { return s->name() == name; });
  ++generation_;
  Wake();
}

std::vector<IpSet*> IpSetFarm::Sets() {
  std::lock_guard lock(mutex_);
  std::vector<IpSet*> out;
  for (auto& s : sets_) out.push_back(s.get());
  return out;
}

// `ready` runs with the mutex held, once at the start and again whenever Loop finishes a turn.
// False means the time ran out with `ready` still false.
bool IpSetFarm::WaitUntil(const std::function<bool()>& ready, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, ready);
}

// Each turn collects descriptors and the next due time under the lock, polls without it so that
// other threads can get in, then takes it again to read, run timers and notify.
void IpSetFarm::Loop() {
  std::vector<pollfd> fds;
  std::vector<IpSet*> owners;
  std::uint8_t buffer[kMaxDatagram];
  for (;;) {
    std::uint64_t generation = 0;
    int timeout_ms = 100;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      generation = generation_;
      // The two vectors run in parallel. Slot 0 is the eventfd and has no owner, so the reading
      // below starts at 1.
      fds.assign(1, pollfd{wake_fd_, POLLIN, 0});
      owners.assign(1, nullptr);
      const Clock::time_point now = Clock::now();
      for (auto& s : sets_) {
        for (int fd : {s->fd_, s->rtp_fd_, s->rtcp_fd_, s->rtp_mapped_fd_, s->rtcp_mapped_fd_}) {
          if (fd < 0) continue;
          fds.push_back(pollfd{fd, POLLIN, 0});
          owners.push_back(s.get());
        }
        const Clock::time_point due = s->NextDueLocked();
        if (due != Clock::time_point::max()) {
          // The cast cuts fractions off, so 2.7 ms becomes 2 and the added 1 makes it 3. Without
          // that, poll would return just before the due time and the loop would turn idly until it
          // came.
          const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(due - now).count() + 1;
          timeout_ms = static_cast<int>(std::clamp<long long>(wait, 0, timeout_ms));
        }
      }
    }
    const int ready = ::poll(fds.data(), fds.size(), timeout_ms);
    if (ready < 0 && errno != EINTR) return;
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    if (fds[0].revents & POLLIN) {
      std::uint64_t count = 0;
      // Sets the counter back to zero; left unread, it would make every later poll return at once.
      [[maybe_unused]] ssize_t n = ::read(wake_fd_, &count, sizeof count);
    }
    // If a set or socket came or went during the poll, a listed descriptor may be closed or an
    // owner gone. The results are then skipped, and waiting datagrams are read on the next turn.
    if (generation == generation_) {
      for (std::size_t i = 1; i < fds.size(); ++i) {
        if (!(fds[i].revents & POLLIN)) continue;
        // The limit keeps one flooded socket from holding the lock and starving the other sets and
        // the timers.
        for (int reads = 0; reads < 256; ++reads) {
          sockaddr_in from{};
          socklen_t len = sizeof from;
          // MSG_DONTWAIT ends the reading once the socket is empty, as the socket itself would
          // block. A datagram longer than the buffer is cut to fit.
          const ssize_t n = ::recvfrom(fds[i].fd, buffer, sizeof buffer, MSG_DONTWAIT,
                                       reinterpret_cast<sockaddr*>(&from), &len);
          if (n < 0) break;
          owners[i]->OnDatagramLocked(fds[i].fd, from, Bytes(buffer, buffer + n));
          if (generation != generation_) break;  // a socket opened or a set went
        }
        if (generation != generation_) break;
      }
    }
    const Clock::time_point now = Clock::now();
    // After the reading, so that frames acknowledged in this turn are gone before the
    // retransmission check.
    for (auto& s : sets_) s->OnTimerLocked(now);
    // Given on idle turns as well, and since a poll waits at most 100 ms, WaitUntil also gets to
    // see conditions that only depend on time.
    changed_.notify_all();
  }
}

}  // namespace kvt::sim

// The remote-gateway peer: framing, the reader thread and the relay.

#include "sim/lym_peer.h"

#include <cstring>

#include "platform/bytes.h"

namespace kvt::sim::lym {
namespace {

// Frames messages of four little-endian 32-bit words plus a payload, and keeps one pipe connection
// that a reader thread drains while callers write to it. Connect starts that thread; it stores
// every whole message under mutex_, hands it to the callback and wakes waiters. Disconnect closes
// the pipe first so that the thread can end, then joins it. The typed senders build a payload and
// go out through Send and SendRaw. With relay_ set, the reader sends too.
void PutLe32(Bytes* out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

}  // namespace

// A read past the end gives 0, which a caller cannot tell from a stored 0. In an 8-byte payload,
// at 4 reads the second word and at 5 gives 0.
std::uint32_t Message::U32(std::size_t at) const {
  return at + 4 <= payload.size() ? bytes::ReadLe32(payload.data() + at) : 0;
}

std::string Message::Text() const {
  return "type " + std::to_string(type) + " key " + std::to_string(key) + " extra " + std::to_string(extra) + " " +
         bytes::Hex(payload);
}

// The size must be exactly 30: three words (12), the hwid (6), two 16-bit values (4) and the
// firmware (8). On false the record is left as it was.
bool DecodeSetRecord(const Message& m, SetRecord* record) {
  if (m.type != kSetRecord || m.payload.size() != 30 || record == nullptr) return false;
  const std::uint8_t* p = m.payload.data();
  record->hexdn = bytes::ReadLe32(p);
  record->key = static_cast<std::int32_t>(bytes::ReadLe32(p + 4));
  record->oam_set_type = bytes::ReadLe32(p + 8);
  std::memcpy(record->hwid, p + 12, 6);
  record->lad = bytes::ReadLe16(p + 18);
  record->stnx = bytes::ReadLe16(p + 20);
  // The text may fill all 8 bytes without a terminator, so its length is bounded by the field.
  record->firmware.assign(reinterpret_cast<const char*>(p + 22), strnlen(reinterpret_cast<const char*>(p + 22), 8));
  return true;
}

// The event goes in the fourth word. In a message read from the pipe the type is in the second
// word and the fourth is extra, so the two layouts are not interchangeable.
Bytes EventMessage(std::uint32_t event, std::span<const std::uint8_t> payload, std::uint32_t tag, std::uint32_t kind) {
  Bytes m;
  m.reserve(kHeader + payload.size());
  PutLe32(&m, kind);
  PutLe32(&m, 0);
  PutLe32(&m, tag);
  PutLe32(&m, event);
  m.insert(m.end(), payload.begin(), payload.end());
  return m;
}

Peer::~Peer() { Disconnect(); }

err::Code Peer::Connect(int wait_ms) {
  Disconnect();
  std::unique_ptr<pipe::Connection> c;
  if (const err::Code rc = pipe::Connect(kPipeName, pipe::Mode::kMessage, wait_ms, &c); rc != 0) return rc;
  {
    // Cleared before the thread starts: a reader that ends at once sets it to true, and a later
    // store here would hide that.
    std::lock_guard lock(mutex_);
    closed_ = false;
  }
  connection_ = std::move(c);
  reader_ = std::thread([this] { Read(); });
  return 0;
}

// Read uses connection_ until it returns, so the object may go only after the join. Do not call
// this from the OnMessage callback: that runs on the reader thread, which would then join itself.
// Without a connection it only marks the peer closed.
void Peer::Disconnect() {
  if (connection_) connection_->Close();
  if (reader_.joinable()) reader_.join();
  connection_.reset();
  std::lock_guard lock(mutex_);
  closed_ = true;
  changed_.notify_all();
}

bool Peer::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

void Peer::Read() {
  Bytes buffer(kMaxMessage + 64);
  for (;;) {
    std::size_t got = 0;
    const err::Code rc = connection_->Read(buffer.data(), buffer.size(), &got, pipe::kInfinite);
    if (rc != 0) break;
    if (got < kHeader) continue;
    Message m;
    m.type = bytes::ReadLe32(buffer.data() + 4);
    m.key = static_cast<std::int32_t>(bytes::ReadLe32(buffer.data() + 8));
    m.extra = bytes::ReadLe32(buffer.data() + 12);
    m.payload.assign(buffer.begin() + kHeader, buffer.begin() + static_cast<std::ptrdiff_t>(got));
    // The second payload word counts the data after the first 8 bytes. An 11-byte payload can
    // carry n = 3; with n = 4 nothing is relayed, but the message is still stored and shown.
    if (relay_ && m.payload.size() >= 8 && (m.type == kToRemoteSet || m.type == kFromRemoteSet)) {
      const std::uint32_t n = m.U32(4);
      if (n <= m.payload.size() - 8) {
        const std::span<const std::uint8_t> data(m.payload.data() + 8, n);
        if (m.type == kToRemoteSet) {
          SendToSet(m.key, data);
        } else {
          SetInput(m.key, data);
        }
      }
    }
    // The callback is copied under the lock and run outside it, so it may call Received or
    // OnMessage, which take the same mutex.
    std::function<void(const Message&)> each;
    {
      std::lock_guard lock(mutex_);
      received_.push_back(m);
      each = each_;
    }
    if (each) each(m);
    changed_.notify_all();
  }
  std::lock_guard lock(mutex_);
  closed_ = true;
  changed_.notify_all();
}

err::Code Peer::SendRaw(std::span<const std::uint8_t> message) {
  if (!connection_) return err::kPipeNotConnected;
  return connection_->Write(message.data(), message.size(), 2000);
}

err::Code Peer::Send(std::uint32_t event, std::span<const std::uint8_t> payload, std::uint32_t tag) {
  return SendRaw(EventMessage(event, payload, tag));
}

err::Code Peer::SetRemote(std::int32_t key, std::int32_t value) {
  Bytes p;
  PutLe32(&p, static_cast<std::uint32_t>(key));
  PutLe32(&p, static_cast<std::uint32_t>(value));
  return Send(kSetRemote, p);
}

// The path sits in a fixed field padded with zeros, so the payload is always 264 bytes; a longer
// path is cut at 260.
err::Code Peer::AlternateFirmware(int set_index, std::string_view path) {
  Bytes p;
  PutLe32(&p, static_cast<std::uint32_t>(set_index));
  Bytes field(260, 0);
  std::memcpy(field.data(), path.data(), std::min<std::size_t>(path.size(), field.size()));
  p.insert(p.end(), field.begin(), field.end());
  return Send(kAlternateFirmware, p);
}

err::Code Peer::SetInput(std::int32_t key, std::span<const std::uint8_t> data) {
  Bytes p;
  PutLe32(&p, static_cast<std::uint32_t>(key));
  PutLe32(&p, static_cast<std::uint32_t>(data.size()));
  PutLe32(&p, 0);  // VORX puts the set index here
  p.insert(p.end(), data.begin(), data.end());
  return Send(kSetInput, p);
}

// The size goes out low byte first, then two zeros: 300 bytes of data give 2C 01 00 00.
err::Code Peer::SendToSet(std::int32_t key, std::span<const std::uint8_t> data) {
  Bytes p;
  PutLe32(&p, static_cast<std::uint32_t>(key));
  p.push_back(static_cast<std::uint8_t>(data.size()));
  p.push_back(static_cast<std::uint8_t>(data.size() >> 8));
  p.push_back(0);
  p.push_back(0);
  p.insert(p.end(), data.begin(), data.end());
  return Send(kSendToSet, p);
}

err::Code Peer::SendWelq(std::span<const std::uint8_t> data) {
  Bytes p;
  p.push_back(static_cast<std::uint8_t>(data.size()));
  p.push_back(static_cast<std::uint8_t>(data.size() >> 8));
  p.push_back(0);
  p.push_back(0);
  p.insert(p.end(), data.begin(), data.end());
  return Send(kSendWelq, p);
}

std::vector<Message> Peer::Received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

// Messages already stored count too, so a reply that came before the call is found at once. To go
// on after a match, pass its index plus one as from.
std::optional<Message> Peer::WaitFor(std::uint32_t type, std::chrono::milliseconds timeout, std::size_t from,
                                     std::optional<std::uint32_t> extra, std::size_t* at) {
  std::unique_lock lock(mutex_);
  std::optional<Message> found;
  changed_.wait_for(lock, timeout, [&] {
    for (std::size_t i = from; i < received_.size(); ++i) {
      if (received_[i].type == type && (!extra || received_[i].extra == *extra)) {
        found = received_[i];
        if (at) *at = i;
        return true;
      }
    }
    return false;
  });
  return found;
}

void Peer::OnMessage(std::function<void(const Message&)> each) {
  std::lock_guard lock(mutex_);
  each_ = std::move(each);
}

}  // namespace kvt::sim::lym

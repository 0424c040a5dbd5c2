// The OAM pipe's client side; every reply read only as far as it reaches.

#include "sim/oam_client.h"

#include <cstring>

#include "platform/bytes.h"

namespace kvt::sim::oam {
namespace {
// Builds requests for the OAM pipe, checks and decodes its replies, and reads the whole set list
// over one connection that Client owns. ListSets joins the parts: it asks for a page, decodes it,
// appends the records and goes on from the index the page names. Open must succeed before Send or
// Receive, which otherwise return kInvalidHandle. Exchange takes the next message that arrives as
// its reply, without matching it to the request.
constexpr int kMaxPages = 64;
}  // namespace

// The length word counts itself and the type: type 99 with body 01 02 becomes 05 00 63 01 02. The
// body can hold at most 65532 bytes before the 16-bit length runs out.
Bytes Message(std::uint8_t type, std::span<const std::uint8_t> body) {
  Bytes out;
  bytes::AppendLe16(&out, static_cast<std::uint16_t>(3 + body.size()));
  out.push_back(type);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Bytes SetListRequest(std::int16_t start) {
  Bytes body{0};
  bytes::AppendLe16(&body, static_cast<std::uint16_t>(start));
  bytes::AppendLe16(&body, 0xFFFF);
  return Message(6, body);
}

bool DecodeStatus(const Bytes& reply, std::int32_t* result) {
  if (reply.size() != kReplyHead || bytes::ReadLe16(reply.data()) != reply.size() || reply[2] != kStatusReply) {
    return false;
  }
  *result = static_cast<std::int32_t>(bytes::ReadLe32(reply.data() + 4));
  return true;
}

// A page is 12 + 38 * n bytes, so 50 holds one record, 12 holds none and 51 is refused. On false
// the page is not touched.
bool DecodeSetList(const Bytes& reply, SetListPage* page) {
  if (reply.size() < kReplyHead || bytes::ReadLe16(reply.data()) != reply.size() || reply[2] != kSetListReply ||
      (reply.size() - kReplyHead) % kRecordSize != 0) {
    return false;
  }
  page->more = static_cast<std::int32_t>(bytes::ReadLe32(reply.data() + 4));
  page->next = static_cast<std::int32_t>(bytes::ReadLe32(reply.data() + 8));
  page->records.clear();
  for (std::size_t at = kReplyHead; at < reply.size(); at += kRecordSize) {
    const std::uint8_t* r = reply.data() + at;
    SetRecord rec;
    rec.dn = static_cast<std::int32_t>(bytes::ReadLe32(r));
    rec.set_index = static_cast<std::int32_t>(bytes::ReadLe32(r + 4));
    rec.state = static_cast<std::int32_t>(bytes::ReadLe32(r + 8));
    rec.port = bytes::ReadBe16(r + 14);
    // Copied byte for byte to stay in network order, unlike the port, which is converted.
    std::memcpy(&rec.address, r + 16, 4);
    rec.firmware.assign(reinterpret_cast<const char*>(r + 28), strnlen(reinterpret_cast<const char*>(r + 28), 7));
    rec.codec = r[35];
    rec.jitter = r[36];
    rec.set_type = r[37];
    page->records.push_back(rec);
  }
  return true;
}

err::Code Client::Open(int wait_ms) { return pipe::Connect(kPipeName, pipe::Mode::kMessage, wait_ms, &connection_); }

void Client::Close() { connection_.reset(); }

err::Code Client::Send(const Bytes& message) {
  if (!connection_) return err::kInvalidHandle;
  return connection_->Write(message.data(), message.size(), 5000);
}

err::Code Client::Receive(Bytes* message, int timeout_ms) {
  if (!connection_) return err::kInvalidHandle;
  // Sized for the largest message, then cut to what came; after an error the message is empty.
  message->assign(pipe::kMaxMessage, 0);
  std::size_t got = 0;
  const err::Code rc = connection_->Read(message->data(), message->size(), &got, timeout_ms);
  message->resize(rc == 0 ? got : 0);
  return rc;
}

err::Code Client::Exchange(const Bytes& request, Bytes* reply, int timeout_ms) {
  if (const err::Code rc = Send(request); rc != 0) return rc;
  return Receive(reply, timeout_ms);
}

// The old contents go first. When a later page fails, the records of the earlier pages stay in the
// vector beside the error.
err::Code Client::ListSets(std::vector<SetRecord>* records, int timeout_ms) {
  records->clear();
  std::int16_t start = 0;
  for (int i = 0; i < kMaxPages; ++i) {
    Bytes reply;
    if (const err::Code rc = Exchange(SetListRequest(start), &reply, timeout_ms); rc != 0) return rc;
    SetListPage page;
    if (!DecodeSetList(reply, &page)) return err::kInvalidData;
    records->insert(records->end(), page.records.begin(), page.records.end());
    if (page.more != 1) return 0;
    start = static_cast<std::int16_t>(page.next);
  }
  return 1460;
}

}  // namespace kvt::sim::oam

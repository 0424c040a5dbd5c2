/*
 * Builds VORX's pipe requests, checks and decodes its replies, and carries the exchange over a
 * connection that opens itself when first needed. A message starts with its total length as a
 * little-endian word and its type at byte 2; a builder returns an empty vector when the request
 * would be too long. The setters hand their request to Request, which turns down an empty one,
 * sends it and reads one status reply, while getTermList runs its own loop over table replies.
 * Results above 0 mean success, and the pipe methods keep their last outcome in error_.
 */
#include "voicecfg/oam.h"

#include <cstring>

#include "platform/bytes.h"
#include "plugins/plugin.h"

namespace voicecfg {
namespace bytes = kvt::bytes;
namespace err = kvt::err;

namespace {

// Leaves the length word at 0, so a message started here must go through Finish before it is sent;
// sendMsg rejects one whose length word is wrong.
std::vector<std::uint8_t> Head(MsgType type, std::size_t reserve = kHeadSize) {
  std::vector<std::uint8_t> message(kHeadSize, 0);
  message.reserve(reserve);
  message[2] = type;
  return message;
}

// Writes the length word; a request VORX would not read comes back empty.
std::vector<std::uint8_t> Finish(std::vector<std::uint8_t> message) {
  if (message.size() > kMaxRequest) return {};
  bytes::WriteLe16(message.data(), static_cast<std::uint16_t>(message.size()));
  return message;
}

void AppendText(std::vector<std::uint8_t>* message, const std::string& text) {
  message->insert(message->end(), text.begin(), text.end());
  message->push_back(0);
}

}  // namespace

// The early test only avoids copying a very long text. Finish makes the exact check, since head
// and terminator add to the size: "Hello" takes 3 + 5 + 1 = 9 bytes.
std::vector<std::uint8_t> TextRequest(MsgType type, const std::string& text) {
  if (text.size() > kMaxRequest) return {};
  auto message = Head(type);
  AppendText(&message, text);
  return Finish(std::move(message));
}

// The password follows only when the mode byte is 1. The test looks at the low byte, the one
// actually sent, so the byte and the presence of the text cannot disagree.
std::vector<std::uint8_t> RegModeRequest(int mode, const std::string& password) {
  if (password.size() > kMaxRequest) return {};
  auto message = Head(kSetRegMode);
  const auto low = static_cast<std::uint8_t>(mode & 0xFF);
  message.push_back(low);
  if (low == 1) AppendText(&message, password);
  return Finish(std::move(message));
}

// Each comma becomes a zero byte and one more closes the list, so "2221,2222" takes ten bytes and
// returns 2. An empty list still counts as one item, a lone zero byte.
int stuffDN2MsgBuf(const std::string& list, std::vector<std::uint8_t>* out) {
  int items = 1;
  for (char c : list) {
    if (c == ',') {
      out->push_back(0);
      ++items;
    } else {
      out->push_back(static_cast<std::uint8_t>(c));
    }
  }
  out->push_back(0);
  return items;
}

// The count byte is the caller's number, not the item count that stuffDN2MsgBuf returns. With
// count 0 the list is left out and the message ends after that byte.
std::vector<std::uint8_t> DnListRequest(MsgType type, int count, const std::string& list) {
  if (list.size() > kMaxRequest) return {};
  auto message = Head(type);
  message.push_back(static_cast<std::uint8_t>(count));
  if (count != 0) {
    stuffDN2MsgBuf(list, &message);
  }
  return Finish(std::move(message));
}

std::vector<std::uint8_t> TermListRequest(std::uint16_t start_row) {
  auto message = Head(kGetTermList);
  message.push_back(0);
  bytes::AppendLe16(&message, start_row);
  bytes::AppendLe16(&message, 0xFFFF);  // as many rows as fit
  return Finish(std::move(message));
}

// Both numbers travel as 32-bit little-endian words after a fixed byte 1, which makes 3 + 1 + 4 +
// 4 = 12 bytes.
std::vector<std::uint8_t> DnValueRequest(MsgType type, std::int32_t dn, std::int32_t value) {
  auto message = Head(type);
  message.push_back(1);
  bytes::AppendLe32(&message, static_cast<std::uint32_t>(dn));
  bytes::AppendLe32(&message, static_cast<std::uint32_t>(value));
  return Finish(std::move(message));
}

std::vector<std::uint8_t> ByteRequest(MsgType type, std::uint8_t value) {
  auto message = Head(type);
  message.push_back(value);
  return Finish(std::move(message));
}

std::vector<std::uint8_t> BareRequest(MsgType type) { return Finish(Head(type)); }

// The size is tested before any byte is read. A negative status is folded into the error number as
// 200 minus the status, so -3 gives 203.
int CheckStatusReply(const std::uint8_t* data, std::size_t size) {
  if (data == nullptr || size < kReplyHead || data[2] != kStatusReply || bytes::ReadLe16(data) != size)
    return VCFG_ERR(5, 45);
  const auto status = static_cast<std::int32_t>(bytes::ReadLe32(data + 4));
  if (status < 0) return VCFG_ERR(21, 200 - status);
  return 1;
}

// Reads at fixed offsets without a check of its own, so the caller must pass a whole record of
// kTermEntrySize bytes.
TermEntry DecodeTermEntry(const std::uint8_t* record) {
  TermEntry entry;
  entry.dn = static_cast<std::int32_t>(bytes::ReadLe32(record));
  entry.set_index = static_cast<std::int32_t>(bytes::ReadLe32(record + 4));
  entry.state = static_cast<std::int32_t>(bytes::ReadLe32(record + 8));
  // Copied as raw bytes, not through ReadLe32, so the address keeps the byte order it has in the
  // record.
  std::memcpy(&entry.ip_address, record + 16, 4);
  // The record's seven firmware bytes need not hold a terminator, so one is added after them.
  std::memcpy(entry.firmware, record + 28, 7);
  entry.firmware[7] = '\0';
  // These three fields are signed single bytes: 0xFF reads as -1, not 255.
  entry.codec = static_cast<std::int8_t>(record[35]);
  entry.jitter = static_cast<std::int8_t>(record[36]);
  entry.set_type = static_cast<std::int8_t>(record[37]);
  return entry;
}

// The body must be a whole number of records, which lets the loop step by kTermEntrySize without
// running past the end. Nothing is written to out until the checks pass.
int DecodeTermTable(const std::uint8_t* data, std::size_t size, TermTableChunk* out) {
  if (data == nullptr || size < kReplyHead || data[2] != kTermTableReply || bytes::ReadLe16(data) != size ||
      (size - kReplyHead) % kTermEntrySize != 0 || size > kMaxChunk)
    return VCFG_ERR(5, 45);
  out->more = static_cast<std::int32_t>(bytes::ReadLe32(data + 4));
  // Only the low 16 bits are kept, because the row number in the next request is a 16-bit word.
  out->next = static_cast<std::uint16_t>(bytes::ReadLe32(data + 8) & 0xFFFF);
  out->entries.clear();
  for (std::size_t at = kReplyHead; at < size; at += kTermEntrySize) out->entries.push_back(DecodeTermEntry(data + at));
  return 1;
}

// ---- HVO_IO ---------------------------------------------------------------------

HVO_IO::HVO_IO(const char* pipe_name) {
  int result = 1;
  FunctionTrace trace(67, &result, "s", pipe_name);
  // Clearing the buffer and copying at most one byte less than its size keeps the name terminated;
  // a longer name is cut.
  std::memset(name_, 0, sizeof name_);
  if (pipe_name != nullptr) std::strncpy(name_, pipe_name, sizeof name_ - 1);
}

HVO_IO::~HVO_IO() { closePipe(); }

int HVO_IO::openPipe() {
  FunctionTrace trace(68, &error_, "s", name_);
  if (name_[0] == '\0') {
    error_ = VCFG_ERR(5, 21);
    return error_;
  }
  std::unique_ptr<kvt::pipe::Connection> connection;
  const err::Code rc = kvt::pipe::Connect(name_, kvt::pipe::Mode::kMessage, kConnectWaitMs, &connection);
  if (rc != err::kSuccess) {
    error_ = VCFG_SYSERR(rc, 20);
    return error_;
  }
  // Taken over only after a successful connect, so a failed attempt leaves connection_ as it was.
  connection_ = std::move(connection);
  error_ = 1;
  return error_;
}

int HVO_IO::closePipe() {
  if (connection_) connection_->Close();
  connection_.reset();
  clearError();
  return error_;
}

int HVO_IO::sendMsg(const std::vector<std::uint8_t>& message) {
  FunctionTrace trace(79, &error_, "d", static_cast<int>(message.size()));
  // An error left by an earlier call must go first, since the method ends by returning error_ and
  // would otherwise report the old failure for a good write.
  clearError();
  // The connection opens on first use. openPipe has already put its reason in error_.
  if (!isOpened() && openPipe() <= 0) return error_;
  if (message.size() < kHeadSize || bytes::ReadLe16(message.data()) != message.size()) {
    error_ = VCFG_ERR(5, 26);
    return error_;
  }
  const err::Code rc = connection_->Write(message.data(), message.size(), reply_wait_ms_);
  if (rc != err::kSuccess) error_ = VCFG_SYSERR(rc, 40);
  return error_;
}

// Reads one message in pieces: the head first, then the rest while the pipe reports more data. The
// limit counts the head too, and on failure message is left empty.
int HVO_IO::recvMsg(std::vector<std::uint8_t>* message, std::size_t limit) {
  FunctionTrace trace(77, &error_, "d", static_cast<int>(limit));
  message->clear();
  clearError();
  if (!isOpened() && openPipe() <= 0) return error_;
  std::uint8_t head[kHeadSize];
  std::size_t got = 0;
  err::Code rc = connection_->Read(head, sizeof head, &got, reply_wait_ms_);
  // More data is the normal outcome here, as only the head was asked for; success means the
  // message was no longer than the head.
  if (rc != err::kSuccess && rc != err::kMoreData) {
    error_ = VCFG_SYSERR(rc, 30);
    return error_;
  }
  const std::uint16_t length = got == kHeadSize ? bytes::ReadLe16(head) : 0;
  if (got != kHeadSize || length < kHeadSize) {
    // Not a message of this pipe; whatever is left of it goes.
    std::uint8_t scratch[kAckBuffer];
    while (rc == err::kMoreData) rc = connection_->Read(scratch, sizeof scratch, &got, reply_wait_ms_);
    error_ = VCFG_ERR(5, 45);
    return error_;
  }
  message->assign(head, head + kHeadSize);
  bool cut = false;
  std::uint8_t piece[kAckBuffer];
  // Goes on reading after the limit is passed, but stores nothing more, so the remains of an
  // oversized message are not taken for the next reply.
  while (rc == err::kMoreData) {
    rc = connection_->Read(piece, sizeof piece, &got, reply_wait_ms_);
    if (rc != err::kSuccess && rc != err::kMoreData) {
      message->clear();
      error_ = VCFG_SYSERR(rc, 32);
      return error_;
    }
    if (message->size() + got > limit) cut = true;
    if (!cut) message->insert(message->end(), piece, piece + got);
  }
  // Too large is reported before a wrong length, because a cut message would fail the length
  // comparison as well.
  if (cut) {
    message->clear();
    error_ = VCFG_ERR(3, 25);
  } else if (message->size() != length) {
    message->clear();
    error_ = VCFG_ERR(5, 45);
  }
  return error_;
}

// ---- PelivoxHVO ------------------------------------------------------------------------

int PelivoxHVO::handleAck() {
  int result = 1;
  FunctionTrace trace(66, &result, "d", static_cast<int>(kStatusReply));
  std::vector<std::uint8_t> reply;
  // A status reply is short, so the limit is kAckBuffer rather than the kMaxChunk used for the set
  // list.
  result = recvMsg(&reply, kAckBuffer);
  if (result > 0) result = CheckStatusReply(reply.data(), reply.size());
  return result;
}

// Shared path of the setters: one request, one status reply. It returns 1, the local error, or the
// refusal that CheckStatusReply decodes.
int PelivoxHVO::Request(const std::vector<std::uint8_t>& request) {
  // An empty request is one that VORX would not read: it is never sent.
  if (request.empty()) return VCFG_ERR(5, 29);
  const int sent = sendMsg(request);
  if (sent <= 0) return sent;
  return handleAck();
}

int PelivoxHVO::setLogo(const std::string& text) {
  int result = 1;
  FunctionTrace trace(58, &result, "s", text.c_str());
  result = Request(TextRequest(kSetLogo, text));
  return result;
}

int PelivoxHVO::setRegMode(int mode, const std::string& password) {
  int result = 1;
  FunctionTrace trace(59, &result, "d*", mode, password.c_str());
  result = Request(RegModeRequest(mode, password));
  return result;
}

int PelivoxHVO::setLogFile(const std::string& name) {
  int result = 1;
  FunctionTrace trace(60, &result, "s", name.c_str());
  result = Request(TextRequest(kSetLogFile, name));
  return result;
}

int PelivoxHVO::deregisterTerm(int count, const char* list) {
  int result = 1;
  FunctionTrace trace(62, &result, "ds", count, list);
  // The null test must come before std::string is built from list, which a null pointer does not
  // allow. With count 0 the list is not looked at.
  if (count != 0 && list == nullptr) {
    result = VCFG_ERR(5, 46);
  } else {
    result = Request(DnListRequest(kDeregister, count, count == 0 ? std::string() : std::string(list)));
  }
  return result;
}

int PelivoxHVO::downloadImage2Term(int count, const char* list) {
  int result = 1;
  FunctionTrace trace(63, &result, "ds", count, list);
  // Unlike deregisterTerm, a count of 0 is refused here and nothing is sent.
  if (count == 0) {
    result = VCFG_ERR(16, 50);
  } else if (list == nullptr) {
    result = VCFG_ERR(5, 48);
  } else {
    result = Request(DnListRequest(kDownloadImage, count, list));
  }
  return result;
}

int PelivoxHVO::setCodec4Dn(std::int32_t dn, std::int32_t code) {
  int result = 1;
  FunctionTrace trace(64, &result, "xd", static_cast<unsigned>(dn), code);
  result = Request(DnValueRequest(kSetCodec, dn, code));
  return result;
}

int PelivoxHVO::setAutoAssignDnMode(int on) {
  int result = 1;
  FunctionTrace trace(135, &result, "d", on);
  result = Request(ByteRequest(kSetAutoAssignDn, static_cast<std::uint8_t>(on)));
  return result;
}

int PelivoxHVO::setJitBuf4Dn(std::int32_t dn, std::int32_t code) {
  int result = 1;
  FunctionTrace trace(163, &result, "xd", static_cast<unsigned>(dn), code);
  result = Request(DnValueRequest(kSetJitterBuffer, dn, code));
  return result;
}

int PelivoxHVO::setFeatureTableUpdate() {
  int result = 1;
  FunctionTrace trace(178, &result, "");
  result = Request(BareRequest(kFeatureTableUpdate));
  return result;
}

int PelivoxHVO::RHDP4Dn(std::int32_t dn) {
  int result = 1;
  FunctionTrace trace(179, &result, "x", static_cast<unsigned>(dn));
  result = Request(DnValueRequest(kResetHotDeskPassword, dn, 1));
  return result;
}

// Asks for the list chunk by chunk, starting each request at the row the previous reply named. The
// caller gets the complete list or, on any error, an empty one.
int PelivoxHVO::getTermList(std::vector<TermEntry>* entries) {
  int result = 1;
  FunctionTrace trace(61, &result, "");
  entries->clear();
  std::uint16_t start = 0;
  bool complete = false;
  // VORX lists at most 92 sets and their DNs known to the core; a server
  // that keeps answering "more" is cut off rather than followed for ever.
  for (int chunk = 0; chunk < 64; ++chunk) {
    result = sendMsg(TermListRequest(start));
    if (result <= 0) break;
    std::vector<std::uint8_t> reply;
    result = recvMsg(&reply, kMaxChunk);
    if (result <= 0) break;
    TermTableChunk decoded;
    result = DecodeTermTable(reply.data(), reply.size(), &decoded);
    if (result <= 0) break;
    // In the first chunk -1 counts as success with nothing listed. Later it means the list broke
    // off, so it becomes an error and the rows gathered so far are dropped below.
    if (decoded.more == -1) {
      // A refused or empty list: nothing is listed.
      if (chunk != 0) result = VCFG_ERR(21, 201);
      complete = true;
      break;
    }
    entries->insert(entries->end(), decoded.entries.begin(), decoded.entries.end());
    // Only 1 asks for another round; any other value closes the list with this chunk's rows
    // included.
    if (decoded.more != 1) {
      complete = true;
      break;
    }
    start = decoded.next;
  }
  // True only when all 64 chunks were used and the last one still announced more.
  if (result > 0 && !complete) result = VCFG_ERR(3, 25);
  if (result <= 0) entries->clear();
  return result;
}

}  // namespace voicecfg

#include "outside/zebcsi_link.h"

#include <cstring>

namespace kvt::zebcsi::link {

std::string TypeName(std::uint16_t type) {
  switch (type & ~kReplyBit) {
    case kHello: return "hello";
    case kBye: return "bye";
    case kSwitchConfig: return "switch config";
    case kDspConfigQuery: return "dsp config query";
    case kDspConfigSave: return "dsp config save";
    case kSilenceDuration: return "silence duration";
    case kChannelOpen: return "open";
    case kChannelClose: return "close";
    case kSend: return "send";
    case kDtmfDial: return "dtmf dial";
    case kVolume: return "volume";
    case kStreamFlags: return "stream flags";
    case kTransportConnect: return "transport connect";
    case kTaskBinding: return "task binding";
    case kEventLinkLost: return "link lost";
    case kEventExit: return "exit";
    case kEventStatus: return "status";
    case kEventData: return "data";
    case kEventDtmf: return "dtmf";
    case kEventTone: return "tone";
    case kEventMediaData: return "media data";
    case kEventHardware: return "hardware";
    default: break;
  }
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out = "0x";
  for (int shift = 12; shift >= 0; shift -= 4) out += kDigits[(type >> shift) & 0xF];
  return out;
}

std::vector<std::uint8_t> Encode(std::uint16_t type, std::uint32_t sequence, std::span<const std::uint8_t> body) {
  std::vector<std::uint8_t> out(kHeaderSize + body.size());
  PutU16(out.data(), type);
  PutU16(out.data() + 2, 0);
  PutU32(out.data() + 4, sequence);
  if (!body.empty()) std::memcpy(out.data() + kHeaderSize, body.data(), body.size());
  return out;
}

bool Decode(std::span<const std::uint8_t> bytes, Frame* out) {
  if (out == nullptr || bytes.size() < kHeaderSize || bytes.size() > kMaxFrame) return false;
  if (GetU16(bytes.data() + 2) != 0) return false;
  out->type = GetU16(bytes.data());
  out->sequence = GetU32(bytes.data() + 4);
  out->body.assign(bytes.begin() + kHeaderSize, bytes.end());
  return true;
}

std::vector<std::uint8_t> ReplyBody(err::Code result, std::span<const std::uint8_t> payload) {
  Writer w;
  w.U32(result);
  if (result == 0) w.Bytes(payload);
  return w.Take();
}

Writer& Writer::U8(std::uint8_t v) {
  bytes_.push_back(v);
  return *this;
}
Writer& Writer::U16(std::uint16_t v) {
  bytes_.push_back(static_cast<std::uint8_t>(v));
  bytes_.push_back(static_cast<std::uint8_t>(v >> 8));
  return *this;
}
Writer& Writer::U32(std::uint32_t v) {
  for (int i = 0; i < 4; ++i) bytes_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  return *this;
}
Writer& Writer::Bytes(std::span<const std::uint8_t> bytes) {
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  return *this;
}
Writer& Writer::Text(std::string_view text) {
  bytes_.insert(bytes_.end(), text.begin(), text.end());
  return *this;
}

bool Reader::Take(std::size_t count, const std::uint8_t** at) {
  if (!ok_ || bytes_.size() - pos_ < count) {
    ok_ = false;
    return false;
  }
  *at = bytes_.data() + pos_;
  pos_ += count;
  return true;
}
bool Reader::U8(std::uint8_t* v) {
  const std::uint8_t* p = nullptr;
  if (!Take(1, &p)) return false;
  *v = *p;
  return true;
}
bool Reader::U16(std::uint16_t* v) {
  const std::uint8_t* p = nullptr;
  if (!Take(2, &p)) return false;
  *v = GetU16(p);
  return true;
}
bool Reader::I16(std::int16_t* v) {
  std::uint16_t u = 0;
  if (!U16(&u)) return false;
  *v = static_cast<std::int16_t>(u);
  return true;
}
bool Reader::U32(std::uint32_t* v) {
  const std::uint8_t* p = nullptr;
  if (!Take(4, &p)) return false;
  *v = GetU32(p);
  return true;
}
bool Reader::Bytes(std::size_t count, std::span<const std::uint8_t>* out) {
  const std::uint8_t* p = nullptr;
  if (!Take(count, &p)) return false;
  *out = std::span<const std::uint8_t>(p, count);
  return true;
}
std::span<const std::uint8_t> Reader::Rest() {
  if (!ok_) return {};
  auto rest = bytes_.subspan(pos_);
  pos_ = bytes_.size();
  return rest;
}

std::string Hex(std::span<const std::uint8_t> bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0xF];
  }
  return out;
}

namespace {
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

bool ParseHex(std::string_view text, std::vector<std::uint8_t>* out) {
  std::vector<std::uint8_t> bytes;
  int high = -1;
  for (char c : text) {
    if (c == ' ' || c == '\t') {
      if (high >= 0) return false;  // a blank inside a byte
      continue;
    }
    int d = HexDigit(c);
    if (d < 0) return false;
    if (high < 0) {
      high = d;
    } else {
      bytes.push_back(static_cast<std::uint8_t>(high << 4 | d));
      high = -1;
    }
  }
  if (high >= 0) return false;
  *out = std::move(bytes);
  return true;
}

}  // namespace kvt::zebcsi::link

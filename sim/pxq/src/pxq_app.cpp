// The feature-code application emulator's messages and its two roles.

#include "sim/pxq_app.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "platform/bytes.h"

namespace kvt::sim::pxq {
namespace {

// Builds the request messages of a feature-code application, decodes the fixed-size notifications
// that come back, and runs two roles on top of them. Application reads from its client, deals with
// audits itself and parks in kept_ what a WaitFor call was not waiting for; Next and WaitFor look
// there before they read again. HotDeskApplication holds at most one session per set index, and
// its Step turns a notification into requests that it both sends and returns.
constexpr std::uint8_t kPxqType = 99;
constexpr std::size_t kTextWidth = 24;
constexpr int kTimedOut = 1460;

namespace req {
constexpr std::uint8_t kRegister = 1;
constexpr std::uint8_t kEnd = 3;
constexpr std::uint8_t kKeys = 4;
constexpr std::uint8_t kLine = 5;
constexpr std::uint8_t kArrows = 10;
constexpr std::uint8_t kSessionByDn = 11;
constexpr std::uint8_t kHotDesk = 12;
constexpr std::uint8_t kAudit = 13;
constexpr std::uint8_t kSoftKeys = 15;
constexpr std::uint8_t kTransient = 16;
}  // namespace req

// Adds exactly `width` bytes: longer text is cut, shorter text is padded with zeros, so "Quit" at
// width 6 becomes four letters and two zeros. Text that fills the width has no zero of its own;
// the callers push one after their last field.
void AppendText(Bytes* out, const std::string& text, std::size_t width) {
  const std::size_t n = std::min(text.size(), width);
  out->insert(out->end(), text.begin(), text.begin() + static_cast<std::ptrdiff_t>(n));
  out->insert(out->end(), width - n, 0);
}

// The two bytes `a` and `b` are the line and then either the highlight flag or the tone, depending
// on the caller. The fields always come to 2 + 24 + 1 = 27 bytes, whatever the text length.
Bytes TextRequest(std::uint8_t request_code, std::uint8_t set_index, std::uint8_t a, std::uint8_t b,
                  const std::string& text) {
  Bytes fields = {a, b};
  AppendText(&fields, text, kTextWidth);
  fields.push_back(0);
  return Request(request_code, set_index, fields);
}

// Key codes of the set's keypad as the application hears them.
constexpr std::uint32_t kKeyStar = 0x0A;
constexpr std::uint32_t kKeyHash = 0x0B;

}  // namespace

// The length search is bounded by the data size, so text that fills the whole array without a zero
// is still read correctly.
std::string Notification::Text() const {
  return std::string(reinterpret_cast<const char*>(data.data()), strnlen(reinterpret_cast<const char*>(data.data()), data.size()));
}

// Both the real size and the little-endian length in the first two bytes must equal
// kNotificationSize; this keeps the fixed offsets below within the message. On false, `out` is
// left untouched.
bool Decode(const Bytes& message, Notification* out) {
  if (message.size() != kNotificationSize || bytes::ReadLe16(message.data()) != kNotificationSize) return false;
  out->set_index = message[2];
  out->code = message[3];
  out->value1 = bytes::ReadLe32(message.data() + 4);
  out->value2 = bytes::ReadLe32(message.data() + 8);
  std::copy(message.begin() + 12, message.end(), out->data.begin());
  return true;
}

std::string Describe(const Notification& n) {
  char line[160];
  std::snprintf(line, sizeof line, "code %u set %u value1 %u value2 %u", n.code, n.set_index, n.value1, n.value2);
  std::string out = line;
  // A display notification with value1 of 2 carries four arrow values in its first data bytes;
  // with other values the data is read as text.
  if (n.code == code::kDisplay && n.value1 == 2) {
    std::snprintf(line, sizeof line, " arrows %u %u %u %u", n.data[0], n.data[1], n.data[2], n.data[3]);
    out += line;
  } else if (n.code == code::kDisplay) {
    out += " text \"" + n.Text() + "\"";
  }
  return out;
}

Bytes Request(std::uint8_t request_code, std::uint8_t set_index, const Bytes& fields) {
  Bytes body = {request_code, set_index};
  body.insert(body.end(), fields.begin(), fields.end());
  return oam::Message(kPxqType, body);
}

// The feature travels in the byte that holds the set index in other requests; AuditAnswer puts its
// exempt flag there too.
Bytes RegisterRequest(std::uint8_t feature) { return Request(req::kRegister, feature); }
Bytes AuditAnswer(bool exempt) { return Request(req::kAudit, exempt ? 1 : 0); }

Bytes LineRequest(std::uint8_t set_index, std::uint8_t line, bool highlight, const std::string& text) {
  return TextRequest(req::kLine, set_index, line, highlight ? 1 : 0, text);
}
Bytes TransientRequest(std::uint8_t set_index, std::uint8_t line, std::uint8_t tone, const std::string& text) {
  return TextRequest(req::kTransient, set_index, line, tone, text);
}
Bytes EndRequest(std::uint8_t set_index, std::uint8_t line, std::uint8_t tone, const std::string& text) {
  return TextRequest(req::kEnd, set_index, line, tone, text);
}

Bytes KeysRequest(std::uint8_t set_index, const std::string& keys) {
  Bytes fields(keys.begin(), keys.end());
  fields.push_back(0);
  return Request(req::kKeys, set_index, fields);
}

// Each label takes six bytes even when empty, so the position tells the key: the fourth label
// starts at byte 18 of the fields.
Bytes SoftKeysRequest(std::uint8_t set_index, const std::array<std::string, 4>& labels) {
  Bytes fields;
  for (const std::string& label : labels) AppendText(&fields, label, 6);
  fields.push_back(0);
  return Request(req::kSoftKeys, set_index, fields);
}

// The order in the message is up, down, right, left, with right before left.
Bytes ArrowsRequest(std::uint8_t set_index, bool up, bool down, bool right, bool left) {
  return Request(req::kArrows, set_index,
                 {static_cast<std::uint8_t>(up), static_cast<std::uint8_t>(down), static_cast<std::uint8_t>(right),
                  static_cast<std::uint8_t>(left)});
}

// Built without Request because no set index follows the code: DN 4711 gives the code, the four
// digits and a zero.
Bytes SessionByDnRequest(std::uint32_t dn) {
  const std::string digits = std::to_string(dn);
  Bytes body = {req::kSessionByDn};
  body.insert(body.end(), digits.begin(), digits.end());
  body.push_back(0);
  return oam::Message(kPxqType, body);
}

Bytes HotDeskRequest(std::uint8_t set_index, bool start, std::uint32_t dn_a, std::uint32_t dn_b) {
  const std::string text = std::to_string(dn_a) + " " + std::to_string(dn_b);
  Bytes fields = {static_cast<std::uint8_t>(start ? 1 : 0)};
  fields.insert(fields.end(), text.begin(), text.end());
  fields.push_back(0);
  return Request(req::kHotDesk, set_index, fields);
}

err::Code Application::Read(Notification* out, int timeout_ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    // Milliseconds are rounded down, so less than one left counts as expired, and a timeout of 0
    // returns without asking the client.
    if (left.count() <= 0) return kTimedOut;
    Bytes message;
    if (const err::Code rc = client_.Receive(&message, static_cast<int>(left.count())); rc != 0) return rc;
    Notification n;
    // A message that does not decode is dropped, and the wait goes on against the same deadline.
    if (!Decode(message, &n)) continue;
    if (n.code != code::kAudit) {
      *out = n;
      return 0;
    }
    // Counted before the mode is looked at, so the first audit sees 1 and kExempt answers that one
    // only. Audits never reach the caller.
    ++audits_seen_;
    if (audits_ == Audits::kAnswer) {
      Send(AuditAnswer(false));
    } else if (audits_ == Audits::kExempt && audits_seen_ == 1) {
      Send(AuditAnswer(true));
    }
  }
}

err::Code Application::Next(Notification* out, int timeout_ms) {
  if (!kept_.empty()) {
    *out = kept_.front();
    kept_.pop_front();
    return 0;
  }
  return Read(out, timeout_ms);
}

// Takes the oldest kept match first, without waiting; the other kept notifications stay in their
// order.
err::Code Application::WaitFor(std::uint8_t wanted_code, Notification* out, int timeout_ms) {
  for (auto it = kept_.begin(); it != kept_.end(); ++it) {
    if (it->code == wanted_code) {
      *out = *it;
      kept_.erase(it);
      return 0;
    }
  }
  // One deadline covers the whole loop, so a stream of unwanted notifications cannot prolong the
  // wait.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return kTimedOut;
    Notification n;
    if (const err::Code rc = Read(&n, static_cast<int>(left.count())); rc != 0) return rc;
    if (n.code == wanted_code) {
      *out = n;
      return 0;
    }
    kept_.push_back(n);
  }
}

HotDeskApplication::Session* HotDeskApplication::Find(std::uint8_t set_index) {
  for (Session& s : sessions_) {
    if (s.set_index == set_index) return &s;
  }
  return nullptr;
}

std::vector<Bytes> HotDeskApplication::Step(const Notification& n) {
  std::vector<Bytes> sent;
  auto send = [&](Bytes m) {
    // Sent before the move on the next line, which gives up the contents of `m`.
    app_.Send(m);
    sent.push_back(std::move(m));
  };
  switch (n.code) {
    case code::kSession:
      if (n.value2 != 0 || n.set_index == 0xFF) break;
      // A repeated session for the same set takes the new DN and drops the digits typed so far,
      // rather than adding a second entry.
      if (Session* s = Find(n.set_index)) {
        s->dn = n.value1;
        s->home.clear();
      } else {
        sessions_.push_back({n.set_index, n.value1, {}});
      }
      send(LineRequest(n.set_index, 1, false, "Hot desking"));
      send(LineRequest(n.set_index, 2, false, "Home DN:"));
      send(SoftKeysRequest(n.set_index, {"", "", "", "Quit"}));
      break;
    case code::kKey: {
      Session* s = Find(n.set_index);
      if (s == nullptr) break;
      // Values 0 to 9 are the digits themselves: with "47" typed, key 1 makes "471" and the line
      // is sent again in full.
      if (n.value1 <= 9) {
        s->home += static_cast<char>('0' + n.value1);
        send(LineRequest(n.set_index, 2, false, "Home DN: " + s->home));
      } else if (n.value1 == kKeyHash && !s->home.empty()) {
        send(HotDeskRequest(n.set_index, true, static_cast<std::uint32_t>(std::stoul(s->home)), s->dn));
      } else if (n.value1 == kKeyStar) {
        s->home.clear();
        send(LineRequest(n.set_index, 2, false, "Home DN:"));
      }
      break;
    }
    case code::kHotDeskAnswer: {
      last_result_ = n.value1;
      // A refusal clears the digits, so the next key starts a new number; after a 0 they stay.
      if (n.value1 != 0) {
        send(TransientRequest(n.set_index, 2, 2, "Refused: " + std::to_string(n.value1)));
        if (Session* s = Find(n.set_index)) s->home.clear();
      }
      break;
    }
    case code::kSessionEnd: {
      // Searches by iterator instead of Find because erase needs one. A set without a session gets
      // no end request.
      const auto it = std::find_if(sessions_.begin(), sessions_.end(),
                                   [&](const Session& s) { return s.set_index == n.set_index; });
      if (it == sessions_.end()) break;
      sessions_.erase(it);
      send(EndRequest(n.set_index));
      break;
    }
    case code::kPasswordCleared: cleared_.push_back(n.value1); break;
    default: break;
  }
  return sent;
}

}  // namespace kvt::sim::pxq

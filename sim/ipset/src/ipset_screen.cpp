/*
 * Keeps a picture of what a set shows and sounds, built from the server's messages one at a time.
 * Apply trims a message to its usable length, picks the handler by the first byte and the command
 * byte, and passes display text on to Write and WriteLine. What no branch recognises raises
 * unmodelled_ and leaves the rest of the state alone. The accessors and Describe read that state
 * without changing it.
 */
#include "sim/ipset_screen.h"

#include <cstdio>

namespace kvt::sim {

namespace {

constexpr std::uint8_t kAudio = 0x16;
constexpr std::uint8_t kDisplay = 0x17;
constexpr std::uint8_t kKeys = 0x19;

constexpr std::uint8_t kDisplayRefresh = 0x0A;
constexpr std::uint8_t kDisplayCursor = 0x10;
constexpr std::uint8_t kDisplayWrite = 0x19;
constexpr std::uint8_t kDisplayWriteHighlighted = 0x1B;
constexpr std::uint8_t kDisplayContrast = 0x24;
constexpr std::uint8_t kCursorShown = 0x86;
constexpr std::uint8_t kCursorHidden = 0x87;
constexpr std::uint8_t kCursorMove = 0x81;

constexpr std::uint8_t kAudioTone = 0x10;
constexpr std::uint8_t kAudioRingerOn = 0x12;
constexpr std::uint8_t kAudioRingerOff = 0x13;

constexpr std::uint8_t kKeysIndicator = 0x00;
constexpr std::uint8_t kKeysLamp = 0x0F;

std::string Blank(std::size_t n) { return std::string(n, ' '); }

std::string Quoted(const std::string& text) { return "|" + text + "|"; }

}  // namespace

SetScreen::SetScreen() {
  for (auto& l : lines_) l = Blank(kLineWidth);
}

void SetScreen::Reset() { *this = SetScreen(); }

// The second byte gives the length of the whole message, itself and the first byte included. The
// smaller of that and the caller's length wins, so a message cut to 7 bytes that claims 8 is read
// as 7, and bytes past its claimed end are ignored.
void SetScreen::Apply(const std::uint8_t* m, std::size_t length) {
  if (m == nullptr || length < 3) return;
  if (m[1] < length) length = m[1];
  // Checked again because the message's own length byte may be 0 to 2, which would make length - 3
  // below wrap around.
  if (length < 3) return;
  const std::uint8_t command = m[2];
  // An absent byte reads as -1, which keeps it apart from a real 0.
  auto at = [&](std::size_t i) -> int { return i < length ? m[i] : -1; };
  if (m[0] == kDisplay) {
    switch (command) {
      case kDisplayWrite:
      case kDisplayWriteHighlighted:
        Write(m + 3, length - 3, command == kDisplayWriteHighlighted);
        return;
      case kDisplayRefresh:
        ++refreshes_;
        return;
      case kDisplayCursor:
        if (at(3) == kCursorShown) {
          cursor_shown_ = true;
        } else if (at(3) == kCursorHidden) {
          cursor_shown_ = false;
        } else if (at(3) == kCursorMove && at(5) >= 0) {
          cursor_position_ = at(5);
        } else {
          ++unmodelled_;
        }
        return;
      case kDisplayContrast:
        if (at(3) >= 0) contrast_ = at(3);
        return;
      default:
        ++unmodelled_;
        return;
    }
  }
  if (m[0] == kAudio) {
    if (command == kAudioTone && at(3) >= 0) {
      tone_on_ = at(3) != 0;
    } else if (command == kAudioRingerOn && at(3) >= 0) {
      ringing_ = true;
      ringer_tone_ = at(3);
    } else if (command == kAudioRingerOff) {
      // The tone number stays, so Describe can still report it with the ringer off.
      ringing_ = false;
    } else {
      ++unmodelled_;
    }
    return;
  }
  if (m[0] == kKeys) {
    if (command == kKeysIndicator && at(3) >= 0) {
      message_lamp_ = at(3);
    } else if (command == kKeysLamp && at(4) >= 0) {
      key_lamps_[at(3)] = at(4);
    } else {
      ++unmodelled_;
    }
    return;
  }
  ++unmodelled_;
}

// The first byte of the field says where the text goes; for lines and key labels a second byte
// gives the place within that kind.
void SetScreen::Write(const std::uint8_t* field, std::size_t length, bool highlight) {
  if (length < 1) return;
  auto text = [&](std::size_t from) {
    return from < length ? std::string(reinterpret_cast<const char*>(field + from), length - from) : std::string();
  };
  const std::uint8_t kind = field[0];
  if (kind == 0x04 && length >= 2) {
    WriteLine(field[1], text(2), highlight);
  } else if (kind == 0x02) {
    context_ = text(1);
  } else if ((kind & 0x9F) == 0x08) {
    soft_keys_[static_cast<std::size_t>((kind >> 5) & 0x03)] = text(1);
  } else if (kind == 0x10 && length >= 2 && field[1] < kKeyLabels) {
    key_labels_[field[1]] = text(2);
  } else {
    ++unmodelled_;
  }
}

// The position packs the line into bits 5 and 6 and the column into the low five bits: 0x4C is
// line index 2, column 12. Characters outside the written stretch keep their old value.
void SetScreen::WriteLine(int position, const std::string& text, bool highlight) {
  const int line = (position >> 5) & 0x03;
  std::size_t column = static_cast<std::size_t>(position & 0x1F);
  if (line >= kLines) {
    ++unmodelled_;
    return;
  }
  std::string& l = lines_[static_cast<std::size_t>(line)];
  // The flag covers the whole line, so the last write decides it even when it touches one
  // character.
  highlighted_[static_cast<std::size_t>(line)] = highlight;
  for (char c : text) {
    // Five bits can name a column past the line's end; such a write places no text.
    if (column >= kLineWidth) break;
    l[column++] = c;
  }
}

std::string SetScreen::line(int n) const {
  return n >= 1 && n <= kLines ? lines_[static_cast<std::size_t>(n - 1)] : std::string();
}
bool SetScreen::highlighted(int n) const { return n >= 1 && n <= kLines && highlighted_[static_cast<std::size_t>(n - 1)]; }
std::string SetScreen::soft_key(int n) const {
  return n >= 1 && n <= kSoftKeys ? soft_keys_[static_cast<std::size_t>(n - 1)] : std::string();
}
// Counted from 0 as in the message, unlike lines and soft keys, which count from 1.
std::string SetScreen::key_label(int n) const {
  return n >= 0 && n < kKeyLabels ? key_labels_[static_cast<std::size_t>(n)] : std::string();
}
// Gives -1 for a key whose lamp no message has set, as distinct from state 0.
int SetScreen::key_lamp(int key) const {
  const auto it = key_lamps_.find(key);
  return it == key_lamps_.end() ? -1 : it->second;
}

// Labels appear when they hold text, and lamps when a message has set them, so the number of
// entries varies.
std::vector<std::string> SetScreen::Describe() const {
  std::vector<std::string> out;
  for (int i = 1; i <= kLines; ++i)
    out.push_back("line" + std::to_string(i) + (highlighted(i) ? "* " : " ") + Quoted(line(i)));
  out.push_back("context " + Quoted(context_));
  for (int i = 1; i <= kSoftKeys; ++i) out.push_back("softkey" + std::to_string(i) + " " + Quoted(soft_key(i)));
  for (int i = 0; i < kKeyLabels; ++i) {
    if (!key_labels_[static_cast<std::size_t>(i)].empty())
      out.push_back("label" + std::to_string(i) + " " + Quoted(key_label(i)));
  }
  char text[64];
  std::snprintf(text, sizeof text, "message-lamp %d", message_lamp_);
  out.push_back(text);
  for (const auto& [key, state] : key_lamps_) {
    std::snprintf(text, sizeof text, "lamp %d 0x%02x", key, static_cast<unsigned>(state));
    out.push_back(text);
  }
  std::snprintf(text, sizeof text, "cursor %s 0x%02x", cursor_shown_ ? "shown" : "hidden",
                static_cast<unsigned>(cursor_position_));
  out.push_back(text);
  std::snprintf(text, sizeof text, "ringer %s 0x%02x", ringing_ ? "on" : "off", static_cast<unsigned>(ringer_tone_));
  out.push_back(text);
  out.push_back(std::string("tone ") + (tone_on_ ? "on" : "off"));
  return out;
}

}  // namespace kvt::sim

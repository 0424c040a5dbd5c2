#pragma once
// What the user of an emulated set sees and hears, built from every PELIVOX
// message the server sends it: the three main lines and the context field,
// the soft-key and programmable-key labels, the message-waiting lamp and
// the key lamps, the cursor, the ringer and the tone, the contrast.
//
// Display writes (manager 0x17, command 0x19 or the highlighted 0x1B) name
// a field by their first bytes: 04 pp a main-line position (line pp >> 5,
// column pp & 0x1F), 02 the context field, 08/28/48/68 soft keys 1-4,
// 10 0n programmable key n. Messages it does not model are kept only in
// the count of unmodelled ones.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace kvt::sim {

class SetScreen {
 public:
  static constexpr std::size_t kLineWidth = 24;
  static constexpr int kLines = 3;
  static constexpr int kSoftKeys = 4;
  static constexpr int kKeyLabels = 6;

  SetScreen();
  // One PELIVOX message as the set receives it (manager first, its length
  // byte bounding it).
  void Apply(const std::uint8_t* message, std::size_t length);
  void Reset();

  // Main line 1-3, 24 characters (blanks where nothing was written).
  std::string line(int n) const;
  bool highlighted(int n) const;
  std::string context() const { return context_; }   // the "1902" field
  std::string soft_key(int n) const;                  // 1-4
  std::string key_label(int n) const;                 // 0-5
  int message_lamp() const { return message_lamp_; }  // 19 04 00 s: the last s, -1 none
  int key_lamp(int key) const;                        // 19 05 0F k s: s, -1 none
  bool cursor_shown() const { return cursor_shown_; }
  int cursor_position() const { return cursor_position_; }  // line << 5 | column
  bool ringing() const { return ringing_; }
  int ringer_tone() const { return ringer_tone_; }
  bool tone_on() const { return tone_on_; }
  int contrast() const { return contrast_; }
  // 17 03 0A: the server sends it around its screen changes (before or
  // after the text, as its buffer flushes), so it wipes nothing here.
  int refreshes() const { return refreshes_; }
  std::size_t unmodelled() const { return unmodelled_; }

  // Everything above, one item a line ("line1 |...|", "softkey2 |...|",
  // "lamp 12 0x24", "cursor shown 0x4c", ...), for logs and the control
  // socket.
  std::vector<std::string> Describe() const;

 private:
  void Write(const std::uint8_t* field, std::size_t length, bool highlight);
  void WriteLine(int position, const std::string& text, bool highlight);

  std::array<std::string, kLines> lines_;
  std::array<bool, kLines> highlighted_{};
  std::string context_;
  std::array<std::string, kSoftKeys> soft_keys_;
  std::array<std::string, kKeyLabels> key_labels_;
  int message_lamp_ = -1;
  std::map<int, int> key_lamps_;
  bool cursor_shown_ = false;
  int cursor_position_ = 0;
  bool ringing_ = false;
  int ringer_tone_ = 0;
  bool tone_on_ = false;
  int contrast_ = -1;
  int refreshes_ = 0;
  std::size_t unmodelled_ = 0;
};

}  // namespace kvt::sim

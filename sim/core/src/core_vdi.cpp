/*
 * Plays the core's side of VDI messaging for an emulated core and, separately, sends media frames
 * back where they came from. Each installer registers a data handler and a text command that share
 * one object, so what a command sets, the handler sees, and the reverse. The VDI commands work
 * only after a start byte has arrived on a stimulus channel, because that byte decides which
 * channel they send on. Traffic in both directions is noted in the core's journal, and the echo
 * switch is noted too.
 */
#include "sim/core_vdi.h"

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/bytes.h"

namespace kvt::sim {
namespace {

constexpr std::uint8_t kStart = 0xDB, kPollReply = 0xD3, kAnswer = 0xEF, kData = 0x6F;
// The high bit of the flags byte says that more pieces follow: 0x34 becomes 0xB4.
constexpr std::uint8_t kMoreFollows = 0x80, kDataFlags = 0x34;
const Bytes kReady = {0x6F, 0x0E, 0x34, 0xFF, 0x04, 0, 0, 0, 0, 0, 0, 0, 0, 0x4A};

// Builds the one exact close message for a channel, so that OnMessage can recognise a close by
// comparing whole messages. The form for 0xFF is 13 bytes long and the others 14, which the second
// byte repeats; the last byte of the longer form differs for channel 0.
Bytes CloseMessage(std::uint8_t wire_channel) {
  if (wire_channel == 0xFF) return {0x6F, 0x0D, 0x34, 0xFF, 0x05, 0, 0, 0, 0, 0, 0xFF, 0, 0};
  return {0x6F, 0x0E, 0x34, wire_channel, 0x04, 0, 0, 0, 0, 0x04, 0, 0, 0,
          static_cast<std::uint8_t>(wire_channel == 0 ? 0x4E : 0x01)};
}

std::string Hex4(std::uint16_t v) { return bytes::HexNumber(v, 4); }

// Splits on spaces only, and runs of spaces give no empty words. The words are views into `text`,
// so they must not outlive it.
std::vector<std::string_view> Words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t pos = 0;
  while (pos < text.size()) {
    while (pos < text.size() && text[pos] == ' ') ++pos;
    std::size_t end = text.find(' ', pos);
    if (end == std::string_view::npos) end = text.size();
    if (end > pos) words.push_back(text.substr(pos, end - pos));
    pos = end;
  }
  return words;
}

CommandAnswer Bad(std::string text) { return {err::kInvalidParameter, std::move(text), {}}; }

// The state of one peer. `messaging` stays empty until the first start byte, and a start on
// another channel moves it there.
struct VdiPeer {
  VdiPeerOptions options;
  std::optional<std::uint16_t> messaging;

  bool OnMessage(CoreEmulator& core, const Channel& channel, std::span<const std::uint8_t> data) {
    // False means the peer does not claim the data: it is empty, or it comes from another channel
    // and does not begin with the start byte.
    if (data.empty()) return false;
    const bool ours = messaging && *messaging == channel.handle;
    if (!ours) {
      if (data[0] != kStart) return false;
      messaging = channel.handle;
      core.Note("vdi messaging channel=" + Hex4(channel.handle));
      // Silent suppresses only this automatic ready. The channel is already recorded, so the
      // commands work all the same.
      if (!options.silent) Send(core, kReady, "ready");
      return true;
    }
    switch (data[0]) {
      case kStart: core.Note("vdi rx start"); return true;
      case kPollReply: core.Note("vdi rx poll reply"); return true;
      case kAnswer: core.Note("vdi rx answer data=" + bytes::Hex(data)); return true;
      case kData: break;
      default: core.Note("vdi rx unknown data=" + bytes::Hex(data)); return true;
    }
    // The second byte must equal the size of the whole message, header included. The size test
    // comes first because data[1] and data[3] are read below.
    if (data.size() < 4 || data[1] != data.size()) {
      core.Note("vdi rx bad data=" + bytes::Hex(data));
      return true;
    }
    const std::uint8_t wire = data[3];
    // Channel 61 travels as 0xFF; Command makes the opposite conversion.
    const std::string channel_text = std::to_string(wire == 0xFF ? 61 : wire);
    // A close is also a well-formed data message, so it has to be tested before the general note
    // below.
    if (Bytes(data.begin(), data.end()) == CloseMessage(wire)) {
      core.Note("vdi rx close channel=" + channel_text);
      return true;
    }
    // The count leaves out the four header bytes and the four after them: a message of 10 bytes
    // gives piece=2, and one shorter than 8 gives 0 instead of wrapping round.
    const std::size_t piece = data.size() >= 8 ? data.size() - 8 : 0;
    core.Note("vdi rx data channel=" + channel_text + " more=" + ((data[2] & kMoreFollows) != 0 ? "1" : "0") +
              " piece=" + std::to_string(piece) + " data=" + bytes::Hex(data));
    return true;
  }

  // Needs `messaging` to be set. OnMessage sets it just before calling, and Command returns early
  // without it.
  void Send(CoreEmulator& core, const Bytes& message, const std::string& what) {
    core.Note("vdi tx " + what + " channel=" + Hex4(*messaging));
    core.SendData(*messaging, message);
  }

  std::optional<CommandAnswer> Command(CoreEmulator& core, std::string_view args) {
    const std::vector<std::string_view> words = Words(args);
    if (words.empty()) return Bad("vdi poll|ask|reset|ready|send N HEX [more]");
    // Checked before the subcommand is looked at, so even an unknown word gets "not ready" until a
    // start has arrived.
    if (!messaging) return CommandAnswer{err::kNotReady, "no messaging channel yet", {}};
    const std::string_view what = words[0];
    if (what == "poll" && words.size() == 1) {
      Send(core, {0x40}, "poll");
    } else if (what == "ask" && words.size() == 1) {
      Send(core, {0x41}, "ask");
    } else if (what == "reset" && words.size() == 1) {
      Send(core, {0x5B}, "reset");
    } else if (what == "ready" && words.size() == 1) {
      Send(core, kReady, "ready");
    } else if (what == "send" && (words.size() == 3 || (words.size() == 4 && words[3] == "more"))) {
      unsigned channel = 0;
      const std::string n(words[1]);
      Bytes body;
      if (n.empty() || n.find_first_not_of("0123456789") != std::string::npos || (channel = std::stoul(n)) > 61 ||
          !bytes::ParseHex(words[2], &body) || body.size() > 250)
        return Bad("vdi send N HEX [more]: N 0 to 61, at most 250 bytes");
      // The length counts the four header bytes, so the limit of 250 body bytes gives at most 254,
      // which fits in one byte. For "send 61 01000000AABB more" the header is 6F 0A B4 FF.
      Bytes message = {kData, static_cast<std::uint8_t>(body.size() + 4),
                       static_cast<std::uint8_t>(kDataFlags | (words.size() == 4 ? kMoreFollows : 0)),
                       static_cast<std::uint8_t>(channel == 61 ? 0xFF : channel)};
      message.insert(message.end(), body.begin(), body.end());
      Send(core, message, "data data=" + bytes::Hex(message));
    } else {
      return Bad("vdi poll|ask|reset|ready|send N HEX [more]");
    }
    return CommandAnswer{};
  }
};

// Handles whose media is echoed. As a set, it lets echo or noecho be repeated without effect.
struct MediaEcho {
  std::set<std::uint16_t> handles;
};

}  // namespace

void InstallVdiPeer(CoreEmulator& core, VdiPeerOptions options) {
  // Both lambdas hold the shared pointer, which keeps the peer alive after this function returns.
  auto peer = std::make_shared<VdiPeer>();
  peer->options = options;
  core.AddHandler(ChannelKind::kStimulus, "vdi peer",
                  [peer](CoreEmulator& c, const Channel& channel, std::span<const std::uint8_t> data) {
                    return peer->OnMessage(c, channel, data);
                  });
  core.AddCommand("vdi",
                  {"vdi poll|ask|reset|ready|send N HEX [more]   the core's VDI messages on the messaging channel"},
                  [peer](CoreEmulator& c, std::string_view args) { return peer->Command(c, args); });
}

void InstallMediaEcho(CoreEmulator& core) {
  auto echo = std::make_shared<MediaEcho>();
  core.AddHandler(ChannelKind::kMedia, "media echo",
                  [echo](CoreEmulator& c, const Channel& channel, std::span<const std::uint8_t> data) {
                    if (echo->handles.count(channel.handle) == 0) return false;
                    c.SendMediaData(channel.handle, data);
                    return true;
                  });
  core.AddCommand("media", {"media HANDLE echo|noecho            media frames from ZebManager come back (or not)"},
                  [echo](CoreEmulator& c, std::string_view args) -> std::optional<CommandAnswer> {
                    const std::vector<std::string_view> words = Words(args);
                    // No answer, rather than an error, leaves other forms of "media" to whoever
                    // else handles them, such as the injection of frames.
                    if (words.size() != 2 || (words[1] != "echo" && words[1] != "noecho")) return std::nullopt;
                    std::uint32_t value = 0;
                    // The handle is read as hex, the same base in which Hex4 writes it to the
                    // journal.
                    if (!bytes::ParseHexNumber(words[0], 1, 4, &value)) return Bad("media HANDLE echo|noecho");
                    const auto handle = static_cast<std::uint16_t>(value);
                    if (words[1] == "echo") {
                      echo->handles.insert(handle);
                    } else {
                      echo->handles.erase(handle);
                    }
                    c.Note("media " + Hex4(handle) + " " + std::string(words[1]));
                    return CommandAnswer{};
                  });
}

}  // namespace kvt::sim

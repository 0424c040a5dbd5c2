/*
 * Turns one line of text into calls on the farm and its sets, and their state back into lines of
 * text. Run splits the line at blanks, handles the commands that need no existing set first, then
 * looks up the set named by the second word and walks a chain of comparisons on the first. Option
 * words are parsed over a copy of the present settings, and the copy is handed over once the words
 * are read. A refused command answers with an error code and one line of explanation, while a
 * command that merely acts answers with code 0 and no lines.
 */
#include <arpa/inet.h>

#include <charconv>
#include <cstdio>
#include <sstream>

#include "sim/ipset_commands.h"

namespace kvt::sim {

namespace {

// Any run of whitespace separates words and there is no quoting, so a name or value cannot contain
// a blank. A blank line gives an empty vector, which Run has to check before it takes args[0].
std::vector<std::string> Words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// Decimal only, and the whole text has to be used up: "5x", "0x10", "+5" and "" all fail. *out is
// written on success alone, so a caller's default survives a failure.
bool Number(const std::string& text, long long min, long long max, long long* out) {
  long long v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc{} || end != text.data() + text.size() || v < min || v > max) return false;
  *out = v;
  return true;
}

// A probability from 0 to 1, both ends included; *out keeps its value on failure.
bool Share(const std::string& text, double* out) {
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  // Empty text needs its own test, since strtod then stops at the terminator as if it had read
  // everything. The range is written as a negated "inside" so that "nan", which strtod accepts, is
  // refused too.
  if (text.empty() || *end != '\0' || !(v >= 0 && v <= 1)) return false;
  *out = v;
  return true;
}

IpSetAnswer Bad(const std::string& why) { return {err::kInvalidParameter, {why}}; }

constexpr const char* kHelp[] = {
    "add NAME [address=A] [port=P] [hwid=HEX20] [type=T] [fw=VERSION] [index=N] [play=0|1] [restart=0|1]",
    "    a set with its sockets open, booted at once",
    "boot NAME            connect again with a reset frame",
    "remove NAME",
    "twin NAME NEWNAME [PORT]   a second identity of NAME on another port, booted",
    "send NAME HEX        a reliable datagram of the prefix and these PELIVOX messages",
    "payload NAME CHANNEL HEX   a reliable datagram of exactly this payload",
    "raw NAME HEX         exactly these bytes from the transport socket",
    "misbehave NAME [loss-in=P] [loss-out=P] [no-acks=0|1] [duplicates=0|1] [runts=0|1] [quiet=0|1] [gap=1]",
    "    quiet=1: the set sends nothing of its own (acknowledgements still go out)",
    "list                 one line per set",
    "received NAME [FROM] the datagrams the set received: number, ms since the first, socket, port, bytes",
    "messages NAME        the PELIVOX messages delivered to the set",
    "timed NAME [FROM]    the same from message FROM on, each after the monotonic time (ms) of its delivery",
    "loader NAME [withhold-acks=0|1] [silent=0|1] [reboot=0|1]   the firmware loader's misbehaviour:",
    "    no acknowledgement of the transfer, nothing after its 0x80, a boot with the new image's version",
    "key NAME HEX...      each key code pressed and released, in turn (press NAME HEX, release NAME HEX: one)",
    "screen NAME          what the set shows: lines, context field, soft keys, labels, lamps, cursor, ringer, tone",
    "voice NAME           its RTP streams: transmit state, payload type, frames per packet, far end, packets sent,",
    "    receive state, RTP packets received at its voice port, opens and closes (transmit/receive)",
};

}  // namespace

// Kept by hand beside kHelp and the chain in Run; a new command has to be entered in all three.
std::vector<std::string> IpSetCommands::Names() {
  return {"help",    "add", "boot",      "remove", "twin",     "send",
          "payload", "raw", "misbehave", "list",   "received", "messages", "timed", "loader", "key", "press", "release", "screen", "voice"};
}

// numbered_ lives on between calls, so AddNumbered(2) followed by AddNumbered(1) makes set1, set2
// and set3. On a failure the sets already added stay, and the failed number is used up.
err::Code IpSetCommands::AddNumbered(int count) {
  for (int i = 0; i < count; ++i) {
    ++numbered_;
    // Each set gets the same default address and port. Only port 0, where the system picks, lets
    // several of them bind on one address.
    IpSetOptions o = defaults_;
    o.name = "set" + std::to_string(numbered_);
    // The server tells sets apart by bytes 3 to 7 of the hardware id.
    o.hwid[6] = static_cast<std::uint8_t>(numbered_ >> 8);
    // Set 300 is 0x012C, so its last two bytes become 01 and 2C.
    o.hwid[7] = static_cast<std::uint8_t>(numbered_);
    err::Code rc = 0;
    IpSet* set = farm_.Add(o, &rc);
    if (!set) return rc;
    set->Boot();
  }
  return 0;
}

// Later words override earlier ones and the defaults. The farm is not touched until every word has
// parsed, so a bad option leaves no half-made set behind.
IpSetAnswer IpSetCommands::Add(const std::vector<std::string>& args) {
  if (args.size() < 2) return Bad("add NAME [key=value ...]");
  IpSetOptions o = defaults_;
  o.name = args[1];
  for (std::size_t i = 2; i < args.size(); ++i) {
    // The first '=' splits the word; further ones belong to the value.
    const auto eq = args[i].find('=');
    if (eq == std::string::npos) return Bad("not key=value: " + args[i]);
    const std::string key = args[i].substr(0, eq), value = args[i].substr(eq + 1);
    long long n = 0;
    Bytes hex;
    if (key == "address" && ParseAddress(value) != 0) {
      o.address = value;
    } else if (key == "port" && Number(value, 0, 65535, &n)) {
      o.port = static_cast<std::uint16_t>(n);
    } else if (key == "hwid" && ParseHex(value, &hex) && hex.size() == o.hwid.size()) {
      std::copy(hex.begin(), hex.end(), o.hwid.begin());
    } else if (key == "type" && Number(value, 0, 255, &n)) {
      o.set_type = static_cast<std::uint8_t>(n);
    } else if (key == "fw" && value.size() == 7) {
      // Seven characters exactly, the length the set's version answer has room for.
      o.fw_version = value;
    } else if (key == "index" && Number(value, -1, 0xFFFF, &n)) {
      // -1 stands for a set that has no index yet; PrefixLocked then sends its FF form.
      o.index = static_cast<int>(n);
    } else if (key == "play" && Number(value, 0, 1, &n)) {
      o.play = n == 1;
    } else if (key == "restart" && Number(value, 0, 1, &n)) {
      o.restart_on_reset = n == 1;
    } else {
      return Bad("bad option " + args[i]);
    }
  }
  err::Code rc = 0;
  IpSet* set = farm_.Add(o, &rc);
  if (!set) return {rc, {"cannot add " + o.name + ": " + err::Describe(rc)}};
  set->Boot();
  // Read back from the bound socket, so port=0 reports the port the system chose.
  return {0, {o.name + " on port " + std::to_string(ntohs(set->address().sin_port))}};
}

// Starts from the script in force, so a setting that is not named keeps its value.
IpSetAnswer IpSetCommands::Misbehave(IpSet& set, const std::vector<std::string>& args) {
  Misbehaviour m = set.misbehaviour();
  for (std::size_t i = 2; i < args.size(); ++i) {
    const auto eq = args[i].find('=');
    if (eq == std::string::npos) return Bad("not key=value: " + args[i]);
    const std::string key = args[i].substr(0, eq), value = args[i].substr(eq + 1);
    long long n = 0;
    // A bad share falls on to the 0|1 test below and fails there as well: "loss-in=2" is refused
    // by both. Whatever that test lets through, 0 or 1, is already a good share.
    if (key == "loss-in" && Share(value, &m.loss_in)) continue;
    if (key == "loss-out" && Share(value, &m.loss_out)) continue;
    if (!Number(value, 0, 1, &n)) return Bad("bad option " + args[i]);
    if (key == "no-acks") {
      m.no_acks = n == 1;
    } else if (key == "duplicates") {
      m.duplicates = n == 1;
    } else if (key == "runts") {
      m.runts = n == 1;
    } else if (key == "quiet") {
      m.quiet = n == 1;
    } else if (key == "gap" && n == 1) {
      // A gap is a single event, not a lasting setting, so it goes to the set directly and not
      // into m.
      set.SkipSequence();
    } else {
      return Bad("bad option " + args[i]);
    }
  }
  set.SetMisbehaviour(m);
  return {};
}

// The order of checks decides the error: an unknown command without a second word is told it needs
// a set name, with an unknown set it gets kNotFound, and only with an existing set does it reach
// kNotSupported.
IpSetAnswer IpSetCommands::Run(const std::string& line) {
  const std::vector<std::string> args = Words(line);
  if (args.empty()) return Bad("empty command");
  const std::string& command = args[0];
  if (command == "help") return {0, {std::begin(kHelp), std::end(kHelp)}};
  if (command == "add") return Add(args);
  if (command == "list") {
    IpSetAnswer answer;
    // Each of the state accessors takes the farm's lock by itself, so the figures on one line may
    // come from slightly different moments.
    for (IpSet* s : farm_.Sets()) {
      answer.lines.push_back(s->name() + " port=" + std::to_string(ntohs(s->address().sin_port)) + " index=" +
                             std::to_string(s->index()) + " connected=" + (s->connected() ? "1" : "0") +
                             " unacked=" + std::to_string(s->unacknowledged()) +
                             " received=" + std::to_string(s->Received().size()) +
                             " delivered=" + std::to_string(s->Delivered().size()));
    }
    return answer;
  }
  if (args.size() < 2) return Bad(command + " needs a set name");
  IpSet* set = farm_.Find(args[1]);
  if (!set) return {err::kNotFound, {"no set " + args[1]}};
  Bytes hex;
  long long n = 0;
  if (command == "boot") {
    set->Boot();
  } else if (command == "remove") {
    // This destroys the set, and the pointer found above must not be used after it.
    farm_.Remove(args[1]);
  } else if (command == "twin") {
    // Without a port n stays 0 and the system picks one.
    if (args.size() < 3 || (args.size() > 3 && !Number(args[3], 0, 65535, &n)))
      return Bad("twin NAME NEWNAME [PORT]");
    err::Code rc = 0;
    IpSet* twin = farm_.Twin(*set, args[2], static_cast<std::uint16_t>(n), &rc);
    if (!twin) return {rc, {"cannot add " + args[2] + ": " + err::Describe(rc)}};
    twin->Boot();
  } else if (command == "send" || command == "raw") {
    std::string text;
    // The words are joined first, so the hex may be written with blanks between bytes.
    for (std::size_t i = 2; i < args.size(); ++i) text += args[i];
    if (!ParseHex(text, &hex) || hex.empty()) return Bad(command + " NAME HEX");
    if (command == "send") {
      set->SendMessages(hex);
    } else {
      set->SendRaw(hex);
    }
  } else if (command == "payload") {
    std::string text;
    // Starts at the fourth word, because the third is the channel.
    for (std::size_t i = 3; i < args.size(); ++i) text += args[i];
    if (args.size() < 4 || !Number(args[2], 0, 255, &n) || !ParseHex(text, &hex))
      return Bad("payload NAME CHANNEL HEX");
    set->SendPayload(hex, static_cast<std::uint8_t>(n));
  } else if (command == "misbehave") {
    return Misbehave(*set, args);
  } else if (command == "key" || command == "press" || command == "release") {
    if (args.size() < 3 || (command != "key" && args.size() != 3)) return Bad(command + " NAME HEX");
    std::vector<std::uint8_t> keys;
    for (std::size_t i = 2; i < args.size(); ++i) {
      // A key code has six bits; the next bit up, 0x40, is what marks a press in the message.
      if (!ParseHex(args[i], &hex) || hex.size() != 1 || hex[0] > 0x3F) return Bad("not a key code: " + args[i]);
      keys.push_back(hex[0]);
    }
    // Sending starts only after all codes have parsed, so one bad code means no key moves at all.
    for (std::uint8_t k : keys) {
      if (command == "key") set->Key(k);
      if (command == "press") set->PressKey(k);
      if (command == "release") set->ReleaseKey(k);
    }
  } else if (command == "screen") {
    return {0, set->screen().Describe()};
  } else if (command == "voice") {
    return {0, {set->voice().Describe()}};
  } else if (command == "received") {
    if (args.size() > 2 && !Number(args[2], 0, 1LL << 40, &n)) return Bad("received NAME [FROM]");
    IpSetAnswer answer;
    const auto all = set->Received();
    // A FROM beyond the end simply gives no lines.
    for (std::size_t i = static_cast<std::size_t>(n); i < all.size(); ++i) {
      // Measured from the first datagram kept, even when FROM skips it, so the times of two calls
      // can be compared as long as the history is not cleared.
      const auto ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(all[i].time - all[0].time).count();
      answer.lines.push_back(std::to_string(i) + " +" + std::to_string(ms) + " " + all[i].socket + " " +
                             std::to_string(ntohs(all[i].from.sin_port)) + " " + Hex(all[i].bytes) +
                             (all[i].dropped ? " dropped" : ""));
    }
    return answer;
  } else if (command == "messages") {
    IpSetAnswer answer;
    for (const Bytes& m : set->Messages()) answer.lines.push_back(Hex(m));
    return answer;
  } else if (command == "timed") {
    if (args.size() > 2 && !Number(args[2], 0, 1LL << 40, &n)) return Bad("timed NAME [FROM]");
    IpSetAnswer answer;
    const std::vector<TimedMessage> all = set->TimedMessages();
    for (std::size_t i = static_cast<std::size_t>(n); i < all.size(); ++i) {
      // An absolute clock reading, unlike the relative one of "received", so that lines from
      // several sets can be put in order.
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(all[i].time.time_since_epoch()).count();
      answer.lines.push_back(std::to_string(ms) + " " + Hex(all[i].message));
    }
    return answer;
  } else if (command == "loader") {
    LoaderScript script = set->loader_script();
    std::string bad;
    // Parsed into a copy, so a bad word leaves the set's script as it was.
    if (!ParseLoaderScript({args.begin() + 2, args.end()}, &script, &bad)) return Bad("bad option " + bad);
    set->SetLoaderScript(script);
  } else {
    return {err::kNotSupported, {"unknown command " + command}};
  }
  return {};
}

}  // namespace kvt::sim

// Control commands of the core: injections, settings, scripted rules and
// results, and the journal. Handles and byte strings are hexadecimal (as the
// journal shows them), counts and result codes decimal.

#include <algorithm>
#include <charconv>
#include <limits>

#include "outside/zebresmgr.h"
#include "sim/core_emulator.h"
#include "text.h"

namespace kvt::sim {

namespace link = zebcsi::link;

namespace {

constexpr std::uint8_t kBlfKeysStimulus = 0x6B;

constexpr const char* kHelp[] = {
    "help                              this list",
    "state                             link, channel count, limit, WELQ status",
    "status [N]                        send the WELQ status N (default: the current one)",
    "welq HEX                          WELQ data from the core",
    "data HANDLE HEX                   data on a stimulus or line-dial channel",
    "media HANDLE HEX                  media data out of the DSP",
    "dtmf HANDLE C | tone HANDLE C     a detection (tone 's' is silence)",
    "hardware [HEX]                    a hardware event; without HEX the description",
    "hardware token=N                  the resource event that finishes the manager's deferred request N",
    "describe [card=N] [tgrs=N] [kx64=N] [flags=HEX] [code=HEX]   the description sent after hello",
    "linklost | exit                   the link lost the key system unit | the program is to end",
    "drop                              closes the link's connection",
    "limit N                           the most channels 1 to 92 open at once",
    "channels                          the open channels",
    "version [release=N] [variation=N] [index=N] [language=N] [kx64=N] [length=N|default] [answer=0|1]",
    "addresses [count=N] [first=HEX] [second=HEX]   the client addresses given out",
    "switch [type=N] [data=HEX] [frames=G711,G729,G723]   the switch configuration",
    "rule [on=welq|stim|dial|media|any|HANDLE] match=HEX [reply=HEX|echo[,...]] [to=welq|HANDLE] [result=N] [times=N]",
    "                                  ?? in match is any byte; the first rule that matches answers;",
    "                                  echo answers with the message itself",
    "rules | unrule ID|all             list or remove rules",
    "fail OP CODE [TIMES]              answer OP with CODE (0 clears); OP: hello open close send dtmf volume",
    "                                  flags connect bind silence switch dspquery dspsave",
    "journal [AFTER]                   journal lines numbered above AFTER",
    "known [add dn=D hwid=HEX [class=HEX] | remove D | clear]   the sets the core knows (hwid: 6 bytes)",
    "setscript ID [answer=0|1] [busy=0|1] [refuse=N|invalid|none] [boot=0|1] [online=0|1]",
    "          [stnx=HEX] [lad=HEX] [display=TEXT]   how the core answers the set ID (its id bytes 3-7,",
    "                                  or the 6-byte core id); '_' in TEXT is a blank",
    "registration [answer=0|1] [dnlength=N] [auto=FIRST] [autocount=N]   the core's registration rules",
    "sets                              where each set's dialogue with the core stands",
    "idle [labels=A,B,..] [line3=TEXT] [softkeys=TEXT] [keepalive=0|1]   the screen of a set on line",
    "tick                              the periodic duties once: sanity probes, keep DN alive",
    "sanity HANDLE                     a sanity probe to the set now",
    "blf HANDLE assign|clear | blf HANDLE key=N field=F | blf HANDLE unkey=N   busy-lamp-field keys",
    "lamp FIELD on|off                 a busy-lamp-field lamp, on WELQ",
    "dnchange OLD NEW                  the DN change notice on WELQ; the core knows NEW from now on",
    "qrypdn HANDLE                     the core's query of the set's DN",
    "call DN offhook|onhook|dial DIGITS   the call script as if the set with DN sent it",
    "stimuli HANDLE                    the set's latest one-byte stimuli: steady-clock ns and byte",
};

// What Split makes of a command's arguments. The views point into the command line, so an Args
// must not outlive it.
struct Args {
  std::vector<std::string_view> words;
  std::map<std::string_view, std::string_view> named;
};

// Breaks the text at blanks: a word with '=' after its first character becomes a named argument,
// any other a plain word. For "add dn=3001" words holds add, and named maps dn to 3001. Values
// cannot hold blanks, which is why texts use '_' (see Blanks). A name given twice keeps the last
// value.
Args Split(std::string_view text) {
  Args args;
  std::size_t pos = 0;
  while (pos < text.size()) {
    while (pos < text.size() && text[pos] == ' ') ++pos;
    std::size_t end = text.find(' ', pos);
    if (end == std::string_view::npos) end = text.size();
    if (end > pos) {
      std::string_view word = text.substr(pos, end - pos);
      std::size_t eq = word.find('=');
      if (eq != std::string_view::npos && eq > 0) {
        args.named[word.substr(0, eq)] = word.substr(eq + 1);
      } else {
        args.words.push_back(word);
      }
    }
    pos = end;
  }
  return args;
}

// Accepts the text only if all of it is a number within max. from_chars takes no sign or leading
// blank for an unsigned value and reports overflow, so "-1", "12x" and an empty text fail. In base
// 16 a leading 0x is dropped first. The result is written on success only.
bool ParseUnsigned(std::string_view text, int base, std::uint64_t max, std::uint64_t* out) {
  if (base == 16 && text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text.remove_prefix(2);
  if (text.empty()) return false;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, base);
  if (ec != std::errc{} || end != text.data() + text.size() || v > max) return false;
  *out = v;
  return true;
}

template <typename T>
bool Number(std::string_view text, int base, T* out) {
  // The limit comes from the target type: 300 for a std::uint8_t fails instead of being cut to 44.
  std::uint64_t v = 0;
  if (!ParseUnsigned(text, base, static_cast<std::uint64_t>(std::numeric_limits<T>::max()), &v)) return false;
  *out = static_cast<T>(v);
  return true;
}

// A named argument when present; false when present but not a number.
template <typename T>
bool Named(const Args& args, std::string_view key, int base, T* out) {
  // An absent argument counts as success and leaves the target alone, so callers fill it with the
  // current value first. Where an argument is required, its presence has to be tested separately.
  auto it = args.named.find(key);
  return it == args.named.end() || Number(it->second, base, out);
}

CommandAnswer Fail(err::Code code, std::string text) { return {code, std::move(text), {}}; }
CommandAnswer Bad(std::string text) { return Fail(err::kInvalidParameter, std::move(text)); }

// Compares with the names KindName gives, so rule accepts the same words that rules and channels
// print.
std::optional<ChannelKind> KindFromName(std::string_view name) {
  for (auto k : {ChannelKind::kWelq, ChannelKind::kStimulus, ChannelKind::kLineDial, ChannelKind::kMedia}) {
    if (KindName(k) == name) return k;
  }
  return std::nullopt;
}

// Maps the OP words of fail to the request types that key scripted_. A further request type needs
// an entry here before fail can reach it, and its word in kHelp.
std::optional<std::uint16_t> RequestType(std::string_view op) {
  static const std::pair<std::string_view, std::uint16_t> kOps[] = {
      {"hello", link::kHello},         {"open", link::kChannelOpen},       {"close", link::kChannelClose},
      {"send", link::kSend},           {"dtmf", link::kDtmfDial},          {"volume", link::kVolume},
      {"flags", link::kStreamFlags},   {"connect", link::kTransportConnect}, {"bind", link::kTaskBinding},
      {"silence", link::kSilenceDuration}, {"switch", link::kSwitchConfig}, {"dspquery", link::kDspConfigQuery},
      {"dspsave", link::kDspConfigSave}};
  for (const auto& [name, type] : kOps) {
    if (name == op) return type;
  }
  return std::nullopt;
}

// "74??FF": bytes with wildcards.
bool ParsePattern(std::string_view text, std::vector<std::optional<std::uint8_t>>* out) {
  std::vector<std::optional<std::uint8_t>> pattern;
  if (text.size() % 2 != 0) return false;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    std::string_view pair = text.substr(i, 2);
    if (pair == "??") {
      pattern.emplace_back();
      continue;
    }
    std::uint8_t b = 0;
    if (!Number(pair, 16, &b)) return false;
    pattern.emplace_back(b);
  }
  *out = std::move(pattern);
  return true;
}

// A set's id: its five id bytes 3-7, or the core's six-byte id.
bool ParseSetId(std::string_view text, SetId* out) {
  Bytes b;
  if (!bytes::ParseHex(text, &b) || (b.size() != 5 && b.size() != 6)) return false;
  // The last five bytes count in both forms, so 0A1122334455 and 1122334455 name the same set and
  // the same entry in scripts_.
  std::copy(b.end() - 5, b.end(), out->begin());
  return true;
}

// Eight digits is the same bound as the longest number that OnSetKey collects.
bool DigitsOnly(std::string_view dn) {
  return !dn.empty() && dn.size() <= 8 && dn.find_first_not_of("0123456789") == std::string_view::npos;
}

std::string Blanks(std::string_view text) {
  std::string out(text);
  std::replace(out.begin(), out.end(), '_', ' ');
  return out;
}

// Starts from the current setting, so an absent argument keeps it; a value other than 0 or 1 is
// refused and changes nothing.
bool Flag(const Args& args, std::string_view key, bool* out) {
  std::uint8_t v = *out ? 1 : 0;
  if (!Named(args, key, 10, &v) || v > 1) return false;
  *out = v == 1;
  return true;
}

std::string PatternText(const std::vector<std::optional<std::uint8_t>>& pattern) {
  std::string out;
  for (const auto& b : pattern) out += b ? bytes::Hex(std::span(&*b, 1)) : "??";
  return out;
}

}  // namespace

// The command table: name and handler.
struct CoreEmulator::CommandEntry {
  const char* name;
  // A handler gets the command's name as well as its arguments, since one handler may serve
  // several names, as CmdInject and CmdLink do.
  CommandAnswer (CoreEmulator::*run)(std::string_view name, std::string_view args);
};

const std::vector<CoreEmulator::CommandEntry>& CoreEmulator::CommandTable() {
  // A command added here also needs its line in kHelp, because CmdHelp prints that list and does
  // not read this table.
  static const std::vector<CommandEntry> kTable = {
      {"help", &CoreEmulator::CmdHelp},         {"state", &CoreEmulator::CmdState},
      {"status", &CoreEmulator::CmdStatus},     {"welq", &CoreEmulator::CmdInject},
      {"data", &CoreEmulator::CmdInject},       {"media", &CoreEmulator::CmdInject},
      {"dtmf", &CoreEmulator::CmdInject},       {"tone", &CoreEmulator::CmdInject},
      {"hardware", &CoreEmulator::CmdInject},   {"linklost", &CoreEmulator::CmdLink},
      {"exit", &CoreEmulator::CmdLink},         {"drop", &CoreEmulator::CmdLink},
      {"limit", &CoreEmulator::CmdLimit},       {"channels", &CoreEmulator::CmdChannels},
      {"version", &CoreEmulator::CmdVersion},   {"addresses", &CoreEmulator::CmdAddresses},
      {"describe", &CoreEmulator::CmdDescribe}, {"switch", &CoreEmulator::CmdSwitch},
      {"rule", &CoreEmulator::CmdRule},         {"rules", &CoreEmulator::CmdRules},
      {"unrule", &CoreEmulator::CmdUnrule},     {"fail", &CoreEmulator::CmdFail},
      {"journal", &CoreEmulator::CmdJournal},   {"known", &CoreEmulator::CmdKnown},
      {"setscript", &CoreEmulator::CmdSetScript}, {"registration", &CoreEmulator::CmdRegistration},
      {"sets", &CoreEmulator::CmdSets},           {"idle", &CoreEmulator::CmdIdle},
      {"tick", &CoreEmulator::CmdTick},           {"sanity", &CoreEmulator::CmdSanity},
      {"blf", &CoreEmulator::CmdBlf},             {"lamp", &CoreEmulator::CmdLamp},
      {"dnchange", &CoreEmulator::CmdDnChange},   {"qrypdn", &CoreEmulator::CmdQueryDn},
      {"call", &CoreEmulator::CmdCall},           {"stimuli", &CoreEmulator::CmdStimuli},
  };
  return kTable;
}

std::vector<std::string> CoreEmulator::CommandNames() {
  // Names come from the table only; entries in extra_commands_ are not among them.
  std::vector<std::string> names;
  for (const CommandEntry& e : CommandTable()) names.emplace_back(e.name);
  return names;
}

// The name runs to the first blank and the handler gets the rest, so a line that starts with a
// blank has an empty name. mutex_ is held for the whole command, so handlers call the functions
// that expect the lock, such as RunDuties, and not the ones that take it, such as Tick.
CommandAnswer CoreEmulator::Command(std::string_view line) {
  std::size_t blank = line.find(' ');
  std::string_view name = line.substr(0, blank);
  std::string_view args = blank == std::string_view::npos ? std::string_view{} : line.substr(blank + 1);
  std::lock_guard lock(mutex_);
  // Extra commands go first and may decline by giving no answer; the search then goes on to the
  // table. That lets "media HANDLE echo" exist beside the table's "media HANDLE HEX".
  for (const ExtraEntry& e : extra_commands_) {
    if (name != e.name) continue;
    if (std::optional<CommandAnswer> answer = e.run(*this, args)) return *answer;
  }
  for (const CommandEntry& e : CommandTable()) {
    if (name == e.name) return (this->*e.run)(name, args);
  }
  return Fail(err::kNotSupported, "unknown command; try help");
}

CommandAnswer CoreEmulator::CmdHelp(std::string_view, std::string_view) {
  CommandAnswer a;
  for (const char* line : kHelp) a.lines.emplace_back(line);
  for (const ExtraEntry& e : extra_commands_) a.lines.insert(a.lines.end(), e.help.begin(), e.help.end());
  return a;
}

CommandAnswer CoreEmulator::CmdState(std::string_view, std::string_view) {
  unsigned open = 0;
  // Adds 1 for each handle in the ordinary range, so the WELQ channel, whose handle is FFFF, is
  // not counted.
  for (const auto& [h, c] : channels_) open += (h >= zebcsi::kFirstHandle && h <= zebcsi::kLastHandle);
  CommandAnswer a;
  // A connection can exist before its hello has come through, hence the middle state "connected"
  // between "down" and "up".
  a.lines.push_back(std::string("link=") + (sender_ ? (hello_ ? "up" : "connected") : "down") +
                    " channels=" + std::to_string(open) + " limit=" + std::to_string(options_.channel_limit) +
                    " status=" + std::to_string(options_.welq_status) + " rules=" + std::to_string(rules_.size()));
  return a;
}

CommandAnswer CoreEmulator::CmdStatus(std::string_view, std::string_view text) {
  Args args = Split(text);
  // A number given becomes the current status even when the link is down; state then reports it,
  // and the next status without N sends it.
  if (!args.words.empty() && !Number(args.words[0], 10, &options_.welq_status)) return Bad("status N");
  if (!sender_ || !hello_) return Fail(err::kNotReady, "no link");
  Record("tx status handle=FFFF status=" + std::to_string(options_.welq_status));
  Emit(link::kEventStatus, bytes::Writer{}.U16(zebcsi::kWelqHandle).U16(options_.welq_status).Take());
  return {};
}

// One handler for the commands that send an event to the other end: welq and hardware take bytes
// without a handle, dtmf and tone a handle and one character, data and media a handle and bytes.
CommandAnswer CoreEmulator::CmdInject(std::string_view name, std::string_view text) {
  Args args = Split(text);
  if (!sender_ || !hello_) return Fail(err::kNotReady, "no link");
  // The variable hides the namespace of the same name in plain uses, but a name before :: is
  // looked up among namespaces and types only, so bytes::ParseHex still means the function.
  Bytes bytes;
  if (name == "welq" || name == "hardware") {
    // Must come before the plain form below, which also has no words and would send the
    // description instead.
    if (name == "hardware" && args.words.empty() && args.named.count("token") != 0) {
      std::uint32_t token = 0;
      if (!Number(args.named["token"], 10, &token) || token == 0) return Bad("hardware token=N");
      // Two 16-bit fields and the 32-bit token make eight bytes.
      bytes = bytes::Writer{}.U16(zebresmgr::kRequestDoneEventKind).U16(0).U32(token).Take();
      Record("tx hardware token=" + std::to_string(token) + " len=" + std::to_string(bytes.size()) +
             " data=" + bytes::Hex(bytes));
      Emit(link::kEventHardware, bytes);
      return {};
    }
    if (name == "hardware" && args.words.empty()) {
      SendHardwareDescription();
      return {};
    }
    // The bytes must be a single word of 1 to kMaxData bytes; HEX split by blanks is an error, not
    // several events.
    if (args.words.size() != 1 || !bytes::ParseHex(args.words[0], &bytes) || bytes.empty() ||
        bytes.size() > zebcsi::kMaxData) {
      return Bad(std::string(name) + " HEX");
    }
    if (name == "welq") {
      SendData(zebcsi::kWelqHandle, bytes);
    } else {
      Record("tx hardware len=" + std::to_string(bytes.size()) + " data=" + bytes::Hex(bytes));
      Emit(link::kEventHardware, bytes);
    }
    return {};
  }
  std::uint16_t handle = 0;
  if (args.words.size() != 2 || !Number(args.words[0], 16, &handle)) return Bad(std::string(name) + " HANDLE ...");
  if (name == "dtmf" || name == "tone") {
    if (args.words[1].size() != 1) return Bad(std::string(name) + " HANDLE C");
    auto c = static_cast<std::uint8_t>(args.words[1][0]);
    Record("tx " + std::string(name) + " handle=" + Hex4(handle) + " char=" + std::string(1, static_cast<char>(c)));
    Emit(name == "dtmf" ? link::kEventDtmf : link::kEventTone, bytes::Writer{}.U16(handle).U8(c).Take());
    return {};
  }
  if (!bytes::ParseHex(args.words[1], &bytes) || bytes.empty() || bytes.size() > zebcsi::kMaxData) {
    return Bad(std::string(name) + " HANDLE HEX");
  }
  if (name == "data") {
    SendData(handle, bytes);
  } else {
    SendMediaData(handle, bytes);
  }
  return {};
}

CommandAnswer CoreEmulator::CmdLink(std::string_view name, std::string_view) {
  // Needs the connection but not the hello, unlike the injections.
  if (!sender_) return Fail(err::kNotReady, "no link");
  if (name == "drop") {
    Record("drop");
    if (drop_) drop_();
    return {};
  }
  Record(name == "exit" ? "tx exit" : "tx link lost");
  Emit(name == "exit" ? link::kEventExit : link::kEventLinkLost, {});
  return {};
}

CommandAnswer CoreEmulator::CmdLimit(std::string_view, std::string_view text) {
  Args args = Split(text);
  unsigned limit = 0;
  if (args.words.size() != 1 || !Number(args.words[0], 10, &limit) || limit > zebcsi::kLastHandle) {
    return Bad("limit N (0 to 92)");
  }
  // Only the number is stored; channels already open above a lower limit are not closed here.
  options_.channel_limit = limit;
  Record("limit " + std::to_string(limit));
  return {};
}

CommandAnswer CoreEmulator::CmdChannels(std::string_view, std::string_view) {
  CommandAnswer a;
  for (const auto& [h, c] : channels_) {
    char line[96];
    std::snprintf(line, sizeof line, "%04X tn=%04X class=%u type=%u kind=%s", c.handle, c.tn, c.channel_class, c.type,
                  std::string(KindName(c.kind)).c_str());
    a.lines.emplace_back(line);
  }
  return a;
}

CommandAnswer CoreEmulator::CmdVersion(std::string_view, std::string_view text) {
  Args args = Split(text);
  // Arguments go into a copy that is stored only when every one has passed, so a command with one
  // bad value changes nothing. Without arguments the command just shows the current values.
  VersionReply v = options_.version;
  auto length = args.named.find("length");
  std::uint8_t answer = v.answer ? 1 : 0;
  if (!Named(args, "release", 10, &v.release) || !Named(args, "variation", 10, &v.variation) ||
      !Named(args, "index", 10, &v.index) || !Named(args, "language", 10, &v.language) ||
      !Named(args, "kx64", 10, &v.kx64) || !Named(args, "answer", 10, &answer) || answer > 1 || v.index > 200) {
    return Bad("version [release=N] [variation=N] [index=N] [language=N] [kx64=N] [length=N|default] [answer=0|1]");
  }
  // "default" empties the optional, which keeps it apart from every number; a length given as a
  // number starts at 24.
  if (length != args.named.end()) {
    std::uint8_t n = 0;
    if (length->second == "default") {
      v.length.reset();
    } else if (Number(length->second, 10, &n) && n >= 24) {
      v.length = n;
    } else {
      return Bad("length=N (24 to 255) or length=default");
    }
  }
  v.answer = answer == 1;
  options_.version = v;
  CommandAnswer a;
  a.lines.push_back("release=" + std::to_string(v.release) + " variation=" + std::to_string(v.variation) +
                    " index=" + std::to_string(v.index) + " language=" + std::to_string(v.language) +
                    " kx64=" + std::to_string(v.kx64) +
                    " length=" + (v.length ? std::to_string(*v.length) : std::string("default")) +
                    " answer=" + std::to_string(answer));
  return a;
}

CommandAnswer CoreEmulator::CmdAddresses(std::string_view, std::string_view text) {
  Args args = Split(text);
  AddressPool p = options_.addresses;
  if (!Named(args, "count", 10, &p.count) || p.count > 4096 || !Named(args, "first", 16, &p.first_base) ||
      !Named(args, "second", 16, &p.second_base)) {
    return Bad("addresses [count=N] [first=HEX] [second=HEX]");
  }
  options_.addresses = p;
  // Addresses given out stay with their channels while they fit.
  address_holders_.resize(p.count);
  for (auto& [h, c] : channels_) {
    if (c.address && *c.address >= p.count) c.address.reset();
  }
  CommandAnswer a;
  char line[64];
  std::snprintf(line, sizeof line, "count=%u first=%04X second=%04X", p.count, p.first_base, p.second_base);
  a.lines.emplace_back(line);
  return a;
}

CommandAnswer CoreEmulator::CmdDescribe(std::string_view, std::string_view text) {
  Args args = Split(text);
  zebcsi::HardwareDescription d = hardware_;
  // Number reads unsigned values only, so the signed fields are edited through unsigned twins of
  // the same width and cast back below. A negative value is given as its two's complement:
  // card=255 is stored as -1, and so is tgrs=65535.
  std::uint8_t card = static_cast<std::uint8_t>(d.card_type);
  std::uint16_t tgrs = static_cast<std::uint16_t>(d.tgr_count), kx64 = static_cast<std::uint16_t>(d.kx64_count);
  if (!Named(args, "card", 10, &card) || !Named(args, "tgrs", 10, &tgrs) || !Named(args, "kx64", 10, &kx64) ||
      !Named(args, "flags", 16, &d.driver_flags) || !Named(args, "code", 16, &d.event_code)) {
    return Bad("describe [card=N] [tgrs=N] [kx64=N] [flags=HEX] [code=HEX]");
  }
  d.card_type = static_cast<std::int8_t>(card);
  d.tgr_count = static_cast<std::int16_t>(tgrs);
  d.kx64_count = static_cast<std::int16_t>(kx64);
  // Only the stored description changes; the command hardware without HEX is what sends one.
  hardware_ = d;
  CommandAnswer a;
  a.lines.push_back(bytes::Hex(d.Encode()));
  return a;
}

CommandAnswer CoreEmulator::CmdSwitch(std::string_view, std::string_view text) {
  Args args = Split(text);
  // The type is not stored on its own: it is the first two bytes of switch_data_, low byte first.
  std::uint16_t type = bytes::ReadLe16(switch_data_.data());
  if (!Named(args, "type", 10, &type)) return Bad("switch [type=N] [data=HEX] [frames=A,B,C]");
  if (auto it = args.named.find("data"); it != args.named.end()) {
    Bytes data;
    if (!bytes::ParseHex(it->second, &data) || data.size() > zebcsi::kSwitchDataSize) {
      return Bad("data=HEX of at most 58 bytes");
    }
    // Shorter data is padded with zeros, so no bytes of an earlier, longer configuration remain.
    switch_data_.fill(0);
    std::copy(data.begin(), data.end(), switch_data_.begin());
    // Data without type= carries its own type, so writing it back below changes nothing. With
    // both, type= wins: data=0500AABB type=7 is stored as 0700AABB and zeros.
    if (args.named.find("type") == args.named.end()) type = bytes::ReadLe16(switch_data_.data());
  }
  bytes::WriteLe16(switch_data_.data(), type);
  if (auto it = args.named.find("frames"); it != args.named.end()) {
    std::string_view f = it->second;
    // The second position is npos when either comma is missing, so one test covers both. A further
    // comma fails as well, because the third piece, such as "3,4", is no number.
    std::size_t c1 = f.find(','), c2 = c1 == f.npos ? f.npos : f.find(',', c1 + 1);
    zebcsi::CodecFrameCounts counts;
    if (c2 == f.npos || !Number(f.substr(0, c1), 10, &counts.g711) ||
        !Number(f.substr(c1 + 1, c2 - c1 - 1), 10, &counts.g729) || !Number(f.substr(c2 + 1), 10, &counts.g723)) {
      return Bad("frames=G711,G729,G723");
    }
    frame_counts_ = counts;
  }
  CommandAnswer a;
  a.lines.push_back("data=" + bytes::Hex(switch_data_) + " frames=" + std::to_string(frame_counts_.g711) + "," +
                    std::to_string(frame_counts_.g729) + "," + std::to_string(frame_counts_.g723));
  return a;
}

CommandAnswer CoreEmulator::CmdRule(std::string_view, std::string_view text) {
  Args args = Split(text);
  Rule rule;
  const char* usage = "rule [on=welq|stim|dial|media|any|HANDLE] match=HEX [reply=HEX|echo[,...]] [to=welq|HANDLE] "
                      "[result=N] [times=N]";
  if (!args.words.empty()) return Bad(usage);
  // A channel kind is tried first and a hexadecimal handle second, so at most one of rule.kind and
  // rule.handle is set; with on=any or no on= both stay empty.
  if (auto it = args.named.find("on"); it != args.named.end() && it->second != "any") {
    rule.kind = KindFromName(it->second);
    std::uint16_t h = 0;
    if (!rule.kind) {
      if (!Number(it->second, 16, &h)) return Bad(usage);
      rule.handle = h;
    }
  }
  auto match = args.named.find("match");
  if (match == args.named.end() || !ParsePattern(match->second, &rule.match)) return Bad(usage);
  if (auto it = args.named.find("reply"); it != args.named.end()) {
    std::string_view list = it->second;
    // Takes the list apart at commas. Byte strings are queued in the order given; echo only sets a
    // flag, so its place among them is not kept.
    while (!list.empty()) {
      std::size_t comma = list.find(',');
      Bytes reply;
      if (list.substr(0, comma) == "echo") {
        rule.echo = true;
      } else if (!bytes::ParseHex(list.substr(0, comma), &reply) || reply.empty() || reply.size() > zebcsi::kMaxData) {
        return Bad(usage);
      } else {
        rule.replies.push_back(std::move(reply));
      }
      list = comma == list.npos ? std::string_view{} : list.substr(comma + 1);
    }
  }
  if (auto it = args.named.find("to"); it != args.named.end()) {
    std::uint16_t h = 0;
    if (it->second == "welq") {
      rule.to = zebcsi::kWelqHandle;
    } else if (Number(it->second, 16, &h)) {
      rule.to = h;
    } else {
      return Bad(usage);
    }
  }
  unsigned times = 0;
  if (!Named(args, "result", 10, &rule.result) || !Named(args, "times", 10, &times)) return Bad(usage);
  // rule.times stays empty without the argument, which keeps a rule with no count apart from one
  // with a number.
  if (args.named.count("times")) rule.times = times;
  // The number is taken only after everything has parsed, so a refused command uses none up. The
  // rule goes to the end of the list, which matters because the first rule that matches answers.
  rule.id = next_rule_++;
  rules_.push_back(rule);
  Record("rule " + std::to_string(rule.id) + " added match=" + PatternText(rule.match));
  CommandAnswer a;
  a.text = "rule " + std::to_string(rule.id);
  return a;
}

CommandAnswer CoreEmulator::CmdRules(std::string_view, std::string_view) {
  CommandAnswer a;
  for (const Rule& r : rules_) {
    std::string on = r.handle ? Hex4(*r.handle) : r.kind ? std::string(KindName(*r.kind)) : "any";
    std::string line = std::to_string(r.id) + " on=" + on + " match=" + PatternText(r.match) +
                       " replies=" + std::to_string(r.replies.size()) + " result=" + std::to_string(r.result) +
                       " used=" + std::to_string(r.used);
    if (r.times) line += " times=" + std::to_string(*r.times);
    a.lines.push_back(line);
  }
  return a;
}

CommandAnswer CoreEmulator::CmdUnrule(std::string_view, std::string_view text) {
  Args args = Split(text);
  if (args.words.size() != 1) return Bad("unrule ID|all");
  if (args.words[0] == "all") {
    // next_rule_ is left as it is, so later rules do not take the numbers of cleared ones.
    rules_.clear();
    Record("rules cleared");
    return {};
  }
  unsigned id = 0;
  if (!Number(args.words[0], 10, &id)) return Bad("unrule ID|all");
  auto it = std::find_if(rules_.begin(), rules_.end(), [&](const Rule& r) { return r.id == id; });
  if (it == rules_.end()) return Fail(err::kNotFound, "no such rule");
  rules_.erase(it);
  Record("rule " + std::to_string(id) + " removed");
  return {};
}

CommandAnswer CoreEmulator::CmdFail(std::string_view, std::string_view text) {
  Args args = Split(text);
  err::Code code = 0;
  unsigned times = 0;
  auto type = args.words.empty() ? std::nullopt : RequestType(args.words[0]);
  // The type is used only after this test has shown that OP is known. TIMES must be at least 1;
  // leaving it out stores no count.
  if (!type || args.words.size() < 2 || args.words.size() > 3 || !Number(args.words[1], 10, &code) ||
      (args.words.size() == 3 && (!Number(args.words[2], 10, &times) || times == 0))) {
    return Bad("fail OP CODE [TIMES]");
  }
  if (code == 0) {
    scripted_.erase(*type);
  } else {
    // There is one entry per operation: a new fail replaces both the code and the count of an
    // earlier one.
    scripted_[*type] = {code, args.words.size() == 3 ? std::optional<unsigned>(times) : std::nullopt};
  }
  Record("fail " + std::string(args.words[0]) + " " + std::to_string(code));
  return {};
}

CommandAnswer CoreEmulator::CmdJournal(std::string_view, std::string_view text) {
  Args args = Split(text);
  std::uint64_t after = 0;
  if (!args.words.empty() && !Number(args.words[0], 10, &after)) return Bad("journal [AFTER]");
  CommandAnswer a;
  for (const auto& [seq, line] : journal_) {
    // Strictly above AFTER, so a reader that passes the last number it has seen gets just the
    // newer lines; without an argument the start value 0 is used.
    if (seq > after) a.lines.push_back(line);
  }
  return a;
}

CommandAnswer CoreEmulator::CmdKnown(std::string_view, std::string_view text) {
  Args args = Split(text);
  const char* usage = "known [add dn=D hwid=HEX [class=HEX] | remove D | clear]";
  CommandAnswer a;
  if (args.words.empty()) {
    for (const KnownSet& k : known_) {
      a.lines.push_back("dn=" + k.dn + " class=" + bytes::HexNumber(k.ras_class, 2) + " hwid=" + bytes::Hex(k.hwid));
    }
    return a;
  }
  if (args.words[0] == "clear" && args.words.size() == 1) {
    known_.clear();
    Record("known cleared");
    return a;
  }
  if (args.words[0] == "remove" && args.words.size() == 2) {
    if (!ForgetKnown(args.words[1])) return Fail(err::kNotFound, "no such DN");
    return a;
  }
  // dn=, hwid= and class= are named arguments, so a correct add has exactly one word.
  if (args.words[0] != "add" || args.words.size() != 1) return Bad(usage);
  KnownSet k;
  Bytes hwid;
  auto dn = args.named.find("dn");
  auto id = args.named.find("hwid");
  if (dn == args.named.end() || id == args.named.end() || !bytes::ParseHex(id->second, &hwid) || hwid.size() != 6 ||
      !Named(args, "class", 16, &k.ras_class)) {
    return Bad(usage);
  }
  k.dn = std::string(dn->second);
  if (k.dn.empty() || k.dn.size() > 8 || k.dn.find_first_not_of("0123456789") != std::string::npos) {
    return Bad("dn=D takes 1 to 8 digits");
  }
  std::copy(hwid.begin(), hwid.end(), k.hwid.begin());
  StoreKnown(k);
  return a;
}

CommandAnswer CoreEmulator::CmdSetScript(std::string_view, std::string_view text) {
  Args args = Split(text);
  const char* usage = "setscript ID [answer=0|1] [busy=0|1] [refuse=N|invalid|none] [boot=0|1] [online=0|1] "
                      "[stnx=HEX] [lad=HEX] [display=TEXT]";
  SetId id{};
  if (args.words.size() != 1 || !ParseSetId(args.words[0], &id)) return Bad(usage);
  // Starts from the set's present script, so arguments left out keep their settings; scripts_ is
  // written only at the end, after all the checks.
  SetScript s = ScriptOf(id);
  if (!Flag(args, "answer", &s.answer) || !Flag(args, "busy", &s.busy) || !Flag(args, "boot", &s.boot) ||
      !Flag(args, "online", &s.online)) {
    return Bad(usage);
  }
  if (auto it = args.named.find("refuse"); it != args.named.end()) {
    std::uint8_t code = 0;
    // The three forms exclude each other: a code, invalid or none. Clearing both fields first
    // means that refuse=5 after refuse=invalid leaves only the code 5, and that none needs no
    // branch of its own.
    s.refuse.reset();
    s.invalid_dn = false;
    if (it->second == "invalid") {
      s.invalid_dn = true;
    } else if (it->second != "none") {
      if (!Number(it->second, 10, &code) || code == 0) return Bad("refuse=N (1-255), invalid or none");
      s.refuse = code;
    }
  }
  // Pairs each name with the address of its field in the local copy. The braced list needs one
  // common type, so a field of another width could not simply be added.
  for (auto [key, field] : {std::pair{"stnx", &s.stnx}, std::pair{"lad", &s.lad}}) {
    if (auto it = args.named.find(key); it != args.named.end()) {
      std::uint16_t v = 0;
      if (!Number(it->second, 16, &v)) return Bad(usage);
      *field = v;
    }
  }
  if (auto it = args.named.find("display"); it != args.named.end()) {
    s.display = std::string(it->second);
    std::replace(s.display.begin(), s.display.end(), '_', ' ');
    if (s.display.size() > 24) return Bad("display=TEXT of at most 24 characters");
  }
  scripts_[id] = s;
  Record("script id=" + bytes::Hex(id));
  return {};
}

CommandAnswer CoreEmulator::CmdRegistration(std::string_view, std::string_view text) {
  Args args = Split(text);
  RegistrationOptions r = options_.registration;
  // The DN length may be at most 8, the same bound as in DigitsOnly, and an automatic count of 0
  // is refused.
  if (!args.words.empty() || !Flag(args, "answer", &r.answer_queries) || !Named(args, "dnlength", 10, &r.dn_length) ||
      r.dn_length > 8 || !Named(args, "auto", 10, &r.auto_first) || !Named(args, "autocount", 10, &r.auto_count) ||
      r.auto_count == 0) {
    return Bad("registration [answer=0|1] [dnlength=N] [auto=FIRST] [autocount=N]");
  }
  options_.registration = r;
  CommandAnswer a;
  a.lines.push_back("answer=" + std::to_string(r.answer_queries ? 1 : 0) + " dnlength=" + std::to_string(r.dn_length) +
                    " auto=" + std::to_string(r.auto_first) + " autocount=" + std::to_string(r.auto_count));
  return a;
}

CommandAnswer CoreEmulator::CmdSets(std::string_view, std::string_view) {
  CommandAnswer a;
  for (const auto& [h, s] : sets_) {
    std::string line = Hex4(h) + " index=" + std::to_string(s.set_index) + " id=" + bytes::Hex(s.id) +
                       " dn=" + (s.dn.empty() ? "-" : s.dn) + " phase=" + std::string(PhaseName(s.phase));
    if (s.phase == SetPhase::kOnLine) {
      // The sanity figures are the last probe answered and the last one sent: 2/4 means that
      // probes 3 and 4 are still unanswered.
      line += " stnx=" + Hex4(s.stnx) + " lad=" + Hex4(s.lad) + " call=" + std::string(CallPhaseName(s.call)) +
              " sanity=" + std::to_string(s.sanity_answered) + "/" + std::to_string(s.sanity_sent);
    }
    a.lines.push_back(line);
  }
  return a;
}

CommandAnswer CoreEmulator::CmdIdle(std::string_view, std::string_view text) {
  Args args = Split(text);
  IdleScreen idle = options_.idle;
  if (!args.words.empty() || !Flag(args, "keepalive", &idle.keep_alive)) {
    return Bad("idle [labels=A,B,..] [line3=TEXT] [softkeys=TEXT] [keepalive=0|1]");
  }
  if (auto it = args.named.find("labels"); it != args.named.end()) {
    // labels= replaces the whole list; given empty, it removes all labels. An empty piece still
    // takes up a key, so in "A,,C" the label C belongs to key 2.
    idle.key_labels.clear();
    std::string_view list = it->second;
    // Labels beyond the sixth are dropped, which agrees with the six that SendIdleScreen sends,
    // and each is cut to 10 characters.
    while (!list.empty() && idle.key_labels.size() < 6) {
      std::size_t comma = list.find(',');
      idle.key_labels.push_back(Blanks(list.substr(0, comma)).substr(0, 10));
      list = comma == list.npos ? std::string_view{} : list.substr(comma + 1);
    }
  }
  if (auto it = args.named.find("line3"); it != args.named.end()) idle.line3 = Blanks(it->second).substr(0, 24);
  if (auto it = args.named.find("softkeys"); it != args.named.end()) idle.softkeys = Blanks(it->second).substr(0, 24);
  // Nothing is sent here; SendIdleScreen, EndCall and RunDuties read the new values when they next
  // run.
  options_.idle = idle;
  CommandAnswer a;
  std::string labels;
  for (const std::string& l : idle.key_labels) labels += (labels.empty() ? "" : ",") + l;
  a.lines.push_back("labels=" + labels + " line3=\"" + idle.line3 + "\" softkeys=\"" + idle.softkeys +
                    "\" keepalive=" + (idle.keep_alive ? "1" : "0"));
  return a;
}

CommandAnswer CoreEmulator::CmdTick(std::string_view, std::string_view) {
  // RunDuties and not Tick, because Command already holds mutex_.
  RunDuties();
  return {};
}

CommandAnswer CoreEmulator::CmdSanity(std::string_view, std::string_view text) {
  Args args = Split(text);
  std::uint16_t handle = 0;
  if (args.words.size() != 1 || !Number(args.words[0], 16, &handle)) return Bad("sanity HANDLE");
  auto it = sets_.find(handle);
  if (it == sets_.end()) return Fail(err::kNotFound, "no set on that channel");
  // Counts as a normal probe: an unanswered earlier one adds a miss, and after three misses
  // nothing is sent although the command succeeds. Unlike the periodic duties, it does not ask
  // whether the set is on line.
  ProbeSanity(it->second);
  return {};
}

CommandAnswer CoreEmulator::CmdBlf(std::string_view, std::string_view text) {
  Args args = Split(text);
  const char* usage = "blf HANDLE assign|clear | blf HANDLE key=N field=F | blf HANDLE unkey=N";
  std::uint16_t handle = 0;
  if (args.words.empty() || args.words.size() > 2 || !Number(args.words[0], 16, &handle)) return Bad(usage);
  auto it = sets_.find(handle);
  if (it == sets_.end()) return Fail(err::kNotFound, "no set on that channel");
  if (args.words.size() == 2) {
    if (args.words[1] != "assign" && args.words[1] != "clear") return Bad(usage);
    const bool assign = args.words[1] == "assign";
    // The second byte of each message is its length: 03 here and 05 for the single-key forms
    // below.
    SendStimulus(it->second, {kBlfKeysStimulus, 0x03, static_cast<std::uint8_t>(assign ? 0 : 1)},
                 std::string("blf keys ") + (assign ? "assigned" : "cleared"));
    return {};
  }
  std::uint8_t key = 0, field = 0;
  // unkey is tested first, so it wins over key and field in the same command.
  if (args.named.count("unkey") != 0) {
    if (!Named(args, "unkey", 10, &key) || key > 5) return Bad(usage);
    // Bit 7 on the key marks the clearing: key 2 goes out as 82.
    SendStimulus(it->second, {kBlfKeysStimulus, 0x05, 0x00, 0x00, static_cast<std::uint8_t>(0x80 | key)},
                 "blf key " + std::to_string(key) + " cleared");
    return {};
  }
  // Named passes an absent argument, so both are looked for with count first. Keys run from 0 to
  // 5, and field 255 is refused.
  if (args.named.count("key") == 0 || args.named.count("field") == 0 || !Named(args, "key", 10, &key) || key > 5 ||
      !Named(args, "field", 10, &field) || field == 0xFF) {
    return Bad(usage);
  }
  // For example, "blf 5 key=2 field=17" sends 6B 05 00 11 02.
  SendStimulus(it->second, {kBlfKeysStimulus, 0x05, 0x00, field, key},
               "blf key " + std::to_string(key) + " field " + std::to_string(field));
  return {};
}

CommandAnswer CoreEmulator::CmdLamp(std::string_view, std::string_view text) {
  Args args = Split(text);
  std::uint8_t field = 0;
  if (args.words.size() != 2 || !Number(args.words[0], 10, &field) ||
      (args.words[1] != "on" && args.words[1] != "off")) {
    return Bad("lamp FIELD on|off");
  }
  if (!sender_ || !hello_) return Fail(err::kNotReady, "no link");
  // Bit 4 of the third byte means off: lamp 17 on sends 6B 04 00 11, and lamp 17 off sends 6B 04
  // 10 11. The message goes out on WELQ and names a field, not a set.
  const Bytes m = {kBlfKeysStimulus, 0x04, static_cast<std::uint8_t>(args.words[1] == "on" ? 0x00 : 0x10), field};
  Record("blf lamp " + std::to_string(field) + " " + std::string(args.words[1]));
  SendData(zebcsi::kWelqHandle, m);
  return {};
}

CommandAnswer CoreEmulator::CmdDnChange(std::string_view, std::string_view text) {
  Args args = Split(text);
  if (args.words.size() != 2 || !DigitsOnly(args.words[0]) || !DigitsOnly(args.words[1])) {
    return Bad("dnchange OLD NEW (1 to 8 digits each)");
  }
  if (!sender_ || !hello_) return Fail(err::kNotReady, "no link");
  const std::string old_dn(args.words[0]), new_dn(args.words[1]);
  // Nineteen fixed bytes come first, then each DN as its length and digit values. The total is
  // known only at the end, so byte 1 starts as 0 and is filled in below: 3001 to 3002 gives 19 + 5
  // + 5 = 29, that is 1D.
  Bytes m = {0x74, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xC0, 0x03, 0x00, 0x0F, 0x14, 0, 0, 0, 0, 0, 0};
  for (const std::string* dn : {&old_dn, &new_dn}) {
    m.push_back(static_cast<std::uint8_t>(dn->size()));
    for (char c : *dn) m.push_back(static_cast<std::uint8_t>(c - '0'));
  }
  m[1] = static_cast<std::uint8_t>(m.size());
  // Both places are renamed because a dialled number is checked against both: the known DNs and
  // the sets on line. An OLD that neither holds still goes out as a notice.
  if (KnownSet* k = FindKnownDn(old_dn)) k->dn = new_dn;
  for (auto& [h, s] : sets_) {
    if (s.dn == old_dn) s.dn = new_dn;
  }
  Record("dn change " + old_dn + " -> " + new_dn);
  SendData(zebcsi::kWelqHandle, m);
  return {};
}

CommandAnswer CoreEmulator::CmdQueryDn(std::string_view, std::string_view text) {
  Args args = Split(text);
  std::uint16_t handle = 0;
  if (args.words.size() != 1 || !Number(args.words[0], 16, &handle)) return Bad("qrypdn HANDLE");
  if (!sender_ || !hello_) return Fail(err::kNotReady, "no link");
  // Byte 1 is the length, 0D for these thirteen bytes; a change to the message must keep it in
  // step.
  const Bytes m = {0x74, 0x0D, 0xFF, 0xFF, 0xC0, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0C, 0x00};
  Record("qrypdn handle=" + Hex4(handle));
  SendData(handle, m);
  return {};
}

CommandAnswer CoreEmulator::CmdCall(std::string_view, std::string_view text) {
  Args args = Split(text);
  const char* usage = "call DN offhook|onhook|dial DIGITS";
  if (args.words.size() < 2 || !DigitsOnly(args.words[0])) return Bad(usage);
  std::vector<std::uint8_t> stimuli;
  if (args.words[1] == "offhook" && args.words.size() == 2) {
    stimuli.push_back(0xCF);
  } else if (args.words[1] == "onhook" && args.words.size() == 2) {
    stimuli.push_back(0xCE);
  } else if (args.words[1] == "dial" && args.words.size() == 3 && DigitsOnly(args.words[2])) {
    // The reverse of what OnSetKey does: 1 to 9 become 81 to 89, and 0 becomes 8A.
    for (char c : args.words[2]) stimuli.push_back(c == '0' ? 0x8A : static_cast<std::uint8_t>(0x80 + (c - '0')));
  } else {
    return Bad(usage);
  }
  bool found = true;
  // Stops at the first stimulus that finds no set. Success only says that the set is on line:
  // OnSetKey ignores digits unless the set is dialling, so "call 3001 offhook" must come before
  // "call 3001 dial 3002", and digits after the number is complete have no effect.
  for (std::uint8_t s : stimuli) found = found && StimulusFromControl(args.words[0], s);
  if (!found) return Fail(err::kNotFound, "no set on line with that DN");
  return {};
}

CommandAnswer CoreEmulator::CmdStimuli(std::string_view, std::string_view text) {
  Args args = Split(text);
  std::uint16_t handle = 0;
  if (args.words.size() != 1 || !Number(args.words[0], 16, &handle)) return Bad("stimuli HANDLE");
  auto it = sets_.find(handle);
  if (it == sets_.end()) return Fail(err::kNotFound, "no set on that channel");
  CommandAnswer a;
  // Oldest first, and at most the 256 that FollowSet keeps. Stimuli made by the call command are
  // not here, as they go past FollowSet. The times come from the steady clock, so only the
  // differences between them mean anything.
  for (const SetProgress::Stimulus& s : it->second.stimuli) {
    a.lines.push_back(std::to_string(s.steady_ns) + " " + bytes::HexNumber(s.byte, 2));
  }
  return a;
}

}  // namespace kvt::sim

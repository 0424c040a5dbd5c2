// The core's side of the IP sets: the registration information it holds,
// the answers to a set's hardware-id and DN registration requests, and the
// boot dialogue that brings a set with a DN on line.
//
// The requests come on the set's stimulus channel; the core answers them on
// WELQ, where the set's index in the request names the set.

#include <algorithm>

#include "platform/bytes.h"
#include "sim/core_emulator.h"
#include "text.h"

namespace kvt::sim {

namespace {

// Bytes 0, 11 and 12 of a message carry its kind, group and function. Requests and the core's
// answers share this kind and differ in the group.
constexpr std::uint8_t kRequest = 0x72;
constexpr std::uint8_t kNotice = 0x74;
constexpr std::uint8_t kRequestGroup = 0x09;
constexpr std::uint8_t kReplyGroup = 0x0A;
constexpr std::uint8_t kSetNoticeGroup = 0x0C;
constexpr std::uint8_t kHwidInfo = 0x1F;
constexpr std::uint8_t kDnRegistration = 0x1E;
constexpr std::uint8_t kOnLineNotice = 0x60;
constexpr std::uint8_t kIndexBias = 33;  // below it the request is a registration-information query
constexpr std::size_t kRequestSize = 23;
// An entry is 8 bytes of DN field, 6 bytes of hardware id and 10 zero bytes.
constexpr std::size_t kEntrySize = 24;
constexpr std::size_t kEntriesPerBlock = 2;
constexpr std::size_t kHwidInEntry = 8;
// The last of the five registration-information queries: the single empty
// block follows its answer.
constexpr std::uint8_t kLastQuery = 0x01;
// The last byte of an answer; 8 there means the core is busy, so the trailer
// of every other answer is never 8 (a DN ending in 8 still registers).
constexpr std::uint8_t kTrailer = 0xAA;
constexpr std::uint8_t kBusyMarker = 8;
constexpr std::uint8_t kAutoAssignRefused = 5;
constexpr std::uint8_t kDnInUse = 1;
constexpr std::uint8_t kAlreadyRegistered = 4;
constexpr std::size_t kMaxDnDigits = 8;

// The boot: stimuli of the core and what the set answers.
constexpr std::uint8_t kDnAccepted = 0x9C;
constexpr std::uint8_t kResetDone = 0xDB;
constexpr std::uint8_t kB1Reset = 0x5B;
constexpr std::uint8_t kIdentify = 0x41;
constexpr std::uint8_t kReportHwid = 0x5E;
constexpr std::uint8_t kDisplayText = 0x6A;
constexpr std::uint8_t kDisplayLine3 = 0x80;  // bit 7: cut to the length; bit 6 clear: line 3
constexpr std::uint8_t kIdentity = 0xE8;
constexpr std::uint8_t kIdentityEnd = 0xEA;
constexpr std::uint8_t kReadyGroup = 0x0B;  // the set's notice after the boot's display text
constexpr std::uint8_t kReadyFunction = 0x60;

using Data = std::span<const std::uint8_t>;

// The size is tested first, so callers may read up to byte 22 of a message that passes without a
// check of their own.
bool IsSetRequest(Data d, std::uint8_t function) {
  return d.size() >= kRequestSize && d[0] == kRequest && d[11] == kRequestGroup && d[12] == function;
}

// An answer to VORX: its routing, group 0x0A, the function.
Bytes ReplyHead(std::uint8_t function) {
  // Byte 1 stays 0 until Finish writes the length. The head is 13 bytes long, so whatever is
  // appended next starts at byte 13.
  return {kRequest, 0, 0xFF, 0xFF, 0xC0, 0x10, 0xFF, 0xFF, 0xC0, 0x2F, 0x00, kReplyGroup, function};
}

// Must be the last step of building an answer: the length is taken after the trailer is added and
// counts the whole message. A registration block with two entries has 13 + 5 + 48 + 1 = 67 bytes.
void Finish(Bytes& m, std::uint8_t trailer) {
  m.push_back(trailer);
  m[1] = static_cast<std::uint8_t>(m.size());
}

// Request bytes 13-19 (index, class, the set's id), then up to the core's
// hardware id at 23.
void EchoRequest(Bytes& m, Data request, const std::array<std::uint8_t, 6>& hwid) {
  // Since the head has 13 bytes, the copied bytes keep the offsets they had in the request. Zeros
  // fill 20-22, the hardware id takes 23-28, and the caller goes on at byte 30.
  m.insert(m.end(), request.begin() + 13, request.begin() + 20);
  m.insert(m.end(), 3, 0);
  m.insert(m.end(), hwid.begin(), hwid.end());
  m.push_back(0);  // 29
}

bool ValidDn(std::string_view dn) {
  return !dn.empty() && dn.size() <= kMaxDnDigits &&
         std::all_of(dn.begin(), dn.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string IdText(const SetId& id) { return bytes::Hex(id); }

}  // namespace

std::string_view PhaseName(SetPhase phase) {
  switch (phase) {
    case SetPhase::kAsked: return "asked";
    case SetPhase::kNewSet: return "new";
    case SetPhase::kRefused: return "refused";
    case SetPhase::kBusy: return "busy";
    case SetPhase::kDnGiven: return "dn";
    case SetPhase::kReset: return "reset";
    case SetPhase::kIdentify: return "identify";
    case SetPhase::kHwid: return "hwid";
    case SetPhase::kDisplay: return "display";
    case SetPhase::kOnLine: return "online";
  }
  // Reached by a value outside the cases above. Without a default label the compiler can warn when
  // a phase is added but not named here.
  return "?";
}

// ---- Tables --------------------------------------------------------------------

void CoreEmulator::AddKnownSet(const KnownSet& set) {
  std::lock_guard lock(mutex_);
  // StoreKnown takes no lock itself, so its callers must hold mutex_; the same goes for
  // ForgetKnown.
  StoreKnown(set);
}

void CoreEmulator::StoreKnown(const KnownSet& set) {
  // The DN is the key here: an entry with the same DN is replaced in place, whatever hardware id
  // it held.
  if (KnownSet* old = FindKnownDn(set.dn)) {
    *old = set;
  } else {
    known_.push_back(set);
  }
  Record("known dn=" + set.dn + " class=" + bytes::HexNumber(set.ras_class, 2) + " hwid=" + bytes::Hex(set.hwid));
}

bool CoreEmulator::RemoveKnownSet(std::string_view dn) {
  std::lock_guard lock(mutex_);
  return ForgetKnown(dn);
}

// Answers false and journals nothing when no entry has the DN. The set's progress in sets_ is left
// alone, so a set already on line keeps its phase.
bool CoreEmulator::ForgetKnown(std::string_view dn) {
  auto it = std::find_if(known_.begin(), known_.end(), [&](const KnownSet& k) { return k.dn == dn; });
  if (it == known_.end()) return false;
  known_.erase(it);
  Record("forgotten dn=" + std::string(dn));
  return true;
}

std::vector<KnownSet> CoreEmulator::KnownSets() const {
  std::lock_guard lock(mutex_);
  // A copy made under the lock, so the caller can walk it while the core goes on changing the
  // table.
  return known_;
}

void CoreEmulator::ScriptSet(const SetId& id, const SetScript& script) {
  std::lock_guard lock(mutex_);
  // Replaces an earlier script for the id as a whole. The script is looked up again at each step,
  // so a new one takes effect from the set's next message, even in the middle of a boot.
  scripts_[id] = script;
  Record("script id=" + IdText(id));
}

void CoreEmulator::SetRegistrationOptions(const RegistrationOptions& options) {
  std::lock_guard lock(mutex_);
  options_.registration = options;
}

std::vector<SetProgress> CoreEmulator::Sets() const {
  std::lock_guard lock(mutex_);
  std::vector<SetProgress> out;
  for (const auto& [h, s] : sets_) out.push_back(s);
  return out;
}

// The pointer leads into the known_ vector, so it must not be kept across an insertion or erasure
// there.
KnownSet* CoreEmulator::FindKnown(const SetId& id) {
  for (KnownSet& k : known_) {
    if (k.id() == id) return &k;
  }
  return nullptr;
}

KnownSet* CoreEmulator::FindKnownDn(std::string_view dn) {
  for (KnownSet& k : known_) {
    if (k.dn == dn) return &k;
  }
  return nullptr;
}

SetScript CoreEmulator::ScriptOf(const SetId& id) const {
  auto it = scripts_.find(id);
  return it == scripts_.end() ? SetScript{} : it->second;
}

// ---- Registration information ------------------------------------------------------

bool CoreEmulator::AnswerRegistrationQuery(const Channel& channel, Data data) {
  // Byte 13 is 0 in the administrator's deregistrations.
  if (!IsSetRequest(data, kHwidInfo) || data[13] >= kIndexBias || data[13] == 0) return false;
  // Now between 1 and 32. The byte is both the class of the sets wanted and the number repeated in
  // each block of the answer.
  const std::uint8_t query = data[13];
  // The result tells that the message was a registration query, not that it was answered, so this
  // case returns true as well.
  if (!options_.registration.answer_queries) {
    Record("registration query " + bytes::HexNumber(query, 2) + " unanswered");
    return true;
  }
  std::vector<const KnownSet*> listed;
  for (const KnownSet& k : known_) {
    // StoreKnown does not check DNs, so the check here protects the entry's layout: at most 8
    // digits fill 4 of the 8 DN bytes, and a character that is no digit would spoil the nibbles.
    if (k.ras_class == query && ValidDn(k.dn)) listed.push_back(&k);
  }
  // Builds and sends one block with its own entry count in byte 15; the entries start at byte 18.
  // A count of 0 gives a block of 19 bytes without entries.
  auto block = [&](std::size_t first, std::size_t count) {
    Bytes m = ReplyHead(kHwidInfo);
    m.insert(m.end(), {query, 0, static_cast<std::uint8_t>(count), 0, 0});
    for (std::size_t e = first; e < first + count; ++e) {
      Bytes entry(kEntrySize, 0);
      std::fill_n(entry.begin(), kHwidInEntry, 0xFF);  // the DN field
      // Digits high nibble first, ended by the nibble F.
      const std::string& dn = listed[e]->dn;
      for (std::size_t i = 0; i < dn.size(); ++i) {
        std::uint8_t& b = entry[i / 2];
        auto digit = static_cast<std::uint8_t>(dn[i] - '0');
        // An even position writes the high nibble with F below it, and the odd position after it
        // replaces that F. DN 432 becomes 43 2F, and DN 4321 becomes 43 21 followed by the FF of
        // the fill, so both end in an F nibble.
        b = i % 2 == 0 ? static_cast<std::uint8_t>((digit << 4) | 0x0F) : static_cast<std::uint8_t>((b & 0xF0) | digit);
      }
      std::copy(listed[e]->hwid.begin(), listed[e]->hwid.end(), entry.begin() + kHwidInEntry);
      m.insert(m.end(), entry.begin(), entry.end());
    }
    Finish(m, kTrailer);
    SendData(channel.handle, m);
  };
  // Three sets go out as a block of two and a block of one. A class without sets sends nothing
  // from this loop.
  for (std::size_t first = 0; first < listed.size(); first += kEntriesPerBlock) {
    block(first, std::min(kEntriesPerBlock, listed.size() - first));
  }
  Record("registration query " + bytes::HexNumber(query, 2) + " answered entries=" + std::to_string(listed.size()));
  if (query == kLastQuery) {
    // Sent even when the last query listed no sets, so the end of the information is still marked.
    block(0, 0);
    Record("registration information complete");
  }
  return true;
}

// ---- A set's requests ----------------------------------------------------------------

bool CoreEmulator::AnswerSetRequest(const Channel& channel, Data data) {
  // An index byte below kIndexBias is left to AnswerRegistrationQuery. A DN registration needs one
  // byte more than the common request, because byte 23 holds the number of digits.
  const bool hwid = IsSetRequest(data, kHwidInfo) && data[13] >= kIndexBias;
  const bool registration = IsSetRequest(data, kDnRegistration) && data.size() >= kRequestSize + 1;
  if (!hwid && !registration) return false;
  // Creates the progress entry at the channel's first request and reuses it later. FollowBoot
  // ignores channels that have no entry.
  SetProgress& set = sets_[channel.handle];
  set.handle = channel.handle;
  // An index byte of 40 names set 7.
  set.set_index = data[13] - kIndexBias;
  std::copy(data.begin() + 15, data.begin() + 20, set.id.begin());
  if (hwid) {
    AnswerHardwareId(set, data);
  } else {
    AnswerRegistration(set, data);
  }
  return true;
}

void CoreEmulator::AnswerHardwareId(SetProgress& set, Data request) {
  const std::string who = "set handle=" + Hex4(set.handle) + " index=" + std::to_string(set.set_index) +
                          " id=" + IdText(set.id);
  const SetScript script = ScriptOf(set.id);
  // Each hardware-id request starts the set over, whatever phase it had reached. If the script
  // withholds the answer, the set stays in this phase, in which FollowBoot accepts nothing.
  set.phase = SetPhase::kAsked;
  set.dn.clear();
  if (!script.answer) {
    Record(who + " hwid request unanswered");
    return;
  }
  const KnownSet* known = FindKnown(set.id);
  Bytes m = ReplyHead(kHwidInfo);
  // A busy script goes before the table: even a known set gets zeros for its hardware id and no
  // DN.
  EchoRequest(m, request, known && !script.busy ? known->hwid : std::array<std::uint8_t, 6>{});
  if (script.busy) {
    m.push_back(0);
    Finish(m, kBusyMarker);
    set.phase = SetPhase::kBusy;
    Record(who + " hwid request answered busy");
  } else if (known) {
    m.push_back(static_cast<std::uint8_t>(known->dn.size()));
    // Digits travel as values and not as characters: DN 4321 gives 04 04 03 02 01 from byte 30,
    // the length first.
    for (char c : known->dn) m.push_back(static_cast<std::uint8_t>(c - '0'));
    Finish(m, kTrailer);
    set.dn = known->dn;
    set.phase = SetPhase::kDnGiven;
    Record(who + " hwid request answered known dn=" + known->dn);
  } else {
    m.push_back(0);
    Finish(m, kTrailer);
    set.phase = SetPhase::kNewSet;
    Record(who + " hwid request answered unknown");
  }
  // Phase, DN and journal line are in place before the answer leaves, so the set's reaction meets
  // the new state.
  SendData(zebcsi::kWelqHandle, m);
}

void CoreEmulator::AnswerRegistration(SetProgress& set, Data request) {
  const std::string who = "set handle=" + Hex4(set.handle) + " index=" + std::to_string(set.set_index) +
                          " id=" + IdText(set.id);
  const SetScript script = ScriptOf(set.id);
  const RegistrationOptions& options = options_.registration;
  const std::size_t given = request[23];
  std::string dn;
  // The digit count comes from the set, so the loop also stops at the end of the message. A
  // request with fewer digits than it claims leaves dn short, which the size comparison below
  // refuses.
  for (std::size_t i = 0; i < given && 24 + i < request.size(); ++i) {
    const std::uint8_t d = request[24 + i];
    // A byte above 9 becomes '?', which fails ValidDn but still shows its place in the journal.
    dn += d <= 9 ? static_cast<char>('0' + d) : '?';
  }
  const bool automatic = given == 0;

  // What the core answers: a result code, a length or DN refusal, or the DN.
  std::optional<std::uint8_t> code;
  bool invalid = script.invalid_dn;
  bool wrong_length = false;
  // The first case that applies decides. The script's refusals come ahead of the real checks, so a
  // test can have a perfectly good DN refused.
  if (script.refuse) {
    code = script.refuse;
  } else if (invalid) {
  } else if (automatic) {
    dn.clear();
    // Looks for a free DN from where the last search ended and wraps round once. With auto_first
    // 5000, auto_count 3 and next_auto_ 2 it tries 5002, 5000, 5001; if 5000 is taken from these,
    // next_auto_ becomes 1. A count of 0 skips the loop, and with it the modulo, and ends in a
    // refusal. The set's own present DN counts as in use, so a known set gets a different one.
    for (unsigned i = 0; i < options.auto_count && dn.empty(); ++i) {
      std::string candidate = std::to_string(options.auto_first + (next_auto_ + i) % options.auto_count);
      if (ValidDn(candidate) && !FindKnownDn(candidate)) {
        dn = candidate;
        next_auto_ = (next_auto_ + i + 1) % options.auto_count;
      }
    }
    if (dn.empty()) code = kAutoAssignRefused;
  } else if (options.dn_length != 0 && given != options.dn_length) {
    wrong_length = true;
  } else if (!ValidDn(dn) || dn.size() != given) {
    invalid = true;
  } else if (const KnownSet* holder = FindKnownDn(dn); holder && holder->id() != set.id) {
    // The holder's id is compared so that a set can register its own DN again without a conflict.
    code = kDnInUse;
  } else if (const KnownSet* self = FindKnown(set.id); self && self->dn != dn) {
    // A known set cannot move to another DN by asking for it; its entry has to be forgotten first.
    // An automatic request does not come this way and does replace the DN.
    code = kAlreadyRegistered;
  }

  const bool accepted = !code && !invalid && !wrong_length;
  KnownSet added;
  if (accepted) {
    added.dn = dn;
    // This class decides which registration query lists the set from now on.
    added.ras_class = request[14];
    added.hwid = {0x02, set.id[0], set.id[1], set.id[2], set.id[3], set.id[4]};
  }
  Bytes m = ReplyHead(kDnRegistration);
  EchoRequest(m, request, accepted ? added.hwid : std::array<std::uint8_t, 6>{});
  // An automatic request gave a length of 0, so an accepted answer takes the length from the DN
  // chosen.
  const auto length = static_cast<std::uint8_t>(accepted ? dn.size() : given);
  if (accepted) {
    // Bytes 30-33: a 1, the result code with 0 for success, and the length twice; the digits
    // follow.
    m.insert(m.end(), {1, 0, length, length});
    for (char c : dn) m.push_back(static_cast<std::uint8_t>(c - '0'));
  } else if (code) {
    m.insert(m.end(), {1, *code, length, length});
  } else {
    // A leading 0 marks a refusal without a code, and the two lengths tell which kind. With
    // dn_length 4 and five digits asked for they are 4 and 5; equal lengths mean that the DN
    // itself was invalid.
    m.insert(m.end(), {0, 0, wrong_length ? options.dn_length : length, length});
  }
  Finish(m, kTrailer);
  if (accepted) {
    // Matched by the set's id and not by DN, unlike StoreKnown, so a set that was given a new
    // automatic DN leaves its old one free.
    if (KnownSet* self = FindKnown(set.id)) {
      *self = added;
    } else {
      known_.push_back(added);
    }
    set.dn = dn;
    set.phase = SetPhase::kDnGiven;
    Record(who + " registration accepted dn=" + dn + (automatic ? " automatic" : ""));
  } else {
    set.phase = SetPhase::kRefused;
    Record(who + " registration refused " +
           (code ? "code=" + std::to_string(*code)
                 : wrong_length ? "length=" + std::to_string(options.dn_length) : std::string("invalid dn")) +
           " requested=" + (automatic ? std::string("automatic") : dn));
  }
  SendData(zebcsi::kWelqHandle, m);
}

// ---- The boot ----------------------------------------------------------------------

void CoreEmulator::SendStimulus(SetProgress& set, const Bytes& message, std::string_view what) {
  // Stimuli go out on the set's own channel, while the registration answers above go to WELQ.
  Record("set handle=" + Hex4(set.handle) + " " + std::string(what));
  SendData(set.handle, message);
}

void CoreEmulator::StartBoot(SetProgress& set) {
  // A withheld boot leaves the phase as it was, so the set's next reset-done message tries again
  // with the script of that moment.
  if (!ScriptOf(set.id).boot) {
    Record("set handle=" + Hex4(set.handle) + " boot withheld");
    return;
  }
  set.phase = SetPhase::kReset;
  SendStimulus(set, {kB1Reset}, "boot: B1 reset");
}

void CoreEmulator::SendOnLine(SetProgress& set) {
  const SetScript script = ScriptOf(set.id);
  if (!script.online) {
    Record("set handle=" + Hex4(set.handle) + " on-line notice withheld");
    return;
  }
  // Cut to 10 bits, so a scripted 0x0405 goes out as 0x0005. Without a script, handle 0x0012 gives
  // stnx 0x0012 and lad 0x0412.
  const std::uint16_t stnx = script.stnx.value_or(set.handle) & 0x3FF;
  const std::uint16_t lad = script.lad.value_or(static_cast<std::uint16_t>(0x0400 + set.handle));
  Bytes m = {kNotice, 0,
             0xFF, 0xFF,
             0xC0, 0x03,
             static_cast<std::uint8_t>(stnx >> 8), static_cast<std::uint8_t>(stnx),
             static_cast<std::uint8_t>(lad >> 8), static_cast<std::uint8_t>(lad),
             0x00, kSetNoticeGroup, kOnLineNotice};
  m[1] = static_cast<std::uint8_t>(m.size());
  set.phase = SetPhase::kOnLine;
  set.stnx = stnx;
  set.lad = lad;
  SendStimulus(set, m, "on line dn=" + set.dn + " stnx=" + Hex4(stnx) + " lad=" + Hex4(lad));
  // Comes after the on-line notice, when phase, stnx and lad are already stored.
  SendIdleScreen(set);
}

// Moves the boot on by one message of the set. Each message counts in one phase only: reset done
// starts the boot after the DN was given, reset done again leads to identify, the identity's end
// to the hardware id, its report to the display text, and the ready notice to on line. Anything
// out of turn changes nothing and answers false.
bool CoreEmulator::FollowBoot(const Channel& channel, Data d) {
  auto it = sets_.find(channel.handle);
  if (it == sets_.end() || d.empty()) return false;
  SetProgress& set = it->second;
  const std::string who = "set handle=" + Hex4(set.handle);
  // Journalled without a change of phase; it is the reset-done message that starts the boot.
  if (d.size() == 1 && d[0] == kDnAccepted && set.phase == SetPhase::kDnGiven) {
    Record(who + " took its DN");
    return true;
  }
  if (d.size() == 1 && d[0] == kResetDone && set.phase == SetPhase::kDnGiven) {
    // StartBoot moves the phase to kReset, which the next test looks for with the same byte.
    // Returning here keeps one message from counting as the answer to the B1 reset too.
    StartBoot(set);
    return true;
  }
  if (d.size() == 1 && d[0] == kResetDone && set.phase == SetPhase::kReset) {
    set.phase = SetPhase::kIdentify;
    SendStimulus(set, {kIdentify}, "boot: identify");
    return true;
  }
  // The phase stays at kIdentify, as the end message is what completes this step.
  if (d[0] == kIdentity && d.size() >= 5 && d[2] == 0x10 && set.phase == SetPhase::kIdentify) {
    Record(who + " identified m=" + bytes::HexNumber(d[3], 2) + " i=" + bytes::HexNumber(d[4], 2));
    return true;
  }
  if (d[0] == kIdentityEnd && set.phase == SetPhase::kIdentify) {
    set.phase = SetPhase::kHwid;
    SendStimulus(set, {kReportHwid}, "boot: report hardware id");
    return true;
  }
  if (d[0] == kIdentity && d.size() >= 8 && d[2] == 0x00 && set.phase == SetPhase::kHwid) {
    // The reported id is bytes 3-7, hence the minimum of 8. It is journalled and not compared with
    // the id from the request.
    Record(who + " reported hwid=" + bytes::Hex(d.subspan(3, 5)));
    const std::string text = ScriptOf(set.id).display;
    // Without a display text there is no ready notice to wait for, so the display phase is
    // skipped.
    if (text.empty()) {
      SendOnLine(set);
      return true;
    }
    Bytes m(3 + text.size());
    m[0] = kDisplayText;
    // The length counts the three leading bytes: a text of 5 characters gives 8.
    m[1] = static_cast<std::uint8_t>(m.size());
    m[2] = kDisplayLine3;
    std::copy(text.begin(), text.end(), m.begin() + 3);
    set.phase = SetPhase::kDisplay;
    SendStimulus(set, m, "boot: display \"" + text + "\"");
    return true;
  }
  if (d[0] == kNotice && d.size() >= 13 && d[11] == kReadyGroup && d[12] == kReadyFunction &&
      set.phase == SetPhase::kDisplay) {
    SendOnLine(set);
    return true;
  }
  return false;
}

}  // namespace kvt::sim

// The core's side of sets on line: the idle screen, the periodic duties
// (sanity probes, keep-DN-alive), the administrator's deregistrations, and a
// call played between two sets from their hook and digit stimuli.

#include <algorithm>
#include <chrono>

#include "platform/bytes.h"
#include "sim/core_emulator.h"
#include "text.h"

namespace kvt::sim {

namespace {

using Data = std::span<const std::uint8_t>;

// Stimuli of the core.
constexpr std::uint8_t kSanity = 0x40;
constexpr std::uint8_t kToneOff = 0x55;
constexpr std::uint8_t kDialTone = 0x57;
constexpr std::uint8_t kRingback = 0x59;
constexpr std::uint8_t kBusyTone = 0x5A;
constexpr std::uint8_t kRinger = 0x60;
constexpr std::uint8_t kRingerOn = 0x41;   // bit 6: ring with alert tone 1
constexpr std::uint8_t kRingerOff = 0x00;  // bit 6 clear: the ringer stops
constexpr std::uint8_t kKeyLamp = 0x63;
constexpr std::uint8_t kLampOff = 0x00, kLampOn = 0x20, kLampFlash = 0x40;  // key 0, bits 5-6
constexpr std::uint8_t kCursor = 0x65;
constexpr std::uint8_t kCharacter = 0x66;
constexpr std::uint8_t kGeneralFormat = 0x68;
constexpr std::uint8_t kDisplayText = 0x6A;
constexpr std::uint8_t kLine3 = 0x80, kSoftKeys = 0xC0;
constexpr std::uint8_t kFirstDigitColumn = 8;
// The transducer the set's voice uses: the handset, or none at all.
constexpr std::uint8_t kHandset = 0x4D;        // 'M'
constexpr std::uint8_t kNoTransducer = 0x45;   // 'E'

// The set's stimuli.
constexpr std::uint8_t kSanityAnswer = 0xD3;
constexpr std::uint8_t kOffHook = 0xCF, kHandsfreeOn = 0xCC;
constexpr std::uint8_t kOnHook = 0xCE, kHandsfreeOff = 0xCD;
// Digits 1 to 9 arrive as 0x81 to 0x89 and 0 follows them as 0x8A, so one range test finds a digit
// but zero needs its own case.
constexpr std::uint8_t kFirstDigit = 0x81, kZero = 0x8A;

constexpr unsigned kSanityLimit = 3;
constexpr std::size_t kStimuliKept = 256;
constexpr std::size_t kMaxDialled = 8;

// Bytes 0, 11, 12 and 13 identify the message, and byte 22 says what is removed: A5 for one DN, 5A
// for the whole class in byte 14. The size test comes first because byte 22 is the last one read,
// here and in AnswerDeregistration.
bool IsDeregistration(Data d) {
  return d.size() >= 23 && d[0] == 0x72 && d[11] == 0x09 && d[12] == 0x1F && d[13] == 0 &&
         (d[22] == 0xA5 || d[22] == 0x5A);
}

// A stimulus whose byte 1 is its length: the opcode, the bytes after the
// length, then a text (its characters, or digit values with `digits`).
Bytes Sized(std::uint8_t opcode, std::initializer_list<std::uint8_t> head, std::string_view text = {},
            bool digits = false) {
  Bytes m;
  m.reserve(2 + head.size() + text.size());
  m.push_back(opcode);
  // The length counts the opcode and itself, hence the 2: for DN 3001, DnMessage's three head
  // bytes and four digits give 2 + 3 + 4 = 9, and the message is 68 09 1F 02 04 03 00 00 01. It is
  // one byte, so head and text together must stay within 253.
  m.push_back(static_cast<std::uint8_t>(2 + head.size() + text.size()));
  for (std::uint8_t b : head) m.push_back(b);
  for (char c : text) m.push_back(static_cast<std::uint8_t>(digits ? c - '0' : c));
  return m;
}

Bytes GeneralFormat(std::initializer_list<std::uint8_t> tail) { return Sized(kGeneralFormat, tail); }

Bytes DnMessage(std::string_view dn) {
  return Sized(kGeneralFormat, {0x1F, 0x02, static_cast<std::uint8_t>(dn.size())}, dn, true);
}

}  // namespace

std::string_view CallPhaseName(CallPhase phase) {
  switch (phase) {
    case CallPhase::kIdle: return "idle";
    case CallPhase::kDialling: return "dialling";
    case CallPhase::kCalling: return "calling";
    case CallPhase::kRinging: return "ringing";
    case CallPhase::kConnected: return "connected";
    case CallPhase::kBusy: return "busy";
  }
  return "?";
}

// ---- The idle screen and the duties ---------------------------------------------------

void CoreEmulator::SendText(SetProgress& set, std::string_view text, bool soft_keys) {
  SendStimulus(set, Sized(kDisplayText, {soft_keys ? kSoftKeys : kLine3}, text), std::string(soft_keys ? "soft keys" : "line 3") + " \"" + std::string(text) + "\"");
}

void CoreEmulator::SendIdleScreen(SetProgress& set) {
  const IdleScreen& idle = options_.idle;
  SendStimulus(set, DnMessage(set.dn), "idle: dn " + set.dn);
  for (std::size_t k = 0; k < idle.key_labels.size() && k < 6; ++k) {
    const std::string& label = idle.key_labels[k];
    SendStimulus(set, Sized(kGeneralFormat, {0x1F, 0x01, static_cast<std::uint8_t>(k), static_cast<std::uint8_t>(label.size())}, label), "idle: key label " + std::to_string(k) + " \"" + label + "\"");
  }
  SendText(set, idle.line3);
  if (!idle.softkeys.empty()) SendText(set, idle.softkeys, true);
  SendStimulus(set, GeneralFormat({0x0D}), "idle: message waiting off");
  SendStimulus(set, {kKeyLamp, kLampOff}, "idle: line lamp off");
  if (idle.keep_alive) SendStimulus(set, GeneralFormat({0x1F, 0x06, 0x01}), "idle: keep DN alive");
}

// A miss is counted when the next probe falls due, not when one is sent. With a silent set, calls
// one to three send probes 1 to 3 and leave the misses at 0, 1 and 2; the fourth call counts the
// third miss, journals the loss once and sends nothing. Later calls return at the first line until
// FollowSet sees an answer and clears the count.
void CoreEmulator::ProbeSanity(SetProgress& set) {
  if (set.sanity_missed >= kSanityLimit) return;
  if (set.sanity_sent > set.sanity_answered) ++set.sanity_missed;
  if (set.sanity_missed >= kSanityLimit) {
    Record("set handle=" + Hex4(set.handle) + " dn=" + set.dn + " left " + std::to_string(kSanityLimit) +
           " sanity probes unanswered");
    return;
  }
  ++set.sanity_sent;
  SendStimulus(set, {kSanity}, "sanity probe " + std::to_string(set.sanity_sent));
}

void CoreEmulator::Tick() {
  std::lock_guard lock(mutex_);
  RunDuties();
}

// Expects mutex_ to be held: Tick takes it, and CmdTick already runs under Command's lock. Sets
// not yet on line get neither the probe nor the keep-alive.
void CoreEmulator::RunDuties() {
  for (auto& [h, set] : sets_) {
    if (set.phase != SetPhase::kOnLine) continue;
    ProbeSanity(set);
    if (options_.idle.keep_alive) SendStimulus(set, GeneralFormat({0x1F, 0x06, 0x01}), "keep DN alive");
  }
}

SetProgress* CoreEmulator::FindOnLine(std::string_view dn) {
  for (auto& [h, set] : sets_) {
    if (set.phase == SetPhase::kOnLine && set.dn == dn) return &set;
  }
  return nullptr;
}

bool CoreEmulator::AnswerDeregistration(const Channel&, Data d) {
  if (!IsDeregistration(d)) return false;
  const std::uint8_t cls = d[14];
  if (d[22] == 0x5A) {
    const std::size_t before = known_.size();
    known_.erase(std::remove_if(known_.begin(), known_.end(), [&](const KnownSet& k) { return k.ras_class == cls; }),
                 known_.end());
    deregistered_.push_back("all class=" + bytes::HexNumber(cls, 2));
    Record("deregistration of all sets class=" + bytes::HexNumber(cls, 2) + " forgotten=" +
           std::to_string(before - known_.size()));
    return true;
  }
  std::string digits;
  // Bytes 15 to 21 hold digit values, not characters; a value above 9 is taken as 9 so that the
  // text holds digits only.
  for (std::size_t i = 15; i < 22; ++i) digits += static_cast<char>('0' + std::min<std::uint8_t>(d[i], 9));
  // The DN is zero-filled to seven digits: a known DN is the one it ends with.
  std::string dn = digits;
  // A known DN fits when the seven digits begin with it and only zeros follow: 3001000 gives 3001.
  // The first fit in known_ wins, and with none the seven digits are used as they stand.
  for (const KnownSet& k : known_) {
    if (k.dn.size() <= digits.size() && digits.compare(0, k.dn.size(), k.dn) == 0 &&
        digits.find_first_not_of('0', k.dn.size()) == std::string::npos) {
      dn = k.dn;
      break;
    }
  }
  const bool known = ForgetKnown(dn);
  deregistered_.push_back(dn);
  Record("deregistration dn=" + dn + " class=" + bytes::HexNumber(cls, 2) + (known ? " forgotten" : " unknown"));
  return true;
}

// ---- The call --------------------------------------------------------------------------

void CoreEmulator::EndCall(SetProgress& set, std::string_view why) {
  // The peer is looked up by handle, since its entry in sets_ may be gone; in that case only this
  // side is released.
  SetProgress* peer = nullptr;
  if (set.peer != 0) {
    auto it = sets_.find(set.peer);
    if (it != sets_.end()) peer = &it->second;
  }
  Record("call dn=" + set.dn + " released (" + std::string(why) + ")");
  for (SetProgress* s : {&set, peer}) {
    if (s == nullptr) continue;
    // Read before the phase is reset, because a ringing set is undone differently: it has a ringer
    // to stop but was given no tone or transducer.
    const bool was_ringing = s->call == CallPhase::kRinging;
    s->call = CallPhase::kIdle;
    s->digits.clear();
    s->peer = 0;
    if (was_ringing) {
      SendStimulus(*s, {kRinger, kRingerOff}, "call: ringer off");
    } else {
      SendStimulus(*s, {kToneOff}, "call: tone off");
      SendStimulus(*s, {kNoTransducer}, "call: no transducer");
    }
    SendStimulus(*s, {kKeyLamp, kLampOff}, "call: line lamp off");
    // Only the set that ends the call goes straight back to its idle line; the other side, or a
    // set that was still ringing, is told that the call ended.
    SendText(*s, was_ringing || s != &set ? "Call ended" : options_.idle.line3);
  }
}

// Links the two sets by handle in both directions, which answering and EndCall rely on to find the
// other side. The caller must have checked that the called set is idle and is a different set.
void CoreEmulator::StartRinging(SetProgress& caller, SetProgress& called) {
  caller.call = CallPhase::kCalling;
  caller.peer = called.handle;
  called.call = CallPhase::kRinging;
  called.peer = caller.handle;
  Record("call dn=" + caller.dn + " -> dn=" + called.dn + " ringing");
  SendStimulus(caller, {kRingback}, "call: ringback");
  SendText(caller, "Calling " + called.dn);
  SendStimulus(called, {kRinger, kRingerOn}, "call: ringer");
  SendStimulus(called, {kKeyLamp, kLampFlash}, "call: line lamp flashing");
  SendText(called, "Call from " + caller.dn);
}

// Drives the phases: off hook takes idle to dialling or ringing to connected, a complete number
// takes dialling to calling or busy, and on hook ends the call. Other keys, and keys that do not
// fit the phase, change nothing.
void CoreEmulator::OnSetKey(SetProgress& set, std::uint8_t key) {
  const bool off_hook = key == kOffHook || key == kHandsfreeOn;
  const bool on_hook = key == kOnHook || key == kHandsfreeOff;
  const bool digit = key >= kFirstDigit && key <= kZero;
  if (on_hook) {
    // A ringing set is on hook already, so this stimulus must not end its incoming call.
    if (set.call != CallPhase::kIdle && set.call != CallPhase::kRinging) EndCall(set, "on hook");
    return;
  }
  if (off_hook) {
    if (set.call == CallPhase::kIdle) {
      set.call = CallPhase::kDialling;
      set.digits.clear();
      Record("call dn=" + set.dn + " off hook");
      SendStimulus(set, {kHandset}, "call: handset");
      SendStimulus(set, {kDialTone}, "call: dial tone");
      SendStimulus(set, {kKeyLamp, kLampOn}, "call: line lamp on");
      SendText(set, "Dial a number");
    } else if (set.call == CallPhase::kRinging) {
      auto it = sets_.find(set.peer);
      if (it == sets_.end()) return EndCall(set, "caller gone");
      SetProgress& caller = it->second;
      set.call = caller.call = CallPhase::kConnected;
      Record("call dn=" + caller.dn + " -> dn=" + set.dn + " answered");
      SendStimulus(caller, {kToneOff}, "call: tone off");
      SendStimulus(set, {kRinger, kRingerOff}, "call: ringer off");
      SendStimulus(set, {kHandset}, "call: handset");
      for (SetProgress* s : {&caller, &set}) SendStimulus(*s, {kKeyLamp, kLampOn}, "call: line lamp on");
      SendText(caller, "Connected to " + set.dn);
      SendText(set, "Connected to " + caller.dn);
    }
    return;
  }
  if (!digit || set.call != CallPhase::kDialling) return;
  const char c = key == kZero ? '0' : static_cast<char>('1' + (key - kFirstDigit));
  // The dial tone stops at the first digit only; set.digits is still empty then because the digit
  // is added after this test.
  if (set.digits.empty()) SendStimulus(set, {kToneOff}, "call: tone off");
  set.digits += c;
  Record("call dn=" + set.dn + " dialled " + set.digits);
  // Each digit goes one column further right: the first at 0x80 | 8 = 0x88, the second at 0x89,
  // and the last of eight at column 15.
  SendStimulus(set, {kCursor, static_cast<std::uint8_t>(0x80 | (kFirstDigitColumn + set.digits.size() - 1))},
               "call: cursor");
  SendStimulus(set, {kCharacter, static_cast<std::uint8_t>(c)}, std::string("call: character ") + c);
  // The number is complete when it is some set's DN, or as long as a DN can be.
  SetProgress* called = FindOnLine(set.digits);
  // A number is complete as soon as it equals a DN, so where both 30 and 3001 exist, dialling
  // stops at 30. Known sets that are not on line count too, so their numbers end as unobtainable
  // without waiting for eight digits.
  const bool complete = called != nullptr || FindKnownDn(set.digits) != nullptr || set.digits.size() >= kMaxDialled;
  if (!complete) return;
  if (called != nullptr && called != &set && called->call == CallPhase::kIdle) {
    StartRinging(set, *called);
    return;
  }
  set.call = CallPhase::kBusy;
  Record("call dn=" + set.dn + " to " + set.digits + " busy");
  SendStimulus(set, {kBusyTone}, "call: busy tone");
  SendText(set, called != nullptr ? "Busy" : "Number unobtainable");
}

bool CoreEmulator::FollowSet(const Channel& channel, Data d) {
  auto it = sets_.find(channel.handle);
  if (it == sets_.end() || it->second.phase != SetPhase::kOnLine || d.size() != 1) return false;
  SetProgress& set = it->second;
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  set.stimuli.push_back({std::chrono::duration_cast<std::chrono::nanoseconds>(now).count(), d[0]});
  if (set.stimuli.size() > kStimuliKept) set.stimuli.pop_front();
  if (d[0] == kSanityAnswer) {
    // One answer settles all probes sent so far, so the figure is the number of the last probe
    // answered rather than a count of answers.
    set.sanity_answered = set.sanity_sent;
    set.sanity_missed = 0;
    Record("set handle=" + Hex4(set.handle) + " answered sanity probe " + std::to_string(set.sanity_sent));
    return true;
  }
  OnSetKey(set, d[0]);
  return true;
}

bool CoreEmulator::SetStimulus(std::string_view dn, std::uint8_t stimulus) {
  std::lock_guard lock(mutex_);
  return StimulusFromControl(dn, stimulus);
}

// Goes straight to OnSetKey, so the stimulus is not kept in set.stimuli, and a sanity answer given
// this way clears no misses. Needs the lock, which SetStimulus takes and Command holds for
// CmdCall.
bool CoreEmulator::StimulusFromControl(std::string_view dn, std::uint8_t stimulus) {
  SetProgress* set = FindOnLine(dn);
  if (set == nullptr) return false;
  Record("set dn=" + set->dn + " stimulus " + bytes::HexNumber(stimulus, 2) + " from the control");
  OnSetKey(*set, stimulus);
  return true;
}

}  // namespace kvt::sim

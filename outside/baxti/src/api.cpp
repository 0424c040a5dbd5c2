// The BAXTI_ functions: each checks its arguments, journals itself and hands
// the call to the installed library. No exception leaves them.

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <string>
#include <utility>

#include "codec.h"
#include "outside/baxti.h"
#include "outside/baxti_emulator.h"
#include "outside/baxti_journal.h"
#include "outside/baxti_library.h"
#include "platform/path.h"

namespace kvt::baxti {
namespace {

// Null means that no library is installed, and Current then falls back to the emulator. The
// pointer does not own its target: nothing here deletes a library, so whoever installs one must
// keep it alive while calls may still be running in it. It is atomic because Install may swap it
// while other threads make calls.
std::atomic<Library*> g_installed{nullptr};

Library& Current() {
  // Loaded once, so the null test and the dereference see the same pointer even if Install runs in
  // between. A call that has its reference stays with that library to its end.
  Library* library = g_installed.load();
  return library != nullptr ? *library : Emulator::Instance();
}

// Counts characters without the terminator.
constexpr std::size_t kMaxNameLength = 255;
// Limit for values that arrive in 32-bit parameters but must fit in 16 bits.
constexpr std::uint32_t kMax16 = 0xFFFF;

// What follows the ids of a message.
enum class Extra : std::uint8_t { kNone, kReason, kTn, kWords, kCaps, kOutbound, kRegister };

// Every BAXTI_ function once: its name, and for a message the ids that name
// its object (gateway or endpoint; then path; then stream) and what follows.
struct Shape {
  Fn fn;
  std::string_view name;
  // Cumulative: 1 means the endpoint field alone, 2 adds the path and 3 adds the stream. The text
  // and codec functions and Initialize and Terminate have 0 because they never pass through Send.
  int ids;
  // Selects both the check made by Check and the arguments added by ArgsOf, so a new kind needs a
  // look at both switches. Send also tests it to journal a capability set.
  Extra extra;
};

// ShapeOf indexes this table by the value of Fn, so a new enumerator needs its row at the same
// position. The ids and extra columns are what validation and journaling go by: a wrong entry
// makes a function accept bad ids or journal too few arguments.
constexpr Shape kShapes[] = {
    {Fn::kInitialize, "BAXTI_Initialize", 0, Extra::kNone},
    {Fn::kTerminate, "BAXTI_Terminate", 0, Extra::kNone},
    {Fn::kRegister, "BAXTI_Register", 1, Extra::kRegister},
    {Fn::kUnregister, "BAXTI_Unregister", 1, Extra::kReason},
    {Fn::kAttach, "BAXTI_Attach", 1, Extra::kNone},
    {Fn::kAckOpenGateway, "BAXTI_AckOpenGateway", 1, Extra::kTn},
    {Fn::kNackOpenGateway, "BAXTI_NackOpenGateway", 1, Extra::kReason},
    {Fn::kAckCloseGateway, "BAXTI_AckCloseGateway", 1, Extra::kNone},
    {Fn::kNackCloseGateway, "BAXTI_NackCloseGateway", 1, Extra::kReason},
    {Fn::kGatewayTn, "BAXTI_GatewayTn", 1, Extra::kTn},
    {Fn::kAckOpenPath, "BAXTI_AckOpenPath", 2, Extra::kCaps},
    {Fn::kNackOpenPath, "BAXTI_NackOpenPath", 2, Extra::kReason},
    {Fn::kAckClosePath, "BAXTI_AckClosePath", 2, Extra::kNone},
    {Fn::kSetPathCapabilities, "BAXTI_SetPathCapabilities", 2, Extra::kCaps},
    {Fn::kResetPathCapabilities, "BAXTI_ResetPathCapabilities", 2, Extra::kNone},
    {Fn::kNotifyDisconnect, "BAXTI_NotifyDisconnect", 2, Extra::kReason},
    {Fn::kSuspendInboundStream, "BAXTI_SuspendInboundStream", 2, Extra::kNone},
    {Fn::kResumeInboundStream, "BAXTI_ResumeInboundStream", 2, Extra::kNone},
    {Fn::kUsrIndication, "BAXTI_UsrIndication", 2, Extra::kWords},
    {Fn::kCodecRequest, "BAXTI_CodecRequest", 2, Extra::kCaps},
    {Fn::kAckCodecRequest, "BAXTI_AckCodecRequest", 2, Extra::kCaps},
    {Fn::kNackCodecRequest, "BAXTI_NackCodecRequest", 2, Extra::kReason},
    {Fn::kOpenOutboundStream, "BAXTI_OpenOutboundStream", 3, Extra::kOutbound},
    {Fn::kCloseOutboundStream, "BAXTI_CloseOutboundStream", 3, Extra::kReason},
    {Fn::kAckOpenInboundStream, "BAXTI_AckOpenInboundStream", 3, Extra::kWords},
    {Fn::kNackOpenInboundStream, "BAXTI_NackOpenInboundStream", 3, Extra::kReason},
    {Fn::kAckCloseInboundStream, "BAXTI_AckCloseInboundStream", 3, Extra::kNone},
    {Fn::kSelectCodec, "BAXTI_SelectCodec", 0, Extra::kNone},
    {Fn::kIsCodecSupported, "BAXTI_IsCodecSupported", 0, Extra::kNone},
    {Fn::kCapEntryText, "BAXTI_CapEntryText", 0, Extra::kNone},
    {Fn::kResultText, "BAXTI_ResultText", 0, Extra::kNone},
    {Fn::kCodecName, "BAXTI_CodecName", 0, Extra::kNone},
    {Fn::kJitterName, "BAXTI_JitterName", 0, Extra::kNone},
};
// Catches an enumerator added without a row. Together with the order check below it makes the
// plain index in ShapeOf correct.
static_assert(std::size(kShapes) == static_cast<std::size_t>(Fn::kCount));

// Evaluated at compile time, so a misplaced row stops the build instead of giving a function the
// name and checks of its neighbour.
constexpr bool InFnOrder() {
  for (std::size_t i = 0; i < std::size(kShapes); ++i)
    if (static_cast<std::size_t>(kShapes[i].fn) != i) return false;
  return true;
}
static_assert(InFnOrder(), "one row per Fn, in its order");

// Stands in for values outside the table, kCount among them, so that ShapeOf can return a
// reference in every case.
constexpr Shape kUnknown{Fn::kCount, "BAXTI_?", 0, Extra::kNone};

const Shape& ShapeOf(Fn fn) {
  const auto index = static_cast<std::size_t>(fn);
  return index < std::size(kShapes) ? kShapes[index] : kUnknown;
}

// Tests ids before payload, with 0 never being a valid id. BAXTI_AckOpenPath(5, 0, caps) therefore
// returns BAXTI_E_UNKNOWN_ID whatever caps holds. Whether a nonzero id really names an object is
// left to the library.
std::int32_t Check(const Message& m) {
  const Shape& shape = ShapeOf(m.fn);
  if (m.endpoint == 0 || (shape.ids >= 2 && m.path == 0) || (shape.ids >= 3 && m.stream == 0))
    return BAXTI_E_UNKNOWN_ID;
  switch (shape.extra) {
    case Extra::kRegister:
      // The type must be 0 or 1 and the number at most 65535; 65536 is refused rather than cut to
      // 16 bits.
      return m.endpoint_type > 1 || m.endpoint_number > kMax16 ? BAXTI_E_BAD_ARGUMENT : BAXTI_OK;
    case Extra::kTn:
      return m.tn > kMax16 ? BAXTI_E_BAD_ARGUMENT : BAXTI_OK;
    case Extra::kCaps:
      // Bounds the count before the library sees the set, since loops over the entries trust it. A
      // count of 0 passes.
      return HasValidCount(m.caps) ? BAXTI_OK : BAXTI_E_BAD_ARGUMENT;
    case Extra::kOutbound:
      // Only the lower bound of frames per packet is tested here; no maximum is applied.
      return IsKnownCodec(m.codec) && m.frames_per_packet >= 1 ? BAXTI_OK : BAXTI_E_BAD_ARGUMENT;
    // Reasons and words are passed on unchecked, as any value is allowed.
    default:
      return BAXTI_OK;
  }
}

// The journal's arguments, in the order of the C function's.
std::vector<std::int64_t> ArgsOf(const Message& m) {
  const Shape& shape = ShapeOf(m.fn);
  // BAXTI_Register takes its endpoint last, unlike the other messages, so it is handled apart:
  // Register(1, 7, 42) is journaled as 1, 7, 42.
  if (shape.extra == Extra::kRegister) return {m.endpoint_type, m.endpoint_number, m.endpoint};
  // The braces make a vector with one element, the id. Parentheses would make a vector of that
  // many zeros.
  std::vector<std::int64_t> args{m.endpoint};
  if (shape.ids >= 2) args.push_back(m.path);
  if (shape.ids >= 3) args.push_back(m.stream);
  switch (shape.extra) {
    case Extra::kReason:
      args.push_back(m.reason);
      break;
    case Extra::kTn:
      args.push_back(m.tn);
      break;
    case Extra::kWords:
      args.insert(args.end(), {m.words[0], m.words[1]});
      break;
    case Extra::kOutbound:
      args.insert(args.end(), {m.codec, m.frames_per_packet, m.words[0], m.words[1]});
      break;
    // Capability sets end up here as well: they are no integers, and Send puts them into
    // entry.caps.
    default:
      break;
  }
  return args;
}

// Runs `body` as one journaled call: numbered before it runs, finished with
// its result. Whatever it throws becomes BAXTI_E_NO_RESOURCES.
template <typename Body>
std::int32_t JournaledCall(Journal::Entry entry, Body&& body) noexcept {
  // Two handlers with different jobs. The inner one turns a throwing body into a result that can
  // still be journaled; the outer one covers the journal itself. If Begin throws, the body never
  // runs. If Finish throws, the body has already run, yet the caller gets BAXTI_E_NO_RESOURCES.
  try {
    Journal& journal = GetJournal();
    const std::uint64_t seq = journal.Begin(std::move(entry));
    // Preset to the failure code, because a body that throws never reaches the assignment.
    std::int32_t result = BAXTI_E_NO_RESOURCES;
    try {
      result = body();
    } catch (...) {
    }
    journal.Finish(seq, result);
    return result;
  } catch (...) {
    return BAXTI_E_NO_RESOURCES;
  }
}

// Leaves entry.kind at its default; the callback side sets the kind explicitly.
Journal::Entry CallEntry(Fn fn, std::vector<std::int64_t> args = {}) {
  Journal::Entry entry;
  entry.name = FnName(fn);
  entry.args = std::move(args);
  return entry;
}

// Common path of all messages: build the entry, then check and hand over inside one journaled
// call. Building the entry allocates memory before JournaledCall's handlers are in place, hence
// the try block here.
std::int32_t Send(const Message& m) noexcept {
  try {
    Journal::Entry entry = CallEntry(m.fn, ArgsOf(m));
    // Stored before Check runs, so a refused set appears in the journal too.
    if (ShapeOf(m.fn).extra == Extra::kCaps) entry.caps.push_back(m.caps);
    // Check belongs inside the body: a refused message is then journaled with its error code, and
    // the library never sees it. Capturing m by reference is fine because the body runs before
    // Send returns.
    return JournaledCall(std::move(entry), [&] {
      const std::int32_t checked = Check(m);
      return checked != BAXTI_OK ? checked : Current().Handle(m);
    });
  } catch (...) {
    return BAXTI_E_NO_RESOURCES;
  }
}

// A text function, journaled with the text it returns.
template <typename Body>
const char* JournaledText(Fn fn, std::int64_t arg, Body&& body) noexcept {
  // Returned only if body itself throws.
  const char* text = "?";
  try {
    // Fetched before any journaling, so a failure in the journal costs the entry but not the
    // caller's text.
    text = body();
    Journal::Entry entry = CallEntry(fn, {arg});
    entry.note = text;
    GetJournal().Add(std::move(entry));
  } catch (...) {
  }
  return text;
}

// Path and stream default to 0, which Check refuses for functions that need them; a wrapper that
// forgets an id thus fails with BAXTI_E_UNKNOWN_ID.
Message Msg(Fn fn, std::uint32_t endpoint, std::uint32_t path = 0, std::uint32_t stream = 0) {
  Message m;
  m.fn = fn;
  m.endpoint = endpoint;
  m.path = path;
  m.stream = stream;
  return m;
}

// Like the other With helpers it takes the message by value and returns it, so the wrappers below
// can nest them in one expression.
Message WithReason(Message m, std::int32_t reason) {
  m.reason = reason;
  return m;
}

Message WithCaps(Message m, const CapSet& caps) {
  m.caps = caps;
  return m;
}

Message WithWords(Message m, std::uint32_t word1, std::uint32_t word2) {
  m.words = {word1, word2};
  return m;
}

Message WithTn(Message m, std::uint32_t tn) {
  m.tn = tn;
  return m;
}

void OpenJournalFromEnvironment() {
  // A file that is already open wins, so a second BAXTI_Initialize does not switch journals. An
  // unset or empty variable opens none.
  if (GetJournal().FileOpen()) return;
  if (auto name = path::GetEnv("KVT_BAXTI_JOURNAL"); name && !name->empty()) GetJournal().OpenFile(*name);
}

// Reads at most 256 bytes, so an overlong name is not scanned to its end: 255 characters fit, 256
// do not. The pointer must not be null.
bool NameFits(const char* name) { return ::strnlen(name, kMaxNameLength + 1) <= kMaxNameLength; }

}  // namespace

std::string_view FnName(Fn fn) { return ShapeOf(fn).name; }

// Copies the bytes as they lie in memory, without any swapping, so WordsOfAddress gives back
// exactly the same two words.
StreamAddress AddressFromWords(std::uint32_t word1, std::uint32_t word2) {
  const std::uint32_t words[2] = {word1, word2};
  StreamAddress address;
  // Both conversions copy sizeof address bytes, so this also keeps the memcpy in WordsOfAddress
  // inside its array.
  static_assert(sizeof address == sizeof words);
  std::memcpy(&address, words, sizeof address);
  return address;
}

std::array<std::uint32_t, 2> WordsOfAddress(const StreamAddress& address) {
  std::array<std::uint32_t, 2> words{};
  std::memcpy(words.data(), &address, sizeof address);
  return words;
}

// Answers from the two sets alone and keeps no state, so it needs no earlier Initialize.
std::int32_t Library::SelectCodec(const CapSet& set_a, const CapSet& set_b, CapEntry* entry_a,
                                  CapEntry* entry_b) {
  return ChooseCodec(set_a, set_b, entry_a, entry_b);
}

// The result is 1 or 0, not a BAXTI_ result code. The last argument has no effect here, though the
// C function journals it.
std::int32_t Library::IsCodecSupported(const CapSet& set, std::int32_t codec, std::int32_t frames_per_packet,
                                       std::int32_t /*reserved*/) {
  return CheckCodecSupported(set, codec, frames_per_packet);
}

// Returns the previous pointer, so a caller can put it back later. Passing null returns to the
// emulator. Calls already inside the old library are not waited for.
Library* Install(Library* library) { return g_installed.exchange(library); }

}  // namespace kvt::baxti

using kvt::baxti::Fn;
using kvt::baxti::Msg;
using kvt::baxti::Send;
using kvt::baxti::WithCaps;
using kvt::baxti::WithReason;
using kvt::baxti::WithTn;
using kvt::baxti::WithWords;

extern "C" {

int32_t BAXTI_Initialize(const char* applicationName, const char* clientName, const BAXTI_Callback* table1,
                         const BAXTI_Callback* table2, const BAXTI_Callback* table3) {
  using namespace kvt::baxti;
  // Comes first so that the entry for this very call can reach the file. Initialisation goes on
  // without a file if opening it throws.
  try {
    OpenJournalFromEnvironment();
  } catch (...) {
  }
  Journal::Entry entry = CallEntry(Fn::kInitialize);
  // Worked out before the body because the note needs the names, but reported only inside it, so
  // that refused calls are journaled as well.
  const bool names_given = applicationName != nullptr && clientName != nullptr;
  const bool names_fit = names_given && NameFits(applicationName) && NameFits(clientName);
  if (names_fit) entry.note = std::string(applicationName) + " " + clientName;
  return JournaledCall(std::move(entry), [&]() -> std::int32_t {
    // Must precede the length test: names_fit is also false for a null name, which would otherwise
    // be reported as a bad argument.
    if (!names_given || table1 == nullptr || table2 == nullptr || table3 == nullptr)
      return BAXTI_E_NULL_POINTER;
    if (!names_fit) return BAXTI_E_BAD_ARGUMENT;
    Tables tables;
    // Reads the full slot count from each table, so the caller's arrays must be at least that
    // long; unused slots should hold null. The library is given this copy, not the caller's
    // arrays.
    std::copy(table1, table1 + BAXTI_TABLE1_SLOTS, tables.one.begin());
    std::copy(table2, table2 + BAXTI_TABLE2_SLOTS, tables.two.begin());
    std::copy(table3, table3 + BAXTI_TABLE3_SLOTS, tables.three.begin());
    // Cleared whatever the caller put there, so nothing from this slot can be called.
    tables.two[BAXTI_T2_EMPTY] = nullptr;
    return Current().Initialize(applicationName, clientName, tables);
  });
}

int32_t BAXTI_Terminate(void) {
  using namespace kvt::baxti;
  // The installed pointer stays as it is, so later calls reach the same library, which decides how
  // to answer them.
  return JournaledCall(CallEntry(Fn::kTerminate), [] { return Current().Terminate(); });
}

int32_t BAXTI_Register(uint32_t endpointType, uint32_t endpointId, uint32_t endpoint) {
  // The endpoint is last in the C signature but first in Msg; endpointId travels as
  // endpoint_number.
  kvt::baxti::Message m = Msg(Fn::kRegister, endpoint);
  m.endpoint_type = endpointType;
  m.endpoint_number = endpointId;
  return Send(m);
}

int32_t BAXTI_Unregister(uint32_t endpoint, int32_t reason) {
  return Send(WithReason(Msg(Fn::kUnregister, endpoint), reason));
}

int32_t BAXTI_Attach(uint32_t endpoint) { return Send(Msg(Fn::kAttach, endpoint)); }

// The gateway id travels in the message's endpoint field, so a gateway of 0 gives
// BAXTI_E_UNKNOWN_ID. A tn above 65535 is refused.
int32_t BAXTI_AckOpenGateway(uint32_t gateway, uint32_t tn) {
  return Send(WithTn(Msg(Fn::kAckOpenGateway, gateway), tn));
}

int32_t BAXTI_NackOpenGateway(uint32_t gateway, int32_t reason) {
  return Send(WithReason(Msg(Fn::kNackOpenGateway, gateway), reason));
}

int32_t BAXTI_AckCloseGateway(uint32_t gateway) { return Send(Msg(Fn::kAckCloseGateway, gateway)); }

int32_t BAXTI_NackCloseGateway(uint32_t gateway, int32_t reason) {
  return Send(WithReason(Msg(Fn::kNackCloseGateway, gateway), reason));
}

int32_t BAXTI_GatewayTn(uint32_t gateway, uint32_t tn) {
  return Send(WithTn(Msg(Fn::kGatewayTn, gateway), tn));
}

int32_t BAXTI_AckOpenPath(uint32_t endpoint, uint32_t path, CapSet caps) {
  return Send(WithCaps(Msg(Fn::kAckOpenPath, endpoint, path), caps));
}

int32_t BAXTI_NackOpenPath(uint32_t endpoint, uint32_t path, int32_t reason) {
  return Send(WithReason(Msg(Fn::kNackOpenPath, endpoint, path), reason));
}

int32_t BAXTI_AckClosePath(uint32_t endpoint, uint32_t path) {
  return Send(Msg(Fn::kAckClosePath, endpoint, path));
}

int32_t BAXTI_SetPathCapabilities(uint32_t endpoint, uint32_t path, CapSet caps) {
  return Send(WithCaps(Msg(Fn::kSetPathCapabilities, endpoint, path), caps));
}

int32_t BAXTI_ResetPathCapabilities(uint32_t endpoint, uint32_t path) {
  return Send(Msg(Fn::kResetPathCapabilities, endpoint, path));
}

int32_t BAXTI_NotifyDisconnect(uint32_t endpoint, uint32_t path, int32_t reason) {
  return Send(WithReason(Msg(Fn::kNotifyDisconnect, endpoint, path), reason));
}

int32_t BAXTI_SuspendInboundStream(uint32_t endpoint, uint32_t path) {
  return Send(Msg(Fn::kSuspendInboundStream, endpoint, path));
}

int32_t BAXTI_ResumeInboundStream(uint32_t endpoint, uint32_t path) {
  return Send(Msg(Fn::kResumeInboundStream, endpoint, path));
}

int32_t BAXTI_UsrIndication(uint32_t endpoint, uint32_t path, uint32_t word1, uint32_t word2) {
  return Send(WithWords(Msg(Fn::kUsrIndication, endpoint, path), word1, word2));
}

int32_t BAXTI_CodecRequest(uint32_t endpoint, uint32_t path, CapSet caps) {
  return Send(WithCaps(Msg(Fn::kCodecRequest, endpoint, path), caps));
}

int32_t BAXTI_AckCodecRequest(uint32_t endpoint, uint32_t path, CapSet caps) {
  return Send(WithCaps(Msg(Fn::kAckCodecRequest, endpoint, path), caps));
}

int32_t BAXTI_NackCodecRequest(uint32_t endpoint, uint32_t path, int32_t reason) {
  return Send(WithReason(Msg(Fn::kNackCodecRequest, endpoint, path), reason));
}

// Check needs all three ids, a known codec and at least one frame per packet. The two words are
// passed on unchecked.
int32_t BAXTI_OpenOutboundStream(uint32_t endpoint, uint32_t path, uint32_t stream, int32_t codec,
                                 int32_t framesPerPacket, uint32_t word1, uint32_t word2) {
  kvt::baxti::Message m = WithWords(Msg(Fn::kOpenOutboundStream, endpoint, path, stream), word1, word2);
  m.codec = codec;
  m.frames_per_packet = framesPerPacket;
  return Send(m);
}

int32_t BAXTI_CloseOutboundStream(uint32_t endpoint, uint32_t path, uint32_t stream, int32_t reason) {
  return Send(WithReason(Msg(Fn::kCloseOutboundStream, endpoint, path, stream), reason));
}

int32_t BAXTI_AckOpenInboundStream(uint32_t endpoint, uint32_t path, uint32_t stream, uint32_t word1,
                                   uint32_t word2) {
  return Send(WithWords(Msg(Fn::kAckOpenInboundStream, endpoint, path, stream), word1, word2));
}

int32_t BAXTI_NackOpenInboundStream(uint32_t endpoint, uint32_t path, uint32_t stream, int32_t reason) {
  return Send(WithReason(Msg(Fn::kNackOpenInboundStream, endpoint, path, stream), reason));
}

int32_t BAXTI_AckCloseInboundStream(uint32_t endpoint, uint32_t path, uint32_t stream) {
  return Send(Msg(Fn::kAckCloseInboundStream, endpoint, path, stream));
}

// No Message is involved, so Check does not run: null outputs and bad counts are refused by the
// selection itself. The journal gets both input sets and the result, not the chosen entries.
int32_t BAXTI_SelectCodec(CapSet setA, CapSet setB, CapEntry* entryA, CapEntry* entryB) {
  using namespace kvt::baxti;
  Journal::Entry entry = CallEntry(Fn::kSelectCodec);
  entry.caps = {setA, setB};
  return JournaledCall(std::move(entry), [&] { return Current().SelectCodec(setA, setB, entryA, entryB); });
}

int32_t BAXTI_IsCodecSupported(CapSet set, int32_t codec, int32_t framesPerPacket, int32_t reserved) {
  using namespace kvt::baxti;
  Journal::Entry entry = CallEntry(Fn::kIsCodecSupported, {codec, framesPerPacket, reserved});
  entry.caps = {set};
  return JournaledCall(std::move(entry),
                       [&] { return Current().IsCodecSupported(set, codec, framesPerPacket, reserved); });
}

// Formats here without asking the installed library, so the text is the same whichever one is in
// place.
int32_t BAXTI_CapEntryText(CapEntry entry, char* buffer, uint32_t size) {
  using namespace kvt::baxti;
  return JournaledCall(CallEntry(Fn::kCapEntryText, {entry.codec, entry.jitter, entry.maxFramesPerPacket,
                                                     entry.desiredFramesPerPacket, size}),
                       [&] { return DescribeCapEntry(entry, buffer, size); });
}

// For an unknown code the pointer leads to a buffer of the calling thread, which the next unknown
// code on that thread overwrites. Copy the text if it must last.
const char* BAXTI_ResultText(int32_t result) {
  return kvt::baxti::JournaledText(Fn::kResultText, result, [&] { return kvt::baxti::ResultTextOf(result); });
}

const char* BAXTI_CodecName(int32_t codec) {
  return kvt::baxti::JournaledText(Fn::kCodecName, codec, [&] { return kvt::baxti::CodecNameOf(codec); });
}

const char* BAXTI_JitterName(int32_t jitter) {
  return kvt::baxti::JournaledText(Fn::kJitterName, jitter, [&] { return kvt::baxti::JitterNameOf(jitter); });
}

}  // extern "C"

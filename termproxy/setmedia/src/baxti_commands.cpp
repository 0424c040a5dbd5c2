/*
 * Turns one line of text, such as "connect 0x100 0x101", into an action on the BAXTI emulator or
 * the framework's halt acknowledgements, and appends a readable answer to the caller's string.
 * RunBaxtiCommand splits the line, serves the verbs that name no set, then resolves the set and
 * passes the request to the emulator. Calls made by connect and gateway are kept in g_calls under
 * g_mutex. The release, suspend, resume and caps verbs find the set's side there, so a call must
 * have been made first.
 */
#include "termproxy/setmedia/baxti_commands.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <sstream>
#include <vector>

#include "framework/common_media_proxy.h"
#include "framework/framework.h"
#include "objectlayer/lock.h"
#include "outside/baxti_emulator.h"
#include "termproxy/setmedia/server.h"
#include "termproxy/zbmlink/zbm_link.h"

namespace kvt::vorx {

namespace {

// Bounds how long a connect or gateway command blocks its caller while the emulator sets the call
// up.
constexpr auto kCallWait = std::chrono::seconds(5);
// The reason passed on when "release" is given without one.
constexpr std::int32_t kNormalRelease = 4;
constexpr std::uint16_t kGatewayDataPort = 50000;

// The calls made here, by call id; a set's sides are found through them.
std::mutex g_mutex;
// Read and written under g_mutex. The map is ordered by call id, so FindSide meets the lowest id
// first if a set is in several calls.
std::map<std::uint32_t, baxti::CallResult> g_calls;

// Base 0 lets strtol take the prefix into account: "256" and "0x100" both give 256, while "010"
// gives 8. The whole word must be used up, so "12x" fails, and *value is left untouched on
// failure.
bool ParseNumber(const std::string& word, long* value) {
  if (word.empty()) return false;
  char* end = nullptr;
  const long parsed = std::strtol(word.c_str(), &end, 0);
  if (end == nullptr || *end != '\0') return false;
  *value = parsed;
  return true;
}

// A set named by its stnx, as BAXTI's id of its endpoint.
bool ParseSet(const std::string& word, std::uint32_t* endpoint) {
  long value = 0;
  // A stnx is 16 bits wide, so the range is checked before the cast: 0x10000 is refused instead of
  // being looked up as some other number.
  if (!ParseNumber(word, &value) || value <= 0 || value > 0xFFFF) return false;
  const std::optional<std::uint32_t> id = baxti::Emulator::Instance().EndpointNumbered(static_cast<std::uint32_t>(value));
  *endpoint = id.value_or(0);
  // Success means that the emulator has an endpoint of that number; otherwise *endpoint has been
  // set to 0.
  return id.has_value();
}

// Reads words[from] and what follows as codec numbers and builds one capability entry from each,
// in the order given. A bad number, a thirteenth codec or no codec at all makes it fail, and *caps
// may then be half filled.
bool ParseCodecs(const std::vector<std::string>& words, std::size_t from, CapSet* caps, const StreamAddress& address) {
  *caps = CapSet{};
  caps->priority = 1;
  caps->complete = 1;
  for (std::size_t i = from; i < words.size(); ++i) {
    long codec = 0;
    if (!ParseNumber(words[i], &codec) || codec < 0 || codec >= BAXTI_CODEC_COUNT || caps->count >= 12) return false;
    const bool g711 = codec <= 1;
    // The two numbers after the jitter are the maximum and the desired frames per packet. Codecs 0
    // and 1 get 6 and 2, the others 21 and 2. Both address fields get the same address.
    caps->entries[caps->count++] =
        CapEntry{static_cast<std::int32_t>(codec), BAXTI_JITTER_MEDIUM, g711 ? 6 : 21, 2, address, address};
  }
  return caps->count > 0;
}

// The call and side of the set's endpoint.
bool FindSide(std::uint32_t endpoint, std::uint32_t* call, baxti::CallSide* side) {
  // The mutex is not recursive, so callers must not hold it here. The side is copied out and stays
  // usable after the lock goes.
  std::lock_guard<std::mutex> lock(g_mutex);
  for (const auto& [id, result] : g_calls) {
    for (const baxti::CallSide& s : result.sides) {
      // Sides whose endpoint id is 0 are passed over, so a zero id cannot match one of them.
      if (s.endpoint != 0 && s.endpoint == endpoint) {
        *call = id;
        *side = s;
        return true;
      }
    }
  }
  return false;
}

// Waits for the call and records it for the later commands. A timeout records nothing and adds no
// text.
err::Code Remember(std::future<baxti::CallResult> future, std::string* output) {
  if (future.wait_for(kCallWait) != std::future_status::ready) return err::kTimeout;
  const baxti::CallResult result = future.get();
  if (result.result != 0 || result.call == 0) {
    *output += "call refused: " + std::to_string(result.result) + "\n";
    // A result of 0 with call id 0 also counts as a refusal and needs an error code of its own, or
    // the command would report success.
    return result.result != 0 ? result.result : err::kInvalidData;
  }
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_calls[result.call] = result;
  }
  *output += "call " + std::to_string(result.call) + "\n";
  return 0;
}

// "halts hold|release|show": the framework's halt acknowledgements, under
// the lock object so that what the answers leave for destruction goes at
// its release.
err::Code RunHaltsCommand(const std::vector<std::string>& words, std::string* output) {
  if (words.size() != 2) return err::kInvalidParameter;
  QOL::CriticalSection* lock = TerminalProxyServer().GetLock();
  if (lock == nullptr) return err::kInvalidData;
  QOL::ScopedCriticalSectionLock hold(lock);
  if (words[1] == "hold") {
    EPF::CommonMediaProxy::HoldHaltAcknowledgements(true);
  } else if (words[1] == "release") {
    // Holding is switched off before the waiting acknowledgements are let go, and the count let go
    // is reported ahead of the number still held.
    EPF::CommonMediaProxy::HoldHaltAcknowledgements(false);
    *output += "released " + std::to_string(EPF::CommonMediaProxy::ReleaseHaltAcknowledgements()) + "\n";
  } else if (words[1] != "show") {
    return err::kInvalidParameter;
  }
  *output += "held " + std::to_string(EPF::CommonMediaProxy::HeldHaltAcknowledgements()) + "\n";
  return 0;
}

// "registrations hold|release": BAXTI leaves endpoint registrations
// unanswered until released, then acknowledges each one that waits.
err::Code RunRegistrationsCommand(const std::vector<std::string>& words, std::string* output) {
  if (words.size() != 2 || (words[1] != "hold" && words[1] != "release")) return err::kInvalidParameter;
  baxti::Emulator& emulator = baxti::Emulator::Instance();
  // The current answers are fetched and put back with one field changed, so what was set for the
  // other requests stays.
  baxti::Answers answers = emulator.answers();
  const bool hold = words[1] == "hold";
  answers.register_endpoint = hold ? baxti::Answer::Hold() : baxti::Answer::Ack();
  // The new answer is in force before the waiting registrations are gone through, so one that
  // arrives during the sweep is not held again.
  emulator.SetAnswers(answers);
  if (hold) return 0;
  int released = 0;
  for (const auto& [id, view] : emulator.Endpoints()) {
    // Endpoints already registered are skipped, and one whose acknowledgement fails is not counted
    // as released.
    if (view.registered || emulator.AckRegister(id) != 0) continue;
    ++released;
  }
  *output += "released " + std::to_string(released) + "\n";
  return 0;
}

// "endpoints": BAXTI's endpoints, then the media proxies the framework holds.
err::Code RunEndpointsCommand(std::string* output) {
  for (const auto& [id, view] : baxti::Emulator::Instance().Endpoints()) {
    char line[96];
    std::snprintf(line, sizeof line, "endpoint %u stnx 0x%04x %s\n", static_cast<unsigned>(id),
                  static_cast<unsigned>(view.number), view.registered ? "registered" : "registering");
    *output += line;
  }
  QOL::CriticalSection* lock = TerminalProxyServer().GetLock();
  // Without a lock object the framework is not looked at; the endpoints listed so far are still a
  // good answer.
  if (lock == nullptr) return 0;
  QOL::ScopedCriticalSectionLock hold(lock);
  // The cast gives null for a framework of another type, and the count line is then left out.
  const auto* framework = dynamic_cast<const EPF::EndpointProxyFramework*>(TerminalProxyServer().GetFramework());
  if (framework != nullptr) *output += "media proxies " + std::to_string(framework->outstanding()) + "\n";
  return 0;
}

}  // namespace

// Returns 0 or an error code. An unknown verb gives kInvalidParameter, but with a second word that
// names no set it gives kFileNotFound, since the set is resolved before the remaining verbs are
// compared.
err::Code RunBaxtiCommand(std::string_view arguments, std::string* output) {
  std::vector<std::string> words;
  {
    std::istringstream in{std::string(arguments)};
    for (std::string w; in >> w;) words.push_back(w);
  }
  if (words.empty()) return err::kInvalidParameter;
  baxti::Emulator& emulator = baxti::Emulator::Instance();
  const std::string& verb = words[0];
  if (verb == "halts") return RunHaltsCommand(words, output);
  if (verb == "registrations") return RunRegistrationsCommand(words, output);
  if (verb == "endpoints") return words.size() == 1 ? RunEndpointsCommand(output) : err::kInvalidParameter;
  std::uint32_t a = 0;
  if (words.size() < 2) return err::kInvalidParameter;
  if (!ParseSet(words[1], &a)) {
    *output += "no media endpoint registered with stnx " + words[1] + "\n";
    return err::kFileNotFound;
  }
  if (verb == "connect") {
    std::uint32_t b = 0;
    if (words.size() != 3) return err::kInvalidParameter;
    // Naming the same set twice, as in "connect 0x100 0x100", is refused here together with an
    // unknown second set.
    if (!ParseSet(words[2], &b) || a == b) {
      *output += "no other media endpoint registered with stnx " + words[2] + "\n";
      return err::kFileNotFound;
    }
    return Remember(emulator.ConnectEndpoints(a, b), output);
  }
  if (verb == "gateway") {
    StreamAddress address{};
    address.ipAddress = PublishedAddress;
    address.dataPort = kGatewayDataPort;
    // The control port is the one after the data port, 50001 beside 50000.
    address.controlPort = kGatewayDataPort + 1;
    CapSet caps{};
    std::vector<std::string> codecs = words;
    // With no codecs given, 0 and 1 are offered. The verb and the set keep their places so that
    // parsing can start at word 2 either way.
    if (codecs.size() == 2) codecs = {verb, words[1], "0", "1"};
    if (!ParseCodecs(codecs, 2, &caps, address)) return err::kInvalidParameter;
    return Remember(emulator.ConnectGateway(a, caps, address), output);
  }
  std::uint32_t call = 0;
  baxti::CallSide side;
  if (verb == "release") {
    long reason = kNormalRelease;
    if (words.size() > 3 || (words.size() == 3 && !ParseNumber(words[2], &reason))) return err::kInvalidParameter;
    if (!FindSide(a, &call, &side)) return err::kFileNotFound;
    {
      // The call is forgotten before the emulator is asked, and g_mutex is free again by the time
      // Release runs. Neither side of the call can be found from then on.
      std::lock_guard<std::mutex> lock(g_mutex);
      g_calls.erase(call);
    }
    return emulator.Release(call, static_cast<std::int32_t>(reason));
  }
  if (verb == "suspend" || verb == "resume") {
    if (words.size() != 2) return err::kInvalidParameter;
    if (!FindSide(a, &call, &side)) return err::kFileNotFound;
    return verb == "suspend" ? emulator.SuspendOutboundStream(side.endpoint, side.path)
                             : emulator.ResumeOutboundStream(side.endpoint, side.path);
  }
  if (verb == "caps") {
    CapSet caps{};
    if (!FindSide(a, &call, &side)) return err::kFileNotFound;
    const std::optional<baxti::PathView> path = emulator.Path(side.endpoint, side.path);
    // The new set of codecs reuses the address from the first entry the far end already offered,
    // so that a change of codecs does not move the stream. Without such an entry the address is
    // all zero.
    const StreamAddress address =
        path && path->far_end_caps && path->far_end_caps->count > 0 ? path->far_end_caps->entries[0].secondAddress
                                                                    : StreamAddress{};
    if (!ParseCodecs(words, 2, &caps, address)) return err::kInvalidParameter;
    return emulator.SetCapabilities(side.endpoint, side.path, caps);
  }
  return err::kInvalidParameter;
}

// Forgets the recorded calls without releasing them in the emulator.
void ResetBaxtiCommandsForTest() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_calls.clear();
}

}  // namespace kvt::vorx

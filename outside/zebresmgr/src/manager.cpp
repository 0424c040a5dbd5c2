/*
 * Keeps tables in memory of client addresses, signaling reservations, bandwidth channels, UDP
 * ports, configurations and tasks, and answers resource calls from them. Each resource call holds
 * mutex_ throughout, checks its arguments, changes the tables only when the result is 0, and
 * writes a numbered Journal line for success and failure alike. Tagged DSP and media calls fill
 * their completion through Answer, which completes a request at once, leaves it for a later
 * ProcessEvent, or never completes it. Start launches a thread that steps a caller's status word
 * through configured values, and Stop ends that thread before the caller's pointers are dropped.
 * The resource calls do not check whether Start has run.
 */
#include <algorithm>
#include <cstring>

#include "outside/zebresmgr.h"
#include "platform/bytes.h"
#include "platform/path.h"

namespace kvt::zebresmgr {
namespace {

// Tested against the caller's log options word; when it is set, SignalingReserve and
// SignalingRelease write a Log line besides their journal entry.
constexpr std::uint32_t kLogReservationsBit = 1u << 11;
constexpr std::size_t kMaxSteps = 16;
constexpr long kMaxStepDelayMs = 600000;
constexpr std::size_t kEventHeadSize = 8;  // u16 kind, u16 sub-kind, u32 code

std::string HexWord(std::uint32_t v, int digits) { return "0x" + bytes::HexNumber(v, digits); }

// Accepts plain decimal digits only: no sign, space or prefix. The nine-digit limit keeps v from
// overflowing even a 32-bit long, so 999999999 is the largest result whatever max allows. On
// failure *out keeps its old value, which lets callers set a default first.
bool ParseNumber(std::string_view text, long max, long* out) {
  if (text.empty() || text.size() > 9) return false;
  long v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v > max) return false;
  *out = v;
  return true;
}

constexpr std::uint16_t kFirstPort = 30000, kPortCount = 500;     // even ports 30000 to 30998
constexpr std::uint16_t kFirstPremiumPort = 29000, kPremiumCount = 100;  // even ports 29000 to 29198
constexpr std::size_t kConfigurations = 8;

std::string Dec(std::uint64_t v) { return std::to_string(v); }
std::string Rc(err::Code rc) { return " = " + std::to_string(rc); }

// The immediate case leaves the switch to share the final return, which also gives a value outside
// the enum a name.
const char* ModeName(RequestMode mode) {
  switch (mode) {
    case RequestMode::kDeferred: return "deferred";
    case RequestMode::kNever: return "never";
    case RequestMode::kImmediate: break;
  }
  return "immediate";
}

// These are the numbers that the tagged calls hand to Answer, so a mode for another number would
// have no effect and ParseRequestModes refuses it.
bool TaggedOp(unsigned op) { return op == 25 || op == 26 || op == 27 || op == 30 || op == 31; }

}  // namespace

// Reads OP:MODE items separated by commas, all or nothing: one bad item discards the whole text.
// Empty text gives an empty map, which makes every request immediate. "25:deferred,27:never"
// defers 25, never completes 27 and leaves the other operations immediate. When an operation is
// repeated, the last item wins.
std::optional<std::map<unsigned, RequestMode>> ParseRequestModes(std::string_view text) {
  std::map<unsigned, RequestMode> modes;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t comma = text.find(',', start);
    std::string_view item = text.substr(start, comma == std::string_view::npos ? text.npos : comma - start);
    std::size_t colon = item.find(':');
    long op = 0;
    if (colon == std::string_view::npos || !ParseNumber(item.substr(0, colon), 99, &op) || !TaggedOp(op))
      return std::nullopt;
    std::string_view name = item.substr(colon + 1);
    if (name == "immediate") {
      modes[op] = RequestMode::kImmediate;
    } else if (name == "deferred") {
      modes[op] = RequestMode::kDeferred;
    } else if (name == "never") {
      modes[op] = RequestMode::kNever;
    } else {
      return std::nullopt;
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
    // A trailing comma would otherwise end the loop as if the list were complete, so it is refused
    // here.
    if (start == text.size()) return std::nullopt;
  }
  return modes;
}

// Delays run from the step before, so these values appear about 100, 200 and 300 ms after the
// start.
std::vector<StatusStep> DefaultStatusSteps() {
  using std::chrono::milliseconds;
  return {{milliseconds(100), kStatusHwConfigured},
          {milliseconds(100), kStatusCostTables},
          {milliseconds(100), kStatusTasksPreloaded}};
}

// Reads DELAY[:VALUE] items. A missing value becomes the item's position counted from 1, so
// "100,200:7,50" gives 100 ms to 1, 200 ms to 7 and 50 ms to 3. One bad item discards the whole
// text.
std::optional<std::vector<StatusStep>> ParseStatusSteps(std::string_view text) {
  std::vector<StatusStep> steps;
  // Empty text is a valid list of no steps, which leaves the status word untouched. An empty item
  // inside a longer text is refused by ParseNumber, and so is a trailing comma.
  if (text.empty()) return steps;
  std::size_t start = 0;
  for (;;) {
    std::size_t comma = text.find(',', start);
    std::string_view item = text.substr(start, comma == std::string_view::npos ? text.npos : comma - start);
    std::size_t colon = item.find(':');
    long delay = 0, value = static_cast<long>(steps.size() + 1);
    // Without a colon, substr(0, npos) takes the whole item as the delay.
    if (!ParseNumber(item.substr(0, colon), kMaxStepDelayMs, &delay)) return std::nullopt;
    if (colon != std::string_view::npos && !ParseNumber(item.substr(colon + 1), 0xFFFFFFFFL, &value)) {
      return std::nullopt;
    }
    steps.push_back({std::chrono::milliseconds(delay), static_cast<std::uint32_t>(value)});
    // Tested after the push, so sixteen steps pass and the seventeenth refuses the text.
    if (steps.size() > kMaxSteps) return std::nullopt;
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return steps;
}

// Environment variables override the options passed in. A value that does not parse is logged and
// ignored, leaving the option as the caller set it. Nothing later changes options_, so the status
// thread and the calls can rely on it staying fixed.
Manager::Manager(ManagerOptions options) : options_(std::move(options)) {
  if (auto text = path::GetEnv(kStatusStepsVariable)) {
    if (auto steps = ParseStatusSteps(*text)) {
      options_.steps = std::move(*steps);
    } else {
      Log(std::string("ignored ") + kStatusStepsVariable + ": not DELAY[:VALUE],... in milliseconds");
    }
  }
  if (auto text = path::GetEnv(kRequestModesVariable)) {
    if (auto modes = ParseRequestModes(*text)) {
      options_.modes = std::move(*modes);
    } else {
      Log(std::string("ignored ") + kRequestModesVariable + ": not OP:immediate|deferred|never,...");
    }
  }
  if (auto text = path::GetEnv(kBandwidthVariable)) {
    // Parsed into a local array so that a list that fails halfway leaves options_.bandwidth whole.
    std::array<unsigned, kBandwidthCategories> caps{};
    std::string_view rest = *text;
    bool ok = true;
    for (std::size_t i = 0; i < kBandwidthCategories && ok; ++i) {
      std::size_t comma = rest.find(',');
      long v = 0;
      // A comma must follow each number except the last, which must have none. With three
      // categories, "10,20" fails at the second number for want of a comma, and "10,20,30,40"
      // fails at the third because one follows.
      ok = ParseNumber(rest.substr(0, comma), 100000, &v) && (i + 1 == kBandwidthCategories) == (comma == rest.npos);
      caps[i] = static_cast<unsigned>(v);
      if (comma != rest.npos) rest = rest.substr(comma + 1);
    }
    if (ok) {
      options_.bandwidth = caps;
    } else {
      Log(std::string("ignored ") + kBandwidthVariable + ": not C0,C1,C2");
    }
  }
  if (auto text = path::GetEnv(kLimitsFirstVariable)) {
    long v = 0;
    if (ParseNumber(*text, 0xFFFF, &v)) {
      options_.limits_first = static_cast<std::uint16_t>(v);
    } else {
      Log(std::string("ignored ") + kLimitsFirstVariable + ": not 0 to 65535");
    }
  }
  if (auto text = path::GetEnv(kDspCountVariable)) {
    long v = 0;
    if (ParseNumber(*text, kDspStateRecords, &v)) {
      options_.dsps = static_cast<unsigned>(v);
    } else {
      Log(std::string("ignored ") + kDspCountVariable + ": not 0 to 9");
    }
  }
  journal_file_ = options_.journal_file.empty() ? path::Root() / "logs" / "zebresmgr.journal" : options_.journal_file;
  // ports_ gets its full size here and never grows afterwards, so the Port pointers that
  // UdpPortsAssign and UdpPortsFree collect stay valid. Its order is also the order in which ports
  // are handed out.
  for (std::uint16_t i = 0; i < kPortCount; ++i) ports_.push_back({static_cast<std::uint16_t>(kFirstPort + 2 * i), false, {}});
  for (std::uint16_t i = 0; i < kPremiumCount; ++i)
    ports_.push_back({static_cast<std::uint16_t>(kFirstPremiumPort + 2 * i), true, {}});
  std::string modes = "modes";
  for (const auto& [op, mode] : options_.modes) modes += " " + Dec(op) + ":" + ModeName(mode);
  // Journal expects mutex_ to be held, even here. This is the journal's first line, so it also
  // creates the journal file.
  std::lock_guard lock(mutex_);
  Journal(modes);
}

// The lock is released before Stop is called, because Stop takes mutex_ itself and then joins a
// thread that needs it. The journal file is closed last, since both Stop and the status thread
// write to it.
Manager::~Manager() {
  bool running;
  {
    std::lock_guard lock(mutex_);
    running = running_;
  }
  if (running) Stop(kStopOrderly);
  if (journal_out_ != nullptr) std::fclose(journal_out_);
}

void Manager::Log(const std::string& line) const {
  if (options_.log) {
    options_.log(line);
  } else {
    std::fprintf(stderr, "ZebResourceManager: %s\n", line.c_str());
  }
}

// log_options_ is set only between Start and Stop; outside that time, or when Start was given
// null, every bit reads as clear. The word is loaded on each call, so a change by its owner takes
// effect at the next one.
bool Manager::LogBit(std::uint32_t bit) const {
  return log_options_ != nullptr && (log_options_->load() & bit) != 0;
}

// Called with mutex_ held.
void Manager::Journal(const std::string& entry) {
  std::string line = "#" + std::to_string(++journal_seq_) + " " + entry;
  // The copy in memory is trimmed by line count and the file by size, so JournalLines may return
  // more or less than the file holds.
  journal_.push_back(line);
  while (journal_.size() > options_.journal_memory_lines) journal_.pop_front();
  if (journal_seq_ == 1) {
    // Each manager's journal starts afresh, as its numbering does.
    path::EnsureDir(journal_file_.parent_path());
    journal_out_ = std::fopen(journal_file_.c_str(), "w");
  } else if (journal_out_ != nullptr && journal_bytes_ + line.size() + 1 > options_.journal_max_bytes) {
    // The size test counts the new line and its newline before writing. With a limit of 1000 and
    // 990 bytes written, a line of 10 characters needs 11 and so moves to a new file. One older
    // file is kept, under the ".1" name.
    std::fclose(journal_out_);
    std::error_code ignored;
    std::filesystem::rename(journal_file_, journal_file_.string() + ".1", ignored);
    // Opening with "w" empties the file even when the rename failed, so the byte count can restart
    // from zero either way.
    journal_out_ = std::fopen(journal_file_.c_str(), "w");
    journal_bytes_ = 0;
  }
  // If opening failed, the file is not tried again: rotation needs an open file and creation
  // happens only at the first line. The lines in memory continue.
  if (journal_out_ == nullptr) return;
  std::fputs(line.c_str(), journal_out_);
  std::fputc('\n', journal_out_);
  // Readers (the tests, an administrator's tail) see each line as it happens.
  std::fflush(journal_out_);
  journal_bytes_ += line.size() + 1;
}

// Returns a copy, so the caller can read it without the lock while new lines arrive.
std::vector<std::string> Manager::JournalLines() const {
  std::lock_guard lock(mutex_);
  return {journal_.begin(), journal_.end()};
}

// Adds a free address pair to the pool that ClientAddressAssign hands out.
err::Code Manager::AddClientAddress(std::uint16_t first, std::uint16_t second) {
  std::lock_guard lock(mutex_);
  err::Code rc = 0;
  for (const Address& a : addresses_) {
    if (a.first == first && a.second == second) rc = err::kAlreadyExists;
  }
  // The duplicate test comes first, so a known pair reports kAlreadyExists even when the pool is
  // full.
  if (rc == 0 && addresses_.size() >= options_.max_client_addresses) rc = err::kNoSystemResources;
  if (rc == 0) addresses_.push_back({first, second, std::nullopt});
  Journal("AddClientAddress(" + HexWord(first, 4) + ", " + HexWord(second, 4) + ") = " + std::to_string(rc));
  return rc;
}

// Gives the client the first free pair in the order they were added. A client that calls again
// gets a further pair, not the same one. On failure neither output is written.
err::Code Manager::ClientAddressAssign(std::uint32_t client, std::uint16_t* lad, std::uint16_t* stnx) {
  std::lock_guard lock(mutex_);
  err::Code rc = err::kNoSystemResources;
  if (lad == nullptr || stnx == nullptr) {
    rc = err::kInvalidParameter;
  } else {
    for (Address& a : addresses_) {
      if (!a.client) {
        a.client = client;
        *lad = a.first;
        *stnx = a.second;
        rc = 0;
        break;
      }
    }
  }
  std::string entry = "ClientAddressAssign(" + HexWord(client, 8) + ") = " + std::to_string(rc);
  // The outputs are read back only on success, when both pointers are known not to be null.
  if (rc == 0) entry += " " + HexWord(*lad, 4) + " " + HexWord(*stnx, 4);
  Journal(entry);
  return rc;
}

err::Code Manager::ClientAddressFree(std::uint32_t client, std::uint16_t lad) {
  std::lock_guard lock(mutex_);
  err::Code rc = err::kNotFound;
  for (Address& a : addresses_) {
    // An unassigned pair has an empty client, which compares unequal to every client number, so
    // freeing a pair twice gives kNotFound.
    if (a.client == client && a.first == lad) {
      a.client.reset();
      rc = 0;
      break;
    }
  }
  Journal("ClientAddressFree(" + HexWord(client, 8) + ", " + HexWord(lad, 4) + ") = " + std::to_string(rc));
  return rc;
}

// Reservations are counted for each client and category, but the capacity is shared by both
// categories. reserved_total_ must stay equal to the sum of the counts in reservations_;
// SignalingRelease and ClientGone keep it so.
err::Code Manager::SignalingReserve(std::uint32_t client, std::uint32_t category) {
  std::lock_guard lock(mutex_);
  err::Code rc = 0;
  if (category != kSignalingNormal && category != kSignalingKind6) {
    rc = err::kInvalidParameter;
  } else if (reserved_total_ >= options_.signaling_capacity) {
    rc = err::kNoSystemResources;
  } else {
    ++reservations_[{client, category}];
    ++reserved_total_;
  }
  Journal("SignalingReserve(" + HexWord(client, 8) + ", " + std::to_string(category) + ") = " + std::to_string(rc));
  if (LogBit(kLogReservationsBit)) {
    // Log runs with mutex_ still held, so a log callback must not call back into the manager.
    Log("Signaling reserve - client " + HexWord(client, 8) + " - result " + std::to_string(rc) + ", " +
        std::to_string(reserved_total_) + " in use");
  }
  return rc;
}

err::Code Manager::SignalingRelease(std::uint32_t client, std::uint32_t category) {
  std::lock_guard lock(mutex_);
  err::Code rc = err::kNotFound;
  auto it = reservations_.find({client, category});
  if (it != reservations_.end()) {
    // A count that reaches zero is removed, so an entry that is found always has something to
    // release. After two reserves, two releases succeed and a third gives kNotFound.
    if (--it->second == 0) reservations_.erase(it);
    --reserved_total_;
    rc = 0;
  }
  Journal("SignalingRelease(" + HexWord(client, 8) + ", " + std::to_string(category) + ") = " + std::to_string(rc));
  if (LogBit(kLogReservationsBit)) {
    Log("Signaling release - client " + HexWord(client, 8) + " - result " + std::to_string(rc) + ", " +
        std::to_string(reserved_total_) + " in use");
  }
  return rc;
}

// Finishes a deferred request when the event's code is a token that Answer issued. Other events of
// sufficient length also return 0, so the caller must look at completion->completed to learn
// whether a request is done.
err::Code Manager::ProcessEvent(std::span<const std::uint8_t> event, RmCompletion* completion) {
  std::lock_guard lock(mutex_);
  if (completion == nullptr) {
    Journal("ProcessEvent(null completion) = 87");
    return err::kInvalidParameter;
  }
  // Cleared before the event is examined, so the failures below cannot leave an old completed mark
  // behind.
  completion->completed = 0;
  if (event.empty()) {
    // A deferred or never-answered request is still open: not finished.
    Journal("ProcessEvent(request " + HexWord(completion->tag, 8) + ") = 1168");
    return err::kNotFound;
  }
  if (event.size() < kEventHeadSize) {
    Journal("ProcessEvent(" + std::to_string(event.size()) + " bytes) = 13");
    return err::kInvalidData;
  }
  // Fields are little-endian: the bytes 02 00 01 00 05 00 00 00 read as kind 2, sub-kind 1 and
  // code 5.
  const std::uint16_t kind = bytes::ReadLe16(event.data());
  const std::uint16_t sub_kind = bytes::ReadLe16(event.data() + 2);
  const std::uint32_t code = bytes::ReadLe32(event.data() + 4);
  std::string done;
  if (kind == kRequestDoneEventKind) {
    if (auto it = deferred_.find(code); it != deferred_.end()) {
      *completion = {1, it->second, 0, 0};
      done = " done token=" + Dec(code) + " request " + HexWord(it->second, 8);
      // A token works once. The erase comes after the tag has been copied to the completion and
      // the journal text, because it invalidates the iterator.
      deferred_.erase(it);
    }
  }
  Journal("ProcessEvent(" + std::to_string(kind) + ", " + std::to_string(sub_kind) + ", " + HexWord(code, 8) +
          ") = 0" + done);
  return 0;
}

// Fills the completion for a tagged request and returns the text to append to its journal line.
// Callers hold mutex_ and have already changed their tables: the mode decides only when completion
// is reported, not whether the work is done.
std::string Manager::Answer(unsigned op, std::uint32_t tag, RmCompletion* completion) {
  auto it = options_.modes.find(op);
  // An operation without a configured mode is answered at once.
  const RequestMode mode = it == options_.modes.end() ? RequestMode::kImmediate : it->second;
  switch (mode) {
    case RequestMode::kImmediate:
      *completion = {1, tag, 0, 0};
      return "";
    case RequestMode::kDeferred: {
      *completion = {0, tag, 0, 0};
      const std::uint32_t token = next_token_++;
      // The token goes into the journal line, and an event carrying it as its code lets
      // ProcessEvent find the tag again.
      deferred_[token] = tag;
      return " deferred token=" + Dec(token);
    }
    // No token is recorded, so no event can complete this request.
    case RequestMode::kNever:
      *completion = {0, tag, 0, 0};
      return " never";
  }
  return "";
}

// The caller's buffer must hold kConfigurationSize bytes. The valid indexes are 0 to 7; the test
// must come before the copy, which would otherwise read past the table.
err::Code Manager::ConfigurationQuery(std::uint16_t index, std::uint8_t* config) {
  std::lock_guard lock(mutex_);
  err::Code rc = (config == nullptr || index >= kConfigurations) ? err::kInvalidParameter : 0;
  if (rc == 0) std::memcpy(config, configurations_[index].data(), kConfigurationSize);
  Journal("ConfigurationQuery(" + Dec(index) + ")" + Rc(rc));
  return rc;
}

err::Code Manager::ConfigurationSave(std::uint16_t index, const std::uint8_t* config) {
  std::lock_guard lock(mutex_);
  err::Code rc = (config == nullptr || index >= kConfigurations) ? err::kInvalidParameter : 0;
  if (rc == 0) std::memcpy(configurations_[index].data(), config, kConfigurationSize);
  Journal("ConfigurationSave(" + Dec(index) + ")" + Rc(rc));
  return rc;
}

err::Code Manager::ActiveConfigurationGet(std::uint16_t* index) {
  std::lock_guard lock(mutex_);
  err::Code rc = index == nullptr ? err::kInvalidParameter : 0;
  if (rc == 0) *index = active_configuration_;
  Journal("ActiveConfigurationGet()" + Rc(rc));
  return rc;
}

// Makes the index active and echoes value into *word; the value itself is not stored.
err::Code Manager::ActiveConfigurationSet(std::uint16_t index, std::uint32_t value, std::uint32_t* word) {
  std::lock_guard lock(mutex_);
  err::Code rc = (word == nullptr || index >= kConfigurations) ? err::kInvalidParameter : 0;
  if (rc == 0) {
    active_configuration_ = index;
    *word = value;
  }
  Journal("ActiveConfigurationSet(" + Dec(index) + ", " + HexWord(value, 8) + ")" + Rc(rc));
  return rc;
}

// Writes six little-endian words, 24 bytes, describing the whole manager. The client number is
// only journaled and does not change the figures.
err::Code Manager::ResourceLimits(std::uint32_t client, std::uint8_t* limits) {
  std::lock_guard lock(mutex_);
  err::Code rc = limits == nullptr ? err::kInvalidParameter : 0;
  if (rc == 0) {
    // Free channels per category, free ports, free premium ports, tasks loaded.
    std::uint32_t words[6] = {};
    // BandwidthReserve never lets the used count pass the limit, so this unsigned subtraction
    // cannot wrap: a limit of 10 with 3 used gives 7.
    for (std::size_t c = 0; c < kBandwidthCategories; ++c) words[c] = options_.bandwidth[c] - bandwidth_used_[c];
    for (const Port& p : ports_) {
      if (!p.client) ++words[p.premium ? 4 : 3];
    }
    words[5] = static_cast<std::uint32_t>(tasks_.size());
    for (std::size_t i = 0; i < 6; ++i) bytes::WriteLe32(limits + 4 * i, words[i]);
    // Must follow the loop, which would overwrite it. It replaces only the low 16 bits of the
    // first word and leaves the high half as computed.
    if (options_.limits_first) bytes::WriteLe16(limits, *options_.limits_first);
  }
  Journal("ResourceLimits(" + HexWord(client, 8) + ")" + Rc(rc));
  return rc;
}

// Hands out the first free ports of the requested kind. They need not be adjacent.
err::Code Manager::UdpPortsAssign(std::uint32_t client, std::uint32_t premium, std::uint16_t count,
                                  std::uint16_t* ports) {
  std::lock_guard lock(mutex_);
  err::Code rc = 0;
  std::vector<Port*> chosen;
  if (ports == nullptr || count == 0 || count > kUdpPortSlots) {
    rc = err::kInvalidParameter;
  } else {
    for (Port& p : ports_) {
      if (!p.client && p.premium == (premium != 0) && chosen.size() < count) chosen.push_back(&p);
    }
    // Ports are only collected so far. A shortage therefore fails without marking any port as
    // taken.
    if (chosen.size() < count) rc = err::kNoSystemResources;
  }
  std::string list;
  if (rc == 0) {
    // All kUdpPortSlots entries are cleared, not just count, so the caller's array must have that
    // full length; unused slots end as 0.
    for (std::size_t i = 0; i < kUdpPortSlots; ++i) ports[i] = 0;
    for (std::size_t i = 0; i < chosen.size(); ++i) {
      chosen[i]->client = client;
      ports[i] = chosen[i]->number;
      list += " " + Dec(ports[i]);
    }
  }
  Journal("UdpPortsAssign(" + HexWord(client, 8) + ", " + Dec(premium) + ", " + Dec(count) + ")" + Rc(rc) + list);
  return rc;
}

err::Code Manager::UdpPortsFree(std::uint32_t client, std::uint16_t count, const std::uint16_t* ports) {
  std::lock_guard lock(mutex_);
  err::Code rc = (ports == nullptr || count > kUdpPortSlots) ? err::kInvalidParameter : 0;
  std::vector<Port*> freed;
  std::string list;
  // Stops at the first port that is unknown or not held by this client. A port listed twice
  // passes, because holders are cleared only after the loop, and clearing one twice changes
  // nothing.
  for (std::size_t i = 0; rc == 0 && i < count; ++i) {
    auto it = std::find_if(ports_.begin(), ports_.end(), [&](const Port& p) { return p.number == ports[i]; });
    if (it == ports_.end() || it->client != client) {
      rc = err::kInvalidParameter;
    } else {
      freed.push_back(&*it);
      list += " " + Dec(ports[i]);
    }
  }
  // All or nothing.
  if (rc == 0) {
    for (Port* p : freed) p->client.reset();
  }
  Journal("UdpPortsFree(" + HexWord(client, 8) + ", " + Dec(count) + list + ")" + Rc(rc));
  return rc;
}

err::Code Manager::TaskInformationGet(std::uint32_t resources, TaskInformation* info) {
  std::lock_guard lock(mutex_);
  auto it = tasks_.find(resources);
  // A handle from DspResourceReserve has task type 0 until MediaTaskStart gives it one, and is
  // refused until then. The order of the tests matters: the iterator is read only once it is known
  // to point at an entry.
  err::Code rc = info == nullptr ? err::kInvalidParameter : it == tasks_.end() || it->second.task_type == 0
                                                                 ? err::kInvalidHandle
                                                                 : 0;
  if (rc == 0) {
    // Word 1 is the task's own number for fax and DECT; word 2 the default volume.
    *info = {it->second.task_id, 0x1000 + it->second.task_id, 0};
  }
  Journal("TaskInformation(" + HexWord(resources, 8) + ")" + Rc(rc) +
          (rc == 0 ? " " + HexWord((*info)[0], 8) + " " + HexWord((*info)[1], 8) + " " + Dec((*info)[2]) : ""));
  return rc;
}

// Creates a handle with no running task and echoes caps in *second_word. The handle is valid at
// once, even when the completion is deferred.
err::Code Manager::DspResourceReserve(std::uint32_t client, std::uint32_t tag, std::uint32_t caps,
                                      std::uint32_t* second_word, std::uint32_t* resources,
                                      RmCompletion* completion) {
  std::lock_guard lock(mutex_);
  err::Code rc = (second_word == nullptr || resources == nullptr || completion == nullptr) ? err::kInvalidParameter : 0;
  std::string how;
  if (rc == 0) {
    *resources = next_resources_++;
    *second_word = caps;
    // Task type 0 and task id 0 mark the entry as reserved but not started.
    tasks_[*resources] = {client, 0, 0, caps};
    how = Answer(25, tag, completion);
  }
  Journal("RmDspResourceReserve(" + HexWord(client, 8) + ", " + HexWord(tag, 8) + ", caps=" + HexWord(caps, 8) + ")" +
          Rc(rc) + (rc == 0 ? " " + HexWord(*resources, 8) : "") + how);
  return rc;
}

err::Code Manager::DspResourceUpdate(std::uint32_t client, std::uint32_t tag, std::uint32_t resources,
                                     std::uint32_t caps, std::uint32_t* second_word, RmCompletion* completion) {
  std::lock_guard lock(mutex_);
  auto it = tasks_.find(resources);
  // The pointers are tested first, so a call with both a null pointer and an unknown handle
  // reports kInvalidParameter.
  err::Code rc = (second_word == nullptr || completion == nullptr) ? err::kInvalidParameter
                 : it == tasks_.end()                              ? err::kInvalidHandle
                                                                   : 0;
  std::string how;
  if (rc == 0) {
    it->second.caps = caps;
    *second_word = caps;
    how = Answer(26, tag, completion);
  }
  Journal("RmDspResourceUpdate(" + HexWord(client, 8) + ", " + HexWord(tag, 8) + ", " + HexWord(resources, 8) +
          ", caps=" + HexWord(caps, 8) + ")" + Rc(rc) + how);
  return rc;
}

err::Code Manager::DspResourceFree(std::uint32_t client, std::uint32_t tag, std::uint32_t resources,
                                   RmCompletion* completion) {
  std::lock_guard lock(mutex_);
  // Unlike MediaTaskStop, this refuses an unknown handle. As both erase the entry, a free after a
  // stop of the same handle gives kInvalidHandle.
  err::Code rc = completion == nullptr ? err::kInvalidParameter : tasks_.count(resources) == 0 ? err::kInvalidHandle : 0;
  std::string how;
  if (rc == 0) {
    tasks_.erase(resources);
    how = Answer(27, tag, completion);
  }
  Journal("RmDspResourceFree(" + HexWord(client, 8) + ", " + HexWord(tag, 8) + ", " + HexWord(resources, 8) + ")" +
          Rc(rc) + how);
  return rc;
}

err::Code Manager::FwResourcesQuery(std::uint32_t client, std::uint32_t caps, std::uint32_t* word) {
  std::lock_guard lock(mutex_);
  err::Code rc = word == nullptr ? err::kInvalidParameter : 0;
  if (rc == 0) *word = caps;
  Journal("FwResourcesQuery(" + HexWord(client, 8) + ", caps=" + HexWord(caps, 8) + ")" + Rc(rc));
  return rc;
}

// Starts a task on a reserved handle, or on a new one when resources is 0. The tns array is read
// only for the journal.
err::Code Manager::MediaTaskStart(std::uint32_t client, std::uint32_t tag, std::uint32_t resources,
                                  std::uint16_t tn_count, const std::uint16_t* tns, std::uint32_t task_type,
                                  std::uint32_t caps, std::uint32_t* channel_resources, RmCompletion* completion) {
  std::lock_guard lock(mutex_);
  err::Code rc = (channel_resources == nullptr || completion == nullptr || tns == nullptr || tn_count == 0 ||
                  tn_count > kMaxTns || task_type == 0)
                     ? err::kInvalidParameter
                     : 0;
  std::string list, how;
  if (rc == 0) {
    for (std::uint16_t i = 0; i < tn_count; ++i) list += (i ? "," : "") + HexWord(tns[i], 4);
    // The parameter itself is changed, so the journal line below shows the new handle instead of
    // 0.
    if (resources == 0) resources = next_resources_++;
    // Replaces the whole entry, including its client and caps, and takes a fresh task id, so a
    // second start on one handle reports a new id in TaskInformationGet.
    tasks_[resources] = {client, task_type, next_task_id_++, caps};
    *channel_resources = resources;
    how = Answer(30, tag, completion);
  }
  Journal("RmMediaTaskStart(" + HexWord(client, 8) + ", " + HexWord(tag, 8) + ", " + HexWord(resources, 8) +
          ", tns=" + list + ", task=" + HexWord(task_type, 8) + ", caps=" + HexWord(caps, 8) + ")" + Rc(rc) + how);
  return rc;
}

err::Code Manager::MediaTaskStop(std::uint32_t client, std::uint32_t tag, std::uint32_t resources,
                                 RmCompletion* completion) {
  std::lock_guard lock(mutex_);
  err::Code rc = completion == nullptr ? err::kInvalidParameter : 0;
  std::string how;
  if (rc == 0) {
    // Erasing a handle that is not in the table does nothing, so stopping twice still succeeds and
    // is answered through Answer.
    tasks_.erase(resources);
    how = Answer(31, tag, completion);
  }
  Journal("RmMediaTaskStop(" + HexWord(client, 8) + ", " + HexWord(tag, 8) + ", " + HexWord(resources, 8) + ")" +
          Rc(rc) + how);
  return rc;
}

err::Code Manager::BandwidthReserve(std::uint32_t client, std::uint32_t category, std::uint16_t channels) {
  std::lock_guard lock(mutex_);
  // The category is tested before it is used as an index. Reaching the limit exactly is allowed:
  // with a limit of 10 and 8 used, 2 channels fit and 3 are refused.
  err::Code rc = (category >= kBandwidthCategories || channels == 0) ? err::kInvalidParameter
                 : bandwidth_used_[category] + channels > options_.bandwidth[category] ? err::kNoSystemResources
                                                                                       : 0;
  if (rc == 0) {
    // Both counts move together: bandwidth_used_ for a category is the sum of what its clients
    // hold in bandwidth_.
    bandwidth_[{client, category}] += channels;
    bandwidth_used_[category] += channels;
  }
  Journal("BandwidthReserve(" + HexWord(client, 8) + ", " + Dec(category) + ", " + Dec(channels) + ")" + Rc(rc));
  return rc;
}

err::Code Manager::BandwidthRelease(std::uint32_t client, std::uint32_t category, std::uint16_t channels) {
  std::lock_guard lock(mutex_);
  auto it = bandwidth_.find({client, category});
  // A client may return part of what it holds but not more. The category needs no range test,
  // since BandwidthReserve creates entries only for valid ones.
  err::Code rc = (it == bandwidth_.end() || it->second < channels) ? err::kNotFound : 0;
  if (rc == 0) {
    it->second -= channels;
    bandwidth_used_[category] -= channels;
    if (it->second == 0) bandwidth_.erase(it);
  }
  Journal("BandwidthRelease(" + HexWord(client, 8) + ", " + Dec(category) + ", " + Dec(channels) + ")" + Rc(rc));
  return rc;
}

err::Code Manager::DefaultGatewayCodecGet(std::uint32_t* codec) {
  std::lock_guard lock(mutex_);
  err::Code rc = codec == nullptr ? err::kInvalidParameter : 0;
  if (rc == 0) *codec = gateway_codec_;
  Journal("DefaultGatewayCodecGet()" + Rc(rc));
  return rc;
}

err::Code Manager::DefaultGatewayCodecSet(std::uint32_t codec) {
  std::lock_guard lock(mutex_);
  gateway_codec_ = codec;
  Journal("DefaultGatewayCodecSet(" + HexWord(codec, 8) + ") = 0");
  return 0;
}

// Each DSP's entry: u16 number, u16 state (1 running), u32 tasks loaded, u32
// free resource units; its state record adds the two configured limits.
err::Code Manager::DspMonitorListNext(std::uint8_t* record) {
  std::lock_guard lock(mutex_);
  if (record == nullptr) {
    Journal("DspMonitorListNext(null) = 87");
    return err::kInvalidParameter;
  }
  // The last four bytes of the record carry the position between calls, so the manager keeps no
  // state for a walk. The caller starts with 0 there. With two DSPs, positions 0 and 1 each return
  // an entry, and position 2 gives kNoMoreItems with the record unchanged.
  const std::uint32_t at = bytes::ReadLe32(record + kDspListRecordSize - 4);
  err::Code rc = err::kNoMoreItems;
  if (at < options_.dsps) {
    rc = 0;
    std::fill_n(record, kDspListEntrySize, 0);
    bytes::WriteLe16(record, static_cast<std::uint16_t>(at));
    bytes::WriteLe16(record + 2, 1);
    // The task count covers the whole manager, so each DSP reports the same number.
    bytes::WriteLe32(record + 4, static_cast<std::uint32_t>(tasks_.size()));
    bytes::WriteLe32(record + 8, 100);
    bytes::WriteLe32(record + kDspListRecordSize - 4, at + 1);
  }
  Journal("DspMonitorListNext(" + Dec(at) + ")" + Rc(rc));
  return rc;
}

err::Code Manager::DspMonitorState(std::uint8_t* record) {
  std::lock_guard lock(mutex_);
  if (record == nullptr) {
    Journal("DspMonitorState(null) = 87");
    return err::kInvalidParameter;
  }
  // The caller puts the DSP number in the first two bytes. Only bytes 2 to 13 are written, and an
  // unknown number leaves the record unchanged.
  const std::uint16_t number = bytes::ReadLe16(record);
  err::Code rc = err::kNotFound;
  if (number < options_.dsps) {
    rc = 0;
    bytes::WriteLe16(record + 2, 1);
    bytes::WriteLe32(record + 4, static_cast<std::uint32_t>(tasks_.size()));
    bytes::WriteLe32(record + 8, 100);
    bytes::WriteLe16(record + 12, static_cast<std::uint16_t>(options_.bandwidth[0]));
  }
  Journal("DspMonitorState(" + Dec(number) + ")" + Rc(rc));
  return rc;
}

// The pointers are kept until Stop, so what they point to must outlive the run. After a Stop,
// Start may be called again and the steps run from the beginning.
err::Code Manager::Start(const std::atomic<std::uint32_t>* log_options, std::atomic<std::uint32_t>* status,
                         MonitorRecord* monitor) {
  std::lock_guard lock(mutex_);
  err::Code rc = 0;
  if (status == nullptr) {
    rc = err::kInvalidParameter;
  } else if (running_) {
    rc = err::kAlreadyInitialized;
  } else {
    log_options_ = log_options;
    status_ = status;
    monitor_ = monitor;
    running_ = true;
    stopping_ = false;
    // The new thread first waits for mutex_, which is held here until the return, so the Start
    // line always precedes the first status line in the journal.
    status_thread_ = std::thread([this] { RaiseStatus(); });
  }
  Journal("Start() = " + std::to_string(rc));
  return rc;
}

void Manager::RaiseStatus() {
  std::unique_lock lock(mutex_);
  for (const StatusStep& step : options_.steps) {
    // The wait releases mutex_, so other calls proceed between steps. It returns true as soon as
    // stopping_ is set, which ends the thread without storing further values; a plain timeout
    // falls through to the store.
    if (wake_.wait_for(lock, step.delay, [this] { return stopping_; })) return;
    status_->store(step.value);
    Journal("status " + std::to_string(step.value));
  }
}

// Returns everything the client holds to the pools. A client with nothing still gets 0, with zero
// counts in the journal.
err::Code Manager::ClientGone(std::uint32_t client) {
  std::lock_guard lock(mutex_);
  unsigned addresses = 0, reservations = 0;
  for (Address& a : addresses_) {
    if (a.client == client) {
      a.client.reset();
      ++addresses;
    }
  }
  for (auto it = reservations_.begin(); it != reservations_.end();) {
    if (it->first.first == client) {
      // Counts units, not entries: two reservations in one category and one in the other report 3,
      // and the shared total drops by the same amount.
      reservations += it->second;
      reserved_total_ -= it->second;
      it = reservations_.erase(it);
    } else {
      ++it;
    }
  }
  unsigned channels = 0, ports = 0, tasks = 0;
  for (auto it = bandwidth_.begin(); it != bandwidth_.end();) {
    if (it->first.first == client) {
      channels += it->second;
      // The category's total must be reduced before the erase, which invalidates the iterator it
      // is read through.
      bandwidth_used_[it->first.second] -= it->second;
      it = bandwidth_.erase(it);
    } else {
      ++it;
    }
  }
  for (Port& p : ports_) {
    if (p.client == client) {
      p.client.reset();
      ++ports;
    }
  }
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->second.client == client) {
      ++tasks;
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
  Journal("ClientGone(" + HexWord(client, 8) + ") = 0, " + std::to_string(addresses) + " addresses, " +
          std::to_string(reservations) + " reservations, " + Dec(channels) + " channels, " + Dec(ports) +
          " ports, " + Dec(tasks) + " tasks freed");
  return 0;
}

// Ends the status thread and forgets the caller's pointers. The how value is only journaled.
err::Code Manager::Stop(std::uint32_t how) {
  std::thread thread;
  {
    std::lock_guard lock(mutex_);
    if (!running_) {
      Journal("Stop(" + std::to_string(how) + ") = 21");
      return err::kNotReady;
    }
    stopping_ = true;
    wake_.notify_all();
    // The thread is moved out so that it can be joined without the lock. RaiseStatus must take
    // mutex_ again to leave its wait, so joining with the lock held would never finish.
    thread = std::move(status_thread_);
  }
  if (thread.joinable()) thread.join();
  std::lock_guard lock(mutex_);
  // running_ stays true during the join, so a Start in that time gets kAlreadyInitialized and
  // cannot clear stopping_. status_ is cleared only now because the thread stores through it until
  // it ends.
  running_ = false;
  status_ = nullptr;
  monitor_ = nullptr;
  log_options_ = nullptr;
  Journal("Stop(" + std::to_string(how) + ") = 0");
  return 0;
}

}  // namespace kvt::zebresmgr

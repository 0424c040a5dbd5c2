/*
 * Answers resource manager operations with canned values and logs each call with its arguments and
 * result. A result set through SetResult is taken first and wins over the normal checks; otherwise
 * the answer comes from a queue, a counter or a fixed pattern that a test can predict. Tagged
 * operations share Tagged, simple ones share Plain, and the rest go through Record or append to
 * the log themselves. One mutex guards the log, scripts, queues and the pointers that Start stores
 * and Stop clears. Nothing is tracked per client, so releases and frees are logged but give
 * nothing back.
 */
#include "outside/zebresmgr_fake.h"

#include <algorithm>

#include "platform/bytes.h"

namespace kvt::zebresmgr {

// The text is not always the enumerator's name: the DSP resource and media task operations carry
// an "Rm" prefix. Code that compares names must use these exact strings.
std::string_view OpName(Op op) {
  // There is no default label, so a compiler can warn when a new enumerator lacks a case.
  switch (op) {
    case Op::kAddClientAddress: return "AddClientAddress";
    case Op::kClientAddressAssign: return "ClientAddressAssign";
    case Op::kClientAddressFree: return "ClientAddressFree";
    case Op::kSignalingReserve: return "SignalingReserve";
    case Op::kSignalingRelease: return "SignalingRelease";
    case Op::kProcessEvent: return "ProcessEvent";
    case Op::kStart: return "Start";
    case Op::kClientGone: return "ClientGone";
    case Op::kStop: return "Stop";
    case Op::kConfigurationQuery: return "ConfigurationQuery";
    case Op::kConfigurationSave: return "ConfigurationSave";
    case Op::kActiveConfigurationGet: return "ActiveConfigurationGet";
    case Op::kActiveConfigurationSet: return "ActiveConfigurationSet";
    case Op::kResourceLimits: return "ResourceLimits";
    case Op::kUdpPortsAssign: return "UdpPortsAssign";
    case Op::kUdpPortsFree: return "UdpPortsFree";
    case Op::kTaskInformation: return "TaskInformation";
    case Op::kDspResourceReserve: return "RmDspResourceReserve";
    case Op::kDspResourceUpdate: return "RmDspResourceUpdate";
    case Op::kDspResourceFree: return "RmDspResourceFree";
    case Op::kFwResourcesQuery: return "FwResourcesQuery";
    case Op::kMediaTaskStart: return "RmMediaTaskStart";
    case Op::kMediaTaskStop: return "RmMediaTaskStop";
    case Op::kBandwidthReserve: return "BandwidthReserve";
    case Op::kBandwidthRelease: return "BandwidthRelease";
    case Op::kDefaultGatewayCodecGet: return "DefaultGatewayCodecGet";
    case Op::kDefaultGatewayCodecSet: return "DefaultGatewayCodecSet";
    case Op::kDspMonitorListNext: return "DspMonitorListNext";
    case Op::kDspMonitorState: return "DspMonitorState";
    case Op::kCount: break;
  }
  return "?";
}

// A new script replaces the operation's earlier one, including its remaining count. Without
// `times` it stays in force until it is replaced.
void FakeResourceManager::SetResult(Op op, err::Code code, std::optional<unsigned> times) {
  std::lock_guard lock(mutex_);
  scripted_[op] = {code, times};
}

void FakeResourceManager::QueueCompletion(RmCompletion completion) {
  std::lock_guard lock(mutex_);
  completions_.push_back(completion);
}

// These pairs are the only source for ClientAddressAssign; addresses passed to AddClientAddress
// are logged but never handed out.
void FakeResourceManager::QueueAddress(std::uint16_t lad, std::uint16_t stnx) {
  std::lock_guard lock(mutex_);
  addresses_.emplace_back(lad, stnx);
}

std::vector<FakeResourceManager::Call> FakeResourceManager::Calls() const {
  std::lock_guard lock(mutex_);
  // Returns a copy, so a test can walk it while other threads go on adding calls.
  return calls_;
}

std::vector<FakeResourceManager::Call> FakeResourceManager::CallsOf(Op op) const {
  std::lock_guard lock(mutex_);
  std::vector<Call> out;
  for (const Call& c : calls_) {
    if (c.op == op) out.push_back(c);
  }
  return out;
}

// Empties the log only: scripts, queued answers, deferral settings and the handle counter carry
// on.
void FakeResourceManager::ClearCalls() {
  std::lock_guard lock(mutex_);
  calls_.clear();
}

bool FakeResourceManager::started() const {
  std::lock_guard lock(mutex_);
  return started_;
}

bool FakeResourceManager::SetStatus(std::uint32_t value) {
  std::lock_guard lock(mutex_);
  // The lock is held across check and store, so Stop cannot clear the pointer in between. After an
  // unscripted Stop this is false again.
  if (status_ == nullptr) return false;
  status_->store(value);
  return true;
}

std::uint32_t FakeResourceManager::monitor_flags() const {
  std::lock_guard lock(mutex_);
  return monitor_ ? monitor_->flags.load() : 0;
}

int FakeResourceManager::Notify(std::span<const std::uint8_t> notice) {
  std::function<int(std::span<const std::uint8_t>)> notify;
  {
    std::lock_guard lock(mutex_);
    if (monitor_ == nullptr || !monitor_->notify) return static_cast<int>(err::kNotReady);
    // The callback is copied under the lock and called after it is released. It may call back into
    // this object, which would deadlock on the non-recursive mutex, and the copy stays valid if
    // Stop clears monitor_ meanwhile.
    notify = monitor_->notify;
  }
  return notify(notice);
}

// Consumes one use of the script, so call it once per operation and with mutex_ held. With times =
// 2, the first call leaves 1, the second reaches 0 and removes the script, and the third gets
// nullopt.
std::optional<err::Code> FakeResourceManager::TakeScripted(Op op) {
  auto it = scripted_.find(op);
  if (it == scripted_.end()) return std::nullopt;
  // Copied out before the erase below destroys the entry.
  err::Code code = it->second.code;
  if (it->second.times && --*it->second.times == 0) scripted_.erase(it);
  return code;
}

// Needs mutex_ held by the caller. The result is written into the entry and also returned, so the
// log cannot differ from what the caller got.
err::Code FakeResourceManager::Record(Call call, err::Code normal) {
  call.result = normal;
  calls_.push_back(std::move(call));
  return normal;
}

err::Code FakeResourceManager::AddClientAddress(std::uint16_t first, std::uint16_t second) {
  std::lock_guard lock(mutex_);
  return Record({Op::kAddClientAddress, {first, second}, {}, 0}, TakeScripted(Op::kAddClientAddress).value_or(0));
}

err::Code FakeResourceManager::ClientAddressAssign(std::uint32_t client, std::uint16_t* lad, std::uint16_t* stnx) {
  std::lock_guard lock(mutex_);
  Call call{Op::kClientAddressAssign, {client}, {}, 0};
  // A scripted answer, even 0, leaves the queue and both outputs untouched.
  if (auto s = TakeScripted(Op::kClientAddressAssign)) return Record(std::move(call), *s);
  if (lad == nullptr || stnx == nullptr) return Record(std::move(call), err::kInvalidParameter);
  if (addresses_.empty()) return Record(std::move(call), err::kNoSystemResources);
  std::tie(*lad, *stnx) = addresses_.front();
  addresses_.pop_front();
  // Only a successful call logs the pair: its arguments are client, lad, stnx, while a refused one
  // has the client alone.
  call.args.push_back(*lad);
  call.args.push_back(*stnx);
  return Record(std::move(call), 0);
}

err::Code FakeResourceManager::ClientAddressFree(std::uint32_t client, std::uint16_t lad) {
  std::lock_guard lock(mutex_);
  // The address does not return to the queue; a test that wants it reused queues it again.
  return Record({Op::kClientAddressFree, {client, lad}, {}, 0}, TakeScripted(Op::kClientAddressFree).value_or(0));
}

err::Code FakeResourceManager::SignalingReserve(std::uint32_t client, std::uint32_t category) {
  std::lock_guard lock(mutex_);
  return Record({Op::kSignalingReserve, {client, category}, {}, 0}, TakeScripted(Op::kSignalingReserve).value_or(0));
}

err::Code FakeResourceManager::SignalingRelease(std::uint32_t client, std::uint32_t category) {
  std::lock_guard lock(mutex_);
  return Record({Op::kSignalingRelease, {client, category}, {}, 0}, TakeScripted(Op::kSignalingRelease).value_or(0));
}

err::Code FakeResourceManager::ProcessEvent(std::span<const std::uint8_t> event, RmCompletion* completion) {
  std::lock_guard lock(mutex_);
  // The tag is read now because a queued completion may overwrite it below. A null completion is
  // logged as -1.
  Call call{Op::kProcessEvent, {completion ? static_cast<std::int64_t>(completion->tag) : -1},
            {event.begin(), event.end()}, 0};
  if (auto s = TakeScripted(Op::kProcessEvent)) return Record(std::move(call), *s);
  if (completion == nullptr) return Record(std::move(call), err::kInvalidParameter);
  // The front completion is taken whatever tag was asked about, and replaces the whole record, tag
  // included. With an empty queue only `completed` is cleared and the caller's other fields stay.
  if (!completions_.empty()) {
    *completion = completions_.front();
    completions_.pop_front();
  } else {
    completion->completed = 0;
  }
  return Record(std::move(call), 0);
}

err::Code FakeResourceManager::Start(const std::atomic<std::uint32_t>*, std::atomic<std::uint32_t>* status,
                                     MonitorRecord* monitor) {
  std::lock_guard lock(mutex_);
  Call call{Op::kStart, {}, {}, 0};
  // A scripted Start stores nothing, even when the script says 0: started() keeps its value and
  // SetStatus gains no target.
  if (auto s = TakeScripted(Op::kStart)) return Record(std::move(call), *s);
  if (status == nullptr) return Record(std::move(call), err::kInvalidParameter);
  // Start works again only after an unscripted Stop. The monitor may be null; Notify and
  // monitor_flags allow for that.
  if (started_) return Record(std::move(call), err::kAlreadyInitialized);
  status_ = status;
  monitor_ = monitor;
  started_ = true;
  return Record(std::move(call), 0);
}

err::Code FakeResourceManager::ClientGone(std::uint32_t client) {
  std::lock_guard lock(mutex_);
  return Record({Op::kClientGone, {client}, {}, 0}, TakeScripted(Op::kClientGone).value_or(0));
}

err::Code FakeResourceManager::Stop(std::uint32_t how) {
  std::lock_guard lock(mutex_);
  Call call{Op::kStop, {how}, {}, 0};
  // A scripted Stop returns before the pointers are cleared, so the fake still counts as started
  // if it was.
  if (auto s = TakeScripted(Op::kStop)) return Record(std::move(call), *s);
  // Dropping the pointers ends all use of the caller's status word and monitor record, which may
  // then be destroyed. `how` is logged but changes nothing.
  status_ = nullptr;
  monitor_ = nullptr;
  started_ = false;
  return Record(std::move(call), 0);
}

// Takes effect only for operations that pass through Tagged; the setting lasts until it is
// changed. To finish a deferred request, queue a completion for a later ProcessEvent.
void FakeResourceManager::SetDeferred(Op op, bool deferred) {
  std::lock_guard lock(mutex_);
  deferred_[op] = deferred;
}

void FakeResourceManager::SetTaskInformation(TaskInformation info) {
  std::lock_guard lock(mutex_);
  task_info_ = info;
}

// Takes the lock itself, so callers must not hold mutex_. Methods that need shared state for their
// outputs lock on their own and use Record or Tagged.
err::Code FakeResourceManager::Plain(Op op, std::vector<std::int64_t> args) {
  std::lock_guard lock(mutex_);
  return Record({op, std::move(args), {}, 0}, TakeScripted(op).value_or(0));
}

// Called with mutex_ held.
err::Code FakeResourceManager::Tagged(Call call, std::uint32_t tag, RmCompletion* completion) {
  // Saved first, because the call is moved into the log.
  const Op op = call.op;
  // A scripted result leaves the completion as the caller passed it, even when the script is 0.
  if (auto s = TakeScripted(op)) return Record(std::move(call), *s);
  if (completion == nullptr) return Record(std::move(call), err::kInvalidParameter);
  *completion = {deferred_[op] ? 0u : 1u, tag, 0, 0};
  // By now the completion holds the caller's tag, result 0, and completed 1, or 0 when the
  // operation is deferred.
  return Record(std::move(call), 0);
}

err::Code FakeResourceManager::ConfigurationQuery(std::uint16_t index, std::uint8_t* config) {
  if (config != nullptr) {
    // Byte i is index + i, cut to 8 bits: index 2 gives 2, 3, up to 65, so a test can tell which
    // configuration it got. The bytes are written even when a scripted error follows.
    for (std::size_t i = 0; i < kConfigurationSize; ++i) config[i] = static_cast<std::uint8_t>(index + i);
  }
  return Plain(Op::kConfigurationQuery, {index});
}

err::Code FakeResourceManager::ConfigurationSave(std::uint16_t index, const std::uint8_t* config) {
  std::lock_guard lock(mutex_);
  Call call{Op::kConfigurationSave, {index}, {}, 0};
  // The 64 bytes are kept in the log entry alone; ConfigurationQuery does not return them. A null
  // config leaves the data empty.
  if (config != nullptr) call.data.assign(config, config + kConfigurationSize);
  return Record(std::move(call), TakeScripted(Op::kConfigurationSave).value_or(0));
}

err::Code FakeResourceManager::ActiveConfigurationGet(std::uint16_t* index) {
  // A fixed answer that ActiveConfigurationSet does not change.
  if (index != nullptr) *index = 3;
  return Plain(Op::kActiveConfigurationGet, {});
}

err::Code FakeResourceManager::ActiveConfigurationSet(std::uint16_t index, std::uint32_t value, std::uint32_t* word) {
  // Flips the low 16 bits so that the output is distinct from the input: value 5 gives 0xFFFA.
  if (word != nullptr) *word = value ^ 0xFFFF;
  return Plain(Op::kActiveConfigurationSet, {index, value});
}

err::Code FakeResourceManager::ResourceLimits(std::uint32_t client, std::uint8_t* limits) {
  if (limits != nullptr) {
    // The pattern runs from 0xA0 to 0xB7 over the 24 bytes and does not depend on the client.
    for (std::size_t i = 0; i < kLimitsSize; ++i) limits[i] = static_cast<std::uint8_t>(0xA0 + i);
  }
  return Plain(Op::kResourceLimits, {client});
}

err::Code FakeResourceManager::UdpPortsAssign(std::uint32_t client, std::uint32_t premium, std::uint16_t count,
                                              std::uint16_t* ports) {
  if (ports != nullptr) {
    // All 16 slots are written, with 0 past `count`. A count of 3 without premium gives 30000,
    // 30002, 30004 and then zeros; premium starts at 29000. Nothing is remembered, so repeated
    // calls give the same ports.
    for (std::size_t i = 0; i < kUdpPortSlots; ++i)
      ports[i] = i < count ? static_cast<std::uint16_t>((premium ? 29000 : 30000) + 2 * i) : 0;
  }
  return Plain(Op::kUdpPortsAssign, {client, premium, count});
}

err::Code FakeResourceManager::UdpPortsFree(std::uint32_t client, std::uint16_t count, const std::uint16_t* ports) {
  std::vector<std::int64_t> args{client, count};
  // Logs all 16 slots and not just `count`, so a test can see what the unused ones held. The array
  // must therefore be full size; null adds no ports.
  for (std::size_t i = 0; ports != nullptr && i < kUdpPortSlots; ++i) args.push_back(ports[i]);
  return Plain(Op::kUdpPortsFree, std::move(args));
}

err::Code FakeResourceManager::TaskInformationGet(std::uint32_t resources, TaskInformation* info) {
  std::lock_guard lock(mutex_);
  Call call{Op::kTaskInformation, {resources}, {}, 0};
  // Script first, then the null check, so a script can force a result even for a null info.
  if (auto s = TakeScripted(Op::kTaskInformation)) return Record(std::move(call), *s);
  if (info == nullptr) return Record(std::move(call), err::kInvalidParameter);
  *info = task_info_;
  return Record(std::move(call), 0);
}

err::Code FakeResourceManager::DspResourceReserve(std::uint32_t client, std::uint32_t tag, std::uint32_t caps,
                                                  std::uint32_t* second_word, std::uint32_t* resources,
                                                  RmCompletion* completion) {
  std::lock_guard lock(mutex_);
  // The top bit marks a word from reserve, where update sets bit 30: caps 0x12 gives 0x80000012
  // here and 0x40000012 there.
  if (second_word != nullptr) *second_word = caps | 0x80000000u;
  // Handles count up from 0x200. One is used up even if the call is then refused by a script or a
  // null completion, so later handles shift by one.
  if (resources != nullptr) *resources = next_resources_++;
  return Tagged({Op::kDspResourceReserve, {client, tag, caps}, {}, 0}, tag, completion);
}

err::Code FakeResourceManager::DspResourceUpdate(std::uint32_t client, std::uint32_t tag, std::uint32_t resources,
                                                 std::uint32_t caps, std::uint32_t* second_word,
                                                 RmCompletion* completion) {
  std::lock_guard lock(mutex_);
  if (second_word != nullptr) *second_word = caps | 0x40000000u;
  return Tagged({Op::kDspResourceUpdate, {client, tag, resources, caps}, {}, 0}, tag, completion);
}

err::Code FakeResourceManager::DspResourceFree(std::uint32_t client, std::uint32_t tag, std::uint32_t resources,
                                               RmCompletion* completion) {
  std::lock_guard lock(mutex_);
  // The handle is not checked against those given out; any value is accepted.
  return Tagged({Op::kDspResourceFree, {client, tag, resources}, {}, 0}, tag, completion);
}

err::Code FakeResourceManager::FwResourcesQuery(std::uint32_t client, std::uint32_t caps, std::uint32_t* word) {
  // Unsigned arithmetic, so caps 0xFFFFFFFF wraps to 0.
  if (word != nullptr) *word = caps + 1;
  return Plain(Op::kFwResourcesQuery, {client, caps});
}

err::Code FakeResourceManager::MediaTaskStart(std::uint32_t client, std::uint32_t tag, std::uint32_t resources,
                                              std::uint16_t tn_count, const std::uint16_t* tns,
                                              std::uint32_t task_type, std::uint32_t caps,
                                              std::uint32_t* channel_resources, RmCompletion* completion) {
  std::lock_guard lock(mutex_);
  Call call{Op::kMediaTaskStart, {client, tag, resources, tn_count, task_type, caps}, {}, 0};
  // The TNs follow the six fixed arguments, so the first is at index 6. At most 16 are read, while
  // tn_count is logged as given.
  for (std::uint16_t i = 0; tns != nullptr && i < tn_count && i < kMaxTns; ++i) call.args.push_back(tns[i]);
  // A reserved handle is passed through; 0 means nothing was reserved and draws a new one from the
  // counter that DspResourceReserve also uses.
  if (channel_resources != nullptr) *channel_resources = resources != 0 ? resources : next_resources_++;
  return Tagged(std::move(call), tag, completion);
}

err::Code FakeResourceManager::MediaTaskStop(std::uint32_t client, std::uint32_t tag, std::uint32_t resources,
                                             RmCompletion* completion) {
  std::lock_guard lock(mutex_);
  return Tagged({Op::kMediaTaskStop, {client, tag, resources}, {}, 0}, tag, completion);
}

err::Code FakeResourceManager::BandwidthReserve(std::uint32_t client, std::uint32_t category, std::uint16_t channels) {
  // No channel count is kept, so a refusal for lack of bandwidth has to be scripted.
  return Plain(Op::kBandwidthReserve, {client, category, channels});
}

err::Code FakeResourceManager::BandwidthRelease(std::uint32_t client, std::uint32_t category, std::uint16_t channels) {
  return Plain(Op::kBandwidthRelease, {client, category, channels});
}

err::Code FakeResourceManager::DefaultGatewayCodecGet(std::uint32_t* codec) {
  // Fixed: a codec stored with DefaultGatewayCodecSet is only logged.
  if (codec != nullptr) *codec = 0x10;
  return Plain(Op::kDefaultGatewayCodecGet, {});
}

err::Code FakeResourceManager::DefaultGatewayCodecSet(std::uint32_t codec) {
  return Plain(Op::kDefaultGatewayCodecSet, {codec});
}

err::Code FakeResourceManager::DspMonitorListNext(std::uint8_t* record) {
  if (record == nullptr) return Plain(Op::kDspMonitorListNext, {-1});
  // The walk's position lives in the last 4 bytes of the caller's record, at offset 132, so
  // separate records walk independently and a cleared one starts at entry 0.
  const std::uint32_t at = bytes::ReadLe32(record + kDspListRecordSize - 4);
  std::optional<err::Code> scripted;
  {
    std::lock_guard lock(mutex_);
    scripted = TakeScripted(Op::kDspMonitorListNext);
  }
  // With three entries, positions 0, 1 and 2 succeed and the fourth call gets kNoMoreItems. A
  // scripted 0 yields an entry even past the end.
  err::Code rc = scripted.value_or(at < dsp_list_entries ? 0 : err::kNoMoreItems);
  if (rc == 0) {
    std::fill_n(record, kDspListEntrySize, 0);
    record[0] = static_cast<std::uint8_t>(at);
    // Only success moves the position, so after a scripted error the next call gives the same
    // entry.
    bytes::WriteLe32(record + kDspListRecordSize - 4, at + 1);
  }
  // The earlier lock ended with its block, so taking the mutex again cannot deadlock.
  std::lock_guard lock(mutex_);
  calls_.push_back({Op::kDspMonitorListNext, {at}, {}, rc});
  return rc;
}

err::Code FakeResourceManager::DspMonitorState(std::uint8_t* record) {
  if (record == nullptr) return Plain(Op::kDspMonitorState, {-1});
  const std::uint16_t number = bytes::ReadLe16(record);
  // The DSP number in the first two bytes stays; the other 12 are filled with 0x40 plus it, 0x41
  // for DSP 1. This happens even when the number is then refused.
  std::fill_n(record + 2, kDspStateRecordSize - 2, static_cast<std::uint8_t>(0x40 + number));
  std::optional<err::Code> scripted;
  {
    std::lock_guard lock(mutex_);
    scripted = TakeScripted(Op::kDspMonitorState);
  }
  // With dsp_states at 2, numbers 0 and 1 are answered and 2 gives kNotFound, unless a script
  // decides.
  const err::Code rc = scripted.value_or(number < dsp_states ? 0 : err::kNotFound);
  std::lock_guard lock(mutex_);
  calls_.push_back({Op::kDspMonitorState, {number}, {}, rc});
  return rc;
}

}  // namespace kvt::zebresmgr

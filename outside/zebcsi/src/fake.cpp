/*
 * Imitates a switch driver in memory: it keeps channels, configuration values and a log of calls,
 * and talks to no hardware. Each operation locks mutex_, builds a Call from its arguments, settles
 * a result and passes it to Record, so failed calls are logged too. A result set with SetResult
 * comes first and replaces the operation's own checks and effects, so even a scripted 0 opens,
 * closes or stores nothing. A successful Initialise must come before channels can open or
 * callbacks can fire, and Shutdown drops both. The Fire methods run the stored callbacks with
 * mutex_ released.
 */
#include "outside/zebcsi_fake.h"

#include <cstring>

namespace kvt::zebcsi {

// The views point at string literals, so they stay valid for the whole run. There is no default
// case, which lets a compiler's switch warning point out an enumerator added without a name;
// kCount ends up at the "?".
std::string_view OpName(Op op) {
  switch (op) {
    case Op::kInitialise: return "Initialise";
    case Op::kShutdown: return "Shutdown";
    case Op::kSwitchConfiguration: return "SwitchConfiguration";
    case Op::kDspConfigurationQuery: return "DspConfigurationQuery";
    case Op::kDspConfigurationSave: return "DspConfigurationSave";
    case Op::kThreadPriority: return "ThreadPriority";
    case Op::kSilenceDuration: return "SilenceDuration";
    case Op::kChannelOpen: return "ChannelOpen";
    case Op::kChannelClose: return "ChannelClose";
    case Op::kSend: return "Send";
    case Op::kDtmfDial: return "DtmfDial";
    case Op::kVolume: return "Volume";
    case Op::kStreamFlags: return "StreamFlags";
    case Op::kTransportConnect: return "TransportConnect";
    case Op::kTaskBinding: return "TaskBinding";
    case Op::kCount: break;
  }
  return "?";
}

// The fake's handles: 1 to 92 from the lowest free, line dial from 0x100 up,
// TN 0x100 + handle unless one was asked for, class as asked or 2 for media.
namespace {
// Lies above kLastHandle, so line dial handles and the counted handles can't collide.
constexpr std::uint16_t kFirstLineDialHandle = 0x100;
constexpr std::uint16_t kFakeTnBase = 0x100;
}  // namespace

// A second call for the same op replaces the first, count included. Without times the result stays
// in force until ClearResults or another SetResult.
void FakeSwitchLink::SetResult(Op op, err::Code code, std::optional<unsigned> times) {
  std::lock_guard lock(mutex_);
  scripted_[op] = {code, times};
}

void FakeSwitchLink::ClearResults() {
  std::lock_guard lock(mutex_);
  scripted_.clear();
}

void FakeSwitchLink::SetSwitchData(std::array<std::uint8_t, kSwitchDataSize> data, CodecFrameCounts frame_counts) {
  std::lock_guard lock(mutex_);
  switch_data_ = data;
  frame_counts_ = frame_counts;
}

// Read only when a channel is opened, so lowering it below the number already open closes none of
// them; it just refuses new ones.
void FakeSwitchLink::SetChannelLimit(unsigned limit) {
  std::lock_guard lock(mutex_);
  channel_limit_ = limit;
}

// Returns a copy, so the caller can walk it without the lock while other threads go on adding
// calls.
std::vector<FakeSwitchLink::Call> FakeSwitchLink::Calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<FakeSwitchLink::Call> FakeSwitchLink::CallsOf(Op op) const {
  std::lock_guard lock(mutex_);
  std::vector<Call> out;
  for (const Call& c : calls_) {
    if (c.op == op) out.push_back(c);
  }
  return out;
}

void FakeSwitchLink::ClearCalls() {
  std::lock_guard lock(mutex_);
  calls_.clear();
}

bool FakeSwitchLink::initialised() const {
  std::lock_guard lock(mutex_);
  return initialised_;
}

bool FakeSwitchLink::IsOpen(std::uint16_t handle) const {
  std::lock_guard lock(mutex_);
  return channels_.count(handle) != 0;
}

// Shutdown doesn't reset this or the DSP configuration, so both can still be read afterwards.
int FakeSwitchLink::priority() const {
  std::lock_guard lock(mutex_);
  return priority_;
}

std::uint16_t FakeSwitchLink::dsp_configuration() const {
  std::lock_guard lock(mutex_);
  return dsp_configuration_;
}

// The caller must hold mutex_. With times at 2, the first call leaves 1 and the second reaches 0
// and removes the entry, so the third gets nullopt and the operation's normal path.
std::optional<err::Code> FakeSwitchLink::TakeScripted(Op op) {
  auto it = scripted_.find(op);
  if (it == scripted_.end()) return std::nullopt;
  // Copied out first because the erase below destroys the entry it lives in.
  err::Code code = it->second.code;
  if (it->second.times && --*it->second.times == 0) scripted_.erase(it);
  return code;
}

// The caller must hold mutex_ and must have settled call.result, since the logged entry isn't
// updated later. The result is read before the move, so no moved-from Call is touched.
err::Code FakeSwitchLink::Record(Call call) {
  err::Code result = call.result;
  calls_.push_back(std::move(call));
  return result;
}

// The caller must hold mutex_. Readiness is tested first, so a handle used after Shutdown gives
// kNotReady and not kInvalidHandle. kWelqHandle never needs an open channel, but passes only where
// the caller sets welq_ok.
err::Code FakeSwitchLink::CheckHandle(std::uint16_t handle, bool welq_ok) const {
  if (!initialised_) return err::kNotReady;
  if (handle == kWelqHandle && welq_ok) return 0;
  return channels_.count(handle) ? 0 : err::kInvalidHandle;
}

// ---- Callbacks ---------------------------------------------------------------

namespace {
// Copies the slot under the lock and calls the copy after releasing it, because std::mutex isn't
// recursive and a callback may call back into the fake. The flag and slot come by reference so
// that they are read only once the lock is held. A Shutdown after the copy doesn't stop the call
// under way, so whatever the callback captures must outlive it.
template <typename Fn, typename... A>
int Deliver(std::mutex& mutex, const bool& initialised, const Fn& slot, A&&... args) {
  Fn copy;
  {
    std::lock_guard lock(mutex);
    // An empty slot gives the same kNotReady as a fake that isn't initialised.
    if (!initialised || !slot) return static_cast<int>(err::kNotReady);
    copy = slot;
  }
  return copy(std::forward<A>(args)...);
}
}  // namespace

int FakeSwitchLink::FireDriverEvent(std::span<const std::uint8_t> notice) {
  return Deliver(mutex_, initialised_, callbacks_.driver_event, notice);
}
int FakeSwitchLink::FireSignalingData(std::span<const std::uint8_t> notice) {
  return Deliver(mutex_, initialised_, callbacks_.signaling_data, notice);
}
// The callback takes a 16-bit length, so longer data is cut to 65535 bytes. A bare cast would wrap
// instead: 70000 bytes would be announced as 4464.
int FakeSwitchLink::FireMediaData(std::uint16_t handle, std::span<const std::uint8_t> data) {
  return Deliver(mutex_, initialised_, callbacks_.media_data, handle, data.data(),
                 static_cast<std::uint16_t>(std::min<std::size_t>(data.size(), 0xFFFF)));
}
int FakeSwitchLink::FireDetection(std::span<const std::uint8_t> notice) {
  return Deliver(mutex_, initialised_, callbacks_.detection, notice);
}
int FakeSwitchLink::FireHardwareEvent(std::span<const std::uint8_t> record) {
  return Deliver(mutex_, initialised_, callbacks_.hardware_event, record);
}

// ---- Operations --------------------------------------------------------------

err::Code FakeSwitchLink::Initialise(const Callbacks& callbacks, const std::atomic<std::uint32_t>*) {
  std::lock_guard lock(mutex_);
  Call call{Op::kInitialise, {}, {}, 0};
  if (auto s = TakeScripted(Op::kInitialise)) {
    call.result = *s;
  } else if (initialised_) {
    call.result = err::kAlreadyInitialized;
  } else {
    callbacks_ = callbacks;
    initialised_ = true;
  }
  return Record(std::move(call));
}

// Succeeds even when not initialised. The call log, the scripted results and the configured values
// survive, so a test can inspect them or initialise again.
err::Code FakeSwitchLink::Shutdown() {
  std::lock_guard lock(mutex_);
  Call call{Op::kShutdown, {}, {}, 0};
  if (auto s = TakeScripted(Op::kShutdown)) {
    call.result = *s;
  } else {
    initialised_ = false;
    callbacks_ = {};
    channels_.clear();
  }
  return Record(std::move(call));
}

err::Code FakeSwitchLink::SwitchConfiguration(std::uint8_t* reply, CodecFrameCounts* frame_counts) {
  std::lock_guard lock(mutex_);
  // The arguments log which outputs were asked for, as 1 or 0, because either pointer may be null.
  Call call{Op::kSwitchConfiguration, {reply != nullptr, frame_counts != nullptr}, {}, 0};
  if (auto s = TakeScripted(Op::kSwitchConfiguration)) {
    call.result = *s;
  } else if (!initialised_) {
    call.result = err::kNotReady;
  } else {
    // The buffer must hold at least kSwitchDataOffset + kSwitchDataSize bytes. Those before the
    // offset are left as they were, for the caller to fill.
    if (reply) std::memcpy(reply + kSwitchDataOffset, switch_data_.data(), kSwitchDataSize);
    if (frame_counts) *frame_counts = frame_counts_;
  }
  return Record(std::move(call));
}

err::Code FakeSwitchLink::DspConfigurationQuery(std::uint16_t* value) {
  std::lock_guard lock(mutex_);
  Call call{Op::kDspConfigurationQuery, {}, {}, 0};
  if (auto s = TakeScripted(Op::kDspConfigurationQuery)) {
    call.result = *s;
  } else if (value == nullptr) {
    call.result = err::kInvalidParameter;
  } else if (!initialised_) {
    call.result = err::kNotReady;
  } else {
    *value = dsp_configuration_;
  }
  return Record(std::move(call));
}

err::Code FakeSwitchLink::DspConfigurationSave(std::uint16_t value) {
  std::lock_guard lock(mutex_);
  Call call{Op::kDspConfigurationSave, {value}, {}, 0};
  if (auto s = TakeScripted(Op::kDspConfigurationSave)) {
    call.result = *s;
  } else if (!initialised_) {
    call.result = err::kNotReady;
  } else {
    dsp_configuration_ = value;
  }
  return Record(std::move(call));
}

// Needs no Initialise, unlike its neighbours; only the two named priorities are accepted, and any
// other leaves the old value.
err::Code FakeSwitchLink::ThreadPriority(int priority) {
  std::lock_guard lock(mutex_);
  Call call{Op::kThreadPriority, {priority}, {}, 0};
  if (auto s = TakeScripted(Op::kThreadPriority)) {
    call.result = *s;
  } else if (priority != kPriorityTimeCritical && priority != kPriorityNormal) {
    call.result = err::kInvalidParameter;
  } else {
    priority_ = priority;
  }
  return Record(std::move(call));
}

// Stores nothing; the values can be seen only in the call log.
err::Code FakeSwitchLink::SilenceDuration(std::uint32_t task, std::uint16_t duration) {
  std::lock_guard lock(mutex_);
  Call call{Op::kSilenceDuration, {task, duration}, {}, 0};
  if (auto s = TakeScripted(Op::kSilenceDuration)) {
    call.result = *s;
  } else if (!initialised_) {
    call.result = err::kNotReady;
  }
  return Record(std::move(call));
}

err::Code FakeSwitchLink::ChannelOpen(std::uint16_t* handle, std::uint16_t* tn, std::uint16_t* channel_class,
                                      std::uint16_t type) {
  std::lock_guard lock(mutex_);
  // Logs the values asked for, before the outputs overwrite them. A null pointer is logged as -1,
  // which no 16-bit value can equal.
  Call call{Op::kChannelOpen, {tn ? *tn : -1, channel_class ? *channel_class : -1, type}, {}, 0};
  if (auto s = TakeScripted(Op::kChannelOpen)) {
    call.result = *s;
    return Record(std::move(call));
  }
  if (handle == nullptr || tn == nullptr || channel_class == nullptr) {
    call.result = err::kInvalidParameter;
    return Record(std::move(call));
  }
  if (!initialised_) {
    call.result = err::kNotReady;
    return Record(std::move(call));
  }
  std::uint16_t h = 0;
  if (type == kLineDialType) {
    for (h = kFirstLineDialHandle; channels_.count(h); ++h) {
    }
  } else {
    unsigned open = 0;
    // Line dial channels lie outside this range and don't use up the limit. With a limit of 2 and
    // handles 1 and 2 open, a third is refused but a line dial still opens.
    for (const auto& [k, v] : channels_) open += (k >= kFirstHandle && k <= kLastHandle);
    if (open >= channel_limit_) {
      call.result = err::kNoSystemResources;
      return Record(std::move(call));
    }
    // Closed handles are used again: with 1 and 3 open, the next is 2.
    for (h = kFirstHandle; channels_.count(h); ++h) {
    }
  }
  // With zeros passed in, handle 1 gets TN 0x101 and class 2, and line dial handle 0x100 gets TN
  // 0x200.
  Channel c{*tn != 0 ? *tn : static_cast<std::uint16_t>(kFakeTnBase + h),
            *channel_class != 0 ? *channel_class : static_cast<std::uint16_t>(2), type};
  channels_[h] = c;
  *handle = h;
  *tn = c.tn;
  *channel_class = c.channel_class;
  return Record(std::move(call));
}

// The handle check's result becomes the call's result, and the channel is erased only when it is
// 0. A second close therefore gives kInvalidHandle, as does closing kWelqHandle.
err::Code FakeSwitchLink::ChannelClose(std::uint16_t handle) {
  std::lock_guard lock(mutex_);
  Call call{Op::kChannelClose, {handle}, {}, 0};
  if (auto s = TakeScripted(Op::kChannelClose)) {
    call.result = *s;
  } else if ((call.result = CheckHandle(handle, false)) == 0) {
    channels_.erase(handle);
  }
  return Record(std::move(call));
}

err::Code FakeSwitchLink::Send(std::uint16_t handle, std::uint16_t what, const std::uint8_t* data,
                               std::size_t length) {
  std::lock_guard lock(mutex_);
  Call call{Op::kSend, {handle, what, static_cast<std::int64_t>(length)}, {}, 0};
  // Bytes are copied only for a length within kMaxData, so an oversized call is logged with its
  // length but no data. This runs before the scripted result, so scripted sends keep their data
  // too.
  if (data != nullptr && length <= kMaxData) call.data.assign(data, data + length);
  if (auto s = TakeScripted(Op::kSend)) {
    call.result = *s;
  } else if (data == nullptr || length == 0 || length > kMaxData || (what != kSignaling && what != kMedia)) {
    call.result = err::kInvalidParameter;
  } else {
    // Only signaling may go to kWelqHandle; media always needs an open channel.
    call.result = CheckHandle(handle, what == kSignaling);
  }
  return Record(std::move(call));
}

// The digits are logged as raw bytes and aren't checked, so an empty string passes if the handle
// is open.
err::Code FakeSwitchLink::DtmfDial(std::uint16_t handle, std::string_view digits) {
  std::lock_guard lock(mutex_);
  Call call{Op::kDtmfDial, {handle}, {digits.begin(), digits.end()}, 0};
  if (auto s = TakeScripted(Op::kDtmfDial)) {
    call.result = *s;
  } else {
    call.result = CheckHandle(handle, false);
  }
  return Record(std::move(call));
}

err::Code FakeSwitchLink::Volume(std::uint16_t handle, std::int16_t volume) {
  std::lock_guard lock(mutex_);
  Call call{Op::kVolume, {handle, volume}, {}, 0};
  if (auto s = TakeScripted(Op::kVolume)) {
    call.result = *s;
  } else {
    call.result = CheckHandle(handle, false);
  }
  return Record(std::move(call));
}

err::Code FakeSwitchLink::StreamFlags(std::uint16_t handle, std::uint16_t flags) {
  std::lock_guard lock(mutex_);
  Call call{Op::kStreamFlags, {handle, flags}, {}, 0};
  if (auto s = TakeScripted(Op::kStreamFlags)) {
    call.result = *s;
  } else {
    call.result = CheckHandle(handle, false);
  }
  return Record(std::move(call));
}

err::Code FakeSwitchLink::TransportConnect(std::uint16_t handle, std::uint16_t connected, std::uint16_t transport) {
  std::lock_guard lock(mutex_);
  Call call{Op::kTransportConnect, {handle, connected, transport}, {}, 0};
  if (auto s = TakeScripted(Op::kTransportConnect)) {
    call.result = *s;
  } else {
    call.result = CheckHandle(handle, false);
  }
  return Record(std::move(call));
}

// Logs the task type, the task and the handle count, then up to 16 handles, then the three info
// words. Two handles thus give 3 + 2 + 3 = 8 arguments, with the info words last.
err::Code FakeSwitchLink::TaskBinding(std::uint32_t task_type, std::uint32_t task, const std::uint16_t* handles,
                                      std::size_t handle_count, const std::array<std::uint32_t, 3>& task_info) {
  std::lock_guard lock(mutex_);
  Call call{Op::kTaskBinding, {task_type, task, static_cast<std::int64_t>(handle_count)}, {}, 0};
  for (std::size_t i = 0; handles != nullptr && i < handle_count && i < 16; ++i) call.args.push_back(handles[i]);
  for (std::uint32_t w : task_info) call.args.push_back(w);
  if (auto s = TakeScripted(Op::kTaskBinding)) {
    call.result = *s;
  } else if (handles == nullptr || handle_count == 0 || handle_count > 16) {
    call.result = err::kInvalidParameter;
  } else {
    // Only the first handle has to be open; the others are just logged.
    call.result = CheckHandle(handles[0], false);
  }
  return Record(std::move(call));
}

}  // namespace kvt::zebcsi

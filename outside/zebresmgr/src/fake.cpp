#include "outside/zebresmgr_fake.h"

namespace kvt::zebresmgr {

std::string_view OpName(Op op) {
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
    case Op::kCount: break;
  }
  return "?";
}

void FakeResourceManager::SetResult(Op op, err::Code code, std::optional<unsigned> times) {
  std::lock_guard lock(mutex_);
  scripted_[op] = {code, times};
}

void FakeResourceManager::QueueCompletion(RmCompletion completion) {
  std::lock_guard lock(mutex_);
  completions_.push_back(completion);
}

void FakeResourceManager::QueueAddress(std::uint16_t lad, std::uint16_t stnx) {
  std::lock_guard lock(mutex_);
  addresses_.emplace_back(lad, stnx);
}

std::vector<FakeResourceManager::Call> FakeResourceManager::Calls() const {
  std::lock_guard lock(mutex_);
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
    notify = monitor_->notify;
  }
  return notify(notice);
}

std::optional<err::Code> FakeResourceManager::TakeScripted(Op op) {
  auto it = scripted_.find(op);
  if (it == scripted_.end()) return std::nullopt;
  err::Code code = it->second.code;
  if (it->second.times && --*it->second.times == 0) scripted_.erase(it);
  return code;
}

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
  if (auto s = TakeScripted(Op::kClientAddressAssign)) return Record(std::move(call), *s);
  if (lad == nullptr || stnx == nullptr) return Record(std::move(call), err::kInvalidParameter);
  if (addresses_.empty()) return Record(std::move(call), err::kNoSystemResources);
  std::tie(*lad, *stnx) = addresses_.front();
  addresses_.pop_front();
  call.args.push_back(*lad);
  call.args.push_back(*stnx);
  return Record(std::move(call), 0);
}

err::Code FakeResourceManager::ClientAddressFree(std::uint32_t client, std::uint16_t lad) {
  std::lock_guard lock(mutex_);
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
  Call call{Op::kProcessEvent, {completion ? static_cast<std::int64_t>(completion->tag) : -1},
            {event.begin(), event.end()}, 0};
  if (auto s = TakeScripted(Op::kProcessEvent)) return Record(std::move(call), *s);
  if (completion == nullptr) return Record(std::move(call), err::kInvalidParameter);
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
  if (auto s = TakeScripted(Op::kStart)) return Record(std::move(call), *s);
  if (status == nullptr) return Record(std::move(call), err::kInvalidParameter);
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
  if (auto s = TakeScripted(Op::kStop)) return Record(std::move(call), *s);
  status_ = nullptr;
  monitor_ = nullptr;
  started_ = false;
  return Record(std::move(call), 0);
}

}  // namespace kvt::zebresmgr

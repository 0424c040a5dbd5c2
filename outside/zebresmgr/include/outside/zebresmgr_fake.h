#pragma once
// A ResourceManager for ZebManager's unit tests: no thread. It records every
// call, returns scripted results, and the test raises the status word and
// sends notices itself.

#include <deque>

#include "outside/zebresmgr.h"

namespace kvt::zebresmgr {

enum class Op : std::uint8_t {
  kAddClientAddress,
  kClientAddressAssign,
  kClientAddressFree,
  kSignalingReserve,
  kSignalingRelease,
  kProcessEvent,
  kStart,
  kClientGone,
  kStop,
  kCount
};

// "SignalingReserve".
std::string_view OpName(Op op);

class FakeResourceManager : public ResourceManager {
 public:
  struct Call {
    Op op = Op::kStart;
    std::vector<std::int64_t> args;
    std::vector<std::uint8_t> data;  // ProcessEvent's event
    err::Code result = 0;
  };

  // Every later call of `op` returns `code`; for `times` calls when given.
  void SetResult(Op op, err::Code code, std::optional<unsigned> times = std::nullopt);
  // What the next ProcessEvent calls report, in order; when none is queued
  // they report nothing finished.
  void QueueCompletion(RmCompletion completion);
  // Addresses that ClientAddressAssign gives, in order.
  void QueueAddress(std::uint16_t lad, std::uint16_t stnx);

  std::vector<Call> Calls() const;
  std::vector<Call> CallsOf(Op op) const;
  void ClearCalls();
  bool started() const;

  // Writes the status word handed to Start (false before Start).
  bool SetStatus(std::uint32_t value);
  // The monitor flags handed to Start (0 before).
  std::uint32_t monitor_flags() const;
  // Calls the notify callback handed to Start; 21 when there is none.
  int Notify(std::span<const std::uint8_t> notice);

  err::Code AddClientAddress(std::uint16_t first, std::uint16_t second) override;
  err::Code ClientAddressAssign(std::uint32_t client, std::uint16_t* lad, std::uint16_t* stnx) override;
  err::Code ClientAddressFree(std::uint32_t client, std::uint16_t lad) override;
  err::Code SignalingReserve(std::uint32_t client, std::uint32_t category) override;
  err::Code SignalingRelease(std::uint32_t client, std::uint32_t category) override;
  err::Code ProcessEvent(std::span<const std::uint8_t> event, RmCompletion* completion) override;
  err::Code Start(const std::atomic<std::uint32_t>* log_options, std::atomic<std::uint32_t>* status,
                  MonitorRecord* monitor) override;
  err::Code ClientGone(std::uint32_t client) override;
  err::Code Stop(std::uint32_t how) override;

 private:
  struct Scripted {
    err::Code code = 0;
    std::optional<unsigned> times;
  };
  // The call's result: a scripted one when set, else `normal`.
  err::Code Record(Call call, err::Code normal);
  std::optional<err::Code> TakeScripted(Op op);

  mutable std::mutex mutex_;
  std::vector<Call> calls_;
  std::map<Op, Scripted> scripted_;
  std::deque<RmCompletion> completions_;
  std::deque<std::pair<std::uint16_t, std::uint16_t>> addresses_;
  std::atomic<std::uint32_t>* status_ = nullptr;
  MonitorRecord* monitor_ = nullptr;
  bool started_ = false;
};

}  // namespace kvt::zebresmgr

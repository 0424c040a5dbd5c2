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
  kConfigurationQuery,
  kConfigurationSave,
  kActiveConfigurationGet,
  kActiveConfigurationSet,
  kResourceLimits,
  kUdpPortsAssign,
  kUdpPortsFree,
  kTaskInformation,
  kDspResourceReserve,
  kDspResourceUpdate,
  kDspResourceFree,
  kFwResourcesQuery,
  kMediaTaskStart,
  kMediaTaskStop,
  kBandwidthReserve,
  kBandwidthRelease,
  kDefaultGatewayCodecGet,
  kDefaultGatewayCodecSet,
  kDspMonitorListNext,
  kDspMonitorState,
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
  // A tagged operation (reserve, update, free, task start, task stop) left
  // open (completed 0) instead of finished at once.
  void SetDeferred(Op op, bool deferred);
  // What TaskInformationGet gives (default {0x51, 0x61, 0x0C}).
  void SetTaskInformation(TaskInformation info);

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
  err::Code ConfigurationQuery(std::uint16_t index, std::uint8_t* config) override;
  err::Code ConfigurationSave(std::uint16_t index, const std::uint8_t* config) override;
  err::Code ActiveConfigurationGet(std::uint16_t* index) override;
  err::Code ActiveConfigurationSet(std::uint16_t index, std::uint32_t value, std::uint32_t* word) override;
  err::Code ResourceLimits(std::uint32_t client, std::uint8_t* limits) override;
  err::Code UdpPortsAssign(std::uint32_t client, std::uint32_t premium, std::uint16_t count,
                           std::uint16_t* ports) override;
  err::Code UdpPortsFree(std::uint32_t client, std::uint16_t count, const std::uint16_t* ports) override;
  err::Code TaskInformationGet(std::uint32_t resources, TaskInformation* info) override;
  err::Code DspResourceReserve(std::uint32_t client, std::uint32_t tag, std::uint32_t caps,
                               std::uint32_t* second_word, std::uint32_t* resources,
                               RmCompletion* completion) override;
  err::Code DspResourceUpdate(std::uint32_t client, std::uint32_t tag, std::uint32_t resources, std::uint32_t caps,
                              std::uint32_t* second_word, RmCompletion* completion) override;
  err::Code DspResourceFree(std::uint32_t client, std::uint32_t tag, std::uint32_t resources,
                            RmCompletion* completion) override;
  err::Code FwResourcesQuery(std::uint32_t client, std::uint32_t caps, std::uint32_t* word) override;
  err::Code MediaTaskStart(std::uint32_t client, std::uint32_t tag, std::uint32_t resources, std::uint16_t tn_count,
                           const std::uint16_t* tns, std::uint32_t task_type, std::uint32_t caps,
                           std::uint32_t* channel_resources, RmCompletion* completion) override;
  err::Code MediaTaskStop(std::uint32_t client, std::uint32_t tag, std::uint32_t resources,
                          RmCompletion* completion) override;
  err::Code BandwidthReserve(std::uint32_t client, std::uint32_t category, std::uint16_t channels) override;
  err::Code BandwidthRelease(std::uint32_t client, std::uint32_t category, std::uint16_t channels) override;
  err::Code DefaultGatewayCodecGet(std::uint32_t* codec) override;
  err::Code DefaultGatewayCodecSet(std::uint32_t codec) override;
  // Op 50 gives `dsp_list_entries` entries (byte 0 of each its position);
  // op 51 answers numbers below `dsp_states`, others 1168.
  err::Code DspMonitorListNext(std::uint8_t* record) override;
  err::Code DspMonitorState(std::uint8_t* record) override;
  unsigned dsp_list_entries = 3;
  std::uint16_t dsp_states = 2;

 private:
  // Records a tagged call: its completion by SetDeferred, unless scripted.
  err::Code Tagged(Call call, std::uint32_t tag, RmCompletion* completion);
  // Records a call whose only outcome is its result (scripted, else 0).
  err::Code Plain(Op op, std::vector<std::int64_t> args);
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
  std::map<Op, bool> deferred_;
  TaskInformation task_info_{0x51, 0x61, 0x0C};
  std::uint32_t next_resources_ = 0x200;
};

}  // namespace kvt::zebresmgr

#pragma once
// A SwitchLink for ZebManager's unit tests: no core, no threads. It keeps a
// channel table of its own, records every call, returns scripted results and
// lets the test deliver callbacks (on the test's thread, which plays the
// library's).

#include <map>
#include <mutex>
#include <optional>

#include "outside/zebcsi.h"

namespace kvt::zebcsi {

enum class Op : std::uint8_t {
  kInitialise,
  kShutdown,
  kSwitchConfiguration,
  kDspConfigurationQuery,
  kDspConfigurationSave,
  kThreadPriority,
  kSilenceDuration,
  kChannelOpen,
  kChannelClose,
  kSend,
  kDtmfDial,
  kVolume,
  kStreamFlags,
  kTransportConnect,
  kTaskBinding,
  kCount
};

// "ChannelOpen".
std::string_view OpName(Op op);

class FakeSwitchLink : public SwitchLink {
 public:
  struct Call {
    Op op = Op::kInitialise;
    std::vector<std::int64_t> args;  // in the order of the operation's arguments (ins; for ChannelOpen tn, class, type)
    std::vector<std::uint8_t> data;  // Send's data, DtmfDial's digits
    err::Code result = 0;
  };

  FakeSwitchLink() = default;

  // Every later call of `op` returns `code` (and changes nothing); for `times`
  // calls only when given.
  void SetResult(Op op, err::Code code, std::optional<unsigned> times = std::nullopt);
  void ClearResults();
  // What the switch configuration query gives.
  void SetSwitchData(std::array<std::uint8_t, kSwitchDataSize> data, CodecFrameCounts frame_counts);
  // The most channels of types other than 4 open at once (1450 beyond).
  void SetChannelLimit(unsigned limit);

  std::vector<Call> Calls() const;
  std::vector<Call> CallsOf(Op op) const;
  void ClearCalls();
  bool initialised() const;
  bool IsOpen(std::uint16_t handle) const;
  int priority() const;
  std::uint16_t dsp_configuration() const;

  // Delivers a callback as the library would; 21 when not
  // initialised or the slot is empty. Returns what the callback returned.
  int FireDriverEvent(std::span<const std::uint8_t> notice);
  int FireSignalingData(std::span<const std::uint8_t> notice);
  int FireMediaData(std::uint16_t handle, std::span<const std::uint8_t> data);
  int FireDetection(std::span<const std::uint8_t> notice);
  int FireHardwareEvent(std::span<const std::uint8_t> record);
  // Shorthands.
  int FireWelqData(std::span<const std::uint8_t> data) { return FireDriverEvent(BuildDataNotice(kWelqHandle, data)); }
  int FireWelqStatus(std::uint16_t status) { return FireDriverEvent(BuildStatusNotice(kWelqHandle, status)); }
  int FireChannelData(std::uint16_t handle, std::span<const std::uint8_t> data) {
    return FireSignalingData(BuildDataNotice(handle, data));
  }

  err::Code Initialise(const Callbacks& callbacks, const std::atomic<std::uint32_t>* log_options) override;
  err::Code Shutdown() override;
  err::Code SwitchConfiguration(std::uint8_t* reply, CodecFrameCounts* frame_counts) override;
  err::Code DspConfigurationQuery(std::uint16_t* value) override;
  err::Code DspConfigurationSave(std::uint16_t value) override;
  err::Code ThreadPriority(int priority) override;
  err::Code SilenceDuration(std::uint32_t task, std::uint16_t duration) override;
  err::Code ChannelOpen(std::uint16_t* handle, std::uint16_t* tn, std::uint16_t* channel_class,
                        std::uint16_t type) override;
  err::Code ChannelClose(std::uint16_t handle) override;
  err::Code Send(std::uint16_t handle, std::uint16_t what, const std::uint8_t* data, std::size_t length) override;
  err::Code DtmfDial(std::uint16_t handle, std::string_view digits) override;
  err::Code Volume(std::uint16_t handle, std::int16_t volume) override;
  err::Code StreamFlags(std::uint16_t handle, std::uint16_t flags) override;
  err::Code TransportConnect(std::uint16_t handle, std::uint16_t connected, std::uint16_t transport) override;
  err::Code TaskBinding(std::uint32_t task_type, std::uint32_t task, const std::uint16_t* handles,
                        std::size_t handle_count, const std::array<std::uint32_t, 3>& task_info) override;

 private:
  struct Scripted {
    err::Code code = 0;
    std::optional<unsigned> times;
  };
  struct Channel {
    std::uint16_t tn = 0;
    std::uint16_t channel_class = 0;
    std::uint16_t type = 0;
  };
  // The scripted result of `op`, used up by one; nullopt when none.
  std::optional<err::Code> TakeScripted(Op op);
  err::Code Record(Call call);
  // The result of a call on an open channel (or WELQ when `welq_ok`).
  err::Code CheckHandle(std::uint16_t handle, bool welq_ok) const;

  mutable std::mutex mutex_;
  Callbacks callbacks_;
  bool initialised_ = false;
  std::vector<Call> calls_;
  std::map<Op, Scripted> scripted_;
  std::map<std::uint16_t, Channel> channels_;
  unsigned channel_limit_ = kLastHandle;
  std::array<std::uint8_t, kSwitchDataSize> switch_data_{};
  CodecFrameCounts frame_counts_{1, 1, 1};
  std::uint16_t dsp_configuration_ = 0;
  int priority_ = kPriorityNormal;
};

}  // namespace kvt::zebcsi

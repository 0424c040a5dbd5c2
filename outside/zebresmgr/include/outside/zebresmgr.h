#pragma once
// ZebResourceManager, the DSP resource manager of the media card, as
// ZebManager uses it: start and stop with a status word that rises as the card
// gets ready, the client addresses that the switch assigned, signalling
// reservations, client release and hardware events.
//
// ResourceManager is the interface; Manager (below) is the real one and
// FakeResourceManager (outside/zebresmgr_fake.h) serves unit tests.
//
// Every operation may be called from any thread, also before Start: the
// start-up switch query hands the client addresses over first. Each
// operation carries its number ("op 39"), by which the manager's journal and
// the tests name it. Results are 0 or one of the system's result codes
// (platform/errors.h).

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/errors.h"

namespace kvt::zebresmgr {

// A client as the manager knows it: kind in the high half, index in the low.
constexpr std::uint32_t ClientId(std::uint16_t kind, std::uint16_t index) {
  return (static_cast<std::uint32_t>(kind) << 16) | index;
}

// The status word, raised by the manager after Start.
inline constexpr std::uint32_t kStatusHwConfigured = 1;      // "HW configuration processed"
inline constexpr std::uint32_t kStatusCostTables = 2;        // "DSP cost tables received"
inline constexpr std::uint32_t kStatusTasksPreloaded = 3;    // "DSP tasks preloaded"

// Stop: 1 for an orderly stop, 0 after the switch link was lost or start-up
// was aborted.
inline constexpr std::uint32_t kStopOrderly = 1;
inline constexpr std::uint32_t kStopAbort = 0;

// Signalling reservation categories: 1 for a client of kind 6, else 0.
inline constexpr std::uint32_t kSignalingNormal = 0;
inline constexpr std::uint32_t kSignalingKind6 = 1;

// Filled by the manager when it reports on a request.
struct RmCompletion {
  std::uint32_t completed = 0;  // not 0: the request is finished
  std::uint32_t tag = 0;        // the request tag the caller handed over
  std::uint32_t result = 0;
  std::uint32_t reserved = 0;
};

// Bandwidth categories of media channels.
inline constexpr std::uint32_t kBandwidthCategories = 3;
// The most UDP ports one assign or free carries.
inline constexpr std::size_t kUdpPortSlots = 16;
inline constexpr std::size_t kConfigurationSize = 64;
inline constexpr std::size_t kLimitsSize = 24;
inline constexpr std::uint16_t kMaxTns = 16;
// The DSP monitor records. Op 50 walks the DSP list: it takes a record
// that starts cleared and keeps its place in it, filling the first 12 bytes
// with the next entry (0) until the list is done (259). Op 51 fills the
// 14-byte record whose first u16 names a DSP (0 to 8).
inline constexpr std::size_t kDspListRecordSize = 136;
inline constexpr std::size_t kDspListEntrySize = 12;
inline constexpr std::size_t kDspStateRecordSize = 14;
inline constexpr std::uint16_t kDspStateRecords = 9;
using TaskInformation = std::array<std::uint32_t, 3>;

// A hardware event of this kind whose code is a deferred request's token
// finishes that request (op 35).
inline constexpr std::uint16_t kRequestDoneEventKind = 5;

// Handed to Start and kept by the manager until Stop: the flags are read
// whenever it reports; notify gets its notices (0x2040, 0x2041, 0x2042,
// 0x2060) on its own thread.
struct MonitorRecord {
  std::atomic<std::uint32_t> flags{0};
  std::function<int(std::span<const std::uint8_t> notice)> notify;
};

class ResourceManager {
 public:
  virtual ~ResourceManager() = default;

  // Op 10: A client address the switch assigned: its two halves.
  virtual err::Code AddClientAddress(std::uint16_t first, std::uint16_t second) = 0;
  // Op 11: gives the client a free address of those added.
  virtual err::Code ClientAddressAssign(std::uint32_t client, std::uint16_t* lad, std::uint16_t* stnx) = 0;
  // Op 12: takes the client's address back.
  virtual err::Code ClientAddressFree(std::uint32_t client, std::uint16_t lad) = 0;
  // Ops 19, 20: A signalling channel's reservation (category above); any other
  // result than 0 refuses the channel.
  virtual err::Code SignalingReserve(std::uint32_t client, std::uint32_t category) = 0;
  virtual err::Code SignalingRelease(std::uint32_t client, std::uint32_t category) = 0;
  // Op 35: A hardware event from the switch-link library (a record as its
  // hardware-event callback received it), or with an empty event a question
  // about the request of completion->tag. 0 with completed set: that request
  // is finished with completion->result.
  virtual err::Code ProcessEvent(std::span<const std::uint8_t> event, RmCompletion* completion) = 0;
  // Op 39: starts; the status word is raised from another thread afterwards.
  // `log_options` (may be null) is read at each use; bit 11 selects the
  // manager's reservation lines.
  virtual err::Code Start(const std::atomic<std::uint32_t>* log_options, std::atomic<std::uint32_t>* status,
                          MonitorRecord* monitor) = 0;
  // Op 40: everything the client held goes back.
  virtual err::Code ClientGone(std::uint32_t client) = 0;
  // Op 41: when it returns nothing of the manager's runs.
  virtual err::Code Stop(std::uint32_t how) = 0;

  // Ops 13 to 16: the stored configurations (64 bytes each) and the active one.
  virtual err::Code ConfigurationQuery(std::uint16_t index, std::uint8_t* config) = 0;
  virtual err::Code ConfigurationSave(std::uint16_t index, const std::uint8_t* config) = 0;
  virtual err::Code ActiveConfigurationGet(std::uint16_t* index) = 0;
  virtual err::Code ActiveConfigurationSet(std::uint16_t index, std::uint32_t value, std::uint32_t* word) = 0;
  // Op 18: the 24-byte limits record.
  virtual err::Code ResourceLimits(std::uint32_t client, std::uint8_t* limits) = 0;
  // Ops 21, 22: UDP ports, at most kUdpPortSlots; `ports` has that many slots.
  virtual err::Code UdpPortsAssign(std::uint32_t client, std::uint32_t premium, std::uint16_t count,
                                   std::uint16_t* ports) = 0;
  virtual err::Code UdpPortsFree(std::uint32_t client, std::uint16_t count, const std::uint16_t* ports) = 0;
  // Op 24: {DSP task id, word 1, default volume} of a loaded task's resources.
  virtual err::Code TaskInformationGet(std::uint32_t resources, TaskInformation* info) = 0;
  // Ops 25 to 27, 30 and 31 take a request tag and report through the
  // completion: 0 with completed set is finished now; 0 with completed 0 is
  // finished later, through op 35.
  virtual err::Code DspResourceReserve(std::uint32_t client, std::uint32_t tag, std::uint32_t caps,
                                       std::uint32_t* second_word, std::uint32_t* resources,
                                       RmCompletion* completion) = 0;
  virtual err::Code DspResourceUpdate(std::uint32_t client, std::uint32_t tag, std::uint32_t resources,
                                      std::uint32_t caps, std::uint32_t* second_word, RmCompletion* completion) = 0;
  virtual err::Code DspResourceFree(std::uint32_t client, std::uint32_t tag, std::uint32_t resources,
                                    RmCompletion* completion) = 0;
  // Op 28.
  virtual err::Code FwResourcesQuery(std::uint32_t client, std::uint32_t caps, std::uint32_t* word) = 0;
  // Op 30: writes the task's resources handle into *channel_resources.
  virtual err::Code MediaTaskStart(std::uint32_t client, std::uint32_t tag, std::uint32_t resources,
                                   std::uint16_t tn_count, const std::uint16_t* tns, std::uint32_t task_type,
                                   std::uint32_t caps, std::uint32_t* channel_resources,
                                   RmCompletion* completion) = 0;
  // Op 31: tag 0 wants no answer.
  virtual err::Code MediaTaskStop(std::uint32_t client, std::uint32_t tag, std::uint32_t resources,
                                  RmCompletion* completion) = 0;
  // Ops 33, 34: 64-kbit/s channels under a category (0 to 2).
  virtual err::Code BandwidthReserve(std::uint32_t client, std::uint32_t category, std::uint16_t channels) = 0;
  virtual err::Code BandwidthRelease(std::uint32_t client, std::uint32_t category, std::uint16_t channels) = 0;
  // Ops 52, 53.
  virtual err::Code DefaultGatewayCodecGet(std::uint32_t* codec) = 0;
  virtual err::Code DefaultGatewayCodecSet(std::uint32_t codec) = 0;
  // op 50, op 51
  virtual err::Code DspMonitorListNext(std::uint8_t* record) = 0;
  virtual err::Code DspMonitorState(std::uint8_t* record) = 0;
};

// How the manager answers an operation that takes a request tag.
enum class RequestMode : std::uint8_t { kImmediate, kDeferred, kNever };
// Modes by operation number: "30:deferred,25:never" (immediate is the
// default; only ops 25 to 27, 30 and 31 take one). nullopt for anything else.
std::optional<std::map<unsigned, RequestMode>> ParseRequestModes(std::string_view text);
inline constexpr const char* kRequestModesVariable = "KVT_RM_MODES";
// Channels each bandwidth category holds at once: "C0,C1,C2".
inline constexpr const char* kBandwidthVariable = "KVT_RM_BANDWIDTH";
// The first u16 of the resource limits (op 18), 0 to 65535; the VDI
// multiplexer starts by default only when it is not 0.
inline constexpr const char* kLimitsFirstVariable = "KVT_RM_LIMITS_FIRST";
// The DSPs that the monitor records (ops 50 and 51) describe, 0 to 9.
inline constexpr const char* kDspCountVariable = "KVT_RM_DSPS";

// ---- The real manager ------------------------------------------------------------

// One rise of the status word: after `delay` from the previous one (or from
// Start), the word becomes `value`.
struct StatusStep {
  std::chrono::milliseconds delay{0};
  std::uint32_t value = 0;
};

// The default rise: 1, 2, 3, each 100 ms after the one before.
std::vector<StatusStep> DefaultStatusSteps();

// Reads a status plan "DELAY[:VALUE],...": delays in milliseconds (0 to
// 600000), each step's value its position (1, 2, 3 ...) unless given. "" is
// no rise at all. nullopt for anything else, or more than 16 steps.
std::optional<std::vector<StatusStep>> ParseStatusSteps(std::string_view text);

// The environment variable that overrides the plan (tests and the run
// command): KVT_RM_STATUS_STEPS="50,50,50", "100,100" (stops at 2),
// "0:4" (status 4 at once). An invalid value is logged and ignored.
inline constexpr const char* kStatusStepsVariable = "KVT_RM_STATUS_STEPS";

struct ManagerOptions {
  std::vector<StatusStep> steps = DefaultStatusSteps();  // replaced by the variable when set
  unsigned signaling_capacity = 92;      // reservations held at once, all clients
  unsigned max_client_addresses = 1024;  // addresses kept
  // The journal file; empty: $KVT_ROOT/logs/zebresmgr.journal.
  std::filesystem::path journal_file;
  // A journal file that reaches this size moves to FILE.1 (the one before
  // goes) and starts afresh, so a long run keeps at most twice this on disk.
  std::uintmax_t journal_max_bytes = 1 << 20;
  // The newest journal lines kept in memory.
  std::size_t journal_memory_lines = 1000;
  // The manager's own lines (a bad variable; reservations with bit 11).
  // Empty: standard error. Never a format.
  std::function<void(std::string_view line)> log;
  // Replaced by KVT_RM_MODES and KVT_RM_BANDWIDTH when set.
  std::map<unsigned, RequestMode> modes;
  std::array<unsigned, kBandwidthCategories> bandwidth = {184, 92, 92};
  // Replaced by KVT_RM_LIMITS_FIRST and KVT_RM_DSPS when set. Without a
  // first word the limits start with the free channels of category 0.
  std::optional<std::uint16_t> limits_first;
  unsigned dsps = 4;
};

// Every call and every rise of the status word, one line each, in memory (the
// newest only) and appended to the journal file through one open handle:
// "#1 modes 30:deferred", "#3 SignalingReserve(0x00060001, 1) = 0",
// "#4 status 1". A deferred request's line ends "deferred token=N"; it is
// finished by a hardware event of kind kRequestDoneEventKind with code N.
class Manager : public ResourceManager {
 public:
  explicit Manager(ManagerOptions options = {});
  ~Manager() override;  // Stop(kStopOrderly) when running
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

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
  err::Code DspMonitorListNext(std::uint8_t* record) override;
  err::Code DspMonitorState(std::uint8_t* record) override;

  // The newest journal lines (up to journal_memory_lines), oldest first.
  std::vector<std::string> JournalLines() const;
  const std::filesystem::path& journal_file() const { return journal_file_; }
  // The status plan in force (after the variable).
  const std::vector<StatusStep>& steps() const { return options_.steps; }

 private:
  struct Address {
    std::uint16_t first = 0;
    std::uint16_t second = 0;
    std::optional<std::uint32_t> client;  // who holds it
  };
  void Journal(const std::string& entry);
  void Log(const std::string& line) const;
  bool LogBit(std::uint32_t bit) const;
  void RaiseStatus();
  // The answer of a tagged operation by its mode; "" or " deferred token=N"
  // or " never" for the journal. Called with mutex_ held.
  std::string Answer(unsigned op, std::uint32_t tag, RmCompletion* completion);

  struct Task {
    std::uint32_t client = 0;
    std::uint32_t task_type = 0;  // 0: FW resources only
    std::uint32_t task_id = 0;
    std::uint32_t caps = 0;
  };
  struct Port {
    std::uint16_t number = 0;
    bool premium = false;
    std::optional<std::uint32_t> client;
  };

  ManagerOptions options_;
  std::filesystem::path journal_file_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::string> journal_;
  std::uint64_t journal_seq_ = 0;
  std::FILE* journal_out_ = nullptr;
  std::uintmax_t journal_bytes_ = 0;
  std::vector<Address> addresses_;
  std::map<std::pair<std::uint32_t, std::uint32_t>, unsigned> reservations_;  // {client, category} -> count
  unsigned reserved_total_ = 0;
  std::map<std::pair<std::uint32_t, std::uint32_t>, unsigned> bandwidth_;  // {client, category} -> channels
  std::array<unsigned, kBandwidthCategories> bandwidth_used_{};
  std::vector<Port> ports_;
  std::map<std::uint32_t, Task> tasks_;  // by resources handle
  std::uint32_t next_resources_ = 0x100;
  std::uint32_t next_task_id_ = 1;
  std::map<std::uint32_t, std::uint32_t> deferred_;  // token -> tag
  std::uint32_t next_token_ = 1;
  std::array<std::array<std::uint8_t, kConfigurationSize>, 8> configurations_{};
  std::uint16_t active_configuration_ = 0;
  std::uint32_t gateway_codec_ = 2;
  const std::atomic<std::uint32_t>* log_options_ = nullptr;
  std::atomic<std::uint32_t>* status_ = nullptr;
  MonitorRecord* monitor_ = nullptr;
  bool running_ = false;
  bool stopping_ = false;
  std::thread status_thread_;
};

}  // namespace kvt::zebresmgr

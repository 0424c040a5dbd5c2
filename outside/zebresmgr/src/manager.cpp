#include <cstring>

#include "outside/zebresmgr.h"
#include "platform/bytes.h"
#include "platform/path.h"

namespace kvt::zebresmgr {
namespace {

constexpr std::uint32_t kLogReservationsBit = 1u << 11;
constexpr std::size_t kMaxSteps = 16;
constexpr long kMaxStepDelayMs = 600000;
constexpr std::size_t kEventHeadSize = 8;  // u16 kind, u16 sub-kind, u32 code

std::string HexWord(std::uint32_t v, int digits) { return "0x" + bytes::HexNumber(v, digits); }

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

}  // namespace

std::vector<StatusStep> DefaultStatusSteps() {
  using std::chrono::milliseconds;
  return {{milliseconds(100), kStatusHwConfigured},
          {milliseconds(100), kStatusCostTables},
          {milliseconds(100), kStatusTasksPreloaded}};
}

std::optional<std::vector<StatusStep>> ParseStatusSteps(std::string_view text) {
  std::vector<StatusStep> steps;
  if (text.empty()) return steps;
  std::size_t start = 0;
  for (;;) {
    std::size_t comma = text.find(',', start);
    std::string_view item = text.substr(start, comma == std::string_view::npos ? text.npos : comma - start);
    std::size_t colon = item.find(':');
    long delay = 0, value = static_cast<long>(steps.size() + 1);
    if (!ParseNumber(item.substr(0, colon), kMaxStepDelayMs, &delay)) return std::nullopt;
    if (colon != std::string_view::npos && !ParseNumber(item.substr(colon + 1), 0xFFFFFFFFL, &value)) {
      return std::nullopt;
    }
    steps.push_back({std::chrono::milliseconds(delay), static_cast<std::uint32_t>(value)});
    if (steps.size() > kMaxSteps) return std::nullopt;
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return steps;
}

Manager::Manager(ManagerOptions options) : options_(std::move(options)) {
  if (auto text = path::GetEnv(kStatusStepsVariable)) {
    if (auto steps = ParseStatusSteps(*text)) {
      options_.steps = std::move(*steps);
    } else {
      Log(std::string("ignored ") + kStatusStepsVariable + ": not DELAY[:VALUE],... in milliseconds");
    }
  }
  journal_file_ = options_.journal_file.empty() ? path::Root() / "logs" / "zebresmgr.journal" : options_.journal_file;
}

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

bool Manager::LogBit(std::uint32_t bit) const {
  return log_options_ != nullptr && (log_options_->load() & bit) != 0;
}

// Called with mutex_ held.
void Manager::Journal(const std::string& entry) {
  std::string line = "#" + std::to_string(++journal_seq_) + " " + entry;
  journal_.push_back(line);
  while (journal_.size() > options_.journal_memory_lines) journal_.pop_front();
  if (journal_seq_ == 1) {
    // Each manager's journal starts afresh, as its numbering does.
    path::EnsureDir(journal_file_.parent_path());
    journal_out_ = std::fopen(journal_file_.c_str(), "w");
  } else if (journal_out_ != nullptr && journal_bytes_ + line.size() + 1 > options_.journal_max_bytes) {
    std::fclose(journal_out_);
    std::error_code ignored;
    std::filesystem::rename(journal_file_, journal_file_.string() + ".1", ignored);
    journal_out_ = std::fopen(journal_file_.c_str(), "w");
    journal_bytes_ = 0;
  }
  if (journal_out_ == nullptr) return;
  std::fputs(line.c_str(), journal_out_);
  std::fputc('\n', journal_out_);
  // Readers (the tests, an administrator's tail) see each line as it happens.
  std::fflush(journal_out_);
  journal_bytes_ += line.size() + 1;
}

std::vector<std::string> Manager::JournalLines() const {
  std::lock_guard lock(mutex_);
  return {journal_.begin(), journal_.end()};
}

err::Code Manager::AddClientAddress(std::uint16_t first, std::uint16_t second) {
  std::lock_guard lock(mutex_);
  err::Code rc = 0;
  for (const Address& a : addresses_) {
    if (a.first == first && a.second == second) rc = err::kAlreadyExists;
  }
  if (rc == 0 && addresses_.size() >= options_.max_client_addresses) rc = err::kNoSystemResources;
  if (rc == 0) addresses_.push_back({first, second, std::nullopt});
  Journal("AddClientAddress(" + HexWord(first, 4) + ", " + HexWord(second, 4) + ") = " + std::to_string(rc));
  return rc;
}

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
  if (rc == 0) entry += " " + HexWord(*lad, 4) + " " + HexWord(*stnx, 4);
  Journal(entry);
  return rc;
}

err::Code Manager::ClientAddressFree(std::uint32_t client, std::uint16_t lad) {
  std::lock_guard lock(mutex_);
  err::Code rc = err::kNotFound;
  for (Address& a : addresses_) {
    if (a.client == client && a.first == lad) {
      a.client.reset();
      rc = 0;
      break;
    }
  }
  Journal("ClientAddressFree(" + HexWord(client, 8) + ", " + HexWord(lad, 4) + ") = " + std::to_string(rc));
  return rc;
}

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

err::Code Manager::ProcessEvent(std::span<const std::uint8_t> event, RmCompletion* completion) {
  std::lock_guard lock(mutex_);
  if (completion == nullptr) {
    Journal("ProcessEvent(null completion) = 87");
    return err::kInvalidParameter;
  }
  completion->completed = 0;
  if (event.empty()) {
    // No request of this manager is ever left open, so none can be asked about.
    Journal("ProcessEvent(request " + HexWord(static_cast<std::uint32_t>(completion->tag), 8) + ") = 1168");
    return err::kNotFound;
  }
  if (event.size() < kEventHeadSize) {
    Journal("ProcessEvent(" + std::to_string(event.size()) + " bytes) = 13");
    return err::kInvalidData;
  }
  const std::uint16_t kind = bytes::ReadLe16(event.data());
  const std::uint16_t sub_kind = bytes::ReadLe16(event.data() + 2);
  const std::uint32_t code = bytes::ReadLe32(event.data() + 4);
  Journal("ProcessEvent(" + std::to_string(kind) + ", " + std::to_string(sub_kind) + ", " + HexWord(code, 8) +
          ") = 0");
  return 0;
}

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
    status_thread_ = std::thread([this] { RaiseStatus(); });
  }
  Journal("Start() = " + std::to_string(rc));
  return rc;
}

void Manager::RaiseStatus() {
  std::unique_lock lock(mutex_);
  for (const StatusStep& step : options_.steps) {
    if (wake_.wait_for(lock, step.delay, [this] { return stopping_; })) return;
    status_->store(step.value);
    Journal("status " + std::to_string(step.value));
  }
}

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
      reservations += it->second;
      reserved_total_ -= it->second;
      it = reservations_.erase(it);
    } else {
      ++it;
    }
  }
  Journal("ClientGone(" + HexWord(client, 8) + ") = 0, " + std::to_string(addresses) + " addresses, " +
          std::to_string(reservations) + " reservations freed");
  return 0;
}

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
    thread = std::move(status_thread_);
  }
  if (thread.joinable()) thread.join();
  std::lock_guard lock(mutex_);
  running_ = false;
  status_ = nullptr;
  monitor_ = nullptr;
  log_options_ = nullptr;
  Journal("Stop(" + std::to_string(how) + ") = 0");
  return 0;
}

}  // namespace kvt::zebresmgr

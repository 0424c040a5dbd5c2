// The system's figures as the sampler needs them: the idle time of all
// processors together and the current time, both in 100-ns units, and the
// memory pages. proc/stat counts in clock ticks, proc/meminfo in kB.

#include "mediaserver/inventory/cpu_usage.h"

#include <unistd.h>

#include <cctype>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "mediaserver/core/log.h"
#include "mediaserver/core/settings.h"
#include "mediaserver/server/client.h"
#include "platform/clock.h"

namespace kvt::zbm {
namespace {

// Length of a second in the 100-ns units that idle time and clock time are both turned into, so
// that the two can be divided by each other.
constexpr std::uint64_t kHundredNsPerSecond = 10000000;
constexpr std::uint32_t kBusyWarningPercent = 95;

struct Performance {
  std::uint64_t idle = 0;  // 100-ns units, all processors
  std::uint32_t available_pages = 0;
  std::uint32_t non_paged_pages = 0;
};

std::mutex g_mutex;  // guards everything below
std::filesystem::path g_root = "/";
// True once CpuUsageInit has read all it needs. While it is false the tick returns at once.
bool g_bound = false;
std::uint32_t g_cpus = 0;
std::uint32_t g_page_size = 0;
std::uint32_t g_physical_pages = 0;
// A figure needs two samples; while this is false the next sample just fills the two values below
// and reports nothing.
bool g_have_reference = false;
std::uint64_t g_prev_time = 0;
std::uint64_t g_prev_idle = 0;

bool ReadLines(const std::filesystem::path& file, std::vector<std::string>* lines) {
  std::ifstream in(file);
  if (!in) return false;
  for (std::string line; std::getline(in, line);) lines->push_back(line);
  return true;
}

// The kB figure of a proc/meminfo line "Name:   1234 kB".
std::optional<std::uint64_t> MemInfoKb(const std::vector<std::string>& lines, std::string_view name) {
  for (const std::string& line : lines) {
    // The colon has to follow the name directly, so a longer field name that merely begins with
    // `name` does not match.
    if (line.size() > name.size() && line.compare(0, name.size(), name) == 0 && line[name.size()] == ':') {
      std::istringstream fields(line.substr(name.size() + 1));
      std::uint64_t kb = 0;
      if (fields >> kb) return kb;
    }
  }
  return std::nullopt;
}

// Turns kB into whole pages, rounding down and capping at the 32-bit maximum: 8192 kB in pages of
// 4096 bytes gives 2048. A page size of 0, as before the first successful CpuUsageInit, gives 0
// instead of a division by zero.
std::uint32_t Pages(std::uint64_t kb, std::uint32_t page_size) {
  if (page_size == 0) return 0;
  std::uint64_t pages = kb * 1024 / page_size;
  return pages > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(pages);
}

// With g_mutex held.
std::optional<Performance> ReadPerformance() {
  std::vector<std::string> stat, meminfo;
  if (!ReadLines(g_root / "proc/stat", &stat) || !ReadLines(g_root / "proc/meminfo", &meminfo)) return std::nullopt;
  Performance perf;
  bool found = false;
  for (const std::string& line : stat) {
    // The blank after "cpu" selects the line that sums all processors; "cpu0" and its like have a
    // digit there.
    if (line.compare(0, 4, "cpu ") != 0) continue;
    std::istringstream fields(line.substr(4));
    std::uint64_t user = 0, nice = 0, system = 0, idle = 0, iowait = 0;
    if (!(fields >> user >> nice >> system >> idle)) return std::nullopt;
    // Time spent waiting for I/O counts as idle. Where the column is missing, iowait stays 0 and
    // the sample still stands.
    fields >> iowait;
    const long ticks = ::sysconf(_SC_CLK_TCK);
    // At 100 ticks a second, 250 idle ticks are 2.5 s, or 25,000,000 units.
    perf.idle = (idle + iowait) * kHundredNsPerSecond / static_cast<std::uint64_t>(ticks > 0 ? ticks : 100);
    found = true;
    break;
  }
  if (!found) return std::nullopt;
  perf.available_pages = Pages(MemInfoKb(meminfo, "MemAvailable").value_or(0), g_page_size);
  perf.non_paged_pages = Pages(MemInfoKb(meminfo, "SUnreclaim").value_or(0), g_page_size);
  return perf;
}

}  // namespace

void CpuUsageSetSystemRoot(const std::filesystem::path& root) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_root = root;
}

// Both flags drop first, so a failure leaves the sampler off until a later call succeeds. The
// three figures are stored together at the end, after every check has passed.
int CpuUsageInit() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_bound = false;
  g_have_reference = false;
  std::vector<std::string> stat, meminfo;
  if (!ReadLines(g_root / "proc/stat", &stat) || !ReadLines(g_root / "proc/meminfo", &meminfo))
    return err::kFileNotFound;
  std::uint32_t cpus = 0;
  for (const std::string& line : stat) {
    if (line.size() > 3 && line.compare(0, 3, "cpu") == 0 && std::isdigit(static_cast<unsigned char>(line[3])))
      ++cpus;
  }
  const long page = ::sysconf(_SC_PAGESIZE);
  std::optional<std::uint64_t> total = MemInfoKb(meminfo, "MemTotal");
  if (page <= 0 || !total) return err::kInvalidData;
  g_cpus = cpus;
  g_page_size = static_cast<std::uint32_t>(page);
  g_physical_pages = Pages(*total, g_page_size);
  g_bound = true;
  return 0;
}

void CpuUsageStop() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_bound = false;
  g_have_reference = false;
}

void CpuUsageTimerTick() {
  std::unique_lock<std::mutex> lock(g_mutex);
  if (!g_bound || g_cpus == 0) return;
  // Nobody wants the figure, so the files are not read. The old reference stays, and the next
  // sample taken covers the whole gap as an average.
  if (g_usage_monitors.load() == 0 && !LogOn(kLogWarnings)) return;
  const std::uint64_t now = clock::Default().NowMs() * (kHundredNsPerSecond / 1000);
  std::optional<Performance> perf = ReadPerformance();
  if (!perf) return;
  if (!g_have_reference) {
    g_have_reference = true;
    g_prev_time = now;
    g_prev_idle = perf->idle;
    return;
  }
  const std::uint64_t interval = now - g_prev_time;
  if (interval == 0) return;
  // An idle counter that went backwards would wrap to a huge unsigned difference; it counts as no
  // idle time instead.
  const std::uint64_t idle_diff = perf->idle >= g_prev_idle ? perf->idle - g_prev_idle : 0;
  g_prev_time = now;
  g_prev_idle = perf->idle;
  // Idle time adds up over all processors, hence the division by their number: 5,000,000 idle
  // units in a second of 10,000,000 are 50, and with two processors 25, so the usage is 75 %.
  const std::uint64_t idle_share = idle_diff * 100 / interval / g_cpus;
  // The tick counters and the clock are read at different moments, so the share can pass 100; the
  // subtraction would then wrap.
  const std::uint32_t usage = idle_share > 100 ? 0 : static_cast<std::uint32_t>(100 - idle_share);
  const std::uint32_t page_size = g_page_size;
  // Logging and sending happen without the lock, from local copies, so a slow receiver does not
  // hold up the other functions here.
  lock.unlock();

  if (usage > kBusyWarningPercent && LogOn(kLogWarnings)) {
    LogWarning("CPU utilization %d%% - %d.%d second(s)", static_cast<int>(usage),
               static_cast<int>(interval / kHundredNsPerSecond),
               static_cast<int>(interval / (kHundredNsPerSecond / 10) % 10));
  }
  if (std::uint32_t monitors = g_usage_monitors.load(); monitors != 0) {
    std::vector<std::uint8_t> payload;
    zbmwire::AppendU16(&payload, static_cast<std::uint16_t>(usage));
    // The field has 16 bits; a page of 65536 bytes is reported as 65535 rather than wrapping to 0.
    zbmwire::AppendU16(&payload, static_cast<std::uint16_t>(page_size > 0xFFFF ? 0xFFFF : page_size));
    zbmwire::AppendU32(&payload, perf->available_pages);
    zbmwire::AppendU32(&payload, perf->non_paged_pages);
    std::vector<std::uint8_t> notice;
    zbmwire::EncodeNotice(zbmwire::notice::kProcessorUsage, payload, &notice);
    SendToSet(monitors, notice);
  }
}

std::uint32_t CpuCount() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_cpus;
}

std::uint32_t PageSize() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_page_size;
}

std::uint32_t PhysicalPages() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_physical_pages;
}

}  // namespace kvt::zbm

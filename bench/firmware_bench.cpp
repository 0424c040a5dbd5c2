// Five firmware downloads of 1 MiB at once over VORX's transport on
// loopback, each driven by an emulated set's loader: bytes per second over
// all five, processor time per MiB (the process's, which includes the
// emulated sets' own thread), and how long one burst holds the set-table
// lock (a further download whose bursts the bench asks for itself, timing
// each call; the call takes the lock for its whole length).
//
//   firmware_bench [ROUNDS]   (default 3)

#include <arpa/inet.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "sim/ipset.h"
#include "termproxy/app/vorx.h"
#include "termproxy/config/config.h"
#include "termproxy/diag/log.h"
#include "termproxy/pelivox/dispatch.h"
#include "termproxy/pelivox/firmware.h"
#include "termproxy/sets/firmware_files.h"
#include "termproxy/sets/set_table.h"
#include "termproxy/transport/rudp.h"
#include "termproxy/transport/rx_queue.h"

namespace {

namespace vorx = kvt::vorx;
namespace sim = kvt::sim;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kDownloads = 5;
constexpr std::size_t kImageSize = 1 << 20;

// User plus system time of all threads in the process; only the difference of two readings is of
// use.
double ProcessCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// VORX's transport and dispatchers run inside the bench process. Start leaves in `server` the
// address the emulated sets connect to.
struct Vorx {
  std::filesystem::path folder;
  sockaddr_in server{};

  bool Start() {
    folder = std::filesystem::temp_directory_path() / ("kvt-firmware-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    std::string image(kImageSize, '\0');
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 7);
    // Puts 23 characters over 23 bytes, so the image keeps its exact size, which Round checks at
    // every set.
    image.replace(64, 23, "FW Version Len070604B20");
    // The stream is a temporary: it is flushed and closed at the end of this statement, before the
    // version is read back from the folder.
    std::ofstream(folder / "Q6104Phase2.rom", std::ios::binary) << image;
    if (vorx::ReadFirmwareVersion(2, 2, folder) != 1) return false;
    vorx::ResetConfigurationForTest();
    vorx::InitSetTable();
    vorx::RegisterVorxHandlers();
    if (vorx::RUDPinit(500, 9, 0) != 1) return false;
    if (vorx::RudpOpenSockets({htonl(INADDR_LOOPBACK)}, 0, 92, 200, 200, 70, 10, 1) != 0) return false;
    if (!vorx::RudpLocalAddress(0, &server)) return false;
    vorx::ReceiveWakeEvent.Init(kvt::sync::Event::ResetMode::kAuto, false);
    return vorx::StartRxDispatch(0) == 0 && vorx::StartPelivoxDispatcher() == 0;
  }
  void Stop() {
    vorx::ReceiveWakeEvent.Set();
    vorx::WakeRudpThread();
    vorx::EndPelivoxDispatcher();
    vorx::RUDPclose(0);
    vorx::RUDPshutdown();
    vorx::StopRxDispatch();
    // The folder goes last, once the dispatchers and the transport have been told to end.
    std::filesystem::remove_all(folder);
  }
};

// A q6104 of phase 2 on line at `index`, its loader answering on its own.
sim::IpSet* OnLineSet(sim::IpSetFarm& farm, const Vorx& v, int index, bool silent) {
  // The set first connects over the real transport; its table row is then filled in by hand, so a
  // set type, phase and firmware version need not be negotiated.
  sim::IpSetOptions o;
  o.name = "set" + std::to_string(index);
  o.server_port = ntohs(v.server.sin_port);
  o.play = false;
  o.loader = true;
  o.hwid[7] = static_cast<std::uint8_t>(index);
  sim::IpSet* set = farm.Add(o);
  if (set == nullptr) return nullptr;
  sim::LoaderScript script;
  // A silent loader leaves the later burst requests to the caller.
  script.silent_after_start = silent;
  set->SetLoaderScript(script);
  set->Boot();
  if (!farm.WaitUntil([&] { return set->connected() && set->unacknowledged() == 0; }, 3s)) return nullptr;
  // Held until the return, so other users of the lock never see a half-filled row.
  vorx::SetTableGuard guard(vorx::SetTableLock);
  vorx::SetDataBlock& row = vorx::SetTable[static_cast<std::size_t>(index)];
  // Clears what an earlier round left at this index.
  row = vorx::SetDataBlock{};
  vorx::SetRowState(row, vorx::set_state::kOnLine);
  row.socket_address = set->address();
  row.SetType = vorx::kSetTypeQ6104;
  row.phase = 2;
  row.subState = 1;
  row.set_type_sent_to_ksu = 1;
  std::copy(o.hwid.begin(), o.hwid.end(), row.hwid);
  // Differs from the 0604B20 that ends the image's version text, so the row does not already show
  // the image's version.
  std::memcpy(row.fw_version, "0604B10", 7);
  vorx::InitCharacteristicsQ6104(&row.setCharacteristics, 2, 2);
  // Only ever raised: after a round with indexes 0 to 4 it stays at least 4, also when the burst
  // measurement uses index 0 alone.
  if (vorx::HighestSetIndex < index) vorx::HighestSetIndex = static_cast<std::int16_t>(index);
  return set;
}

// One round of five parallel downloads: seconds and processor seconds.
bool Round(const Vorx& v, double* seconds, double* cpu) {
  sim::IpSetFarm farm;
  std::vector<sim::IpSet*> sets;
  for (int i = 0; i < kDownloads; ++i) {
    sim::IpSet* set = OnLineSet(farm, v, i, false);
    if (set == nullptr) return false;
    sets.push_back(set);
  }
  // Both clocks start once all five sets are on line, which keeps booting and connecting out of
  // the figures.
  const double cpu0 = ProcessCpuSeconds();
  const Clock::time_point t0 = Clock::now();
  vorx::ScheduleFirmwareDownloads();
  const bool done = farm.WaitUntil(
      [&] {
        return std::all_of(sets.begin(), sets.end(), [](sim::IpSet* s) { return s->firmware_complete(); });
      },
      120s);
  *seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  *cpu = ProcessCpuSeconds() - cpu0;
  for (sim::IpSet* s : sets) {
    if (s->firmware().size() != kImageSize) return false;
  }
  // Clears the download state while the farm still exists, so the next round or the burst
  // measurement starts afresh.
  vorx::ResetFirmwareDownloadsForTest();
  return done;
}

// The bench asks for each burst of one download itself: each call's time.
std::vector<double> BurstHoldTimes(const Vorx& v) {
  sim::IpSetFarm farm;
  sim::IpSet* set = OnLineSet(farm, v, 0, true);
  std::vector<double> times;
  if (set == nullptr) return times;
  vorx::ScheduleFirmwareDownloads();
  if (!farm.WaitUntil([&] { return !set->Delivered().empty(); }, 3s)) return times;
  // The first burst is asked for by the set over the transport and is not timed; the loop starts
  // after waiting for its 8 blocks.
  set->SendPayload({0x81, 0x04, 0x00, 0x08}, 3);
  // Whole blocks only: 8191 bytes count as 7, 8192 as 8.
  auto blocks = [&] { return set->firmware().size() / 1024; };
  farm.WaitUntil([&] { return blocks() >= 8; }, 3s);
  while (vorx::DownloadSlotState(0) == vorx::download_slot::kActive) {
    const std::size_t before = blocks();
    // The set has acknowledged the last burst: room for the next.
    farm.WaitUntil([&] { return set->unacknowledged() == 0; }, 1s);
    std::this_thread::sleep_for(2ms);
    const std::uint8_t next = 0x82;
    const Clock::time_point t0 = Clock::now();
    // Called directly on this thread, so the time covers the call alone, without the request's way
    // through the socket and dispatcher.
    vorx::HandlePftpMsg(0, &next, 1);
    times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    // Waits for new data before asking again; the second condition covers an end that adds no
    // whole block. On a timeout the times gathered so far are still returned.
    if (!farm.WaitUntil([&] { return blocks() > before || set->firmware_complete(); }, 3s)) break;
  }
  vorx::ResetFirmwareDownloadsForTest();
  return times;
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // The index is p times the count, cut to a whole number and held to the last element: 3 values
  // at 0.5 give index 1, the middle; 4 give index 2, the upper middle; 50 at 0.99 give 49, the
  // largest.
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
    std::puts("usage: firmware_bench [ROUNDS]");
    return 0;
  }
  // Text that is not a number reads as 0 and is raised to one round.
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  Vorx v;
  if (!v.Start()) {
    std::fprintf(stderr, "firmware_bench: VORX's transport did not start\n");
    return 1;
  }
  std::vector<double> rates, cpu_per_mib;
  for (int r = 0; r < rounds; ++r) {
    double seconds = 0, cpu = 0;
    if (!Round(v, &seconds, &cpu)) {
      std::fprintf(stderr, "firmware_bench: round %d did not complete\n", r + 1);
      v.Stop();
      return 1;
    }
    const double bytes = static_cast<double>(kDownloads) * static_cast<double>(kImageSize);
    rates.push_back(bytes / seconds);
    // The divisor is the number of MiB moved, 5 here: 0.1 s of processor time gives 20 ms per MiB.
    // The rate printed below counts in millions of bytes instead, so 5,242,880 bytes in 0.5 s show
    // as 10.5 MB/s.
    cpu_per_mib.push_back(cpu / (bytes / kImageSize));
    std::printf("round %d: %d x 1 MiB in %.3f s: %.1f MB/s, %.1f ms CPU per MiB\n", r + 1, kDownloads,
                seconds, bytes / seconds / 1e6, 1000 * cpu / (bytes / kImageSize));
  }
  // Runs after the parallel rounds, so no other download competes for the lock, and before Stop,
  // as it needs the transport up.
  const std::vector<double> holds = BurstHoldTimes(v);
  v.Stop();
  std::printf("five parallel 1-MiB downloads: median %.1f MB/s, median %.1f ms CPU per MiB (VORX and sets)\n",
              Percentile(rates, 0.5) / 1e6, 1000 * Percentile(cpu_per_mib, 0.5));
  std::printf(
      "set-table lock per burst of 8 x 1024 bytes (%zu bursts): median %.1f us, p99 %.1f us, max %.1f us\n",
      holds.size(), Percentile(holds, 0.5), Percentile(holds, 0.99),
      holds.empty() ? 0.0 : *std::max_element(holds.begin(), holds.end()));
  // With no burst timed the run counts as failed, even if every round completed.
  return holds.empty() ? 1 : 0;
}

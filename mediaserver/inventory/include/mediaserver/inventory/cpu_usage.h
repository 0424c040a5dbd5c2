#pragma once
// The processor-load sampler, a slot of the timer table (every second): the
// idle share of the processors between two samples, a warning above 95 %,
// and notice 0x2050 to the clients that monitor usage. Also the memory
// figures that the switch configuration reports.
//
// The system's figures come from proc/stat and proc/meminfo under a root
// prefix ("/" normally), so tests can plant their own.

#include <cstdint>
#include <filesystem>

namespace kvt::zbm {

// Where the sampler reads proc/; "/" unless a test sets another.
void CpuUsageSetSystemRoot(const std::filesystem::path& root);

// Reads the processor count, page size and physical pages; the error of the
// first read that fails (the sampler then stays off).
int CpuUsageInit();
void CpuUsageStop();
void CpuUsageTimerTick();

// From the last CpuUsageInit; 0 before.
std::uint32_t CpuCount();
std::uint32_t PageSize();
std::uint32_t PhysicalPages();

}  // namespace kvt::zbm

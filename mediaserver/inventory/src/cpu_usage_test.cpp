/*
 * Drives the processor sampler over a planted proc/ folder and a fake clock, so each usage figure
 * follows exactly from the idle ticks written and the time advanced. A test writes the stat file,
 * calls CpuUsageInit, ticks once for the reference, then advances the clock and rewrites the file
 * before each further tick. Results are read from the log texts and, for a connected client, from
 * the notice it receives. The sampler's state is global, so the fixture stops it and restores the
 * root after each test.
 */
#include "mediaserver/inventory/cpu_usage.h"

#include <unistd.h>

#include <fstream>
#include <vector>

#include "mediaserver/server/testing/fixture.h"
#include "mediaserver/testsupport/client.h"
#include "testsupport/wait.h"

namespace kvt::zbm::testing {
namespace {

using namespace std::chrono_literals;

// A planted proc/ for the sampler.
class CpuUsageTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    std::filesystem::create_directories(root_.path() / "sys/proc");
    CpuUsageSetSystemRoot(root_.path() / "sys");
    WriteMemInfo();
    // The fake clock has to be in place before the first tick, whose time becomes the reference
    // for the next interval.
    UseFakeClock(5000000);
  }
  void TearDown() override {
    CpuUsageStop();
    CpuUsageSetSystemRoot("/");
    ServerTest::TearDown();
  }
  // Idle clock ticks of both processors together.
  void WriteStat(std::uint64_t idle_ticks) {
    // The temporary stream closes at the end of the statement, so the next tick reads the finished
    // file. The per-processor lines give just the count of two; the usage comes from the idle
    // figure in the summing line.
    std::ofstream(root_.path() / "sys/proc/stat") << "cpu  100 0 100 " << idle_ticks << " 0 0 0 0 0 0\n"
                                                  << "cpu0 50 0 50 1 0 0 0 0 0 0\ncpu1 50 0 50 1 0 0 0 0 0 0\n"
                                                  << "intr 1\n";
  }
  void WriteMemInfo() {
    std::ofstream(root_.path() / "sys/proc/meminfo") << "MemTotal:       8192 kB\nMemFree: 100 kB\n"
                                                     << "MemAvailable:   4096 kB\nSUnreclaim:      400 kB\n";
  }
  std::uint64_t Ticks(std::uint64_t seconds) const {
    return seconds * static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK));
  }
};

TEST_F(CpuUsageTest, UsageIsTheShareNotIdleOfAllProcessorsAndABusyMachineIsLogged) {
  WriteStat(Ticks(10));
  ASSERT_EQ(CpuUsageInit(), 0);
  EXPECT_EQ(CpuCount(), 2u);
  EXPECT_EQ(PhysicalPages(), 8192u * 1024 / PageSize());
  CpuUsageTimerTick();  // the first sample is the reference
  fake_clock_->Advance(1000);
  WriteStat(Ticks(10));  // no idle time in the second: 100 %
  CpuUsageTimerTick();
  EXPECT_TRUE(Logged("CPU utilization 100% - 1.0 second(s)"));
  fake_clock_->Advance(2000);
  // Two idle seconds out of 2 s on two processors, 4 s in all, make 50 %. That is below the
  // warning limit, so nothing is logged.
  WriteStat(Ticks(10) + Ticks(2));  // one of the two processors idle: 50 %
  CpuUsageTimerTick();
  EXPECT_FALSE(Logged("CPU utilization 50%"));

  // A monitor of usage gets the figures every tick.
  ASSERT_EQ(PipeServerStart(), 0);
  zbmtest::Client monitor;
  ASSERT_EQ(monitor.Connect(), 0u);
  ASSERT_TRUE(testsupport::WaitUntil([] { return g_clients[0].connected.load() != 0; }, 2s));
  g_usage_monitors.store(ClientBit(0));
  fake_clock_->Advance(1000);
  // Half a second idle since the last sample, out of 1 s on two processors, is 25 % idle.
  WriteStat(Ticks(12) + Ticks(1) / 2);  // a quarter idle: 75 %
  CpuUsageTimerTick();
  std::optional<zbmtest::Bytes> usage = monitor.WaitNotice(zbmwire::notice::kProcessorUsage, 2000);
  ASSERT_TRUE(usage);
  ASSERT_EQ(usage->size(), 18u);
  const zbmtest::Bytes payload = zbmtest::NoticePayload(*usage);
  // The usage is a 16-bit field with its low byte first, so 75 sits in byte 0.
  EXPECT_EQ(payload.at(0), 75);
  std::uint16_t page = 0;
  std::uint32_t available = 0, non_paged = 0;
  zbmwire::GetU16(payload, 2, &page);
  zbmwire::GetU32(payload, 4, &available);
  zbmwire::GetU32(payload, 8, &non_paged);
  EXPECT_EQ(page, PageSize());
  EXPECT_EQ(available, 4096u * 1024 / PageSize());
  EXPECT_EQ(non_paged, 400u * 1024 / PageSize());
}

TEST_F(CpuUsageTest, WithoutUsageMonitorsAndWarningsTheSamplerReadsNothing) {
  WriteStat(Ticks(10));
  ASSERT_EQ(CpuUsageInit(), 0);
  g_log_options.store(kLogOptionsDefault & ~kLogWarnings);
  std::filesystem::remove(root_.path() / "sys/proc/stat");
  for (int i = 0; i < 3; ++i) {
    fake_clock_->Advance(1000);
    CpuUsageTimerTick();
  }
  // Had it read, the first tick with the file back would compute a figure.
  g_log_options.store(kLogOptionsDefault);
  WriteStat(Ticks(10));
  // This tick sets the reference, and the one a second later gives the figure, which is why a
  // single log text is expected below.
  CpuUsageTimerTick();
  fake_clock_->Advance(1000);
  WriteStat(Ticks(10));
  CpuUsageTimerTick();
  EXPECT_TRUE(Logged("CPU utilization 100%"));
  EXPECT_EQ(LogTexts().size(), 1u);

  CpuUsageStop();
  CpuUsageSetSystemRoot(root_.path() / "nowhere");
  EXPECT_NE(CpuUsageInit(), 0);
}

}  // namespace
}  // namespace kvt::zbm::testing

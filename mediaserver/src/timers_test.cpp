#include "mediaserver/timers.h"

#include <fstream>
#include <vector>

#include "core_test_fixture.h"
#include "mediaserver/cpu_usage.h"
#include "mediaserver/settings.h"
#include "testsupport/wait.h"
#include "zbmtest/client.h"

namespace kvt::zbm::testing {
namespace {

using namespace std::chrono_literals;

std::array<int, kTimerSlots> g_fired{};
template <int N>
void Fire() {
  ++g_fired[N];
}

using TimerTest = CoreTest;

TEST_F(TimerTest, SlotsFireWhenTheirCounterReachesThePeriodAndAreOnlyAdded) {
  g_fired = {};
  EXPECT_EQ(TimerSlotAdd(Fire<0>, 10, 10), 0);  // the tray poll: due at the first tick
  EXPECT_EQ(TimerSlotAdd(Fire<1>, 4), 1);
  EXPECT_EQ(TimerSlotAdd(Fire<2>, 1), 2);
  EXPECT_EQ(TimerSlotAdd(Fire<3>, 0), 3);  // parked
  EXPECT_EQ(TimerSlotAdd(Fire<4>, 2), 4);
  EXPECT_EQ(TimerSlotAdd(Fire<5>, 3), 5);
  EXPECT_EQ(TimerSlotAdd(Fire<0>, 1), -1);
  EXPECT_EQ(TimerSlotCount(), 6u);
  for (int tick = 0; tick < 8; ++tick) TimerProc();
  EXPECT_EQ(g_fired, (std::array<int, kTimerSlots>{1, 2, 8, 0, 4, 2}));

  // A parked slot starts afresh; a period lowered below its count so far
  // fires at the next tick.
  EXPECT_EQ(TimerSlotSet(3, kGatewayWatchPeriod, true), 0);
  for (int tick = 0; tick < 2; ++tick) TimerProc();  // slot 5 now counts 1
  EXPECT_EQ(TimerSlotSet(5, 1, false), 0);
  g_fired = {};
  TimerProc();
  EXPECT_EQ(g_fired[5], 1);
  EXPECT_EQ(g_fired[3], 0);
  for (std::uint32_t tick = 1; tick < kGatewayWatchPeriod; ++tick) TimerProc();
  EXPECT_EQ(g_fired[3], 1);
  EXPECT_EQ(TimerSlotSet(6, 1, false), 87);
  EXPECT_EQ(TimerSlotSet(-1, 1, false), 87);
}

TEST_F(TimerTest, StartUpAddsItsSlotsInOrderAndTheT38OneOnlyWithADelay) {
  struct Case {
    std::uint32_t t38_delay_ms;
    std::vector<std::uint32_t> periods;  // of the slots after the tray poll
  } cases[] = {{500, {4, 2, 1}}, {0, {4, 2}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.t38_delay_ms);
    TimerTableClear();
    ASSERT_EQ(TimerSlotAdd(Fire<0>, 10, 10), 0);
    StartupTimerSlotsAdd(c.t38_delay_ms);
    ASSERT_EQ(TimerSlotCount(), 1 + c.periods.size());
    for (std::size_t i = 0; i < c.periods.size(); ++i)
      EXPECT_EQ(TimerSlotPeriod(static_cast<int>(i + 1)), c.periods[i]) << i;
    // The processor sampler comes next, one place up without the T.38 slot.
    EXPECT_EQ(TimerSlotAdd(Fire<1>, 2), static_cast<int>(1 + c.periods.size()));
  }

  // The RTP statistics slot ends the key-system trigger's RTP logging.
  TimerTableClear();
  std::uint64_t now = 1000000;
  SetClock({[&now] { return now; }, nullptr});
  g_log_options.store(kLogOptionsDefault);
  RtpTraceTrigger();
  StartupTimerSlotsAdd(0);
  now += 60001;
  TimerProc();
  TimerProc();
  EXPECT_FALSE(LogOn(kLogRtp));
}

// A planted proc/ for the sampler.
class CpuUsageTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    std::filesystem::create_directories(root_.path() / "sys/proc");
    CpuUsageSetSystemRoot(root_.path() / "sys");
    WriteMemInfo();
    SetClock({[this] { return now_; }, nullptr});
  }
  void TearDown() override {
    CpuUsageStop();
    CpuUsageSetSystemRoot("/");
    CoreTest::TearDown();
  }
  // Idle clock ticks of both processors together.
  void WriteStat(std::uint64_t idle_ticks) {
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
  std::uint64_t now_ = 5000000;
};

TEST_F(CpuUsageTest, UsageIsTheShareNotIdleOfAllProcessorsAndABusyMachineIsLogged) {
  WriteStat(Ticks(10));
  ASSERT_EQ(CpuUsageInit(), 0);
  EXPECT_EQ(CpuCount(), 2u);
  EXPECT_EQ(PhysicalPages(), 8192u * 1024 / PageSize());
  CpuUsageTimerTick();  // the first sample is the reference
  now_ += 1000;
  WriteStat(Ticks(10));  // no idle time in the second: 100 %
  CpuUsageTimerTick();
  EXPECT_TRUE(Logged("CPU utilization 100% - 1.0 second(s)"));
  now_ += 2000;
  WriteStat(Ticks(10) + Ticks(2));  // one of the two processors idle: 50 %
  CpuUsageTimerTick();
  EXPECT_FALSE(Logged("CPU utilization 50%"));

  // A monitor of usage gets the figures every tick.
  ASSERT_EQ(PipeServerStart(), 0);
  zbmtest::Client monitor;
  ASSERT_EQ(monitor.Connect(), 0u);
  ASSERT_TRUE(testsupport::WaitUntil([] { return g_clients[0].connected.load() != 0; }, 2s));
  g_usage_monitors.store(ClientBit(0));
  now_ += 1000;
  WriteStat(Ticks(12) + Ticks(1) / 2);  // a quarter idle: 75 %
  CpuUsageTimerTick();
  std::optional<zbmtest::Bytes> usage = monitor.WaitNotice(zbmwire::notice::kProcessorUsage, 2000);
  ASSERT_TRUE(usage);
  ASSERT_EQ(usage->size(), 18u);
  const zbmtest::Bytes payload = zbmtest::NoticePayload(*usage);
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
    now_ += 1000;
    CpuUsageTimerTick();
  }
  // Had it read, the first tick with the file back would compute a figure.
  g_log_options.store(kLogOptionsDefault);
  WriteStat(Ticks(10));
  CpuUsageTimerTick();
  now_ += 1000;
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

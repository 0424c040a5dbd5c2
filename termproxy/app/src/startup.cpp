// The start-up sequence, the transport's start and the shutdown.

#include <chrono>
#include <thread>

#include "outside/zebapi.h"
#include "platform/clock.h"
#include "platform/thread.h"
#include "termproxy/app/local_addresses.h"
#include "termproxy/app/vorx.h"
#include "termproxy/config/config.h"
#include "termproxy/diag/log.h"
#include "termproxy/oam/oam.h"
#include "termproxy/pelivox/dispatch.h"
#include "termproxy/pelivox/lym.h"
#include "termproxy/pelivox/mpm.h"
#include "termproxy/registration/dn_registration.h"
#include "termproxy/sets/firmware_files.h"
#include "termproxy/sets/set_table.h"
#include "termproxy/timing/watchdog.h"
#include "termproxy/transport/rx_queue.h"
#include "termproxy/zbmlink/zbm_link.h"

namespace kvt::vorx {

std::uint16_t RudpSocketNumber = kNoRudpSocket;
std::chrono::milliseconds ShutdownSetTableWait{5000};

namespace {

constexpr std::uint32_t kRetransmitMs = 500;
constexpr std::uint16_t kRetryLimit = 9;
constexpr std::uint32_t kTickPeriodMs = 100;
constexpr std::uint64_t kLockPollMs = 10;

bool g_tick_timer_set = false;

struct FirmwareStep {
  int set_type, phase;
  const char* label;  // as the found line names the file
  const char* file;   // as the missing line names it
};

constexpr FirmwareStep kFirmwareSteps[] = {
    {2, 0, "Q6104", "Q6104.ROM"},
    {3, 0, "Q6102", "Q6102.ROM"},
    {4, 2, "Q6101 Phase 2", "Q6101Phase2.ROM"},
    {3, 2, "Q6102 Phase 2", "Q6102Phase2.ROM"},
    {2, 2, "Q6104 Phase 2", "Q6104Phase2.ROM"},
    {7, 2, "Q6108 Phase 2", "Q6108Phase2.ROM"},
};

FirmwareFileId FileOf(const FirmwareStep& step) {
  switch (step.set_type) {
    case 2: return step.phase == 2 ? FirmwareFileId::kQ6104Phase2 : FirmwareFileId::kQ6104;
    case 3: return step.phase == 2 ? FirmwareFileId::kQ6102Phase2 : FirmwareFileId::kQ6102;
    case 4: return FirmwareFileId::kQ6101Phase2;
    default: return FirmwareFileId::kQ6108Phase2;
  }
}

// The wait runs on the process's clock, so that a test of a set table held
// for good need not wait it out.
bool LockSetTableWithin(std::chrono::milliseconds wait) {
  clock::Clock& clock = clock::Default();
  const std::uint64_t deadline = clock.NowMs() + static_cast<std::uint64_t>(wait.count());
  while (!SetTableLock.TryLock()) {
    if (clock.NowMs() >= deadline) return false;
    clock.SleepMs(kLockPollMs);
  }
  return true;
}

}  // namespace

int InitApplication(const std::string& command_line) {
  InitSetTable();

  if (err::Code rc = RegisterLog(); rc != 0)
    LogPrintf(kSevInfo, "*** Unable to register with logging sub-system; error %d\r\n", static_cast<int>(rc));
  LogPrintf(kSevBanner, "Running the RELEASE version of VORX, version %s\r\n", kVersion);
  LogMessage("\r\n", kSevInfo);

  // The media objects of every set, with the framework around the set-table lock.
  {
    SetTableGuard guard(SetTableLock);
    if (int rc = MpmInitialize(&SetTableLock, kMaxSets); rc != 0) {
      LogPrintf(kSevFatal, "Failed to initialize media object: %08x\r\n", static_cast<unsigned>(rc));
      return 1;
    }
  }

  if (int rc = RUDPinit(kRetransmitMs, kRetryLimit, 0); rc != 1) {
    LogPrintf(kSevFatal, "*** RUDPInit initialization failure; error %d\r\n", rc);
    return 1;
  }

  if (DiscoverLocalAddresses(SystemNetworkProbe()) != 0) return 1;

  for (const FirmwareStep& step : kFirmwareSteps) {
    if (ReadFirmwareVersion(step.set_type, step.phase) == 1) {
      LogPrintf(kSevInfo, "Firmware Version of the %s download file is %s\r\n", step.label,
                FirmwareFileOf(FileOf(step)).version);
    } else {
      LogPrintf(kSevInfo, "*** Unable to extract the FW version from the download file %s\r\n", step.file);
    }
  }

  if (command_line.empty()) LogMessage("Connecting to the ZebManager.\r\n", kSevInfo);
  if (LoadConfiguration() != 0) return 1;
  RemoteGatewayModeConfigured = ReadRemoteGatewayMode();
  RemoteGatewayMode = RemoteGatewayModeConfigured;

  // The link to ZebManager is made at below-normal priority; its event
  // thread raises itself once the switch configuration has come.
  thread::SetCurrentThreadPriority(thread::Priority::kBelowNormal);
  if (err::Code rc = ZebApiConnect(command_line.c_str(), OnZbmEvent); rc != 0) {
    LogPrintf(kSevFatal, "*** Unable to connect to the ZebManager; error %ld\r\n", static_cast<long>(rc));
    return 1;
  }
  if (err::Code rc = OpenWelqChannel(); rc != 0) {
    LogPrintf(kSevFatal, "*** Unable to open a WELQ channel; error %ld\r\n", static_cast<long>(rc));
    return 1;
  }
  ZebApiSwitchConfiguration(0);

  // In the remote-gateway setting the transport waits for the LYM handling.
  if (!RemoteGatewayMode && StartRudp() != 0) return 1;
  StartDeadlockWatchdog();
  if (MainWindow().SetTimer(kTickTimerId, kTickPeriodMs) != 0) {
    LogMessage("*** Unable to get a timer from the OS.\r\n", kSevFatal);
    return 1;
  }
  g_tick_timer_set = true;
  if (OpenOamPipe() != 0) LogMessage("*** Unable to initialize OAM sub-system pipe.\r\n", kSevInfo);
  return 0;
}

err::Code StartRudp() {
  const std::uint16_t socket = RUDPsocket(HvoPort, kMaxSets, 200, 200, 70, 10, 1);
  if (socket == kNoRudpSocket) {
    const std::int32_t error = RUDPgetLastError();
    LogPrintf(kSevFatal, "*** Unable to open RUDP socket; error %d\r\n", error);
    return static_cast<err::Code>(error);
  }
  RudpSocketNumber = socket;
  ReceiveWakeEvent.Init(sync::Event::ResetMode::kAuto, false);
  if (err::Code rc = StartRxDispatch(socket); rc != 0) {
    LogPrintf(kSevFatal, "*** Unable to initialize message dispatcher; error %d\r\n", static_cast<int>(rc));
    return rc;
  }
  StartPelivoxDispatcher();
  return 0;
}

int Shutdown() {
  LogMessage("***** VORX is being shut down.\r\n", kSevInfo);
  ShutdownFlag = 1;
  if (ReceiveWakeEvent.Fd() >= 0) ReceiveWakeEvent.Set();
  WakeRudpThread();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EndPelivoxDispatcher();
  ZebApiDisconnect(0);
  if (LockSetTableWithin(ShutdownSetTableWait)) {
    for (int i = 0; i <= HighestSetIndex && i < kMaxSets; ++i) {
      SetDataBlock& row = SetTable[static_cast<std::size_t>(i)];
      if (row.state > set_state::kHwidKnown) {
        MpmDeregisterSet(i);
        SetRowState(row, set_state::kFree);
      }
    }
    SetTableLock.Unlock();
    MpmShutdown();
    if (RudpSocketNumber != kNoRudpSocket) {
      RUDPclose(RudpSocketNumber);
      RudpSocketNumber = kNoRudpSocket;
    }
    RUDPshutdown();
  } else {
    // The framework and the transport's tables live under the same lock:
    // they stay as they are for the end of the process.
    LogMessage(
        "*** The set table stays locked; the sets, the media objects and the transport are left as they are.\r\n",
        kSevInfo);
  }
  CloseOamPipes();
  if (g_tick_timer_set) {
    MainWindow().KillTimer(kTickTimerId);
    g_tick_timer_set = false;
  }
  KillRegistrationAnswerTimer();
  StopLymPipe();
  StopRxDispatch();
  // What strangers' datagrams had held back is counted before the log ends.
  ReportSuppressedLines();
  return 0;
}

}  // namespace kvt::vorx

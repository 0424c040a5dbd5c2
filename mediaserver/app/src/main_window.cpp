// Start-up, the main thread's run and the ordered shutdown.

#include "mediaserver/app/main_window.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "mediaserver/app/startup.h"
#include "mediaserver/core/api_mutex.h"
#include "mediaserver/core/log.h"
#include "mediaserver/core/outside_libs.h"
#include "mediaserver/core/settings.h"
#include "mediaserver/core/timers.h"
#include "mediaserver/drivers/driver_channels.h"
#include "mediaserver/inventory/cpu_usage.h"
#include "mediaserver/inventory/switch_query.h"
#include "mediaserver/media/media_channels.h"
#include "mediaserver/resources/resource_requests.h"
#include "mediaserver/server/client.h"
#include "mediaserver/server/pipe_server.h"
#include "mediaserver/signaling/signaling.h"
#include "mediaserver/tree/tree_model.h"
#include "mediaserver/vdi/vdi_mux.h"
#include "outside/zebapi.h"
#include "platform/net.h"
#include "platform/service.h"
#include "platform/thread.h"

namespace kvt::zbm {
namespace {

constexpr std::uint32_t kShowMessage = msgloop::kUser + 1;
constexpr std::uint32_t kRmWaitMs = 20000;
constexpr std::uint32_t kRmPollMs = 10;
constexpr std::uint32_t kEventServiceStarted = 0x40FF03E8;
constexpr std::uint32_t kEventServiceTerminated = 0x40FF03E9;
constexpr int kShowWaitMs = 2000;
constexpr std::uint32_t kTrayPollPeriod = 10;

std::mutex g_mutex;  // guards the two below
FrontEnd g_front_end;
std::string g_title = kWindowTitle;

std::atomic<bool> g_destroyed{false};

FrontEnd Front() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_front_end;
}

// The front-end's tray-poll callback, as a slot of the timer table.
void TrayPollTick() {
  if (FrontEnd front = Front(); front.tray_poll) front.tray_poll();
}

const char* RmStatusText(std::uint32_t status) {
  switch (status) {
    case zebresmgr::kStatusHwConfigured:
      return "HW configuration processed";
    case zebresmgr::kStatusCostTables:
      return "DSP cost tables received";
    case zebresmgr::kStatusTasksPreloaded:
      return "DSP tasks preloaded";
    default:
      return nullptr;
  }
}

void PrintUsage(std::FILE* out) {
  std::fputs("usage: zebmanager [--service | --window | --tray]\n"
             "  --service  run as the system's service (the default when systemd starts it)\n"
             "  --window   run by hand, with its window\n"
             "  --tray     run by hand, in the tray\n",
             out);
}

// What start-up has made, released on the way out in reverse order.
struct Run {
  service::InstanceLock instance_lock;
  service::CloseSignals close_signals;
  service::ControlServer control;
  std::unique_ptr<zebcsi::SwitchLink> csi;
  std::unique_ptr<zebresmgr::Manager> rm;
  bool csi_up = false;

  // The common end of every failed step: the outside libraries that are
  // up, the instance lock and the API mutexes, and the exit report.
  std::uint32_t Fail(err::Code code) {
    if (csi_up) csi->Shutdown();
    csi_up = false;
    ApiMutexesClose();
    End();
    ZebApiExitCode(code);
    LogClose();
    return code;
  }
  void End() {
    control.Stop();
    close_signals.Stop();
    instance_lock.Release();
    SetOutsideLibraries(nullptr, nullptr);
  }
};

}  // namespace

void ResourceManagerWait(clock::Clock& clock) {
  const std::uint64_t started = clock.NowMs();
  std::uint32_t logged = 0;
  while (StartupAbortGet().code == 0) {
    const std::uint32_t status = g_rm_status.load();
    if (status != logged) {
      if (const char* text = RmStatusText(status)) {
        LogInfo("RM status - %s", text);
      } else {
        LogInfo("RM status = %d", static_cast<int>(status));
      }
      logged = status;
    }
    if (status >= zebresmgr::kStatusTasksPreloaded || clock.NowMs() - started > kRmWaitMs) break;
    clock.SleepMs(kRmPollMs);
  }
}

void SetFrontEnd(FrontEnd front_end) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_front_end = std::move(front_end);
}

int MainWndCreate(bool show) {
  TreeViewCreate();
  if (FrontEnd front = Front(); front.create) {
    if (int rc = front.create(show); rc != 0) {
      TreeViewDestroy();
      return rc;
    }
  }
  g_destroyed.store(false);
  return 0;
}

void MainWndShow() {
  if (FrontEnd front = Front(); front.show) front.show();
}

std::string WindowTitle() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_title;
}

void WindowTitleAppendAddress(std::uint32_t address) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_title += " - " + net::FormatIpv4(address);
}

void MainWndOnDestroy() {
  if (g_destroyed.exchange(true)) return;
  ZebApiServiceStopReport();
  MainLoop().KillTimer(kMainTimerId);
  TreeViewDestroy();
  if (FrontEnd front = Front(); front.destroy) front.destroy();
  PipeServerStop();
  VdiMuxStop();
  // The clients' sets are closed by now; their queued frees must be done
  // before the drivers go with the program.
  DrvCleanupDrain();
  if (zebresmgr::ResourceManager* rm = Rm())
    rm->Stop(g_link_lost.load() ? zebresmgr::kStopAbort : zebresmgr::kStopOrderly);
  if (zebcsi::SwitchLink* csi = Csi()) csi->Shutdown();
  MainLoop().Quit(0);
}

void MainWndProc(const msgloop::Message& message) {
  switch (message.id) {
    case msgloop::kTimer:
      if (message.wparam == kMainTimerId) TimerProc();
      break;
    case msgloop::kClose:
      MainWndOnDestroy();
      break;
    case kShowMessage:
      MainWndShow();
      break;
    default:
      break;
  }
}

void MessageBoxShow(const std::string& text, const std::string& title) {
  if (FrontEnd front = Front(); front.message_box) {
    front.message_box(text, title);
    return;
  }
  std::fprintf(stderr, "%s: %s\n", title.c_str(), text.c_str());
}

std::uint32_t ZbmMain(int argc, const char* const* argv) {
  if (service::WantsHelp(argc, argv)) {
    PrintUsage(stdout);
    return 0;
  }
  service::CommandLine command_line;
  if (service::ParseCommandLine(argc, argv, true, &command_line) != 0 || !command_line.args.empty()) {
    // Not a run: no exit report, no file.
    const std::string problem = command_line.args.empty() ? "at most one of --service, --window and --tray"
                                                          : "unknown argument " + command_line.args[0];
    std::fprintf(stderr, "zebmanager: %s\n", problem.c_str());
    PrintUsage(stderr);
    return err::kInvalidParameter;
  }
  ClientTableInit();
  TimerTableClear();
  ZbmHandlersRegister();
  // Every wait of start-up that may pass a second runs on this clock.
  clock::Clock& clock = clock::Default();
  MainLoop().Init();
  Run run;

  // A second instance only shows the first one's window.
  g_window_mode.store(ZebApiServiceQuery(kClassName) != 0);
  if (run.instance_lock.Acquire(kClassName) != 0) {
    service::ShowFirstInstance(kClassName, kShowWaitMs);
    std::this_thread::yield();
    ZebApiExitCode(err::kServiceAlreadyRunning);
    return err::kServiceAlreadyRunning;
  }
  run.close_signals.Start([](int) { MainWndPostClose(); });

  // Settings before the log, which LogOptions selects.
  g_t38_unload_delay.store(kT38UnloadDelayDefault);
  g_log_options.store(kLogOptionsDefault);
  std::uint32_t value = 0;
  if (RegReadDword("T38UnloadDelay", &value) == 0) g_t38_unload_delay.store(value);
  if (RegReadDword("LogOptions", &value) == 0) g_log_options.store(value);
  LogOpen();
  LogInfo("ZBM %s is starting...", VersionText());
  // Longer than the pending-request time-out, an unload would be answered
  // before it was made.
  if (g_t38_unload_delay.load() > kT38UnloadDelayMax) {
    LogWarning("T38UnloadDelay %u ms cut to %u ms", g_t38_unload_delay.load(), kT38UnloadDelayMax);
    g_t38_unload_delay.store(kT38UnloadDelayMax);
  }

  service::ControlServer::Options control;
  control.log = [](std::string_view line) { LogWarning("%s", SafeText(line, kLogTextMax).c_str()); };
  control.on_show = [] { MainLoop().Post(kShowMessage); };
  if (err::Code rc = run.control.Start(kClassName, std::move(control)); rc != 0)
    LogWarning("Control socket not available - error %u", static_cast<unsigned>(rc));

  // The tree exists with the window, before any client can be shown in it.
  if (int rc = ApiMutexesCreate(); rc != 0) {
    LogError("Unable to create ZBM mutexes - aborting");
    return run.Fail(static_cast<err::Code>(rc));
  }
  if (int rc = MainWndCreate(g_window_mode.load()); rc != 0) {
    LogError("Unable to create ZBM window - aborting");
    return run.Fail(static_cast<err::Code>(rc));
  }

  // The switch link. The resource manager exists from here on, because the
  // switch query hands it the client addresses, but starts only after it.
  zebcsi::CoreLinkOptions link_options;
  link_options.log = [](std::string_view line) {
    LogWrite(kSeverityInformation, SafeText(line, kLogTextMax));
  };
  run.csi = zebcsi::CreateCoreLink(std::move(link_options));
  zebresmgr::ManagerOptions rm_options;
  rm_options.log = [](std::string_view line) {
    LogWrite(kSeverityInformation, SafeText(line, kLogTextMax));
  };
  run.rm = std::make_unique<zebresmgr::Manager>(std::move(rm_options));
  SetOutsideLibraries(run.csi.get(), run.rm.get());
  zebcsi::Callbacks callbacks;
  callbacks.driver_event = CsiDriverEventCallback;
  callbacks.signaling_data = CsiSignalingDataCallback;
  callbacks.media_data = CsiPipeDataOutCallback;
  callbacks.detection = CsiDetectionCallback;
  callbacks.hardware_event = CsiHardwareEventCallback;
  if (err::Code rc = run.csi->Initialise(callbacks, &g_log_options); rc != 0) {
    LogError("Unable to initialize WELQ channel - aborting");
    if (g_window_mode.load()) MessageBoxShow("Driver initialization failed", WindowTitle());
    TreeViewDestroy();
    return run.Fail(rc);
  }
  run.csi_up = true;

  // What the core tells about itself, and the address clients are given.
  if (run.csi->SwitchConfiguration(nullptr, &g_codec_frame_counts) != 0)
    LogWarning("Unable to query codec frame counts");
  if (SwitchQueryAtStartup(clock) != 0) LogWarning("Unable to get client IDs");
  PublishedIpCheck();
  if (std::uint32_t address = g_published_address.load(); address != 0) WindowTitleAppendAddress(address);

  // The resource manager, waited for until its tasks are loaded.
  g_rm_status.store(0);
  if (err::Code rc = run.rm->Start(&g_log_options, &g_rm_status, &g_rm_monitor); rc != 0) {
    LogError("Unable to initialize Resource Manager - aborting");
    TreeViewDestroy();
    return run.Fail(rc);
  }
  g_use_resource_manager.store(kUseResourceManagerDefault);
  if (RegReadDword("UseResourceManager", &value) == 0) {
    g_use_resource_manager.store(value);
    LogInfo("Use Resource Manager: %s", (value & 1) != 0 ? "Yes" : "No");
  }
  ResourceManagerWait(clock);
  if (StartupAbort abort = StartupAbortGet(); abort.code != 0) {
    LogError("%s", SafeText(abort.text, kLogTextMax).c_str());
    if (!g_window_mode.load()) EventLogWrite(kSeverityError, abort.event_id, abort.text);
    run.rm->Stop(zebresmgr::kStopAbort);
    TreeViewDestroy();
    return run.Fail(abort.code);
  }

  // Clients only once everything they can ask for is up.
  if (int rc = PipeServerStart(); rc != 0) {
    LogError("Unable to initialize ZBM IPC - aborting");
    run.rm->Stop(zebresmgr::kStopOrderly);
    TreeViewDestroy();
    return run.Fail(static_cast<err::Code>(rc));
  }
  VdiMuxStart(0);  // its result only decides whether VDI channels can be had
  MainLoop().SetTimer(kMainTimerId, kTimerTickMs);

  // The window or the tray icon, and the timer slots in their fixed order.
  FrontEnd front = Front();
  if (g_window_mode.load()) {
    MainWndShow();
  } else if (front.shell_needs_polling && front.shell_needs_polling()) {
    TimerSlotAdd(TrayPollTick, kTrayPollPeriod, kTrayPollPeriod);
  } else if (front.tray_add) {
    front.tray_add();
  }
  StartupTimerSlotsAdd(g_t38_unload_delay.load());

  // Tell the service manager, then the periodic samplers.
  if (ZebApiServiceHookUp(1, nullptr) != 0) {
    LogInfo("ZBM started");
  } else {
    LogInfo("ZBM started as an NT service");
    EventLogWrite(kSeverityInformation, kEventServiceStarted, "Service started");
    g_service.store(true);
  }
  kvt::thread::SetProcessPriorityClass(kvt::thread::PriorityClass::kHigh);
  constexpr std::uint32_t kEverySecond = 2;
  if (CpuUsageInit() == 0 && TimerSlotCount() < kTimerSlots) TimerSlotAdd(CpuUsageTimerTick, kEverySecond);
  GatewayWatchSlotSet(TimerSlotAdd(IpWatchTimerTick, 0));

  // The run; LogOptions is stored as the operator left it.
  const std::uint32_t code = front.run ? front.run(MainWndProc) : MainLoop().Run(MainWndProc);
  CpuUsageStop();
  if (!g_window_mode.load() && front.tray_remove) front.tray_remove();
  RegWriteDword("LogOptions", LogOptionsToStore());
  ZebApiExitCode(0);
  LogInfo("ZBM terminated");
  if (g_service.load()) EventLogWrite(kSeverityInformation, kEventServiceTerminated, "Service terminated");
  LogClose();
  run.End();
  ApiMutexesClose();
  return code;
}

}  // namespace kvt::zbm

// The process from entry to exit.

#include <sched.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "outside/zebapi.h"
#include "platform/fault.h"
#include "platform/service.h"
#include "termproxy/app/console.h"
#include "termproxy/app/vorx.h"
#include "termproxy/diag/debug_commands.h"
#include "termproxy/diag/log.h"
#include "termproxy/diag/trace.h"
#include "termproxy/timing/watchdog.h"

namespace kvt::vorx {
namespace {

void PrintLine(std::string_view line) {
  std::string text(line);
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stderr);
}

std::string JoinArguments(const std::vector<std::string>& args) {
  std::string out;
  for (const std::string& arg : args) {
    if (!out.empty()) out += ' ';
    out += arg;
  }
  return out;
}

// The windows: the trace window (hidden in service mode) with the terminal
// as its display and command-line strip in window mode, the debug command
// tree, then the start-up sequence. 0 once the windows exist, even when the
// start-up then failed.
err::Code InitInstance(std::int32_t show, const std::string& command_line, bool window_mode) {
  OpenTraceWindow();
  if (window_mode) StartTerminal(/*read_commands=*/true);
  RegisterSetProxyCommands();
  SetShowState(show);
  if (InitApplication(command_line) != 0) {
    // A failed start-up never reports success, whether or not its fatal line
    // reached a registered log.
    ShutdownCondition = 1;
    OnClose();
  }
  return 0;
}

// The message loop and the shutdown after it, inside the exception guard.
void RunMessageLoop() {
  RunInExceptionGuard([] {
    MainWindow().Run(MainWndProc);
    if (ShutdownCondition != 1) {
      CloseTraceWindow();
      LogMessage("VORX has received the QUIT msg.\r\n", kSevInfo);
      ShutdownCondition = 0;
    }
    Shutdown();
    // The lines of the shutdown reach a view that still shows the trace.
    RefreshTraceViews();
  });
}

}  // namespace

void ReportShutdownCondition() {
  const std::int32_t condition = ShutdownCondition.load();
  if (condition == 0) return;
  LogPrintf(kSevFatal, "*** VORX Shutdown condition %d.\r\n", condition);
  ZebApiExitCode(static_cast<err::Code>(condition));
}

int VorxMain(int argc, const char* const* argv) {
  // A command line VORX cannot take starts nothing and leaves no file.
  static constexpr const char* kUsage =
      "usage: vorx [--service | --window] [ZEBMANAGER_HOST]\n"
      "  --service        run as the system's service (the default when systemd starts it)\n"
      "  --window         run with VORX's trace in this terminal\n"
      "  ZEBMANAGER_HOST  the machine whose ZebManager VORX uses (this one when left out)\n";
  if (service::WantsHelp(argc, argv)) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  service::CommandLine command_line;
  if (service::ParseCommandLine(argc, argv, false, &command_line) != 0) {
    std::fprintf(stderr, "vorx: at most one of --service and --window\n%s", kUsage);
    return service::ExitStatus(err::kInvalidParameter);
  }
  if (const std::string* option = service::FirstUnknownOption(command_line)) {
    std::fprintf(stderr, "vorx: unknown option %s\n%s", option->c_str(), kUsage);
    return service::ExitStatus(err::kInvalidParameter);
  }
  RegisterVorxHandlers();
  if (err::Code rc = MainWindow().Init(); rc != 0) {
    PrintLine("VORX: the main window's message queue cannot be made: " + err::Describe(rc));
    return ZebApiExitCode(rc);
  }
  service::ProgramOptions options;
  options.name = kClassName;
  options.log = PrintLine;
  options.on_close = [] { MainWindow().PostClose(); };
  options.on_show = [] { PostToMainThread(RaiseTraceViews); };
  service::Program program(options);

  // Service mode: the window is made hidden.
  const bool service_mode = ZebApiServiceQuery(kClassName) == 0;
  const std::int32_t show = service_mode ? kShowHidden : kShowNormal;

  if (err::Code rc = program.Start(argc, argv); rc != 0) {
    if (rc == err::kServiceAlreadyRunning) {
      LogMessage("***VORX is already running.\r\n", kSevFatal);
      sched_yield();
    }
    return ZebApiExitCode(rc);
  }
  AddControlCommands(program.control());

  if (err::Code rc = InitInstance(show, JoinArguments(program.args()), program.mode() != service::RunMode::kService);
      rc != 0) {
    LogMessage("***Unable to initialize window\r\n", kSevFatal);
    return ZebApiExitCode(rc);
  }
  // A start-up that failed is on its way out: it does not tell the service
  // manager that it is up.
  if (ShutdownCondition != 1 && ZebApiServiceHookUp(1, nullptr) == 0) {
    ServiceModeFlag = 1;
    LogMessage("VORX has been started as an NT service.\r\n\r\n", kSevInfo);
  }
  std::atexit(ReportShutdownCondition);

  RunMessageLoop();

  StopDeadlockWatchdog();
  StopControlCommands();
  StopTerminal();
  return ZebApiExitCode(static_cast<err::Code>(ShutdownCondition.load()));
}

}  // namespace kvt::vorx

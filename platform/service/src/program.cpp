/*
 * Ties the command line, signals, instance lock and control socket into one program life. Start
 * sets them up in that order, Ready tells the service manager, and Finish takes them down and
 * gives the exit status. A later instance asks the first to show itself and gets
 * kServiceAlreadyRunning, whatever the first answers.
 */
#include "internal.h"

namespace kvt::service {
namespace {

// How long a second instance waits for the first to answer "show".
constexpr int kShowWaitMs = 3000;

}  // namespace

Program::Program(ProgramOptions options) : options_(std::move(options)) {}

Program::~Program() {
  control_.Stop();
  signals_.Stop();
}

void Program::Log(const std::string& line) const { detail::WriteLog(options_.log, line); }

err::Code Program::Start(int argc, const char* const* argv) {
  if (err::Code rc = detail::CheckName(options_.name); rc != 0) return rc;
  if (err::Code rc = ParseCommandLine(argc, argv, options_.allow_tray, &command_line_); rc != 0) {
    Log(options_.name + ": unknown or conflicting run mode on the command line");
    return rc;
  }
  if (options_.on_close) {
    // Watched before the lock and the control socket, so a stop request during those steps already
    // reaches on_close.
    if (err::Code rc = signals_.Start([this](int) { options_.on_close(); }); rc != 0) return rc;
  }
  err::Code rc = lock_.Acquire(options_.name);
  if (rc == err::kServiceAlreadyRunning) {
    Log(options_.name + " is already running");
    if (err::Code shown = ShowFirstInstance(options_.name, kShowWaitMs); shown != 0)
      Log("the running " + options_.name + " did not answer: " + err::Describe(shown));
    return rc;
  }
  if (rc != 0) return rc;
  ControlServer::Options control;
  control.log = options_.log;
  control.on_show = options_.on_show;
  return control_.Start(options_.name, std::move(control));
}

void Program::Ready() { Notify("READY=1"); }

int Program::Finish(err::Code code) {
  Notify("STOPPING=1");
  control_.Stop();
  signals_.Stop();
  int status = ReportExit(options_.name, code, options_.log);
  // Released last, so that no new instance gets in while this one still has its socket or writes
  // its exit file.
  lock_.Release();
  return status;
}

}  // namespace kvt::service

/*
 * Defines the run's shared atomic flags and the single message loop, built on first use.
 */
#include "termproxy/diag/run_state.h"

namespace kvt::vorx {

std::atomic<std::int32_t> ShutdownCondition{kShutdownConditionAtStart};
std::atomic<std::int32_t> ShutdownFlag{0};
std::atomic<std::int32_t> ServiceModeFlag{0};

msgloop::MessageLoop& MainWindow() {
  static msgloop::MessageLoop loop;
  return loop;
}

}  // namespace kvt::vorx

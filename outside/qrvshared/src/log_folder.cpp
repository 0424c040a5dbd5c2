/*
 * Works out the log folder afresh on each call: Qrv below a non-empty QRLogs, otherwise logs/Qrv
 * below the root.
 */
#include "outside/qrvshared.h"
#include "platform/path.h"

namespace kvt::qrvshared {

std::optional<std::filesystem::path> ConfiguredLogRoot() {
  if (auto env = path::GetEnv("QRLogs"); env && !env->empty()) return path::FromWindows(*env);
  return std::nullopt;
}

std::filesystem::path LogFolder() {
  if (auto root = ConfiguredLogRoot()) return *root / "Qrv";
  return path::Root() / "logs" / "Qrv";
}

}  // namespace kvt::qrvshared

/*
 * Looks up drive letters and base paths in the registry, with a fixed fallback for each setting.
 * The getters return 1 on success or an error code, and write to a caller's buffer that must hold
 * kPathBytes bytes.
 */
#include <cstdio>
#include <string>

#include "outside/basekit.h"
#include "platform/path.h"

namespace {

constexpr const char* kMgmtKey = "SOFTWARE\\Quorel Networks\\Orvane\\MGMT";
constexpr std::size_t kPathBytes = 260;

int Setting(const char* name, const char* fallback, char* out) {
  if (out == nullptr) return ZDR_ERR(kBasekitModule, 4, kBasekitReadValue);
  std::string value;
  // An empty registry value counts as unset, like a failed read.
  if (kvt::registry::ReadString(kMgmtKey, name, &value) != 0 || value.empty()) value = fallback;
  // Up to 259 characters fit beside the terminator; a longer value is an error, never cut short.
  if (value.size() >= kPathBytes) return ZDR_ERR_MAP_SYSERROR(kvt::err::kMoreData, kBasekitModule, kBasekitReadValue);
  std::snprintf(out, kPathBytes, "%s", value.c_str());
  return 1;
}

}  // namespace

int GetSystemDrive(char* out) { return Setting("SystemDrive", "C:", out); }
int GetDataDrive(char* out) { return Setting("DataDrive", "D:", out); }
int GetDocsDrive(char* out) { return Setting("DocsDrive", "D:", out); }
int GetQRDrive(char* out) { return Setting("QRDrive", "D:", out); }
int GetQRCurrent(char* out) { return Setting("QRCurrent", "D:\\QR\\Current", out); }

int GetQRVKLogPath(char* out) {
  if (out == nullptr) return ZDR_ERR(kBasekitModule, 4, kBasekitReadValue);
  // An unusable QRLogs, even one too long, falls through to the drive setting, so "D:" becomes
  // "D:\Logs".
  if (auto logs = kvt::path::GetEnv("QRLogs"); logs && !logs->empty() && logs->size() < kPathBytes) {
    std::snprintf(out, kPathBytes, "%s", logs->c_str());
    return 1;
  }
  const int rc = GetQRDrive(out);
  if (rc <= 0) return rc;
  std::string path = std::string(out) + "\\Logs";
  if (path.size() >= kPathBytes) return ZDR_ERR_MAP_SYSERROR(kvt::err::kMoreData, kBasekitModule, kBasekitReadValue);
  std::snprintf(out, kPathBytes, "%s", path.c_str());
  return 1;
}

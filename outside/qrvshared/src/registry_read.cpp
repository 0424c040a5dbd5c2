// Registry reads by component, key and value, and the log folder, which the
// registry can name.

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "outside/qrvshared.h"
#include "platform/path.h"
#include "platform/registry.h"

namespace kvt::qrvshared {
namespace {

// The maker's key; the object layer watches it for changes, so every
// component's values must stay below it.
constexpr std::string_view kMakerKey = "SOFTWARE\\Quorel Networks";

void AppendPart(std::string* path, const char* part) {
  if (part == nullptr) return;
  std::string_view p(part);
  while (!p.empty() && p.front() == '\\') p.remove_prefix(1);
  while (!p.empty() && p.back() == '\\') p.remove_suffix(1);
  if (p.empty()) return;
  *path += '\\';
  *path += p;
}

std::string ComponentKeyPath(const char* component, const char* key) {
  std::string path(kMakerKey);
  AppendPart(&path, component);
  AppendPart(&path, key);
  return path;
}

// LogsDir as stored: a text, or one with %NAME% references to expand.
std::optional<std::string> RegistryLogsDir() {
  registry::Key maker;
  if (registry::OpenKey(kMakerKey, &maker) != err::kSuccess) return std::nullopt;
  registry::Type type = registry::kNone;
  std::vector<std::uint8_t> data;
  if (maker.QueryValue("LogsDir", &type, &data) != err::kSuccess) return std::nullopt;
  if (type != registry::kSz && type != registry::kExpandSz) return std::nullopt;
  std::string text(data.begin(), data.end());
  text.resize(std::strlen(text.c_str()));  // up to the first NUL, if any
  if (type == registry::kExpandSz) text = path::ExpandEnvironment(text);
  if (text.empty()) return std::nullopt;
  return text;
}

// A folder without a drive or root is taken within the root, never from
// wherever the program happens to run.
std::filesystem::path WithinRoot(std::string_view folder) {
  std::filesystem::path mapped = path::FromWindows(folder);
  return mapped.is_relative() ? path::Root() / mapped : mapped;
}

}  // namespace

std::optional<std::filesystem::path> ConfiguredLogRoot() {
  if (auto env = path::GetEnv("QRLogs"); env && !env->empty()) return WithinRoot(*env);
  if (auto dir = RegistryLogsDir()) return WithinRoot(*dir);
  return std::nullopt;
}

std::filesystem::path LogFolder() {
  // A program writes nothing outside its root, however the folder is given.
  if (auto folder = ConfiguredLogRoot(); folder && path::IsWithin(*folder, path::Root())) return *folder / "Qrv";
  return path::Root() / "logs" / "Qrv";
}

}  // namespace kvt::qrvshared

namespace err = kvt::err;

err::Code QrvRegReadDword(const char* component, const char* key, const char* value_name,
                          std::uint32_t* value) {
  if (value == nullptr) return err::kInvalidParameter;
  std::uint32_t stored = 0;
  err::Code rc = kvt::registry::ReadDword(kvt::qrvshared::ComponentKeyPath(component, key),
                                          value_name ? value_name : "", &stored);
  if (rc == err::kSuccess) *value = stored;
  return rc;
}

err::Code QrvRegReadString(const char* component, const char* key, const char* value_name, char* buffer,
                           std::uint32_t length) {
  if (buffer == nullptr || length == 0) return err::kInvalidParameter;
  buffer[length - 1] = '\0';  // the default, too, ends within the buffer
  std::string stored;
  err::Code rc = kvt::registry::ReadString(kvt::qrvshared::ComponentKeyPath(component, key),
                                           value_name ? value_name : "", &stored);
  if (rc != err::kSuccess) return rc;
  if (stored.size() >= length) return err::kMoreData;
  std::memcpy(buffer, stored.c_str(), stored.size() + 1);
  return err::kSuccess;
}

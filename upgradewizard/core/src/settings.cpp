/*
 * Builds the settings from environment variables and holds them in one shared object. An unset
 * variable leaves its default in place. CurrentSettings() reads the environment on its first call
 * only, so variables changed later have no effect.
 */
#include "upgradewizard/settings.h"

#include <cstdlib>
#include <cstring>

namespace kvt::upgrade {
namespace {
int IntFrom(const char* name, int fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  char* end = nullptr;
  long n = std::strtol(v, &end, 10);
  // The whole text must be a positive number: "8443" is taken, while "8443x" and "0" give the
  // fallback.
  return (*end == '\0' && n > 0 && n < 65536 * 1024L) ? static_cast<int>(n) : fallback;
}
}  // namespace

Settings Settings::FromEnvironment() {
  Settings s;
  s.https_port = IntFrom("KVT_UPGRADE_HTTPS_PORT", s.https_port);
  s.http_port = IntFrom("KVT_UPGRADE_HTTP_PORT", s.http_port);
  s.ftp_port = IntFrom("KVT_UPGRADE_FTP_PORT", s.ftp_port);
  if (const char* ca = std::getenv("KVT_UPGRADE_CA_FILE")) s.ca_file = ca;
  if (const char* allow = std::getenv("KVT_UPGRADE_ALLOW_HTTP")) s.allow_plain_http = std::strcmp(allow, "1") == 0;
  if (const char* scale = std::getenv("KVT_UPGRADE_TIME_SCALE")) {
    double f = std::atof(scale);
    if (f > 0 && f <= 1.0) s.time_scale = f;
  }
  if (const char* splash = std::getenv("KVT_UPGRADE_SPLASH_MS"); splash && *splash) s.splash_ms = std::atoi(splash);
  return s;
}

std::chrono::milliseconds Settings::Wait(int ms) const {
  // With a time_scale of 0.5, a wait of 250 ms becomes 125 ms.
  return std::chrono::milliseconds(static_cast<long long>(ms * time_scale));
}

Settings& CurrentSettings() {
  static Settings settings = Settings::FromEnvironment();
  return settings;
}

void Wipe(std::string& secret) {
  // Writing through volatile keeps the compiler from dropping the zeroing as dead stores. It must
  // come before clear(), which sets the size to 0.
  volatile char* p = secret.data();
  for (std::size_t i = 0; i < secret.size(); ++i) p[i] = 0;
  secret.clear();
}

ServerLogin::~ServerLogin() { Wipe(password); }

}  // namespace kvt::upgrade

#pragma once
// Where the wizard finds its server and how long its fixed waits are; each
// has an environment override so tests can point it at servers of their own.

#include <chrono>
#include <string>

namespace kvt::upgrade {

struct Settings {
  int https_port = 443;        // KVT_UPGRADE_HTTPS_PORT
  int http_port = 6800;        // KVT_UPGRADE_HTTP_PORT
  int ftp_port = 21;           // KVT_UPGRADE_FTP_PORT
  std::string ca_file;         // KVT_UPGRADE_CA_FILE: trusted CAs besides the system's
  bool allow_plain_http = false;  // KVT_UPGRADE_ALLOW_HTTP=1 or --allow-plain-http
  double time_scale = 1.0;     // KVT_UPGRADE_TIME_SCALE: multiplies the fixed waits
  int splash_ms = 6000;        // KVT_UPGRADE_SPLASH_MS

  static Settings FromEnvironment();
  // A fixed wait of the procedures, scaled.
  std::chrono::milliseconds Wait(int ms) const;
};

// The one instance the program runs with (set at start-up, read everywhere).
Settings& CurrentSettings();

// The operator's login for one server. The password is wiped from memory
// when the login goes away.
struct ServerLogin {
  std::string address, user, password;
  ServerLogin() = default;
  ServerLogin(std::string a, std::string u, std::string p)
      : address(std::move(a)), user(std::move(u)), password(std::move(p)) {}
  ServerLogin(const ServerLogin&) = default;
  ServerLogin& operator=(const ServerLogin&) = default;
  ~ServerLogin();
};
void Wipe(std::string& secret);

}  // namespace kvt::upgrade

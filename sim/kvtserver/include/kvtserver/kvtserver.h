#pragma once
// The server side of the upgrade wizard's tests: real lighttpd (HTTPS on
// 443 with a certificate of a CA made for the run, HTTP on 6800) serving
// the CGI stand-ins, and real vsftpd on 21 that takes one login. Runs in the
// private network and mount namespaces the test process enters first
// (EnterPrivateNetwork), on 127.0.0.1.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace kvt::kvtserver {

// Called first thing in main: gives the process private network and mount
// namespaces with loopback up. Needs root (vsftpd must change users); when
// it cannot, Unavailable() tells why and server tests skip.
void EnterPrivateNetwork();
const std::string& Unavailable();

struct Options {
  bool https = true;
  bool ftp = true;
  std::string user = "ee_admin";
  std::string password = "Upgrade-2-Secret";
};

class KvtServer {
 public:
  KvtServer(std::filesystem::path folder, Options options);
  ~KvtServer();
  KvtServer(const KvtServer&) = delete;
  KvtServer& operator=(const KvtServer&) = delete;

  // Makes the CA and certificates, the configurations, starts the servers
  // and waits until they accept connections.
  bool Start(std::string* why);
  void Stop();

  std::filesystem::path ca_file() const { return folder_ / "ca.pem"; }
  std::filesystem::path state() const { return folder_ / "state"; }
  std::filesystem::path ftp_root() const { return folder_ / "ftproot"; }
  // A scripted reply file of the state folder (prep, summary, progress.N ...).
  void Script(const std::string& name, const std::string& text) const;
  std::vector<std::string> Journal() const;       // the CGI programs' decoded requests
  // lighttpd's, queries as sent; waits (up to 3 s) until `until` is in it.
  std::string AccessLog(const std::string& until = {}) const;
  std::string FtpLog() const;                     // vsftpd's protocol log
  std::string Registry() const;                   // values written by setValue.exe

 private:
  std::filesystem::path folder_;
  Options options_;
  pid_t lighttpd_ = -1, vsftpd_ = -1;
  std::vector<std::string> bound_;  // bind mounts made for vsftpd
};

}  // namespace kvt::kvtserver

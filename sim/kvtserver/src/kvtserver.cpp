/*
 * Runs a real web server and FTP server for tests, inside namespaces private to the test process.
 * The process enters the namespaces first, and Start refuses to work until that has succeeded.
 * Start then writes certificates, configurations and account files under one folder, spawns the
 * servers and polls their ports. The CGI programs share the state folder with this side: scripted
 * replies go in through it, journal and registry lines come back. Stop, which a failing Start and
 * the destructor also call, ends the servers and then removes the bind mounts.
 */
#include "kvtserver/kvtserver.h"

#include <arpa/inet.h>
#include <crypt.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace fs = std::filesystem;

namespace kvt::kvtserver {
namespace {

// Empty means the servers may be started. It begins non-empty, so a process that never called
// EnterPrivateNetwork gets a failed Start instead of servers on the host's own ports.
std::string unavailable = "the private network was not entered";

std::string ReadAll(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteAll(const fs::path& file, const std::string& text) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
}

// Starts a program found through PATH and returns its pid without waiting, or -1 when it could not
// be spawned. Its output is appended to the given file, so several tools can share one log. The
// argv pointers borrow from args, which must stay unchanged until the spawn returns.
pid_t Spawn(const std::vector<std::string>& args, const fs::path& output) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  // The file actions run in the order added: duplicated before descriptor 1 was opened on the log,
  // stderr would follow the inherited stdout instead.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// Returns the exit status, or -1 when the program could not be spawned or was ended by a signal.
// Callers therefore need only compare with 0.
int Run(const std::vector<std::string>& args, const fs::path& output) {
  pid_t pid = Spawn(args, output);
  if (pid < 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool Accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Polls every 20 ms for up to ten seconds, since a spawned server needs a moment before it
// listens. The steady clock keeps the limit unaffected by changes of the system time.
bool WaitFor(int port) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (Accepts(port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// An empty KVT_BUILD_DIR counts as unset; then the CGI program is looked for beside the running
// executable.
fs::path BinDir() {
  if (const char* build = std::getenv("KVT_BUILD_DIR"); build && *build) return fs::path(build) / "bin";
  std::error_code ec;
  return fs::read_symlink("/proc/self/exe", ec).parent_path();
}

// Asks with SIGTERM and polls 100 times at 20 ms, about two seconds, before using SIGKILL. Either
// way the child is reaped and the pid set to -1, so a second call does nothing and cannot signal a
// reused pid.
void StopProcess(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  int status;
  for (int i = 0; i < 100; ++i) {
    if (waitpid(pid, &status, WNOHANG) == pid) {
      pid = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  pid = -1;
}

// The target is recorded only after the mount has succeeded, so Stop unmounts just what was made
// here.
bool BindOver(const fs::path& source, const char* target, std::vector<std::string>& bound) {
  if (::mount(source.c_str(), target, nullptr, MS_BIND, nullptr) != 0) return false;
  bound.emplace_back(target);
  return true;
}

}  // namespace

void EnterPrivateNetwork() {
  if (::geteuid() != 0) {
    unavailable = "the wizard's server tests need root: vsftpd changes users, and the servers run in private "
                  "network and mount namespaces";
    return;
  }
  // The new namespaces apply to the calling thread and are inherited by the threads and children
  // it creates later. That is why this has to happen before the servers are spawned.
  if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
    unavailable = std::string("cannot make private namespaces: ") + std::strerror(errno);
    return;
  }
  // A new mount namespace can still pass mounts back to the host where the root is shared. Making
  // the whole tree private keeps the later binds over /etc inside this namespace.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    unavailable = std::string("cannot make the mounts private: ") + std::strerror(errno);
    return;
  }
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  up = up && ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  ::close(fd);
  if (!up) {
    unavailable = "cannot bring the loopback device up";
    return;
  }
  ::setenv("KVT_KVTSERVER_NETNS", "1", 1);
  // Reached only when every step above has worked.
  unavailable.clear();
}

const std::string& Unavailable() { return unavailable; }

KvtServer::KvtServer(fs::path folder, Options options) : folder_(std::move(folder)), options_(std::move(options)) {}
KvtServer::~KvtServer() { Stop(); }

bool KvtServer::Start(std::string* why) {
  // The text is complete before Stop runs, so an errno message built by the caller is not
  // disturbed by the cleanup.
  auto fail = [&](const std::string& text) {
    if (why) *why = text;
    Stop();
    return false;
  };
  if (!unavailable.empty()) return fail(unavailable);
  std::error_code ec;
  fs::create_directories(folder_, ec);
  for (const char* sub : {"www/Upgrade", "www/Upgrade-cgi-bin", "state", "ftproot", "pam", "empty"})
    fs::create_directories(folder_ / sub, ec);
  const fs::path out = folder_ / "tools.log";

  // The test CA and the server's certificate for 127.0.0.1.
  if (options_.https) {
    const std::string d = folder_.string() + "/";
    // The first command makes a self-signed CA, the second only a key and a signing request for
    // the server. The CA key signs that request below, so a client needs to trust just ca.pem.
    if (Run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", d + "ca.key", "-out", d + "ca.pem", "-days", "2", "-subj", "/CN=KVT Test CA"}, out) != 0 ||
        Run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
             d + "server.key", "-out", d + "server.csr", "-subj", "/CN=127.0.0.1"}, out) != 0)
      return fail("openssl could not make the test CA; see " + out.string());
    // A client that checks a certificate against an IP address looks in subjectAltName, so the
    // common name alone would not do.
    WriteAll(folder_ / "san.ext", "subjectAltName=IP:127.0.0.1\n");
    if (Run({"openssl", "x509", "-req", "-in", d + "server.csr", "-CA", d + "ca.pem", "-CAkey", d + "ca.key",
             "-CAcreateserial", "-out", d + "server.pem", "-days", "2", "-extfile", d + "san.ext"}, out) != 0)
      return fail("openssl could not sign the server certificate; see " + out.string());
  }

  // The web server: the logo, the CGI programs and who may use them.
  WriteAll(folder_ / "www/Upgrade/MAINLOGO.GIF", "GIF89a");
  // These files are empty: cgi.assign below runs kvt-kvtserver-cgi for each .exe, and that program
  // picks its role from the script name.
  for (const char* cgi : {"qrwLogon.exe", "qrwSpawn.exe", "patchPrep.exe", "setValue.exe", "summary.exe",
                          "patchProgress.exe"})
    WriteAll(folder_ / "www/Upgrade-cgi-bin" / cgi, "");
  // The same login is stored twice, as user:password for lighttpd's basic authentication and on
  // two lines for the CGI logon's own check.
  WriteAll(folder_ / "users", options_.user + ":" + options_.password + "\n");
  WriteAll(state() / "credentials", options_.user + "\n" + options_.password + "\n");
  const std::string f = folder_.string();
  // Plain HTTP on 6800 is there in either mode; the 443 socket is added only with https.
  // auth.require matches by URL prefix, so "/Upgrade" covers /Upgrade-cgi-bin too.
  std::string conf =
      "server.modules = (\"mod_setenv\", \"mod_auth\", \"mod_authn_file\", \"mod_cgi\", \"mod_accesslog\"" +
      std::string(options_.https ? ", \"mod_openssl\"" : "") + ")\n"
      "server.document-root = \"" + f + "/www\"\n"
      "server.bind = \"127.0.0.1\"\n"
      "server.port = 6800\n"
      "server.errorlog = \"" + f + "/lighttpd-error.log\"\n"
      "accesslog.filename = \"" + f + "/access.log\"\n"
      "accesslog.format = \"%h %V %u \\\"%r\\\" %>s\"\n"
      // The logon's query holds the password: the server keeps it out of its log.
      "$HTTP[\"url\"] =~ \"qrwLogon\" { accesslog.format = \"%h %V %u \\\"%m %U (query not logged)\\\" %>s\" }\n"
      "setenv.add-environment = (\"KVT_SIM_STATE\" => \"" + f + "/state\")\n"
      "$HTTP[\"url\"] =~ \"^/Upgrade-cgi-bin/\" { cgi.assign = (\".exe\" => \"" +
      (BinDir() / "kvt-kvtserver-cgi").string() + "\") }\n"
      "auth.backend = \"plain\"\n"
      "auth.backend.plain.userfile = \"" + f + "/users\"\n"
      "auth.require = (\"/Upgrade\" => (\"method\" => \"basic\", \"realm\" => \"KVT\", \"require\" => \"valid-user\"))\n";
  if (options_.https)
    conf += "$SERVER[\"socket\"] == \"127.0.0.1:443\" { ssl.engine = \"enable\"\n ssl.pemfile = \"" + f +
            "/server.pem\"\n ssl.privkey = \"" + f + "/server.key\" }\n";
  WriteAll(folder_ / "lighttpd.conf", conf);
  // With -D lighttpd stays in the foreground, so this pid is the server itself, the one Stop and
  // AccessLog signal.
  lighttpd_ = Spawn({"/usr/sbin/lighttpd", "-D", "-f", (folder_ / "lighttpd.conf").string()}, folder_ / "lighttpd.out");
  if (lighttpd_ < 0 || !WaitFor(6800) || (options_.https && !WaitFor(443)))
    return fail("lighttpd did not start; see " + f + "/lighttpd.out and lighttpd-error.log");

  if (options_.ftp) {
    // One local account known only inside this mount namespace.
    constexpr int kUid = 4242;
    // The returned hash points into data, which must therefore live until the shadow line is
    // written. Failure shows as null or as a string starting with '*'.
    crypt_data data{};
    const char* hash = crypt_r(options_.password.c_str(), "$6$kvtserversim$", &data);
    if (hash == nullptr || hash[0] == '*') return fail("crypt failed");
    // The host's accounts are kept and one is added, because names such as vsftpd's nopriv_user
    // must still resolve. Both copies are read before the mounts below cover the originals.
    WriteAll(folder_ / "passwd", ReadAll("/etc/passwd") + options_.user + ":x:" + std::to_string(kUid) + ":" +
                                     std::to_string(kUid) + "::" + ftp_root().string() + ":/bin/sh\n");
    WriteAll(folder_ / "shadow", ReadAll("/etc/shadow") + options_.user + ":" + hash + ":19000:0:99999:7:::\n");
    ::chmod((folder_ / "shadow").c_str(), 0600);
    // This folder will cover all of /etc/pam.d, leaving only this service visible in the
    // namespace. Its file name has to match pam_service_name in vsftpd.conf.
    WriteAll(folder_ / "pam/kvtftp", "auth required pam_unix.so\naccount required pam_unix.so\nsession required pam_permit.so\n");
    // The FTP account must reach its root through our folders.
    ::chmod(folder_.c_str(), 0711);
    ::chmod(folder_.parent_path().c_str(), 0711);
    if (::chown(ftp_root().c_str(), kUid, kUid) != 0) return fail("cannot hand the FTP root to the FTP account");
    ::chmod((folder_ / "empty").c_str(), 0555);
    if (!BindOver(folder_ / "pam", "/etc/pam.d", bound_) || !BindOver(folder_ / "passwd", "/etc/passwd", bound_) ||
        !BindOver(folder_ / "shadow", "/etc/shadow", bound_))
      return fail(std::string("cannot bind the FTP account files: ") + std::strerror(errno));
    // background=NO keeps vsftpd the direct child whose pid Stop uses. secure_chroot_dir needs an
    // empty directory that is not writable, hence the mode set on "empty" above.
    WriteAll(folder_ / "vsftpd.conf",
             "listen=YES\nlisten_address=127.0.0.1\nlisten_port=21\nbackground=NO\n"
             "anonymous_enable=NO\nlocal_enable=YES\nwrite_enable=YES\nlocal_umask=022\n"
             "chroot_local_user=YES\nallow_writeable_chroot=YES\ncheck_shell=NO\n"
             "pam_service_name=kvtftp\nseccomp_sandbox=NO\nport_enable=YES\nconnect_from_port_20=NO\n"
             "pasv_enable=YES\nxferlog_enable=YES\ndual_log_enable=YES\nlog_ftp_protocol=YES\n"
             "vsftpd_log_file=" + f + "/vsftpd.log\nxferlog_file=" + f + "/xferlog\n"
             "secure_chroot_dir=" + f + "/empty\nnopriv_user=nobody\n");
    vsftpd_ = Spawn({"/usr/sbin/vsftpd", (folder_ / "vsftpd.conf").string()}, folder_ / "vsftpd.out");
    if (vsftpd_ < 0 || !WaitFor(21)) return fail("vsftpd did not start; see " + f + "/vsftpd.out");
  }
  return true;
}

// The servers end before the account files under them are unmounted, newest mount first.
// MNT_DETACH lets the unmount go through even if a file is still open. Pids and list are reset, so
// repeated calls are harmless.
void KvtServer::Stop() {
  StopProcess(lighttpd_);
  StopProcess(vsftpd_);
  for (auto it = bound_.rbegin(); it != bound_.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
  bound_.clear();
}

// The name is taken as the file name as it stands, so the CGI side finds a reply only under its
// full name, such as progress.2.reply.
void KvtServer::Script(const std::string& name, const std::string& text) const { WriteAll(state() / name, text); }

std::vector<std::string> KvtServer::Journal() const {
  std::vector<std::string> lines;
  std::istringstream in(ReadAll(state() / "requests.log"));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string KvtServer::AccessLog(const std::string& until) const {
  // lighttpd holds its access log lines back; a hang-up makes it write them.
  if (lighttpd_ > 0) ::kill(lighttpd_, SIGHUP);
  // With an empty until the log is read once, straight after the signal. Otherwise it is reread
  // every 50 ms, and after three seconds whatever is there is returned, so the caller must still
  // check for the text.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  std::string text = ReadAll(folder_ / "access.log");
  while (!until.empty() && text.find(until) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    text = ReadAll(folder_ / "access.log");
  }
  return text;
}
std::string KvtServer::FtpLog() const { return ReadAll(folder_ / "vsftpd.log"); }
std::string KvtServer::Registry() const { return ReadAll(state() / "registry.txt"); }

}  // namespace kvt::kvtserver

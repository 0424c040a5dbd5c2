/*
 * Sends the wizard's requests to the server through libcurl and turns the answers into return
 * codes. Each request function builds a path and a RequestTag of log texts and hands them to
 * SendRequest(), which makes up to three attempts through Get() under one deadline. Between the
 * secure and the plain attempts stands PlainHttpConsent, whose answer the threads share under a
 * mutex. The error number of a failed request is kept per thread, to be read through
 * LastNetError() right after the failure.
 */
#include "upgradewizard/cgi.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "curl_util.h"
#include "upgradewizard/log.h"
#include "upgradewizard/text.h"

namespace kvt::upgrade {

void EnsureCurl() {
  static std::once_flag once;
  // call_once makes other threads wait until the first caller has finished the global set-up, so
  // no handle is made before libcurl is ready.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// When curl_easy_init() fails, h stays null: the handle then tests false and the destructor has
// nothing to release. Callers must test it before use.
CurlHandle::CurlHandle() : h(nullptr) {
  EnsureCurl();
  h = curl_easy_init();
}
CurlHandle::~CurlHandle() {
  if (h != nullptr) curl_easy_cleanup(h);
}

// The kernel's thread number, which is the one Linux tools show; std::thread::id need not match
// it.
int ThreadId() { return static_cast<int>(::syscall(SYS_gettid)); }

int NetErrorOf(CURLcode code) {
  switch (code) {
    case CURLE_OK: return 0;
    case CURLE_COULDNT_RESOLVE_HOST: return 12007;
    case CURLE_COULDNT_CONNECT: return 12029;
    case CURLE_OPERATION_TIMEDOUT: return 12002;
    case CURLE_PEER_FAILED_VERIFICATION: return 12045;
    case CURLE_SSL_CONNECT_ERROR: return 12157;
    case CURLE_LOGIN_DENIED: return 12015;
    case CURLE_URL_MALFORMAT: return 12005;
    // Results not listed above share 12003, so a failure never comes out as 0.
    default: return 12003;
  }
}

namespace {
// One number per thread, so parallel requests do not overwrite each other's errors. SendRequest()
// does not clear it on success, so it describes the last request only when that request failed.
thread_local int last_error = 0;
std::mutex consent_mutex;
}  // namespace

int LastNetError() { return last_error; }
void SetLastNetError(int error) { last_error = error; }

void PlainHttpConsent::SetAsker(Asker asker) {
  std::lock_guard lock(consent_mutex);
  asker_ = std::move(asker);
}

// The setting is looked at first, then the remembered answer, and only then is the question put. A
// call that may not ask returns false but leaves the state unknown, so a later call that may ask
// still can.
bool PlainHttpConsent::Allowed(const std::string& reason, bool may_ask) {
  Asker ask;
  {
    std::lock_guard lock(consent_mutex);
    if (CurrentSettings().allow_plain_http) return true;
    if (state_ != kUnknown) return state_ == kGranted;
    if (!may_ask || !asker_) return false;
    // The asker is copied so that it can run with the mutex released. Under the lock, an open
    // question would block each thread that needs the answer, and an asker that called back into
    // this object would deadlock.
    ask = asker_;
  }
  bool yes = ask(reason);
  std::lock_guard lock(consent_mutex);
  // Another thread may have got its answer while this question was open. The first one recorded
  // stands, and both callers return it.
  if (state_ == kUnknown) state_ = yes ? kGranted : kRefused;
  return state_ == kGranted;
}

void PlainHttpConsent::Reset() {
  std::lock_guard lock(consent_mutex);
  // Only the answer is forgotten; the asker stays set.
  state_ = kUnknown;
}

PlainHttpConsent& Consent() {
  static PlainHttpConsent consent;
  return consent;
}

namespace {

struct Body {
  std::string* text;
  std::size_t max;
};

std::size_t KeepBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* body = static_cast<Body*>(user);
  std::size_t n = size * count;
  // Appends only what still fits: with max 2048 and 2000 bytes held, a block of 100 adds 48. With
  // max 0 nothing is kept, which suits callers that need only the status. A return value below n
  // would make libcurl end the transfer with an error.
  if (body->text->size() < body->max) body->text->append(data, std::min(n, body->max - body->text->size()));
  return n;  // the rest is read and dropped, so the server is not cut off mid-reply
}

// One GET. Returns the libcurl result; `reason` gets its text.
CURLcode Get(const ServerLogin& login, const std::string& path_query, bool secure, long timeout_ms,
             std::size_t max_body, HttpResult& result, std::string& reason) {
  // Fills result only when the transfer succeeds, so after a failed attempt SendRequest() can pass
  // the same object to the next one.
  CurlHandle curl;
  if (!curl) {
    reason = "no session";
    return CURLE_FAILED_INIT;
  }
  const Settings& s = CurrentSettings();
  const std::string url = std::string(secure ? "https://" : "http://") + login.address + ":" +
                          std::to_string(secure ? s.https_port : s.http_port) + path_query;
  char error[CURL_ERROR_SIZE] = "";
  std::string text;
  Body body{&text, max_body};
  curl_easy_setopt(curl.h, CURLOPT_URL, url.c_str());
  // Without this, libcurl may use signals for its time-outs, which is not safe in a program with
  // several threads.
  curl_easy_setopt(curl.h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.h, CURLOPT_USERAGENT, "KVT Upgrade Application");
  curl_easy_setopt(curl.h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_0));
  curl_easy_setopt(curl.h, CURLOPT_USERNAME, login.user.c_str());
  curl_easy_setopt(curl.h, CURLOPT_PASSWORD, login.password.c_str());
  curl_easy_setopt(curl.h, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
  curl_easy_setopt(curl.h, CURLOPT_PROXY, "");
  curl_easy_setopt(curl.h, CURLOPT_TIMEOUT_MS, timeout_ms);
  // Caps the connection phase at 8 s, or at the whole time left when that is less: 30000 ms left
  // gives 8000, 3000 left gives 3000.
  curl_easy_setopt(curl.h, CURLOPT_CONNECTTIMEOUT_MS, std::min(timeout_ms, 8000L));
  curl_easy_setopt(curl.h, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(curl.h, CURLOPT_WRITEFUNCTION, KeepBody);
  curl_easy_setopt(curl.h, CURLOPT_WRITEDATA, &body);
  if (secure) {
    curl_easy_setopt(curl.h, CURLOPT_SSL_VERIFYPEER, 1L);
    // The value 2 demands that the certificate be made out to the address in the URL; VERIFYPEER
    // alone checks only who issued it.
    curl_easy_setopt(curl.h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!s.ca_file.empty()) curl_easy_setopt(curl.h, CURLOPT_CAINFO, s.ca_file.c_str());
  }
  CURLcode rc = curl_easy_perform(curl.h);
  // CURLE_OK means that an HTTP answer arrived, whatever its status. A 401 or 500 also counts as
  // sent, so a caller that cares must look at result.status.
  if (rc == CURLE_OK) {
    curl_easy_getinfo(curl.h, CURLINFO_RESPONSE_CODE, &result.status);
    result.sent = true;
    result.secure = secure;
    result.body = std::move(text);
  } else {
    // libcurl does not fill the error buffer for every failure, so the general text for the code
    // stands in when it is empty.
    reason = error[0] != '\0' ? error : curl_easy_strerror(rc);
  }
  return rc;
}

// A log line of a tag: "{n}" stands for the number.
std::string Fill(const std::string& line, int number) {
  std::string out = line;
  std::size_t at = out.find("{n}");
  // Replaces the first "{n}" only; a line without one comes back unchanged.
  if (at != std::string::npos) out.replace(at, 3, std::to_string(number));
  return out;
}

}  // namespace

// The attempts share one time budget. With 9000 ms and a first attempt that fails after 3000, the
// second gets about 6000. If none succeeds, the returned result has sent == false and the reason
// is in LastNetError().
HttpResult SendRequest(const ServerLogin& login, const std::string& path_query, const RequestTag& tag,
                       std::size_t max_body, bool may_ask, long timeout_ms) {
  HttpResult result;
  std::string reason;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  auto left = [&] {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    // Never less than 1, because libcurl takes a time-out of 0 as no limit at all.
    return std::max<long>(static_cast<long>(ms), 1);
  };
  CURLcode rc = Get(login, path_query, true, left(), max_body, result, reason);
  if (rc == CURLE_OK) return result;
  // A time-out is not retried on the secure port. It may have been only the 8 s connection limit,
  // in which case a 30 s budget still leaves about 22 s for the plain port.
  if (rc != CURLE_OPERATION_TIMEDOUT) {
    WriteLogF("Retrying the InternetSetOption/HttpSendRequest pair. (%s)", tag.tag.c_str());
    rc = Get(login, path_query, true, left(), max_body, result, reason);
    if (rc == CURLE_OK) {
      WriteLog(Fill(tag.retry_ok, ThreadId()));
      return result;
    }
  }
  // Once the budget is spent, nothing more is sent and the consent question is not put. The error
  // is 12002 whatever the last attempt reported, and IsKvtUp() depends on that number.
  if (std::chrono::steady_clock::now() >= deadline) {
    SetLastNetError(12002);
    return result;
  }
  WriteLogF("Secure connection failed; falling back to port %d (%s)", CurrentSettings().http_port, tag.tag.c_str());
  if (!Consent().Allowed(reason, may_ask)) {
    WriteLogF("Plain HTTP not allowed; the login is not sent unencrypted (%s)", tag.tag.c_str());
    // On refusal the recorded error is that of the last secure attempt, since no plain one was
    // made.
    SetLastNetError(NetErrorOf(rc));
    return result;
  }
  rc = Get(login, path_query, false, left(), max_body, result, reason);
  if (rc != CURLE_OK) {
    SetLastNetError(NetErrorOf(rc));
    WriteLog(Fill(tag.send_failed, LastNetError()));
  }
  return result;
}

namespace {
constexpr const char* kUnlocking4 = "[{n}]-->UNLOCKING mux - 4 and exiting thread";
// The most that is kept of a reply to be parsed, 65536 bytes.
constexpr std::size_t kWholeReply = 64 * 1024;

const std::string kCgi = "/Upgrade-cgi-bin/";
}  // namespace

// The quotes are already written as %22, which suits EscapeFixed(): it leaves "%" alone and turns
// the blanks and backslashes into %20 and %5C. PercentEncode() would escape the "%" a second time.
// StatusSubkey() holds no escapes, so it can go through SetRegVal(), which encodes its values in
// full.
std::string PreparationCommand(const std::string& key) {
  return "%22e:\\quorel networks\\" + key + "\\prepfiles\\prepare.bat%22 > c:\\temp\\prepare.log";
}
std::string UpgradeCommand(const std::string& key) {
  return "%22e:\\quorel~1\\" + key + "\\prepfi~1\\" + key + ".bat%22";
}
std::string StatusSubkey(const std::string& key) { return "SOFTWARE\\quorel networks\\upgrade\\" + key + "\\status"; }

// Returns nothing to the caller: a failed send shows only in the log and in LastNetError(). The
// reply body is dropped.
void HttpSpawnCommand(const ServerLogin& login, const std::string& command) {
  // The failure line names the command, which never carries a secret.
  RequestTag tag{"httpSpawnCommand", "[{n}]--> exiting thread",
                 "Send failed (error {n} (0) (0) (0)). Please validate KVT information (httpSpawnCommand " +
                     StripControlChars(command) + ")"};
  SendRequest(login, kCgi + "qrwSpawn.exe?command=" + EscapeFixed(command), tag, 0, true);
}

int ParsePrepCgi(const ServerLogin& login, const std::string& key,
                 const std::function<void(const std::string&)>& show) {
  RequestTag tag{"parsePrepCgi", kUnlocking4, "Send failed (error {n}). Please validate KVT information (parsePrepCgi)"};
  HttpResult r = SendRequest(login, kCgi + "patchPrep.exe?patch=" + PercentEncode(key), tag, kWholeReply, true);
  // A request that was not sent gives 0, the same as a check that is not complete. LastNetError()
  // does not tell the two apart either, as a successful send leaves its old value.
  if (!r.sent) return 0;
  PrepReply reply = ParsePrepReply(r.body);
  for (const std::string& text : reply.messages)
    if (show) show(text);
  return reply.result;
}

// Asks the same server program as ParsePrepCgi() but reads the reply with another parser and shows
// no messages. Here too, 0 covers a failed send.
int GetUpgradeStatus(const ServerLogin& login, const std::string& key) {
  RequestTag tag{"getUpgradeStatus", kUnlocking4,
                 "Send failed (error {n}). Please validate KVT information (getUpgradeStatus)"};
  HttpResult r = SendRequest(login, kCgi + "patchPrep.exe?patch=" + PercentEncode(key), tag, kWholeReply, true);
  if (!r.sent) return 0;
  return ParseUpgradeStatus(r.body);
}

// True means that the server answered; neither status nor body is examined. Pass may_ask as false
// off the user-interface thread, as PutOneFile() does.
bool SetRegVal(const ServerLogin& login, const std::string& subkey, const std::string& data, const std::string& name,
               const std::string& type, bool may_ask) {
  RequestTag tag{"setRegVal", kUnlocking4, "Send failed (error {n}). Please validate KVT information (setRegVal)"};
  const std::string query = kCgi + "setValue.exe?valueName=" + PercentEncode(name) + "&valueData=" +
                            PercentEncode(data) + "&valueType=" + PercentEncode(type) +
                            "&valueSubkey=" + PercentEncode(subkey);
  return SendRequest(login, query, tag, 0, may_ask).sent;
}

int ParseSummaryCgi(const ServerLogin& login, const std::string& key, Summary& summary,
                    const std::function<void(const std::string&)>& show) {
  RequestTag tag{"parseSummaryCgi", kUnlocking4,
                 "Send failed (error {n}). Please validate KVT information (parseSummaryCgi)"};
  // Cleared before the request, so a failed send cannot leave the values of an earlier poll
  // behind; the caller then finds "0" in the two fields set here. After a successful send the
  // parsed reply replaces the whole object, these zeros included.
  summary = Summary{};
  summary.field[kFileTran] = "0";
  summary.field[kBuildId] = "0";
  HttpResult r = SendRequest(login, kCgi + "summary.exe?patch=" + PercentEncode(key), tag, kWholeReply, true);
  if (!r.sent) return 0;
  summary = ParseSummaryReply(r.body);
  for (const std::string& text : summary.notices)
    if (show) show(text);
  return summary.complete ? 1 : 0;
}

int IsKvtUp(const ServerLogin& login) {
  EnsureCurl();
  // This handle only tells whether libcurl can make a session, so that 110 can be told from a
  // failed send. The request itself uses a handle of its own in Get().
  CurlHandle probe;
  if (!probe) {
    WriteLog("[ isKvtUp ] InternetOpen failed - exit");
    return 110;
  }
  const auto start = std::chrono::steady_clock::now();
  RequestTag tag{"isKvtUp", "testConnect [{n}]-->UNLOCKING p_httpWebMux - 4 and exiting thread",
                 "Send failed (error {n}) (0)(0)(0). Please validate KVT information (testConnect)"};
  HttpResult r = SendRequest(login, "/Upgrade/MAINLOGO.GIF", tag, 0, true, 9000);
  if (!r.sent) {
    // Must be read right after the failed send and on the same thread, before another request
    // changes the number.
    if (LastNetError() == 12002) {
      WriteLog("[ isKvtUp ] HTTP thread taking too long. Exit and let thread run to completion!!");
      return 12164;
    }
    return 1;
  }
  if (!r.secure) {
    // The plain answer comes late on purpose: the operator sees the same
    // wait whether or not the secure port answered.
    WriteLog("[ testConnect ] HttpSendRequest failed");
    auto hold = CurrentSettings().Wait(6000);
    // Counted from the start of the call, so the request's own time is part of the wait. Unscaled,
    // the end lies 6200 ms after the start: an answer after 2 s leaves 4.2 s to sleep, and a later
    // one than that leaves none.
    auto until = start + std::chrono::milliseconds(200) + hold;
    std::this_thread::sleep_until(until);
    WriteLog("testConnect - unlocking p_httpWebMux - 2");
  }
  // Only 401 is singled out. Any other status, 404 included, shows that the server is reachable
  // and gives 0.
  if (r.status == 401) {
    WriteLog("[ isKvtUp ] Authentication Failed!! ");
    return 401;
  }
  return 0;
}

namespace {
// The batch that opens the server's FTP service to this PC. Anonymous access
// stays off: the wizard always logs on with the operator's login.
const char* const kFtpSetup[] = {
    "REGEDIT /e  c:\\temp\\FtpBkUp.reg HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\MSFTPSVC",
    "net stop MSFTPSVC",
    "REG DELETE HKLM\\SYSTEM\\CurrentControlSet\\Services\\MSFTPSVC\\Parameters\\AllowAnonymous /FORCE",
    "REG ADD HKLM\\SYSTEM\\CurrentControlSet\\Services\\MSFTPSVC\\Parameters\\AllowAnonymous%3D0 REG_DWORD",
    "REG ADD %22HKLM\\SYSTEM\\CurrentControlSet\\Services\\MSFTPSVC\\Parameters\\Grant IP List\\255.255.255.255 "
    "%25REMOTE_ADDR%25%22",
    "REG ADD %22HKLM\\SYSTEM\\CurrentControlSet\\Services\\MSFTPSVC\\Parameters\\MaxConnections%3D1 REG_DWORD%22",
    "REG UPDATE %22HKLM\\SYSTEM\\CurrentControlSet\\Services\\MSFTPSVC\\Parameters\\MaxClientsMessage%3DThe FTP "
    "server is being used for Upgrading, please wait until the upgrade is complete%22",
    "REG ADD %22HKLM\\SYSTEM\\CurrentControlSet\\Services\\MSFTPSVC\\Parameters\\Virtual Roots\\/,%22%3D%22e%3A\\,,3%22",
    "REG UPDATE %22HKLM\\SYSTEM\\CurrentControlSet\\Services\\MSFTPSVC\\Parameters\\Virtual "
    "Roots\\/,%22%3D%22e%3A\\,,3%22",
    "REG DELETE %22HKLM\\SYSTEM\\CurrentControlSet\\Services\\MSFTPSVC\\Parameters\\Virtual Roots\\/%22 /FORCE",
    "net start MSFTPSVC",
    "REGEDIT /s c:\\temp\\FtpBkUp.reg",
};
}  // namespace

bool ConfigFtpSvr(const ServerLogin& login) {
  std::string batch = kCgi + "qrwSpawn.exe?";
  // Joins the table into one query, "command=...&command=...", in table order. That order matters:
  // the settings are exported first, the service is stopped before its values change and started
  // afterwards, and the import of the exported file comes last. An "&" inside a command would
  // split it, because EscapeFixed() keeps that character.
  for (std::size_t i = 0; i < std::size(kFtpSetup); ++i) {
    if (i > 0) batch += "&";
    batch += "command=" + EscapeFixed(kFtpSetup[i]);
  }
  RequestTag logon{"ConfigFtpSvr - set credentials", "Successfully configured FTP server(ConfigFtpSvr-SSL)",
                   "Send failed (error {n}). Please validate KVT information (ConfigFtpSvr - set credentials)"};
  HttpResult sent = SendRequest(login,
                                kCgi + "qrwLogon.exe?user=" + PercentEncode(login.user) +
                                    "&pass=" + PercentEncode(login.password),
                                logon, 0, true);
  // The batch goes out only after the logon request was answered.
  if (!sent.sent) return false;
  RequestTag setup{"ConfigFtpSvr - setup", "Successfully configured FTP server(ConfigFtpSvr-SSL)",
                   "Send failed (error {n}). Please validate KVT information (ConfigFtpSvr - setup)"};
  HttpResult done = SendRequest(login, batch, setup, 0, true);
  if (done.sent && done.secure) WriteLog("Successfully configured FTP server(SSL)");
  if (!done.sent && sent.secure) WriteLog("Failed to configure FTP server (SSL)");
  return done.sent;
}

bool ResetFtpSvr(const ServerLogin& login) {
  RequestTag tag{"ResetFtpSvr", kUnlocking4, "Send failed (error {n}). Please validate KVT information (ResetFtpSvr)"};
  // Both commands travel in one request, stop before start, so a connection lost between two
  // requests cannot leave the service stopped.
  const std::string query =
      kCgi + "qrwSpawn.exe?" + "command=" + EscapeFixed("net stop MSFTPSVC") + "&command=" + EscapeFixed("net start MSFTPSVC");
  return SendRequest(login, query, tag, 0, true).sent;
}

HttpResult RequestProgress(const ServerLogin& login, const std::string& key) {
  RequestTag tag{"testConnect2", "[{n}]-->UNLOCKING p_webMux - 4 and exiting thread",
                 "Send failed (error {n})(0)(0)(0). Please validate KVT information (testConnect2)"};
  // Uses 9 s in place of the default 30 s, so a silent server holds up a poll for less time. The
  // body is returned unparsed, and the consent question may be put, so this call belongs on the
  // user-interface thread.
  HttpResult r = SendRequest(login, kCgi + "patchProgress.exe?patch=" + PercentEncode(key), tag,
                             kMaxProgressReply, true, 9000);
  if (r.sent && !r.secure) WriteLog("[ testConnect2 ] HttpSendRequest failed");
  return r;
}

}  // namespace kvt::upgrade

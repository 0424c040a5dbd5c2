#pragma once
// The wizard's client of the server's CGI programs: one blocking call per
// kind of request, each over HTTPS first (certificates verified), then, only
// with the operator's consent, over plain HTTP on the server's second port.

#include <functional>
#include <string>

#include "upgradewizard/replies.h"
#include "upgradewizard/settings.h"

namespace kvt::upgrade {

// Whether a login may go over plain HTTP: asked once per run, or allowed in
// advance by the settings. Calls off the user-interface thread never ask;
// they use the answer already given (none yet means no).
class PlainHttpConsent {
 public:
  using Asker = std::function<bool(const std::string& reason)>;
  void SetAsker(Asker asker);
  bool Allowed(const std::string& reason, bool may_ask);
  void Reset();  // a new run (tests)

 private:
  enum State { kUnknown, kGranted, kRefused };
  State state_ = kUnknown;
  Asker asker_;
};
PlainHttpConsent& Consent();

struct HttpResult {
  bool sent = false;
  bool secure = false;
  long status = 0;
  std::string body;
};

// How one request function names itself in its log lines.
// "{n}" in a line stands for the thread id (retry_ok) or the error number.
struct RequestTag {
  std::string tag;
  std::string retry_ok;     // after a second secure send succeeded
  std::string send_failed;  // when the plain send failed too
};

// The request pattern: HTTPS with one retry, then HTTP on the second port.
// At most `max_body` bytes of the reply are kept. `may_ask`: the caller is
// the user-interface thread and may put the consent question.
HttpResult SendRequest(const ServerLogin& login, const std::string& path_query, const RequestTag& tag,
                       std::size_t max_body, bool may_ask, long timeout_ms = 30000);

// A WinINet-style error number for the last failure of this thread's
// requests (12029 no connection, 12002 time-out, 12045 certificate refused,
// 12015 FTP login refused ...).
int LastNetError();
void SetLastNetError(int error);

void HttpSpawnCommand(const ServerLogin& login, const std::string& command);
// The health check: 0 not complete, 1 passed, 2 failed. `show` gets the
// "ConfigErr"/"Error" texts.
int ParsePrepCgi(const ServerLogin& login, const std::string& key,
                 const std::function<void(const std::string&)>& show);
int GetUpgradeStatus(const ServerLogin& login, const std::string& key);
bool SetRegVal(const ServerLogin& login, const std::string& subkey, const std::string& data,
               const std::string& name, const std::string& type, bool may_ask);
// 1 when the summary is complete; `show` gets "Notice" texts.
int ParseSummaryCgi(const ServerLogin& login, const std::string& key, Summary& summary,
                    const std::function<void(const std::string&)>& show);
// 0 reachable and login accepted; 110 no session; 401 login refused; 12164
// no answer within 9 s; 1 not sent on either port.
int IsKvtUp(const ServerLogin& login);
bool ConfigFtpSvr(const ServerLogin& login);
bool ResetFtpSvr(const ServerLogin& login);
// One status poll's request; the reply's first 2048 bytes, or nullopt-like
// (sent == false) when it failed.
HttpResult RequestProgress(const ServerLogin& login, const std::string& key);

// The server texts built from the upgrade key.
std::string PreparationCommand(const std::string& key);
std::string UpgradeCommand(const std::string& key);
std::string StatusSubkey(const std::string& key);  // "...\<key>\status"

}  // namespace kvt::upgrade

/*
 * Reads and changes service states in two stages. setServiceStatus only records a wanted state in
 * the registry; applyServiceStatus carries it out through a ServiceControl and then removes the
 * record. Until then getServiceStatus reports the recorded state in place of the live one.
 * Pausing, continuing and control codes skip the record and act at once. The ServiceControl behind
 * all this is either systemctl or a file-based fake, picked by an environment variable.
 */
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "outside/basekit.h"
#include "platform/path.h"
#include "run_program.h"

namespace {

constexpr const char* kServicesKey = "SOFTWARE\\Quorel Networks\\Orvane\\MGMT\\Services\\";
constexpr const char* kWanted = "WantedState";
constexpr const char* kEnabled = "Enabled";
constexpr const char* kDisabled = "Disabled";
constexpr const char* kPaused = "Paused";
constexpr const char* kContinue = "Continue";
// Includes the terminator. The longest state word has 8 characters, so each of them fits.
constexpr int kStateWordBytes = 16;

// A service name reaches a command line and a file name: plain names only.
bool PlainName(const char* name) {
  if (name == nullptr || *name == '\0') return false;
  for (const char* p = name; *p != '\0'; ++p) {
    const char c = *p;
    // Dots, slashes and spaces are refused, so "../x" and "a b" both fail. The explicit ranges
    // keep the check independent of the locale.
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
      return false;
  }
  return true;
}

int ServiceError(unsigned system_error) {
  return ZDR_ERR_MAP_SYSERROR(system_error, kBasekitModule, kBasekitService);
}
int BadArgument() { return ZDR_ERR(kBasekitModule, 5, kBasekitService); }

// Changes ASCII letters only, which covers the letters PlainName lets through.
std::string Lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Turns each call into one systemctl run and keeps no state of its own.
class SystemdControl final : public ServiceControl {
 public:
  unsigned Query(const std::string& service, std::string* state) override {
    std::string output;
    int exit_code = 0;
    unsigned rc = Run({"show", "--property=ActiveState", "--property=FreezerState", Unit(service)}, &output,
                      &exit_code);
    if (rc != 0) return rc;
    // The property name is part of the search text, so "ActiveState=inactive" does not match.
    // States such as "activating" do not match either and count as disabled.
    const bool active = output.find("ActiveState=active") != std::string::npos;
    // Looked at only for an active unit; an inactive one is reported as disabled whatever its
    // freezer state.
    const bool frozen = output.find("FreezerState=frozen") != std::string::npos;
    *state = !active ? kDisabled : frozen ? kPaused : kEnabled;
    return 0;
  }
  unsigned Enable(const std::string& service) override { return Simple({"enable", "--now", Unit(service)}); }
  unsigned Disable(const std::string& service) override { return Simple({"disable", "--now", Unit(service)}); }
  unsigned Pause(const std::string& service) override { return Simple({"freeze", Unit(service)}); }
  unsigned Resume(const std::string& service) override { return Simple({"thaw", Unit(service)}); }
  // A service's own control codes arrive as real-time signals: 128 + n is
  // SIGRTMIN + n.
  unsigned Control(const std::string& service, int code) override {
    // Codes 128 to 158 map to RTMIN+0 to RTMIN+30, so 129 is sent as RTMIN+1.
    if (code < 128 || code > 158) return kvt::err::kInvalidParameter;
    return Simple({"kill", "--signal=RTMIN+" + std::to_string(code - 128), Unit(service)});
  }

 private:
  // Unit names are lower case: "DHCPServer" becomes "dhcpserver.service".
  static std::string Unit(const std::string& service) { return Lower(service) + ".service"; }
  static unsigned Run(std::vector<std::string> args, std::string* output, int* exit_code) {
    std::vector<std::string> argv{"systemctl"};
    for (auto& a : args) argv.push_back(std::move(a));
    // The full path is run, while argv[0] carries the bare name. A run may take up to 30 seconds,
    // and the caller is blocked for that long.
    return basekit_detail::RunProgram("/usr/bin/systemctl", std::move(argv), 30000, output, exit_code);
  }
  // For commands where only success matters. A failure to start or a time-out returns its own
  // error, a non-zero exit becomes a general failure, and the output is dropped.
  static unsigned Simple(std::vector<std::string> args) {
    std::string output;
    int exit_code = 0;
    const unsigned rc = Run(std::move(args), &output, &exit_code);
    if (rc != 0) return rc;
    return exit_code == 0 ? 0 : kvt::err::kGenFailure;
  }
};

// Keeps each service's state in a file and logs every call, for tests.
class FakeControl final : public ServiceControl {
 public:
  unsigned Query(const std::string& service, std::string* state) override {
    // A service without a readable state file counts as disabled.
    std::ifstream in(Dir() / service);
    std::string word;
    *state = (in >> word) ? word : std::string(kDisabled);
    Log("query " + service);
    return 0;
  }
  unsigned Enable(const std::string& service) override { return Set(service, "enable", kEnabled); }
  unsigned Disable(const std::string& service) override { return Set(service, "disable", kDisabled); }
  unsigned Pause(const std::string& service) override { return Set(service, "pause", kPaused); }
  // Stores "Enabled", so a later query does not return the word "Continue".
  unsigned Resume(const std::string& service) override { return Set(service, "resume", kEnabled); }
  unsigned Control(const std::string& service, int code) override {
    Log("control " + service + " " + std::to_string(code));
    return 0;
  }

 private:
  static std::filesystem::path Dir() { return kvt::path::RunDir() / "services"; }
  static void Log(const std::string& line) {
    kvt::path::EnsureDir(kvt::path::RunDir());
    std::ofstream(kvt::path::RunDir() / "services.log", std::ios::app) << line << '\n';
  }
  // The file is replaced on every call and holds one word. The log line follows the write, so the
  // log shows calls in the order they were made.
  static unsigned Set(const std::string& service, const std::string& call, const char* state) {
    if (kvt::path::EnsureDir(Dir()) != 0) return kvt::err::kAccessDenied;
    std::ofstream(Dir() / service, std::ios::trunc) << state << '\n';
    Log(call + " " + service);
    return 0;
  }
};

std::string WantedKey(const char* service) { return std::string(kServicesKey) + service; }

// The output buffer must have room for 16 bytes: strncpy pads short words with zeros up to 15
// bytes, and the last byte is set separately.
int CopyState(const std::string& state, char* out) {
  if (out == nullptr) return ZDR_ERR(kBasekitModule, 4, kBasekitService);
  std::strncpy(out, state.c_str(), kStateWordBytes - 1);
  out[kStateWordBytes - 1] = '\0';
  return 1;
}

// Returns 1 or a ZDR error. The word may come from the registry, so one that is not among the four
// known states is refused here.
int Apply(const char* service, const std::string& state) {
  ServiceControl& control = serviceControl();
  unsigned rc = 0;
  if (state == kEnabled) rc = control.Enable(service);
  else if (state == kDisabled) rc = control.Disable(service);
  else if (state == kPaused) rc = control.Pause(service);
  else if (state == kContinue) rc = control.Resume(service);
  else return BadArgument();
  return rc == 0 ? 1 : ServiceError(rc);
}

}  // namespace

// Keeps one control object between calls and replaces it when the environment asks for the other
// kind. A returned reference dies with such a replacement, so callers fetch it anew for each
// operation. Any value but "fake", or none, selects systemctl.
ServiceControl& serviceControl() {
  static std::unique_ptr<ServiceControl> control;
  const char* kind = std::getenv("KVT_SERVICE_CONTROL");
  const bool fake = kind != nullptr && std::strcmp(kind, "fake") == 0;
  // Chosen per call, so a test may switch between the two.
  if (!control || (fake != (dynamic_cast<FakeControl*>(control.get()) != nullptr))) {
    if (fake) control = std::make_unique<FakeControl>();
    else control = std::make_unique<SystemdControl>();
  }
  return *control;
}

int getServiceStatus(const char* /*group*/, const char* service, char* out) {
  if (!PlainName(service)) return BadArgument();
  char wanted[kStateWordBytes];
  // A recorded word that is missing or too long for the buffer makes the read fail, and the live
  // state is asked for instead.
  if (getRegStrVal(RegRoot::LocalMachine, WantedKey(service).c_str(), kWanted, wanted, sizeof wanted) > 0)
    return CopyState(wanted, out);
  std::string state;
  const unsigned rc = serviceControl().Query(service, &state);
  if (rc != 0) return ServiceError(rc);
  return CopyState(state, out);
}

int setServiceStatus(const char* /*group*/, const char* service, const char* state) {
  if (!PlainName(service) || state == nullptr) return BadArgument();
  // Exact words only: "enabled" is refused, and so is "Paused", which belongs to
  // setServiceStatusEx.
  if (std::strcmp(state, kEnabled) != 0 && std::strcmp(state, kDisabled) != 0) return BadArgument();
  return setRegStrVal(RegRoot::LocalMachine, WantedKey(service).c_str(), kWanted, state);
}

int setServiceStatusEx(const char* /*group*/, const char* service, const char* state) {
  if (!PlainName(service) || state == nullptr) return BadArgument();
  if (std::strcmp(state, kPaused) != 0 && std::strcmp(state, kContinue) != 0) return BadArgument();
  // Leaves any recorded state alone, so getServiceStatus goes on reporting that record even after
  // a successful pause.
  return Apply(service, state);
}

int applyServiceStatus(const char* /*group*/, const char* service, const char* state) {
  if (!PlainName(service)) return BadArgument();
  const std::string key = WantedKey(service);
  std::string target;
  // An explicit "Enabled" or "Disabled" wins over the record. Anything else, null and "Paused"
  // included, falls back to what was recorded.
  if (state != nullptr && (std::strcmp(state, kEnabled) == 0 || std::strcmp(state, kDisabled) == 0)) {
    target = state;
  } else {
    char wanted[kStateWordBytes];
    // With nothing recorded there is nothing to do, and that counts as success.
    if (getRegStrVal(RegRoot::LocalMachine, key.c_str(), kWanted, wanted, sizeof wanted) <= 0) return 1;
    target = wanted;
  }
  const int rc = Apply(service, target);
  // Removed only after success, so a failed apply can be repeated. An explicit state clears the
  // record as well.
  if (rc > 0) delRegVal(RegRoot::LocalMachine, key.c_str(), kWanted);
  return rc;
}

int zdrControlService(const char* service, int control_code) {
  if (!PlainName(service)) return BadArgument();
  // The control object judges the code's range: systemctl takes 128 to 158, the fake takes any.
  const unsigned rc = serviceControl().Control(service, control_code);
  return rc == 0 ? 1 : ServiceError(rc);
}

#pragma once
// What LEASECFG needs of the machine besides the registry: the management
// configuration's records, the DHCP service's state, the adapter library and
// the command tools. The library sets the real ones when it is loaded;
// tests set their own.
#include <string>
#include <vector>

namespace kvt::leasecfg {

// Records (sections) of the management configuration file, keys without
// regard to case. Get answers "" for a missing key.
class Records {
 public:
  virtual ~Records() = default;
  virtual std::string Get(const std::string& record, const std::string& key) = 0;
  virtual int Set(const std::string& record, const std::string& key, const std::string& value) = 0;
  // Copies every key of the template record into `record`.
  virtual int Copy(const std::string& record, const std::string& templ) = 0;
  // Above 0 when the field is one of the standard fields every record
  // answers (its description, its version), with the text in `out`.
  virtual int StandardField(const std::string& record, const std::string& field, std::string* out) = 0;
};

// The DHCP server's service: state words "Enabled" / "Disabled".
class ServiceControl {
 public:
  virtual ~ServiceControl() = default;
  virtual int GetStatus(const std::string& record, std::string* word) = 0;
  virtual int SetStatus(const std::string& record, const std::string& state) = 0;
  virtual int Apply(const std::string& group, const std::string& state) = 0;
};

// The adapter library's answers LEASECFG asks for.
class Netkit {
 public:
  virtual ~Netkit() = default;
  virtual int GetIPAddr(const std::string& interface, std::string* out) = 0;
  virtual int GetIPMask(const std::string& interface, std::string* out) = 0;
  virtual int GetQoSMPName(const std::string& interface, std::string* out) = 0;
  virtual int GetService(const std::string& record, std::string* out) = 0;
};

struct CommandOutcome {
  int run = 0;       // above 0 when the tool ran to its end
  int exit_code = 0;
  std::vector<std::string> lines;
};

// Runs a command tool ("dhcpcmd", "routemon") with its arguments, never
// through a shell, bounded in time.
class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  virtual CommandOutcome Run(const std::vector<std::string>& argv) = 0;
};

struct Host {
  Records* records = nullptr;
  ServiceControl* service = nullptr;
  Netkit* netkit = nullptr;
  CommandRunner* commands = nullptr;
};

Host& TheHost();

}  // namespace kvt::leasecfg

#pragma once
// The machine's own answers to what LEASECFG asks: the management
// configuration file, the DHCP server's service, the command tools.
#include <chrono>
#include <filesystem>
#include <string>

#include "host.h"

namespace kvt::leasecfg {

class IniRecords : public Records {
 public:
  explicit IniRecords(std::filesystem::path file) : file_(std::move(file)) {}
  std::string Get(const std::string& record, const std::string& key) override;
  int Set(const std::string& record, const std::string& key, const std::string& value) override;
  int Copy(const std::string& record, const std::string& templ) override;
  int StandardField(const std::string& record, const std::string& field, std::string* out) override;
  const std::filesystem::path& file() const { return file_; }

 private:
  std::filesystem::path file_;
};

// The service's state as run/services/DHCPServer holds it; a set state takes
// effect at the next apply.
class StateFileService : public ServiceControl {
 public:
  int GetStatus(const std::string& record, std::string* word) override;
  int SetStatus(const std::string& record, const std::string& state) override;
  int Apply(const std::string& group, const std::string& state) override;
};

// The tools live in one absolute folder; each runs with its argument vector
// and is stopped at the deadline.
class SpawnRunner : public CommandRunner {
 public:
  SpawnRunner(std::filesystem::path folder, std::chrono::milliseconds timeout)
      : folder_(std::move(folder)), timeout_(timeout) {}
  CommandOutcome Run(const std::vector<std::string>& argv) override;

 private:
  std::filesystem::path folder_;
  std::chrono::milliseconds timeout_;
};

// No adapter library linked: every question is answered "not available".
class NoNetkit : public Netkit {
 public:
  int GetIPAddr(const std::string&, std::string*) override { return -1; }
  int GetIPMask(const std::string&, std::string*) override { return -1; }
  int GetQoSMPName(const std::string&, std::string*) override { return -1; }
  int GetService(const std::string&, std::string*) override { return -1; }
};

// The management configuration file: "Root Dir" of the management key, as
// a Windows path, then config/subsys.cfg.
std::filesystem::path SubsysCfg();
// The tools' folder ($KVT_TOOL_DIR, else $KVT_ROOT/tools) and the time
// limit of a command ("CommandTimeout" seconds under MGMT\DHCP).
std::filesystem::path ToolFolder();
std::chrono::milliseconds CommandTimeout();
// Sets the host to the machine's own answers (done when the library loads).
void UseDefaultHost();

}  // namespace kvt::leasecfg

#pragma once
// The DHCP server's command tools as LEASECFG runs them while the service
// runs: one small class per command line, built, executed once, destroyed.
// Every value that reaches a command is checked first; a value that fails
// the check is never run and answers -1, as a failed command does.
#include <chrono>
#include <string>
#include <vector>

#include "outside/basekit.h"
#include "outside/modemkit.h"

namespace kvt::leasecfg {

inline constexpr std::size_t kClientField = 32;

// The time limit of a command tool: "CommandTimeout" seconds under
// SOFTWARE\Quorel Networks\Orvane\MGMT\DHCP, 30 when unset.
std::chrono::milliseconds CommandTimeout();

// One client of a scope as the tool lists it; five texts of 32 bytes.
struct ClientInfo {
  char ipaddr[kClientField] = {};
  char chaddr[kClientField] = {};
  char cname[kClientField] = {};
  char descr[kClientField] = {};
  char leaseinfo[kClientField] = {};
  char* Slot(int i);
};

// The rules the tools' output is read with.
const modemkit::Rules& OutputRules();

// A command line of basekit's ExternalCmd, built from a format whose "%s"
// words are filled in order; a placeholder may stand for several words
// (an address pair). A word that is empty or holds a blank goes in double
// quotes, which the checks keep out of every value.
class __attribute__((visibility("default"))) CommandLine : public ::ExternalCmd {
 public:
  // -1 when a value failed its check (nothing runs), else what running it
  // answered (above 0 when the tool ran to its end).
  int run();
  const std::vector<std::string>& lines() const { return lines_; }
  // Every value of the command line passed its check.
  bool valid() const { return ok_; }

 protected:
  CommandLine();
  void build(const char* format, const std::vector<std::vector<std::string>>& args);
  bool ok_ = true;

 private:
  std::vector<std::string> lines_;
};

// The error number a failed command printed, read with the given section.
int ReadErrorNumber(const std::vector<std::string>& lines, const char* section);

#define LEASECFG_COMMAND(Name, ...)      \
  class Name : public CommandLine {      \
   public:                               \
    explicit Name(__VA_ARGS__);          \
    ~Name() override = default;          \
    static const char* const cmdLineFmt; \
    int execute();                       \
  }

LEASECFG_COMMAND(CreateScope, const std::string& name, const std::string& subnet, const std::string& mask);
LEASECFG_COMMAND(DeleteScope, const std::string& subnet);
LEASECFG_COMMAND(SetAddressRange, const std::string& subnet, const std::string& range);
LEASECFG_COMMAND(ExcludeAddressRange, const std::string& subnet, const std::string& range);
LEASECFG_COMMAND(DelExcludeAddressRange, const std::string& subnet, const std::string& range);
LEASECFG_COMMAND(DelResvCmd, const std::string& subnet, const std::string& value);
LEASECFG_COMMAND(InterfaceAddCmd, const std::string& name);
LEASECFG_COMMAND(SetIFCmd, const std::string& name, const std::string& state);
LEASECFG_COMMAND(Reconcile, const std::string& subnet);
#undef LEASECFG_COMMAND

class SetResvCmd : public CommandLine {
 public:
  SetResvCmd(const std::string& subnet, const std::string& value);
  ~SetResvCmd() override = default;
  static const char* const cmdLineFmt;
  int execute();
  int isOk() const { return nRetCode; }

 private:
  int nRetCode = 1;
};

class GetRSVInfoCmd : public CommandLine {
 public:
  explicit GetRSVInfoCmd(const std::string& subnet);
  ~GetRSVInfoCmd() override = default;
  static const char* const cmdLineFmt;
  int execute();
  const std::vector<ClientInfo>& reservations() const { return resv_; }
  const std::vector<ClientInfo>& leases() const { return leases_; }

  // The most clients one list keeps; a longer list is cut there and fails
  // with (5,77), as a list that cannot grow does.
  static constexpr std::size_t kMaxClients = 4096;
  // Reads a client list out of the tool's lines, the scope's reservations
  // told apart by `is_reserved`. Answers 1, or (5,77) when cut.
  static int ParseClients(const std::vector<std::string>& lines, bool (*is_reserved)(const std::string& subnet,
                                                                                       const char* address),
                          const std::string& subnet, std::vector<ClientInfo>* resv, std::vector<ClientInfo>* leases);

 private:
  std::string subnet_;
  std::vector<ClientInfo> resv_, leases_;
};

// Exported: the relay agent's interface removal, as the management
// application may run it itself.
class __attribute__((visibility("default"))) InterfaceDelCmd : public CommandLine {
 public:
  InterfaceDelCmd();
  explicit InterfaceDelCmd(const char* name);
  ~InterfaceDelCmd() override;
  static const char* const cmdLineFmt;
  int execute();
};

// Values that may reach a command line.
bool IsCommandWord(const std::string& text);      // a name: letters, digits, "-", "." and "_", no ".."
bool IsCommandComment(const std::string& text);   // any printable text but '"', '\\' and ".."

}  // namespace kvt::leasecfg

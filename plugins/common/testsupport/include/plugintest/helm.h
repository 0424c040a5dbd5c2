#pragma once
// For tests of the plug-in libraries across a real load: a private root
// with its own registry and subsys.cfg, and helmhost run on a script there.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "testsupport/registry_root.h"

namespace kvt::plugintest {

struct HelmRun {
  int status = -1;     // helmhost's exit status (-1: it did not end in time)
  std::string output;  // its standard output and error
  // The output's lines, each without its line end.
  std::vector<std::string> Lines() const;
};

// The built plug-in library of that name (<build>/lib/NAME.so).
std::filesystem::path PluginLibrary(const std::string& name);

// The names a library defines in its dynamic symbol table, as
// `nm -D --defined-only` shows them; demangled on request.
std::set<std::string> ExportedNames(const std::filesystem::path& library, bool demangle = false);

// Runs helmhost on the script (lines joined by '\n') with the built plug-in
// folder, the script file kept in `folder`. The registry connection of this
// process is closed first, so helmhost sees every value written before.
HelmRun RunHelm(const std::filesystem::path& folder, const std::string& script,
                std::chrono::milliseconds timeout = std::chrono::seconds(30));

class PluginRoot : public testsupport::RegistryRoot {
 public:
  PluginRoot();
  // $KVT_ROOT/config/subsys.cfg, where basekit finds it without "Root Dir".
  std::filesystem::path SubsysCfg() const;
  void WriteSubsysCfg(const std::string& text) const;
  std::string ReadSubsysCfg() const;
  // The trace sink tracekit writes to under this root.
  std::filesystem::path TraceFile() const;
  std::string Trace() const;
  // REG_DWORD values under SOFTWARE\Quorel Networks\Orvane\MGMT\Debug.
  void SetDebugValue(const std::string& name, std::uint32_t value) const;

  // RunHelm in this root.
  HelmRun Helm(const std::string& script,
               std::chrono::milliseconds timeout = std::chrono::seconds(30)) const {
    return RunHelm(path(), script, timeout);
  }
};

}  // namespace kvt::plugintest

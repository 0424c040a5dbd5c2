/*
 * Gives plug-in tests a private root folder, access to the files and registry values in it, and a
 * way to run helmhost there as a child process. A test first writes its configuration and debug
 * values, then runs a script, and afterwards reads the captured output or the trace file. Paths to
 * the built programs and libraries are derived from the folder of the test binaries.
 */
#include "plugintest/helm.h"

#include <array>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "platform/registry.h"
#include "testsupport/child_process.h"

namespace kvt::plugintest {

// A final newline adds no empty line, but blank lines inside are kept: "a\n\nb\n" gives "a", ""
// and "b".
std::vector<std::string> HelmRun::Lines() const {
  std::vector<std::string> lines;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::filesystem::path PluginLibrary(const std::string& name) {
  return testsupport::BinDir().parent_path() / "lib" / (name + ".so");
}

std::set<std::string> ExportedNames(const std::filesystem::path& library, bool demangle) {
  std::string command = "nm -D --defined-only '" + library.string() + "' | awk '{print $3}'";
  // Demangling comes after awk has picked the third column, so a C++ signature with blanks in it
  // stays whole.
  if (demangle) command += " | c++filt";
  std::set<std::string> names;
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return names;
  std::array<char, 1024> line{};
  while (std::fgets(line.data(), line.size(), pipe) != nullptr) {
    std::string name = line.data();
    while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
    if (!name.empty()) names.insert(name);
  }
  ::pclose(pipe);
  return names;
}

// An output stream creates no folders, so WriteSubsysCfg relies on this one being there.
PluginRoot::PluginRoot() { std::filesystem::create_directories(path() / "config"); }

std::filesystem::path PluginRoot::SubsysCfg() const { return path() / "config" / "subsys.cfg"; }

void PluginRoot::WriteSubsysCfg(const std::string& text) const {
  std::ofstream(SubsysCfg(), std::ios::binary | std::ios::trunc) << text;
}

std::string PluginRoot::ReadSubsysCfg() const { return testsupport::ReadFile(SubsysCfg()); }

std::filesystem::path PluginRoot::TraceFile() const { return logs() / "tracekit.log"; }

std::string PluginRoot::Trace() const { return testsupport::ReadFile(TraceFile()); }

void PluginRoot::SetDebugValue(const std::string& name, std::uint32_t value) const {
  registry::Key key;
  registry::CreateKey("SOFTWARE\\Quorel Networks\\Orvane\\MGMT\\Debug", &key);
  key.SetDword(name, value);
}

HelmRun RunHelm(const std::filesystem::path& folder, const std::string& script, std::chrono::milliseconds timeout) {
  registry::CloseDatabase();
  const auto file = folder / "calls.helm";
  // The temporary stream is closed at the end of this statement, so the script is completely on
  // disk before the child starts.
  std::ofstream(file, std::ios::trunc) << script << '\n';
  // The name "x" is a dummy: only the folder part of the path is used.
  testsupport::ChildProcess child({{(testsupport::BinDir() / "helmhost").string(), "--plugin-dir",
                                    PluginLibrary("x").parent_path().string(), file.string()},
                                   {},
                                   {}});
  HelmRun run;
  run.status = child.Wait(timeout).value_or(-1);
  run.output = child.Output();
  return run;
}

}  // namespace kvt::plugintest

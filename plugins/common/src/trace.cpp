/*
 * Decides which trace bits are on for the library and closes its trace scopes. attachLibrary
 * stores the identity, fills traceFlags from the Debug values and only then tells basekit, since
 * that last step tests the new mask. Before it runs, the mask is 0 and isTraceEnabled answers 0
 * for any bit. Nothing here takes a lock.
 */
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "plugins/plugin.h"
#include "platform/registry.h"
#include "zdrstrings/zdrstrings.h"

int traceFlags = 0;

namespace {

PluginIdentity g_identity{0, 0, 0};

// The trace unit's own reader: the value when it is a REG_DWORD, else 0.
unsigned getRegIntVal(const char* key, const char* sub_key, const char* value_name) {
  std::string path(key);
  if (sub_key != nullptr && *sub_key != '\0') path += std::string("\\") + sub_key;
  std::uint32_t value = 0;
  return kvt::registry::ReadDword(path, value_name, &value) == 0 ? value : 0;
}

// Cuts at the first dot after the last slash, so "/opt/PROBEA.so.1" gives "PROBEA".
std::string BaseName(const std::string& path) {
  std::string name = path.substr(path.find_last_of('/') + 1);
  const auto dot = name.find('.');
  return dot == std::string::npos ? name : name.substr(0, dot);
}

std::string ModulePath(const void* module) {
  if (module == nullptr) {
    char exe[2048];
    // readlink adds no NUL, so the string is built from the returned length.
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    return n > 0 ? std::string(exe, static_cast<std::size_t>(n)) : std::string();
  }
  Dl_info info{};
  if (::dladdr(module, &info) == 0 || info.dli_fname == nullptr) return std::string();
  return info.dli_fname;
}

}  // namespace

void getRegKeyPath(char* out) { std::snprintf(out, 2048, "%s\\Debug", getZDRStr(0)); }

unsigned getTraceFlagsForModule(const void* module) {
  const std::string name = BaseName(ModulePath(module));
  if (name.empty()) return 0;
  char key[2048];
  getRegKeyPath(key);
  return getRegIntVal(key, nullptr, name.c_str());
}

int getTraceModeFor(const void* module) {
  unsigned mask = getTraceFlagsForModule(nullptr);
  // The library's value is only a switch: 5 turns on all 32 bits, not bits 0 and 2.
  if (mask == 0 && module != nullptr && getTraceFlagsForModule(module) != 0) mask = 0xFFFFFFFFu;
  traceFlags = static_cast<int>(mask);
  return traceFlags;
}

int isTraceEnabled(unsigned bit) { return static_cast<int>(static_cast<unsigned>(traceFlags) & bit); }

void attachLibrary(const PluginIdentity& identity, const void* anchor) {
  g_identity = identity;
  getTraceModeFor(anchor);
  basekitSetTrace(isTraceEnabled(identity.trace_bit) ? identity.trace_module : 0);
}

const PluginIdentity& libraryIdentity() { return g_identity; }

TraceScopePtr::~TraceScopePtr() {
  if (scope_ == nullptr) return;
  // The close still uses the scope's memory, so it comes before the free that matches
  // FunctionTrace's malloc.
  tkCloseScope(scope_);
  std::free(scope_);
}

void TraceScopePtr::set(TraceScope* scope) {
  if (scope_ == nullptr) scope_ = scope;
}

// LEASECFG's exports: each takes the record name, the field name and the
// host's buffer of 2048 bytes, and answers a plug-in result.
#include <cstring>
#include <string>

#include "global.h"
#include "netkit_library.h"
#include "options.h"
#include "plugins/plugin.h"
#include "result.h"

// Forms the C boundary between the plug-in host and the leasecfg functions, which work on strings.
// An export copies the host's texts into strings, runs its leasecfg counterpart, and writes the
// changed value back into the same buffer, cut to fit. WithBuffer does this exchange and Traced
// adds the closing event for the field exports. OnLoad runs when the library is loaded and sets up
// the host that the functions behind the exports ask.
#define LEASECFG_EXPORT KVT_PLUGIN_EXPORT

namespace {

using kvt::leasecfg::DhcpErr;

constexpr std::size_t kBuffer = 2048;

// Takes a C string from the host: null becomes empty, and at most 2047 characters are read even if
// no terminator is found. It is not the Text of the leasecfg namespace, which the other sources
// call with txt constants.
std::string Text(const char* s) { return s ? std::string(s, strnlen(s, kBuffer - 1)) : std::string(); }

// The buffer is both input and output. A null buffer is answered with (5,1) before the call runs.
// The value is written back whatever the result, because failing calls also leave text for the
// host, such as the import's fault line.
template <typename Call>
int WithBuffer(char* buffer, Call call) {
  if (!buffer) return DhcpErr(5, 1);
  std::string value = Text(buffer);
  int r = call(&value);
  // At most 2047 characters are copied, which leaves the last of the 2048 bytes for the
  // terminator.
  std::size_t n = std::min(value.size(), kBuffer - 1);
  std::memcpy(buffer, value.data(), n);
  buffer[n] = 0;
  return r;
}

// The host object and its adapter are function-local statics built on first use, so this does not
// depend on the order in which other sources are initialized.
__attribute__((constructor)) void OnLoad() {
  attachLibrary({kvt::leasecfg::kModule, 0x4, 2}, reinterpret_cast<const void*>(&OnLoad));
  kvt::leasecfg::UseDefaultHost();
}

// The field exports end with an event of the record, field, buffer and result.
template <typename Call>
int Traced(int event, const char* record, const char* field, char* buffer, Call call) {
  // The call runs before the event is sent, so the event shows the buffer as the host will get it.
  int r = WithBuffer(buffer, call);
  traceEvent(event, "sssd", record, field, buffer, r);
  return r;
}

}  // namespace

LEASECFG_EXPORT int GetGlobalInfo(const char* record, const char* field, char* buffer) {
  return Traced(0, record, field, buffer,
                [&](std::string* b) { return kvt::leasecfg::GetGlobalInfo(Text(record), Text(field), b); });
}
LEASECFG_EXPORT int SetGlobalInfo(const char* record, const char* field, char* buffer) {
  return Traced(1, record, field, buffer,
                [&](std::string* b) { return kvt::leasecfg::SetGlobalInfo(Text(record), Text(field), b); });
}
LEASECFG_EXPORT int GetScopeInfo(const char* record, const char* field, char* buffer) {
  // The Export suffix keeps this apart from the two-argument GetScopeInfo that export and import
  // use for the subnet and mask.
  return Traced(2, record, field, buffer,
                [&](std::string* b) { return kvt::leasecfg::GetScopeInfoExport(Text(record), Text(field), b); });
}
LEASECFG_EXPORT int SetScopeInfo(const char* record, const char* field, char* buffer) {
  return Traced(3, record, field, buffer,
                [&](std::string* b) { return kvt::leasecfg::SetScopeInfoExport(Text(record), Text(field), b); });
}
LEASECFG_EXPORT int DHCPApply(const char* record, const char*, char* buffer) {
  int result = 1;
  // The pending count is read before the apply, which sets it to 0 on success. The trace holds the
  // address of result, so the outcome is stored there rather than returned directly.
  FunctionTrace trace(4, &result, "sd", record, kvt::leasecfg::PendingChanges());
  result = WithBuffer(buffer, [&](std::string* b) { return kvt::leasecfg::DHCPApply(Text(record), b); });
  return result;
}
LEASECFG_EXPORT int GetRemoteGlobalInfo(const char* record, const char* field, char* buffer) {
  return Traced(100, record, field, buffer,
                    [&](std::string* b) { return kvt::leasecfg::GetRemoteGlobalInfo(Text(record), Text(field), b); });
}
LEASECFG_EXPORT int SetRemoteGlobalInfo(const char* record, const char* field, char* buffer) {
  return Traced(101, record, field, buffer,
                    [&](std::string* b) { return kvt::leasecfg::SetRemoteGlobalInfo(Text(record), Text(field), b); });
}
// Remote records offer a scope record's fields; they neither run the first
// start nor count changes for the apply.
LEASECFG_EXPORT int GetRemoteScopeInfo(const char* record, const char* field, char* buffer) {
  return Traced(102, record, field, buffer, [&](std::string* b) {
    return kvt::leasecfg::HandleRemoteScopeFields(Text(record), Text(field), b, kvt::leasecfg::kGetMode);
  });
}
LEASECFG_EXPORT int SetRemoteScopeInfo(const char* record, const char* field, char* buffer) {
  return Traced(103, record, field, buffer, [&](std::string* b) {
    return kvt::leasecfg::HandleRemoteScopeFields(Text(record), Text(field), b, kvt::leasecfg::kSetMode);
  });
}
// Takes no field name and sends no event. Without a stored mode the buffer holds the "not
// available" text and the result is (5,65).
LEASECFG_EXPORT int getDHCPMode(const char* record, char* buffer) {
  return WithBuffer(buffer, [&](std::string* b) { return kvt::leasecfg::GetDHCPMode(Text(record), b); });
}
